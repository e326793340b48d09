// Settings of the Halvex emulator: where it listens and streams, the sensor it pretends to be,
// the scene it sees, and the faults it injects on request.
//
// Defaults are loopback only: the control socket listens on 127.0.0.1, multicast leaves through
// interface 127.0.0.1, and the stream goes to an address outside 127.0.0.0/8 only when the
// caller names it in `stream_to` or sets `allow_non_loopback`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/sdl.h"
#include "sim/scene.h"
#include "sim/synth.h"

namespace orvane::sim {

// Faults applied to the datagrams of one stream. Each probability is per datagram; at most one
// fault hits a datagram, so every datagram is accounted for exactly once.
struct DatagramFaults {
  double loss = 0;               // not sent
  double burst_probability = 0;  // a burst of `burst_length` consecutive losses starts here
  uint32_t burst_length = 8;
  double duplicate = 0;        // sent twice in a row
  double reorder = 0;          // held back and sent after the next `reorder_depth` datagrams
  uint32_t reorder_depth = 1;  // how many later datagrams of its stream overtake a held one
  double bad_opcode = 0;       // opcode byte replaced by an invalid one (0x0e)
  double wrong_size = 0;       // one extra payload byte (valid CRC)
  double truncate = 0;         // cut short to fewer bytes than the payload needs
  double flip_crc = 0;         // trailer inverted; the datagram still parses

  bool any() const {
    return loss > 0 || burst_probability > 0 || duplicate > 0 || reorder > 0 || bad_opcode > 0 ||
           wrong_size > 0 || truncate > 0 || flip_crc > 0;
  }
};

struct ControlFaults {
  double response_loss = 0;  // register-read responses not sent
  double late_response = 0;  // register-read responses sent `late_by` after the request
  std::chrono::milliseconds late_by{120};
  // The next `sdl_reject_count` SDL commands are rejected with this SdlMsgStatus byte.
  uint8_t sdl_reject_status = 15;
  uint32_t sdl_reject_count = 0;
};

// One-off events, at the first frame boundary at or after the given emulated time (seconds).
struct SimEvents {
  std::optional<double> stall_at_s{};  // the sensor sends nothing for `stall_for_s`
  double stall_for_s = 1.0;
  std::optional<double> restart_at_s{};              // counters, clock, masks and state start over
  std::optional<double> heartbeat_backwards_at_s{};  // the frame counter jumps back
  uint32_t heartbeat_backwards_by = 5;
};

// Faults that recur on a schedule of emulated time, from emulated second 0; a period of 0 turns
// its part off. Offsets are seconds into the period. Every `fault_period_s`: at `burst_at_s` the
// next `burst_length` peaks datagrams are lost; from `reorder_at_s`, for `reorder_for_s`, each
// datagram of both streams is held back behind the next one with probability `reorder` and sent
// twice with probability `duplicate`; at `stall_at_s` the sensor sends nothing for `stall_for_s`.
// Every `restart_period_s`: at `restart_at_s` the sensor restarts (as SimEvents::restart_at_s)
// and at `counter_reset_at_s` its heartbeat frame counter jumps back by
// SimEvents::heartbeat_backwards_by. Events take effect at the first frame boundary at or after
// their time, bursts and reordering at the first datagram.
struct FaultSchedule {
  double fault_period_s = 0;
  double burst_at_s = 0;
  uint32_t burst_length = 500;
  double reorder_at_s = 0;
  double reorder_for_s = 0;
  double reorder = 0.02;
  double duplicate = 0.001;
  double stall_at_s = 0;
  double stall_for_s = 2;
  double restart_period_s = 0;
  double restart_at_s = 0;
  double counter_reset_at_s = 0;

  bool any() const { return fault_period_s > 0 || restart_period_s > 0; }

