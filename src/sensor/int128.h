// 128-bit integers for nanosecond arithmetic on the host and FPGA clocks (GCC/Clang builtins).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace orvane::sensor {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// Saturates to the signed 64-bit range.
constexpr int64_t saturate_i64(i128 v) {
  if (v > static_cast<i128>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  if (v < static_cast<i128>(std::numeric_limits<int64_t>::min())) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(v);
}

// Decimal text (fmt 9 does not format 128-bit integers in every build).
inline std::string to_string(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}
inline std::string to_string(i128 v) {
  if (v >= 0) return to_string(static_cast<u128>(v));
  // Negate in unsigned arithmetic so that the minimum value does not overflow.
  std::string s = to_string(static_cast<u128>(0) - static_cast<u128>(v));
  // Inserted in place: g++ 12 at -O3 takes "-" + s for an overlapping copy (-Wrestrict).
  s.insert(s.begin(), '-');
  return s;
}

}  // namespace orvane::sensor
