// The queue between offer() and the writer thread: a deque of frames and diagnostics under one
// mutex, at most capacity_ items. offer() never waits: a full queue drops the new item and
// counts it. The writer takes one item at a time and writes it with the lock released, so an
// offer waits at most for a deque operation. finish() sets stopping_, the writer drains what
// is queued, finishes the file and ends; finish() joins it.
#include "export/mcap_recorder.h"

#include <time.h>

#include "support/logging.h"

namespace orvane::exporter {
namespace {

constinit log::Logger kLog("orvane_export::mcap_recorder");

}  // namespace

McapRecorder::McapRecorder(std::unique_ptr<McapFrameWriter> writer, std::size_t queue_frames)
    : writer_(std::move(writer)), capacity_(std::max<std::size_t>(queue_frames, 1)) {}

Result<std::unique_ptr<McapRecorder>> McapRecorder::create(const std::filesystem::path& target,
                                                           bool replace, McapFrameOptions options,
                                                           std::size_t queue_frames) {
  auto writer = McapFrameWriter::create(target, replace, std::move(options));
  if (!writer) return fail(std::move(writer.error()));
  std::unique_ptr<McapRecorder> r(new McapRecorder(std::move(*writer), queue_frames));
  r->thread_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

McapRecorder::~McapRecorder() {
  if (!finished_) {
    if (auto r = finish(); !r) kLog.error("MCAP recording failed: {}", r.error().chain());
  }
}

bool McapRecorder::push(Item item) {
  const bool is_frame = item.frame != nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || failed_ || queue_.size() >= capacity_) {
      ++(is_frame ? stats_.frames_dropped : stats_.diagnostics_dropped);
      return false;
    }
    queue_.push_back(std::move(item));
    stats_.queued_max = std::max<uint64_t>(stats_.queued_max, queue_.size());
  }
  wake_.notify_one();
  return true;
}

bool McapRecorder::offer(pipeline::SharedFrame frame, int64_t completed_ns) {
  if (frame == nullptr) return false;
  return push({std::move(frame), {}, completed_ns});
}

bool McapRecorder::offer_diagnostics(std::vector<dds::DiagnosticStatus> statuses, int64_t now_ns) {
  return push({nullptr, std::move(statuses), now_ns});
}

void McapRecorder::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping, and everything is written
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    auto r = item.frame ? writer_->write_frame(*item.frame, item.ns)
                        : writer_->write_diagnostics(item.statuses, item.ns);
    std::lock_guard lock(mutex_);
    if (!r) {
      error_ = std::move(r.error());
      failed_ = true;
      // What is still queued cannot be written any more.
      for (const auto& left : queue_)
        ++(left.frame ? stats_.frames_dropped : stats_.diagnostics_dropped);
      queue_.clear();
      break;
    }
    ++(item.frame ? stats_.frames_written : stats_.diagnostics_written);
    stats_.file_bytes = writer_->stats().file_bytes;
  }
  if (!error_) {
    if (auto r = writer_->finish(); !r) error_ = std::move(r.error());
  }
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  std::lock_guard lock(mutex_);
  stats_.file_bytes = writer_->stats().file_bytes;
  stats_.writer_cpu_s = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
}

Result<McapRecorderStats> McapRecorder::finish() {
  if (finished_) return fail("the MCAP recording is already finished");
  finished_ = true;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  if (error_) return fail(*error_);
  return stats();
}

McapRecorderStats McapRecorder::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace orvane::exporter
