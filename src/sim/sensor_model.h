// SensorModel: the emulated sensor without sockets or threads. It produces the stream of peaks
// and heartbeat datagrams in emulated time, answers and applies control datagrams, keeps the
// FPGA clock, the SDL state machine, the mask RAMs and the counters, and injects the configured
// faults while it produces datagrams, counting each one.
//
// Emulated time is nanoseconds since the model was created; the caller decides how it relates
// to the wall clock (HalvexSim paces it). A frame starts with a heartbeat that carries ramp 0;
// ramps 1 … P − 1 follow every 16.384 µs; the turnaround follows without ramps; then the next
// frame's heartbeat. Outside PointCloud a heartbeat still comes once per frame period, with an
// empty embedded block. SDL commands and one-off events take effect at frame boundaries.
//
// Threads: the model has a stream side and a control side.
//  - Stream side: generate(), next_event_ns(), the count_sent/no_destination/send_errors
//    accounting, set_destination_text(), report(), heartbeat_template(), timing() and
//    synthesizer(). One thread at a time (the caller serialises them).
//  - Control side: handle_control(), count_response_sent(), destination(),
//    push_destination_register(), readback(), masks(), set_window_covered(),
//    set_fixed_destination() and fpga_time_ns(). Any thread, at any time, also while the stream
//    side runs: they take a short lock of their own that is never held while peaks are
//    synthesised. The stream side takes that lock once per generate() call to copy the FPGA
//    clock, the masks and the covered flag, and at each frame boundary to apply SDL commands
//    and one-off events.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "protocol/payloads.h"
#include "protocol/sdl.h"
#include "sensor/sensor_state.h"
#include "sim/halvex_sim_config.h"
#include "sim/synth.h"
#include "sim/truth.h"

namespace orvane::sim {

enum class StreamKind : uint8_t { Peaks = 0, Heartbeat = 1 };

// One stream datagram, held inline (no allocation per datagram).
struct OutDatagram {
  static constexpr size_t kCapacity = 320;
  StreamKind stream = StreamKind::Peaks;
  uint16_t size = 0;
  std::array<uint8_t, kCapacity> bytes{};
  std::span<const uint8_t> data() const { return {bytes.data(), size}; }
};

// What happened to one stream's datagrams. generated counts sequence numbers used; every
// generated datagram is lost, corrupted (bad_opcode, wrong_size, truncated, flipped_crc),
// duplicated (sent twice), reordered (sent after its successors; counted when released, so a
// datagram still held back when the emulator stops is in none of these), discarded (held back
// when the sensor restarted), or plain. sent,
// no_destination and send_errors count datagrams handed to the socket (duplicates twice), from the
// sending side.
struct StreamCounters {
  uint64_t generated = 0;
  uint64_t lost = 0;
  uint64_t burst_lost = 0;  // of lost: losses inside bursts
  uint64_t bursts = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t discarded = 0;  // held back for reordering when the sensor restarted: never sent
  uint64_t bad_opcode = 0;
  uint64_t wrong_size = 0;
  uint64_t truncated = 0;
  uint64_t flipped_crc = 0;
  uint64_t sent = 0;
  uint64_t no_destination = 0;  // generated while no destination was known
  uint64_t send_errors = 0;
};

struct ControlCounters {
  uint64_t datagrams = 0;
  uint64_t malformed = 0;  // did not parse
  uint64_t register_reads = 0;
  uint64_t responses_sent = 0;
  uint64_t responses_dropped = 0;  // injected
  uint64_t responses_late = 0;     // injected
  uint64_t unanswered_reads = 0;   // RAM reads and reads outside register space 1
  uint64_t register_writes = 0;
  uint64_t ram_writes = 0;
  uint64_t ram_words_written = 0;
  uint64_t bad_ram_writes = 0;  // outside a mask RAM, wrong word size, or past its end
  uint64_t sdl_commands = 0;
  uint64_t sdl_accepted = 0;  // reported ValidSDLMessageParsed
  uint64_t sdl_applied = 0;   // reported SDLSuccessfullyApplied
  uint64_t sdl_rejected = 0;
  uint64_t sdl_forced_rejections = 0;  // of rejected: injected
  uint64_t ignored = 0;                // other opcodes
};

struct SimReport {
  StreamCounters peaks;
  StreamCounters heartbeats;
  ControlCounters control;
  uint64_t frames = 0;                                         // heartbeats generated (every state)
  uint64_t pointcloud_frames = 0;                              // of them, frames with ramps
  uint64_t ramps = 0;                                          // ramps generated, ramp 0 included
  uint64_t stalls = 0, restarts = 0, heartbeat_backwards = 0;  // one-off and scheduled
  double emulated_seconds = 0;
  std::string destination;  // the stream destination last used, "" when none
};

// Where the stream goes: an IPv4 address (host byte order) and port.
struct StreamDestination {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool multicast = false;
  friend bool operator==(const StreamDestination&, const StreamDestination&) = default;
};

// A register-read response and how long to hold it back (0: at once).
struct ControlReply {
  std::vector<uint8_t> bytes;
  int64_t delay_ns = 0;
};

class SensorModel {
 public:
  // `wall_epoch_ns`: the host wall-clock time (ns since the Unix epoch) at emulated time 0. The
  // configuration must have passed HalvexSimConfig::initial_settings().
  SensorModel(const HalvexSimConfig& config, int64_t wall_epoch_ns);

