/*
 * Buffers file writes and reads over raw descriptors and returns failures as Result values.
 * FileWriter collects small writes, and its buffered bytes leave through write_all, whether a
 * large write, flush or close sends them. FileReader serves bytes from its buffer, refills it when
 * empty, and counts the bytes handed out in position_, which remaining relies on. In both classes
 * a descriptor of -1 means that nothing is owned, and moving hands the descriptor over so that it
 * is closed once.
 */
#include "recording/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "recording/text.h"

namespace orvane::recording {
namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

// ---- FileWriter -------------------------------------------------------------------------------

FileWriter::FileWriter(int fd, std::filesystem::path path)
    : fd_(fd), path_(std::move(path)), buffer_(new uint8_t[kFileBufferSize]) {}

// The source is left with fd_ at -1 and no buffer. write and flush test fd_ first, so they never
// touch the missing buffer.
FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  // Without this test, self-assignment would close the very file it should keep. The old file is
  // flushed and closed first, and an error from that is lost; call close() beforehand to see it.
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

FileWriter::~FileWriter() { (void)close(); }

Result<FileWriter> FileWriter::create_new(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // errno is saved at once, since it is needed more than once and the calls in between may
    // change it.
    int err = errno;
    if (err == EEXIST) {
      return fail(Error::format("Output file {} already exists", debug_quote(path.string()))
                      .with_os_error(err, path.string()));
    }
    return fail(Error::format("Failed to create {}: {}", debug_quote(path.string()), os_error(err))
                    .with_os_error(err, path.string()));
  }
  return FileWriter(fd, path);
}

Result<void> FileWriter::write(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (fd_ < 0) return fail("file is closed");
  const size_t total = head.size() + body.size();
  // An exact fit stays buffered: 8,192 bytes in total cause no system call yet.
  if (used_ + total <= kFileBufferSize) {
    // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
    if (!head.empty()) std::memcpy(buffer_.get() + used_, head.data(), head.size());
    used_ += head.size();
    if (!body.empty()) std::memcpy(buffer_.get() + used_, body.data(), body.size());
    used_ += body.size();
    return {};
  }
  // Too large for the buffer: send buffered bytes, `head` and `body` in as few calls as possible.
  // A small head joins the buffer first so that the usual record (26-byte header, large message)
  // goes out as one writev of two pieces.
  if (used_ + head.size() <= kFileBufferSize) {
    if (!head.empty()) std::memcpy(buffer_.get() + used_, head.data(), head.size());
    used_ += head.size();
    head = {};
  }
  // Reached when the head does not fit, as with 8,180 bytes buffered and a head of 26. This takes
  // two calls, and the order stays buffer, head, body.
  if (!head.empty()) {
    auto r = write_all({buffer_.get(), used_}, head);
    // Reset before the result is checked: after a failure part of the buffer may already be in the
    // file, and a later flush or close would send it twice.
    used_ = 0;
    if (!r) return r;
    return write_all(body, {});
  }
  auto r = write_all({buffer_.get(), used_}, body);
  used_ = 0;
  return r;
}

Result<void> FileWriter::flush() {
  if (fd_ < 0) return fail("file is closed");
  auto r = write_all({buffer_.get(), used_}, {});
  used_ = 0;
  return r;
}

Result<void> FileWriter::close() {
  if (fd_ < 0) return {};
  auto r = flush();
  // ::close stands to the left of && so that it runs even when the flush failed, while r on the
  // right lets the flush error win. fd_ becomes -1 either way, so the descriptor is never closed
  // again.
  if (::close(std::exchange(fd_, -1)) != 0 && r) {
    return fail("Failed to close {}: {}", debug_quote(path_.string()), os_error(errno));
  }
  return r;
}

Result<void> FileWriter::write_all(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  iovec iov[2] = {{const_cast<uint8_t*>(a.data()), a.size()},
                  {const_cast<uint8_t*>(b.data()), b.size()}};
  iovec* first = iov;
  int count = 2;
  // Empty leading pieces are skipped; if both are empty, no system call is made.
  while (count > 0 && first->iov_len == 0) {
    ++first;
    --count;
  }
  while (count > 0) {
    ssize_t n = ::writev(fd_, first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to write {}: {}", debug_quote(path_.string()), os_error(errno));
    }
    // The first piece is not empty here, so a result of 0 means no progress and would otherwise
    // loop forever.
    if (n == 0) return fail("Failed to write {}: write returned 0", debug_quote(path_.string()));
    auto left = static_cast<size_t>(n);
    // Handles short writes. If writev takes 4,222 bytes of pieces of 126 and 10,000, the first is
    // dropped and the second moves on by 4,096, leaving 5,904. The >= also drops an empty second
    // piece.
    while (count > 0 && left >= first->iov_len) {
      left -= first->iov_len;
      ++first;
      --count;
    }
    if (count > 0) {
      first->iov_base = static_cast<uint8_t*>(first->iov_base) + left;
      first->iov_len -= left;
    }
  }
  return {};
}

// ---- FileReader -------------------------------------------------------------------------------

FileReader::FileReader(int fd) : fd_(fd), buffer_(new uint8_t[kFileBufferSize]) {}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      position_(std::exchange(other.position_, 0)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    // begin_ and end_ index into the buffer just taken over, so they must move with it.
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    position_ = std::exchange(other.position_, 0);
  }
  return *this;
}

FileReader::~FileReader() { close_fd(fd_); }

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(Error::format("Failed to open {}: {}", debug_quote(path.string()), os_error(err))
                    .with_os_error(err, path.string()));
  }
  return FileReader(fd);
}

Result<size_t> FileReader::read_up_to(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (begin_ < end_) {
      // Buffered bytes go out first, even for large requests, because they precede the kernel's
      // file offset.
      size_t n = std::min(end_ - begin_, out.size() - done);
      std::memcpy(out.data() + done, buffer_.get() + begin_, n);
      begin_ += n;
      done += n;
      position_ += n;
      continue;
    }
    // Buffer empty: large remainders go straight into the caller's memory.
    const size_t want = out.size() - done;
    // A request for 10,000 bytes with 100 buffered copies those 100, then reads 9,900 directly. If
    // that read returns only 6,000, the remaining 3,900 go through the buffer.
    const bool direct = want >= kFileBufferSize;
    uint8_t* dst = direct ? out.data() + done : buffer_.get();
    ssize_t n = ::read(fd_, dst, direct ? want : kFileBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}", os_error(errno));
    }
    if (n == 0) break;  // end of file
    if (direct) {
      done += static_cast<size_t>(n);
      position_ += static_cast<uint64_t>(n);
    } else {
      // Only refills the buffer; done and position_ advance when the next round copies from it.
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
  }
  return done;
}

Result<void> FileReader::seek(uint64_t offset) {
  // If lseek fails, the buffer and position_ stay as they were.
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail("{}", os_error(errno));
  begin_ = end_ = 0;
  position_ = offset;
  return {};
}

Result<uint64_t> FileReader::remaining() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail("{}", os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::numeric_limits<uint64_t>::max();  // size unknown
  const auto size = static_cast<uint64_t>(st.st_size);
  // Uses position_ because the kernel's offset runs ahead by the buffered bytes. The comparison
  // keeps the unsigned subtraction from wrapping, as it would for size 100 at position 120.
  return size > position_ ? size - position_ : 0;
}

}  // namespace orvane::recording
