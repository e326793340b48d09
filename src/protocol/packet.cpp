/*
 * Converts sensor datagrams between wire bytes and HalvexUdpPacket. Parsing checks length, then
 * opcode, then payload size, and fills the header fields only once the payload has decoded.
 * Encoding runs the other way through one routine, which lays down header and payload and then
 * computes the trailer over both. The header offsets appear in both write_header and parse, so the
 * two must change together.
 */
#include "protocol/packet.h"

#include <cstring>

#include "protocol/crc.h"

namespace orvane::protocol {
namespace {

// Decoding writes straight into the destination variant: a datagram's payload is copied once.
template <typename Record>
Result<void> fixed(std::span<const uint8_t> payload, std::string_view name, MessagePayload& out) {
  // Checked before emplace, so a mismatch leaves the destination as it was and the copy below
  // stays within both buffers.
  if (payload.size() != Record::kSize) {
    return fail("Payload size mismatch for {}: expected {} bytes, got {}", name, Record::kSize,
                payload.size());
  }
  Record& r = out.emplace<Record>();
  std::memcpy(r.bytes.data(), payload.data(), Record::kSize);
  return {};
}

template <typename Raw>
Result<void> raw(std::span<const uint8_t> payload, MessagePayload& out) {
  // The bytes are copied because the payload is only a view into the caller's datagram.
  out.emplace<Raw>().bytes.assign(payload.begin(), payload.end());
  return {};
}

Result<void> decode_payload(Opcode opcode, std::span<const uint8_t> payload, MessagePayload& out) {
  switch (opcode) {
    case Opcode::ReadRequest:
      return raw<ReadRequest>(payload, out);
    case Opcode::WriteRequest:
      return raw<WriteRequest>(payload, out);
    case Opcode::ResponseMessage:
      return raw<ResponseMessage>(payload, out);
    case Opcode::PeaksMessage:
      return fixed<PeaksMessage>(payload, "PeaksMessage", out);
    case Opcode::HeartbeatMessage:
      return fixed<HeartbeatMessage>(payload, "HeartbeatMessage", out);
    case Opcode::SdlCommand:
      return fixed<SdlCommand>(payload, "SdlCommand", out);
    case Opcode::McuBootimageWrite:
      return fixed<McuBootimageWrite>(payload, "McuBootimageWrite", out);
    case Opcode::McuBootimageHostread:
      return fixed<McuBootimageHostread>(payload, "McuBootimageHostread", out);
    case Opcode::QspiMailboxWrite:
      return fixed<QspiMailboxWrite>(payload, "QspiMailboxWrite", out);
    case Opcode::DebugConfigMailboxWrite:
      return fixed<DebugConfigMailboxWrite>(payload, "DebugConfigMailboxWrite", out);
    case Opcode::HalvexWhoami:
      return fixed<HalvexWhoami>(payload, "HalvexWhoami", out);
  }
  // Reached by valid opcodes without an enumerator, such as 44. The enum's fixed underlying type
  // lets it hold them, and the byte is kept in the message.
  OtherMessage& other = out.emplace<OtherMessage>();
  other.opcode = static_cast<uint8_t>(opcode);
  other.bytes.assign(payload.begin(), payload.end());
  return {};
}

// Relies on every alternative having a contiguous `bytes` member; the stated return type gives
// visit one common result for arrays and vectors. The span borrows from `p` and must not outlive
// it.
std::span<const uint8_t> payload_bytes(const MessagePayload& p) {
  return std::visit([](const auto& v) -> std::span<const uint8_t> { return v.bytes; }, p);
}

// Fills exactly kHeaderSize bytes, the last field taking 9 and 10. Some two-byte fields sit at odd
// offsets, which store_le handles by copying bytes.
void write_header(uint8_t* out, uint8_t opcode, const PacketHeader& h) {
  out[0] = opcode;
  store_le(out + 1, h.sequence_id);
  out[3] = h.header_flags;
  store_le(out + 4, h.word_bits);
  out[6] = h.target_id;
  store_le(out + 7, h.address);
  store_le(out + 9, h.word_count);
}

void encode(std::vector<uint8_t>& out, uint8_t opcode, const PacketHeader& header,
            std::span<const uint8_t> payload) {
  // Sizes the buffer once for all three parts. This may reallocate, so `payload` must not point
  // into `out`.
  out.resize(kHeaderSize + payload.size() + kCrcSize);
  write_header(out.data(), opcode, header);
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  // Computed last, since it covers the header and payload just written. Its uint16_t type also
  // makes store_le write exactly kCrcSize bytes.
  uint16_t crc = crc16_arc({out.data(), kHeaderSize + payload.size()});
  store_le(out.data() + kHeaderSize + payload.size(), crc);
}

}  // namespace

// An explicit list of accepted bytes: a new opcode has to be added here as well as in
// decode_payload, or parse rejects it before decoding.
Result<Opcode> opcode_from_byte(uint8_t b) {
  switch (b) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 44:
    case 45:
    case 46:
    case 128:
    case 137:
    case 173:
      return static_cast<Opcode>(b);
    default:
      return fail("Invalid opcode: {:#04x}", b);
  }
}

