/*
 * Writes UDP datagrams to pcapng files from a background thread. offer() encodes each accepted
 * datagram into filling_ under the mutex; run() swaps that buffer with writing_ and writes it with
 * the lock released, so disk time does not hold up offer(). finish() sets stopping_, joins the
 * thread, and returns the counters or the error that stopped the writer. The file descriptor and
 * bytes_in_file_ are used without the lock: by create() before the thread starts, by the thread
 * while it runs, and by the closing code after the join.
 */
#include "capture/capture_recorder.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "recording/output_path.h"
#include "support/logging.h"

namespace orvane::capture {
namespace {

constinit log::Logger kLog("orvane_capture::capture_recorder");

// The largest packet block offer() writes.
const size_t kMaxBlock = PcapngEncoder::datagram_block_bytes(kMaxUdpPayload);

std::string os_name() {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return fmt::format("{} {} {}", u.sysname, u.release, u.machine);
}

}  // namespace

// The header blocks are encoded once and kept, since open_next_file() writes them at the start of
// every file so that each split part can be read alone.
CaptureRecorder::CaptureRecorder(CaptureRecorderOptions options) : options_(std::move(options)) {
  PcapngEncoder::section_header(header_, options_.application, os_name(),
                                std::span(&options_.description, 1));
  PcapngEncoder::interface_description(header_, "orvane stream");
}

Result<std::unique_ptr<CaptureRecorder>> CaptureRecorder::create(CaptureRecorderOptions options) {
  if (options.output_path.empty()) return fail("capture output path is empty");
  // A datagram of the largest accepted size must fit an empty buffer, otherwise offer() would drop
  // it however idle the writer is.
  if (options.queue_bytes < kMaxBlock) {
    return fail("capture queue of {} bytes cannot hold a datagram's block ({} bytes)",
                options.queue_bytes, kMaxBlock);
  }
  if (options.size_per_file != 0 && options.size_per_file < 1'048'576) {
    return fail("capture size per file must be at least 1 MiB, not {} bytes",
                options.size_per_file);
  }
  std::unique_ptr<CaptureRecorder> r(new CaptureRecorder(std::move(options)));
  r->filling_.reserve(r->options_.queue_bytes);
  r->writing_.reserve(r->options_.queue_bytes);
  // Opened before the thread exists, so a bad path is reported to the caller and the destructor
  // then has no thread to join.
  if (auto opened = r->open_next_file(); !opened) return fail(std::move(opened.error()));
  r->writer_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

CaptureRecorder::~CaptureRecorder() {
  if (writer_.joinable()) {
    if (auto r = finish(); !r) kLog.error("capture not completed: {:#}", r.error());
  }
  close_file();
}

// Input it cannot take counts as refused, while a full queue, a failed writer or a finish under
// way counts as dropped.
bool CaptureRecorder::offer(int64_t time_ns, Endpoint source, Endpoint destination,
                            std::span<const uint8_t> payload) {
  std::lock_guard lock(mutex_);
  if (payload.size() > kMaxUdpPayload || time_ns < 0) {
    ++stats_.refused;
    return false;
  }
  const size_t block = PcapngEncoder::datagram_block_bytes(payload.size());
  if (failed_ || stopping_ || filling_.size() + block > options_.queue_bytes) {
    ++stats_.dropped;
    return false;
  }
  const bool was_empty = filling_.empty();
  PcapngEncoder::datagram(filling_, time_ns, source, destination, payload);
  ++stats_.datagrams;
  stats_.payload_bytes += payload.size();
  // The writer sleeps only on an empty buffer: one wake-up per batch of blocks.
  if (was_empty) wake_.notify_one();
  return true;
}

CaptureStats CaptureRecorder::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::vector<std::filesystem::path> CaptureRecorder::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

Result<CaptureStats> CaptureRecorder::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  close_file();
  std::lock_guard lock(mutex_);
  if (error_) return fail(*error_);
  kLog.info("capture finished: {} datagrams in {} file(s), {} bytes; {} dropped (queue full)",
            stats_.datagrams, stats_.files, stats_.file_bytes, stats_.dropped);
  return stats_;
}

void CaptureRecorder::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // While stopping, the loop goes on until filling_ is empty, so datagrams queued before
      // finish() are still written unless a write fails.
      wake_.wait(lock, [&] { return stopping_ || !filling_.empty(); });
      if (filling_.empty()) return;  // stopping, everything written
      filling_.swap(writing_);
    }
    auto written = write_blocks(writing_);
    writing_.clear();
    if (!written) {
      kLog.error("capture stopped: {:#}", written.error());
      std::lock_guard lock(mutex_);
      error_ = std::move(written.error());
      failed_ = true;
      // What waits in the filling buffer is lost with the file: counted as dropped.
      size_t lost = 0;
      // Walks the blocks by their pcapng total length, found 4 bytes into each block. offer()
      // counted these datagrams when it queued them, so they move from datagrams to dropped.
      for (size_t at = 0; at + 8 <= filling_.size();) {
        uint32_t len;
        std::memcpy(&len, filling_.data() + at + 4, 4);
        at += len;
        ++lost;
      }
      stats_.datagrams -= lost;
      stats_.dropped += lost;
      filling_.clear();
      return;
    }
  }
}

