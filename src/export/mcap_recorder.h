// McapRecorder: frames from a live client into an MCAP file (McapFrameWriter) on a thread of
// its own, so that building, compressing and writing never holds up the caller.
//
// offer() queues a shared reference to the frame and returns at once; the writer thread takes
// frames in order and writes them. The queue holds at most `queue_frames` frames (3.2 s at
// 10 fps by default). When it is full the offered frame is dropped and counted
// (McapRecorderStats::frames_dropped); nothing waits for the disk. Diagnostics queue beside the
// frames in the same order, under the same bound, and are counted the same way. After a write
// error every later offer is counted as dropped and finish() returns the error.
//
// Threads: offer(), offer_diagnostics() and stats() from any thread; finish() from one thread,
// once (the destructor finishes when it was not called, logging a failure).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "export/mcap_frames.h"
#include "pipeline/frame_subscription.h"

namespace orvane::exporter {

struct McapRecorderStats {
  uint64_t frames_written = 0;
  uint64_t frames_dropped = 0;  // the queue was full, or the file had failed
  uint64_t diagnostics_written = 0;
  uint64_t diagnostics_dropped = 0;
  uint64_t queued_max = 0;  // the most items that waited at once
  uint64_t file_bytes = 0;
  double writer_cpu_s = 0;  // CPU time of the writer thread, once finished
};

class McapRecorder {
 public:
  static constexpr std::size_t kDefaultQueueFrames = 32;

  // Creates the file (McapFrameWriter::create) and starts the writer thread.
  static Result<std::unique_ptr<McapRecorder>> create(
      const std::filesystem::path& target, bool replace, McapFrameOptions options,
      std::size_t queue_frames = kDefaultQueueFrames);
  McapRecorder(const McapRecorder&) = delete;
  McapRecorder& operator=(const McapRecorder&) = delete;
  ~McapRecorder();

  // Never blocks; false when the frame was dropped. `completed_ns`: wall clock when the frame
  // was complete.
  bool offer(pipeline::SharedFrame frame, int64_t completed_ns);
  bool offer_diagnostics(std::vector<dds::DiagnosticStatus> statuses, int64_t now_ns);

  // Writes what is queued, finishes the file and stops the thread. The counts, or the first
  // error.
  Result<McapRecorderStats> finish();

  McapRecorderStats stats() const;

 private:
  struct Item {
    pipeline::SharedFrame frame;  // null: diagnostics
    std::vector<dds::DiagnosticStatus> statuses;
    int64_t ns = 0;
  };
  explicit McapRecorder(std::unique_ptr<McapFrameWriter> writer, std::size_t queue_frames);
  bool push(Item item);
  void run();

  std::unique_ptr<McapFrameWriter> writer_;  // the writer thread's, until it ends
  const std::size_t capacity_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;      // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  bool failed_ = false;         // guarded by mutex_
  bool finished_ = false;       // finish() ran (its caller's)
  McapRecorderStats stats_;     // guarded by mutex_
  std::optional<Error> error_;  // set by the writer thread before it ends
  std::thread thread_;
};

}  // namespace orvane::exporter