  // Appends the stream datagrams due at or before `until_ns` (emulated), at most `max`
  // datagrams (a duplicate or a released reordered datagram may add one more).
  void generate(int64_t until_ns, size_t max, std::vector<OutDatagram>& out);
  // Emulated time of the next stream event.
  int64_t next_event_ns() const;

  // Handles one datagram received on the control socket from `sender_ip` (host byte order):
  // returns the response to send, if any.
  std::optional<ControlReply> handle_control(std::span<const uint8_t> datagram, uint32_t sender_ip,
                                             int64_t now_ns);

  // The stream's destination now, or nothing (no command received yet, or a destination the
  // loopback rule refuses).
  std::optional<StreamDestination> destination() const;
  // The push-destination register as last written (IPv4, host byte order; 0: reply to the
  // sender of the last command). A restart clears it.
  uint32_t push_destination_register() const;

  // Send-side accounting, called by the owner after each send.
  void count_sent(StreamKind stream, uint64_t n);
  void count_no_destination(StreamKind stream, uint64_t n);
  void count_send_errors(StreamKind stream, uint64_t n);
  void count_response_sent();
  void set_destination_text(std::string text) { report_.destination = std::move(text); }

  SimReport report(int64_t now_ns) const;

  // The applied SDL readback (settings and the last message status).
  protocol::SdlCommand readback() const;
  const SweepTiming& timing() const { return timing_; }
  MaskRams masks() const;
  void set_window_covered(bool covered);
  // A fixed destination that overrides the push-destination register.
  void set_fixed_destination(StreamDestination d);
  // The FPGA clock (ns since the Unix epoch) at an emulated time.
  int64_t fpga_time_ns(int64_t now_ns) const;
  // The synthesiser as configured for the applied settings (tests inspect it).
  const PeakSynthesizer& synthesizer() const { return synth_; }

  // Receives the ground truth of every frame with ramps once its last ramp was produced (stream
  // side; called on the generating thread, inside generate()). Setting a sink makes the model
  // record the truth of every point slot.
  void set_truth_sink(std::function<void(const FrameTruth&)> sink);

  // A heartbeat of the current state with an empty embedded block (tests decode it).
  protocol::HeartbeatMessage heartbeat_template() const;

 private:
  struct PendingSdl {
    protocol::SdlCommand command;
    int64_t apply_at_ns;
  };

  // The FPGA clock: `base_ns` at emulated `set_at_ns`, running (1 + drift) fast, plus the offset
  // register.
  struct FpgaClock {
    int64_t base_ns = 0;
    int64_t set_at_ns = 0;
    int64_t offset_ns = 0;
    int64_t at(int64_t now_ns, double drift_ppm) const;
  };

  // What the control socket reads and writes, guarded by control_mutex_.
  struct ControlPlane {
    protocol::SdlCommand readback;
    std::optional<PendingSdl> pending_sdl;
    uint32_t forced_rejections_left = 0;
    FpgaClock clock;
    uint32_t push_dest_ip = 0;
    std::optional<uint32_t> last_sender_ip;
    std::optional<StreamDestination> fixed_destination;
    MaskRams masks{};
    uint64_t masks_version = 0;  // bumped by every RAM write and reset
    bool covered = false;
    Rng rng;  // response faults
    ControlCounters counters;
  };

