/*
 * Builds scenes from planes and axis-aligned boxes and finds the nearest surface a ray meets in
 * them. parse() picks a factory, which fills the geometry, ego motion, effects and rates; trace()
 * then reads these. Positions of moving objects are computed from the time passed in, so no state
 * advances between calls and rays may be traced in any order of time. One running index, planes
 * first and then boxes, ties Hit::object, the `skip` argument and objects() together.
 */
#include "sim/scene.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace orvane::sim {

// The result has unit length, so distances along a ray are metres. Azimuth turns from +x towards
// +y and elevation towards +z: azimuth 90° at elevation 0 gives (0, 1, 0).
Vec3 direction_of(double azimuth_rad, double elevation_rad) {
  double ce = std::cos(elevation_rad);
  return {ce * std::cos(azimuth_rad), ce * std::sin(azimuth_rad), std::sin(elevation_rad)};
}

// ---- Effects ---------------------------------------------------------------------------------

Result<Effects> Effects::parse(std::string_view list, Effects base) {
  // Items apply from left to right on top of `base`, so later ones win: "none,noise" leaves noise
  // alone on, "all,-ego" leaves everything but ego, and "-dark" changes just that flag.
  Effects e = base;
  auto set_all = [&](bool on) {
    e.noise = e.multipath = e.mixed = e.clutter = e.dark = e.moving = e.ego = on;
  };
  size_t pos = 0;
  // `<=` gives an empty list or a trailing comma one last empty item, which is skipped; after the
  // final item `pos` is size + 1 and the loop ends.
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    bool on = true;
    if (item.front() == '-') {
      on = false;
      item.remove_prefix(1);
    }
    if (item == "all") {
      set_all(on);
    } else if (item == "none") {
      // The sign applies here too, so "-none" means the same as "all".
      set_all(!on);
    } else if (item == "noise") {
      e.noise = on;
    } else if (item == "multipath") {
      e.multipath = on;
    } else if (item == "mixed") {
      e.mixed = on;
    } else if (item == "clutter") {
      e.clutter = on;
    } else if (item == "dark") {
      e.dark = on;
    } else if (item == "moving") {
      e.moving = on;
    } else if (item == "ego") {
      e.ego = on;
    } else {
      // The prefix is already stripped, so "-fog" is reported as 'fog'. Spaces are not trimmed and
      // make a name unknown.
      return fail(
          "unknown effect '{}': expected all, none or a comma list of {} (prefix - to "
          "switch one off)",
          item, kNames);
    }
  }
  return e;
}

std::string Effects::to_string() const {
  // The text is in the grammar of parse(), which keeps the base's value for flags not listed;
  // reading it back gives the same effects only over a base with all of them off.
  std::string s;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!s.empty()) s += ',';
    s += name;
  };
  add(noise, "noise");
  add(multipath, "multipath");
  add(mixed, "mixed");
  add(clutter, "clutter");
  add(dark, "dark");
  add(moving, "moving");
  add(ego, "ego");
  return s.empty() ? "none" : s;
}

// ---- Scenes ----------------------------------------------------------------------------------

Scene Scene::room() {
  Scene s;
  s.name_ = "room";
  // A plane is the set of points whose dot product with the normal equals the offset, so normal +y
  // with offset -12 is the wall y = -12.
  s.planes_ = {
      {{1, 0, 0}, 30.0, material(0.6), "front wall x = 30"},
      {{0, 1, 0}, 12.0, material(0.5), "left wall y = 12"},
      {{0, 1, 0}, -12.0, material(0.5), "right wall y = -12"},
      {{1, 0, 0}, -30.0, material(0.6), "back wall x = -30"},
      {{0, 0, 1}, -1.5, material(0.3), "floor z = -1.5"},
  };
  s.boxes_ = {
      box({8.0, -3.0, -1.5}, {9.5, -1.5, 0.0}, material(0.8), "box x 8 … 9.5, y -3 … -1.5"),
      box({15.0, 2.0, -1.5}, {17.0, 4.0, 1.0}, material(0.5), "box x 15 … 17, y 2 … 4"),
      box({22.0, -6.0, -1.5}, {24.0, -4.0, 2.5}, material(0.7), "box x 22 … 24, y -6 … -4"),
  };
  Box moving = box({10.0, -0.5, -1.5}, {11.0, 0.5, 0.5}, material(0.9),
                   "moving box 1 × 1 × 2 m, x 10 … 18 at 2 m/s, y -0.5 … 0.5");
  moving.moving = true;
  // A positive travel selects the back-and-forth motion in trace(): 7 m at 2 m/s is 3.5 s out and
  // 3.5 s back, and the far face gets from x = 11 to x = 18.
  moving.travel_m = 7.0;
  moving.speed_mps = 2.0;
  s.boxes_.push_back(moving);
  return s;
}

