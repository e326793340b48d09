#include "protocol/crc.h"

#include <array>
#include <cstring>

namespace orvane::protocol {
namespace {

constexpr uint16_t kReflectedPolynomial = 0xA001;

// Slicing-by-8: kTables[0] is the byte-wise table of the reflected polynomial; kTables[k][b] is
// the register after byte b is followed by k zero bytes, so eight bytes fold in with eight
// independent look-ups instead of a chain of eight dependent ones.
using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (uint16_t i = 0; i < 256; ++i) {
    uint16_t crc = i;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1;
    t[0][i] = crc;
  }
  for (size_t k = 1; k < t.size(); ++k) {
    for (size_t i = 0; i < 256; ++i) {
      const uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<uint16_t>((prev >> 8) ^ t[0][prev & 0xFF]);
    }
  }
  return t;
}

constexpr Tables kTables = make_tables();

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];  // compiles to one load on little endian
  return v;
}

}  // namespace

uint16_t crc16_arc(std::span<const uint8_t> data) {
  uint32_t crc = 0;
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    const uint64_t x = load_le64(p) ^ crc;
    crc = kTables[7][x & 0xFF] ^ kTables[6][(x >> 8) & 0xFF] ^ kTables[5][(x >> 16) & 0xFF] ^
          kTables[4][(x >> 24) & 0xFF] ^ kTables[3][(x >> 32) & 0xFF] ^
          kTables[2][(x >> 40) & 0xFF] ^ kTables[1][(x >> 48) & 0xFF] ^ kTables[0][x >> 56];
  }
  for (; n > 0; --n, ++p) crc = (crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFF];
  return static_cast<uint16_t>(crc);
}

}  // namespace orvane::protocol
