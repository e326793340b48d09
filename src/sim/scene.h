// Ground-truth scenes for the emulators: what a ray from the sensor hits, how far away, how fast
// the surface moves along the ray, how well it reflects, and whether it mirrors (glass, a wet
// floor).
//
// Coordinates are the sensor frame of the points the host produces: x forward, y left, z up,
// metres, origin at the sensor; a direction of azimuth a and elevation e is
// (cos e · cos a, cos e · sin a, sin e). Radial velocity is d|p|/dt: positive when the surface
// recedes.
//
// A scene may move the sensor (its ego velocity and yaw rate). Traces then run in the sensor's
// frame at the start of the current frame: the sensor leaves the origin at its velocity during
// the frame and turns at its yaw rate, and the scene re-centres it at every frame start, so a
// long run never drives it out of the scene. Objects that repeat along x (facades, racks, poles)
// and objects that drive along x (cars) wrap within a window of x around the sensor, so the
// street goes on for ever while the sensor advances through it.
//
// A Scene is an immutable value; trace() may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace orvane::sim {

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(double k, Vec3 a) { return {k * a.x, k * a.y, k * a.z}; }
inline double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The unit direction of an azimuth and elevation (radians).
Vec3 direction_of(double azimuth_rad, double elevation_rad);

// What a surface is, as the truth labels it.
enum class SurfaceKind : uint8_t { Static = 0, Moving = 1 };

struct Hit {
  double range_m = 0;
  double radial_velocity_mps = 0;  // measured by the moving sensor: (v_object − v_sensor) · ray
  double ground_velocity_mps = 0;  // the surface's own velocity along the ray (0 when static)
  double reflectivity = 0;         // 0 … 1, Lambertian incidence included where the scene says so
  double specular = 0;             // fraction of the light the surface mirrors onward
  int object = 0;                  // index into Scene::objects()
  bool moving = false;             // the object moves over ground
  Vec3 point;                      // where the ray met the surface
  Vec3 normal;                     // the surface normal there, facing the ray
};

// The sensor's own motion (sensor frame): linear velocity and yaw rate about z.
struct EgoMotion {
  Vec3 velocity;          // m/s
  double yaw_rate = 0.0;  // rad/s, positive turning left
  bool any() const {
    return velocity.x != 0 || velocity.y != 0 || velocity.z != 0 || yaw_rate != 0;
  }
};

// The realism effects a scene applies, each switchable (halvex-sim --effects). The rates and
// amplitudes are the scene's; switching an effect off removes it.
struct Effects {
  bool noise = false;      // false peaks near the detection threshold, thermal noise on every bin
  bool multipath = false;  // mirrored ghost returns behind specular surfaces
  bool mixed = false;      // a beam footprint that straddles a depth edge returns both surfaces
  bool clutter = false;    // rain or dust: sparse returns within 5 m with random velocities
  bool dark = false;       // dark surfaces reflect too little to be detected beyond short range
  bool moving = true;      // moving objects move (off: they stand still where they start)
  bool ego = true;         // the sensor moves as the scene says (off: it stands still)

  static constexpr std::string_view kNames = "noise,multipath,mixed,clutter,dark,moving,ego";
  // "all", "none", or a comma list of effect names, each optionally prefixed with '-' to switch it
  // off; applied on top of `base`.
  static Result<Effects> parse(std::string_view list, Effects base);
  std::string to_string() const;
};

// How strongly the scene's effects act, when they are on.
struct EffectRates {
  double noise_peaks = 0.002;   // false peaks per channel and ramp
  double clutter = 0.004;       // clutter returns per channel and ramp pair
  double clutter_max_m = 5.0;   // clutter lies within this range
  double clutter_fall_mps = 0;  // downward speed of the clutter particles (rain falls)
  double footprint_deg = 0.1;   // beam footprint (full width), for mixed returns
};