Scene Scene::wall(double distance_m) {
  Scene s;
  // fmt prints the shortest digits that read back as the same double, so for a valid distance the
  // name is itself a spec that parse() accepts.
  s.name_ = fmt::format("wall:{}", distance_m);
  s.planes_ = {{{1, 0, 0}, distance_m, material(0.5), fmt::format("wall x = {}", distance_m)}};
  return s;
}

namespace {

constexpr double kWrapLength = 160.0;  // moving objects wrap within 160 m of x around the sensor

}  // namespace

Scene Scene::street() {
  Scene s;
  s.name_ = "street";
  s.lambertian_ = true;
  s.ego_ = {{10.0, 0, 0}, 0.0};
  s.effects_ = {true, true, true, true, true, true, true};
  s.rates_.noise_peaks = 0.002;
  s.rates_.clutter = 0.003;  // light rain
  s.rates_.clutter_fall_mps = 6.0;
  constexpr double kRoad = -1.8;  // the sensor rides 1.8 m above the road
  s.planes_ = {{{0, 0, 1}, kRoad, material(0.25), "road z = -1.8"}};
  // The extent given is that of copy 0; trace() repeats it every `period` metres in both
  // directions. Buildings and alleys fill the period without a gap: 0 … 24 and 24 … 30 on the
  // left, -3 … 19 and 19 … 27 on the right.
  auto periodic = [&](Vec3 lo, Vec3 hi, Material m, double period, std::string label) {
    Box b = box(lo, hi, m, std::move(label));
    b.period_m = period;
    s.boxes_.push_back(b);
  };
  // `vx` is the speed over the ground; trace() takes the ego motion off. With the sensor at 10
  // m/s, the car at 8 m/s dead ahead has a radial velocity of -2 m/s. For a mover the period is
  // the wrap length of one object, not the spacing of copies.
  auto mover = [&](Vec3 lo, Vec3 hi, Material m, double vx, std::string label) {
    Box b = box(lo, hi, m, std::move(label));
    b.moving = true;
    b.velocity = {vx, 0, 0};
    b.period_m = kWrapLength;
    s.boxes_.push_back(b);
  };
  periodic({0, 9, kRoad}, {24, 22, 14}, material(0.45), 30,
           "left buildings, facade y = 9, every 30 m");
  periodic({24, 16, kRoad}, {30, 22, 14}, material(0.35), 30, "left alleys, back wall y = 16");
  periodic({-3, -22, kRoad}, {19, -9, 14}, material(0.5), 30, "right buildings, facade y = -9");
  periodic({19, -22, kRoad}, {27, -15, 14}, material(0.35), 30, "right alleys, back wall y = -15");
  // The pane's outer face at y = -8.9 lies 10 cm in front of the facade at y = -9, so a ray from
  // the street meets the glass first.
  periodic({3, -8.95, kRoad}, {13, -8.9, 1.4}, material(0.03, 0.7), 30,
           "glass shop front on the right facade, x 3 … 13 every 30 m");
  periodic({3, 6.8, kRoad}, {3.25, 7.05, 4.0}, material(0.6), 15,
           "poles on the left kerb, every 15 m");
  periodic({10, -7.05, kRoad}, {10.25, -6.8, 4.0}, material(0.6), 15, "poles on the right kerb");
  mover({12, -3.4, kRoad}, {16.5, -1.6, -0.35}, material(0.7), 8.0,
        "car ahead in the right lane, 8 m/s");
  mover({60, 1.6, kRoad}, {64.6, 3.4, -0.3}, material(0.35, 0, 0.004), -12.0,
        "dark oncoming car in the left lane, -12 m/s");
  mover({30, 5.0, kRoad}, {30.5, 5.5, -0.05}, material(0.5), 1.4,
        "pedestrian on the left pavement, 1.4 m/s");
  return s;
}

