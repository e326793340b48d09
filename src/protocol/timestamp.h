// Timestamp: the sensor's 12-byte time stamp (unsigned 32-bit nanoseconds, then unsigned 64-bit
// seconds since the Unix epoch, little-endian), also used as an in-memory value.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "protocol/bytes.h"

namespace orvane::protocol {

struct Timestamp {
  static constexpr size_t kSize = 12;
  static constexpr uint32_t kMaxNanoseconds = 999'999'999;
  static constexpr uint64_t kMaxSeconds = std::numeric_limits<int64_t>::max();

  uint32_t nanoseconds_raw = 0;  // as on the wire; may exceed 999,999,999
  uint64_t seconds_raw = 0;      // as on the wire; may exceed the signed 64-bit range

  // Seconds, clamped to the largest signed 64-bit value.
  uint64_t seconds() const { return seconds_raw > kMaxSeconds ? kMaxSeconds : seconds_raw; }
  // Nanoseconds, clamped to 999,999,999.
  uint32_t nanoseconds() const {
    return nanoseconds_raw > kMaxNanoseconds ? kMaxNanoseconds : nanoseconds_raw;
  }

  // Sets both fields from a wall-clock reading; a reading before the epoch sets both to 0.
  void set_from_systemtime(std::chrono::system_clock::time_point t);
  static Timestamp from_systemtime(std::chrono::system_clock::time_point t) {
    Timestamp ts;
    ts.set_from_systemtime(t);
    return ts;
  }
  // The clamped value as a wall-clock time point (saturating at the clock's range).
  std::chrono::system_clock::time_point to_systemtime() const;

  static Timestamp read(const uint8_t* p) {
    return {load_le<uint32_t>(p), load_le<uint64_t>(p + 4)};
  }
  void write(uint8_t* p) const {
    store_le<uint32_t>(p, nanoseconds_raw);
    store_le<uint64_t>(p + 4, seconds_raw);
  }

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

inline void Timestamp::set_from_systemtime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) {
    nanoseconds_raw = 0;
    seconds_raw = 0;
    return;
  }
  seconds_raw = static_cast<uint64_t>(ns / 1'000'000'000);
  nanoseconds_raw = static_cast<uint32_t>(ns % 1'000'000'000);
}

inline std::chrono::system_clock::time_point Timestamp::to_systemtime() const {
  using Ns = std::chrono::nanoseconds;
  // system_clock counts nanoseconds in 64 bits: about 292 years from the epoch.
  constexpr uint64_t kClockMaxSeconds =
      static_cast<uint64_t>(std::numeric_limits<Ns::rep>::max() / 1'000'000'000) - 1;
  uint64_t s = seconds() > kClockMaxSeconds ? kClockMaxSeconds : seconds();
  return std::chrono::system_clock::time_point(
      Ns(static_cast<int64_t>(s) * 1'000'000'000 + static_cast<int64_t>(this->nanoseconds())));
}

}  // namespace orvane::protocol
