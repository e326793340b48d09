// Peak dump: the writer's cost per peaks message (eight CSV rows, formatted and written through
// the 1 MiB buffer) and the tee's cost per batch on the pipeline task, against the sensor's rate
// of one peaks message per 16.384 µs ramp (61,035 messages/s).
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <asio/io_context.hpp>

#include "peakdump/peaks_dumper.h"
#include "pipeline/peak_dump_tee.h"

namespace {

using namespace orvane;

protocol::PeaksMessage peaks(uint16_t ramp) {
  protocol::PeaksMessage m;
  m.set_timestamp({123'456'789, 1'700'000'000});
  m.set_ramp_count(ramp);
  m.set_mirror_encoder_count_latched(-1200);
  for (size_t c = 0; c < 8; ++c) {
    m.set_peak(c, {static_cast<uint16_t>(3000 + c), static_cast<uint16_t>((ramp * 7 + c) % 4096),
                   123'456, 2'345'678, 34'567});
  }
  return m;
}

// Messages per second the writer turns into rows (the file on the temporary directory's disk).
void BM_DumperMessages(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("orvane_peak_dump_bench_" + std::to_string(::getpid()) + ".csv");
  std::filesystem::remove(path);
  auto file = recording::FileWriter::create_new(path);
  if (!file) {
    state.SkipWithError("cannot create the file");
    return;
  }
  std::atomic<bool> stop{false};
  peakdump::PeaksDumper dumper(std::move(*file), {}, {}, stop);
  (void)dumper.handle(sensor::SensorStateRawV1{});
  std::vector<protocol::PeaksMessage> input;
  for (uint16_t r = 0; r < 4096; ++r) input.push_back(peaks(r));
  size_t i = 0;
  for (auto _ : state) {
    auto r = dumper.handle(input[i++ & 4095]);
    benchmark::DoNotOptimize(r);
  }
  (void)dumper.finish();
  state.SetItemsProcessed(state.iterations());
  state.counters["x_sensor_rate"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / 61035.0, benchmark::Counter::kIsRate);
  std::filesystem::remove(path);
}
BENCHMARK(BM_DumperMessages);

// The tee's copy of a 32-message batch into the channel (drained by the benchmark thread between
// iterations, outside the timing).
void BM_TeeForward(benchmark::State& state) {
  asio::io_context io;
  auto [sink, receiver] = pipeline::make_peak_dump_channel(io.get_executor());
  auto control = std::make_shared<pipeline::PeakDumpControl>();
  control->install(std::move(sink));
  pipeline::PeakDumpTee tee(control);
  pipeline::ReceiverBatch batch;
  for (uint16_t r = 0; r < 32; ++r) batch.emplace_back(peaks(r));
  size_t n = 0;
  for (auto _ : state) {
    tee.forward(batch);
    if (++n == pipeline::kPeakDumpChannelCapacity) {
      state.PauseTiming();
      while (receiver.channel().try_receive([](asio::error_code, pipeline::ReceiverBatch) {})) {
      }
      n = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 32);
  if (tee.dropped() != 0) state.SkipWithError("batches dropped");
}
BENCHMARK(BM_TeeForward);

}  // namespace

BENCHMARK_MAIN();