Result<void> CaptureRecorder::write_blocks(std::span<const uint8_t> blocks) {
  if (options_.size_per_file == 0) return write_all(blocks);
  // Split before the block that would take the file past the limit (never before the first
  // packet of a file, so an oversized limit still makes progress).
  size_t start = 0;
  size_t at = 0;
  while (at < blocks.size()) {
    uint32_t len;
    std::memcpy(&len, blocks.data() + at + 4, 4);
    const bool file_has_packets = bytes_in_file_ + (at - start) > header_.size();
    // With a limit of 1'048'576, 1'048'000 bytes in the file, 400 pending and a block of 200, the
    // sum is 1'048'600: the 400 go to the old file and the 200 start the next one.
    if (file_has_packets && bytes_in_file_ + (at - start) + len > options_.size_per_file) {
      if (auto r = write_all(blocks.subspan(start, at - start)); !r) return r;
      // open_next_file() overwrites fd_, so the old descriptor has to be closed first.
      close_file();
      if (auto r = open_next_file(); !r) return r;
      start = at;
    }
    at += len;
  }
  return write_all(blocks.subspan(start));
}

Result<void> CaptureRecorder::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      return fail(
          Error::format("cannot write capture file: {}", std::strerror(code)).with_os_code(code));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
    bytes_in_file_ += static_cast<uint64_t>(n);
    std::lock_guard lock(mutex_);
    stats_.file_bytes += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void> CaptureRecorder::open_next_file() {
  uint32_t index;
  {
    std::lock_guard lock(mutex_);
    index = stats_.files;
  }
  // The number of files opened so far serves as the split number, so the first is 0; without a
  // size limit no number is passed.
  std::optional<uint32_t> split;
  if (options_.size_per_file != 0) split = index;
  auto path = recording::generate_output_path(options_.output_path, false, {}, split);
  if (!path) return fail(std::move(path.error()));
  // O_EXCL makes an existing name fail instead of being overwritten.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int code = errno;
    return fail(
        Error::format("cannot create capture file {}: {}", path->string(),
                      code == EEXIST ? "a file or link of that name exists" : std::strerror(code))
            .with_os_error(code, path->string()));
  }
  fd_ = fd;
  bytes_in_file_ = 0;
  {
    std::lock_guard lock(mutex_);
    files_.push_back(*path);
    ++stats_.files;
  }
  kLog.info("capturing to {}", path->string());
  return write_all(header_);
}

void CaptureRecorder::close_file() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file closed, as finish() and the destructor can both come here.
    fd_ = -1;
  }
}

}  // namespace orvane::capture
