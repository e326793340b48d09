/*
 * Turns the message stream into ordered blocks, drop markers and end-of-frame markers. A heartbeat
 * only adjusts the frame counter and the resync state, while a peaks message passes the late
 * check, the rollover check and the gap count before it is paired. An up ramp waits in pending_up_
 * until its down ramp arrives, a gap flushes it alone, or a frame end or resync discards it. Both
 * pairing paths record the message as the previous ramp before they can end the frame, because
 * recording clears the flag that says the frame has already ended.
 */
#include "pipeline/peak_sequencer.h"

#include "pipeline/dsp/point_lanes.h"
#include "pipeline/sequence_gap.h"

namespace orvane::pipeline {
namespace {

constinit log::Logger kLog("halvex_pipeline::peak_sequencer");

using protocol::PeaksMessage;
using protocol::SdlState;

constexpr uint8_t kUpSegment = 0;
constexpr uint8_t kDownSegment = 1;

// States in which the sensor runs its frame clock; duplicates there are worth a warning.
bool is_running_state(SdlState s) {
  return s == SdlState::WarmUp || s == SdlState::Idle || s == SdlState::PointCloud ||
         s == SdlState::CoolDown;
}

bool is_linescan(const sensor::SensorState& state) {
  // Both conditions must hold; the comparison with zero is exact, so the smallest nonzero sweep
  // makes this an ordinary scan.
  return state.sdl.frame_rate == protocol::SdlCommand::kLinescanLineRate && state.sdl.hfov == 0.0f;
}

// Drop counting and the end-of-frame-at-maximum rule need a usable frame length.
bool drop_detection_on(uint32_t peaks_per_frame) {
  // The upper bound keeps peaks_per_frame - 1 within 16 bits (65536 gives 65535), which the cast
  // in on_peaks() relies on. Outside the range, frames end only when the ramp count falls.
  return peaks_per_frame >= 2 && peaks_per_frame <= 65536;
}

}  // namespace

void PeakPairBlock::build(const PeaksMessage* up_ramp, const PeaksMessage* down_ramp,
                          uint32_t peaks_per_frame, const DspParams& params) {
  PeakPairBlock& b = *this;
  const PeaksMessage* source = up_ramp ? up_ramp : down_ramp;
  uint8_t switch_setting = 0;
  if (source != nullptr) {
    protocol::Timestamp ts = source->timestamp();
    b.timestamp_seconds = static_cast<int64_t>(ts.seconds());
    b.timestamp_nanoseconds = static_cast<int32_t>(ts.nanoseconds());
    switch_setting = source->switch_setting();
    b.frame_start_toggle = source->frame_start_toggle();
    uint16_t r = source->ramp_count();
    // A pair carries its up ramp's count. A down ramp alone takes the count before its own, so 7
    // gives 6 and lands where the full pair would have; 0 stays 0 instead of wrapping to 65535.
    b.ramp_count = up_ramp ? r : static_cast<uint16_t>(r == 0 ? 0 : r - 1);
  }
  // Both ramps' sixteen peaks in one go where both are present.
  process_ramp_peaks(up_ramp, down_ramp, params, b.peaks.data());
  // Needs the ramp count and toggle set above, so it must stay below them.
  b.azimuth_index = pipeline::azimuth_index(b.ramp_count, b.frame_start_toggle, peaks_per_frame);
  b.elevation_base = static_cast<uint8_t>(2u * switch_setting);
  if (up_ramp) b.up = *up_ramp;
  if (down_ramp) b.down = *down_ramp;
}

void PeakSequencerDropsReport::log_summary() const {
  kLog.info("Total received ramps: {}", received);
  if (dropped > 0) {
    kLog.warn("Dropped ramps detected: {} / {} [{:.9f}%]", dropped, dropped + received,
              drop_fraction * 100.0f);
  } else {
    kLog.info("No dropped ramps detected");
  }
  if (duplicates > 0) {
    kLog.warn("Duplicate ramps: {}", duplicates);
  } else {
    kLog.info("No duplicate ramps");
  }
  if (late > 0) {
    kLog.warn("Late ramps (arrived after a later ramp, not paired): {}", late);
  } else {
    kLog.info("No late ramps");
  }
}

PeakSequencer::~PeakSequencer() {
  kLog.info("PeakSequencer shutting down");
  drops_report().log_summary();
}

PeakSequencerDropsReport PeakSequencer::drops_report() const {
  PeakSequencerDropsReport r{received_, dropped_, duplicates_, late_, 0.0f};
  uint64_t total = received_ + dropped_;
  // The guard avoids 0/0 before any ramp is counted. With 995 received and 5 dropped the result is
  // 0.005, which log_summary() prints as 0.5%.
  if (total > 0) r.drop_fraction = static_cast<float>(dropped_) / static_cast<float>(total);
  return r;
}

StreamItems PeakSequencer::process(const ReceiverMessage& message, const sensor::SensorState& state,
                                   const DspParams& params) {
  StreamItems out;
  if (const auto* heartbeat = std::get_if<sensor::SensorStateRawV1>(&message)) {
    on_heartbeat(*heartbeat, state);
  } else {
    on_peaks(std::get<PeaksMessage>(message), state, params, out);
  }
  return out;
}

void PeakSequencer::resync(uint64_t frame) {
  // Keeps the low 32 bits of the heartbeat's 64-bit frame number.
  frame_counter_ = static_cast<uint32_t>(frame);
  // The next ramp is then compared with nothing: it cannot count as a drop, a duplicate or a
  // rollover. eof_at_max_emitted_ needs no reset, since it is read only together with this flag.
  previous_ramp_seen_ = false;
  missing_.clear();
  pending_up_.reset();
}

void PeakSequencer::on_heartbeat(const sensor::SensorStateRawV1& heartbeat,
                                 const sensor::SensorState& state) {
  const uint64_t f = heartbeat.heartbeat_frame_counter;
  const SdlState s = state.sdl.state;
  if (!heartbeat_seen_) {
    kLog.info("Received first heartbeat - starting point processing");
    heartbeat_seen_ = true;
    frame_counter_ = static_cast<uint32_t>(f);
    running_ = s == SdlState::PointCloud;
  } else if (f == last_heartbeat_frame_) {
    if (is_running_state(s)) {
      kLog.warn("Received duplicate heartbeat for frame {}", f);
    } else {
      kLog.debug("Duplicate heartbeat for frame {} in {} (frame counter not running - expected)", f,
                 protocol::sdl_state_name(s));
    }
    return;
  } else if (heartbeat_is_late(last_heartbeat_frame_, f)) {
    // Overtaken by the next heartbeat on the way: it says nothing the newer one did not.
    late_warnings_.warn(kLog, "Late heartbeat for frame {} (after frame {}) - ignored", f,
                        last_heartbeat_frame_);
    return;
  } else if (f < last_heartbeat_frame_) {
    kLog.warn("Heartbeat went backwards. Resyncing frame_index {} -> {}", frame_counter_, f);
    resync(f);
    // Makes the next newer heartbeat in PointCloud resync once more instead of only checking the
    // counter.
    running_ = false;
  } else {
    if (f > last_heartbeat_frame_ + 1) {
      // A jump from frame 10 to 13 reports 2 missed heartbeats and expected frame 11.
      kLog.warn("Missed {} heartbeat(s): expected frame {}, got {}", f - last_heartbeat_frame_ - 1,
                last_heartbeat_frame_ + 1, f);
    }
    if (s == SdlState::PointCloud) {
      if (!running_) {
        running_ = true;
        resync(f);
      } else if (frame_counter_ != static_cast<uint32_t>(f)) {
        // The mismatch is only reported; while running, the counter keeps following the frame ends
        // found in the ramps.
        kLog.warn("Frame count mismatch in latest heartbeat: frame_index={}, hb_frame={}",
                  frame_counter_, f);
      }
    } else {
      running_ = false;
      resync(f);
    }
  }
  // Duplicate and late heartbeats return before this point, so the next one is still compared with
  // the newest accepted frame.
  last_heartbeat_frame_ = f;
  kLog.debug(
      "Heartbeat: frame={}, ramps={}, total_drops_count={}, mirror_dir={}",
      state.counters.total_frame_count, state.counters.total_ramp_count,
      state.counters.total_drops_count,
      state.dsp_header.frame_start_toggle == protocol::DspFrameStartToggle::CCW ? "CCW" : "CW");
}

void PeakSequencer::emit_block(const PeaksMessage* up, const PeaksMessage* down,
                               const sensor::SensorState& state, const DspParams& params,
                               StreamItems& out) {
  // In line-scan mode the first column of each frame is the mirror settling: its ramps are
  // marked rather than turned into points.
  const PeaksMessage& later = down ? *down : *up;
  // The down ramp decides when present: the pair 30/31 is marked, the pair 32/33 is not.
  bool startup = is_linescan(state) && later.ramp_count() < 32;
  // Built where it travels on (the ramps are copied once, into it).
  auto& block = std::get<PeakPairBlock>(out.emplace_back(std::in_place_type<PeakPairBlock>));
  block.build(up, down, state.peaks_per_frame, params);
  if (startup) block.mark_all_dropped(status::kLinescanStartup);
}

void PeakSequencer::end_frame_at_max(uint16_t ramp, uint32_t peaks_per_frame, StreamItems& out) {
  // With 1024 peaks per frame only ramp 1023 passes. Ending the frame here avoids waiting for the
  // next frame's first ramp.
  if (!drop_detection_on(peaks_per_frame) || ramp != peaks_per_frame - 1) return;
  kLog.debug("EOF emitted at max ramp count: {}", ramp);
  // Tells on_peaks() that the coming fall in the ramp count belongs to a frame already ended;
  // without it the frame would end twice.
  eof_at_max_emitted_ = true;
  out.emplace_back(EndOfFrame{frame_counter_});
  ++frame_counter_;
  pending_up_.reset();
}

void PeakSequencer::record_previous(const PeaksMessage& message) {
  previous_ramp_ = RampArrival::of(message);
  previous_ramp_seen_ = true;
  eof_at_max_emitted_ = false;
}

// A ramp a little behind the previous one was overtaken on the way, not a new frame: its partner
// has gone by, so it is not paired, and it ends no frame. When it had been counted dropped it is
// taken back off that count; when it had already arrived it is a duplicate.
bool PeakSequencer::take_late(const PeaksMessage& message, uint32_t peaks_per_frame) {
  const uint16_t r = message.ramp_count();
  const auto behind = ramp_behind(previous_ramp_, RampArrival::of(message), peaks_per_frame);
  if (!behind) return false;
  // take() fails when the ramp at this distance was not recorded as missing, which means it had
  // already arrived.
  if (!missing_.take(*behind)) {
    ++duplicates_;
    duplicate_warnings_.warn(kLog, "Duplicate ramp count: {} arrived again after {}", r,
                             previous_ramp_.count);
    return true;
  }
  // The ramp moves from dropped_ to late_ and is not added to received_. previous_ramp_ stays at
  // the newer ramp, so the next gap is measured from there.
  --dropped_;
  ++late_;
  late_warnings_.warn(kLog, "Late ramp: {} arrived after {} - not paired", r, previous_ramp_.count);
  return true;
}

void PeakSequencer::on_peaks(const PeaksMessage& message, const sensor::SensorState& state,
                             const DspParams& params, StreamItems& out) {
  const uint16_t r = message.ramp_count();
  const uint32_t p = state.peaks_per_frame;
  if (r == UINT16_MAX) {
    invalid_warnings_.warn(
        kLog, "Ramp count {} hit its 16-bit maximum - discarding the peaks message", r);
    return;
  }

  // Must come before the rollover check, or a ramp slightly behind would look like a fall in the
  // count and end the frame early.
  if (previous_ramp_seen_ && take_late(message, p)) return;

  // A ramp count that goes down starts a new frame when the frame's last ramp was lost.
  if (previous_ramp_seen_ && r < previous_ramp_.count && !eof_at_max_emitted_) {
    kLog.debug("Frame boundary detected (rollover fallback): ramp {} -> {}", previous_ramp_.count,
               r);
    out.emplace_back(EndOfFrame{frame_counter_});
    ++frame_counter_;
    // An up ramp left from the ended frame must not pair with a down ramp of the new one.
    pending_up_.reset();
  }

  if (previous_ramp_seen_ && drop_detection_on(p)) {
    const auto max = static_cast<uint16_t>(p - 1);
    auto gap = count_drops_with_max(previous_ramp_.count, r, max);
    if (!gap) {
      // The distance to the previous ramp is unknown, so the recorded missing ramps can no longer
      // be matched. The message still goes on to normal pairing.
      missing_.clear();
      invalid_warnings_.warn(kLog, "Invalid ramp count values: {} -> {}, max={} - {}",
                             previous_ramp_.count, r, max, gap.error());
    } else if (!gap->has_value()) {
      // A repeat also goes on to pairing: a repeated up ramp replaces the waiting one, and a
      // repeated down ramp finds none waiting and emits nothing.
      ++duplicates_;
      if (is_running_state(state.sdl.state)) {
        duplicate_warnings_.warn(kLog, "Duplicate ramp count: {} -> {}", previous_ramp_.count, r);
      } else {
        kLog.debug("Duplicate ramp count: {} -> {} in {} (frame counter not running - expected)",
                   previous_ramp_.count, r, protocol::sdl_state_name(state.sdl.state));
      }
    } else {
      // Ramps with no previous ramp to compare, or with drop detection off, are not counted, so
      // they stay out of the drop fraction.
      ++received_;
      uint16_t missing = **gap;
      // Runs for a gap of 0 too, because the window is relative to the previous ramp and must move
      // with each accepted one.
      missing_.advance(missing);
      if (missing > 0) {
        dropped_ += missing;
        drop_warnings_.warn(kLog, "Ramp drop detected: {} -> {} ({} dropped)", previous_ramp_.count,
                            r, missing);
        apply_gap_rules(message, missing, state, params, out);
        return;
      }
    }
  }

  // A repeat of the ramp that ended the frame at the maximum leaves that frame ended: the next
  // frame's first ramp must not end it a second time (which skipped a frame index).
  const bool eof_emitted = eof_at_max_emitted_ && previous_ramp_seen_ && r == previous_ramp_.count;
  // Overwrites both values that eof_emitted was computed from, so the order of these three
  // statements matters.
  record_previous(message);
  eof_at_max_emitted_ = eof_emitted;
  switch (message.laser_waveform_segment()) {
    case kUpSegment:
      // An up ramp still waiting here is replaced without being emitted; only a gap sends one out
      // alone.
      pending_up_ = message;
      break;
    case kDownSegment:
      // A down ramp with no partner emits no block and does not end the frame, even at the
      // maximum; the next fall in the count ends it instead.
      if (pending_up_) {
        emit_block(&*pending_up_, &message, state, params, out);
        pending_up_.reset();
        end_frame_at_max(r, p, out);
      }
      break;
    default:
      invalid_warnings_.warn(kLog, "Received peak - not identified as valid up or down ramp");
      break;
  }
}

void PeakSequencer::apply_gap_rules(const PeaksMessage& message, uint16_t missing,
                                    const sensor::SensorState& state, const DspParams& params,
                                    StreamItems& out) {
  const uint16_t r = message.ramp_count();
  record_previous(message);
  // After a gap every segment other than 1 counts as an up ramp.
  const bool down = message.laser_waveform_segment() == kDownSegment;

  if (pending_up_) {
    // The lost ramps include this one's down ramp, so it goes out alone, ahead of the drop marker,
    // to keep stream order.
    emit_block(&*pending_up_, nullptr, state, params, out);
    pending_up_.reset();
    if (!down) {
      // Counts whole lost pairs. From up 10 to up 14, 3 are missing: 11 was the partner of 10, and
      // 12/13 make one pair, 3 / 2 = 1.
      if (missing > 1) out.emplace_back(Dropped{static_cast<uint16_t>(missing / 2)});
      pending_up_ = message;
    } else {
      // Two of the missing ramps are the partners of the two ramps at hand. From up 10 to down 15,
      // 4 are missing: 11 and 14 are partners, 12/13 one pair, 4 / 2 - 1 = 1. With 2 missing no
      // whole pair is lost.
      if (missing >= 4) out.emplace_back(Dropped{static_cast<uint16_t>(missing / 2 - 1)});
      emit_block(nullptr, &message, state, params, out);
      end_frame_at_max(r, state.peaks_per_frame, out);
    }
    return;
  }
  // With no up ramp waiting, the gap starts at a pair boundary. From down 11 to up 14, 12/13 are
  // one lost pair; from down 11 to down 15, the odd ramp 14 is the partner of 15 and rounds away.
  if (missing > 1) out.emplace_back(Dropped{static_cast<uint16_t>(missing / 2)});
  if (!down) {
    pending_up_ = message;
  } else {
    emit_block(nullptr, &message, state, params, out);
    // A lone down ramp can still end the frame here, unlike in on_peaks(), because it has been
    // emitted as a block.
    end_frame_at_max(r, state.peaks_per_frame, out);
  }
}

}  // namespace orvane::pipeline