Scene Scene::warehouse() {
  Scene s;
  s.name_ = "warehouse";
  s.lambertian_ = true;
  s.ego_ = {{2.0, 0, 0}, 0.0};
  s.effects_ = {true, true, true, true, true, true, true};
  s.rates_.noise_peaks = 0.002;
  s.rates_.clutter = 0.002;  // dust
  s.rates_.clutter_fall_mps = 0.0;
  constexpr double kFloor = -1.2;
  constexpr double kBay = 2.8;  // rack bay length
  s.planes_ = {{{0, 0, 1}, kFloor, material(0.35, 0.25), "polished floor z = -1.2"},
               {{0, 0, 1}, 6.0, material(0.3), "ceiling z = 6"},
               {{0, 1, 0}, 7.0, material(0.3), "left wall y = 7"},
               {{0, 1, 0}, -7.0, material(0.3), "right wall y = -7"}};
  for (int side : {1, -1}) {
    const char* name = side > 0 ? "left" : "right";
    // Mirroring swaps the ends as well as the signs, so the lower bound stays first: 2.2 … 3.4
    // becomes -3.4 … -2.2. The slab test relies on min <= max for rays parallel to a face.
    auto span = [&](double a, double b) {  // a y-extent on this side, inner face at |a|
      return side > 0 ? std::pair{a, b} : std::pair{-b, -a};
    };
    auto add = [&](double x0, double x1, double y0, double y1, double z0, double z1, double refl,
                   std::string label) {
      auto [lo, hi] = span(y0, y1);
      Box b = box({x0, lo, z0}, {x1, hi, z1}, material(refl), std::move(label));
      b.period_m = kBay;
      s.boxes_.push_back(b);
    };
    add(0, 0.1, 2.2, 3.4, kFloor, 4.8, 0.55, fmt::format("{} rack uprights, every 2.8 m", name));
    for (double z : {-0.9, 0.4, 1.7, 3.0}) {
      add(0.1, kBay, 2.25, 3.4, z, z + 0.08, 0.5, fmt::format("{} rack shelf at z = {}", name, z));
    }
    // Each pallet stands on its shelf's top face, which is the shelf's z plus 0.08: -0.9 gives
    // -0.82, 0.4 gives 0.48 and 1.7 gives 1.78. Moving a shelf means moving its load too.
    add(0.25, 1.3, 2.35, 3.4, -0.82, 0.25, 0.4, fmt::format("{} pallets, lowest level", name));
    add(1.5, 2.6, 2.5, 3.4, 0.48, 1.4, 0.6, fmt::format("{} pallets, second level", name));
    add(0.4, 2.4, 2.3, 3.4, 1.78, 2.7, 0.45, fmt::format("{} pallets, third level", name));
  }
  auto mover = [&](Vec3 lo, Vec3 hi, double refl, double vx, std::string label) {
    Box b = box(lo, hi, material(refl), std::move(label));
    b.moving = true;
    b.velocity = {vx, 0, 0};
    b.period_m = 60.0;
    // With the 60 m period, the box's lower x stays in [-20, 40).
    b.wrap_min = -20;
    s.boxes_.push_back(b);
  };
  mover({14.3, -0.6, kFloor}, {16.8, 0.6, 0.9}, 0.6, -1.5, "forklift body, -1.5 m/s");
  mover({14.0, -0.5, kFloor}, {14.3, 0.5, 2.3}, 0.5, -1.5, "forklift mast");
  // A dark, unlit doorway at the end of the aisle section.
  Box door = box({40, -1.5, kFloor}, {40.2, 1.5, 2.0}, material(0.3, 0, 0.002), "dark door x = 40");
  s.boxes_.push_back(door);
  return s;
}

Result<Scene> Scene::parse(std::string_view spec) {
  if (spec == "room") return room();
  if (spec == "street") return street();
  if (spec == "warehouse") return warehouse();
  constexpr std::string_view kWall = "wall:";
  if (spec.starts_with(kWall)) {
    std::string_view number = spec.substr(kWall.size());
    double d = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    // The number has to use up the whole text, so "wall:12m" and "wall:" fail. from_chars also
    // reads "inf" and "nan", which isfinite() turns away.
    if (ec == std::errc() && ptr == number.data() + number.size() && std::isfinite(d) && d > 0) {
      return wall(d);
    }
    return fail("invalid wall distance '{}': expected a positive number of metres", number);
  }
  return fail("unknown scene '{}': expected room, street, warehouse or wall:METRES", spec);
}

