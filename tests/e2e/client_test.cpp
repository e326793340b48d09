// The sensor client (HalvexClientHandle) against the sensor emulator on loopback: lifecycle,
// frames, the refusals of SDL, peak dump and calibration, and the C face's request checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/ip/udp.hpp>

#include "client/capture_replay.h"
#include "client/halvex_client_handle.h"
#include "client/stream_capture.h"
#include "log_capture.h"
#include "orvane/orvane.h"
#include "sim/halvex_sim.h"
#include "support/proc_self.h"
#include "support/sanitizer.h"

namespace orvane::client {
namespace {

using namespace std::chrono_literals;
using sensor::SdlStatus;

// A UDP port on 127.0.0.1 that is free right now.
uint16_t free_port() {
  // Binding to port 0 makes the kernel choose an unused port. The socket closes on return, which
  // releases the number so that the client or the emulator can use it.
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

// An emulator streaming to a fresh loopback port, and a configuration pointing at both.
struct Bench {
  // The two ports are settled in opposite ways. The stream port is picked up front, because the
  // emulator needs its destination before any client exists. The control port is left to the
  // emulator and read back once it runs.
  explicit Bench(protocol::SdlState state = protocol::SdlState::Idle, uint32_t serial = 0) {
    const uint16_t stream_port = free_port();
    sim::HalvexSimConfig sc;
    sc.control_addr = "127.0.0.1:0";
    sc.stream_to = fmt::format("127.0.0.1:{}", stream_port);
    sc.initial_state = state;
    // The serial number ends up in the device id that the tests compare: 0 gives "HVX-30-000" and
    // 1 gives "HVX-30-001".
    sc.identity.serial_number = serial;
    // Emulated, the sensor emulator in this process cannot produce the stream at its real
    // rate: commands it latches at frame boundaries would then wait for frames that come late.
    if (orvane::testing::under_emulator()) sc.rate = orvane::testing::emulator_rate();
    sim = std::move(*sim::HalvexSim::start(sc));
    config.receiver.multicast.bind_addr = fmt::format("127.0.0.1:{}", stream_port);
    config.receiver.multicast.interface_addr = "127.0.0.1";
    // This has to follow start(): the control address asked for port 0, so the real port is known
    // only from the running emulator.
    config.sdl.target_addr = fmt::format("127.0.0.1:{}", sim->control_endpoint().port);
  }
  // A test that needs other settings edits config before calling this. The tests declare the
  // client after the bench, so it is destroyed while the emulator still exists.
  std::unique_ptr<HalvexClientHandle> client() {
    return std::move(*HalvexClientHandle::create(config));
  }
  std::unique_ptr<sim::HalvexSim> sim;
  config::HalvexConfig config;
};

protocol::SdlCommand command(protocol::SdlState state) {
  protocol::SdlCommand c;
  // EXPECT rather than ASSERT, since a failing ASSERT returns void and this function returns a
  // command.
  EXPECT_TRUE(c.configure(state, protocol::SdlRampLength::V16_384us, 10, 45, 0, 6));
  return c;
}

int open_descriptors() {
  // The iterator holds a descriptor of its own while it walks the directory, so with 0, 1 and 2
  // open the result is 4. The surplus is the same in each call, so only comparisons between two
  // results mean anything.
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator{}));
}

int settled_threads(int expected) {
  return static_cast<int>(orvane::testing::thread_count_settled(static_cast<size_t>(expected)));
}

// Whether a plain socket (no address or port reuse) can bind 127.0.0.1:`port` right now: only
// when no other socket is bound there.
bool port_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

TEST(HalvexClient, StreamsFramesAndRestartsWithFreshCounters) {
  Bench bench;
  const int fds = open_descriptors();
  const int tasks = static_cast<int>(orvane::testing::thread_count());
  {
    auto client = bench.client();
    EXPECT_FALSE(client->try_receive_frame());  // nothing started: subscribes, does not wait
    ASSERT_TRUE(client->start());
    auto again = client->start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), "Client is already running");
    ASSERT_TRUE(client->wait_for_heartbeat(5s));
    EXPECT_EQ(client->send_sdl_blocking(command(protocol::SdlState::PointCloud)),
              SdlStatus::Applied);
    auto frame = client->receive_frame_for(3s);
    ASSERT_TRUE(frame);
    EXPECT_GT((*frame)->n_points(), 0u);
    EXPECT_EQ(client->sensor_state().device.device_id_string(), "HVX-30-000");

