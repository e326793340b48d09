// SDL commands: any command record is validated against a plain restatement of the firmware's
// rules, renders, and round-trips through its opcode-6 datagram; any sequence of heartbeat SDL
// readbacks then drives the SDL manager's confirmation protocol, which must end in a status the
// protocol allows, never send more than its retry limit permits, and send only datagrams that
// parse back to the pending command with consecutive sequence numbers.
//
// Input: byte 0 settings (bits 0-2 max_retries, bit 3 every other raw send fails), bytes 1-9 the
// command, then records of ten bytes: a step byte (bits 0-1: 0 same heartbeat counter, 1 next,
// 2 jump ahead by bits 2-6, 3 go back by bits 2-6 plus one; bit 7: one second passes) and the
// nine bytes of a heartbeat's SDL readback.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/packet.h"
#include "protocol/sdl.h"
#include "sensor/sdl_manager.h"
#include "sensor/sensor_state.h"

namespace {

using namespace orvane;
using protocol::SdlCommand;
using sensor::SdlStatus;

// The firmware's acceptance rules, restated independently of validate_sdl_command.
std::optional<SdlStatus> expected_rejection(const SdlCommand& c) {
  if (c.req_ramp_length() != 2 || c.req_hfov_center() != 0) return SdlStatus::InvalidParameter;
  const int hfov = c.req_hfov(), rate = c.req_frame_rate();
  if ((hfov == 0) != (rate == 170)) return SdlStatus::InvalidParameter;
  if (hfov == 0) return std::nullopt;
  if (rate < 2 || rate > 40) return SdlStatus::InvalidParameter;
  const int cap = std::min(120, (1304 - 10 * rate) / 9);
  if (hfov > cap * 10) return SdlStatus::FovFpsError;
  return std::nullopt;
}

bool is_final(SdlStatus s) { return s != SdlStatus::Pending && s != SdlStatus::Idle; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  const uint8_t settings = data[0];
  SdlCommand command;
  std::copy_n(data + 1, SdlCommand::kSize, command.bytes.begin());

  // Validation and the decoded forms.
  auto valid = sensor::validate_sdl_command(command);
  auto expected = expected_rejection(command);
  if (valid.has_value() != !expected.has_value()) __builtin_trap();
  if (!valid && valid.error() != *expected) __builtin_trap();
  (void)command.to_string();
  const auto raw_sdl = sensor::SdlStateRawV1::from_readback(command);
  const auto decoded = sensor::SdlDeviceState::from_raw(raw_sdl);
  (void)decoded.to_string();
  if (auto back = decoded.to_sdl_command()) (void)back->to_string();

  // The datagram parses back to the same command.
  const auto datagram = sensor::build_sdl_datagram(command, 0xfffe);
  auto packet = protocol::HalvexUdpPacket::parse(datagram);
  if (!packet) __builtin_trap();
  const auto* parsed = std::get_if<SdlCommand>(&packet->payload);
  if (!parsed || *parsed != command || packet->header.sequence_id != 0xfffe) __builtin_trap();

  // The confirmation protocol.
  const uint8_t max_retries = settings & 7;
  const bool flaky_send = settings & 8;
  std::vector<std::vector<uint8_t>> sent;
  uint64_t send_attempts = 0;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  sensor::SdlManager manager(
      [&](std::vector<uint8_t> d) -> Result<void> {
        if (flaky_send && send_attempts++ % 2 == 1) return fail("queue full");
        sent.push_back(std::move(d));
        return {};
      },
      std::chrono::seconds(5), max_retries, [&] { return now; });

  uint64_t counter = 1000;
  SdlStatus status = manager.send_orchestrated(command, counter);
  switch (status) {
    case SdlStatus::Pending:
      if (!valid || !manager.has_pending()) __builtin_trap();
      break;
    case SdlStatus::InvalidParameter:
    case SdlStatus::FovFpsError:
    case SdlStatus::SendFailed:
      if (manager.has_pending() || !sent.empty()) __builtin_trap();
      break;
    default:
      __builtin_trap();
  }
  // Datagrams per pending command: the first send plus at most max_retries resends; the
  // PointCloud two-step has two commands.
  const std::size_t limit = 2 * (std::size_t{max_retries} + 1);
  for (std::size_t pos = 1 + SdlCommand::kSize; pos + 10 <= size; pos += 10) {
    const uint8_t step = data[pos];
    const uint8_t amount = (step >> 2) & 31;
    switch (step & 3) {
      case 1:
        ++counter;
        break;
      case 2:
        counter += amount;
        break;
      case 3:
        counter -= std::min<uint64_t>(counter, amount + 1u);
        break;
      default:
        break;
    }
    if (step & 0x80) now += std::chrono::seconds(1);
    SdlCommand readback;
    std::copy_n(data + pos + 1, SdlCommand::kSize, readback.bytes.begin());
    sensor::SensorStateRawV1 raw;
    raw.sdl = sensor::SdlStateRawV1::from_readback(readback);
    raw.heartbeat_frame_counter = counter;
    (void)sensor::SensorState::from_raw(raw).sdl.to_string();

    const bool was_pending = manager.has_pending();
    status = manager.poll(raw);
    if (!was_pending && status != SdlStatus::Idle) __builtin_trap();
    if ((status == SdlStatus::Pending) != manager.has_pending()) __builtin_trap();
    if (was_pending && status == SdlStatus::Idle) __builtin_trap();
    if (sent.size() > limit) __builtin_trap();
    if (is_final(status) && manager.has_pending()) __builtin_trap();
  }

  // Every datagram is an SDL command with consecutive sequence numbers, requesting the
  // command's settings (the state may be the Idle step of the two-step).
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto p = protocol::HalvexUdpPacket::parse(sent[i]);
    if (!p || p->header.sequence_id != i) __builtin_trap();
    const auto* c = std::get_if<SdlCommand>(&p->payload);
    if (!c) __builtin_trap();
    if (!std::equal(c->bytes.begin() + 1, c->bytes.end(), command.bytes.begin() + 1)) {
      __builtin_trap();
    }
    if (c->req_state_byte() != command.req_state_byte() &&
        c->req_state() != static_cast<uint8_t>(protocol::SdlState::Idle)) {
      __builtin_trap();
    }
  }
  return 0;
}