  // The up/down peaks of one ramp pair of a frame direction, kept because they repeat every
  // second frame: only the channels in `dynamic` (rays the moving box may cross, or noise
  // draws) are synthesised afresh.
  struct CachedPair {
    bool filled = false;
    uint8_t dynamic = 0;  // bit per channel
    int16_t encoder = 0;
    std::array<protocol::PeakRecord, kChannels> up{}, down{};
    std::array<SlotTruth, kChannels> truth{};
  };

  // Control plane, with control_mutex_ held.
  void reset_control_locked(int64_t now_ns);
  std::optional<ControlReply> handle_control_locked(const protocol::HalvexUdpPacket& packet,
                                                    uint32_t sender_ip, int64_t now_ns);
  void handle_write(const protocol::PacketHeader& h, std::span<const uint8_t> value,
                    int64_t now_ns);
  void handle_sdl(const protocol::SdlCommand& command, int64_t now_ns);

  // Stream side.
  void reset_stream();
  void reconfigure();
  // Copies the clock, the covered flag and (when changed) the masks from the control plane.
  void refresh_snapshot_locked();
  void begin_frame(std::vector<OutDatagram>& out);
  void emit_ramp(std::vector<OutDatagram>& out);
  void end_frame();
  void fill_block(protocol::PeaksMessage& block, uint32_t ramp, int64_t t_ns);
  void synthesize_pair(uint32_t ramp, uint8_t switch_setting, int64_t t_ns);
  void emit(StreamKind stream, uint8_t opcode, std::span<const uint8_t> payload,
            std::vector<OutDatagram>& out);
  // Advances `next` by `period` past `t`; returns whether it was due (t >= next).
  static bool due(int64_t& next, int64_t period_ns, int64_t t);
  protocol::HeartbeatMessage heartbeat_of(const protocol::SdlCommand& readback,
                                          const FpgaClock& clock) const;

  const HalvexSimConfig config_;
  const int64_t wall_epoch_ns_;

  mutable std::mutex control_mutex_;
  ControlPlane control_;  // guarded by control_mutex_

  // Stream side: owned by the thread that generates.
  Rng rng_;
  PeakSynthesizer synth_;
  protocol::SdlCommand readback_;  // as of the current frame's start
  FpgaClock clock_;                // copy of control_.clock
  MaskRams masks_{};               // copy of control_.masks
  uint64_t masks_version_ = ~0ull;
  bool covered_ = false;
  SweepTiming timing_;
  std::vector<CachedPair> pair_cache_;  // [toggle][ramp / 2]
  std::function<void(const FrameTruth&)> truth_sink_;
  FrameTruth frame_truth_;  // the truth of the frame being produced, while a sink is set
  bool truth_open_ = false;

  // Stream position.
  int64_t frame_start_ns_ = 0;
  uint32_t next_ramp_ = 0;  // 0: the frame's heartbeat is next
  bool streaming_ = false;  // the current frame has ramps
  uint8_t toggle_ = 0;
  uint64_t frame_count_ = 0;
  uint64_t ramp_count_total_ = 0;
  uint16_t peaks_sequence_ = 0;
  uint16_t heartbeat_sequence_ = 0;
  std::array<protocol::PeakRecord, kChannels> up_{}, down_{};
  int16_t pair_encoder_ = 0;
  int64_t stalled_until_ns_ = 0;
  bool stall_done_ = false, restart_done_ = false, backwards_done_ = false;

  // The fault schedule (FaultSchedule): when each recurring fault is next due, emulated ns
  // (INT64_MAX: never), the end of the reordering window under way, and the emulated time of
  // the datagram being produced.
  int64_t fault_period_ns_ = 0, restart_period_ns_ = 0;
  int64_t next_burst_ns_, next_reorder_ns_, next_stall_ns_, next_restart_ns_,
      next_counter_reset_ns_;
  int64_t reorder_until_ns_ = 0;
  int64_t emit_time_ns_ = 0;

  // Fault state per stream.
  struct FaultState {
    uint32_t burst_left = 0;
    std::optional<OutDatagram> held;  // a reordered datagram waiting for its successors
    uint32_t held_for = 0;            // datagrams still to be sent before it
  };
  std::array<FaultState, 2> fault_state_;

  SimReport report_;  // stream counters; report_.control is unused (control_.counters is)
};

}  // namespace orvane::sim