    client->stop();
    EXPECT_FALSE(client->is_running());
    EXPECT_EQ(client->client().drops_report().peaks_received, 0u);
    EXPECT_EQ(client->time_sync_state(), sensor::TimeSyncState{});
    ASSERT_TRUE(client->start());
    EXPECT_TRUE(client->is_running());
    EXPECT_TRUE(client->receive_frame_for(3s));
  }
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_EQ(settled_threads(tasks), tasks);
}

// What stop() ends is gone when it returns: the stream port is free for a plain bind at once,
// the command socket and every other descriptor of the run are closed, and a start() right after
// binds the port alone. Measured with no pause after stop().
TEST(HalvexClient, StopReturnsWithEverySocketOfTheRunClosed) {
  Bench bench;
  const uint16_t stream_port =
      static_cast<uint16_t>(std::stoi(bench.config.receiver.multicast.bind_addr.substr(10)));
  auto client = bench.client();
  // The first run creates what lives as long as the runtime (its reactor, the signal pipe).
  ASSERT_TRUE(client->start());
  ASSERT_TRUE(client->wait_for_heartbeat(5s));
  client->stop();
  const int fds = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client->start());
    EXPECT_FALSE(port_free(stream_port));
    if (i % 5 == 0) {
      ASSERT_TRUE(client->wait_for_heartbeat(5s));
    }
    client->stop();
    EXPECT_TRUE(port_free(stream_port)) << "a socket of the stopped run still holds the port";
    EXPECT_EQ(open_descriptors(), fds);
  }
}

// Subscriptions belong to the client: made before start they receive frames once it runs, and
// they stay across stop() and start(). Polling before start is quiet.
TEST(HalvexClient, SubscriptionsOutliveRunsOfThePipeline) {
  Bench bench(protocol::SdlState::PointCloud);
  testing::LogCapture log;
  auto client = bench.client();
  // This subscription is separate from the one the handle makes for its own receive calls, so both
  // kinds are followed through the two runs.
  auto early = client->client().subscribe_buffered(2);
  ASSERT_TRUE(early);
  // The first poll creates the handle's subscription while no pipeline runs. The further polls
  // show that repeating this is harmless and logs no subscription failure.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client->try_receive_frame());
  EXPECT_FALSE(log.contains("failed to subscribe"));
  ASSERT_TRUE(client->start());
  EXPECT_TRUE(early->recv_for(3s));
  EXPECT_TRUE(client->receive_frame_for(3s));
  client->stop();
  // Both buffers are emptied while the client is stopped. A frame left from the first run would
  // otherwise satisfy the checks below without the second run delivering anything.
  while (early->try_recv()) {
  }
  while (client->try_receive_frame()) {
  }
  ASSERT_TRUE(client->start());
  EXPECT_TRUE(early->recv_for(3s)) << "the early subscription receives the second run's frames";
  EXPECT_TRUE(client->receive_frame_for(3s));
}

// The descriptor of this process's stream socket bound to `port`. While the receiver waits for
// data it holds a duplicate of the socket in the runtime's epoll set and closes it when the wait
// ends, so a descriptor some epoll instance watches is passed over: the socket itself stays open
// while a test uses it.
int stream_socket_on(uint16_t port) {
  std::set<int> watched;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("tfd:")) watched.insert(std::stoi(line.substr(4)));
    }
  }
  int fd = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int candidate = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (!watched.contains(candidate) &&
        ::getsockname(candidate, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port && (fd < 0 || candidate < fd)) {
      fd = candidate;
    }
  }
  return fd;
}

