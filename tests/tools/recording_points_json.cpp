// Test helper: the frames of a recording as JSON, the reference the LAS reader test compares
// exported files with.
//   recording_points_json FILE.orvn [FIRST END]
// Prints {"frames": [{"position", "device", "seconds", "nanoseconds", "invalid", "points": [[x, y,
// z, radial_vel, snr_linear, calibrated_reflectance, nanosecs_since_frame], ...]}, ...]} with the
// valid points of frames FIRST up to END-1 (all frames without them). Floats are written in their
// shortest exact form ("-inf" and "nan" as strings).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "export/frame_source.h"
#include "support/logging.h"

namespace {

std::string number(float v) {
  if (std::isnan(v)) return "\"nan\"";
  if (std::isinf(v)) return v > 0 ? "\"inf\"" : "\"-inf\"";
  return fmt::format("{}", v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: recording_points_json FILE.orvn [FIRST END]\n");
    return 2;
  }
  (void)orvane::log::init_with_directives("warn");
  orvane::exporter::FrameRange range;
  if (argc == 4) range = {std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10)};
  std::string out = "{\"frames\": [";
  bool first_frame = true;
  auto r = orvane::exporter::for_each_frame(
      argv[1], {.frames = range, .capture_config = {}, .keep_going = {}},
      [&](const orvane::frame::OrvaneFrameWrapper& f, uint64_t position) {
        out += fmt::format(
            "{}\n{{\"position\": {}, \"device\": \"{}\", \"seconds\": {}, "
            "\"nanoseconds\": {}, \"invalid\": {}, \"points\": [",
            first_frame ? "" : ",", position, f.device_id(), f.header.timestamp_seconds,
            f.header.timestamp_nanoseconds, f.n_points() - f.n_valid_points());
        first_frame = false;
        bool first_point = true;
        for (const auto& p : f.points) {
          if (!p.is_valid()) continue;
          out += fmt::format("{}[{},{},{},{},{},{},{}]", first_point ? "" : ",", number(p.x),
                             number(p.y), number(p.z), number(p.radial_vel), number(p.snr_linear),
                             number(p.calibrated_reflectance), p.nanosecs_since_frame);
          first_point = false;
        }
        out += "]}";
        return orvane::Result<void>{};
      });
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().chain().c_str());
    return 1;
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
