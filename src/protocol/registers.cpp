/*
 * Turns register and RAM descriptions into complete request datagrams for the caller to send.
 * Reads go out with an empty payload; writes check the payload length first, so a bad length comes
 * back as an error and no datagram is built.
 */
#include "protocol/registers.h"

#include <fmt/format.h>

#include "protocol/packet.h"

namespace orvane::protocol {

std::string RegisterDef::qualified_name() const { return fmt::format("{}::{}", group, name); }
std::string RamDef::qualified_name() const { return fmt::format("{}::{}", group, name); }

std::vector<uint8_t> build_register_read(const RegisterDef& reg, uint16_t sequence_id) {
  PacketHeader h{sequence_id, 0, reg.width, reg.space, reg.address, 1};
  return encode_datagram(static_cast<uint8_t>(Opcode::ReadRequest), h, {});
}

Result<std::vector<uint8_t>> build_register_write(const RegisterDef& reg,
                                                  std::span<const uint8_t> value,
                                                  uint16_t sequence_id) {
  if (value.size() != reg.byte_len()) {
    return fail("build_register_write: value is {} bytes but register is {}-bit ({} bytes)",
                value.size(), reg.width, reg.byte_len());
  }
  PacketHeader h{sequence_id, 0, reg.width, reg.space, reg.address, 1};
  std::vector<uint8_t> out = encode_datagram(static_cast<uint8_t>(Opcode::WriteRequest), h, value);
  // A 12-bit register takes 2 bytes and 12 % 8 = 4, so the mask is 0x0F and a last byte of 0xF3
  // goes out as 0x03. Whole-byte widths must skip this: their mask would be 0 and wipe the last
  // byte.
  if (reg.width % 8 != 0) {
    // Clear the bits above the width, then recompute the trailer over the masked bytes.
    out[kHeaderSize + value.size() - 1] &= static_cast<uint8_t>((1u << (reg.width % 8)) - 1);
    return encode_datagram(static_cast<uint8_t>(Opcode::WriteRequest), h,
                           std::span(out).subspan(kHeaderSize, value.size()));
  }
  return out;
}

std::vector<uint8_t> build_ram_read(const RamDef& ram, uint16_t first_word, uint16_t word_count,
                                    uint16_t sequence_id) {
  PacketHeader h{sequence_id, 0, ram.word_width, ram.ram_number, first_word, word_count};
  return encode_datagram(static_cast<uint8_t>(Opcode::ReadRequest), h, {});
}

Result<std::vector<uint8_t>> build_ram_write(const RamDef& ram, uint16_t first_word,
                                             std::span<const uint8_t> words, uint16_t sequence_id) {
  size_t count = 0;
  // With a word width of 0, word_bytes() is 0 and the modulo would divide by zero, so the count
  // stays 0.
  if (ram.word_width != 0) {
    size_t word_bytes = ram.word_bytes();
    if (words.size() % word_bytes != 0) {
      return fail("build_ram_write: words length {} is not a multiple of word_bytes {}",
                  words.size(), word_bytes);
    }
    count = words.size() / word_bytes;
    // The header counts words in 16 bits: 65536 one-byte words would wrap to a count of 0.
    if (count > UINT16_MAX) return fail("build_ram_write: word count {} overflows u16", count);
  }
  PacketHeader h{sequence_id,    0,          ram.word_width,
                 ram.ram_number, first_word, static_cast<uint16_t>(count)};
  return encode_datagram(static_cast<uint8_t>(Opcode::WriteRequest), h, words);
}

}  // namespace orvane::protocol
