// The stream receiver keeping up with the sensor emulator on loopback.
//
//   receiver_bench [rate] [seconds] [channel batches]   defaults: 10 (ten times real time), 3 s, 10
//
// The emulator streams at `rate` × the sensor's real ramp rate (61,035 ramps/s at 16.384 µs);
// the receiver batches into a channel that a consumer task on the same runtime drains. Prints the
// ramps per second received, the ratio to real time, UDP and backpressure drops, and the CPU time
// of the receiving thread per ramp (the emulator's own cost is reported separately).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "pipeline/halvex_receiver.h"
#include "sim/halvex_sim.h"
#include "support/logging.h"

using namespace orvane;
using namespace std::chrono;

namespace {

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_seconds() { return thread_cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::printf(
        "usage: receiver_bench [RATE] [SECONDS] [CHANNEL_BATCHES]\n\n"
        "The stream receiver against the emulator (in-process) at RATE times the sensor's "
        "rate\n(default 10) for SECONDS (default 3), with a channel of CHANNEL_BATCHES "
        "(default 10).\n");
    return 0;
  }
  double rate = argc > 1 ? std::atof(argv[1]) : 10.0;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  size_t capacity = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 10;
  (void)log::init_with_directives("warn");

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  // The runtime: one worker per core, as the client runs it.
  std::atomic<double> io_cpu{0};
  std::vector<std::thread> runtime;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    runtime.emplace_back([&] {
      io.run();
      double cpu = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      double seen = io_cpu.load();
      while (!io_cpu.compare_exchange_weak(seen, seen + cpu)) {
      }
    });
  }

  config::ReceiverConfig config;
  config.multicast = {"127.0.0.1:0", "239.255.48.84", "127.0.0.1"};
  auto receiver = std::move(*pipeline::HalvexReceiver::create(config, false));
  auto channel = std::make_shared<pipeline::ReceiverChannel>(io.get_executor(), capacity);
  if (auto r = receiver->start_receiver_task(io.get_executor(), channel); !r) {
    std::fprintf(stderr, "receiver: %s\n", r.error().chain().c_str());
    return 1;
  }

  // The consumer waits on the channel on the runtime, as the pipeline task does.
  std::atomic<uint64_t> messages{0};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, batch] =
              co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          messages += batch.size();
          pipeline::recycle_batch(std::move(batch));  // as the pipeline hands its batches back
        }
      },
      asio::detached);

  sim::HalvexSimConfig sc;
  sc.control_addr = "127.0.0.1:0";
  sc.stream_to = fmt::format("127.0.0.1:{}", receiver->local_endpoint()->port());
  sc.initial_state = protocol::SdlState::PointCloud;
  sc.rate = rate;
  const pipeline::BatchSpareStats spares_before = pipeline::batch_spare_stats();
  double cpu_before = process_cpu_seconds();
  auto start = steady_clock::now();
  auto sim = sim::HalvexSim::start(sc);
  if (!sim) {
    std::fprintf(stderr, "emulator: %s\n", sim.error().chain().c_str());
    return 1;
  }
  std::this_thread::sleep_for(duration<double>(seconds));
  (*sim)->stop();
  double wall = duration<double>(steady_clock::now() - start).count();
  std::this_thread::sleep_for(100ms);
  sim::SimReport sent = (*sim)->report();
  auto got = receiver->generate_drops_report();
  const pipeline::BatchSpareStats spares = pipeline::batch_spare_stats();
  receiver.reset();
  channel->close();
  guard.reset();
  io.stop();
  for (auto& t : runtime) t.join();
  double cpu_total = process_cpu_seconds() - cpu_before;

  double ramps = static_cast<double>(got.peaks_received + got.peaks_duplicates);
  double ramps_per_s = ramps / wall;
  std::printf("emulator rate %.1fx for %.2f s: %llu peaks datagrams sent, %llu heartbeats\n", rate,
              wall, static_cast<unsigned long long>(sent.peaks.sent),
              static_cast<unsigned long long>(sent.heartbeats.sent));
  // The sending side: how fast the emulator produced, and its CPU (the whole process minus the
  // runtime's threads; the main thread only sleeps).
  const double sent_per_s = static_cast<double>(sent.peaks.sent + sent.heartbeats.sent) / wall;
  const double emulator_cpu = std::max(0.0, cpu_total - io_cpu.load());
  std::printf(
      "emulator sent %.0f datagrams/s = %.2fx real time; emulator CPU %.3f s = %.1f%% of one "
      "core, %.0f ns per datagram\n",
      sent_per_s, sent_per_s / 61035.0, emulator_cpu, 100.0 * emulator_cpu / wall,
      1e9 * emulator_cpu / static_cast<double>(sent.peaks.sent + sent.heartbeats.sent));
  std::printf("received %.0f ramps/s = %.2fx the sensor's real-time 61,035 ramps/s\n", ramps_per_s,
              ramps_per_s / 61035.0);
  std::printf("UDP drops %llu, backpressure drops %llu, messages delivered %llu\n",
              static_cast<unsigned long long>(got.peaks_udp_drops + got.heartbeat_udp_drops),
              static_cast<unsigned long long>(got.backpressure_drops),
              static_cast<unsigned long long>(messages.load()));
  std::printf(
      "batches: %llu taken from the spares, %llu allocated (spares empty), %llu freed "
      "(spares full)\n",
      static_cast<unsigned long long>(spares.reused - spares_before.reused),
      static_cast<unsigned long long>(spares.allocated - spares_before.allocated),
      static_cast<unsigned long long>(spares.freed - spares_before.freed));
  std::printf(
      "runtime CPU (receiver and consumer) %.3f s = %.1f%% of one core, %.0f ns per ramp; whole "
      "process "
      "(emulator and consumer included) %.1f%% of one core\n",
      io_cpu.load(), 100.0 * io_cpu.load() / wall, 1e9 * io_cpu.load() / ramps,
      100.0 * cpu_total / wall);
  bool kept_up = got.peaks_udp_drops + got.heartbeat_udp_drops + got.backpressure_drops == 0 &&
                 got.peaks_received + 1 == sent.peaks.sent;
  std::printf("%s\n",
              kept_up ? "kept up: every datagram arrived and was delivered" : "DID NOT keep up");
  return kept_up ? 0 : 2;
}
