/*
 * Encodes SDL commands, hands them to a caller-supplied send function and judges from later
 * heartbeats whether they took effect. A command passes validation and encoding, then sits in
 * pending_ until poll() turns the heartbeat's status byte into a verdict that ends it, resends it
 * or launches its follow-up. No timer runs here: retries and timeouts happen only inside poll(),
 * so the owner has to keep calling it while a command is pending.
 */
#include "sensor/sdl_manager.h"

#include <algorithm>
#include <cmath>

#include "protocol/packet.h"
#include "support/logging.h"

namespace orvane::sensor {

namespace {

constinit log::Logger kValidationLog("halvex_sdl::sdl_validation");
constinit log::Logger kLog("halvex_sdl::sdl_manager");

using protocol::format_shortest;
using protocol::SdlCommand;

// Angles travel as integer tenths of a degree, so 605 prints as 60.5; the floats serve log text
// only, and the validation limits are compared as integers.
float deg(int32_t tenths) { return static_cast<float>(tenths) * 0.1f; }
float fps(uint8_t half_fps) { return static_cast<float>(half_fps) * 0.5f; }

// The ramp length as an optional value: "Some(V8_192us)", or "None" for bytes above 2.
std::string optional_ramp_length(uint8_t b) {
  if (b > 2) return "None";
  return fmt::format("Some({})",
                     protocol::sdl_ramp_length_name(static_cast<protocol::SdlRampLength>(b)));
}

// What a status byte of the sensor means for a pending command.
enum class Verdict { kProcessing, kApplied, kRejected, kUnconfirmed };

// Writes `rejection` only together with kRejected; for other verdicts the caller's value stays
// untouched. Unlisted bytes, 0 among them, count as unconfirmed and so lead to a resend rather
// than a final answer.
Verdict verdict_of(uint8_t status, SdlStatus& rejection) {
  switch (status) {
    case 1:
      return Verdict::kProcessing;
    case 3:
      return Verdict::kApplied;
    case 2:
      rejection = SdlStatus::ValidMessageParsed;
      return Verdict::kRejected;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
      // The cast relies on SdlStatus giving these five results the same numbers as the sensor's
      // bytes 4 to 8; renumbering the enum would break it.
      rejection = static_cast<SdlStatus>(status);  // BadFovCenterCombo ... UnableToCalibrate
      return Verdict::kRejected;
    case 14:
      rejection = SdlStatus::ParseError;
      return Verdict::kRejected;
    case 15:
      rejection = SdlStatus::ApplicationError;
      return Verdict::kRejected;
    default:
      return Verdict::kUnconfirmed;
  }
}

}  // namespace

std::vector<uint8_t> build_sdl_datagram(const SdlCommand& command, uint16_t sequence_id) {
  protocol::PacketHeader h;
  h.sequence_id = sequence_id;
  h.header_flags = 0;
  h.word_bits = 8;
  h.target_id = 1;
  h.address = 0;
  // With 8-bit words the word count equals the byte count, so the command size fits here directly.
  h.word_count = static_cast<uint16_t>(SdlCommand::kSize);
  return protocol::encode_datagram(static_cast<uint8_t>(protocol::Opcode::SdlCommand), h,
                                   command.bytes);
}

std::expected<void, SdlStatus> validate_sdl_command(const SdlCommand& command) {
  const uint8_t ramp = command.req_ramp_length();
  const uint16_t hfov = command.req_hfov();
  const int16_t center = command.req_hfov_center();
  const uint8_t rate = command.req_frame_rate();

  if (ramp != static_cast<uint8_t>(protocol::SdlRampLength::V16_384us)) {
    kValidationLog.warn("SDL validation failed: ramp_length must be V16_384us, got {}",
                        optional_ramp_length(ramp));
    return std::unexpected(SdlStatus::InvalidParameter);
  }
  // Both branches reject; hfov only selects which explanation is logged.
  if (center != 0) {
    if (hfov != 0) {
      kValidationLog.warn(
          "SDL validation failed: hfov_center {} deg requires hfov == 0 (static-line mode), got "
          "hfov {} deg",
          format_shortest(deg(center)), format_shortest(deg(hfov)));
    } else {
      kValidationLog.warn(
          "SDL validation failed: linescan beam steering (hfov_center {} deg) is temporarily "
          "unsupported by firmware (MCU v2.5.0 / FPGA v1.3.3); use a 0° center",
          format_shortest(deg(center)));
    }
    return std::unexpected(SdlStatus::InvalidParameter);
  }
  const bool linescan_hfov = hfov == 0;
  const bool linescan_rate = rate == SdlCommand::kLinescanFrameRate;
  // Rejects when just one of the two linescan marks is present: hfov 0 with rate 170 passes, hfov
  // 600 with rate 170 or hfov 0 with rate 20 fails. Past the linescan return below, the sentinel
  // can therefore no longer reach the rate range check.
  if (linescan_hfov != linescan_rate) {
    kValidationLog.warn(
        "SDL validation failed: hfov and the linescan frame-rate sentinel ({}) must agree (both "
        "for linescan, neither for swept); got hfov {} deg, req_frame_rate {}",
        SdlCommand::kLinescanFrameRate, format_shortest(deg(hfov)), rate);
    return std::unexpected(SdlStatus::InvalidParameter);
  }
  if (linescan_hfov) return {};  // linescan: the line rate is fixed by the firmware

  // The raw rate counts half frames per second, so 2 to 40 means 1 to 20 fps.
  if (rate < 2 || rate > 40) {
    kValidationLog.warn("SDL validation failed: frame rate {} fps out of supported range [{}, {}]",
                        format_shortest(fps(rate)), 1, 20);
    return std::unexpected(SdlStatus::InvalidParameter);
  }
  // Integer division rounds the cap down to whole degrees. Rate 40 gives 904 / 9 = 100, so an hfov
  // of 1000 tenths passes and 1001 fails; up to rate 22 (1084 / 9 = 120) the 120 degree ceiling
  // decides.
  const int cap_deg = std::min(120, (1304 - 10 * static_cast<int>(rate)) / 9);
  if (static_cast<int>(hfov) > cap_deg * 10) {
    kValidationLog.warn("SDL validation failed: hfov {} deg exceeds the {} deg cap at {} fps",
                        format_shortest(deg(hfov)), cap_deg, format_shortest(fps(rate)));
    return std::unexpected(SdlStatus::FovFpsError);
  }
  return {};
}

SdlManager::SdlManager(RawSend raw_send, std::chrono::steady_clock::duration timeout,
                       uint8_t max_retries, Clock clock)
    : raw_send_(std::move(raw_send)),
      timeout_(timeout),
      max_retries_(max_retries),
      clock_(std::move(clock)) {}

SdlManager SdlManager::with_register_io(RegisterIoHandle io, float timeout_sec, uint8_t max_retries,
                                        Clock clock) {
  // NaN and infinity have no integer tick count, so they become zero, and with a zero timeout the
  // first poll() after a send returns Timeout.
  auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::isfinite(timeout_sec) ? timeout_sec : 0.0f));
  // The lambda owns a handle copy, so this manager keeps the actor running and must be destroyed
  // before the runtime.
  return SdlManager(
      [io = std::move(io)](std::vector<uint8_t> d) { return io.send_raw(std::move(d)); }, timeout,
      max_retries, std::move(clock));
}

