// Test helper: writes a recording of synthetic frames for the orvane tool's tests.
//   cli_make_recording OUT.orvn FRAMES
// Frame i is a curved wall at 10 m (16 elevation lines × 40 azimuths, centre points invalid),
// frame index 100 + i, time stamped 1,700,000,000 s + i × 100 ms.
#include <cstdio>
#include <cstdlib>

#include "frame/test_frame.h"
#include "recording/recorder.h"
#include "support/logging.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cli_make_recording OUT.orvn FRAMES\n");
    return 2;
  }
  (void)orvane::log::init_with_directives("warn");
  orvane::recording::RecorderConfig config;
  config.output_path = argv[1];
  auto recorder = orvane::recording::OrvaneRecorder::create(config);
  if (!recorder) {
    std::fprintf(stderr, "%s\n", recorder.error().chain().c_str());
    return 1;
  }
  int frames = std::atoi(argv[2]);
  for (int i = 0; i < frames; ++i) {
    auto f = orvane::frame::create_test_frame({.timestamp_seconds = 1'700'000'000 + i / 10,
                                               .timestamp_nanoseconds = (i % 10) * 100'000'000,
                                               .frame_index = static_cast<uint32_t>(100 + i),
                                               .elevations = 16,
                                               .azimuths = 40,
                                               .drop_center = true});
    if (!f || !recorder->record_frame(*f)) return 1;
  }
  return recorder->finalize() ? 0 : 1;
}