// Makes the next read of the stream socket on `port` fail for real: with IP_RECVERR the socket
// keeps the ICMP "port unreachable" that a datagram to a closed loopback port brings back, and
// its next read reports it.
bool inject_socket_error(uint16_t port) {
  const int fd = stream_socket_on(port);
  if (fd < 0) return false;
  int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) return false;
  sockaddr_in closed{};
  closed.sin_family = AF_INET;
  closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  closed.sin_port = htons(free_port());
  return ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&closed), sizeof closed) == 1;
}

// The client's stream socket fails for real (an ICMP error kept by the socket makes its next
// read fail): the client stops running within 200 ms and keeps the cause for the caller.
TEST(HalvexClient, AStreamSocketFailureEndsTheClientVisibly) {
  Bench bench;
  testing::LogCapture log;
  auto client = bench.client();
  ASSERT_TRUE(client->start());
  ASSERT_TRUE(client->wait_for_heartbeat(5s));
  ASSERT_FALSE(client->last_error());
  const uint16_t port = static_cast<uint16_t>(
      std::stoi(bench.config.receiver.multicast.bind_addr.substr(10)));  // "127.0.0.1:N"
  ASSERT_TRUE(inject_socket_error(port));
  const auto injected = std::chrono::steady_clock::now();
  while (client->is_running() && std::chrono::steady_clock::now() - injected < 2s) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(client->is_running());
  // Holds the stream port while the client is down, so that no other program's ephemeral socket
  // takes it before start() binds it again (the client's sockets share it through SO_REUSEPORT).
  // Bound only now: while the failing socket still sent, the kernel could have handed the
  // injected ICMP error to this one instead.
  struct Holder {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Holder() {
      if (fd >= 0) ::close(fd);
    }
  } holder;
  ASSERT_GE(holder.fd, 0);
  const int on = 1;
  for (int option : {SO_REUSEADDR, SO_REUSEPORT}) {
    ASSERT_EQ(::setsockopt(holder.fd, SOL_SOCKET, option, &on, sizeof on), 0);
  }
  sockaddr_in held{};
  held.sin_family = AF_INET;
  held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  held.sin_port = htons(port);
  ASSERT_EQ(::bind(holder.fd, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
  // Promptly (the receiver closes the pipeline's channel); not judged where emulation or a
  // sanitizer stretches every step.
  if (!orvane::testing::slowed()) {
    EXPECT_LT(std::chrono::steady_clock::now() - injected, 200ms);
  }
  auto error = client->last_error();
  ASSERT_TRUE(error);
  EXPECT_NE(error->chain().find("stream receiver on " + bench.config.receiver.multicast.bind_addr +
                                " stopped: receive failed: Connection refused"),
            std::string::npos)
      << error->chain();
  EXPECT_TRUE(log.contains(error->chain()));
  // Started again (the ended run is stopped first): running, the error cleared.
  ASSERT_TRUE(client->start());
  EXPECT_TRUE(client->is_running());
  EXPECT_FALSE(client->last_error());
}

TEST(HalvexClient, WaitsForFramesEndAtStopAndASignalledClientStartsAgain) {
  // Nobody streams to this observer: only stop(), a signal or the timeout end its waits.
  config::HalvexConfig config;
  config.observer_only = true;
  config.receiver.use_msg_timestamp = false;
  // Port 0: each run binds a fresh port. A fixed port, freed at stop(), can be taken by another
  // program's ephemeral socket before the next start() binds it again.
  config.receiver.multicast.bind_addr = "127.0.0.1:0";
  config.receiver.multicast.interface_addr = "127.0.0.1";
  auto client = std::move(*HalvexClientHandle::create(config));
  const auto start_client = [&] {
    auto started = client->start();
    return started ? ::testing::AssertionSuccess()
                   : ::testing::AssertionFailure() << started.error().chain();
  };
  ASSERT_TRUE(start_client());
  bool stopped = false;
  const auto waited = [&](auto&& wait) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait());
    return std::chrono::steady_clock::now() - start;
  };
  const auto until_stopped = [&] {
    return client->receive_frame_while_running(std::chrono::milliseconds::max(), stopped);
  };
  EXPECT_GE(waited([&] { return client->receive_frame_while_running(100ms, stopped); }), 100ms);
  EXPECT_FALSE(stopped);
  int asked = 0;
  EXPECT_LT(waited([&] {
              return client->receive_frame_while_running(30s, stopped, [&] { return ++asked < 3; });
            }),
            5s);
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(stopped);

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    client->stop();
  });
  EXPECT_LT(waited(until_stopped), 5s);
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_LT(waited(until_stopped), 1s) << "stopped: at once";

  // A termination signal ends the run; start() then starts the client again at once.
  ASSERT_TRUE(start_client());
  std::raise(SIGTERM);  // the client's shutdown handler owns it while it runs
  for (int i = 0; i < 500 && client->is_running(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(client->is_running());
  EXPECT_LT(waited(until_stopped), 1s);
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(start_client());
  EXPECT_TRUE(client->is_running());
  client->stop();
}

TEST(HalvexClient, ObserverNeverOpensTheCommandSocket) {
  // The emulator must stream from the beginning, because an observer cannot command it into
  // PointCloud.
  Bench bench(protocol::SdlState::PointCloud);
  bench.config.observer_only = true;
  testing::LogCapture log;
  auto client = bench.client();
  ASSERT_TRUE(client->start());
  EXPECT_TRUE(
      log.contains("HalvexClient started (observer-only: no SDL, time-sync, or comms-health)"));
  EXPECT_EQ(client->send_sdl(command(protocol::SdlState::Idle)), SdlStatus::ObserverOnly);
  EXPECT_EQ(client->poll_sdl(), SdlStatus::Idle);
  EXPECT_TRUE(client->receive_frame_for(3s));
  // The pause gives any background sender time to show itself. The count is then read at the
  // emulator, so it covers whatever reached the control port and not just what the client admits
  // to.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(bench.sim->report().control.datagrams, 0u);
  auto calibration = client->apply_default_background_noise();
  ASSERT_FALSE(calibration);
  EXPECT_EQ(calibration.error().chain(),
            "background-noise calibration (default): background-noise calibration is unavailable "
            "in observer-only mode (no FPGA register IO)");
}

TEST(HalvexClient, RefusalsBeforeStartAndWithoutASensor) {
  config::HalvexConfig config;
  // Port 0 is enough here: no sensor streams to this client, so nobody needs to know the number.
  config.receiver.multicast.bind_addr = "127.0.0.1:0";
  config.receiver.multicast.interface_addr = "127.0.0.1";
  config.sdl.target_addr = fmt::format("127.0.0.1:{}", free_port());  // nobody answers
  auto client = std::move(*HalvexClientHandle::create(config));
  EXPECT_EQ(client->send_sdl(command(protocol::SdlState::Idle)), SdlStatus::SendFailed);
  auto dump = client->start_peak_dump("/tmp/never.csv", false, 1, std::nullopt);
  ASSERT_FALSE(dump);
  EXPECT_EQ(dump.error().chain(), "cannot start a peak dump: client is not running");
  ASSERT_TRUE(client->start());
  auto heartbeat = client->wait_for_heartbeat(200ms);
  ASSERT_FALSE(heartbeat);
  // The message gives whole seconds, so the 200 ms timeout appears as 0s.
  EXPECT_EQ(heartbeat.error().chain(), "no heartbeat from sensor within 0s");
  auto calibration = client->refine_background_noise();
  ASSERT_FALSE(calibration);
  EXPECT_EQ(calibration.error().chain(),
            "background-noise calibration (refine): background-noise calibration requires a "
            "Halvex 30 sensor (no heartbeat yet, or the device isn't a Halvex 30)");
}

TEST(HalvexClient, CalibrationPreconditions) {
  {
    Bench unknown_box(protocol::SdlState::Idle, /*serial=*/1);
    auto client = unknown_box.client();
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(client->wait_for_heartbeat(5s));
    auto r = client->apply_default_background_noise();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "background-noise calibration (default): no embedded calibration for box "
              "'HVX-30-001'");
  }
  Bench streaming(protocol::SdlState::PointCloud);
  auto client = streaming.client();
  ASSERT_TRUE(client->start());
  ASSERT_TRUE(client->wait_for_heartbeat(5s));
  auto r = client->apply_default_background_noise();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            "background-noise calibration (default): background-noise calibration must start "
            "from Idle (sensor is PointCloud); a bulk RAM write must not race the data stream");
  // A name of this run's own (the dump never overwrites a file), removed at the end.
  const auto dump = std::filesystem::temp_directory_path() /
                    fmt::format("orvane-client-test-{}-{}.csv", getpid(),
                                std::chrono::steady_clock::now().time_since_epoch().count());
  ASSERT_TRUE(client->start_peak_dump(dump, false, std::nullopt, std::nullopt));
  auto second = client->start_peak_dump("/tmp/never.csv", false, 1, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), "a peak dump is already in progress");
  ASSERT_TRUE(client->ensure_idle_for_calibration());
  auto refine = client->refine_background_noise(1);
  ASSERT_FALSE(refine);
  EXPECT_EQ(refine.error().chain(),
            "background-noise calibration (refine): background-noise refine cannot run while a "
            "peak dump is active; stop the dump first");
  client->stop_peak_dump();
  std::filesystem::remove(dump);
}

