// Serialising a sensor frame into a caller's buffer and parsing it back, against a plain memcpy
// of the same number of bytes. One frame of the sensor at 10 fps holds 23,168 points.
//
// Each *VsMemcpy benchmark alternates the operation with the memcpy inside every iteration and
// reports the ratio of their accumulated times, so that both see the same machine load; the
// plain benchmarks give the absolute figures.
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "frame/test_frame.h"

namespace {

using orvane::frame::OrvaneFrameWrapper;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kElevations = 32;
constexpr std::uint32_t kAzimuths = 724;  // 32 x 724 = 23,168 points

OrvaneFrameWrapper sensor_frame() {
  return orvane::frame::create_test_frame({.elevations = kElevations, .azimuths = kAzimuths})
      .value();
}

struct Buffers {
  explicit Buffers(const OrvaneFrameWrapper& frame)
      : message(frame.serialized_size()), src(message.size(), 0x5A), dst(message.size()) {
    if (!frame.serialize_to_buffer(message)) std::abort();
  }
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> src;
  std::vector<std::uint8_t> dst;
};

void set_counters(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Memcpy(benchmark::State& state) {
  Buffers b(sensor_frame());
  for (auto _ : state) {
    std::memcpy(b.dst.data(), b.src.data(), b.src.size());
    benchmark::ClobberMemory();
  }
  set_counters(state, b.src.size());
}
BENCHMARK(BM_Memcpy);

void BM_Serialize(benchmark::State& state) {
  const OrvaneFrameWrapper frame = sensor_frame();
  Buffers b(frame);
  for (auto _ : state) {
    auto n = frame.serialize_to_buffer(b.dst);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  set_counters(state, b.dst.size());
}
BENCHMARK(BM_Serialize);

void BM_Parse(benchmark::State& state) {
  Buffers b(sensor_frame());
  OrvaneFrameWrapper frame;
  for (auto _ : state) {
    auto r = frame.update_from_buffer(b.message);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  set_counters(state, b.message.size());
}
BENCHMARK(BM_Parse);

template <typename Op>
void versus_memcpy(benchmark::State& state, Buffers& b, Op op) {
  Clock::duration op_time{}, copy_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    op();
    benchmark::ClobberMemory();
    auto t1 = Clock::now();
    std::memcpy(b.dst.data(), b.src.data(), b.src.size());
    benchmark::ClobberMemory();
    auto t2 = Clock::now();
    op_time += t1 - t0;
    copy_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["op_us"] = std::chrono::duration<double, std::micro>(op_time).count() / n;
  state.counters["memcpy_us"] = std::chrono::duration<double, std::micro>(copy_time).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(op_time).count() /
                            std::chrono::duration<double>(copy_time).count();
}

void BM_SerializeVsMemcpy(benchmark::State& state) {
  const OrvaneFrameWrapper frame = sensor_frame();
  Buffers b(frame);
  std::vector<std::uint8_t> out(b.message.size());
  versus_memcpy(state, b, [&] { benchmark::DoNotOptimize(frame.serialize_to_buffer(out)); });
}
BENCHMARK(BM_SerializeVsMemcpy);

void BM_ParseVsMemcpy(benchmark::State& state) {
  Buffers b(sensor_frame());
  OrvaneFrameWrapper frame;
  versus_memcpy(state, b, [&] { benchmark::DoNotOptimize(frame.update_from_buffer(b.message)); });
}
BENCHMARK(BM_ParseVsMemcpy);

}  // namespace

BENCHMARK_MAIN();
