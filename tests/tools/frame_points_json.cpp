// Writes a frame log's frames as JSON, for the independent readers of exported files (the Node
// tests of tests/node): per frame its stamp, device and every point with the values the
// exports carry, floats in their shortest exact form.
//
//   frame_points_json RECORDING OUT.json
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "recording/playback.h"
#include "support/files.h"

namespace {

// JSON has no NaN or infinity: those are the strings JavaScript's Number() reads.
std::string number(float v) {
  if (std::isnan(v)) return "\"NaN\"";
  if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  return fmt::format("{}", v);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc != 3) {
    std::fprintf(stderr, "usage: frame_points_json RECORDING OUT.json\n");
    return 2;
  }
  recording::OrvanePlaybackBase playback(/*filter_points=*/false);
  if (auto r = playback.open_file(argv[1]); !r) {
    std::fprintf(stderr, "frame_points_json: %s\n", r.error().chain().c_str());
    return 1;
  }
  std::string out = "{\"frames\": [";
  for (int n = 0;; ++n) {
    auto r = playback.next_frame();
    if (!r) {
      if (r.error().kind == recording::FrameReadErrorKind::EndOfFile) break;
      std::fprintf(stderr, "frame_points_json: frame %d: %s\n", n, r.error().text.c_str());
      return 1;
    }
    const auto& f = playback.current_frame();
    out += fmt::format("{}\n{{\"sec\": {}, \"nanosec\": {}, \"device\": \"{}\", \"points\": [",
                       n == 0 ? "" : ",", f.header.timestamp_seconds,
                       f.header.timestamp_nanoseconds, f.device_id());
    bool first = true;
    for (const auto& p : f.points) {
      // x y z intensity radial_velocity snr t ring azimuth_index status valid
      out += fmt::format("{}[{},{},{},{},{},{},{},{},{},{},{}]", first ? "" : ",", number(p.x),
                         number(p.y), number(p.z), number(p.calibrated_reflectance),
                         number(p.radial_vel), number(p.snr_linear), p.nanosecs_since_frame,
                         p.elevation_index(), p.azimuth_index(),
                         static_cast<unsigned>(p.drop_reason), p.is_valid() ? 1 : 0);
      first = false;
    }
    out += "]}";
  }
  out += "]}\n";
  if (auto r = write_file(argv[2], out, true); !r) {
    std::fprintf(stderr, "frame_points_json: %s\n", r.error().chain().c_str());
    return 1;
  }
  return 0;
}
