// Recording frames to a data log against plain buffered writes of the same bytes.
//
// One sensor frame at 10 fps holds 23,168 points (about 1.1 MB as a message). The recorder
// serialises each frame, writes its record header and message and hands both to the operating
// system before returning; the baseline writes the identical, already serialised records with
// stdio (buffered, no flush per record) into a file in the same directory. Both report
// bytes_per_second over the same bytes; the recorder must reach at least 70% of the baseline.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "frame/test_frame.h"
#include "recording/data_log.h"
#include "recording/recorder.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

constexpr uint32_t kFramesPerRun = 100;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "orvane_rec_bench_XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const frame::OrvaneFrameWrapper& sensor_frame() {
  static const frame::OrvaneFrameWrapper f = [] {
    auto r = frame::create_test_frame(
        {.timestamp_seconds = 1'700'000'000, .elevations = 32, .azimuths = 724});  // 23,168 points
    if (!r || r->n_points() != 23'168) std::abort();
    return *r;
  }();
  return f;
}

// The bytes one frame record occupies in a data log: frame header, then the message.
std::vector<uint8_t> frame_record() {
  const auto& f = sensor_frame();
  std::vector<uint8_t> message(f.serialized_size());
  if (!f.serialize_to_buffer(message)) std::abort();
  recording::FrameLogHeader h;
  h.data_size = static_cast<uint32_t>(message.size());
  const auto head = h.encode();
  std::vector<uint8_t> record(head.begin(), head.end());
  record.insert(record.end(), message.begin(), message.end());
  return record;
}

void BM_RecordFrames(benchmark::State& state) {
  TempDir dir;
  const auto& f = sensor_frame();
  const size_t record_size = recording::kFrameLogHeaderSize + f.serialized_size();
  uint64_t run = 0;
  for (auto _ : state) {
    recording::RecorderConfig c;
    c.output_path = dir.path() / ("run" + std::to_string(run++) + ".bin");
    auto r = recording::OrvaneRecorder::create(c);
    if (!r) std::abort();
    for (uint32_t i = 0; i < kFramesPerRun; ++i) {
      if (!r->record_frame(f)) std::abort();
    }
    if (!r->finalize()) std::abort();
    state.PauseTiming();
    fs::remove(c.output_path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFramesPerRun * record_size));
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFramesPerRun), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PlainBufferedWrite(benchmark::State& state) {
  TempDir dir;
  const auto record = frame_record();
  uint64_t run = 0;
  for (auto _ : state) {
    const fs::path p = dir.path() / ("plain" + std::to_string(run++) + ".bin");
    std::FILE* out = std::fopen(p.c_str(), "wbx");
    if (out == nullptr) std::abort();
    std::vector<uint8_t> file_header(recording::kDataStart);
    std::fwrite(file_header.data(), 1, file_header.size(), out);
    for (uint32_t i = 0; i < kFramesPerRun; ++i) {
      if (std::fwrite(record.data(), 1, record.size(), out) != record.size()) std::abort();
    }
    if (std::fclose(out) != 0) std::abort();
    state.PauseTiming();
    fs::remove(p);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFramesPerRun * record.size()));
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFramesPerRun), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainBufferedWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