class Scene {
 public:
  // Walls and floor of a 60 × 24 m hall (front wall 30 m ahead, side walls 12 m to either side,
  // floor 1.5 m below the sensor, walls tall enough to fill the field of view), three boxes,
  // and one box that moves back and forth along x between 10 and 18 m at 2 m/s (so it always
  // stays inside the room). Every return lies within 40 m.
  static Scene room();
  // The plane x = distance facing the sensor, filling the whole field of view; static.
  static Scene wall(double distance_m);
  // A street: the sensor drives at 10 m/s along +x 1.8 m above the road between building rows
  // 9 m to either side (alleys between the buildings, poles along the kerbs, a glass shop front
  // that mirrors the buildings across), a car ahead in the sensor's lane direction, an
  // oncoming dark car, a pedestrian on the pavement, and light rain.
  static Scene street();
  // A warehouse aisle: the sensor drives at 2 m/s along +x 1.2 m above a polished floor between
  // rack rows 2.2 m to either side, a forklift coming down the aisle, a wall at the far end of
  // the cross aisle, and dust in the air.
  static Scene warehouse();
  // "room", "wall:METRES" (METRES a positive number), "street" or "warehouse".
  static Result<Scene> parse(std::string_view spec);

  // The nearest surface along the unit direction `dir` at time `t_s` (seconds since the
  // emulator started), seen from the origin with the sensor standing still, or nothing when the
  // ray hits nothing.
  std::optional<Hit> trace(const Vec3& dir, double t_s) const;
  // The nearest surface along the unit direction `dir` from `origin`, at time `t_s`, with the
  // sensor moving at `sensor_velocity` (all in the frame-start frame); `anchor_s` is the time of
  // the frame start, where the wrapping objects take their place. `skip` excludes one object
  // (the mirror a reflected ray leaves).
  std::optional<Hit> trace(const Vec3& origin, const Vec3& dir, double t_s, double anchor_s,
                           const Vec3& sensor_velocity, int skip = -1) const;

  // Whether no moving object can lie along the unit direction `dir` at any time, so that
  // trace() gives the same answer whenever it is asked (callers cache such rays). Always false
  // while the sensor moves.
  bool time_invariant_along(const Vec3& dir) const;

  // The scene's name as parse() accepts it.
  const std::string& name() const { return name_; }
  // One line per object, for logs and reports.
  std::vector<std::string> objects() const;

  // The moving box's velocity (m/s, sensor frame) and centre at a time; zero and absent for
  // scenes without one. Tests use them to predict the velocity of points on the box.
  Vec3 moving_velocity(double t_s) const;
  std::optional<Vec3> moving_center(double t_s) const;

  // The sensor's motion (effects.ego off: none) and the effects in force.
  EgoMotion ego() const { return effects_.ego ? ego_ : EgoMotion{}; }
  const Effects& effects() const { return effects_; }
  const EffectRates& rates() const { return rates_; }
  // Whether returns weaken with the cosine of the incidence angle (the realistic scenes).
  bool lambertian() const { return lambertian_; }

  void set_effects(const Effects& e) { effects_ = e; }
  void set_ego(const EgoMotion& m) { ego_ = m; }

 private:
  struct Material {
    double reflectivity = 0.5;
    double specular = 0;            // fraction mirrored onward (multipath)
    double dark_reflectivity = -1;  // the reflectivity while the dark effect is on; <0: not dark
  };
  struct Plane {  // points p with normal · p = offset
    Vec3 normal;
    double offset;
    Material material;
    std::string label;
  };
  // Axis-aligned. A box may move: back and forth along x (the room's box, `travel_m` > 0), or at
  // a constant velocity along x wrapping within [wrap_min, wrap_max); a static box may repeat
  // every `period_m` along x (period 0: once).
  struct Box {
    Vec3 min, max;
    Material material;
    std::string label;
    bool moving = false;
    double travel_m = 0;  // oscillation: x-distance covered one way
    double speed_mps = 0;
    Vec3 velocity;        // constant velocity over ground (x component only moves it)
    double period_m = 0;  // repetition along x of static boxes, and wrap length of moving ones
    double wrap_min = -40;
  };
  static Box box(Vec3 lo, Vec3 hi, Material m, std::string label) {
    Box b;
    b.min = lo;
    b.max = hi;
    b.material = m;
    b.label = std::move(label);
    return b;
  }
  static Material material(double reflectivity, double specular = 0, double dark = -1) {
    Material m;
    m.reflectivity = reflectivity;
    m.specular = specular;
    m.dark_reflectivity = dark;
    return m;
  }

  // The box's displacement along x and its velocity at time t (oscillating boxes).
  static void motion(const Box& b, double t_s, double& dx, double& vx);
  double reflectivity(const Material& m) const;

  std::string name_;
  std::vector<Plane> planes_;
  std::vector<Box> boxes_;
  EgoMotion ego_;
  Effects effects_;
  EffectRates rates_;
  bool lambertian_ = false;
};

}  // namespace orvane::sim
