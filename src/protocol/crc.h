// CRC-16/ARC: polynomial 0x8005 in reflected form 0xA001, initial value 0, reflected input and
// output, no final XOR. Check value 0xBB3D for "123456789". The sensor appends it, low byte
// first, to every datagram.
#pragma once

#include <cstdint>
#include <span>

namespace orvane::protocol {

uint16_t crc16_arc(std::span<const uint8_t> data);

}  // namespace orvane::protocol