// ---- Tracing ---------------------------------------------------------------------------------

void Scene::motion(const Box& b, double t_s, double& dx, double& vx) {
  dx = 0;
  vx = 0;
  if (!b.moving || b.travel_m <= 0 || b.speed_mps <= 0) return;
  // A triangle wave: out for travel/speed seconds, back for as long.
  double leg = b.travel_m / b.speed_mps;
  // With 7 m of travel at 2 m/s a leg lasts 3.5 s; at t = 5 s the box is 1.5 s into its way back,
  // so dx = 7 - 3 = 4 and vx = -2.
  double phase = std::fmod(t_s, 2 * leg);
  // fmod keeps the sign of its first operand, so a negative time needs one more period to land in
  // the wave.
  if (phase < 0) phase += 2 * leg;
  if (phase < leg) {
    dx = b.speed_mps * phase;
    vx = b.speed_mps;
  } else {
    dx = b.travel_m - b.speed_mps * (phase - leg);
    vx = -b.speed_mps;
  }
}

double Scene::reflectivity(const Material& m) const {
  // A negative dark reflectivity marks a material that the dark effect leaves unchanged.
  return effects_.dark && m.dark_reflectivity >= 0 ? m.dark_reflectivity : m.reflectivity;
}

namespace {

// Whether the ray o + t·d (t > 0) enters the axis-aligned box [mins, maxs]; the entry distance
// and the axis of the entry face (slab test).
bool ray_meets_box(const double (&o)[3], const double (&d)[3], const double (&mins)[3],
                   const double (&maxs)[3], double& entry, int& axis_in) {
  // Starting at 0 clips the ray to its forward part. An origin inside the box therefore counts as
  // a meeting, with entry 0 and axis -1; trace() rejects that case by its own distance check.
  double lo = 0, hi = std::numeric_limits<double>::infinity();
  axis_in = -1;
  for (int axis = 0; axis < 3; ++axis) {
    // A ray parallel to this pair of faces cannot be divided through: it misses unless its origin
    // already lies between them, and then the axis sets no bound.
    if (std::abs(d[axis]) < 1e-12) {
      if (o[axis] < mins[axis] || o[axis] > maxs[axis]) return false;
      continue;
    }
    double t1 = (mins[axis] - o[axis]) / d[axis], t2 = (maxs[axis] - o[axis]) / d[axis];
    if (t1 > t2) std::swap(t1, t2);
    // The ray is inside the box only after entering its last slab, so the largest entry distance
    // wins and names the face. On a tie at an edge the earlier axis is kept.
    if (t1 > lo) {
      lo = t1;
      axis_in = axis;
    }
    hi = std::min(hi, t2);
    if (lo > hi) return false;
  }
  entry = lo;
  return true;
}

// x position of a copy: `x` wrapped into [lo, lo + period).
double wrap(double x, double lo, double period) {
  // Example: wrap(-25, -20, 60) takes fmod(-5, 60) = -5, adds 60 and returns -20 + 55 = 35.
  double r = std::fmod(x - lo, period);
  if (r < 0) r += period;
  return lo + r;
}

}  // namespace

bool Scene::time_invariant_along(const Vec3& dir) const {
  // Ego motion shifts boxes and changes radial velocities, so no direction is taken as constant
  // then.
  if (ego().any()) return false;
  const double o[3] = {0, 0, 0};
  const double d[3] = {dir.x, dir.y, dir.z};
  for (const Box& b : boxes_) {
    // With the moving effect off, trace() holds these boxes still for a ray from the sensor, so
    // they cannot make it vary.
    if (!b.moving || !effects_.moving) continue;
    double mins[3] = {b.min.x, b.min.y, b.min.z};
    double maxs[3] = {b.max.x, b.max.y, b.max.z};
    if (b.travel_m > 0) {
      // Every place the box takes lies in its extent stretched by the travel along x.
      maxs[0] += b.travel_m;
    } else {
      // The lower x wraps within one period, so the far face can reach a full box length beyond
      // it. A box 2.5 m long with wrap_min -20 and period 60 sweeps -20 … 42.5.
      mins[0] = b.wrap_min;
      maxs[0] = b.wrap_min + b.period_m + (b.max.x - b.min.x);
    }
    double entry = 0;
    int axis = 0;
    // This errs towards false: a box hidden behind a nearer surface still counts, since only the
    // swept extent is tested and not what blocks the view.
    if (ray_meets_box(o, d, mins, maxs, entry, axis)) return false;
  }
  return true;
}

