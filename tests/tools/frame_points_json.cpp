// Writes the frames of a recording or a capture as JSON, the reference the Node readers of
// exported files (the MCAP and LAS tests) compare with: per frame its position in the input,
// stamp and device, and every point with the values the exports carry, floats in their shortest
// exact form.
//
//   frame_points_json INPUT OUT.json [FIRST END]
//
// {"frames": [{"position", "sec", "nanosec", "device", "points": [[x, y, z, intensity,
// radial_velocity, snr, t, ring, azimuth_index, status, valid], ...]}, ...]}, with the frames
// FIRST up to END-1 (all frames without them). intensity is the calibrated reflectance (dB), snr
// the linear SNR, valid 1 or 0.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "export/frame_source.h"
#include "support/files.h"
#include "support/logging.h"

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
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: frame_points_json INPUT OUT.json [FIRST END]\n");
    return 2;
  }
  (void)log::init_with_directives("warn");
  exporter::FrameRange range;
  if (argc == 5) range = {std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10)};
  std::string out = "{\"frames\": [";
  bool first_frame = true;
  auto r = exporter::for_each_frame(
      argv[1], {.frames = range, .capture_config = {}, .keep_going = {}},
      [&](const frame::OrvaneFrameWrapper& f, uint64_t position) {
        out += fmt::format(
            "{}\n{{\"position\": {}, \"sec\": {}, \"nanosec\": {}, \"device\": \"{}\", "
            "\"points\": [",
            first_frame ? "" : ",", position, f.header.timestamp_seconds,
            f.header.timestamp_nanoseconds, f.device_id());
        first_frame = false;
        bool first_point = true;
        for (const auto& p : f.points) {
          out += fmt::format(
              "{}[{},{},{},{},{},{},{},{},{},{},{}]", first_point ? "" : ",", number(p.x),
              number(p.y), number(p.z), number(p.calibrated_reflectance), number(p.radial_vel),
              number(p.snr_linear), p.nanosecs_since_frame, p.elevation_index(), p.azimuth_index(),
              static_cast<unsigned>(p.drop_reason), p.is_valid() ? 1 : 0);
          first_point = false;
        }
        out += "]}";
        return Result<void>{};
      });
  if (!r) {
    std::fprintf(stderr, "frame_points_json: %s\n", r.error().chain().c_str());
    return 1;
  }
  out += "]}\n";
  if (auto w = write_file(argv[2], out, true); !w) {
    std::fprintf(stderr, "frame_points_json: %s\n", w.error().chain().c_str());
    return 1;
  }
  return 0;
}
