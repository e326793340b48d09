// pipeline_bench: how fast the points pipeline runs compared with the sensor.
//
// Replay (default): the emulator's default scene at 10 fps is synthesised in-process for a few
// frames and decoded into receiver batches; the batches then run through
// PointsPipeline::process_batch (sequencer → combiner → spatial filter → assembler, heartbeat
// handling included) on this thread, several passes. Prints ramps per second of this thread's
// CPU time (and of wall time), the ratio to the sensor's 61,035 ramps per second, and the heap
// allocations made while replaying. With --checksum it also prints a hash of every point of
// every frame, so that a change meant to leave the output alone can be checked to do so (the
// hashing runs inside the timed loop: compare speed without it).
//
// Live (--live SECONDS): the emulator streams at real time over loopback to a HalvexReceiver and
// the pipeline task on a two-thread runtime; prints the runtime threads' CPU time as a share of
// one core.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "pipeline/dsp/point_lanes.h"
#include "pipeline/halvex_receiver.h"
#include "pipeline/points_pipeline.h"
#include "sim/halvex_sim.h"
#include "support/logging.h"
#include "support/sim_stream.h"

// Heap allocations of this process while counting is on.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// g++ 12 inlines these into callers that got the pointer from the operator new above and,
// seeing free() on memory from operator new, reports -Wmismatched-new-delete: a false positive,
// since that operator new allocates with malloc().
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using namespace orvane;
using namespace std::chrono_literals;

constexpr double kSensorRampsPerSecond = 1e9 / 16384.0;  // one ramp every 16.384 µs

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Moves every heartbeat of the stream on by `frames` frames, so that each replay pass
// continues the frame count instead of jumping back.
void advance_frames(std::vector<pipeline::ReceiverBatch>& batches, uint64_t frames) {
  for (auto& batch : batches) {
    for (auto& message : batch) {
      if (auto* raw = std::get_if<sensor::SensorStateRawV1>(&message)) {
        raw->heartbeat_frame_counter += frames;
        raw->total_frame_count += frames;
      }
    }
  }
}

// FNV-1a over the bytes of `data`.
void fnv1a(uint64_t& h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
}

// The frame as it goes on the wire: header and every field of every point.
void hash_frame(uint64_t& h, const frame::OrvaneFrameWrapper& f) {
  static std::vector<uint8_t> bytes(16 << 20);
  auto n = f.serialize_to_buffer(bytes);
  if (!n) {
    std::fprintf(stderr, "checksum: %s\n", n.error().chain().c_str());
    std::exit(1);
  }
  fnv1a(h, bytes.data(), *n);
}

int replay(int passes, uint64_t frames, bool checksum) {
  sim::HalvexSimConfig sc;
  sc.initial_state = protocol::SdlState::PointCloud;  // default scene (room), 10 fps, 45°
  testing::SimStream stream = testing::synthesize_stream(sc, frames);
  std::printf("vector arithmetic on: %s\n", pipeline::simd_target_name());
  std::printf("stream: %llu frames, %llu ramps, %zu batches (default scene, 10 fps, 45 deg)\n",
              static_cast<unsigned long long>(stream.heartbeats),
              static_cast<unsigned long long>(stream.ramps), stream.batches.size());

  auto pipeline = pipeline::PointsPipeline::create(
      pipeline::PointsPipelineSettings::from_config(config::HalvexConfig{}), nullptr);
  if (!pipeline) {
    std::fprintf(stderr, "%s\n", pipeline.error().chain().c_str());
    return 1;
  }
  auto subscription = (*pipeline)->subscribe(static_cast<size_t>(frames) + 1);

  double best_cpu = 1e30, total_cpu = 0, total_wall = 0;
  uint64_t points = 0, frames_out = 0, allocations = 0;
  uint64_t hash = 14695981039346656037ull;
  for (int pass = 0; pass <= passes; ++pass) {  // pass 0 warms up
    if (pass > 0) advance_frames(stream.batches, frames);
    uint64_t points_before = (*pipeline)->points_assembled();
    uint64_t frames_before = (*pipeline)->frames_assembled();
    g_allocations = 0;
    g_counting = pass > 0;
    auto wall0 = std::chrono::steady_clock::now();
    double cpu0 = thread_cpu_seconds();
    // A consumer that takes each frame as soon as it is published (and lets it go).
    for (const auto& batch : stream.batches) {
      (*pipeline)->process_batch(batch);
      while (auto frame = subscription->try_recv()) {
        if (checksum && pass > 0) hash_frame(hash, **frame);
      }
    }
    double cpu = thread_cpu_seconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    g_counting = false;
    if (pass == 0) continue;
    allocations += g_allocations;
    best_cpu = std::min(best_cpu, cpu);
    total_cpu += cpu;
    total_wall += wall;
    points += (*pipeline)->points_assembled() - points_before;
    frames_out += (*pipeline)->frames_assembled() - frames_before;
  }
  const double ramps = static_cast<double>(stream.ramps) * passes;
  const double per_cpu = ramps / total_cpu;
  const double best = static_cast<double>(stream.ramps) / best_cpu;
  std::printf("replayed %d passes: %llu frames, %.0f ramps, %llu valid points\n", passes,
              static_cast<unsigned long long>(frames_out), ramps,
              static_cast<unsigned long long>(points));
  std::printf("ramps/s (thread CPU time): %.3g  = %.1fx real time (best pass %.1fx)\n", per_cpu,
              per_cpu / kSensorRampsPerSecond, best / kSensorRampsPerSecond);
  std::printf("ramps/s (wall time):       %.3g  = %.1fx real time\n", ramps / total_wall,
              ramps / total_wall / kSensorRampsPerSecond);
  std::printf("points/s (thread CPU time, every pair's 8 channels): %.3g\n", per_cpu / 2 * 8);
  if (checksum) std::printf("points checksum: %016llx\n", static_cast<unsigned long long>(hash));
  std::printf("heap allocations: %llu in %llu frames (%.2f per frame, %.5f per message)\n",
              static_cast<unsigned long long>(allocations),
              static_cast<unsigned long long>(frames_out),
              static_cast<double>(allocations) / static_cast<double>(frames_out),
              static_cast<double>(allocations) / ramps);
  return 0;
}

