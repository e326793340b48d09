/*
 * Draws one sensor frame into an in-memory RGB image and writes that image as a PNG. render_frame
 * filters the points, derives the view span, grid step, velocity limit and range limits from them,
 * stores these in the Rendering and only then draws, because birdseye_pixel and the colour calls
 * read the stored scales. Drawing ends in Image::set, which drops pixels outside the image;
 * keeping inside a panel is left to the drawing code. write_png streams the encoder's output into
 * an OutputFile and commits it last, so a failure on the way leaves the file uncommitted.
 */
#include "render.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuseless-cast"
#endif
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_easy_font.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include "support/files.h"

namespace orvane::cli {

// A namespace-scope const would normally be private to this file; the extern declaration in the
// header gives it external linkage.
const Rgb kBackground{24, 26, 32};

namespace {

constexpr Rgb kPanel{12, 13, 17};
constexpr Rgb kGrid{52, 56, 66};
constexpr Rgb kText{225, 228, 235};
constexpr Rgb kDimText{150, 155, 165};

// These sizes fix the picture at 1340 x 824 pixels: 3 * 20 + 640 + 640 across, and 44 + 640 + 120
// + 20 down.
constexpr int kMargin = 20;
constexpr int kTitleHeight = 44;
constexpr int kBirdseyeSize = 640;
constexpr int kRangeWidth = 640;
constexpr int kRangeHeight = 320;
constexpr int kLegendHeight = 120;
constexpr float kGroundBand = 0.3f;  // metres above the lowest points that count as ground

// t must lie in 0 ... 1, or a channel could leave the uint8_t range; callers clamp first. Channels
// round to nearest: 12 towards 255 at t = 0.3 is 84.9, stored as 85.
Rgb mix(Rgb a, Rgb b, float t) {
  auto lerp = [t](uint8_t x, uint8_t y) {
    return static_cast<uint8_t>(
        std::lround(static_cast<float>(x) + (static_cast<float>(y) - static_cast<float>(x)) * t));
  };
  return {lerp(a.r, b.r), lerp(a.g, b.g), lerp(a.b, b.b)};
}

// The value below which `fraction` of `values` lie (values is reordered).
float quantile(std::vector<float>& values, double fraction) {
  if (values.empty()) return 0.0f;
  // The index is truncated, with no interpolation: for 101 values, 0.995 gives 99.5 and so index
  // 99, which leaves one larger value out. Fractions 0 and 1 give the minimum and the maximum.
  auto k = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// 1, 2, 5, 10, 20, 50, ... metres: the step giving at most about eight lines over `span`.
double grid_step(double span) {
  double step = 1;
  for (;;) {
    for (double f : {1.0, 2.0, 5.0}) {
      // Candidates are tried in rising order, so the first fit is the finest. A span of 10.8 m
      // gives 10.8 lines at 1 m, too many, and 5.4 at 2 m, so the step is 2. It never goes below 1
      // m.
      if (span / (step * f) <= 8.0) return step * f;
    }
    step *= 10;
  }
}

// Rounds a velocity limit up to a multiple of 0.5 m/s.
float nice_limit(float v) { return std::max(0.5f, std::ceil(v * 2.0f) / 2.0f); }

void colour_bar(Image& img, int x, int y, int w, int h, auto colour_of) {
  for (int i = 0; i < w; ++i) {
    // Dividing by w - 1 makes the last column reach exactly t = 1; the max avoids a division by
    // zero for a bar one pixel wide.
    float t = static_cast<float>(i) / static_cast<float>(std::max(1, w - 1));
    img.fill_rect(x + i, y, x + i + 1, y + h, colour_of(t));
  }
}

}  // namespace

Image::Image(int w, int h, Rgb fill) : width(w), height(h), rgb(static_cast<size_t>(w * h) * 3) {
  fill_rect(0, 0, w, h, fill);
}

Rgb Image::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

void Image::set(int x, int y, Rgb c) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  rgb[i] = c.r;
  rgb[i + 1] = c.g;
  rgb[i + 2] = c.b;
}

void Image::fill_rect(int x0, int y0, int x1, int y1, Rgb c) {
  // Clamping up front keeps the loops within the image; a rectangle wholly outside ends up with x0
  // >= x1 or y0 >= y1 and draws nothing.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, width);
  y1 = std::min(y1, height);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) set(x, y, c);
  }
}

