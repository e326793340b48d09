/*
 * Emulates the sensor as two halves that meet at frame boundaries. The control half, under
 * control_mutex_, parses host datagrams into register, mask and settings changes. The stream half,
 * driven by generate(), steps emulated time ramp by ramp, synthesises peaks from the scene and
 * pushes sealed datagrams through fault injection into the caller's vector. The stream works on
 * copies of the control state: clock, cover flag and masks are refreshed on each generate() call,
 * but the settings only at a frame start, so no frame mixes two configurations. Report counters
 * and stream state are touched outside the mutex and so need one thread or outside ordering.
 */
#include "sim/sensor_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "protocol/crc.h"
#include "protocol/packet.h"
#include "protocol/registers.h"
#include "sim/firmware.h"
#include "support/logging.h"

namespace orvane::sim {
namespace {

constinit log::Logger kLog("halvex_sim::sensor");

using protocol::HeartbeatMessage;
using protocol::PeakRecord;
using protocol::PeaksMessage;
using protocol::SdlCommand;
using protocol::SdlState;

// Written over the opcode byte by the bad_opcode fault before the checksum is computed, so the CRC
// still matches and only the opcode is wrong.
constexpr uint8_t kInvalidOpcode = 0x0E;
// Mask RAMs have consecutive numbers from here, one per channel, so handle_write() gets the
// channel by subtracting this.
constexpr uint8_t kFirstMaskRam = protocol::rams::kWhiteningFilterWeights[0].ram_number;
constexpr size_t kMaskWords = 4096;

bool is_loopback(uint32_t ip) { return (ip >> 24) == 127; }
// The top four bits 1110 cover first octets 224 to 239.
bool is_multicast(uint32_t ip) { return (ip >> 28) == 0xE; }

std::string ip_text(uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef __int128 Int128;

// A little-endian signed 96-bit value, saturated to 64 bits.
int64_t le_i96_to_i64(std::span<const uint8_t> b) {
  // Reads 12 bytes, so the caller must have checked the length. 128 bits hold the whole value
  // before it is saturated.
  Int128 v = 0;
  for (size_t i = 0; i < 12; ++i) v |= static_cast<Int128>(b[i]) << (8 * i);
  // Twelve bytes of 0xFF first add up to 2^96 - 1; taking off 2^96 gives -1.
  if (b[11] & 0x80) v -= static_cast<Int128>(1) << 96;  // sign of the 96-bit value
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Nanoseconds come first, then seconds: 1'500'000'000 becomes {500'000'000, 1}. Times before zero
// become the empty timestamp, since the fields are unsigned.
protocol::Timestamp timestamp_of(int64_t ns) {
  if (ns < 0) return {};
  return {static_cast<uint32_t>(ns % 1'000'000'000), static_cast<uint64_t>(ns / 1'000'000'000)};
}

}  // namespace

// Turns the configured start-up values into the command the sensor boots with, or explains why
// they do not fit together. A reset falls back to a default command when this fails, so a caller
// that wants the error has to ask here first.
Result<SdlCommand> HalvexSimConfig::initial_settings() const {
  if (!protocol::is_host_requestable(initial_state)) {
    return fail("initial state {} is not one the sensor can be commanded into",
                protocol::sdl_state_name(initial_state));
  }
  SdlCommand c;
  // The linescan line rate is a marker and not a frame rate, so 1.0 is passed in its place; the
  // checks below then insist that the line rate and hfov 0 appear together.
  if (auto r = c.configure(initial_state, protocol::SdlRampLength::V16_384us,
                           fps == SdlCommand::kLinescanLineRate ? 1.0f : fps, hfov_deg, 0.0f,
                           ramp_bandwidth_ghz);
      !r) {
    return fail(std::move(r.error()));
  }
  if (hfov_deg == 0.0f) {
    if (fps != SdlCommand::kLinescanLineRate) {
      return fail("linescan (hfov 0) runs at the firmware's {} lines per second, not {} fps",
                  SdlCommand::kLinescanLineRate, fps);
    }
  } else if (fps == SdlCommand::kLinescanLineRate) {
    return fail("{} fps is the linescan line rate and needs hfov 0", fps);
  }
  c.set_msg_status(1);
  // The same check that handle_sdl() applies to host commands, with the initial state also passed
  // as the current one; 2 is the accepting status.
  uint8_t status = firmware_sdl_status(c, initial_state);
  if (status != 2) {
    return fail("settings {} are not valid for the sensor (it would report status {})",
                c.to_string(), status);
  }
  return c;
}

int64_t SensorModel::FpgaClock::at(int64_t now_ns, double drift_ppm) const {
  // Only the elapsed time goes through floating point. The base is added as an integer, because a
  // present-day epoch in nanoseconds is too large for a double to hold exactly. At 10 ppm, 100 s
  // of elapsed time reads 1 ms ahead.
  const double elapsed = static_cast<double>(now_ns - set_at_ns);
  return base_ns + static_cast<int64_t>(std::llround(elapsed * (1.0 + drift_ppm * 1e-6))) +
         offset_ns;
}

// Spreads the faults over the period so that they do not overlap. A period of 100 s gives a burst
// at 10 s, reordering from 20 to 30 s and a stall from 60 to 62 s; with a restart period of 300 s,
// the restart comes at 280 s and the counter jump at 290 s.
FaultSchedule FaultSchedule::periodic(double fault_period_s, double restart_period_s) {
  FaultSchedule s;
  const double p = fault_period_s;
  s.fault_period_s = p;
  s.burst_at_s = 0.1 * p;
  s.reorder_at_s = 0.2 * p;
  // The 0.3 p limit ends reordering by half the period, ahead of the stall at 0.6 p: a period of
  // 20 s reorders from 4 to 10 s and stalls at 12 s.
  s.reorder_for_s = std::min(10.0, 0.3 * p);
  s.stall_at_s = 0.6 * p;
  s.stall_for_s = 2;
  s.restart_period_s = restart_period_s;
  if (restart_period_s > 0) {
    s.restart_at_s = restart_period_s - 0.2 * p;
    s.counter_reset_at_s = restart_period_s - 0.1 * p;
  }
  return s;
}

namespace {

// Marks an event that is switched off or already spent; due() compares against it like any other
// time.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// Rounds instead of truncating, so a decimal fraction that lands just below its value in binary
// does not lose a nanosecond.
int64_t ns_of(double s) { return static_cast<int64_t>(std::llround(s * 1e9)); }

}  // namespace

// Reports an event at most once per call and moves `next` past t. With next 5, period 10 and t 27
// it returns true and leaves next at 35. A period of 0 makes the event fire once and then never
// again.
bool SensorModel::due(int64_t& next, int64_t period_ns, int64_t t) {
  if (t < next) return false;
  // Missed occurrences (a stall over the time, or a period shorter than a frame) are skipped.
  while (next <= t) next = period_ns > 0 ? next + period_ns : kNever;
  return true;
}

// The order of the steps matters: the control plane is reset first, then its settings and clock
// are copied to the stream side, and only then can reset_stream() derive the timing and
// synthesiser from those copies.
SensorModel::SensorModel(const HalvexSimConfig& config, int64_t wall_epoch_ns)
    : config_(config), wall_epoch_ns_(wall_epoch_ns), rng_(config.seed) {
  const FaultSchedule& sc = config.schedule;
  fault_period_ns_ = sc.fault_period_s > 0 ? ns_of(sc.fault_period_s) : 0;
  restart_period_ns_ = sc.restart_period_s > 0 ? ns_of(sc.restart_period_s) : 0;
  const auto first = [](int64_t period_ns, double at_s) {
    return period_ns > 0 ? ns_of(at_s) : kNever;
  };
  // A fault of zero length, or one whose period is 0, is parked at kNever and does not fire.
  next_burst_ns_ = sc.burst_length > 0 ? first(fault_period_ns_, sc.burst_at_s) : kNever;
  next_reorder_ns_ = sc.reorder_for_s > 0 ? first(fault_period_ns_, sc.reorder_at_s) : kNever;
  next_stall_ns_ = sc.stall_for_s > 0 ? first(fault_period_ns_, sc.stall_at_s) : kNever;
  next_restart_ns_ = first(restart_period_ns_, sc.restart_at_s);
  next_counter_reset_ns_ = first(restart_period_ns_, sc.counter_reset_at_s);
  std::lock_guard lock(control_mutex_);
  // Response faults draw from a generator of their own, so that commands arriving at any
  // moment do not change the stream's noise and faults.
  control_.rng = Rng(config.seed ^ 0xC0A7'301D'5EED'0001ull);
  control_.covered = config.window_covered;
  reset_control_locked(0);
  readback_ = control_.readback;
  refresh_snapshot_locked();
  reset_stream();
}

// Puts the control plane in its power-up state; the caller holds control_mutex_. Counters, the
// last sender, a fixed destination, the cover flag and the response generator are left alone, so
// they outlive an emulated restart.
void SensorModel::reset_control_locked(int64_t now_ns) {
  ControlPlane& c = control_;
  c.readback = config_.initial_settings().value_or(SdlCommand{});
  c.readback.set_msg_status(0);  // UnknownStateInitialStateAfterReset
  c.pending_sdl.reset();
  // The budget of forced rejections is refilled, so each restart rejects that many commands again.
  c.forced_rejections_left = config_.control_faults.sdl_reject_count;
  // The clock starts again from wall time plus the configured error, dropping any time or offset
  // the host had written.
  c.clock = FpgaClock{wall_epoch_ns_ + now_ns + config_.clock.initial_error_ns, now_ns, 0};
  c.push_dest_ip = 0;
  for (auto& m : c.masks) m.fill(255);
  // Without a new version, refresh_snapshot_locked() would keep the old masks on the stream side.
  c.masks_version++;
}

// Starts counters, sequence numbers and fault states over but leaves frame_start_ns_ alone, so
// emulated time runs on through a restart. readback_ and clock_ must be up to date, because
// reconfigure() reads them.
void SensorModel::reset_stream() {
  frame_count_ = 0;
  ramp_count_total_ = 0;
  peaks_sequence_ = 0;
  heartbeat_sequence_ = 0;
  next_ramp_ = 0;
  toggle_ = 0;
  for (auto& f : fault_state_) f = FaultState{};
  reconfigure();
}

void SensorModel::reconfigure() {
  // Must come first: heartbeat_of() below takes the mirror centre from timing_.
  timing_ = SweepTiming::from_settings(readback_);
  auto raw =
      sensor::SensorStateRawV1::from_heartbeat(heartbeat_of(readback_, clock_), frame_count_);
  // The synthesiser gets its state by way of a heartbeat, so it works from the same fields that a
  // heartbeat carries to the host.
  synth_.configure(sensor::SensorState::from_raw(raw), config_.synth);
  // One entry per ramp pair for each of the two toggle values, with an odd ramp count rounded up:
  // 5 ramps need 3 pairs, so 6 entries. Clearing it is required, since new settings change the
  // beams.
  pair_cache_.assign(2 * ((static_cast<size_t>(timing_.peaks_per_frame) + 1) / 2), CachedPair{});
}

// Brings the stream's copies up to date; the caller holds control_mutex_. The settings are left
// out on purpose, because begin_frame() alone may change readback_ during streaming.
void SensorModel::refresh_snapshot_locked() {
  clock_ = control_.clock;
  covered_ = control_.covered;
  // The masks shape covered-window noise only; copy them when they are needed and changed.
  if (covered_ && masks_version_ != control_.masks_version) {
    masks_ = control_.masks;
    masks_version_ = control_.masks_version;
  }
}

// Reads the live control clock and not the stream's copy, so a time the host has just written
// shows at once.
int64_t SensorModel::fpga_time_ns(int64_t now_ns) const {
  std::lock_guard lock(control_mutex_);
  return control_.clock.at(now_ns, config_.clock.drift_ppm);
}

HeartbeatMessage SensorModel::heartbeat_template() const {
  SdlCommand readback;
  FpgaClock clock;
  {
    // Settings and clock are copied under one lock so that they belong together; the message is
    // built after it is released.
    std::lock_guard lock(control_mutex_);
    readback = control_.readback;
    clock = control_.clock;
  }
  return heartbeat_of(readback, clock);
}

// Builds a heartbeat from the given settings and clock plus the current stream counters. Its
// embedded peaks block has no returns; begin_frame() replaces it with ramp 0 when the sensor
// streams.
HeartbeatMessage SensorModel::heartbeat_of(const SdlCommand& readback,
                                           const FpgaClock& clock) const {
  HeartbeatMessage hb;
  const auto& id = config_.identity;
  hb.set_serial_number(id.serial_number);
  hb.set_product_id(id.product_id);
  hb.set_fpga_version(id.fpga_version);
  hb.set_mcu_version(id.mcu_version);
  hb.set_error_word(0);
  hb.set_hardware_health(0);
  hb.set_power_health(0);
  // Temperatures drift a little with time (1/16 °C).
  const double t_s = static_cast<double>(frame_start_ns_) * 1e-9;
  // Swings 8 counts, or 0.5 °C, either way over about 188 s (2π · 30). A base of 640 counts is 40
  // °C.
  const auto wobble = static_cast<int16_t>(std::lround(8.0 * std::sin(t_s / 30.0)));
  hb.set_velda_board_temp(static_cast<int16_t>(640 + wobble));
  hb.set_norix_board_temp(static_cast<int16_t>(608 + wobble));
  hb.set_pic_temp(static_cast<int16_t>(720 + wobble));
  hb.set_soa_temp(static_cast<int16_t>(672 + wobble));
  hb.set_adc_temp(static_cast<int16_t>(800 + wobble));
  hb.set_max_switch_resistance(1210);
  hb.set_min_switch_resistance(1090);
  hb.set_lo_power_mon(2048);
  // 55 °C as kelvin in steps of 0.0077: 328.15 / 0.0077 rounds to 42617, which fits the 16-bit
  // field.
  hb.set_fpga_temp(static_cast<uint16_t>(std::lround((55.0 + 273.15) / 0.0077)));
  hb.set_sdl_readback(readback);
  const auto& cal = config_.calibration;
  hb.set_encoder_azimuth_offset(cal.encoder_azimuth_offset);
  hb.set_doppler_calibration_mirror_bias(cal.doppler_calibration_mirror_bias);
  hb.set_doppler_calibration_mirror_offset(cal.doppler_calibration_mirror_offset);
  hb.set_chirp_bandwidth(static_cast<uint16_t>(readback.req_ramp_bandwidth() * 100u));
  hb.set_datum_delta_x(cal.datum_delta_mm[0]);
  hb.set_datum_delta_y(cal.datum_delta_mm[1]);
  hb.set_datum_delta_z(cal.datum_delta_mm[2]);
  for (size_t i = 0; i < 6; ++i)
    hb.set_encoder_eccentricity_coeff(i, cal.encoder_eccentricity_coeffs[i]);
  for (size_t i = 0; i < 4; ++i) hb.set_reflectance_poly_coeff(i, cal.reflectance_poly_coeffs[i]);
  for (size_t i = 0; i < 7; ++i) {
    hb.set_reflectance_channel_scale(i, cal.reflectance_channel_scales[i]);
  }
  hb.set_total_frame_count(frame_count_);
  hb.set_total_ramp_count(ramp_count_total_);
  // Only real send errors count as drops here. Datagrams lost by fault injection do not show up,
  // so the host has to notice those from sequence gaps.
  const uint64_t drops = report_.peaks.send_errors + report_.heartbeats.send_errors;
  hb.set_total_drops_count(static_cast<uint32_t>(std::min<uint64_t>(drops, UINT32_MAX)));
  hb.set_any_drops_sticky(drops > 0 ? 1 : 0);
  // Milliseconds of emulated time; the 32-bit field wraps after about 49.7 days.
  hb.set_mcu_cycles_counter(static_cast<uint32_t>(frame_start_ns_ / 1'000'000));
  PeaksMessage empty;
  empty.set_timestamp(timestamp_of(clock.at(frame_start_ns_, config_.clock.drift_ppm)));
  empty.set_mirror_encoder_count_latched(static_cast<int16_t>(timing_.center_steps));
  empty.set_frame_start_toggle(toggle_);
  hb.set_embedded_peaks(empty);
  return hb;
}

// ---- Stream ----------------------------------------------------------------------------------

int64_t SensorModel::next_event_ns() const {
  return next_ramp_ == 0 ? frame_start_ns_ : frame_start_ns_ + next_ramp_ * kRampNs;
}

// Runs every step due up to until_ns, oldest first. `max` is checked between steps, and one step
// can add three datagrams (a duplicated one plus a held one that is released), so the vector may
// end up to two over the limit. A step may also add none, when its datagram is lost or the sensor
// stalls.
void SensorModel::generate(int64_t until_ns, size_t max, std::vector<OutDatagram>& out) {
  {
    std::lock_guard lock(control_mutex_);
    refresh_snapshot_locked();
  }
  // Counted from the current size, since the caller's vector may already hold datagrams.
  const size_t limit = out.size() + max;
  while (out.size() < limit && next_event_ns() <= until_ns) {
    if (next_ramp_ == 0) {
      begin_frame(out);
    } else {
      emit_ramp(out);
    }
  }
}

// Whether truth is recorded is settled at the start of a streaming frame, so a first sink set in
// mid-frame gets its first data from the next one.
void SensorModel::set_truth_sink(std::function<void(const FrameTruth&)> sink) {
  truth_sink_ = std::move(sink);
}

void SensorModel::end_frame() {
  // Delivered before the counters move on, while the stream still stands at the frame that the
  // truth describes.
  if (truth_open_ && truth_sink_) truth_sink_(frame_truth_);
  truth_open_ = false;
  frame_start_ns_ += timing_.period_ns;
  next_ramp_ = 0;
  ++frame_count_;
  toggle_ ^= 1;
}

// Handles everything that may only change between frames, in a fixed order: stall, restart,
// pending settings, counter jump, then the heartbeat. A stalled frame returns early, so the later
// steps wait until the stall is over.
void SensorModel::begin_frame(std::vector<OutDatagram>& out) {
  const int64_t t = frame_start_ns_;
  const double t_s = static_cast<double>(t) * 1e-9;
  const auto& ev = config_.events;

  const FaultSchedule& sc = config_.schedule;

  if (ev.stall_at_s && !stall_done_ && t_s >= *ev.stall_at_s) {
    stall_done_ = true;
    stalled_until_ns_ = t + static_cast<int64_t>(ev.stall_for_s * 1e9);
    report_.stalls++;
    kLog.info("stalling for {} s", ev.stall_for_s);
  }
  if (due(next_stall_ns_, fault_period_ns_, t)) {
    // The later end wins, so a scheduled stall cannot shorten one that is already running.
    stalled_until_ns_ = std::max(stalled_until_ns_, t + ns_of(sc.stall_for_s));
    report_.stalls++;
    kLog.info("stalling for {} s (scheduled)", sc.stall_for_s);
  }
  if (t < stalled_until_ns_) {
    // Frozen: the mirror keeps turning but nothing is sent and no counter moves.
    while (frame_start_ns_ < stalled_until_ns_) {
      // Skips whole periods, which keeps the frame phase: with a 100 ms period, a 250 ms stall
      // resumes after 300 ms. The toggle follows the mirror, so it flips for each skipped frame
      // too.
      frame_start_ns_ += timing_.period_ns;
      toggle_ ^= 1;
    }
    return;
  }
  bool restarted = false, changed = false;
  {
    std::lock_guard lock(control_mutex_);
    const bool one_off = ev.restart_at_s && !restart_done_ && t_s >= *ev.restart_at_s;
    if (one_off) restart_done_ = true;
    // due() has to stand first. Behind the ||, a one-off restart would skip it, and a scheduled
    // restart due at the same time would then fire again one frame later.
    if (due(next_restart_ns_, restart_period_ns_, t) || one_off) {
      restarted = true;
      report_.restarts++;
      kLog.info("restarting: counters, clock, masks and state start over");
      reset_control_locked(t);
    }
    auto& pending = control_.pending_sdl;
    // apply_at_ns is the earliest moment; the command takes effect at the first frame start from
    // then on. After a restart in this same frame there is nothing pending, as the reset cleared
    // it.
    if (pending && pending->apply_at_ns <= t) {
      SdlCommand applied = pending->command;
      applied.set_msg_status(3);  // SDLSuccessfullyApplied
      // Compares only the first 8 bytes. A command equal to the current one there is marked as
      // applied but keeps the synthesiser and the filled pair cache.
      changed = !std::equal(applied.bytes.begin(), applied.bytes.begin() + 8,
                            control_.readback.bytes.begin());
      control_.readback = applied;
      pending.reset();
      control_.counters.sdl_applied++;
      kLog.info("SDL applied: {}", applied.to_string());
    }
    // Copied on every frame, not only after a change, so that the status of a rejected or newly
    // accepted command reaches the next heartbeat.
    readback_ = control_.readback;
    refresh_snapshot_locked();
  }
  if (restarted) {
    // Held datagrams are counted before reset_stream() clears the fault states, or they would
    // vanish from the report.
    if (fault_state_[0].held) report_.peaks.discarded++;
    if (fault_state_[1].held) report_.heartbeats.discarded++;
    reset_stream();
  } else if (changed) {
    reconfigure();
  }
  const bool backwards_once =
      ev.heartbeat_backwards_at_s && !backwards_done_ && t_s >= *ev.heartbeat_backwards_at_s;
  if (backwards_once) backwards_done_ = true;
  // due() stands first for the same reason as with the restart: its schedule must advance even
  // when the one-off jump fires.
  if (due(next_counter_reset_ns_, restart_period_ns_, t) || backwards_once) {
    report_.heartbeat_backwards++;
    // Limited to the current count, so a jump of 10 at frame 3 lands on 0 and does not wrap the
    // unsigned counter.
    frame_count_ -= std::min<uint64_t>(frame_count_, ev.heartbeat_backwards_by);
    kLog.info("frame counter jumps back by {} to {}", ev.heartbeat_backwards_by, frame_count_);
  }

  // A frame needs at least one up and down pair to stream; otherwise it consists of a heartbeat
  // alone.
  streaming_ = readback_.state() == SdlState::PointCloud && timing_.peaks_per_frame >= 2;
  HeartbeatMessage hb = heartbeat_of(readback_, clock_);
  if (streaming_) {
    truth_open_ = static_cast<bool>(truth_sink_);
    if (truth_open_) {
      frame_truth_.reset(timing_.peaks_per_frame);
      frame_truth_.frame_counter = frame_count_;
      frame_truth_.timestamp_ns = clock_.at(t, config_.clock.drift_ppm);
      frame_truth_.emulated_s = t_s;
      frame_truth_.toggle = toggle_;
      frame_truth_.ego = config_.scene.ego();
    }
    // Ramp 0 travels inside the heartbeat, which is why peaks datagrams start at ramp 1. The
    // heartbeat's own ramp total was read before this ramp is counted.
    PeaksMessage block;
    fill_block(block, 0, t);
    hb.set_embedded_peaks(block);
    report_.pointcloud_frames++;
    report_.ramps++;
    ++ramp_count_total_;
  }
  report_.frames++;
  emit_time_ns_ = t;
  emit(StreamKind::Heartbeat, static_cast<uint8_t>(protocol::Opcode::HeartbeatMessage), hb.bytes,
       out);
  if (streaming_) {
    next_ramp_ = 1;
  } else {
    // Without peaks the frame closes at once, and the next heartbeat follows one period later.
    end_frame();
  }
}

// Must be called in ramp order. An even ramp synthesises the returns of both ramps of its pair,
// and the odd ramp after it only sends the down half that was left ready. Ramps 6 and 7 are both
// pair 3, so they share a switch setting and encoder count.
void SensorModel::fill_block(PeaksMessage& block, uint32_t ramp, int64_t t_ns) {
  const auto switch_setting = static_cast<uint8_t>((ramp / 2) % kSwitchSettings);
  const bool up = ramp % 2 == 0;
  if (up) synthesize_pair(ramp, switch_setting, t_ns);
  if (covered_) synth_.covered(masks_, rng_, up ? up_ : down_);
  block.set_timestamp(timestamp_of(clock_.at(t_ns, config_.clock.drift_ppm)));
  block.set_ramp_count(static_cast<uint16_t>(ramp));
  block.set_laser_waveform_segment(up ? 0 : 1);
  block.set_mirror_encoder_count_latched(pair_encoder_);
  block.set_switch_setting(switch_setting);
  block.set_frame_start_toggle(toggle_);
  const auto& records = up ? up_ : down_;
  for (size_t ch = 0; ch < kChannels; ++ch) block.set_peak(ch, records[ch]);
}

void SensorModel::synthesize_pair(uint32_t ramp, uint8_t switch_setting, int64_t t_ns) {
  const int64_t offset_ns = static_cast<int64_t>(ramp) * kRampNs;
  if (covered_) {
    // A covered window needs only the encoder count; fill_block() supplies the noise, and the
    // truth slots stay as reset() left them.
    pair_encoder_ = timing_.encoder_at(offset_ns, toggle_);
    return;
  }
  const double t_s = static_cast<double>(t_ns) * 1e-9;
  const SensorPose pose{static_cast<double>(frame_start_ns_) * 1e-9,
                        static_cast<double>(offset_ns) * 1e-9};
  const double rate = timing_.encoder_rate_at(offset_ns, toggle_);
  std::array<SlotTruth, kChannels> scratch{};
  std::array<SlotTruth, kChannels>* truth = nullptr;
  // The toggle selects the half of the cache. With 6 entries, toggle 1 and ramp 4 give 3 + 2 = 5.
  const size_t index = toggle_ * (pair_cache_.size() / 2) + ramp / 2;
  if (toggle_ > 1 || index >= pair_cache_.size()) {  // not expected; synthesise without the cache
    pair_encoder_ = timing_.encoder_at(offset_ns, toggle_);
    const auto g = synth_.geometry(switch_setting, pair_encoder_, rate);
    for (size_t ch = 0; ch < kChannels; ++ch) {
      synth_.channel(config_.scene, g, ch, t_s, pose, rng_, up_[ch], down_[ch], &scratch[ch]);
    }
    truth = &scratch;
  } else {
    // The mirror retraces the same path every second frame, so a pair's beams, encoder count
    // and every return off static surfaces repeat; rays a moving object may cross and random
    // draws are synthesised afresh each time, in channel order as the first time.
    CachedPair& e = pair_cache_[index];
    if (!e.filled) {
      e.encoder = timing_.encoder_at(offset_ns, toggle_);
      const auto g = synth_.geometry(switch_setting, e.encoder, rate);
      for (size_t ch = 0; ch < kChannels; ++ch) {
        if (!synth_.channel(config_.scene, g, ch, t_s, pose, rng_, e.up[ch], e.down[ch],
                            &e.truth[ch])) {
          // A false result means the channel cannot be reused, so its bit asks for fresh synthesis
          // on each later visit. One byte has room for eight channels.
          e.dynamic |= static_cast<uint8_t>(1u << ch);
        }
      }
      e.filled = true;
    } else if (e.dynamic != 0) {
      // The geometry is not stored, so it is worked out again, but only for pairs that have a
      // channel to refresh.
      const auto g = synth_.geometry(switch_setting, e.encoder, rate);
      for (size_t ch = 0; ch < kChannels; ++ch) {
        if (e.dynamic & (1u << ch)) {
          synth_.channel(config_.scene, g, ch, t_s, pose, rng_, e.up[ch], e.down[ch], &e.truth[ch]);
        }
      }
    }
    pair_encoder_ = e.encoder;
    // Copied out of the cache, so that cover noise written into up_ and down_ later does not spoil
    // the stored returns.
    up_ = e.up;
    down_ = e.down;
    truth = &e.truth;
  }
  if (truth_open_) {
    const uint32_t column = FrameTruth::column_of(ramp, timing_.peaks_per_frame, toggle_);
    // A ramp whose column falls outside the frame is left out, which keeps the slot index within
    // the table.
    if (column < frame_truth_.columns) {
      for (size_t ch = 0; ch < kChannels; ++ch) {
        frame_truth_.slots[FrameTruth::slot_index(column, switch_setting, ch)] = (*truth)[ch];
      }
    }
  }
}

// Sends one ramp as a peaks datagram and closes the frame after its last ramp.
void SensorModel::emit_ramp(std::vector<OutDatagram>& out) {
  const uint32_t r = next_ramp_;
  PeaksMessage block;
  emit_time_ns_ = frame_start_ns_ + static_cast<int64_t>(r) * kRampNs;
  fill_block(block, r, emit_time_ns_);
  report_.ramps++;
  ++ramp_count_total_;
  emit(StreamKind::Peaks, static_cast<uint8_t>(protocol::Opcode::PeaksMessage), block.bytes, out);
  if (++next_ramp_ >= timing_.peaks_per_frame) end_frame();
}

// Wraps a payload in header, sequence number and checksum, and applies at most one random fault to
// it. Depending on the fault, nothing, the datagram, two copies, or an older held one as well is
// added to the output.
void SensorModel::emit(StreamKind stream, uint8_t opcode, std::span<const uint8_t> payload,
                       std::vector<OutDatagram>& out) {
  const bool peaks = stream == StreamKind::Peaks;
  StreamCounters& c = peaks ? report_.peaks : report_.heartbeats;
  FaultState& fs = fault_state_[static_cast<size_t>(stream)];
  // The number is used up even if the datagram is then lost, so the host sees a gap. It wraps from
  // 65535 to 0.
  const uint16_t seq = peaks ? peaks_sequence_++ : heartbeat_sequence_++;
  c.generated++;

  // Scheduled faults: a burst starts at the first peaks datagram at or after its time; inside
  // the reordering window the schedule's probabilities add to the configured ones.
  const FaultSchedule& sc = config_.schedule;
  const int64_t t = emit_time_ns_;
  if (peaks && due(next_burst_ns_, fault_period_ns_, t)) {
    // Added to what is left, so a scheduled burst extends one that is still running.
    fs.burst_left += sc.burst_length;
    c.bursts++;
  }
  // Either stream can open the window, and it then applies to both.
  if (due(next_reorder_ns_, fault_period_ns_, t)) reorder_until_ns_ = t + ns_of(sc.reorder_for_s);
  DatagramFaults scheduled;
  const DatagramFaults* faults = peaks ? &config_.peak_faults : &config_.heartbeat_faults;
  if (t < reorder_until_ns_) {
    // Works on a copy, so the configured probabilities are unchanged once the window closes.
    scheduled = *faults;
    scheduled.reorder += sc.reorder;
    scheduled.duplicate += sc.duplicate;
    faults = &scheduled;
  }
  const DatagramFaults& f = *faults;

  OutDatagram d;
  d.stream = stream;
  d.bytes[0] = opcode;
  protocol::store_le<uint16_t>(&d.bytes[1], seq);
  std::memcpy(&d.bytes[protocol::kHeaderSize], payload.data(), payload.size());
  size_t n = protocol::kHeaderSize + payload.size();
  // The checksum covers header and payload and is stored right behind them, so this must run after
  // the last change to those bytes.
  auto seal = [&](size_t length) {
    uint16_t crc = protocol::crc16_arc({d.bytes.data(), length});
    protocol::store_le<uint16_t>(&d.bytes[length], crc);
    d.size = static_cast<uint16_t>(length + protocol::kCrcSize);
  };

  enum class Fate { Plain, Duplicate, Hold, Corrupted };
  Fate fate = Fate::Plain;
  // A running burst drops the datagram before any random draw.
  if (fs.burst_left > 0) {
    fs.burst_left--;
    c.lost++;
    c.burst_lost++;
    return;
  }
  if (f.any()) {
    double u = rng_.uniform();
    // One draw is split among the faults in order, which makes them exclude each other. With loss
    // 0.01 and burst 0.02, a draw of 0.025 misses loss, drops to 0.015 and hits burst. If the
    // probabilities add up to more than 1, the later faults lose their share.
    auto take = [&u](double p) {
      bool hit = u < p;
      u -= p;
      return hit;
    };
    if (take(f.loss)) {
      c.lost++;
      return;
    }
    if (take(f.burst_probability)) {
      c.lost++;
      c.burst_lost++;
      c.bursts++;
      // This datagram is the first of the burst: a length of 5 leaves 4 to drop.
      fs.burst_left = f.burst_length > 0 ? f.burst_length - 1 : 0;
      return;
    }
    if (take(f.duplicate)) {
      fate = Fate::Duplicate;
      c.duplicated++;
    } else if (take(f.reorder)) {
      if (!fs.held) fate = Fate::Hold;  // one held back at a time; otherwise sent plainly
    } else if (take(f.bad_opcode)) {
      d.bytes[0] = kInvalidOpcode;
      c.bad_opcode++;
    } else if (take(f.wrong_size)) {
      d.bytes[n] = 0;  // one extra payload byte
      ++n;
      c.wrong_size++;
    } else if (take(f.truncate)) {
      // Sealed first and then cut. The Corrupted mark keeps the common seal below from restoring
      // the full size.
      seal(n);
      // Shorter than the payload needs: the datagram no longer parses.
      d.size = static_cast<uint16_t>(1 + rng_.below(static_cast<uint32_t>(n - 1)));
      fate = Fate::Corrupted;
      c.truncated++;
    } else if (take(f.flip_crc)) {
      // Both checksum bytes are inverted after sealing; a second seal would repair them, hence the
      // Corrupted mark.
      seal(n);
      d.bytes[n] ^= 0xFF;
      d.bytes[n + 1] ^= 0xFF;
      fate = Fate::Corrupted;
      c.flipped_crc++;
    }
  }
  if (fate != Fate::Corrupted) seal(n);
  if (fate == Fate::Hold) {
    fs.held = d;
    // Counts the later datagrams of this stream that go out first. At depth 2, datagram 10 is sent
    // after 11 and 12. The minimum of 1 keeps the countdown below from wrapping at 0.
    fs.held_for = std::max<uint32_t>(f.reorder_depth, 1);
    return;
  }
  out.push_back(d);
  if (fate == Fate::Duplicate) out.push_back(d);
  // Reached only when a datagram was really sent: lost ones return earlier and do not shorten the
  // wait.
  if (fs.held && --fs.held_for == 0) {
    out.push_back(*fs.held);
    fs.held.reset();
    c.reordered++;
  }
}

// ---- Control ---------------------------------------------------------------------------------

std::optional<ControlReply> SensorModel::handle_control(std::span<const uint8_t> datagram,
                                                        uint32_t sender_ip, int64_t now_ns) {
  // Parsed before the lock is taken, so the stream is not kept waiting for that work.
  auto packet = protocol::HalvexUdpPacket::parse(datagram);
  std::lock_guard lock(control_mutex_);
  auto& cc = control_.counters;
  cc.datagrams++;
  if (!packet) {
    cc.malformed++;
    kLog.debug("control: ignoring unparsable datagram: {}", packet.error());
    return std::nullopt;
  }
  return handle_control_locked(*packet, sender_ip, now_ns);
}

// Sorts a parsed packet by payload type; the caller holds control_mutex_. Only reads produce a
// reply. Writes and settings commands return nothing, and the host sees their effect in later
// heartbeats and reads.
std::optional<ControlReply> SensorModel::handle_control_locked(
    const protocol::HalvexUdpPacket& packet, uint32_t sender_ip, int64_t now_ns) {
  auto& cc = control_.counters;
  // Recorded for every packet that parses, even one that is then ignored; destination() streams to
  // this address while the push register is 0.
  control_.last_sender_ip = sender_ip;
  const protocol::PacketHeader& h = packet.header;

  if (std::holds_alternative<protocol::ReadRequest>(packet.payload)) {
    if (h.target_id != protocol::registers::kMajorFpga.space) {
      cc.unanswered_reads++;  // the mask RAMs are write-only; other RAMs are not emulated
      return std::nullopt;
    }
    cc.register_reads++;
    std::vector<uint8_t> value;
    if (h.address == protocol::registers::kInternalSysTime.address) {
      value.resize(12);
      const protocol::Timestamp ts =
          timestamp_of(control_.clock.at(now_ns, config_.clock.drift_ppm));
      ts.write(value.data());
    } else {
      // The reply is as long as the request asks: two 32-bit words give 8 bytes. Bits round up to
      // whole bytes, and the clamp limits the count to 1 to 64 words. Registers without a value of
      // their own read as zero.
      const size_t bytes =
          std::max<size_t>(1, (h.word_bits + 7u) / 8u) * std::clamp<size_t>(h.word_count, 1, 64);
      value.assign(bytes, 0);
      if (h.address == protocol::registers::kMajorFpga.address) {
        value[0] = config_.identity.fpga_version[0];
      }
    }
    // The request's header is sent back with its flags cleared, so the reply carries the same
    // target and address.
    protocol::PacketHeader rh = h;
    rh.header_flags = 0;
    ControlReply reply{protocol::encode_datagram(
                           static_cast<uint8_t>(protocol::Opcode::ResponseMessage), rh, value),
                       0};
    const auto& cf = config_.control_faults;
    if (cf.response_loss > 0 || cf.late_response > 0) {
      // One draw decides both faults. With loss 0.1 and lateness 0.2, 0.05 drops the reply, 0.25
      // delays it and 0.5 sends it on time.
      double u = control_.rng.uniform();
      if (u < cf.response_loss) {
        cc.responses_dropped++;
        return std::nullopt;
      }
      if (u < cf.response_loss + cf.late_response) {
        cc.responses_late++;
        reply.delay_ns = std::chrono::nanoseconds(cf.late_by).count();
      }
    }
    return reply;
  }
  if (const auto* w = std::get_if<protocol::WriteRequest>(&packet.payload)) {
    handle_write(h, w->bytes, now_ns);
    return std::nullopt;
  }
  if (const auto* c = std::get_if<protocol::SdlCommand>(&packet.payload)) {
    handle_sdl(*c, now_ns);
    return std::nullopt;
  }
  cc.ignored++;
  return std::nullopt;
}

void SensorModel::handle_write(const protocol::PacketHeader& h, std::span<const uint8_t> value,
                               int64_t now_ns) {
  auto& cc = control_.counters;
  namespace reg = protocol::registers;
  if (h.target_id >= kFirstMaskRam && h.target_id < kFirstMaskRam + kChannels) {
    const size_t channel = h.target_id - kFirstMaskRam;
    // These checks guard the copy below: byte-sized words, as many bytes as the header claims, and
    // an end inside the mask. Address 4095 with one word is the last write that fits.
    if (h.word_bits != 8 || value.size() != h.word_count ||
        static_cast<size_t>(h.address) + h.word_count > kMaskWords) {
      cc.bad_ram_writes++;
      kLog.warn("ignoring RAM write to mask {} at word {} ({} words of {} bits, {} bytes)", channel,
                h.address, h.word_count, h.word_bits, value.size());
      return;
    }
    std::copy(value.begin(), value.end(), control_.masks[channel].begin() + h.address);
    // Tells the stream side that its copy is out of date.
    control_.masks_version++;
    cc.ram_writes++;
    cc.ram_words_written += h.word_count;
    return;
  }
  if (h.target_id != reg::kPushDestIp.space) {
    cc.bad_ram_writes++;
    return;
  }
  cc.register_writes++;
  if (h.address == reg::kSetSysTime.address && value.size() >= 12) {
    const protocol::Timestamp ts = protocol::Timestamp::read(value.data());
    // The limit on seconds keeps the product at 9.0e18, under the 64-bit maximum of about 9.22e18,
    // with room left for the nanoseconds.
    control_.clock.base_ns =
        static_cast<int64_t>(std::min<uint64_t>(ts.seconds(), 9'000'000'000ull)) * 1'000'000'000 +
        ts.nanoseconds();
    // Drift is counted from this moment again; an offset written earlier stays in force.
    control_.clock.set_at_ns = now_ns;
  } else if (h.address == reg::kTimeOffset.address && value.size() >= 12) {
    control_.clock.offset_ns = le_i96_to_i64(value.first(12));
  } else if (h.address == reg::kPushDestIp.address && value.size() >= 4) {
    control_.push_dest_ip = protocol::load_le<uint32_t>(value.data());
    kLog.info("push destination set to {}", control_.push_dest_ip == 0
                                                ? std::string("reply-to-sender")
                                                : ip_text(control_.push_dest_ip));
  }
}

// Judges a settings command and queues it if accepted; begin_frame() applies it. Forced rejections
// are used up first, without looking at the command.
void SensorModel::handle_sdl(const SdlCommand& command, int64_t now_ns) {
  auto& cc = control_.counters;
  cc.sdl_commands++;
  uint8_t status;
  if (control_.forced_rejections_left > 0) {
    control_.forced_rejections_left--;
    status = config_.control_faults.sdl_reject_status;
    cc.sdl_forced_rejections++;
  } else {
    // A command is judged against the state the sensor is heading for, so one sent right after
    // another is checked as if the first had already been applied.
    const SdlState current =
        control_.pending_sdl ? control_.pending_sdl->command.state() : control_.readback.state();
    status = firmware_sdl_status(command, current);
  }
  if (status != 2) {
    cc.sdl_rejected++;
    // A rejection changes only the reported status. The current settings stay, and a command
    // already waiting is still applied at its time.
    control_.readback.set_msg_status(status);
    kLog.info("SDL rejected with status {}: {}", status, command.to_string());
    return;
  }
  cc.sdl_accepted++;
  control_.readback.set_msg_status(2);  // ValidSDLMessageParsed until applied
  // A repeat of the command being applied (the host resends when it sees status 2) does not
  // restart the firmware's work.
  if (control_.pending_sdl && std::equal(command.bytes.begin(), command.bytes.begin() + 8,
                                         control_.pending_sdl->command.bytes.begin())) {
    return;
  }
  // A different command replaces the one waiting, and the delay starts again.
  control_.pending_sdl =
      PendingSdl{command, now_ns + std::chrono::nanoseconds(config_.sdl_apply_delay).count()};
}

// A fixed destination wins, then a non-zero push register, then the last sender. The result is
// empty when no sender is known yet or the configuration does not permit the address.
std::optional<StreamDestination> SensorModel::destination() const {
  std::lock_guard lock(control_mutex_);
  if (control_.fixed_destination) return control_.fixed_destination;
  const bool any = config_.allow_non_loopback;
  if (control_.push_dest_ip == 0) {
    if (!control_.last_sender_ip || (!any && !is_loopback(*control_.last_sender_ip)))
      return std::nullopt;
    return StreamDestination{*control_.last_sender_ip, config_.stream_port, false};
  }
  if (is_multicast(control_.push_dest_ip))
    return StreamDestination{control_.push_dest_ip, config_.stream_port, true};
  if (!any && !is_loopback(control_.push_dest_ip)) return std::nullopt;
  return StreamDestination{control_.push_dest_ip, config_.stream_port, false};
}

uint32_t SensorModel::push_destination_register() const {
  std::lock_guard lock(control_mutex_);
  return control_.push_dest_ip;
}

// The control side's view, which can be ahead of what the stream uses until the next frame starts.
SdlCommand SensorModel::readback() const {
  std::lock_guard lock(control_mutex_);
  return control_.readback;
}

MaskRams SensorModel::masks() const {
  std::lock_guard lock(control_mutex_);
  return control_.masks;
}

// Takes effect when the stream next refreshes its copies, which may be in the middle of a frame.
void SensorModel::set_window_covered(bool covered) {
  std::lock_guard lock(control_mutex_);
  control_.covered = covered;
}

void SensorModel::set_fixed_destination(StreamDestination d) {
  std::lock_guard lock(control_mutex_);
  control_.fixed_destination = d;
}

void SensorModel::count_response_sent() {
  std::lock_guard lock(control_mutex_);
  control_.counters.responses_sent++;
}

// The stream counters have no lock and are also written inside generate(), so these calls belong
// on the thread that runs it.
void SensorModel::count_sent(StreamKind s, uint64_t n) {
  (s == StreamKind::Peaks ? report_.peaks : report_.heartbeats).sent += n;
}
void SensorModel::count_no_destination(StreamKind s, uint64_t n) {
  (s == StreamKind::Peaks ? report_.peaks : report_.heartbeats).no_destination += n;
}
void SensorModel::count_send_errors(StreamKind s, uint64_t n) {
  (s == StreamKind::Peaks ? report_.peaks : report_.heartbeats).send_errors += n;
}

// Stream counters are copied without the lock and control counters under it, so the call has the
// same threading rule as the stream side.
SimReport SensorModel::report(int64_t now_ns) const {
  SimReport r = report_;
  {
    std::lock_guard lock(control_mutex_);
    r.control = control_.counters;
  }
  r.emulated_seconds = static_cast<double>(now_ns) * 1e-9;
  return r;
}

}  // namespace orvane::sim
