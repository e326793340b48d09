// Sensor control end to end against the Halvex emulator on loopback: SDL commands confirmed
// from real heartbeats, time synchronisation of a drifting FPGA clock, comms health, and the
// push-destination write.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/push_destination.h"
#include "protocol/packet.h"
#include "sensor/comms_monitor.h"
#include "sensor/sdl_manager.h"
#include "sensor/time_sync.h"
#include "sim/halvex_sim.h"
#include "support/log_capture.h"
#include "support/sanitizer.h"
#include "support/sensor_runtime.h"

namespace orvane::sensor {
namespace {

using namespace std::chrono_literals;
using protocol::SdlCommand;
using protocol::SdlState;
using testing::TestRuntime;
using Clock = std::chrono::steady_clock;

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t timestamp_ns(const protocol::Timestamp& t) {
  return static_cast<int64_t>(t.seconds()) * 1'000'000'000 + t.nanoseconds();
}

// Receives the emulator's stream on a loopback socket, keeps the latest sensor state (as the
// pipeline does), raises the progress notifier on every heartbeat, and records how far each
// peaks block's time stamp is from the host clock at arrival.
class StreamListener {
 public:
  explicit StreamListener(std::shared_ptr<ProgressNotifier> notifier = nullptr)
      : notifier_(std::move(notifier)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Arrival times from the kernel, so that a busy test thread does not add its own delay.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    int rcvbuf = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~StreamListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<SharedState<SensorStateRawV1>> state() const { return state_; }
  uint64_t heartbeats() const { return heartbeats_.load(); }
  uint64_t peaks() const { return peaks_.load(); }
  // Arrival time minus time stamp (ns) of the streamed peaks blocks received since
  // `since_wall_ns`.
  std::vector<int64_t> peak_lags(int64_t since_wall_ns) const {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (auto [at, lag] : lags_) {
      if (at >= since_wall_ns) out.push_back(lag);
    }
    return out;
  }
  template <typename Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  void loop() {
    std::vector<uint8_t> buf(2048);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[64];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &msg, 0);
      int64_t at = wall_ns();
      if (n <= 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          at = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        }
      }
      auto packet = protocol::HalvexUdpPacket::parse({buf.data(), static_cast<size_t>(n)});
      if (!packet) continue;
      if (auto* hb = std::get_if<protocol::HeartbeatMessage>(&packet->payload)) {
        state_->store(SensorStateRawV1::from_heartbeat(*hb, hb->total_frame_count()));
        heartbeats_++;
        if (notifier_) notifier_->notify_one();
      } else if (auto* pk = std::get_if<protocol::PeaksMessage>(&packet->payload)) {
        peaks_++;
        std::lock_guard lock(mu_);
        lags_.emplace_back(at, at - timestamp_ns(pk->timestamp()));
      }
    }
  }

  std::shared_ptr<ProgressNotifier> notifier_;
  std::shared_ptr<SharedState<SensorStateRawV1>> state_ =
      std::make_shared<SharedState<SensorStateRawV1>>();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> heartbeats_{0};
  std::atomic<uint64_t> peaks_{0};
  mutable std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> lags_;  // (arrival, lag), guarded by mu_
  std::thread thread_;
};

sim::HalvexSimConfig sim_config(SdlState initial, const StreamListener* listener) {
  sim::HalvexSimConfig c;
  c.control_addr = "127.0.0.1:0";
  if (listener != nullptr) c.stream_to = listener->address();
  c.initial_state = initial;
  c.rate = 1.0;  // real time: the FPGA clock runs with the host's
  c.batch_interval = 200us;
  return c;
}

std::unique_ptr<sim::HalvexSim> start_sim(const sim::HalvexSimConfig& c) {
  auto s = sim::HalvexSim::start(c);
  EXPECT_TRUE(s) << s.error().chain();
  return s ? std::move(*s) : nullptr;
}

// The blocking send of the client faces: send, then poll every 10 ms with the latest state.
SdlStatus send_blocking(SdlManager& sdl, const SdlCommand& c, const StreamListener& stream,
                        std::chrono::milliseconds limit = 5s) {
  auto latest = stream.state();
  SdlStatus s = sdl.send_orchestrated(c, latest->load().heartbeat_frame_counter);
  const auto deadline = Clock::now() + limit;
  while (s == SdlStatus::Pending && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    s = sdl.poll(latest->load());
  }
  return s;
}

