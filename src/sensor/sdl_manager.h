// SdlManager: sends SDL commands (operating state, frame rate, field of view, ramp) to the
// sensor and confirms them from its heartbeats.
//
// The sensor never answers an SDL datagram; every heartbeat instead carries its SDL readback and
// the status of the last SDL message it processed. send() validates a command, hands the
// datagram to the register I/O actor's non-waiting raw send and holds the command pending; each
// poll() with the newest heartbeat state compares the readback with the command and either
// confirms it (Applied), keeps waiting (Pending), resends it, or ends with a final status:
// rejected by the sensor, MaxRetriesExceeded, Timeout (counted from the first send; resends do
// not restart it) or StreamReset. At most one command is pending. A request for PointCloud is
// sent as Idle first, with PointCloud following automatically once Idle is confirmed.
//
// Threads: not synchronised. The owner serialises every call; no call waits for the network, so
// all may be made from synchronous code.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "protocol/sdl.h"
#include "sensor/register_io.h"
#include "sensor/sdl_status.h"
#include "sensor/sensor_state.h"
#include "support/error.h"

namespace orvane::sensor {

// The opcode-6 datagram: sequence_id, header_flags 0, word_bits 8, target_id 1, address 0,
// word_count 9, the nine command bytes and the CRC.
std::vector<uint8_t> build_sdl_datagram(const protocol::SdlCommand& command, uint16_t sequence_id);

// Checks what the sensor's firmware accepts: 16.384 µs ramps, a zero HFOV centre, linescan only
// as HFOV 0 with the frame-rate sentinel 170, swept frame rates of 1 ... 20 fps, and the HFOV
// cap min(120°, floor((1304 - 10 r) / 9)°) at raw frame rate r. A failure is logged at warning
// level and returned as InvalidParameter or FovFpsError.
std::expected<void, SdlStatus> validate_sdl_command(const protocol::SdlCommand& command);

class SdlManager {
 public:
  using RawSend = std::function<Result<void>(std::vector<uint8_t>)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `raw_send` hands a datagram on without waiting; `clock` is the monotonic clock (tests pass
  // their own).
  SdlManager(RawSend raw_send, std::chrono::steady_clock::duration timeout, uint8_t max_retries,
             Clock clock = std::chrono::steady_clock::now);
  // Sends through the actor's send_raw(); `timeout_sec` as configured (finite, > 0).
  static SdlManager with_register_io(RegisterIoHandle io, float timeout_sec, uint8_t max_retries,
                                     Clock clock = std::chrono::steady_clock::now);

  // Validates and sends one command and makes it pending; Pending on success. `heartbeat_counter`
  // is the heartbeat frame counter of the newest state the caller has seen.
  SdlStatus send(const protocol::SdlCommand& command, uint64_t heartbeat_counter);
  // The entry point for callers: refuses states the host may not request (InvalidParameter) and
  // sends PointCloud as Idle followed by PointCloud.
  SdlStatus send_orchestrated(const protocol::SdlCommand& command, uint64_t heartbeat_counter);
  // Advances the confirmation with the newest heartbeat state: Idle when nothing is pending,
  // Pending while waiting, otherwise a final status (nothing is pending afterwards).
  SdlStatus poll(const SensorStateRawV1& raw);
  // Builds the datagram with the current SDL sequence number and hands it to the raw send; the
  // number advances only when the raw send accepted it. No validation; pending unchanged.
  Result<void> send_command(const protocol::SdlCommand& command);

  bool has_pending() const { return pending_.has_value(); }
  uint16_t sequence() const { return sequence_; }
  std::chrono::steady_clock::duration timeout() const { return timeout_; }
  uint8_t max_retries() const { return max_retries_; }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point sent_at;  // first send
    uint64_t last_seen = 0;                         // heartbeat counter already examined
    std::optional<protocol::SdlCommand> follow_up;
    protocol::SdlCommand command;
    uint8_t retries = 0;
  };

  // Resends `p.command` and keeps it pending with `last_seen` = counter.
  SdlStatus resend(Pending p, uint64_t counter, uint8_t limit, const SensorStateRawV1& raw);

  RawSend raw_send_;
  std::chrono::steady_clock::duration timeout_;
  uint8_t max_retries_;
  Clock clock_;
  uint16_t sequence_ = 0;
  std::optional<Pending> pending_;
};

}  // namespace orvane::sensor
