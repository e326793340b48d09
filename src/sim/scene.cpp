/*
 * Answers ray queries from a sensor at the origin against planes and axis-aligned boxes. trace()
 * keeps the nearest hit over both lists. motion() alone decides where a moving box is, so trace(),
 * moving_velocity() and moving_center() agree at any given time. ray_meets_box() serves both
 * trace() and time_invariant_along(), which passes it the box's whole swept extent.
 */
#include "sim/scene.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace orvane::sim {

// Scaling the horizontal part by cos(elevation) keeps the length at 1, which trace() needs for its
// ray parameter to be metres.
Vec3 direction_of(double azimuth_rad, double elevation_rad) {
  double ce = std::cos(elevation_rad);
  return {ce * std::cos(azimuth_rad), ce * std::sin(azimuth_rad), std::sin(elevation_rad)};
}

Scene Scene::room() {
  Scene s;
  s.name_ = "room";
  s.planes_ = {
      {{1, 0, 0}, 30.0, 0.6, "front wall x = 30"},   {{0, 1, 0}, 12.0, 0.5, "left wall y = 12"},
      {{0, 1, 0}, -12.0, 0.5, "right wall y = -12"}, {{1, 0, 0}, -30.0, 0.6, "back wall x = -30"},
      {{0, 0, 1}, -1.5, 0.3, "floor z = -1.5"},
  };
  // The moving box starts at x 10 … 11 and travels 7 m, so its far face reaches 18; one way takes
  // 3.5 s.
  s.boxes_ = {
      {{8.0, -3.0, -1.5}, {9.5, -1.5, 0.0}, 0.8, "box x 8 … 9.5, y -3 … -1.5"},
      {{15.0, 2.0, -1.5}, {17.0, 4.0, 1.0}, 0.5, "box x 15 … 17, y 2 … 4"},
      {{22.0, -6.0, -1.5}, {24.0, -4.0, 2.5}, 0.7, "box x 22 … 24, y -6 … -4"},
      {{10.0, -0.5, -1.5},
       {11.0, 0.5, 0.5},
       0.9,
       "moving box 1 × 1 × 2 m, x 10 … 18 at 2 m/s, y -0.5 … 0.5",
       true,
       7.0,
       2.0},
  };
  return s;
}

Scene Scene::wall(double distance_m) {
  Scene s;
  s.name_ = fmt::format("wall:{}", distance_m);
  s.planes_ = {{{1, 0, 0}, distance_m, 0.5, fmt::format("wall x = {}", distance_m)}};
  return s;
}

Result<Scene> Scene::parse(std::string_view spec) {
  if (spec == "room") return room();
  constexpr std::string_view kWall = "wall:";
  if (spec.starts_with(kWall)) {
    std::string_view number = spec.substr(kWall.size());
    double d = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    // The whole text must be consumed, so "5m" fails, as does an empty number; isfinite() turns
    // away "inf" and "nan", which from_chars accepts.
    if (ec == std::errc() && ptr == number.data() + number.size() && std::isfinite(d) && d > 0) {
      return wall(d);
    }
    return fail("invalid wall distance '{}': expected a positive number of metres", number);
  }
  return fail("unknown scene '{}': expected room or wall:METRES", spec);
}

// With 7 m of travel at 2 m/s a leg lasts 3.5 s; at t = 5 the box is 1.5 s into its return, so dx
// = 7 - 3 = 4 and vx = -2. At exactly 3.5 s it already counts as returning.
void Scene::motion(const Box& b, double t_s, double& dx, double& vx) {
  dx = 0;
  vx = 0;
  if (!b.moving || b.travel_m <= 0 || b.speed_mps <= 0) return;
  // A triangle wave: out for travel/speed seconds, back for as long.
  double leg = b.travel_m / b.speed_mps;
  double phase = std::fmod(t_s, 2 * leg);
  // fmod keeps the sign of t_s, so negative times are shifted into the period.
  if (phase < 0) phase += 2 * leg;
  if (phase < leg) {
    dx = b.speed_mps * phase;
    vx = b.speed_mps;
  } else {
    dx = b.travel_m - b.speed_mps * (phase - leg);
    vx = -b.speed_mps;
  }
}

