// CaptureRecorder: writes received datagrams to pcapng files on a thread of its own, so that
// writing never holds up reception.
//
// offer() encodes the datagram's packet block straight into the filling buffer and returns; the
// writer thread swaps the filling buffer for its empty one and writes it out. The two buffers
// together are the queue: at most `queue_bytes` of blocks wait in the filling buffer. When a
// block does not fit, the datagram is dropped and counted (CaptureStats::dropped); nothing ever
// waits for the disk. Both buffers are reserved at creation, so offering allocates nothing.
//
// Files: the first is `output_path`; with `size_per_file` set, a new file is started before
// the block that would take a file past the limit, named as the recorder names its splits
// (run.000.pcapng, run.001.pcapng, ...). Every file starts with the same section header, whose
// comment is `description` (the capture's own account of the sensor and the configuration),
// and one interface, so each file opens on its own. Files are created new (an existing file or
// a symbolic link at the name is an error, never replaced or followed) and written as blocks
// arrive: a reader of a file being written, or of one cut short by a crash, sees whole blocks
// and at most one partial block at its end.
//
// Threads: offer() and stats() from any thread; finish() from one thread, once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/pcapng.h"
#include "support/error.h"

namespace orvane::capture {

struct CaptureRecorderOptions {
  std::filesystem::path output_path{};
  // Kept in the section header of every file (a JSON text, for `orvane info`).
  std::string description{};
  // The program that wrote the capture ("orvane 0.15.0").
  std::string application{};
  // Start a new file before one would exceed this many bytes; 0: one file.
  uint64_t size_per_file = 0;
  // Blocks that may wait for the writer, bytes. At least one largest block (64 KiB).
  size_t queue_bytes = size_t{32} << 20;
};

struct CaptureStats {
  uint64_t datagrams = 0;      // written (or queued to be written)
  uint64_t dropped = 0;        // the queue was full
  uint64_t refused = 0;        // too large for a UDP datagram, or a time before the epoch
  uint64_t payload_bytes = 0;  // datagram bytes written (or queued)
  uint64_t file_bytes = 0;     // bytes written to files, every block included
  uint32_t files = 0;          // files created
};

class CaptureRecorder {
 public:
  // Creates the first file, writes its header and starts the writer thread.
  static Result<std::unique_ptr<CaptureRecorder>> create(CaptureRecorderOptions options);
  CaptureRecorder(const CaptureRecorder&) = delete;
  CaptureRecorder& operator=(const CaptureRecorder&) = delete;
  // Finishes (writes what is queued) if finish() was not called; errors are logged.
  ~CaptureRecorder();

  // Queues one datagram as received: its kernel receive time (ns since the epoch), sender and
  // receiver. Never blocks; false when it was dropped (queue full) or refused.
  bool offer(int64_t time_ns, Endpoint source, Endpoint destination,
             std::span<const uint8_t> payload);

  // Writes what is queued, closes the file and stops the writer. Returns the counts, or the
  // first write error (after which later datagrams were counted as dropped).
  Result<CaptureStats> finish();

  CaptureStats stats() const;
  // The files created so far, in order.
  std::vector<std::filesystem::path> files() const;

 private:
  explicit CaptureRecorder(CaptureRecorderOptions options);
  Result<void> open_next_file();
  Result<void> write_blocks(std::span<const uint8_t> blocks);
  Result<void> write_all(std::span<const uint8_t> bytes);
  void close_file();
  void run();

  const CaptureRecorderOptions options_;
  std::vector<uint8_t> header_;  // section header and interface, written first in every file

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<uint8_t> filling_;  // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  bool failed_ = false;           // guarded by mutex_: a write failed, offers are dropped
  CaptureStats stats_;            // guarded by mutex_
  std::vector<std::filesystem::path> files_;  // guarded by mutex_

  // The writer thread's own.
  std::vector<uint8_t> writing_;
  int fd_ = -1;
  uint64_t bytes_in_file_ = 0;
  std::optional<Error> error_;

  std::thread writer_;
};

}  // namespace orvane::capture
