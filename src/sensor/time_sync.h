// Host-sensor time synchronisation.
//
// The sensor stamps its data with the FPGA's clock. Each synchronisation cycle clears the FPGA's
// correction register, seeds the FPGA clock from the host wall clock, measures the remaining
// difference five times with reads of the FPGA clock bracketed by host clock readings (keeping
// the read with the shortest round trip), writes that offset into the FPGA's correction register
// and records it. TimeSyncManager keeps the recent measurements and grades them (SyncQuality);
// run_sync_loop is the task that runs a cycle at every wake-up of the progress notifier and
// publishes TimeSyncState.
//
// FPGA time format: 12 bytes little-endian, the nanoseconds within the second (32 bits) then
// the seconds since the Unix epoch (64 bits); as an integer, seconds * 2^32 + nanoseconds.
// Offset sign: offset = host time - FPGA time (positive: the FPGA clock is behind).
//
// Threads: a TimeSyncManager belongs to one task (not synchronised). The published state is a
// SharedState<TimeSyncState> that the task replaces whole and readers copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "sensor/int128.h"
#include "sensor/progress_notifier.h"
#include "sensor/register_io.h"
#include "sensor/shared_state.h"
#include "support/error.h"

namespace orvane::sensor {

// Verdict on the alignment, worst to best; the value is the discriminant.
enum class SyncQuality : uint8_t {
  Unsynced = 0,   // no measurement, or the last one is older than 5 s
  Poor = 1,       // |offset| > 1 ms
  Fair = 2,       // 100.001 µs ... 1 ms
  Good = 3,       // 1.001 µs ... 100 µs
  Excellent = 4,  // 0 ... 1 µs
};
std::string_view sync_quality_name(SyncQuality q);  // "Excellent"
// The grade of a fresh measurement with this offset.
SyncQuality quality_for_offset(int64_t offset_ns);

struct TimeSyncState {
  SyncQuality quality = SyncQuality::Unsynced;
  bool valid = false;         // a measurement exists and is fresh
  int64_t offset_ns = 0;      // last recorded offset, saturated to 64 bits
  int64_t round_trip_ns = 0;  // its round trip, saturated
  int64_t jitter_ns = 0;      // population standard deviation of the window, rounded
  uint32_t sample_count = 0;  // offsets in the window
  uint64_t age_ms = std::numeric_limits<uint64_t>::max();  // since the last record; max: never

  friend bool operator==(const TimeSyncState&, const TimeSyncState&) = default;
};

// One bracketed measurement.
struct OffsetSample {
  i128 offset_ns = 0;
  i128 round_trip_ns = 0;
};

// FPGA time of host nanoseconds since the epoch: floor(ns / 1e9) * 2^32 + (ns mod 1e9).
u128 unix_ns_to_fpga_time(i128 ns);
// The value's little-endian bytes, truncated or zero-padded to `length`.
std::vector<uint8_t> u128_to_le_bytes(u128 value, size_t length);
// The first (at most 16) bytes as a little-endian unsigned integer.
u128 le_bytes_to_u128(std::span<const uint8_t> bytes);
// Two's complement little-endian bytes of `offset`, truncated, or padded with 0xFF (negative)
// or 0x00 to `length`.
std::vector<uint8_t> offset_ns_to_le_bytes(i128 offset, size_t length);

// The offset and round trip of a timed read of the FPGA clock: host midpoint minus FPGA time.
// Fails on a host time of 0 (clock before the epoch) or a negative round trip.
Result<OffsetSample> offset_from_timed_read(const TimedRead& read);
// The sample with the smallest round trip (the earliest of equals). `samples` is not empty.
OffsetSample best_of(std::span<const OffsetSample> samples);

class TimeSyncManager {
 public:
  static constexpr size_t kWindowSize = 32;
  static constexpr size_t kSamplesPerSync = 5;
  static constexpr std::chrono::seconds kStaleAfter{5};
  static constexpr size_t kTimeRegisterBytes = 12;
  static constexpr size_t kOffsetRegisterBytes = 12;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` is the monotonic clock that ages measurements (tests pass their own).
  explicit TimeSyncManager(RegisterIoHandle io, Clock clock = std::chrono::steady_clock::now);

  // One measurement: a timed read (10 attempts) of the FPGA clock.
  asio::awaitable<Result<OffsetSample>> bracketed_offset();
  // Writes the correction register.
  asio::awaitable<Result<void>> write_offset(i128 offset_ns);
  // One synchronisation cycle; records the result on success, nothing on failure.
  asio::awaitable<Result<void>> sync_once();

  void record(i128 offset_ns, i128 round_trip_ns);
  TimeSyncState state() const;

 private:
  RegisterIoHandle io_;
  Clock clock_;
  std::optional<OffsetSample> last_;
  std::optional<std::chrono::steady_clock::time_point> last_update_;
  std::deque<i128> window_;
};

// The time-sync task: waits for a notifier wake-up or the 1-second tick; a wake-up runs one
// cycle; both publish state() into `shared`. A failing cycle logs one warning and then stays
// silent until a cycle succeeds again ("time-sync recovered"). Runs until cancelled.
asio::awaitable<void> run_sync_loop(TimeSyncManager manager,
                                    std::shared_ptr<ProgressNotifier> notifier,
                                    std::shared_ptr<SharedState<TimeSyncState>> shared);

}  // namespace orvane::sensor