SdlCommand point_cloud_command() {
  SdlCommand c;
  EXPECT_TRUE(c.configure(SdlState::PointCloud, protocol::SdlRampLength::V16_384us, 10.0f, 45.0f,
                          0.0f, 6.0f));
  return c;
}

struct Actor {
  Actor(TestRuntime& rt, const sim::HalvexSim& sim) {
    auto [h, t] = spawn(rt.executor(), sim.control_endpoint().to_string());
    io.emplace(std::move(h));
    task = t;
  }
  ~Actor() {
    task.abort();
    EXPECT_TRUE(task.join(2s));
  }
  std::optional<RegisterIoHandle> io;
  TaskHandle task;
};

TEST(SensorControlE2e, PointCloudThroughOrchestratedSendStartsTheStream) {
  StreamListener stream;
  auto sim = start_sim(sim_config(SdlState::Idle, &stream));
  ASSERT_TRUE(sim);
  TestRuntime rt;
  Actor actor(rt, *sim);
  ASSERT_TRUE(stream.wait_until([&] { return stream.heartbeats() >= 1; }, 2s));
  EXPECT_EQ(stream.peaks(), 0u);  // idle: heartbeats only

  auto sdl = SdlManager::with_register_io(*actor.io, 5.0f, 5);
  EXPECT_EQ(send_blocking(sdl, point_cloud_command(), stream), SdlStatus::Applied);
  EXPECT_TRUE(stream.state()->load().is_streaming());
  EXPECT_EQ(sim->readback().state(), SdlState::PointCloud);
  EXPECT_EQ(sim->report().control.sdl_applied, 2u);  // Idle, then PointCloud
  EXPECT_TRUE(stream.wait_until([&] { return stream.peaks() > 100; }, 2s));
}

// The lower envelope of arrival-minus-stamp lags: the datagram sent soonest after it was due
// shows the clock difference; later ones add the emulator's own sending delay.
int64_t lower_envelope(const std::vector<int64_t>& lags) {
  return *std::min_element(lags.begin(), lags.end());
}

// FPGA clock minus host clock now, from the best of five bracketed reads.
asio::awaitable<Result<OffsetSample>> residual(RegisterIoHandle io) {
  std::vector<OffsetSample> samples;
  for (int i = 0; i < 5; ++i) {
    auto read_op = io.read_timed(protocol::registers::kInternalSysTime);
    auto read = co_await std::move(read_op);
    if (!read) co_return fail(std::move(read.error()));
    auto sample = offset_from_timed_read(*read);
    if (!sample) co_return sample;
    samples.push_back(*sample);
  }
  co_return best_of(samples);
}

TEST(SensorControlE2e, TimeSyncAlignsADriftingFpgaClock) {
  if (orvane::testing::heavily_slowed()) {
    GTEST_SKIP() << "time stamps are checked against the host clock to 2 ms, which a listener "
                    "slowed by ThreadSanitizer or an emulator cannot read in time";
  }
  TestRuntime rt;
  auto notifier = std::make_shared<ProgressNotifier>(rt.executor());
  StreamListener stream(notifier);
  // Streaming: every ramp's peaks block is stamped with the FPGA clock when the ramp is due.
  auto config = sim_config(SdlState::PointCloud, &stream);
  config.clock.initial_error_ns = 250'000'000;  // the FPGA starts 250 ms ahead
  config.clock.drift_ppm = 40;
  auto sim = start_sim(config);
  ASSERT_TRUE(sim);
  Actor actor(rt, *sim);

  // Before synchronisation the time stamps are a quarter of a second ahead.
  ASSERT_TRUE(stream.wait_until([&] { return stream.heartbeats() >= 3; }, 3s));
  ASSERT_GT(stream.peaks(), 1000u);
  EXPECT_NEAR(static_cast<double>(lower_envelope(stream.peak_lags(0))), -250e6, 2e6);

  // Each heartbeat wakes the task, which runs one cycle: Good or better within two frames. Under
  // a sanitizer the round trips are slower and jitter more than Good's 100 µs allows; the same
  // path is checked to Fair (1 ms) within ten frames.
  const SyncQuality converged = orvane::testing::slowed() ? SyncQuality::Fair : SyncQuality::Good;
  const uint64_t frames_allowed = orvane::testing::slowed() ? 10 : 2;
  auto shared = std::make_shared<SharedState<TimeSyncState>>();
  const uint64_t heartbeats_at_start = stream.heartbeats();
  notifier->try_acquire();  // count wake-ups from here
  TaskHandle sync = spawn_task(
      rt.executor(), run_sync_loop(TimeSyncManager(*actor.io), notifier, shared), "time sync");
  ASSERT_TRUE(stream.wait_until([&] { return shared->load().quality >= converged; }, 3s))
      << "offset " << shared->load().offset_ns;
  const uint64_t frames_taken = stream.heartbeats() - heartbeats_at_start;
  RecordProperty("frames_to_good", static_cast<int>(frames_taken));
  EXPECT_LE(frames_taken, frames_allowed) << "offset " << shared->load().offset_ns;
  TimeSyncState s = shared->load();
  EXPECT_TRUE(s.valid);
  EXPECT_GT(s.round_trip_ns, 0);

  // The corrected FPGA clock reads as the host clock.
  auto now = rt.run(residual(*actor.io));
  ASSERT_TRUE(now) << now.error().chain();
  RecordProperty("residual_us", static_cast<int>(now->offset_ns / 1000));
  EXPECT_LT(std::abs(static_cast<int64_t>(now->offset_ns)), 1'000'000);

  // The streamed peaks stamped after the correction agree with the host clock.
  const int64_t synced_at = wall_ns() + 20'000'000;
  ASSERT_TRUE(stream.wait_until([&] { return stream.peak_lags(synced_at).size() >= 1000; }, 3s));
  const int64_t lag = lower_envelope(stream.peak_lags(synced_at));
  RecordProperty("stamp_lag_us", static_cast<int>(lag / 1000));
  EXPECT_LT(std::abs(lag), 1'000'000);

  sync.abort();
  EXPECT_TRUE(sync.join(2s));
}