namespace {

// Whether the ray from the origin along `d` enters the axis-aligned box [mins, maxs] ahead of
// the sensor (slab test).
bool ray_meets_box(const double (&d)[3], const double (&mins)[3], const double (&maxs)[3],
                   double& entry) {
  // Starting at 0 excludes boxes behind the sensor, whose exit distance is negative. If the origin
  // is inside the box, the entry stays 0.
  double lo = 0, hi = std::numeric_limits<double>::infinity();
  for (int axis = 0; axis < 3; ++axis) {
    if (std::abs(d[axis]) < 1e-12) {
      // A ray parallel to this pair of faces never crosses them, so it can only meet the box if
      // the origin lies between them.
      if (0 < mins[axis] || 0 > maxs[axis]) return false;
      continue;
    }
    double t1 = mins[axis] / d[axis], t2 = maxs[axis] / d[axis];
    if (t1 > t2) std::swap(t1, t2);
    lo = std::max(lo, t1);
    hi = std::min(hi, t2);
    if (lo > hi) return false;
  }
  entry = lo;
  return true;
}

}  // namespace

// Ignores occlusion: a ray is reported as varying even if a nearer static surface hides the moving
// box. That costs a caller a cached ray, not a wrong answer.
bool Scene::time_invariant_along(const Vec3& dir) const {
  const double d[3] = {dir.x, dir.y, dir.z};
  for (const Box& b : boxes_) {
    if (!b.moving || b.travel_m <= 0 || b.speed_mps <= 0) continue;
    // Every place the box takes lies in its extent stretched by the travel along x.
    const double mins[3] = {b.min.x, b.min.y, b.min.z};
    const double maxs[3] = {b.max.x + b.travel_m, b.max.y, b.max.z};
    double entry = 0;
    if (ray_meets_box(d, mins, maxs, entry)) return false;
  }
  return true;
}

std::optional<Hit> Scene::trace(const Vec3& dir, double t_s) const {
  double best = std::numeric_limits<double>::infinity();
  Hit hit;
  int index = 0;
  for (const Plane& p : planes_) {
    double denom = p.normal.x * dir.x + p.normal.y * dir.y + p.normal.z * dir.z;
    if (std::abs(denom) > 1e-12) {
      double t = p.offset / denom;
      // A plane behind the sensor gives a negative distance, like x = -30 for a forward ray. On
      // equal distances the object listed first wins.
      if (t > 0 && t < best) {
        best = t;
        hit = {t, 0.0, p.reflectivity, index};
      }
    }
    // Advances on misses too, since the index counts planes first and then boxes, the order
    // objects() lists them in.
    ++index;
  }
  for (const Box& b : boxes_) {
    double dx, vx;
    motion(b, t_s, dx, vx);
    // Slab test against the box at its current place.
    const double mins[3] = {b.min.x + dx, b.min.y, b.min.z};
    const double maxs[3] = {b.max.x + dx, b.max.y, b.max.z};
    const double d[3] = {dir.x, dir.y, dir.z};
    double lo = 0;
    const bool missed = !ray_meets_box(d, mins, maxs, lo);
    // An entry of 0 means the sensor is inside the box, which then gives no hit.
    if (!missed && lo > 0 && lo < best) {
      best = lo;
      // A translating surface moves along the ray at v · dir.
      hit = {lo, vx * dir.x, b.reflectivity, index};
    }
    ++index;
  }
  if (!std::isfinite(best)) return std::nullopt;
  return hit;
}

std::vector<std::string> Scene::objects() const {
  std::vector<std::string> out;
  for (const Plane& p : planes_) out.push_back(p.label);
  for (const Box& b : boxes_) out.push_back(b.label);
  return out;
}

// Reports the first moving box only; y and z are zero because motion() shifts boxes along x alone.
Vec3 Scene::moving_velocity(double t_s) const {
  for (const Box& b : boxes_) {
    if (!b.moving) continue;
    double dx, vx;
    motion(b, t_s, dx, vx);
    return {vx, 0, 0};
  }
  return {};
}

std::optional<Vec3> Scene::moving_center(double t_s) const {
  for (const Box& b : boxes_) {
    if (!b.moving) continue;
    double dx, vx;
    motion(b, t_s, dx, vx);
    return Vec3{(b.min.x + b.max.x) / 2 + dx, (b.min.y + b.max.y) / 2, (b.min.z + b.max.z) / 2};
  }
  return std::nullopt;
}

}  // namespace orvane::sim