TEST(HalvexClient, CallerSideRefusalsDuringCalibration) {
  Bench bench;
  bench.sim->set_window_covered(true);
  auto client = bench.client();
  ASSERT_TRUE(client->start());
  ASSERT_TRUE(client->wait_for_heartbeat(5s));
  // The refinement blocks its caller until it ends, so it runs on a second thread while this one
  // plays another caller.
  std::thread refine([&] { EXPECT_TRUE(client->refine_background_noise(1)); });
  while (!client->client().calibration_in_progress()) std::this_thread::sleep_for(1ms);
  // The checks up to join() need the refinement to be still running. SDL calls answer as if an
  // earlier command were pending, so callers see ordinary status values.
  EXPECT_EQ(client->send_sdl(command(protocol::SdlState::Idle)), SdlStatus::PreviousCommandPending);
  EXPECT_EQ(client->poll_sdl(), SdlStatus::Pending);
  auto dump = client->start_peak_dump("/tmp/never.csv", false, 1, std::nullopt);
  ASSERT_FALSE(dump);
  EXPECT_EQ(dump.error().chain(),
            "cannot start a peak dump while a background-noise calibration is in progress");
  auto second = client->apply_default_background_noise();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(),
            "background-noise calibration (default): a background-noise calibration is already "
            "in progress");
  // By the time the refining call has returned, the in-progress flag must be cleared again.
  refine.join();
  EXPECT_FALSE(client->client().calibration_in_progress());
}

