#include "protocol/crc.h"

#include <array>

namespace orvane::protocol {
namespace {

constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> table{};
  for (uint16_t i = 0; i < 256; ++i) {
    uint16_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    table[i] = crc;
  }
  return table;
}

// Built at compile time: the byte-wise table of the reflected polynomial.
constexpr std::array<uint16_t, 256> kTable = make_table();

}  // namespace

uint16_t crc16_arc(std::span<const uint8_t> data) {
  uint16_t crc = 0;
  for (uint8_t b : data) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
  return crc;
}

}  // namespace orvane::protocol
