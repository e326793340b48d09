// The sensor datagram: a one-byte opcode, ten header bytes, an opcode-specific payload and a
// CRC-16/ARC trailer (little-endian). HalvexUdpPacket::parse decodes one datagram; to_bytes
// encodes it back byte for byte.
//
// parse() validates at the point of reading: at least 13 bytes, a known opcode, and the exact
// payload size of fixed-size messages. Any byte string yields a packet or an Error, never an
// exception. The trailer is kept as received and not checked (the sensor's peers rely on the
// transport's checksum). Fixed-size payloads are copied into their records without allocating;
// only the raw variants allocate their byte vector.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/payloads.h"
#include "protocol/sdl.h"
#include "support/error.h"

namespace orvane::protocol {

// The opcode byte. Named values have a payload of their own; the unnamed valid bytes (0, 8, 9,
// 44, 45, 46, 128, 137, 173) carry raw payloads as OtherMessage. Any other byte is invalid.
enum class Opcode : uint8_t {
  ReadRequest = 1,
  WriteRequest = 2,
  ResponseMessage = 3,
  PeaksMessage = 4,
  HeartbeatMessage = 5,
  SdlCommand = 6,
  McuBootimageWrite = 7,
  McuBootimageHostread = 10,
  QspiMailboxWrite = 11,
  DebugConfigMailboxWrite = 12,
  HalvexWhoami = 13,
};

// The opcode of a byte, or "Invalid opcode: 0x0e".
Result<Opcode> opcode_from_byte(uint8_t b);

inline constexpr size_t kHeaderSize = 11;  // opcode + ten header bytes
inline constexpr size_t kCrcSize = 2;
inline constexpr size_t kMinDatagramSize = kHeaderSize + kCrcSize;

// The ten bytes after the opcode, exactly as on the wire.
struct PacketHeader {
  uint16_t sequence_id = 0;
  uint8_t header_flags = 0;
  uint16_t word_bits = 0;
  uint8_t target_id = 0;
  uint16_t address = 0;
  uint16_t word_count = 0;
  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

struct ReadRequest {
  std::vector<uint8_t> bytes;
  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};
struct WriteRequest {
  std::vector<uint8_t> bytes;
  friend bool operator==(const WriteRequest&, const WriteRequest&) = default;
};
struct ResponseMessage {
  std::vector<uint8_t> bytes;
  friend bool operator==(const ResponseMessage&, const ResponseMessage&) = default;
};
// A valid opcode without a payload type of its own.
struct OtherMessage {
  uint8_t opcode = 0;
  std::vector<uint8_t> bytes;
  friend bool operator==(const OtherMessage&, const OtherMessage&) = default;
};

using MessagePayload =
    std::variant<ReadRequest, WriteRequest, ResponseMessage, PeaksMessage, HeartbeatMessage,
                 SdlCommand, McuBootimageWrite, McuBootimageHostread, QspiMailboxWrite,
                 DebugConfigMailboxWrite, HalvexWhoami, OtherMessage>;

// The fixed payload size of an opcode, or 0 for raw payloads of any size.
size_t fixed_payload_size(Opcode opcode);

struct HalvexUdpPacket {
  MessagePayload payload;
  uint16_t crc = 0;  // the trailer as received
  uint8_t opcode = 0;
  PacketHeader header;

  // Checks the length and opcode, then decodes the payload, requiring the exact size of
  // fixed-size payloads ("Payload size mismatch for PeaksMessage: expected 147 bytes, got 146").
  static Result<HalvexUdpPacket> parse(std::span<const uint8_t> datagram);

  // The 11 header bytes, the payload and the CRC-16/ARC of both (13 + payload size bytes).
  std::vector<uint8_t> to_bytes() const;
  // The same into `out` (cleared first), reusing its capacity.
  void encode_into(std::vector<uint8_t>& out) const;

  friend bool operator==(const HalvexUdpPacket&, const HalvexUdpPacket&) = default;
};

// Encodes a complete datagram from an opcode byte, header and payload bytes (the request
// builders and emulators use it).
std::vector<uint8_t> encode_datagram(uint8_t opcode, const PacketHeader& header,
                                     std::span<const uint8_t> payload);

// A streamed record (peaks, heartbeat, SDL command) as a complete datagram with the given
// sequence number and zero in the other header fields.
template <typename Record>
std::vector<uint8_t> encode_record(Opcode opcode, const Record& record, uint16_t sequence_id) {
  PacketHeader h;
  h.sequence_id = sequence_id;
  return encode_datagram(static_cast<uint8_t>(opcode), h, record.bytes);
}

}  // namespace orvane::protocol
