/*
 * Keeps the sensor's clock aligned with the host's and publishes how good the alignment is. Each
 * notification makes run_sync_loop() call sync_once(), which clears the old offset, seeds the
 * device clock, takes several timed reads and writes back the offset from the read with the
 * shortest round trip. The result goes into the manager's history, from which state() derives age,
 * quality and jitter. A one-second tick republishes that state between syncs so that its age keeps
 * moving.
 */
#include "sensor/time_sync.h"

#include <array>
#include <cmath>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/registers.h"
#include "support/logging.h"

namespace orvane::sensor {

namespace {

constinit log::Logger kLog("halvex_time_sync::sync_loop");

constexpr i128 kNsPerSecond = 1'000'000'000;
constexpr auto kTick = std::chrono::seconds(1);

asio::awaitable<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::string_view sync_quality_name(SyncQuality q) {
  switch (q) {
    case SyncQuality::Unsynced:
      return "Unsynced";
    case SyncQuality::Poor:
      return "Poor";
    case SyncQuality::Fair:
      return "Fair";
    case SyncQuality::Good:
      return "Good";
    case SyncQuality::Excellent:
      return "Excellent";
  }
  return "Unsynced";
}

SyncQuality quality_for_offset(int64_t offset_ns) {
  // Magnitude without overflow for the minimum value.
  const u128 magnitude = offset_ns < 0 ? static_cast<u128>(-static_cast<i128>(offset_ns))
                                       : static_cast<u128>(offset_ns);
  // The limits are inclusive and ignore the sign: -100,000 ns is Good and 100,001 ns is Fair.
  // Unsynced is not produced here; state() assigns it when the measurement is stale.
  if (magnitude <= 1'000) return SyncQuality::Excellent;
  if (magnitude <= 100'000) return SyncQuality::Good;
  if (magnitude <= 1'000'000) return SyncQuality::Fair;
  return SyncQuality::Poor;
}

// Device time holds whole seconds from bit 32 up and nanoseconds, not a binary fraction, in the
// low 32 bits. 1,500,000,000 ns becomes (1 << 32) + 500,000,000.
u128 unix_ns_to_fpga_time(i128 ns) {
  i128 seconds = ns / kNsPerSecond;
  i128 nanos = ns % kNsPerSecond;
  // Division truncates toward zero, so a negative time needs a borrow: -1 ns becomes second -1
  // plus 999,999,999 ns.
  if (nanos < 0) {
    nanos += kNsPerSecond;
    seconds -= 1;
  }
  return (static_cast<u128>(seconds) << 32) + static_cast<u128>(nanos);
}

std::vector<uint8_t> u128_to_le_bytes(u128 value, size_t length) {
  std::vector<uint8_t> out(length, 0);
  // The bound of 16 keeps the shift below 128 bits, where it would be undefined. Longer outputs
  // stay zero-padded and shorter ones lose the high bytes.
  for (size_t i = 0; i < length && i < 16; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return out;
}

u128 le_bytes_to_u128(std::span<const uint8_t> bytes) {
  u128 v = 0;
  for (size_t i = 0; i < bytes.size() && i < 16; ++i) v |= static_cast<u128>(bytes[i]) << (8 * i);
  return v;
}

std::vector<uint8_t> offset_ns_to_le_bytes(i128 offset, size_t length) {
  // Prefilling with the sign byte extends a negative offset beyond 16 bytes: -2 is FE followed by
  // FF in all remaining bytes.
  std::vector<uint8_t> out(length, offset < 0 ? 0xFF : 0x00);
  const auto bits = static_cast<u128>(offset);
  for (size_t i = 0; i < length && i < 16; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
  return out;
}

// Assumes the device read its clock halfway through the round trip, so the error is at most half
// of it. With send 1000, receive 1400 and device time 900, the midpoint is 1200, the offset +300
// and the round trip 400; a positive offset means the device is behind.
Result<OffsetSample> offset_from_timed_read(const TimedRead& read) {
  const u128 fpga = le_bytes_to_u128(read.bytes);
  const i128 fpga_ns =
      static_cast<i128>(fpga >> 32) * kNsPerSecond + static_cast<i128>(fpga & 0xFFFF'FFFFu);
  const u128 s = read.host_send_ns;
  const u128 r = read.host_recv_ns;
  if (s == 0 || r == 0) return fail("host clock unavailable during timed read (pre-epoch)");
  const i128 round_trip = static_cast<i128>(r) - static_cast<i128>(s);
  if (round_trip < 0) {
    return fail("non-monotonic host clock during timed read (round-trip {} ns)",
                to_string(round_trip));
  }
  // The round-trip check above guarantees r >= s, so this unsigned subtraction cannot wrap.
  const u128 midpoint = s + (r - s) / 2;  // floor((s + r) / 2) without overflow
  return OffsetSample{static_cast<i128>(midpoint) - fpga_ns, round_trip};
}

// Needs at least one sample. The shortest round trip leaves the least room for midpoint error, and
// on a tie the earlier sample wins.
OffsetSample best_of(std::span<const OffsetSample> samples) {
  OffsetSample best = samples.front();
  for (const auto& s : samples.subspan(1)) {
    if (s.round_trip_ns < best.round_trip_ns) best = s;
  }
  return best;
}

TimeSyncManager::TimeSyncManager(RegisterIoHandle io, Clock clock)
    : io_(std::move(io)), clock_(std::move(clock)) {}

asio::awaitable<Result<OffsetSample>> TimeSyncManager::bracketed_offset() {
  auto read_op = io_.read_timed(protocol::registers::kInternalSysTime);
  auto read = co_await std::move(read_op);
  if (!read) co_return fail(std::move(read.error()));
  co_return offset_from_timed_read(*read);
}

asio::awaitable<Result<void>> TimeSyncManager::write_offset(i128 offset_ns) {
  auto write_op = io_.write(protocol::registers::kTimeOffset,
                            offset_ns_to_le_bytes(offset_ns, kOffsetRegisterBytes));
  co_return co_await std::move(write_op);
}

// The order matters: the old offset is cleared first so that it is not in force while the new one
// is measured. Any failure returns before record(), so the previous measurement stays in place and
// simply ages.
asio::awaitable<Result<void>> TimeSyncManager::sync_once() {
  auto cleared = co_await write_offset(0);
  if (!cleared) co_return cleared;

  // Taken after the clearing write has finished, so that its delay does not end up in the seed.
  // The delay of the seeding write itself remains, and the samples below measure it.
  const u128 now = host_now_ns();
  auto seed_op =
      io_.write(protocol::registers::kSetSysTime,
                u128_to_le_bytes(unix_ns_to_fpga_time(static_cast<i128>(now)), kTimeRegisterBytes));
  auto seeded = co_await std::move(seed_op);
  if (!seeded) co_return seeded;

  std::array<OffsetSample, kSamplesPerSync> samples{};
  for (auto& sample : samples) {
    auto measured = co_await bracketed_offset();
    if (!measured) co_return fail(std::move(measured.error()));
    sample = *measured;
  }
  const OffsetSample best = best_of(samples);

  auto corrected = co_await write_offset(best.offset_ns);
  if (!corrected) co_return corrected;
  record(best.offset_ns, best.round_trip_ns);
  co_return Result<void>{};
}

void TimeSyncManager::record(i128 offset_ns, i128 round_trip_ns) {
  last_ = OffsetSample{offset_ns, round_trip_ns};
  last_update_ = clock_();
  window_.push_back(offset_ns);
  if (window_.size() > kWindowSize) window_.pop_front();
}

TimeSyncState TimeSyncManager::state() const {
  TimeSyncState s;
  // Before the first successful sync the default state is returned.
  if (!last_ || !last_update_) return s;
  s.offset_ns = saturate_i64(last_->offset_ns);
  s.round_trip_ns = saturate_i64(last_->round_trip_ns);

  auto age = clock_() - *last_update_;
  // The clock is supplied by the caller; a negative age would turn into a huge number in the
  // unsigned conversion below.
  if (age < std::chrono::steady_clock::duration::zero()) age = {};
  const auto age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
  s.age_ms = static_cast<uint64_t>(age_ms);
  s.valid = age <= kStaleAfter;
  s.quality = s.valid ? quality_for_offset(s.offset_ns) : SyncQuality::Unsynced;

  s.sample_count = static_cast<uint32_t>(window_.size());
  // Jitter is the standard deviation over the window, dividing by n: offsets 100 and 300 have mean
  // 200 and jitter 100. A single sample has no spread to report.
  if (window_.size() >= 2) {
    double sum = 0;
    for (i128 x : window_) sum += static_cast<double>(x);
    const double n = static_cast<double>(window_.size());
    const double mean = sum / n;
    double squares = 0;
    for (i128 x : window_) {
      const double d = static_cast<double>(x) - mean;
      squares += d * d;
    }
    const double jitter = std::round(std::sqrt(squares / n));
    // Converting a double beyond the int64_t range is undefined, so values near the limit are
    // clamped first.
    s.jitter_ns =
        jitter >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(jitter);
  }
  return s;
}

asio::awaitable<void> run_sync_loop(TimeSyncManager manager,
                                    std::shared_ptr<ProgressNotifier> notifier,
                                    std::shared_ptr<SharedState<TimeSyncState>> shared) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  kLog.info("Time-sync task started");
  bool silenced = false;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    // The deadline is absolute, so a notification that wakes the loop early does not postpone the
    // tick.
    tick.expires_at(next_tick);
    auto wait_op = notifier->wait() || tick.async_wait(kTuple);
    auto woke = co_await std::move(wait_op);
    // The timer reports its error as a value, so a cancelled wait can look like a normal wake-up;
    // without this check an aborted task could start another sync.
    if (co_await is_cancelled()) co_return;
    // Index 1 is the second operand of ||, the timer; index 0 is the notifier.
    if (woke.index() == 1) {
      // The tick: nothing measured, but the published state ages visibly.
      next_tick += kTick;
      const auto now = std::chrono::steady_clock::now();
      // After a long sync the missed ticks are skipped rather than fired in a burst.
      if (next_tick <= now) next_tick = now + kTick;
      shared->store(manager.state());
      continue;
    }
    auto synced = co_await manager.sync_once();
    if (co_await is_cancelled()) co_return;
    if (!synced) {
      // One warning covers a whole run of failures; the flag is reset at the next success.
      if (!silenced) {
        kLog.warn("time-sync update failed (silencing until recovery): {:#}", synced.error());
        silenced = true;
      }
    } else if (silenced) {
      kLog.info("time-sync recovered");
      silenced = false;
    }
    // Published after a failure as well, so readers see the last good measurement grow old.
    shared->store(manager.state());
  }
}

}  // namespace orvane::sensor