// Mirrors the fixed-size cases of decode_payload; a record added to one belongs in the other.
size_t fixed_payload_size(Opcode opcode) {
  switch (opcode) {
    case Opcode::PeaksMessage:
      return PeaksMessage::kSize;
    case Opcode::HeartbeatMessage:
      return HeartbeatMessage::kSize;
    case Opcode::SdlCommand:
      return SdlCommand::kSize;
    case Opcode::McuBootimageWrite:
      return McuBootimageWrite::kSize;
    case Opcode::McuBootimageHostread:
      return McuBootimageHostread::kSize;
    case Opcode::QspiMailboxWrite:
      return QspiMailboxWrite::kSize;
    case Opcode::DebugConfigMailboxWrite:
      return DebugConfigMailboxWrite::kSize;
    case Opcode::HalvexWhoami:
      return HalvexWhoami::kSize;
    default:
      return 0;
  }
}

Result<HalvexUdpPacket> HalvexUdpPacket::parse(std::span<const uint8_t> d) {
  if (d.size() < kMinDatagramSize) {
    return fail("Packet too small: expected at least {} bytes, got {}", kMinDatagramSize, d.size());
  }
  auto opcode = opcode_from_byte(d[0]);
  if (!opcode) return fail(std::move(opcode.error()));
  // Every path below returns `out` itself, so the packet is built in the caller's slot.
  Result<HalvexUdpPacket> out(std::in_place);
  HalvexUdpPacket& packet = *out;
  // The length check above keeps this subtraction from wrapping. A 160-byte peaks datagram gives
  // 160 - 13 = 147 payload bytes from offset 11; a 13-byte datagram gives an empty payload.
  auto decoded =
      decode_payload(*opcode, d.subspan(kHeaderSize, d.size() - kMinDatagramSize), packet.payload);
  if (!decoded) {
    // Replaces the partly built packet with the error, so the caller never sees one without its
    // header.
    out = fail(std::move(decoded.error()));
    return out;
  }
  const uint8_t* p = d.data();
  // Found from the end because the payload length varies: offset 158 in a 160-byte datagram.
  packet.crc = load_le<uint16_t>(p + d.size() - kCrcSize);
  packet.opcode = d[0];
  // The initialisers follow the member order of PacketHeader, so reordering its fields would
  // change what is read into each.
  packet.header = {load_le<uint16_t>(p + 1), p[3],
                   load_le<uint16_t>(p + 4), p[6],
                   load_le<uint16_t>(p + 7), load_le<uint16_t>(p + 9)};
  return out;
}

std::vector<uint8_t> HalvexUdpPacket::to_bytes() const {
  std::vector<uint8_t> out;
  encode_into(out);
  return out;
}

void HalvexUdpPacket::encode_into(std::vector<uint8_t>& out) const {
  // The opcode byte comes from the packet's own field, not from the payload type held, so a
  // hand-built packet must set both to match. The stored crc is not used; encode computes a new
  // one.
  encode(out, opcode, header, payload_bytes(payload));
}

std::vector<uint8_t> encode_datagram(uint8_t opcode, const PacketHeader& header,
                                     std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  encode(out, opcode, header, payload);
  return out;
}

}  // namespace orvane::protocol
