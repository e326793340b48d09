// PeakDumpSession: one peak dump to a CSV file, written by its own thread ("peak-dump-writer",
// shown as "peak-dump-write" since Linux keeps 15 characters of a thread name) with its own
// single-threaded io_context, fed through a bounded channel by the pipeline's PeakDumpTee.
//
// Use (the client):
//   auto session = PeakDumpSession::start(path, add_timestamp, max_frames, max_peaks);
//   if (!session) return error;
//   control.install(*(*session)->take_sink());   // the tee picks it up at the next batch
//   ... later: (*session)->request_stop();        // the file ends at the next frame boundary
//   (*session)->is_finished();
// The session ends by itself when a limit is reached, the channel closes (the tee let go of
// the sink, e.g. the pipeline ended), stop was requested and no data flows, or on an error
// (logged as "Peak dump writer failed: {:#}"). Destroying the session requests stop and joins
// the thread: with data flowing that takes until the next frame boundary, otherwise at most
// about 100 ms.
//
// Threads: start(), take_sink() and the destructor on the owner's thread; request_stop(),
// is_finished(), wait_finished() and report() from any thread. The writer thread touches only
// the file, the receiving end and the shared flags.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "peakdump/peaks_dumper.h"
#include "pipeline/peak_dump_tee.h"
#include "support/error.h"

namespace orvane::peakdump {

class PeakDumpSession {
 public:
  // Makes the output path with recording::generate_output_path (a time stamp in the name only
  // with `add_timestamp`, missing directories created, "Output file {:?} already exists" if the
  // name is taken), creates the file (never overwriting), the channel and the writer thread.
  static Result<std::unique_ptr<PeakDumpSession>> start(const std::filesystem::path& path,
                                                        bool add_timestamp,
                                                        std::optional<uint64_t> max_frames,
                                                        std::optional<uint64_t> max_peaks);
  PeakDumpSession(const PeakDumpSession&) = delete;
  PeakDumpSession& operator=(const PeakDumpSession&) = delete;
  // request_stop(), then joins the writer thread.
  ~PeakDumpSession();

  // The sending end for PeakDumpControl::install(); present once, until taken.
  std::optional<pipeline::PeakDumpSink> take_sink() { return std::exchange(sink_, std::nullopt); }

  // Asks the writer to end at the next frame boundary; returns at once.
  void request_stop();
  bool is_finished() const;
  // Waits until the writer finished or `timeout` passed; returns is_finished().
  bool wait_finished(std::chrono::milliseconds timeout) const;
  // The file being written.
  const std::filesystem::path& path() const { return path_; }
  // Messages of the batches the writer has taken and handled so far.
  uint64_t messages_handled() const;
  // What was written, once finished.
  std::optional<PeaksDumperReport> report() const;

  struct Shared;

 private:
  PeakDumpSession(std::filesystem::path path, std::shared_ptr<Shared> shared,
                  pipeline::PeakDumpSink sink, std::thread thread);

  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
  std::optional<pipeline::PeakDumpSink> sink_;
  std::thread thread_;
};

// How the request log shows a limit: "Some(5)" or "None".
std::string optional_limit_text(std::optional<uint64_t> limit);

}  // namespace orvane::peakdump
