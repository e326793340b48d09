// C face of the ego-motion estimate: the client family's extension (the results beside the last
// frame taken, the angular velocity input) and the estimate of any serialised frame.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "capi/client_handle.h"
#include "capi/config_handle.h"
#include "client/halvex_client_handle.h"
#include "frame/frame.h"
#include "motion/ego_motion.h"
#include "orvane/orvane.h"
#include "support/logging.h"

namespace {

constinit orvane::log::Logger kLog("halvex_client::cbind::motion_cpp");

using orvane::motion::MotionResult;

// The C struct is a binary interface, so its size and offsets are pinned at compile time: velocity
// at 32 and covariance at 56 leave 24 bytes between them, room for three 8-byte numbers.
static_assert(sizeof(::EgoMotion) == 144 && offsetof(::EgoMotion, frame_index) == 4 &&
              offsetof(::EgoMotion, inlier_share) == 24 && offsetof(::EgoMotion, velocity) == 32 &&
              offsetof(::EgoMotion, covariance) == 56 &&
              offsetof(::EgoMotion, reciprocal_condition) == 136);
// to_c and copy_points cast the C++ enum values straight to uint8_t, so these C constants must
// keep the same numbers.
static_assert(ORVANE_MOTION_MOVING == static_cast<int>(orvane::motion::MotionLabel::Moving) &&
              ORVANE_MOTION_STATIC == static_cast<int>(orvane::motion::MotionLabel::Static) &&
              ORVANE_EGO_MOTION_NO_CONSENSUS ==
                  static_cast<int>(orvane::motion::EgoMotionStatus::NoConsensus));

::EgoMotion to_c(const MotionResult& r, uint32_t frame_index) {
  const orvane::motion::EgoMotion& e = r.ego;
  ::EgoMotion out{};
  out.status = static_cast<uint8_t>(e.status);
  out.angular_velocity_used = e.angular_velocity_used;
  out.frame_index = frame_index;
  // Counts every label, whereas points_used is the estimator's own count.
  out.points = static_cast<uint32_t>(r.labels.size());
  out.points_used = e.points_used;
  out.inliers = e.inliers;
  out.inlier_share = e.inlier_share;
  std::copy(e.velocity.begin(), e.velocity.end(), out.velocity);
  std::copy(e.covariance.begin(), e.covariance.end(), out.covariance);
  out.residual_rms = e.residual_rms;
  out.reciprocal_condition = e.reciprocal_condition;
  return out;
}

// Either output may be null to skip it. At most `capacity` entries go into each, but the return
// value is the full count: 500 labels and a capacity of 200 write 200 entries and return 500,
// which tells the caller the result was cut.
int64_t copy_points(const MotionResult& r, float* velocity_over_ground, uint8_t* labels,
                    size_t capacity) {
  const size_t n = std::min(capacity, r.labels.size());
  if (velocity_over_ground != nullptr) {
    std::copy_n(r.velocity_over_ground.begin(), n, velocity_over_ground);
  }
  if (labels != nullptr) {
    for (size_t i = 0; i < n; ++i) labels[i] = static_cast<uint8_t>(r.labels[i]);
  }
  return static_cast<int64_t>(r.labels.size());
}

// Reads three values; null becomes nullopt, the form in which the absence of a rate is passed on.
// Call finite() first, as nothing is checked here.
std::optional<orvane::motion::Vec3> rate_of(const double* rad_per_s) {
  if (rad_per_s == nullptr) return std::nullopt;
  return orvane::motion::Vec3{rad_per_s[0], rad_per_s[1], rad_per_s[2]};
}

// Null passes because leaving the rate out is allowed; otherwise one NaN or infinite component
// refuses the whole vector.
bool finite(const double* rad_per_s) {
  return rad_per_s == nullptr || (std::isfinite(rad_per_s[0]) && std::isfinite(rad_per_s[1]) &&
                                  std::isfinite(rad_per_s[2]));
}

}  // namespace

extern "C" bool halvex_client_get_ego_motion(const HalvexClient* client,
                                             ::EgoMotion* out) noexcept {
  if (client == nullptr || out == nullptr) return false;
  // The conversion runs inside the visitor, so `out` is left untouched when the visitor is not
  // called.
  return client->handle->visit_last_motion(
      [&](const auto& last) { *out = to_c(last.result, last.frame_index); });
}

extern "C" int64_t halvex_client_copy_motion_points(const HalvexClient* client,
                                                    float* velocity_over_ground, uint8_t* labels,
                                                    size_t capacity) noexcept {
  if (client == nullptr) return -1;
  // Stays -1 unless the visitor runs, which keeps the lack of a result apart from a result with 0
  // points.
  int64_t n = -1;
  client->handle->visit_last_motion([&](const auto& last) {
    n = copy_points(last.result, velocity_over_ground, labels, capacity);
  });
  return n;
}

extern "C" bool halvex_client_set_angular_velocity(HalvexClient* client,
                                                   const double* rad_per_s) noexcept {
  if (client == nullptr) return false;
  if (!finite(rad_per_s)) {
    kLog.warn("halvex_client_set_angular_velocity: a rate that is not finite is refused");
    return false;
  }
  client->handle->set_angular_velocity(rate_of(rad_per_s));
  return true;
}

// Needs no client and builds a fresh estimator, so nothing carries over between calls. The checks
// and the parse come before the first write, so a return of -1 leaves the caller's outputs as they
// were.
extern "C" int64_t orvane_ego_motion_estimate(const uint8_t* frame, size_t length,
                                              const HalvexConfig* config, const double* rad_per_s,
                                              ::EgoMotion* out, float* velocity_over_ground,
                                              uint8_t* labels, size_t capacity) noexcept {
  if (frame == nullptr || out == nullptr) return -1;
  if (!finite(rad_per_s)) {
    kLog.error("orvane_ego_motion_estimate: an angular velocity that is not finite");
    return -1;
  }
  const orvane::config::MotionConfig settings =
      config != nullptr ? config->config.motion : orvane::config::MotionConfig{};
  // The C setters store values unchecked, so a configuration changed through them is validated
  // here before the estimator gets it.
  if (auto valid = settings.validate(); !valid) {
    kLog.error("orvane_ego_motion_estimate: {}", valid.error());
    return -1;
  }
  orvane::frame::OrvaneFrameWrapper parsed;
  if (auto read = parsed.update_from_buffer(std::span(frame, length)); !read) {
    kLog.error("orvane_ego_motion_estimate: not a frame: {:#}", read.error());
    return -1;
  }
  orvane::motion::EgoMotionEstimator estimator(settings);
  MotionResult result;
  estimator.estimate(parsed.points, rate_of(rad_per_s), result);
  *out = to_c(result, parsed.header.frame_index);
  return copy_points(result, velocity_over_ground, labels, capacity);
}
