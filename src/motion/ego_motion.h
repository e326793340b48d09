// The sensor's own motion from the Doppler of one frame, and each point's motion over ground.
//
// Model. A static point at p (sensor frame, unit direction d = p / |p|) seen from a sensor that
// moves with linear velocity v and angular velocity ω has the relative velocity −(v + ω × p).
// The frame's radial_vel is the rate of change of the point's range, d|p|/dt: positive when the
// point recedes, negative when it approaches (point generation: (fu + fd) · λ/4 with the beat
// frequencies taken as transmitted minus received, so a receding target adds to both). A static
// point therefore measures −d · v: ω × p is perpendicular to d and adds nothing, which is why a
// single sensor's Doppler cannot observe rotation. Rotation does enter across a frame: the points
// are acquired over the frame's duration (nanosecs_since_frame = t), and in the sensor's turning
// frame a constant velocity over ground reads v(t) = v − t · ω × v. When an angular velocity is
// given (an IMU's, in the sensor frame), each point measures −(d + t · ω × d) · v with v the
// velocity at the frame's time stamp; without one, ω = 0. The mirror's own Doppler is removed by
// point generation before any of this.
//
// Estimate: the velocity v that explains the most points, robust to points on moving objects.
// RANSAC over minimal sets of three directions drawn from an even subset of the points (a seeded
// generator, reseeded per frame, so a frame always gives the same result), then least squares on
// the consensus and iteratively reweighted least squares (Tukey's biweight at 4.685 robust
// standard deviations, capped at the moving threshold) on all points. The covariance is the
// inliers' residual variance times the inverse of their normal matrix. A view whose directions
// spread too little (the reciprocal condition number of the normalised normal matrix below
// kMinReciprocalCondition: a narrow strip, a line scan) is flagged Degenerate, too few valid
// points TooFewPoints, too small a consensus NoConsensus; the velocity is then NaN, not guessed.
//
// Per point: velocity over ground = radial_vel − (the radial velocity the ego motion alone
// causes) = radial_vel + (d + t · ω × d) · v, i.e. the point's own velocity over ground along
// its line of sight, positive away from the sensor, 0 for a static point. Its label: Moving
// when |velocity over ground| ≥ threshold + 3σ, Static when it is below threshold − 3σ, Unknown
// in between, where σ is the ego velocity's standard deviation projected on the point's
// direction; invalid points and frames without an estimate are Unknown with NaN velocity.
//
// Threads: an estimator is used by one thread at a time; distinct estimators are independent.
// It keeps its scratch buffers between frames, so estimating frame after frame into the same
// result allocates nothing once the buffers have grown to the largest frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/motion_config.h"
#include "frame/point.h"

namespace orvane::motion {

using Vec3 = std::array<double, 3>;

enum class EgoMotionStatus : uint8_t {
  Valid = 0,
  TooFewPoints = 1,  // fewer valid points (or inliers) than min_points
  Degenerate = 2,    // the directions do not determine all three axes
  NoConsensus = 3,   // no velocity explains at least kMinInlierShare of the points
};
std::string_view to_string(EgoMotionStatus status);

enum class MotionLabel : uint8_t { Unknown = 0, Static = 1, Moving = 2 };

// Below this reciprocal condition number of the normalised normal matrix a view is degenerate:
// directions spread over less than about ±3° in their narrowest direction.
inline constexpr double kMinReciprocalCondition = 1e-3;
// A consensus smaller than this share of the valid points is not trusted.
inline constexpr double kMinInlierShare = 0.3;

struct EgoMotion {
  EgoMotionStatus status = EgoMotionStatus::TooFewPoints;
  // Linear velocity over ground at the frame's time stamp, sensor frame, m/s; NaN unless Valid.
  Vec3 velocity{};
  // Its covariance, row-major, (m/s)²; NaN unless Valid.
  std::array<double, 9> covariance{};
  uint32_t points_used = 0;         // valid points with a usable direction
  uint32_t inliers = 0;             // points consistent with the estimate
  double inlier_share = 0;          // inliers / points_used
  double residual_rms = 0;          // of the inliers' radial velocities, m/s
  double reciprocal_condition = 0;  // of the inliers' normalised normal matrix, 0 … 1
  bool angular_velocity_used = false;

  bool valid() const { return status == EgoMotionStatus::Valid; }
};

// One frame's result: the estimate and, for every point of the frame in order, its velocity over
// ground (m/s, NaN where not estimated) and label.
struct MotionResult {
  EgoMotion ego;
  std::vector<float> velocity_over_ground;
  std::vector<MotionLabel> labels;
};

class EgoMotionEstimator {
 public:
  // `config` should have passed MotionConfig::validate(); min_points below 3 counts as 3.
  explicit EgoMotionEstimator(const config::MotionConfig& config = {});

  // Estimates from the valid points of one frame and fills `out` (its vectors are resized to
  // points.size(), keeping their capacity). `angular_velocity`: rad/s in the sensor frame, or
  // none. Never fails: a frame without an estimate gets a status saying why.
  void estimate(std::span<const frame::PointDataWrapper> points,
                const std::optional<Vec3>& angular_velocity, MotionResult& out);

  const config::MotionConfig& config() const { return config_; }

 private:
  config::MotionConfig config_;
  // Per used point: the row a of the model radial_vel = a · v, the measurement, its index in the
  // frame, and scratch for residuals and weights.
  std::vector<float> ax_, ay_, az_, y_;
  std::vector<uint32_t> index_;
  std::vector<float> sx_, sy_, sz_, sv_;  // an even sample of the rows
  std::vector<float> scratch_;
};

}  // namespace orvane::motion
