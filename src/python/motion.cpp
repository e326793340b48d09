// EgoMotion: the sensor's velocity over ground estimated from a frame's Doppler, with each
// point's velocity over ground and static/moving label, and estimate_ego_motion for any frame.
#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include "config/motion_config.h"
#include "motion/ego_motion.h"
#include "python/common.h"

namespace orvane::python {
namespace {

using motion::EgoMotionStatus;
using motion::MotionResult;

// An estimate crosses into Python as this struct: a frame index paired with the MotionResult that
// the estimator filled. Values come from estimate_ego_motion, which runs the estimator on a given
// frame, or from make_ego_motion, which wraps a result computed elsewhere. The EgoMotion
// properties bound in init_motion then read from it, and the array properties copy their data out
// on every access. Angular velocities from both the free function and the client go through
// rate_of, so one finiteness rule covers both.
struct PyEgoMotion {
  uint32_t frame_index = 0;
  MotionResult result;
};

// With the sensor driving forward at 10 m/s, a static point dead ahead measures -10 m/s, and -10 +
// 10 gives 0 over ground. A car ahead that recedes at +5 m/s gives 5 + 10 = 15 m/s, its own speed.
const char* const kSignDoc =
    "Sign conventions: a point's radial velocity is the rate of change of its range (positive "
    "when it recedes); a static point at direction d seen from a sensor moving with velocity v "
    "measures -d.v. Its velocity over ground is radial_vel + d.v (with an angular velocity w, "
    "d + t w x d in place of d, t the point's time in the frame): its own speed along the line "
    "of sight, positive away from the sensor, 0 when static.";

// None stays an empty optional, meaning that no rate was given, which differs from (0, 0, 0), a
// rate that is passed on to the estimator. A single NaN or infinite component rejects the whole
// triple with ValueError.
std::optional<motion::Vec3> rate_of(const std::optional<std::array<double, 3>>& rate) {
  if (!rate) return std::nullopt;
  for (double c : *rate) {
    if (!std::isfinite(c)) raise_value_error("angular_velocity must be finite");
  }
  return motion::Vec3{(*rate)[0], (*rate)[1], (*rate)[2]};
}

}  // namespace

// The result is copied into the new Python object, so the caller may reuse its MotionResult for
// the next frame. The cast creates a Python object: the caller must hold the GIL, and init_motion
// must have registered the class.
py::object make_ego_motion(uint32_t frame_index, const MotionResult& result) {
  return py::cast(PyEgoMotion{frame_index, result});
}

void init_motion(py::module_& m) {
  declare_enum<EgoMotionStatus>(
      m, "EgoMotionStatus", "Whether a frame's ego-motion estimate is valid, or why not.",
      {{"Valid", 0, "The estimate is valid."},
       {"TooFewPoints", 1, "Fewer valid points (or inliers) than motion_min_points."},
       {"Degenerate", 2, "The points' directions are too narrow to fix all three axes."},
       {"NoConsensus", 3, "No velocity explains enough of the points."}});
  // The labels property exports the raw enumerator values, so the numbers in this table must match
  // those of the C++ enum. If they drifted apart, comparing the array with these values in Python
  // would pick the wrong points.
  declare_enum<motion::MotionLabel>(
      m, "MotionLabel",
      "A point's motion label; EgoMotion.labels holds these values as uint8 integers.",
      {{"Unknown", 0, "Invalid point, no estimate, or within the uncertainty of the threshold."},
       {"Static", 1, "Its velocity over ground is clearly below the threshold."},
       {"Moving", 2, "Its velocity over ground is clearly above the threshold."}});

  // The joined text is a temporary that lives until the end of this statement, which is long
  // enough because pybind11 copies the docstring while it creates the type.
  py::class_<PyEgoMotion> cls(
      m, "EgoMotion",
      (std::string("The sensor's linear velocity over ground in one frame, from the Doppler of "
                   "its valid points (sensor frame: x forward, y left, z up; m/s, at the frame's "
                   "time stamp), and each point's velocity over ground and motion label. ") +
       kSignDoc)
          .c_str());
  cls.def_property_readonly(
      "status",
      [](const PyEgoMotion& e) { return EnumValue<EgoMotionStatus>{e.result.ego.status}; },
      "EgoMotionStatus: Valid, or why there is no estimate.");
  cls.def_property_readonly(
      "valid", [](const PyEgoMotion& e) { return e.result.ego.valid(); },
      "True when status is Valid.");
  cls.def_property_readonly(
      "frame_index", [](const PyEgoMotion& e) { return e.frame_index; },
      "Index of the frame the estimate belongs to.");
  cls.def_property_readonly(
      "velocity",
      [](const PyEgoMotion& e) {
        // Each read allocates a new array, so writing to it from Python leaves the stored estimate
        // unchanged. The fixed length must equal the number of velocity components, since the copy
        // is bounded by the source and not by the array.
        py::array_t<double> out(3);
        std::copy(e.result.ego.velocity.begin(), e.result.ego.velocity.end(), out.mutable_data());
        return out;
      },
      "Velocity over ground (vx, vy, vz), m/s, as a NumPy array; NaN unless valid.");
  cls.def_property_readonly(
      "covariance",
      [](const PyEgoMotion& e) {
        py::array_t<double> out({3, 3});
        // The covariance is iterated as a flat sequence of numbers and lands row by row, because a
        // new array_t has C order. It must hold exactly nine values to fill the 3 x 3 array.
        std::copy(e.result.ego.covariance.begin(), e.result.ego.covariance.end(),
                  out.mutable_data());
        return out;
      },
      "3 x 3 covariance of the velocity, (m/s)^2; NaN unless valid.");
  cls.def_property_readonly(
      "inlier_share", [](const PyEgoMotion& e) { return e.result.ego.inlier_share; },
      "Share of the used points consistent with the estimate (0 ... 1).");
  cls.def_property_readonly(
      "points_used", [](const PyEgoMotion& e) { return e.result.ego.points_used; },
      "Valid points with a usable direction.");
  cls.def_property_readonly(
      "inliers", [](const PyEgoMotion& e) { return e.result.ego.inliers; },
      "Points consistent with the estimate.");
  cls.def_property_readonly(
      "residual_rms", [](const PyEgoMotion& e) { return e.result.ego.residual_rms; },
      "RMS of the inliers' radial-velocity residuals, m/s.");
  cls.def_property_readonly(
      "reciprocal_condition",
      [](const PyEgoMotion& e) { return e.result.ego.reciprocal_condition; },
      "Smallest over largest eigenvalue of the directions' normal matrix (small: degenerate).");
  cls.def_property_readonly(
      "angular_velocity_used",
      [](const PyEgoMotion& e) { return e.result.ego.angular_velocity_used; },
      "An angular velocity was given for this frame.");
  cls.def_property_readonly(
      "velocity_over_ground",
      [](const PyEgoMotion& e) {
        const auto& v = e.result.velocity_over_ground;
        // The length comes from the result and not from the frame, so a result without per-point
        // data gives an empty array.
        py::array_t<float> out(static_cast<py::ssize_t>(v.size()));
        std::copy(v.begin(), v.end(), out.mutable_data());
        return out;
      },
      "Per point, in frame order: radial velocity over ground, m/s (float32; NaN where not "
      "estimated: invalid points, or no estimate).");
  cls.def_property_readonly(
      "labels",
      [](const PyEgoMotion& e) {
        const auto& l = e.result.labels;
        py::array_t<uint8_t> out(static_cast<py::ssize_t>(l.size()));
        auto* p = out.mutable_data();
        // The labels are stored as enum values, so each one is converted to its uint8 number on
        // the way into the array.
        for (size_t i = 0; i < l.size(); ++i) p[i] = static_cast<uint8_t>(l[i]);
        return out;
      },
      "Per point, in frame order: the MotionLabel value, Unknown (0), Static (1) or Moving (2) "
      "(uint8). Moving: |velocity over ground| >= threshold + 3 standard deviations of the ego "
      "velocity along the point's direction; static: below threshold - 3; unknown in between.");
  // Three decimals are printed for the velocity and the inlier share; a NaN component shows as
  // "nan".
  cls.def("__repr__", [](const PyEgoMotion& e) {
    const auto& ego = e.result.ego;
    return fmt::format(
        "EgoMotion(frame_index={}, status={}, velocity=({:.3f}, {:.3f}, {:.3f}), "
        "inlier_share={:.3f}, points_used={})",
        e.frame_index, motion::to_string(ego.status), ego.velocity[0], ego.velocity[1],
        ego.velocity[2], ego.inlier_share, ego.points_used);
  });

  m.def(
      "estimate_ego_motion",
      [](const PyFrame& frame, std::optional<std::array<double, 3>> angular_velocity,
         float moving_threshold_mps, std::size_t min_points) {
        // Only these two settings come from the caller; the others keep the defaults of
        // MotionConfig.
        config::MotionConfig settings;
        settings.moving_threshold_mps = moving_threshold_mps;
        settings.min_points = min_points;
        // Settings and rate are both checked before the GIL is released below, because raising a
        // Python exception requires holding it.
        if (auto valid = settings.validate(); !valid) {
          raise_value_error(fmt::format("{}", valid.error()));
        }
        const auto rate = rate_of(angular_velocity);
        PyEgoMotion out{frame.frame->header.frame_index, {}};
        {
          // Other Python threads can run during the estimation. Code in this block must not touch
          // Python objects; the closing brace takes the GIL back before the result is converted
          // for the return.
          py::gil_scoped_release release;
          // The estimator is built anew for each call, so nothing carries over from one frame to
          // the next.
          motion::EgoMotionEstimator(settings).estimate(frame.frame->points, rate, out.result);
        }
        return out;
      },
      py::arg("frame"), py::arg("angular_velocity") = py::none(),
      py::arg("moving_threshold_mps") = 0.3f, py::arg("min_points") = 50,
      "The ego motion of any frame (live, played back from a recording, replayed from a "
      "capture): an EgoMotion. angular_velocity: (wx, wy, wz) in rad/s in the sensor frame "
      "(an IMU's), or None. ValueError for settings outside motion_moving_threshold_mps's and "
      "motion_min_points's bounds or a rate that is not finite.");
}

// The client's face (client.cpp calls it): the angular velocity input.
std::optional<motion::Vec3> angular_velocity_argument(
    const std::optional<std::array<double, 3>>& rate) {
  // rate_of has internal linkage in the unnamed namespace, so this function is what other source
  // files can link against.
  return rate_of(rate);
}

}  // namespace orvane::python