std::optional<Hit> Scene::trace(const Vec3& dir, double t_s) const {
  // The ray starts at the sensor with no ego shift, no sensor velocity and no object skipped, so
  // the radial velocity equals the ground velocity along the ray.
  return trace({}, dir, t_s, 0.0, {}, -1);
}

std::optional<Hit> Scene::trace(const Vec3& origin, const Vec3& dir, double t_s, double anchor_s,
                                const Vec3& sensor_velocity, int skip) const {
  double best = std::numeric_limits<double>::infinity();
  Hit hit;
  bool found = false;
  int index = 0;
  const double o[3] = {origin.x, origin.y, origin.z};
  const double d[3] = {dir.x, dir.y, dir.z};
  const double ego_x = ego().velocity.x;
  for (const Plane& p : planes_) {
    const double denom = dot(p.normal, dir);
    // `skip` lets a ray that starts on an object leave it without meeting it again. Nearly
    // parallel planes are left out because the division would blow up.
    if (index != skip && std::abs(denom) > 1e-12) {
      // Planes get no ego shift. Those of street() and warehouse() have y or z normals, so motion
      // along x does not change them.
      const double t = (p.offset - dot(p.normal, origin)) / denom;
      if (t > 1e-9 && t < best) {
        best = t;
        found = true;
        // A fresh Hit drops the fields of the farther surface found before, such as its normal or
        // moving flag.
        hit = Hit{};
        hit.object = index;
        hit.reflectivity = reflectivity(p.material);
        hit.specular = p.material.specular;
        // The normal is turned to face the incoming ray, whichever side of the plane the ray comes
        // from.
        hit.normal = denom > 0 ? -1.0 * p.normal : p.normal;
      }
    }
    // The index advances for skipped and missed planes too; otherwise it would no longer match
    // objects().
    ++index;
  }
  for (const Box& b : boxes_) {
    if (index == skip) {
      ++index;
      continue;
    }
    double vx = 0;
    double mins[3] = {b.min.x, b.min.y, b.min.z};
    double maxs[3] = {b.max.x, b.max.y, b.max.z};
    const double width = b.max.x - b.min.x;
    // Tries the box with its lower x at `x0` and returns true only if it becomes the nearest hit
    // so far. It captures `vx` by reference, so the branches below must set `vx` before calling
    // it.
    auto test = [&](double x0) {
      mins[0] = x0;
      maxs[0] = x0 + width;
      double lo = 0;
      int axis = 0;
      if (!ray_meets_box(o, d, mins, maxs, lo, axis) || !(lo > 1e-9) || !(lo < best)) return false;
      best = lo;
      found = true;
      hit = Hit{};
      hit.object = index;
      hit.reflectivity = reflectivity(b.material);
      hit.specular = b.material.specular;
      hit.moving = b.moving && effects_.moving;
      hit.normal = {};
      if (axis == 0) hit.normal.x = d[0] > 0 ? -1 : 1;
      if (axis == 1) hit.normal.y = d[1] > 0 ? -1 : 1;
      if (axis == 2) hit.normal.z = d[2] > 0 ? -1 : 1;
      if (hit.moving) hit.ground_velocity_mps = vx;  // times dir.x below
      return true;
    };
    if (b.travel_m > 0) {  // oscillating along x
      double dx = 0;
      if (effects_.moving) motion(b, t_s, dx, vx);
      test(b.min.x + dx);
    } else if (b.moving) {  // driving along x, wrapping around the sensor
      if (effects_.moving) vx = b.velocity.x;
      // Coordinates are relative to the sensor, so the ego's travel since the anchor is taken off.
      // For the street car after 1 s, with anchor_s also 1: 12 + 8 - 10 = 10 m, before wrapping.
      const double x = b.min.x + vx * t_s - ego_x * anchor_s;
      test(wrap(x, b.wrap_min, b.period_m));
    } else if (b.period_m > 0) {  // a row of copies along x
      // The stretch of the ray inside the box's y and z slabs bounds the copies it can meet.
      double lo = 1e-9, hi = 400.0;
      bool inside = true;
      for (int axis = 1; axis < 3 && inside; ++axis) {
        if (std::abs(d[axis]) < 1e-12) {
          inside = o[axis] >= mins[axis] && o[axis] <= maxs[axis];
          continue;
        }
        double t1 = (mins[axis] - o[axis]) / d[axis], t2 = (maxs[axis] - o[axis]) / d[axis];
        if (t1 > t2) std::swap(t1, t2);
        lo = std::max(lo, t1);
        hi = std::min(hi, t2);
        inside = lo <= hi;
      }
      if (inside && lo < best) {
        hi = std::min(hi, best);
        const double shift = -ego_x * anchor_s;
        const double xa = std::min(o[0] + d[0] * lo, o[0] + d[0] * hi);
        const double xb = std::max(o[0] + d[0] * lo, o[0] + d[0] * hi);
        const double base = b.min.x + shift;
        // Copy k covers base + k · period up to `width` beyond it and must overlap xa … xb. With
        // width 24, period 30, base 0 and x from 20 to 100, k runs from ceil(-4 / 30) = 0 to
        // floor(100 / 30) = 3.
        const auto k0 = static_cast<int64_t>(std::ceil((xa - width - base) / b.period_m));
        const auto k1 = static_cast<int64_t>(std::floor((xb - base) / b.period_m));
        // Bounds the work per ray. The tightest row, the 2.8 m rack bays, needs at most about 144
        // copies within 400 m.
        if (k1 - k0 < 200) {
          // Nearest copy first: along the ray's x direction.
          if (d[0] >= 0) {
            for (int64_t k = k0; k <= k1; ++k) {
              // Copies are tried in the order the ray reaches them, so the first one accepted is
              // the nearest and the rest can be left out.
              if (test(base + static_cast<double>(k) * b.period_m)) break;
            }
          } else {
            for (int64_t k = k1; k >= k0; --k) {
              if (test(base + static_cast<double>(k) * b.period_m)) break;
            }
          }
        }
      }
    } else {
      // A box without travel, motion or period is tested at its stored x, with no ego shift.
      test(b.min.x);
    }
    ++index;
  }
  if (!found) return std::nullopt;
  hit.range_m = best;
  hit.point = origin + best * dir;
  const double ground = hit.ground_velocity_mps * dir.x;  // objects move along x only
  hit.ground_velocity_mps = ground;
  // Negative means closing: 8 m/s over the ground seen straight ahead from a sensor at 10 m/s
  // gives -2.
  hit.radial_velocity_mps = ground - dot(sensor_velocity, dir);
  // Done once the nearest hit is settled, so the cosine of the incidence angle applies once: at
  // 60° from the normal the reflectivity halves.
  if (lambertian_) hit.reflectivity *= std::abs(dot(hit.normal, dir));
  return hit;
}