  // The soak's schedule: in each fault period (at least 20 s) a loss burst at a tenth of it,
  // reordering from a fifth for 10 s (or 30 % of the period when that is shorter), a 2-s stall
  // at 60 %; the restart at 80 % and the counter reset at 90 % of the last fault period of each
  // restart period (a multiple of the fault period, or 0 for none), where no other fault is
  // under way: a restart discards a datagram held back for reordering.
  static FaultSchedule periodic(double fault_period_s, double restart_period_s);
};

struct SimIdentity {
  uint32_t serial_number = 0;
  uint8_t product_id = 4;  // Halvex 30: "HVX-30-000"
  std::array<uint8_t, 3> fpga_version{1, 3, 3};
  std::array<uint8_t, 3> mcu_version{2, 5, 0};
};

// Calibration constants reported in every heartbeat (raw wire units).
struct SimCalibration {
  int16_t encoder_azimuth_offset = 0;
  int16_t doppler_calibration_mirror_bias = 0;    // millionths
  int16_t doppler_calibration_mirror_offset = 0;  // millionths
  std::array<int8_t, 3> datum_delta_mm{0, 0, 0};
  std::array<float, 6> encoder_eccentricity_coeffs{};
  // All zero: the host reports reflectance as range² × SNR, which the SNR model makes
  // proportional to the surface's reflectivity.
  std::array<int16_t, 4> reflectance_poly_coeffs{};
  std::array<int16_t, 7> reflectance_channel_scales{1000, 1000, 1000, 1000, 1000, 1000, 1000};
};

// The FPGA clock starts `initial_error_ns` off the host's wall clock and runs `drift_ppm` fast.
struct SimClock {
  int64_t initial_error_ns = 0;
  double drift_ppm = 0;
};

struct HalvexSimConfig {
  // Where commands are received (and register responses sent from). Port 0 picks a free one.
  std::string control_addr = "127.0.0.1:1234";
  // A fixed stream destination "ip:port", overriding the push-destination register.
  std::optional<std::string> stream_to;
  // Without `stream_to`: the port the stream goes to (at the last command sender's address, or
  // at the multicast group written to the push-destination register).
  uint16_t stream_port = 5678;
  std::string multicast_interface = "127.0.0.1";
  uint8_t multicast_ttl = 1;
  bool allow_non_loopback = false;

  protocol::SdlState initial_state = protocol::SdlState::Idle;
  float fps = 10.0f;  // 1 … 20, or 900 with hfov 0 for linescan
  float hfov_deg = 45.0f;
  float ramp_bandwidth_ghz = 6.0f;

  // Emulated time runs `rate` times as fast as the wall clock; 0 runs as fast as possible.
  double rate = 1.0;
  // Granularity of pacing: the stream thread wakes this often and sends what is due.
  std::chrono::microseconds batch_interval{1000};

  Scene scene = Scene::room();
  bool window_covered = false;  // stream background noise only (see PeakSynthesizer::covered)
  uint64_t seed = 1;
  SimIdentity identity;
  SimCalibration calibration;
  SimClock clock;
  SynthSettings synth;

  // How long the firmware takes to apply a valid SDL command (emulated time); heartbeats show
  // ValidSDLMessageParsed meanwhile and SDLSuccessfullyApplied afterwards.
  std::chrono::milliseconds sdl_apply_delay{30};

  // Write every stream datagram sent to this pcapng file (a capture of what the host should
  // receive, for fixtures and bug reports); never replaces a file.
  std::optional<std::string> write_capture;

  // Write the ground truth of every frame to this file (see sim/truth.h); never replaces a file.
  std::optional<std::string> write_truth;
  // Of the first this many frames only (0: every frame), so a file holds exactly that many
  // however far the stream runs on before it is stopped.
  uint64_t truth_frame_limit = 0;

  DatagramFaults peak_faults;
  DatagramFaults heartbeat_faults;
  ControlFaults control_faults;
  SimEvents events;
  FaultSchedule schedule;

  // The initial readback: state, frame rate, HFOV, centre 0, bandwidth, 16.384 µs ramps; or an
  // error when the settings are not ones the firmware would accept.
  Result<protocol::SdlCommand> initial_settings() const;
};

}  // namespace orvane::sim
