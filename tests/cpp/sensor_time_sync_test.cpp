// Time synchronisation: conversions, grading of measurements, and the sync task against a fake
// FPGA clock.

// Asio's allocation pair must not depend on what a file included first (see CMakeLists.txt):
// included before any standard header, it must still pick aligned_alloc + free. Otherwise a
// coroutine frame allocated in one file and freed in another is an alloc-dealloc mismatch.
#include <asio/detail/config.hpp>
// Keep this check directly below the config header. After the standard includes it could pass
// merely because one of them had already been read.
static_assert(ASIO_HAS_STD_ALIGNED_ALLOC, "AsioAllocatesAndFreesFramesWithTheSamePairInEveryFile");

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_fpga.h"
#include "sensor/time_sync.h"
#include "support/log_capture.h"
#include "support/sensor_runtime.h"

namespace orvane::sensor {
namespace {

using namespace std::chrono_literals;
using testing::FakeFpga;
using testing::LogCapture;
using testing::TestRuntime;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// One second in the FPGA's time format, which holds whole seconds from bit 32 upwards and the
// nanoseconds in the low 32 bits.
constexpr u128 k2p32 = static_cast<u128>(1) << 32;

TEST(TimeConversions, FpgaTimeFormat) {
  // 1.5 s splits into 1 second and 500,000,000 ns. The format is not a plain nanosecond count, so
  // two such values must be converted before they are subtracted.
  EXPECT_TRUE(unix_ns_to_fpga_time(1'500'000'000) == k2p32 + 500'000'000);
  EXPECT_TRUE(unix_ns_to_fpga_time(0) == 0);
  // Before the epoch: seconds round towards minus infinity, nanoseconds stay non-negative.
  EXPECT_TRUE(unix_ns_to_fpga_time(-1) ==
              static_cast<u128>(static_cast<i128>(-1) * (1LL << 32)) + 999'999'999);

  Bytes b = u128_to_le_bytes(unix_ns_to_fpga_time(1'500'000'000), 12);
  EXPECT_EQ(b, (Bytes{0x00, 0x65, 0xCD, 0x1D, 1, 0, 0, 0, 0, 0, 0, 0}));  // 500,000,000 then 1
  EXPECT_EQ(u128_to_le_bytes(0x0102, 1), Bytes{0x02});                    // truncated
  // Asking for more than the 16 bytes of a u128 pads with zeros instead of reading past the value.
  EXPECT_EQ(u128_to_le_bytes(0x0102, 18), ([] {
              Bytes v(18, 0);
              v[0] = 0x02;
              v[1] = 0x01;
              return v;
            }()));

  EXPECT_TRUE(le_bytes_to_u128(b) == k2p32 + 500'000'000);
  EXPECT_TRUE(le_bytes_to_u128(Bytes{0x34, 0x12}) == 0x1234);
  EXPECT_TRUE(le_bytes_to_u128(Bytes(20, 0xFF)) == ~static_cast<u128>(0));  // first 16 only

  // Offsets, unlike clock times, are encoded as one signed nanosecond count in two's complement. A
  // negative offset therefore fills the upper bytes with 0xFF, including those past the sixteenth.
  EXPECT_EQ(offset_ns_to_le_bytes(-1, 12), Bytes(12, 0xFF));
  EXPECT_EQ(offset_ns_to_le_bytes(1, 12), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(offset_ns_to_le_bytes(-2, 18), ([] {
              Bytes v(18, 0xFF);
              v[0] = 0xFE;
              return v;
            }()));
  // -256 ends in the bytes 0x00 0xFF, low byte first, so cutting to two bytes keeps the value
  // intact.
  EXPECT_EQ(offset_ns_to_le_bytes(-256, 2), (Bytes{0x00, 0xFF}));
}

TEST(TimeConversions, OffsetFromATimedRead) {
  // Host sent at 1,000 ns and received at 1,400 ns past second 7; the FPGA read 7 s + 1,100 ns.
  const u128 base = static_cast<u128>(7) * 1'000'000'000;
  // Host times are plain nanoseconds while the register holds the split format, hence 7 * k2p32
  // here against 7,000,000,000 in `base`. The offset is host minus FPGA, so a positive result
  // means the FPGA is behind. Using the midpoint assumes that both directions took equally long.
  TimedRead read{base + 1'000, base + 1'400, u128_to_le_bytes((7 * k2p32) + 1'100, 12)};
  auto sample = offset_from_timed_read(read);
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->offset_ns == 100);  // midpoint 1,200 - 1,100
  EXPECT_TRUE(sample->round_trip_ns == 400);

  // A send time of 0 stands for a host clock that could not be read, so it must give an error and
  // not a huge offset.
  read.host_send_ns = 0;
  EXPECT_EQ(offset_from_timed_read(read).error().message(),
            "host clock unavailable during timed read (pre-epoch)");
  // The host clock now appears to run backwards, from 1,405 to 1,400 ns. The midpoint would be
  // meaningless, so the read is rejected.
  read.host_send_ns = base + 1'405;
  EXPECT_EQ(offset_from_timed_read(read).error().message(),
            "non-monotonic host clock during timed read (round-trip -5 ns)");
}

TEST(TimeConversions, BestOfFiveKeepsTheShortestRoundTripEarliestFirst) {
  const OffsetSample samples[] = {{1, 900}, {2, 400}, {3, 400}, {4, 700}, {5, 500}};
  // Samples 2 and 3 tie at 400 ns and the earlier one is kept. A short round trip leaves less room
  // for error in the midpoint.
  EXPECT_TRUE(best_of(samples).offset_ns == 2);
}

// Tests the bookkeeping of TimeSyncManager without network traffic: measurements are put in with
// record and read back through state, on a clock the test moves by hand. The member order matters,
// since the actor needs the io_context, and the manager needs both the actor's handle and the
// clock value.
class TimeSyncStateTest : public ::testing::Test {
 protected:
  asio::io_context idle_;  // never run: the manager's register access is not used here
  std::pair<RegisterIoHandle, TaskHandle> actor_ =
      spawn_on(idle_.get_executor(), "127.0.0.1:0", "127.0.0.1:9");
  Clock::time_point now_{};
  TimeSyncManager manager_{actor_.first, [this] { return now_; }};
};

TEST_F(TimeSyncStateTest, NothingRecordedIsUnsynced) {
  TimeSyncState s = manager_.state();
  EXPECT_EQ(s, TimeSyncState{});
  EXPECT_EQ(s.quality, SyncQuality::Unsynced);
  EXPECT_FALSE(s.valid);
  // The largest possible age stands for "never measured", so a caller that only compares ages does
  // not mistake it for a fresh value.
  EXPECT_EQ(s.age_ms, std::numeric_limits<uint64_t>::max());
}

TEST_F(TimeSyncStateTest, QualityBoundaries) {
  struct Case {
    int64_t offset;
    SyncQuality quality;
  };
  // Grades depend on the size of the offset, not its sign, and each limit belongs to the better
  // grade. The lowest int64_t is included because its absolute value does not fit into the same
  // type, so simply negating it would overflow.
  const Case cases[] = {
      {0, SyncQuality::Excellent},
      {1'000, SyncQuality::Excellent},
      {-500, SyncQuality::Excellent},
      {-1'000, SyncQuality::Excellent},
      {1'001, SyncQuality::Good},
      {100'000, SyncQuality::Good},
      {100'001, SyncQuality::Fair},
      {1'000'000, SyncQuality::Fair},
      {1'000'001, SyncQuality::Poor},
      {-1'000'001, SyncQuality::Poor},
      {std::numeric_limits<int64_t>::min(), SyncQuality::Poor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // The rows share one manager, so earlier offsets stay in its window. That the checks still
    // hold shows that offset and quality come from the latest record and not from an average.
    manager_.record(c.offset, 300);
    TimeSyncState s = manager_.state();
    EXPECT_EQ(s.quality, c.quality);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.offset_ns, c.offset);
    EXPECT_EQ(s.round_trip_ns, 300);
  }
}

TEST_F(TimeSyncStateTest, JitterAndWindow) {
  manager_.record(100, 10);
  EXPECT_EQ(manager_.state().jitter_ns, 0);  // a single offset
  manager_.record(300, 10);
  // The mean of 100 and 300 is 200 and both lie 100 away from it. A deviation that divides by n -
  // 1 would give 141 instead.
  EXPECT_EQ(manager_.state().jitter_ns, 100);
  EXPECT_EQ(manager_.state().sample_count, 2u);
  // After 40 more records only the last 32 count: the eight old 1 ms offsets no longer widen
  // the jitter.
  for (int i = 0; i < 8; ++i) manager_.record(1'000'000, 10);
  for (int i = 0; i < 32; ++i) manager_.record(i % 2 ? 10 : -10, 10);
  EXPECT_EQ(manager_.state().sample_count, 32u);
  // The last 32 offsets alternate between 10 and -10, so their mean is 0 and each is 10 away from
  // it. One leftover 1 ms offset would raise this by orders of magnitude.
  EXPECT_EQ(manager_.state().jitter_ns, 10);
}

TEST_F(TimeSyncStateTest, MeasurementsGoStaleAfterFiveSeconds) {
  manager_.record(50'000, 2'000);
  now_ += 5s;
  EXPECT_TRUE(manager_.state().valid);  // at most 5 s old is fresh
  EXPECT_EQ(manager_.state().age_ms, 5000u);
  // The age is now 6.00025 s and is cut to whole milliseconds, giving 6000. The old offset stays
  // readable, so callers have to look at `valid` before using it.
  now_ += 1s + 250us;
  TimeSyncState s = manager_.state();
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(s.quality, SyncQuality::Unsynced);
  EXPECT_EQ(s.offset_ns, 50'000);
  EXPECT_EQ(s.age_ms, 6000u);
  manager_.record(50'000, 2'000);
  EXPECT_EQ(manager_.state().quality, SyncQuality::Good);
}

TEST_F(TimeSyncStateTest, SaturatesToSixtyFourBits) {
  const i128 huge = static_cast<i128>(1) << 100;
  // Both values are far beyond 64 bits. They must stop at the limits with their sign kept, since
  // dropping the upper bits of 2^100 would leave 0, which looks like a perfect measurement.
  manager_.record(-huge, huge);
  EXPECT_EQ(manager_.state().offset_ns, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(manager_.state().round_trip_ns, std::numeric_limits<int64_t>::max());
}

TEST(ProgressNotifier, BurstsCoalesceIntoOnePermit) {
  asio::io_context ctx;
  ProgressNotifier n(ctx.get_executor());
  EXPECT_FALSE(n.try_acquire());
  // The notifier remembers that something happened, not how often. Five progress reports during
  // one sync cycle lead to one further cycle, not five.
  for (int i = 0; i < 5; ++i) n.notify_one();
  EXPECT_TRUE(n.try_acquire());
  EXPECT_FALSE(n.try_acquire());
}

// A fake FPGA whose clock runs `behind` the host wall clock, answering reads of
// internal_sys_time.
FakeFpga::Script fpga_clock_behind(std::chrono::nanoseconds behind) {
  // The delay is captured by value because the script outlives this call. Only reads of address
  // 0x1100 are answered; for other packets, the writes among them, the reply list stays empty. The
  // host clock is read anew for each request, so the fake clock keeps running.
  return [behind](const FakeFpga::Received& r) {
    std::vector<FakeFpga::Reply> out;
    if (r.packet && r.packet->opcode == 1 && r.packet->header.address == 0x1100) {
      i128 now = static_cast<i128>(host_now_ns()) - behind.count();
      out.push_back({FakeFpga::response(r.packet->header.sequence_id,
                                        u128_to_le_bytes(unix_ns_to_fpga_time(now), 12))});
    }
    return out;
  };
}

// Runs the real sync loop on top of a real register actor and gives the test both ends: the
// notifier that triggers a cycle and the shared state where results appear. The runtime passed in
// must outlive this object, since the destructor still waits for both tasks.
struct SyncLoop {
  explicit SyncLoop(TestRuntime& rt, const std::string& target) {
    auto [io, actor] = spawn_on(rt.executor(), "127.0.0.1:0", target);
    actor_task = actor;
    notifier = std::make_shared<ProgressNotifier>(rt.executor());
    shared = std::make_shared<SharedState<TimeSyncState>>();
    task = spawn_task(rt.executor(), run_sync_loop(TimeSyncManager(io), notifier, shared),
                      "time sync");
  }
  ~SyncLoop() {
    // The sync loop sends its requests through the actor, so it is stopped and joined first.
    task.abort();
    EXPECT_TRUE(task.join(2s));
    actor_task.abort();
    EXPECT_TRUE(actor_task.join(2s));
  }
  // Waits until the published state satisfies `pred`.
  template <typename Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = 3s) {
    auto deadline = Clock::now() + timeout;
    // The state is polled because the loop publishes from another thread. The condition is tested
    // before the deadline, so a state that already fits succeeds without sleeping.
    while (!pred(shared->load())) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  TaskHandle actor_task;
  TaskHandle task;
  std::shared_ptr<ProgressNotifier> notifier;
  std::shared_ptr<SharedState<TimeSyncState>> shared;
};

TEST(TimeSyncLoop, ACycleClearsSeedsMeasuresAndCorrects) {
  FakeFpga fpga(fpga_clock_behind(3ms));
  TestRuntime rt;
  LogCapture logs;
  SyncLoop loop(rt, fpga.address());
  // A single notification is to produce a single cycle, which the exact datagram count below
  // relies on.
  loop.notifier->notify_one();
  ASSERT_TRUE(loop.wait_for([](const TimeSyncState& s) { return s.sample_count == 1; }));
  TimeSyncState s = loop.shared->load();
  EXPECT_TRUE(s.valid);
  // The fake clock is 3 ms behind, so the offset is about +3,000,000 ns. Scheduling delays shift
  // it a little, hence the tolerance of 1 ms.
  EXPECT_NEAR(static_cast<double>(s.offset_ns), 3e6, 1e6);
  EXPECT_EQ(s.quality, quality_for_offset(s.offset_ns));
  EXPECT_GT(s.round_trip_ns, 0);
  EXPECT_TRUE(logs.contains("Time-sync task started"));

  // Seeing the published state does not prove that the last datagram has arrived. Eight are due:
  // clear, seed, five reads and the final correction.
  ASSERT_TRUE(fpga.wait_for(8));
  auto sent = fpga.received();
  ASSERT_EQ(sent.size(), 8u);
  auto write_to = [&](size_t i, uint16_t address) {
    EXPECT_EQ(sent[i].packet->opcode, 2) << i;
    EXPECT_EQ(sent[i].packet->header.address, address) << i;
    return std::get<protocol::WriteRequest>(sent[i].packet->payload).bytes;
  };
  EXPECT_EQ(write_to(0, 0x1200), Bytes(12, 0));  // correction cleared
  // Seeded with the host clock at that moment.
  const u128 seed = le_bytes_to_u128(write_to(1, 0x1000));
  // Undoes the split format: the upper part is whole seconds, the low 32 bits are nanoseconds.
  const i128 seed_ns = static_cast<i128>(seed >> 32) * 1'000'000'000 + (seed & 0xFFFFFFFF);
  const i128 sent_ns = static_cast<i128>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  EXPECT_LT(sent_ns - seed_ns, static_cast<i128>(2'000'000'000));
  for (size_t i = 2; i < 7; ++i) {
    EXPECT_EQ(sent[i].packet->opcode, 1);
    EXPECT_EQ(sent[i].packet->header.address, 0x1100);
  }
  // The correction written must equal the published offset, which shows that both stem from the
  // same chosen sample.
  EXPECT_EQ(write_to(7, 0x1200), offset_ns_to_le_bytes(s.offset_ns, 12));
}

TEST(TimeSyncLoop, FailuresAreReportedOnceUntilRecovery) {
  auto fpga = std::make_unique<FakeFpga>(fpga_clock_behind(0ns));
  const uint16_t port = fpga->port();
  // The fake was created first only to obtain a port number that is known to be free.
  fpga->close();  // the FPGA port refuses: every cycle fails at once
  TestRuntime rt;
  LogCapture logs;
  SyncLoop loop(rt, "127.0.0.1:" + std::to_string(port));
  // Before any measurement the 1-second tick publishes the unsynced state.
  TimeSyncState marker;
  // The initial state already equals the unsynced one, so without this marker the wait below would
  // succeed before the loop had published anything.
  marker.quality = SyncQuality::Excellent;
  loop.shared->store(marker);
  ASSERT_TRUE(loop.wait_for([](const TimeSyncState& s) { return s == TimeSyncState{}; }, 2s));

  for (int i = 0; i < 4; ++i) {
    loop.notifier->notify_one();
    // The pause lets each notification start a cycle of its own; sent back to back they would
    // merge into one permit and prove little about repeated failures.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(logs.count("time-sync update failed (silencing until recovery): "), 1u);
  EXPECT_EQ(loop.shared->load().sample_count, 0u);

  // It must take over the same port, because the actor's target address was fixed when the loop
  // started.
  fpga = std::make_unique<FakeFpga>(fpga_clock_behind(0ns), port);
  ASSERT_TRUE(fpga->ok());
  // Keeps triggering cycles until one succeeds, for about one second at most, since the loop may
  // need more than one attempt after the port opens.
  for (int i = 0; i < 50 && !logs.contains("time-sync recovered"); ++i) {
    loop.notifier->notify_one();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(logs.count("time-sync recovered"), 1u);
  EXPECT_TRUE(loop.wait_for([](const TimeSyncState& s) { return s.valid; }));
  // Still one failure message in total, so recovery did not bring a second report.
  EXPECT_EQ(logs.count("time-sync update failed"), 1u);
}

}  // namespace
}  // namespace orvane::sensor