Result<void> SdlManager::send_command(const SdlCommand& command) {
  auto sent = raw_send_(build_sdl_datagram(command, sequence_));
  if (!sent) return sent;
  ++sequence_;  // wraps
  return {};
}

SdlStatus SdlManager::send(const SdlCommand& command, uint64_t heartbeat_counter) {
  if (pending_) {
    kLog.warn("SDL send rejected: command already pending confirmation");
    return SdlStatus::PreviousCommandPending;
  }
  if (auto valid = validate_sdl_command(command); !valid) return valid.error();
  if (auto sent = send_command(command); !sent) {
    kLog.error("SDL send failed: {:#}", sent.error());
    return SdlStatus::SendFailed;
  }
  kLog.info("SDL command sent: {}", command);
  // Storing the caller's counter as last_seen keeps a heartbeat that predates the command from
  // confirming or rejecting it. This comes after the send, so a failed send leaves nothing
  // pending.
  pending_ = Pending{clock_(), heartbeat_counter, std::nullopt, command, 0};
  return SdlStatus::Pending;
}

SdlStatus SdlManager::send_orchestrated(const SdlCommand& command, uint64_t heartbeat_counter) {
  auto state = protocol::sdl_state_from_byte(command.req_state_byte());
  if (!state || !protocol::is_host_requestable(*state)) {
    kValidationLog.warn(
        "SDL validation failed: req_state {} is not a state the host may request (Standby, "
        "WarmUp, Idle, PointCloud, CoolDown)",
        state ? std::string(protocol::sdl_state_name(*state))
              : fmt::format("{}", command.req_state_byte()));
    return SdlStatus::InvalidParameter;
  }
  if (*state != protocol::SdlState::PointCloud) return send(command, heartbeat_counter);

  SdlCommand idle = command;
  SdlCommand point_cloud = command;
  if (!idle.set_req_state(protocol::SdlState::Idle) ||
      !point_cloud.set_req_state(protocol::SdlState::PointCloud)) {
    kLog.warn("SDL send refused: the Idle and PointCloud steps could not be built from {}",
              command);
    return SdlStatus::CommandBuildFailed;
  }
  SdlStatus status = send(idle, heartbeat_counter);
  // Attached only on Pending: with PreviousCommandPending, pending_ still holds the earlier
  // command, which must not inherit this follow-up.
  if (status == SdlStatus::Pending) pending_->follow_up = point_cloud;
  return status;
}