void Image::text(int x, int y, const std::string& s, Rgb c, int scale) {
  // stb_easy_font emits axis-aligned quads (four vertices of 16 bytes: x, y, z, colour).
  static thread_local std::array<char, 64 * 1024> buffer;
  // stb_easy_font_print takes a non-const char pointer, hence the copy. At 64 bytes a quad the
  // buffer holds 1024 quads, and longer text is cut off there.
  std::string copy = s;
  int quads = stb_easy_font_print(0, 0, copy.data(), nullptr, buffer.data(),
                                  static_cast<int>(buffer.size()));
  for (int q = 0; q < quads; ++q) {
    float v[8];
    for (int k = 0; k < 4; ++k) {
      std::memcpy(&v[2 * k], buffer.data() + (q * 4 + k) * 16, 2 * sizeof(float));
    }
    // Taking the minimum and maximum of the corners makes the fill independent of the order in
    // which the vertices come.
    float qx0 = std::min({v[0], v[2], v[4], v[6]}), qx1 = std::max({v[0], v[2], v[4], v[6]});
    float qy0 = std::min({v[1], v[3], v[5], v[7]}), qy1 = std::max({v[1], v[3], v[5], v[7]});
    fill_rect(x + static_cast<int>(qx0) * scale, y + static_cast<int>(qy0) * scale,
              x + static_cast<int>(qx1) * scale, y + static_cast<int>(qy1) * scale, c);
  }
}

std::pair<int, int> Rendering::birdseye_pixel(double x_m, double y_m) const {
  // With an empty frame the view centre is (5, 0) m at 640 / 10.8 = 59.26 pixels per metre, so the
  // sensor at (0, 0) lands at x = 340 and y = floor(364 + 296.3) = 660. floor, unlike a cast, also
  // rounds negative positions downwards.
  double cx = birdseye.x + birdseye.width / 2.0;
  double cy = birdseye.y + birdseye.height / 2.0;
  return {static_cast<int>(std::floor(cx - (y_m - center_y_m) * pixels_per_m)),
          static_cast<int>(std::floor(cy - (x_m - center_x_m) * pixels_per_m))};
}

Rgb velocity_colour(float v, float limit) {
  // Written as !(limit > 0) so that a NaN limit is caught along with zero and negative ones,
  // before the division.
  if (!std::isfinite(v) || !(limit > 0)) return kVelocityZero;
  float t = std::clamp(v / limit, -1.0f, 1.0f);
  return t >= 0 ? mix(kVelocityZero, kVelocityReceding, t)
                : mix(kVelocityZero, kVelocityApproaching, -t);
}

Rgb range_colour(float t) {
  if (!std::isfinite(t)) t = 0;
  t = std::clamp(t, 0.0f, 1.0f) * static_cast<float>(kViridisStops.size() - 1);
  // Capping the index at the last but one stop keeps i + 1 valid: at t = 1 the blend weight
  // becomes 1 and the result is the final stop itself.
  auto i = std::min(static_cast<size_t>(t), kViridisStops.size() - 2);
  return mix(kViridisStops[i], kViridisStops[i + 1], t - static_cast<float>(i));
}

