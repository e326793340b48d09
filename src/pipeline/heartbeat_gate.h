// HeartbeatGate: keeps a heartbeat that does not continue the sequence in progress away from the
// pipeline until a second heartbeat confirms it.
//
// Every heartbeat resynchronises the pipeline's frame index, its view of the sensor's settings
// (and with them the mirror-velocity table) and the shared sensor state, so one heartbeat that
// is forged or damaged on the way would derail all of them until the next real one. A heartbeat
// is taken at once when its frame counter follows the newest accepted one: ahead of it by no
// more than the frames the sensor could have sent since (one per millisecond at the fastest,
// line-scan, plus a few), or a frame or two behind it and arriving right after it (the network
// delivered it late). Its state byte, too, must be a known state or the one the sensor reported
// before. Any other heartbeat is held back; the next heartbeat confirms it when it follows the
// held one by the same rule with the same state byte. The sequence then continues from the
// confirming heartbeat: a restart of the sensor when its counter went back (a restarted sensor
// counts from zero), a jump otherwise. A heartbeat that follows the accepted sequence again
// drops the held one. The first heartbeat of all is taken as it comes.
//
// Threads: owned by the receiving task; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvane::pipeline {

class HeartbeatGate {
 public:
  using Time = std::chrono::system_clock::time_point;

  // What one heartbeat's fields say.
  struct Heartbeat {
    uint64_t frame = 0;     // total_frame_count
    uint8_t state = 0;      // the SDL readback's state byte
    uint16_t sequence = 0;  // the datagram's sequence_id
    Time arrival{};
  };

  enum class Verdict {
    kAccept,   // continues the sequence (or is the first heartbeat)
    kHold,     // does not: held back until the next heartbeat decides
    kJump,     // confirms the held heartbeat: the sequence continues from here, forward
    kRestart,  // the same with the counter gone back: the sensor restarted
  };

  // A heartbeat arriving this soon after the newest may be one it overtook on the way.
  static constexpr std::chrono::milliseconds kLateDelay{20};
  // The sensor's shortest frame (line-scan mode sends 900 heartbeats a second) and the frames
  // allowed beyond what that rate explains.
  static constexpr std::chrono::microseconds kMinFramePeriod{1000};
  static constexpr uint64_t kFrameSlack = 16;

  Verdict decide(const Heartbeat& hb);

  // The heartbeat held back by the last kHold, until the next decide().
  const std::optional<Heartbeat>& held() const { return held_; }
  // The newest accepted heartbeat.
  const std::optional<Heartbeat>& reference() const { return reference_; }

  // Whether `next` continues the sequence whose newest heartbeat is `newest`.
  static bool follows(const Heartbeat& newest, const Heartbeat& next);

 private:
  std::optional<Heartbeat> reference_;
  std::optional<Heartbeat> held_;
};

}  // namespace orvane::pipeline