TEST(SensorControlE2e, CommsHealthIsHealthyWhileIdleAndClearedWhileStreaming) {
  StreamListener stream;
  auto sim = start_sim(sim_config(SdlState::Idle, &stream));
  ASSERT_TRUE(sim);
  TestRuntime rt;
  Actor actor(rt, *sim);
  ASSERT_TRUE(stream.wait_until([&] { return stream.heartbeats() >= 1; }, 2s));

  auto health = std::make_shared<SharedState<CommsHealth>>();
  TaskHandle comms =
      spawn_task(rt.executor(), run_comms_loop(*actor.io, stream.state(), health), "comms");
  ASSERT_TRUE(stream.wait_until([&] { return health->load().status == CommsStatus::Healthy; }, 3s));
  EXPECT_EQ(health->load().successes, health->load().probes);

  auto sdl = SdlManager::with_register_io(*actor.io, 5.0f, 5);
  ASSERT_EQ(send_blocking(sdl, point_cloud_command(), stream), SdlStatus::Applied);
  ASSERT_TRUE(stream.wait_until([&] { return health->load() == CommsHealth{}; }, 200ms));
  const uint64_t reads = sim->report().control.register_reads;
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(sim->report().control.register_reads, reads);  // no probes while streaming
  EXPECT_EQ(health->load(), CommsHealth{});

  comms.abort();
  EXPECT_TRUE(comms.join(2s));
}

TEST(SensorControlE2e, PushDestinationReachesTheSensor) {
  struct Case {
    config::StreamTransport transport;
    uint32_t register_value;  // IPv4, host byte order; 0: reply to the sender
    const char* logged;
    const char* destination;
  };
  const Case cases[] = {
      {config::StreamTransport::Multicast, 0xEFFF3054, "push destination set to 239.255.48.84",
       "239.255.48.84:"},
      {config::StreamTransport::Unicast, 0, "push destination set to reply-to-sender",
       "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(config::to_string(c.transport));
    testing::LogCapture logs;
    auto config = sim_config(SdlState::Idle, nullptr);  // no fixed destination
    config.stream_port = 9;  // nobody listens; only the destination matters here
    auto sim = start_sim(config);
    ASSERT_TRUE(sim);
    TestRuntime rt;
    Actor actor(rt, *sim);
    auto task = client::start_push_destination_write(rt.executor(), *actor.io, c.transport,
                                                     "239.255.48.84");
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->join(2s));
    EXPECT_TRUE(sim->wait_until(
        [](const sim::SimReport& r) { return r.control.register_writes == 1; }, 2s));
    EXPECT_EQ(sim->push_destination_register(), c.register_value);
    EXPECT_TRUE(sim->wait_until(
        [&](const sim::SimReport& r) { return r.destination.starts_with(c.destination); }, 2s))
        << sim->report().destination;
    EXPECT_TRUE(logs.contains(c.logged));
  }
}

}  // namespace
}  // namespace orvane::sensor