TEST(HalvexClient, DroppingAHandleReportsFramesItsCallerMissed) {
  Bench bench(protocol::SdlState::PointCloud);
  testing::LogCapture log;
  {
    // The statistics are logged when the handle is destroyed, so the log is examined after this
    // scope, with a capture that outlives it.
    auto client = bench.client();
    ASSERT_TRUE(client->start());
    EXPECT_FALSE(client->try_receive_frame());  // subscribes; then never takes a frame
    // Frames beyond the buffer of 4 are dropped (about 0.5 s at 10 fps).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The first drop is enough. If none comes before the deadline, the loop simply ends and the
    // log checks decide.
    while (client->frames_dropped() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(log.contains("Frame subscription stats on shutdown:"));
  EXPECT_TRUE(log.contains("  Frames dropped: "));
}

// The C face: requests are checked before anything is sent, null pointers fail quietly.
TEST(HalvexClientC, RequestChecksAndNulls) {
  ::HalvexConfig* bad = halvex_config_new();
  // A timeout of 0 makes the configuration invalid, so no client is created. The configuration
  // still belongs to the caller, who frees it.
  halvex_config_set_sdl_timeout_sec(bad, 0);
  EXPECT_EQ(halvex_client_new(bad), nullptr);
  halvex_config_free(bad);

  struct Case {
    uint8_t state;
    float hfov;
    uint8_t status;
  };
  // The handle is null in all four cases, yet the first three report what is wrong with the
  // request, so the request is checked before the handle. State 7 with a field of view of 200
  // fails to build; with 45 it passes the checks and only then fails to send.
  for (auto [state, hfov, status] : {Case{7, 200, HALVEX_SDL_STATUS_COMMAND_BUILD_FAILED},
                                     Case{2, 45, HALVEX_SDL_STATUS_INVALID_STATE_TRANSITION},
                                     Case{99, 45, HALVEX_SDL_STATUS_INVALID_PARAMETER},
                                     Case{7, 45, HALVEX_SDL_STATUS_SEND_FAILED}}) {
    ::SdlRequest request{state, hfov, 0, 10, 6, 0};
    // The cast makes a failure print the state as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(halvex_client_send_sdl(nullptr, request), status) << int(state);
  }
  EXPECT_EQ(halvex_client_poll_sdl(nullptr), HALVEX_SDL_STATUS_SEND_FAILED);
  ::SdlRequest out{};
  // The conversion returns 1 for a null state and 0 on success.
  EXPECT_EQ(sensor_state_to_sdl_command(nullptr, &out), 1);
  ::SensorState linescan{};
  linescan.sdl = {HALVEX_SDL_STATE_POINT_CLOUD, 3, 900, 0, 0, 6, 2};
  ASSERT_EQ(sensor_state_to_sdl_command(&linescan, &out), 0);
  // The rate of 900 does not fit in 8 bits, where it would come out as 132, so this also shows
  // that the value is carried over at full width.
  EXPECT_EQ(out.frame_rate_fps, 900);
  EXPECT_EQ(out.hfov_deg, 0);
  EXPECT_EQ(out.state, HALVEX_SDL_STATE_POINT_CLOUD);
}

// A capture of a running client's stream: every datagram the receiver read while it was
// attached, described by the client's configuration and the sensor it heard, replaying to
// the frames the client made of the same datagrams.
TEST(HalvexClient, CapturesItsStreamToAFileThatReplaysToItsFrames) {
  Bench bench(protocol::SdlState::PointCloud, 77);
  auto client = bench.client();
  ASSERT_TRUE(client->start());
  ASSERT_TRUE(client->wait_for_heartbeat(5s));
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("orvane-capture-test-{}-{}", getpid(),
                               std::chrono::steady_clock::now().time_since_epoch().count());
  std::filesystem::create_directories(dir);
  auto capture = client::StreamCapture::start(
      client->client(), {.output_path = dir / "run.pcapng", .application = "client_test"});
  ASSERT_TRUE(capture) << capture.error().chain();
  size_t frames = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (frames < 5 && std::chrono::steady_clock::now() - t0 < 20s) {
    if (client->receive_frame_for(100ms)) ++frames;
  }
  auto stats = (*capture)->finish();
  client->stop();
  ASSERT_TRUE(stats) << stats.error().chain();
  EXPECT_GE(frames, 5u);
  EXPECT_EQ(stats->dropped, 0u);
  EXPECT_GT(stats->datagrams, 5u * 5000u);

  auto description = client::read_capture_description(dir / "run.pcapng");
  ASSERT_TRUE(description && *description);
  EXPECT_EQ((*description)->application, "client_test");
  EXPECT_NE((*description)->sensor_summary.find("serial_number: 77"), std::string::npos);
  auto kept = client::capture_config(dir / "run.pcapng");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->sdl.target_addr, bench.config.sdl.target_addr);

  uint64_t replayed = 0;
  auto summary =
      client::replay_capture(dir / "run.pcapng", *kept, {}, [&](const pipeline::SharedFrame&) {
        ++replayed;
        return true;
      });
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->datagrams, stats->datagrams);
  EXPECT_GE(replayed, 4u);
  EXPECT_EQ(summary->receiver.peaks_udp_drops, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::client