std::vector<std::string> Scene::objects() const {
  std::vector<std::string> out;
  // Planes before boxes, in stored order, makes each position equal to Hit::object. A row of
  // copies has one entry.
  for (const Plane& p : planes_) out.push_back(p.label);
  for (const Box& b : boxes_) out.push_back(b.label);
  return out;
}

Vec3 Scene::moving_velocity(double t_s) const {
  for (const Box& b : boxes_) {
    // Only the first back-and-forth box counts; wrapping movers have no travel and are passed
    // over, leaving a zero velocity when there is no such box.
    if (!b.moving || b.travel_m <= 0) continue;
    double dx, vx;
    motion(b, t_s, dx, vx);
    return {vx, 0, 0};
  }
  return {};
}

std::optional<Vec3> Scene::moving_center(double t_s) const {
  for (const Box& b : boxes_) {
    if (!b.moving || b.travel_m <= 0) continue;
    double dx, vx;
    motion(b, t_s, dx, vx);
    // In room() at t = 1 s, dx is 2, so the centre is (12.5, 0, -0.5).
    return Vec3{(b.min.x + b.max.x) / 2 + dx, (b.min.y + b.max.y) / 2, (b.min.z + b.max.z) / 2};
  }
  return std::nullopt;
}

}  // namespace orvane::sim