Rendering render_frame(const frame::OrvaneFrameWrapper& frame) {
  Rendering r;
  const int width = kMargin * 3 + kBirdseyeSize + kRangeWidth;
  const int height = kTitleHeight + kBirdseyeSize + kLegendHeight + kMargin;
  r.image = Image(width, height, kBackground);
  r.birdseye = {kMargin, kTitleHeight, kBirdseyeSize, kBirdseyeSize};
  r.range_panel = {2 * kMargin + kBirdseyeSize, kTitleHeight, kRangeWidth, kRangeHeight};
  Image& img = r.image;

  // These pointers refer into frame.points, so they hold only while the caller's frame is alive
  // and unchanged. The finite checks matter below: a NaN would break the ordering that nth_element
  // and stable_sort rely on.
  std::vector<const frame::PointDataWrapper*> valid;
  valid.reserve(frame.points.size());
  for (const auto& p : frame.points) {
    if (p.is_valid() && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) &&
        std::isfinite(p.radial_vel)) {
      valid.push_back(&p);
    }
  }

  // Scales from the bulk of the points.
  std::vector<float> xs, ys, speeds, ranges;
  for (const auto* p : valid) {
    xs.push_back(p->x);
    ys.push_back(p->y);
    speeds.push_back(std::fabs(p->radial_vel));
    ranges.push_back(std::sqrt(p->x * p->x + p->y * p->y + p->z * p->z));
  }
  // The view of a frame without valid points: 10 m ahead and 5 m to each side.
  double x_lo = 0, x_hi = 10, y_lo = -5, y_hi = 5;
  if (!valid.empty()) {
    // Including 0 on both axes keeps the sensor in the view even when all points lie far to one
    // side.
    x_lo = std::min(0.0, static_cast<double>(quantile(xs, 0.005)));
    x_hi = std::max(0.0, static_cast<double>(quantile(xs, 0.995)));
    y_lo = std::min(0.0, static_cast<double>(quantile(ys, 0.005)));
    y_hi = std::max(0.0, static_cast<double>(quantile(ys, 0.995)));
    r.velocity_limit_mps = nice_limit(std::max(1.0f, quantile(speeds, 0.995)));
    r.range_min_m = quantile(ranges, 0.0);
    // At least 1 m between the limits, so that the range image can divide by their difference when
    // all points are equally far away.
    r.range_max_m = std::max(r.range_min_m + 1.0f, quantile(ranges, 1.0));
  }
  // One span serves both axes, so a metre is equally long in x and y. The factor leaves about 4 %
  // free on each side, and the 2 m minimum stops a tiny scene from being magnified without bound.
  double span = std::max({x_hi - x_lo, y_hi - y_lo, 2.0}) * 1.08;
  r.center_x_m = (x_lo + x_hi) / 2;
  r.center_y_m = (y_lo + y_hi) / 2;
  r.pixels_per_m = kBirdseyeSize / span;
  r.grid_m = grid_step(span);

  // Bird's-eye panel: grid, sensor, points (the fastest drawn last, so they stay visible).
  const Rect& b = r.birdseye;
  img.fill_rect(b.x, b.y, b.x + b.width, b.y + b.height, kPanel);
  auto inside = [&](int px, int py) {
    return px >= b.x && py >= b.y && px < b.x + b.width && py < b.y + b.height;
  };
  double half = span / 2;
  // Starts at the first multiple of the grid step inside the view, so lines fall on round
  // coordinates: a lower edge of -0.4 m with a 2 m step starts at 0.
  for (double g = std::ceil((r.center_x_m - half) / r.grid_m) * r.grid_m; g <= r.center_x_m + half;
       g += r.grid_m) {
    int py = r.birdseye_pixel(g, r.center_y_m).second;
    // fill_rect clips to the image only, so a line outside the panel has to be skipped here.
    if (py >= b.y && py < b.y + b.height) img.fill_rect(b.x, py, b.x + b.width, py + 1, kGrid);
  }
  for (double g = std::ceil((r.center_y_m - half) / r.grid_m) * r.grid_m; g <= r.center_y_m + half;
       g += r.grid_m) {
    int px = r.birdseye_pixel(r.center_x_m, g).first;
    if (px >= b.x && px < b.x + b.width) img.fill_rect(px, b.y, px + 1, b.y + b.height, kGrid);
  }
  // Returns from the ground would fill the floor plan; points within kGroundBand of the lowest
  // heights are drawn dimmed (only when the frame spans more than a metre of height), so that
  // walls stand out as lines and objects above the ground keep their colour.
  std::vector<float> zs;
  zs.reserve(valid.size());
  for (const auto* p : valid) zs.push_back(p->z);
  float z_low = quantile(zs, 0.02), z_high = quantile(zs, 0.98);
  // With z_low = -1.5 and z_high = 2.0 the spread is 3.5 m and points below -1.2 m count as
  // ground. The 2 % and 98 % quantiles keep a few stray heights from deciding this; without points
  // both are 0 and nothing is dimmed.
  r.ground_below_m = z_high - z_low > 1.0f ? std::optional(z_low + kGroundBand) : std::nullopt;
  auto is_ground = [&](const frame::PointDataWrapper* p) {
    return r.ground_below_m && p->z < *r.ground_below_m;
  };
  // A sorted copy, because valid keeps the frame's order. Ground comes first and can't cover
  // anything else; within each group speed rises, and equal speeds stay in frame order.
  std::vector<const frame::PointDataWrapper*> order = valid;
  std::stable_sort(order.begin(), order.end(), [&](const auto* a, const auto* c) {
    if (is_ground(a) != is_ground(c)) return is_ground(a);
    return std::fabs(a->radial_vel) < std::fabs(c->radial_vel);
  });
  for (const auto* p : order) {
    auto [px, py] = r.birdseye_pixel(p->x, p->y);
    if (!inside(px, py)) continue;
    ++r.points_drawn;
    Rgb c = velocity_colour(p->radial_vel, r.velocity_limit_mps);
    if (is_ground(p)) c = mix(kPanel, c, 0.3f);
    // Each point is a 2 x 2 block from px - 1 to px, cut at the panel's edge so that it doesn't
    // spill into the margin.
    img.fill_rect(std::max(px - 1, b.x), std::max(py - 1, b.y), std::min(px + 1, b.x + b.width),
                  std::min(py + 1, b.y + b.height), c);
  }
  auto [sx, sy] = r.birdseye_pixel(0, 0);
  if (inside(sx, sy)) {
    for (int d = -6; d <= 6; ++d) {
      img.set(sx + d, sy, {255, 200, 0});
      img.set(sx, sy + d, {255, 200, 0});
    }
  }
  img.text(b.x + 6, b.y + 6, "bird's-eye view (x forward = up, y left = left)", kDimText);

  // Range image: one row per elevation index present, one column per azimuth index present,
  // scaled to the panel; where several points share a pixel the nearest wins.
  const Rect& rp = r.range_panel;
  img.fill_rect(rp.x, rp.y, rp.x + rp.width, rp.y + rp.height, kPanel);
  // Rank tables: -1 means absent, 0 marks an index as seen, and the loops below replace each mark
  // by a running number. Elevations 3, 7 and 9 become rows 0, 1 and 2, so gaps take no space. An
  // index must stay below its table's size.
  std::vector<int> el_rank(frame::kElevationIndexLimit, -1), az_rank(65536, -1);
  for (const auto* p : valid) {
    el_rank[p->elevation_index()] = 0;
    az_rank[p->azimuth_index()] = 0;
  }
  int n_el = 0, n_az = 0;
  for (int& v : el_rank) {
    if (v == 0) v = n_el++;
  }
  for (int& v : az_rank) {
    if (v == 0) v = n_az++;
  }
  if (n_el > 0 && n_az > 0) {
    std::vector<float> nearest(static_cast<size_t>(rp.width * rp.height),
                               std::numeric_limits<float>::infinity());
    for (size_t i = 0; i < valid.size(); ++i) {
      const auto* p = valid[i];
      int e = el_rank[p->elevation_index()], a = az_rank[p->azimuth_index()];
      // Integer bounds make neighbouring cells meet without gaps: with 100 columns, column 1
      // covers pixels 6 to 11. With more columns than pixels a cell could be empty, so it gets at
      // least one pixel; of 1000 columns, number 500 gets pixel 320.
      int x0 = a * rp.width / n_az, x1 = std::max(x0 + 1, (a + 1) * rp.width / n_az);
      int y0 = e * rp.height / n_el, y1 = std::max(y0 + 1, (e + 1) * rp.height / n_el);
      float range = std::sqrt(p->x * p->x + p->y * p->y + p->z * p->z);
      for (int y = y0; y < std::min(y1, rp.height); ++y) {
        for (int x = x0; x < std::min(x1, rp.width); ++x) {
          float& slot = nearest[static_cast<size_t>(y * rp.width + x)];
          // Slots start at infinity, so the first point always draws and later ones only if
          // nearer.
          if (range < slot) {
            slot = range;
            img.set(rp.x + x, rp.y + y,
                    range_colour((range - r.range_min_m) / (r.range_max_m - r.range_min_m)));
          }
        }
      }
    }
  }
  img.text(
      rp.x, rp.y + rp.height + 6,
      fmt::format("range image: {} elevation rows (index down) x {} azimuth columns", n_el, n_az),
      kDimText);

  // Title.
  img.text(kMargin, 10,
           fmt::format("Frame {}   {}   {}.{:09}   {} points, {} valid", frame.header.frame_index,
                       frame.device_id(), frame.header.timestamp_seconds,
                       frame.header.timestamp_nanoseconds, frame.points.size(), valid.size()),
           kText, 2);

  // Legend: the two colour scales and the grid spacing.
  int ly = kTitleHeight + kBirdseyeSize + 16;
  img.text(kMargin, ly, "radial velocity (m/s): blue approaching, white 0, red receding", kText);
  colour_bar(img, kMargin, ly + 18, 400, 16, [&](float t) {
    // Maps the bar's 0 ... 1 to -limit ... +limit, with 0 m/s in the middle.
    return velocity_colour((2 * t - 1) * r.velocity_limit_mps, r.velocity_limit_mps);
  });
  img.text(kMargin, ly + 40, fmt::format("-{:.1f}", r.velocity_limit_mps), kText, 2);
  img.text(kMargin + 192, ly + 40, "0", kText, 2);
  img.text(kMargin + 400 - 48, ly + 40, fmt::format("+{:.1f}", r.velocity_limit_mps), kText, 2);
  img.text(kMargin, ly + 72,
           fmt::format("grid: {} m    sensor: yellow cross    points shown: {}{}", r.grid_m,
                       r.points_drawn,
                       r.ground_below_m
                           ? fmt::format("    dimmed: ground (z below {:.1f} m)", *r.ground_below_m)
                           : std::string()),
           kText);

  int rx = r.range_panel.x;
  int ry = r.range_panel.y + r.range_panel.height + 40;
  img.text(rx, ry, "range (m)", kText);
  colour_bar(img, rx, ry + 18, 400, 16, [](float t) { return range_colour(t); });
  img.text(rx, ry + 40, fmt::format("{:.1f}", r.range_min_m), kText, 2);
  img.text(rx + 400 - 64, ry + 40, fmt::format("{:.1f}", r.range_max_m), kText, 2);
  return r;
}