int live(double seconds) {
  config::HalvexConfig config;
  config.receiver.multicast = {"127.0.0.1:0", "239.255.48.84", "127.0.0.1"};
  // Room for 256 ms of stream between receiver and pipeline: on a shared machine the default
  // 10 batches (5 ms) overflow whenever the runtime is descheduled, and the dropped batches
  // would then go unmeasured.
  config.receiver.channel_capacity = 512;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  auto receiver = pipeline::HalvexReceiver::create(config.receiver, false);
  auto channel = std::make_shared<pipeline::ReceiverChannel>(io.get_executor(),
                                                             config.receiver.channel_capacity);
  if (!receiver || !(*receiver)->start_receiver_task(io.get_executor(), channel)) {
    std::fprintf(stderr, "receiver failed\n");
    return 1;
  }
  auto pipeline = pipeline::PointsPipeline::create(
      pipeline::PointsPipelineSettings::from_config(config), nullptr);
  if (!pipeline) return 1;
  auto subscription = (*pipeline)->subscribe(4);
  auto task = pipeline::spawn_points_pipeline_task(io.get_executor(), *pipeline, channel, {});
  constexpr int kThreads = 2;
  double cpu[kThreads] = {};
  long wakeups[kThreads] = {};  // voluntary context switches: the worker slept and was woken
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      io.run();
      cpu[i] = thread_cpu_seconds();
      rusage usage{};
      getrusage(RUSAGE_THREAD, &usage);
      wakeups[i] = usage.ru_nvcsw;
    });
  }

  sim::HalvexSimConfig sc;
  sc.control_addr = "127.0.0.1:0";
  sc.stream_to = "127.0.0.1:" + std::to_string((*receiver)->local_endpoint()->port());
  sc.initial_state = protocol::SdlState::PointCloud;
  sc.rate = 1.0;
  auto sim = sim::HalvexSim::start(sc);
  if (!sim) {
    std::fprintf(stderr, "%s\n", sim.error().chain().c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  uint64_t frames = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    if (subscription->recv_for(200ms)) ++frames;
  }
  (*sim)->stop();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto report = (*receiver)->generate_drops_report();
  task.abort();
  receiver->reset();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  double share = (cpu[0] + cpu[1]) / wall;
  std::printf(
      "live %.1f s at real time: %llu frames, %llu peaks messages, %llu UDP drops, "
      "%llu backpressure drops\n",
      wall, static_cast<unsigned long long>(frames),
      static_cast<unsigned long long>(report.peaks_received),
      static_cast<unsigned long long>(report.peaks_udp_drops),
      static_cast<unsigned long long>(report.backpressure_drops));
  std::printf("receive + pipeline CPU: %.3f s = %.1f%% of one core\n", cpu[0] + cpu[1],
              100.0 * share);
  // The emulator itself may fall behind the sensor's cadence on a loaded machine; scale the CPU
  // time per received message to the sensor's full rate.
  const double per_message = (cpu[0] + cpu[1]) / static_cast<double>(report.peaks_received);
  std::printf(
      "CPU per peaks message: %.2f us; at the sensor's %.0f messages/s: %.1f%% of one "
      "core\n",
      per_message * 1e6, kSensorRampsPerSecond, 100.0 * per_message * kSensorRampsPerSecond);
  // Every sleep and wake-up of a worker is a context switch, which costs a paravirtualised
  // machine far more than the work around it; this count does not depend on the machine's load.
  const double sleeps = static_cast<double>(wakeups[0] + wakeups[1]);
  std::printf(
      "worker sleeps (voluntary context switches): %.0f = %.2f per ms, %.1f peaks "
      "messages per sleep\n",
      sleeps, sleeps / wall / 1000.0, static_cast<double>(report.peaks_received) / sleeps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "usage: pipeline_bench [PASSES] [--checksum]   replay through the points pipeline\n"
        "                                              (default 5 passes)\n"
        "       pipeline_bench --live SECONDS          the emulator over loopback, real time\n");
    return 0;
  }
  (void)orvane::log::init_with_directives("warn");
  if (argc >= 3 && std::strcmp(argv[1], "--live") == 0) return live(std::atof(argv[2]));
  int passes = 5;
  bool checksum = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--checksum") == 0) {
      checksum = true;
    } else {
      passes = std::atoi(argv[i]);
    }
  }
  return replay(passes > 0 ? passes : 5, 8, checksum);
}
