/*
 * Turns batches of receiver messages into CSV rows, starting at the first frame boundary and
 * ending at a limit, a stop request or a closed channel. run() takes batches from the channel and
 * passes each message to handle(), which finds boundaries, lets check_ramp() account for gaps and
 * repeats, and has write_rows() append to buffer_. When no data arrives, on_idle() flushes and
 * looks at the stop flag. A normal end goes through finish(), which flushes and logs how complete
 * the file is; an error returns without it.
 */
#include "peakdump/peaks_dumper.h"

#include <chrono>
#include <iterator>
#include <span>
#include <variant>

#include <asio/executor_work_guard.hpp>

#include "pipeline/sequence_gap.h"
#include "sensor/sensor_state.h"

namespace orvane::peakdump {
namespace {

constinit log::Logger kLog("halvex_peaks::peaks_dumper");

constexpr auto kIdleWait = std::chrono::milliseconds(100);

}  // namespace

PeaksDumper::PeaksDumper(recording::FileWriter file, std::optional<uint64_t> max_frames,
                         std::optional<uint64_t> max_peaks, const std::atomic<bool>& stop,
                         std::atomic<uint64_t>* handled)
    : file_(std::move(file)),
      max_frames_(max_frames),
      max_peaks_(max_peaks),
      stop_(&stop),
      handled_(handled) {
  // The room above the threshold takes the rows that push the buffer past it, since write_rows()
  // checks the size only after a whole message.
  buffer_.reserve(kPeakDumpBufferBytes + 4096);
  buffer_.append(kPeakDumpCsvHeader);
  buffer_.push_back('\n');
}

Result<void> PeaksDumper::write_out() {
  if (buffer_.empty()) return {};
  auto r = file_.write(std::span(reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size()));
  // Cleared even when the write failed, so a later flush doesn't send the same bytes again.
  buffer_.clear();
  return r;
}

Result<void> PeaksDumper::flush() {
  if (auto r = write_out(); !r) return r;
  return file_.flush();
}

std::optional<uint16_t> PeaksDumper::ramp_behind(pipeline::RampArrival newest,
                                                 pipeline::RampArrival ramp) const {
  // The third argument is the number of ramps in a frame, or 0 while it is unknown. It is widened
  // first because a maximum of 65535 gives 65536, which doesn't fit in 16 bits.
  return pipeline::ramp_behind(newest, ramp, max_ramp_ ? uint32_t{*max_ramp_} + 1 : 0);
}

// Updates the report's ramp counters and returns whether this ramp becomes the new reference for
// the next comparison. A ramp that lies behind the reference returns false, so the reference never
// moves backwards because of it.
bool PeaksDumper::check_ramp(pipeline::RampArrival arrival) {
  if (!previous_written_ramp_) return true;
  if (auto behind = ramp_behind(*previous_written_ramp_, arrival)) {
    // A ramp counted as missing earlier is moved to the late count. After 10 -> 14 three ramps are
    // missing; if 12 then turns up behind 14, two stay missing and one is late. A ramp that wasn't
    // missing is a duplicate.
    if (missing_.take(*behind)) {
      report_.missing_ramps--;
      report_.late_ramps++;
    } else {
      report_.duplicate_ramps++;
    }
    return false;
  }
  const uint16_t p = previous_written_ramp_->count;
  const uint16_t ramp = arrival.count;
  std::optional<uint16_t> missing;  // nullopt: a repeat of the previous ramp
  bool counted = true;
  if (max_ramp_) {
    // Two levels of optional: an empty outer one means the counts can't be compared, an empty
    // inner one means the ramp repeats the previous one.
    auto gap = pipeline::count_drops_with_max(p, ramp, *max_ramp_);
    if (!gap) {
      counted = false;  // a ramp count beyond the frame's maximum says nothing about gaps
    } else {
      missing = *gap;
    }
  } else if (ramp == p) {
    missing = std::nullopt;
  } else if (ramp > p) {
    missing = static_cast<uint16_t>(ramp - p - 1);
  } else {
    // The count wrapped, but the frame's length is unknown, so only ramps from 0 up to this one
    // are counted: 1000 -> 3 gives 3. That makes the total a lower bound.
    missing = ramp;
  }
  if (!counted) {
    missing_.clear();
    return true;
  }
  // Called for a step without a gap too, because take() is later asked by distance behind the
  // newest written ramp.
  if (missing) missing_.advance(*missing);
  if (!missing) {
    report_.duplicate_ramps++;
    if (gap_warnings_.admit()) kLog.warn("Peak dump duplicate: ramp {} written twice in a row", p);
  } else if (*missing > 0) {
    report_.ramp_discontinuities++;
    report_.missing_ramps += *missing;
    // admit() limits only the log lines; the counters above have already been updated.
    if (gap_warnings_.admit()) {
      kLog.warn("Peak dump gap: ramp {} -> {} (at least {} ramp(s) missing)", p, ramp, *missing);
    }
  }
  return true;
}

Result<void> PeaksDumper::write_rows(const protocol::PeaksMessage& peaks) {
  const protocol::Timestamp ts = peaks.timestamp();
  const auto secs = static_cast<int64_t>(ts.seconds());
  const auto nanos = static_cast<int32_t>(ts.nanoseconds());
  const unsigned toggle = peaks.frame_start_toggle();
  const unsigned segment = peaks.laser_waveform_segment();
  const unsigned switch_setting = peaks.switch_setting();
  const unsigned ramp = peaks.ramp_count();
  const int encoder = peaks.mirror_encoder_count_latched();
  auto out = std::back_inserter(buffer_);
  for (size_t ch = 0; ch < protocol::PeaksMessage::kChannels; ++ch) {
    const protocol::PeakRecord p = peaks.peak(ch);
    // The first column is a running row number from 0, as rows_written goes up only after the row
    // is appended.
    fmt::format_to(out, "{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", report_.rows_written, secs,
                   nanos, toggle, segment, switch_setting, ramp, encoder, ch, p.noise_mean_estimate,
                   p.frequency_bin, p.left_bin_power, p.center_bin_power, p.right_bin_power);
    report_.rows_written++;
    if (report_.rows_written % kPeakDumpFlushRows == 0) {
      kLog.debug("Written {} peaks", report_.rows_written);
      if (auto r = flush(); !r) return r;
    }
  }
  if (buffer_.size() >= kPeakDumpBufferBytes) return write_out();
  return {};
}

// Returns true when the dump must end. Boundary checks come before any writing, so the message
// that ends the dump at a boundary adds no rows.
Result<bool> PeaksDumper::handle(const pipeline::ReceiverMessage& message) {
  const auto* raw = std::get_if<sensor::SensorStateRawV1>(&message);
  const auto* peaks = std::get_if<protocol::PeaksMessage>(&message);
  bool boundary = raw != nullptr;
  if (peaks != nullptr) {
    const auto ramp = pipeline::RampArrival::of(*peaks);
    const bool late = previous_ramp_ && ramp_behind(*previous_ramp_, ramp);
    // A drop in the count starts a new frame unless the ramp is merely late. Late ramps also leave
    // previous_ramp_ alone, so it keeps the newest position.
    boundary = previous_ramp_ && ramp.count < previous_ramp_->count && !late;
    if (!late) previous_ramp_ = ramp;
  }

  if (!started_) {
    if (stop_requested()) {
      kLog.info("Stop requested before the first frame boundary — ending peak dump");
      return true;
    }
    if (boundary) {
      kLog.info("Frame boundary reached — starting peak dump");
      // Control goes on into the next block, so this first boundary is counted as frame 1.
      started_ = true;
    }
  }
  if (started_ && boundary) {
    if (stop_requested()) {
      kLog.info("Stop requested — ending peak dump at frame boundary");
      return true;
    }
    report_.frames++;
    // Frames are counted as they open. With a limit of 2, the third boundary makes the count 3 and
    // ends the dump before that frame's rows.
    if (max_frames_ && *max_frames_ < report_.frames) {
      kLog.info("Reached max frames target {}", *max_frames_);
      return true;
    }
  }

  if (raw != nullptr) {
    // The heartbeat was itself the boundary. Forgetting the old ramp keeps the next peaks message,
    // whose count is usually lower, from counting the same frame again.
    previous_ramp_.reset();
    previous_written_ramp_.reset();
    missing_.clear();
    report_.heartbeats++;
    const uint32_t ppf = sensor::SensorState::from_raw(*raw).peaks_per_frame;
    max_ramp_.reset();
    // The range keeps ppf - 1 within 16 bits: 1024 gives 1023 and 65536 gives 65535. Outside it
    // the maximum stays unset and check_ramp() compares plain counts.
    if (ppf >= 2 && ppf <= 65536) max_ramp_ = static_cast<uint16_t>(ppf - 1);
    kLog.debug("Heartbeat: frame={}, ramps={}, total_drops_count={}, mirror_dir={}",
               raw->total_frame_count, raw->total_ramp_count, raw->total_drops_count,
               raw->frame_start_toggle == 0 ? "CW" : "CCW");
    return false;
  }
  if (!started_) return false;

  const auto ramp = pipeline::RampArrival::of(*peaks);
  // Late and repeated ramps are written too; they just don't become the reference.
  if (check_ramp(ramp)) previous_written_ramp_ = ramp;
  if (auto r = write_rows(*peaks); !r) return fail(std::move(r.error()));
  // Checked after a whole message, so a limit of 1 still writes a row for every channel.
  if (max_peaks_ && report_.rows_written >= *max_peaks_) {
    kLog.info("Reached max peaks target {}", *max_peaks_);
    return true;
  }
  return false;
}

Result<bool> PeaksDumper::on_idle() {
  if (auto r = flush(); !r) return fail(std::move(r.error()));
  // Without data no boundary would come to act on the stop request, so it is honoured here.
  if (stop_requested()) {
    kLog.info("Stop requested with no data flowing — finalizing peak dump");
    return true;
  }
  return false;
}

Result<void> PeaksDumper::finish() {
  kLog.info("Peak dump finishing — flushing final data...");
  if (auto r = flush(); !r) return r;
  if (report_.ramp_discontinuities > 0) {
    kLog.warn(
        "Peak dump completeness: {} ramp discontinuities, at least {} ramps MISSING from the file",
        report_.ramp_discontinuities, report_.missing_ramps);
  } else {
    kLog.info("Peak dump completeness: no ramp discontinuities detected");
  }
  if (report_.duplicate_ramps > 0) {
    kLog.warn("Peak dump completeness: {} ramp(s) written more than once (duplicate delivery)",
              report_.duplicate_ramps);
  }
  if (report_.late_ramps > 0) {
    kLog.warn("Peak dump completeness: {} ramp(s) written after a later ramp (late delivery)",
              report_.late_ramps);
  }
  return {};
}

Result<void> PeaksDumper::run(pipeline::PeakDumpReceiver& receiver, asio::io_context& io) {
  // Without this guard the io_context would stop once it ran out of work, and run_one_for() would
  // then return at once instead of waiting.
  auto guard = asio::make_work_guard(io);
  std::optional<std::pair<asio::error_code, pipeline::ReceiverBatch>> got;
  bool waiting = false;  // an async_receive is outstanding
  // Serves both kinds of receive: try_receive() calls it on the spot, async_receive() from io. It
  // refers to locals of run(), so each return path calls close() first.
  auto on_batch = [&](asio::error_code ec, pipeline::ReceiverBatch batch) {
    got.emplace(ec, std::move(batch));
    waiting = false;
  };
  // Closes the channel and runs the completion of an outstanding receive, which refers to
  // this frame, before returning.
  auto close = [&] {
    receiver.close();
    while (waiting && io.run_one_for(kIdleWait) > 0) {
    }
    io.poll();
  };

  Result<void> result;
  for (;;) {
    if (!got && !waiting) {
      // The flag first: whatever was queued before the sender closed is still found below.
      const bool sender_closed = receiver.sender_closed();
      if (!receiver.channel().try_receive(on_batch)) {
        if (sender_closed) {
          kLog.info("Channel closed, finishing up...");
          break;
        }
        receiver.channel().async_receive(on_batch);
        waiting = true;
      }
    }
    if (!got && io.run_one_for(kIdleWait) == 0) {
      const bool sender_closed = receiver.sender_closed();
      io.poll();  // a batch queued just before the close
      if (!got) {
        auto idle = on_idle();
        if (!idle) {
          result = fail(std::move(idle.error()));
          close();
          return result;
        }
        if (*idle) break;
        if (sender_closed && waiting) {
          kLog.info("Channel closed, finishing up...");
          break;
        }
        // The receive is still outstanding, and waiting keeps the loop from starting a second one.
        continue;
      }
    }
    if (!got) continue;
    auto [ec, batch] = std::move(*got);
    got.reset();
    if (ec) {
      kLog.info("Channel closed, finishing up...");
      break;
    }
    bool done = false;
    for (const pipeline::ReceiverMessage& m : batch) {
      auto r = handle(m);
      if (!r) {
        result = fail(std::move(r.error()));
        close();
        return result;
      }
      if (*r) {
        done = true;
        break;
      }
    }
    // Adds the whole batch even if handle() ended the dump partway through it; a batch that failed
    // isn't added.
    if (handled_ != nullptr) handled_->fetch_add(batch.size(), std::memory_order_release);
    if (done) break;
  }
  close();
  return finish();
}

}  // namespace orvane::peakdump
