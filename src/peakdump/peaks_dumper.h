// PeaksDumper: writes the raw peak stream to a CSV file, one row per peak, starting and ending
// on whole frames.
//
// File format: the header line below, then eight rows (channels 0 … 7) per peaks message, all
// values in decimal, comma-separated, each line ending in "\n", no quoting:
//   peak_index,timestamp_secs,timestamp_nanosecs,frame_start_toggle,laser_waveform_segment,
//   switch_setting,ramp_count,mirror_encoder_count_latched,channel,noise_mean_estimate,
//   frequency_bin,left_bin_power,center_bin_power,right_bin_power
// (one line in the file). Heartbeats write nothing.
//
// A frame boundary is a heartbeat, or a peaks message whose ramp count is below the previous
// one's, unless it is only a little below: a ramp the network delivered late, after a later one,
// is written where it arrived and starts no frame. Rows are written from the first boundary on; at
// every later boundary the dump ends if stop was requested or `max_frames` whole frames are
// written. `max_peaks` ends it after the message that reaches that many rows (so up to 7 rows
// more). Ramp counts of the written messages are checked for gaps and repeats (against the frame's
// ramp count maximum from the latest heartbeat, when it is usable); finish() reports them.
//
// Rows collect in a 1 MiB buffer, written out when full, every 10 000 rows and when idle.
//
// Threads: one thread (the peak-dump writer) owns a dumper. The stop flag is read from it and
// may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "pipeline/peak_dump_tee.h"
#include "pipeline/receiver_message.h"
#include "pipeline/sequence_gap.h"
#include "recording/file_io.h"
#include "support/error.h"
#include "support/logging.h"

namespace orvane::peakdump {

inline constexpr std::string_view kPeakDumpCsvHeader =
    "peak_index,timestamp_secs,timestamp_nanosecs,frame_start_toggle,laser_waveform_segment,"
    "switch_setting,ramp_count,mirror_encoder_count_latched,channel,noise_mean_estimate,"
    "frequency_bin,left_bin_power,center_bin_power,right_bin_power";
inline constexpr size_t kPeakDumpBufferBytes = 1024 * 1024;
inline constexpr uint64_t kPeakDumpFlushRows = 10'000;

// What a dump wrote and what the completeness check found.
struct PeaksDumperReport {
  uint64_t rows_written = 0;
  uint64_t frames = 0;  // boundaries counted since the start (the starting one included)
  uint64_t heartbeats = 0;
  uint64_t ramp_discontinuities = 0;
  uint64_t missing_ramps = 0;  // at least this many ramps are absent from the file
  uint64_t duplicate_ramps = 0;
  uint64_t late_ramps = 0;  // written after a later ramp (no longer counted missing)
};

class PeaksDumper {
 public:
  // Puts the header line into the buffer. `stop` (and `handled`, when given: run() adds the
  // messages of every batch it has handled) must outlive the dumper.
  PeaksDumper(recording::FileWriter file, std::optional<uint64_t> max_frames,
              std::optional<uint64_t> max_peaks, const std::atomic<bool>& stop,
              std::atomic<uint64_t>* handled = nullptr);

  // Handles one message; true when it finished the dump (nothing more is written).
  Result<bool> handle(const pipeline::ReceiverMessage& message);
  // No batch arrived for a while: writes the buffer out; true when stop was requested (the
  // dump is finished).
  Result<bool> on_idle();
  // Writes everything out and logs the completeness report.
  Result<void> finish();

  // The writer loop: takes batches from `receiver` (waiting up to 100 ms at a time on `io`,
  // which only this thread runs) until the dump finishes or the sending side is closed and
  // drained; then finish(). Closes the receiver before returning, also on error.
  Result<void> run(pipeline::PeakDumpReceiver& receiver, asio::io_context& io);

  const PeaksDumperReport& report() const { return report_; }

 private:
  bool stop_requested() const { return stop_->load(std::memory_order_acquire); }
  // Checks a written ramp against the previous one; false when it arrived late (the previous
  // written ramp stays the newest).
  bool check_ramp(pipeline::RampArrival ramp);
  std::optional<uint16_t> ramp_behind(pipeline::RampArrival newest,
                                      pipeline::RampArrival ramp) const;
  Result<void> write_rows(const protocol::PeaksMessage& peaks);
  Result<void> write_out();
  Result<void> flush();

  recording::FileWriter file_;
  std::string buffer_;
  std::optional<uint64_t> max_frames_;
  std::optional<uint64_t> max_peaks_;
  const std::atomic<bool>* stop_;
  std::atomic<uint64_t>* handled_;
  bool started_ = false;
  std::optional<pipeline::RampArrival> previous_ramp_;          // boundary detection
  std::optional<pipeline::RampArrival> previous_written_ramp_;  // gap detection
  std::optional<uint16_t> max_ramp_;  // peaks_per_frame − 1 when 2 … 65536
  MissingWindow missing_;             // counted missing just before the previous
  PeaksDumperReport report_;
  log::Throttle gap_warnings_;
};

}  // namespace orvane::peakdump