Result<void> write_png(const Image& image, const std::filesystem::path& path, bool replace) {
  // On failure nothing has been encoded yet. The file object lives until the other overload has
  // committed it or returned an error.
  auto file = OutputFile::create(path, replace);
  if (!file) return fail(std::move(file.error()));
  return write_png(image, *file);
}

Result<void> write_png(const Image& image, OutputFile& file) {
  // The encoder hands out the PNG in pieces; the first failed write is kept.
  struct Sink {
    OutputFile* file;
    Result<void> result;
  } sink{&file, {}};
  auto put = [](void* context, void* data, int size) {
    auto* s = static_cast<Sink*>(context);
    // stb's callback cannot abort the encoding, so after a failed write the remaining pieces are
    // ignored and the first error survives.
    if (!s->result || size <= 0) return;
    s->result = s->file->write(std::span(static_cast<const uint8_t*>(data), size_t(size)));
  };
  if (stbi_write_png_to_func(put, &sink, image.width, image.height, 3, image.rgb.data(),
                             image.width * 3) == 0) {
    return fail("cannot write {}: PNG encoding failed", file.target().string());
  }
  // Both the encoder's result and the writes are checked before commit, so a partly written
  // picture is never committed.
  if (!sink.result) return sink.result;
  return file.commit();
}

Result<void> render_frame_png(const frame::OrvaneFrameWrapper& frame,
                              const std::filesystem::path& path, bool replace) {
  return write_png(render_frame(frame).image, path, replace);
}

}  // namespace orvane::cli
