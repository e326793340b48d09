// Point-stream client: the single-point noise filter's cost per group beside the rest of the
// per-datagram work, and whether the client keeps up with a device sending 300,000 points per
// second (9,375 groups/s) with the filter on.
//
// Groups come from the point-stream device emulator's own generator (a room scene, 2 % of the
// valid points replaced by isolated noise), so the filter sees realistic data.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "points/group_assembler.h"
#include "points/point_group_handler.h"
#include "points/points_client.h"
#include "sim/pointstream_sim.h"
#include "support/runtime.h"

namespace {

using namespace std::chrono_literals;
using orvane::frame::PointGroupWrapper;

constexpr size_t kGroups = 4096;  // rotated through, so the caches see a stream
constexpr double kPointsPerSecond = 300'000;
constexpr double kGroupsPerSecond = kPointsPerSecond / 32;  // 9,375

orvane::sim::PointStreamSimConfig device_config() {
  orvane::sim::PointStreamSimConfig config;
  config.groups_per_frame = 128;
  config.noise_fraction = 0.02;
  return config;
}

const std::vector<PointGroupWrapper>& groups() {
  static const std::vector<PointGroupWrapper> all = [] {
    orvane::sim::PointGroupSource source(device_config());
    orvane::sim::PointStreamReport report;
    std::vector<PointGroupWrapper> v(kGroups);
    for (auto& g : v) source.next(std::chrono::system_clock::now(), g, report);
    return v;
  }();
  return all;
}

const std::vector<std::vector<uint8_t>>& datagrams() {
  static const std::vector<std::vector<uint8_t>> all = [] {
    std::vector<std::vector<uint8_t>> v;
    for (const auto& g : groups()) {
      std::vector<uint8_t> bytes(4096);
      bytes.resize(g.serialize_to_buffer(bytes).value());
      v.push_back(std::move(bytes));
    }
    return v;
  }();
  return all;
}

void BM_SpnFilterPerGroup(benchmark::State& state) {
  auto filter = orvane::points::make_point_group_handler(/*disable_spn=*/false);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter->process(groups()[i]));
    i = (i + 1) % kGroups;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpnFilterPerGroup);

// Everything the receiver task does with one datagram after receiving it (parse, timing, loss
// accounting, handler, frame assembly and publication), with the filter on or off.
void BM_DatagramWork(benchmark::State& state) {
  const bool disable_spn = state.range(0) == 0;
  auto shared = std::make_shared<orvane::points::PointsState>(false);
  orvane::points::GroupAssembler assembler(
      shared, orvane::points::make_point_group_handler(disable_spn), {});
  size_t i = 0;
  for (auto _ : state) {
    const auto& bytes = datagrams()[i];
    assembler.on_datagram(bytes, std::chrono::system_clock::now(),
                          std::chrono::steady_clock::now());
    i = (i + 1) % kGroups;
    // Wrapping restarts the sequence numbers: counted as a restart, not as loss.
  }
  state.SetLabel(disable_spn ? "pass-through" : "noise filter");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatagramWork)->Arg(0)->Arg(1);

// CPU seconds used so far by the threads of this process named `name`.
double thread_cpu_seconds(const std::string& name) {
  double total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &utime, &stime) == 2) {
      total += static_cast<double>(utime + stime) / ticks;
    }
  }
  ::closedir(dir);
  return total;
}

// The device emulator sends 300,000 points per second for the given seconds to a client with
// the noise filter on (arg 1: multicast on 127.0.0.1, else unicast); the counters show what was
// sent, what the client processed, the groups it found missing, and the share of one core its
// runtime's workers used.
void BM_KeepUp300kPointsPerSecond(benchmark::State& state) {
  const bool multicast = state.range(0) == 1;
  constexpr double kSeconds = 3.0;
  for (auto _ : state) {
    auto runtime = orvane::Runtime::create();
    orvane::net::UdpReceiverConfig receiver =
        multicast
            ? orvane::net::UdpReceiverConfig(orvane::net::MulticastReceiverConfig::with_interface(
                  "0.0.0.0:0", "239.255.92.200", "127.0.0.1"))
            : orvane::net::UdpReceiverConfig(orvane::net::UnicastReceiverConfig{"127.0.0.1:0"});
    auto client = orvane::points::PointsClient::create(
        (*runtime)->executor(), receiver, {}, /*track_timing=*/false,
        orvane::points::make_point_group_handler(false));
    if (!client) {
      state.SkipWithError("cannot create the client");
      return;
    }
    auto config = device_config();
    const uint16_t port = (*client)->local_endpoint().port();
    config.to =
        multicast ? "239.255.92.200:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
    config.groups_per_second = kGroupsPerSecond;
    config.duration_s = kSeconds;

    const double cpu_before = thread_cpu_seconds("orvane-points");
    const auto start = std::chrono::steady_clock::now();
    auto device = orvane::sim::PointStreamSim::start(config);
    if (!device) {
      state.SkipWithError("cannot start the device emulator");
      return;
    }
    (void)(*device)->wait_finished(
        std::chrono::milliseconds(static_cast<int>(kSeconds * 1000) + 10'000));
    const auto sent = (*device)->report();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((*client)->drops_report().processed_groups < sent.groups_sent &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = thread_cpu_seconds("orvane-points") - cpu_before;
    const auto report = (*client)->drops_report();
    state.SetIterationTime(wall);
    state.counters["sent_groups"] = static_cast<double>(sent.groups_sent);
    state.counters["sent_points_per_s"] = static_cast<double>(sent.points) / sent.seconds;
    state.counters["processed_groups"] = static_cast<double>(report.processed_groups);
    state.counters["missing_groups"] = static_cast<double>(report.dropped_groups);
    state.counters["not_received"] =
        static_cast<double>(sent.groups_sent) - static_cast<double>(report.processed_groups);
    state.counters["worker_cpu_share"] = cpu / wall;
    client->reset();
  }
}
BENCHMARK(BM_KeepUp300kPointsPerSecond)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
