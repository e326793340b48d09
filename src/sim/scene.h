// Ground-truth scenes for the emulators: what a ray from the sensor hits, how far away, how fast
// the surface moves along the ray and how well it reflects.
//
// Coordinates are the sensor frame of the points the host produces: x forward, y left, z up,
// metres, origin at the sensor; a direction of azimuth a and elevation e is
// (cos e · cos a, cos e · sin a, sin e). Radial velocity is d|p|/dt: positive when the surface
// recedes.
//
// A Scene is an immutable value; trace() may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace orvane::sim {

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

// The unit direction of an azimuth and elevation (radians).
Vec3 direction_of(double azimuth_rad, double elevation_rad);

struct Hit {
  double range_m = 0;
  double radial_velocity_mps = 0;
  double reflectivity = 0;  // 0 … 1
  int object = 0;           // index into Scene::objects()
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
  // "room" or "wall:METRES" (METRES a positive number).
  static Result<Scene> parse(std::string_view spec);

  // The nearest surface along the unit direction `dir` at time `t_s` (seconds since the
  // emulator started), or nothing when the ray hits nothing.
  std::optional<Hit> trace(const Vec3& dir, double t_s) const;

  // Whether no moving object can lie along the unit direction `dir` at any time, so that
  // trace() gives the same answer whenever it is asked (callers cache such rays).
  bool time_invariant_along(const Vec3& dir) const;

  // The scene's name as parse() accepts it.
  const std::string& name() const { return name_; }
  // One line per object, for logs and reports.
  std::vector<std::string> objects() const;

  // The moving box's velocity (m/s, sensor frame) and centre at a time; zero and absent for
  // static scenes. Tests use them to predict the velocity of points on the box.
  Vec3 moving_velocity(double t_s) const;
  std::optional<Vec3> moving_center(double t_s) const;

 private:
  struct Plane {  // points p with normal · p = offset
    Vec3 normal;
    double offset;
    double reflectivity;
    std::string label;
  };
  struct Box {  // axis-aligned; a moving box oscillates along x
    Vec3 min, max;
    double reflectivity;
    std::string label;
    bool moving = false;
    double travel_m = 0;  // x-distance covered one way
    double speed_mps = 0;
  };

  // The box's displacement along x and its velocity at time t.
  static void motion(const Box& b, double t_s, double& dx, double& vx);

  std::string name_;
  std::vector<Plane> planes_;
  std::vector<Box> boxes_;
};

}  // namespace orvane::sim
