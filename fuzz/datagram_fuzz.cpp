// Datagram parsing: any byte string parses to a packet or an error. What parses re-encodes to
// the same bytes (the trailer is recomputed, so only it may differ) and parses again to an
// equal packet.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/packet.h"
#include "protocol/sdl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvane::protocol::HalvexUdpPacket;
  std::span<const uint8_t> in(data, size);
  auto packet = HalvexUdpPacket::parse(in);
  if (!packet) return 0;
  auto bytes = packet->to_bytes();
  if (bytes.size() != size) __builtin_trap();
  for (size_t i = 0; i + 2 < size; ++i) {
    if (bytes[i] != data[i]) __builtin_trap();
  }
  auto again = HalvexUdpPacket::parse(bytes);
  if (!again || again->payload != packet->payload || again->header != packet->header) {
    __builtin_trap();
  }
  // Exercise the typed views of the decoded records.
  if (auto* sdl = std::get_if<orvane::protocol::SdlCommand>(&packet->payload)) {
    (void)sdl->to_string();
  }
  if (auto* hb = std::get_if<orvane::protocol::HeartbeatMessage>(&packet->payload)) {
    (void)hb->sdl_readback().to_string();
    (void)hb->embedded_peaks().peak(7);
  }
  return 0;
}