SdlStatus SdlManager::poll(const SensorStateRawV1& raw) {
  if (!pending_) return SdlStatus::Idle;
  // Taking the command out first makes every return below final unless the branch stores it again,
  // and leaves the slot free for send() to accept the follow-up.
  Pending p = std::move(*pending_);
  pending_.reset();
  const uint64_t c = raw.heartbeat_frame_counter;

  // Checked before the heartbeat is examined, so a confirmation arriving at or after the deadline
  // still yields Timeout.
  if (clock_() - p.sent_at >= timeout_) return SdlStatus::Timeout;
  // A heartbeat already examined must not use up another retry.
  if (c == p.last_seen) {
    pending_ = std::move(p);
    return SdlStatus::Pending;
  }
  if (c < p.last_seen) return SdlStatus::StreamReset;

  SdlStatus rejection = SdlStatus::Unknown;
  Verdict verdict = verdict_of(raw.sdl.msg_status(), rejection);
  // Processing costs no retry, but the timeout keeps running.
  if (verdict == Verdict::kProcessing) {
    p.last_seen = c;
    pending_ = std::move(p);
    return SdlStatus::Pending;
  }
  if (verdict == Verdict::kApplied && raw.matches_command(p.command)) {
    kLog.debug("SDL roundtrip confirmed:  sent: {}  received: {}", p.command, raw.sdl.to_string());
    if (p.follow_up) {
      kLog.info("SDL command applied; sending follow-up: {}", *p.follow_up);
      // The follow-up goes through send() as a fresh command with its own start time and zero
      // retries. Passing c means the heartbeat that confirmed the first step cannot also settle
      // the second. If this send fails, its status is returned and the first step stays applied.
      return send(*p.follow_up, c);
    }
    return SdlStatus::Applied;
  }
  if (verdict == Verdict::kRejected) {
    // Rejections get at most two resends, even with max_retries_ at 5. The retry count is shared
    // with unconfirmed heartbeats, so after two of those a first rejection is returned at once.
    const uint8_t limit = std::min<uint8_t>(max_retries_, 2);
    if (p.retries >= limit) {
      kLog.debug("SDL rejected by sensor ({}):  sent: {}  received: {}", rejection, p.command,
                 raw.sdl.to_string());
      return rejection;
    }
    return resend(std::move(p), c, limit, raw);
  }
  // Unconfirmed: applied with other settings, or a status that says nothing.
  if (p.retries >= max_retries_) {
    // With max_retries_ at 3, three resends go out and the fourth unconfirmed heartbeat ends here;
    // with 0, the first one does.
    kLog.debug("SDL roundtrip failed after {} retries:  sent: {}  received: {}", max_retries_,
               p.command, raw.sdl.to_string());
    return SdlStatus::MaxRetriesExceeded;
  }
  return resend(std::move(p), c, max_retries_, raw);
}

SdlStatus SdlManager::resend(Pending p, uint64_t counter, uint8_t limit,
                             const SensorStateRawV1& raw) {
  ++p.retries;
  kLog.debug("SDL retry {}/{}: resending {}  (heartbeat shows: {})", p.retries, limit, p.command,
             raw.sdl.to_string());
  // Each accepted resend carries a new sequence number. A failed one is only logged: it still
  // counts as a retry, and the command stays pending so that a later heartbeat can trigger another
  // try.
  if (auto sent = send_command(p.command); !sent) {
    kLog.error("SDL retry {}: send failed: {:#}", p.retries, sent.error());
  }
  p.last_seen = counter;
  pending_ = std::move(p);
  return SdlStatus::Pending;
}

}  // namespace orvane::sensor
