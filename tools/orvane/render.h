// Frame pictures: a bird's-eye view of the frame's valid points coloured by radial velocity
// beside a range image (elevation index down, azimuth index across, coloured by range), with a
// title and a legend of both colour scales and the grid spacing.
//
// Bird's-eye view: x (forward) points up, y (left) points left, one grid line every `grid_m`
// metres, the sensor marked at the origin. Velocity uses a diverging map: white at 0 m/s, red
// for surfaces moving away, blue for surfaces approaching, saturating at ±velocity_limit_mps.
// The view fits the bulk of the points (the outermost 0.5 % on each side may fall outside).
// Ground returns (the lowest 0.3 m of a frame more than a metre tall) are drawn dimmed.
//
// Threads: plain functions, no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "colour_maps.h"
#include "frame/frame.h"
#include "support/error.h"
#include "support/files.h"

namespace orvane::cli {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // row-major, 3 bytes per pixel

  Image(int w, int h, Rgb fill);
  Rgb at(int x, int y) const;
  void set(int x, int y, Rgb c);                          // ignores pixels outside the image
  void fill_rect(int x0, int y0, int x1, int y1, Rgb c);  // [x0, x1) × [y0, y1), clipped
  // Text in the built-in 6 × 12 pixel font (scaled by `scale`) with its top-left corner at x, y.
  void text(int x, int y, const std::string& s, Rgb c, int scale = 1);
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// What a rendering shows and where.
struct Rendering {
  Image image{1, 1, {}};
  Rect birdseye;     // the bird's-eye panel
  Rect range_panel;  // the range image
  // Bird's-eye mapping: pixel = centre + (-y, -x) * pixels_per_m.
  double center_x_m = 0, center_y_m = 0, pixels_per_m = 1;
  double grid_m = 1;
  float velocity_limit_mps = 1;
  float range_min_m = 0, range_max_m = 1;
  size_t points_drawn = 0;  // valid points inside the bird's-eye view
  // Points below this height are drawn dimmed as ground; absent when the frame is flat.
  std::optional<float> ground_below_m;

  // The bird's-eye pixel of a point (may lie outside the panel).
  std::pair<int, int> birdseye_pixel(double x_m, double y_m) const;
};

extern const Rgb kBackground;

// kVelocityZero at 0, kVelocityReceding towards +limit, kVelocityApproaching towards -limit,
// saturating beyond.
Rgb velocity_colour(float v, float limit);
// kViridisStops from t = 0 to t = 1; t is clamped.
Rgb range_colour(float t);

Rendering render_frame(const frame::OrvaneFrameWrapper& frame);
// Writes the PNG whole or not at all (support/files.h): an existing `path` is replaced only with
// `replace`, and a symbolic link or other non-regular file there is refused.
Result<void> write_png(const Image& image, const std::filesystem::path& path, bool replace);
// Writes the PNG into `file` and commits it.
Result<void> write_png(const Image& image, OutputFile& file);
// render_frame, then write_png.
Result<void> render_frame_png(const frame::OrvaneFrameWrapper& frame,
                              const std::filesystem::path& path, bool replace);

}  // namespace orvane::cli
