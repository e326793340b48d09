#include "motion/ego_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "frame/frame.h"
#include "orvane/orvane.h"
#include "support/alloc_counter.h"

namespace orvane::motion {
namespace {

using frame::PointDataWrapper;

constexpr double kDeg = std::numbers::pi / 180.0;

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A synthetic frame over the sensor's field of view (45° × 30°): surfaces at 5 … 40 m, points
// acquired over 100 ms, a share of them on a few objects that move with their own velocities
// (each object a block of neighbouring azimuths, as a car or a person is), Gaussian noise on
// the radial velocity. The sensor moves with `v` and turns with `w`; in its turning frame the
// velocity reads v − t · w × v.
struct Scene {
  Vec3 v{0, 0, 0};
  Vec3 w{0, 0, 0};
  double moving_share = 0;
  double noise_mps = 0.02;
  std::size_t points = 20000;
  double hfov_deg = 45;
  double vfov_deg = 30;
  uint32_t seed = 1;
};

struct Truth {
  std::vector<PointDataWrapper> points;
  std::vector<double> speed_over_ground;   // |object velocity| (0 for static points)
  std::vector<double> radial_over_ground;  // the object's velocity along the line of sight
};

Truth make_frame(const Scene& s) {
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, s.noise_mps);
  // Five objects, each spanning an azimuth sector; together they hold `moving_share`.
  struct Object {
    double az_lo, az_hi;
    Vec3 u;
  };
  std::vector<Object> objects;
  const double sector = s.moving_share * s.hfov_deg / 5.0;
  for (int k = 0; k < 5 && s.moving_share > 0; ++k) {
    const double lo = -s.hfov_deg / 2 + k * s.hfov_deg / 5.0;
    const double speed = 1.0 + 14.0 * unit(rng);
    const double heading = 2 * std::numbers::pi * unit(rng);
    objects.push_back({lo, lo + sector, {speed * std::cos(heading), speed * std::sin(heading), 0}});
  }
  Truth t;
  for (std::size_t i = 0; i < s.points; ++i) {
    const double az = (unit(rng) - 0.5) * s.hfov_deg * kDeg;
    const double el = (unit(rng) - 0.5) * s.vfov_deg * kDeg;
    const double range = 5.0 + 35.0 * unit(rng);
    const Vec3 d{std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
    const double time = 0.1 * unit(rng);
    Vec3 u{0, 0, 0};
    for (const Object& o : objects) {
      if (az >= o.az_lo * kDeg && az < o.az_hi * kDeg) u = o.u;
    }
    const Vec3 turn = cross(s.w, s.v);
    const Vec3 v_now{s.v[0] - time * turn[0], s.v[1] - time * turn[1], s.v[2] - time * turn[2]};
    PointDataWrapper p;
    p.x = static_cast<float>(range * d[0]);
    p.y = static_cast<float>(range * d[1]);
    p.z = static_cast<float>(range * d[2]);
    p.nanosecs_since_frame = static_cast<uint32_t>(time * 1e9);
    p.radial_vel = static_cast<float>(dot(d, u) - dot(d, v_now) + noise(rng));
    p.drop_reason = frame::DropReason::SUCCESS;
    t.points.push_back(p);
    t.speed_over_ground.push_back(std::sqrt(dot(u, u)));
    t.radial_over_ground.push_back(dot(d, u));
  }
  return t;
}

double max_axis_error(const EgoMotion& e, const Vec3& v) {
  return std::max({std::abs(e.velocity[0] - v[0]), std::abs(e.velocity[1] - v[1]),
                   std::abs(e.velocity[2] - v[2])});
}

TEST(EgoMotionEstimator, RecoversTheVelocityAndLabelsWithMovingObjectsAndNoise) {
  struct Case {
    const char* name;
    Scene scene;
    double tolerance;
  };
  const Case cases[] = {
      {"street: 10 m/s, a third moving", {.v = {10, 0.5, 0}, .moving_share = 1.0 / 3}, 0.01},
      {"warehouse: 2 m/s, a tenth moving", {.v = {1.2, -1.5, 0.3}, .moving_share = 0.1}, 0.01},
      {"half the points moving", {.v = {-4, 2, 0.2}, .moving_share = 0.5, .seed = 7}, 0.02},
      {"standing still", {.v = {0, 0, 0}, .moving_share = 0.2}, 0.01},
      {"noisy sensor", {.v = {6, 0, 0}, .moving_share = 0.3, .noise_mps = 0.08}, 0.03},
      {"a few hundred points", {.v = {3, 1, 0}, .moving_share = 0.2, .points = 300}, 0.1},
  };
  EgoMotionEstimator estimator;
  MotionResult result;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Truth truth = make_frame(c.scene);
    estimator.estimate(truth.points, std::nullopt, result);
    const EgoMotion& e = result.ego;
    ASSERT_EQ(e.status, EgoMotionStatus::Valid) << to_string(e.status);
    EXPECT_LT(max_axis_error(e, c.scene.v), c.tolerance);
    EXPECT_EQ(e.points_used, truth.points.size());
    EXPECT_GT(e.inlier_share, 1.0 - c.scene.moving_share - 0.1);
    EXPECT_NEAR(e.residual_rms, c.scene.noise_mps, c.scene.noise_mps * 0.3);
    for (int axis = 0; axis < 3; ++axis) EXPECT_GT(e.covariance[axis * 4], 0);

    // Labels: every point whose line-of-sight speed over ground is clearly above or below the
    // threshold is labelled so (a point moving across the line of sight looks static to
    // Doppler, which is what its radial velocity over ground says).
    ASSERT_EQ(result.labels.size(), truth.points.size());
    std::size_t checked = 0, wrong = 0;
    for (std::size_t i = 0; i < truth.points.size(); ++i) {
      const double radial = std::abs(truth.radial_over_ground[i]);
      const double margin = 4 * c.scene.noise_mps + c.tolerance;
      if (radial > 0.3 + margin) {
        ++checked;
        wrong += result.labels[i] != MotionLabel::Moving;
      } else if (radial < 0.3 - margin) {
        ++checked;
        wrong += result.labels[i] != MotionLabel::Static;
        EXPECT_NEAR(result.velocity_over_ground[i], truth.radial_over_ground[i],
                    5 * c.scene.noise_mps + c.tolerance);
      }
    }
    EXPECT_LT(static_cast<double>(wrong), 0.002 * static_cast<double>(checked) + 1)
        << wrong << " of " << checked;
  }
}

TEST(EgoMotionEstimator, CovarianceMatchesTheSpreadOfTheEstimates) {
  // Over many frames of the same motion with fresh noise, each axis's error spreads as its
  // predicted standard deviation says (within the sampling error of 40 frames). No moving
  // points here: object points whose line-of-sight speed falls inside the noise band bias a
  // frame's estimate in a way the noise-only covariance does not model.
  EgoMotionEstimator estimator;
  MotionResult result;
  const Vec3 v{5, -1, 0.5};
  std::array<double, 3> sum_sq{}, predicted{};
  constexpr int kFrames = 40;
  for (int f = 0; f < kFrames; ++f) {
    const Truth truth = make_frame({.v = v, .noise_mps = 0.05, .seed = 100u + f});
    estimator.estimate(truth.points, std::nullopt, result);
    ASSERT_TRUE(result.ego.valid());
    for (int a = 0; a < 3; ++a) {
      sum_sq[a] += std::pow(result.ego.velocity[a] - v[a], 2);
      predicted[a] += result.ego.covariance[a * 4] / kFrames;
    }
  }
  for (int a = 0; a < 3; ++a) {
    SCOPED_TRACE(a);
    const double ratio = std::sqrt(sum_sq[a] / kFrames / predicted[a]);
    EXPECT_GT(ratio, 0.6);
    EXPECT_LT(ratio, 1.6);
  }
  // The vertical axis is the least observed (30° of elevation against 45° of azimuth, and x
  // along the line of sight), so its variance is the largest.
  EXPECT_GT(predicted[2], predicted[1]);
  EXPECT_GT(predicted[1], predicted[0]);
}

TEST(EgoMotionEstimator, AngularVelocityRemovesTheBiasOfTurningDuringTheFrame) {
  // Turning at 1 rad/s while driving at 10 m/s turns the velocity in the sensor frame by 0.1 rad
  // over the frame: without the rate the estimate is the frame's mean velocity, about 0.5 m/s
  // off in y; with it, the velocity at the frame's time stamp.
  const Scene scene{.v = {10, 0, 0}, .w = {0, 0, 1.0}, .moving_share = 0.2};
  const Truth truth = make_frame(scene);
  EgoMotionEstimator estimator;
  MotionResult result;
  estimator.estimate(truth.points, std::nullopt, result);
  ASSERT_TRUE(result.ego.valid());
  EXPECT_FALSE(result.ego.angular_velocity_used);
  EXPECT_GT(max_axis_error(result.ego, scene.v), 0.3);
  estimator.estimate(truth.points, scene.w, result);
  ASSERT_TRUE(result.ego.valid());
  EXPECT_TRUE(result.ego.angular_velocity_used);
  EXPECT_LT(max_axis_error(result.ego, scene.v), 0.01);
}

TEST(EgoMotionEstimator, FlagsViewsThatCannotDetermineTheVelocity) {
  struct Case {
    const char* name;
    Scene scene;
    EgoMotionStatus status;
  };
  const Case cases[] = {
      // A line scan: every direction in one vertical plane, x and y cannot be told apart.
      {"line scan", {.v = {3, 1, 0}, .points = 5000, .hfov_deg = 0}, EgoMotionStatus::Degenerate},
      // A narrow strip: elevations within ±1°.
      {"thin strip", {.v = {3, 1, 0}, .points = 5000, .vfov_deg = 2}, EgoMotionStatus::Degenerate},
      {"too few points", {.v = {3, 1, 0}, .points = 40}, EgoMotionStatus::TooFewPoints},
      {"no points", {.v = {3, 1, 0}, .points = 0}, EgoMotionStatus::TooFewPoints},
  };
  EgoMotionEstimator estimator;
  MotionResult result;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Truth truth = make_frame(c.scene);
    estimator.estimate(truth.points, std::nullopt, result);
    EXPECT_EQ(result.ego.status, c.status) << to_string(result.ego.status);
    EXPECT_TRUE(std::isnan(result.ego.velocity[0]));
    EXPECT_TRUE(std::isnan(result.ego.covariance[0]));
    for (std::size_t i = 0; i < truth.points.size(); ++i) {
      EXPECT_EQ(result.labels[i], MotionLabel::Unknown);
      EXPECT_TRUE(std::isnan(result.velocity_over_ground[i]));
    }
  }
}

TEST(EgoMotionEstimator, NoConsensusWhenEveryPointMovesDifferently) {
  // Every point with a velocity of its own: no velocity explains more than a few of them.
  Truth truth = make_frame({.v = {3, 0, 0}, .points = 4000});
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> any(-20.0f, 20.0f);
  for (PointDataWrapper& p : truth.points) p.radial_vel = any(rng);
  EgoMotionEstimator estimator;
  MotionResult result;
  estimator.estimate(truth.points, std::nullopt, result);
  EXPECT_EQ(result.ego.status, EgoMotionStatus::NoConsensus) << to_string(result.ego.status);
  EXPECT_TRUE(std::isnan(result.ego.velocity[1]));
}

TEST(EgoMotionEstimator, IgnoresInvalidAndMalformedPoints) {
  Truth truth = make_frame({.v = {4, -2, 0}, .moving_share = 0.2, .points = 5000});
  // Every fourth point invalid (with a wild velocity), and a few with unusable values.
  for (std::size_t i = 0; i < truth.points.size(); i += 4) {
    truth.points[i].drop_reason = frame::DropReason::UNSET;
    truth.points[i].radial_vel = 1e6f;
  }
  truth.points[1].radial_vel = NAN;
  truth.points[2].x = INFINITY;
  truth.points[3].x = truth.points[3].y = truth.points[3].z = 0;  // at the origin: no direction
  EgoMotionEstimator estimator;
  MotionResult result;
  estimator.estimate(truth.points, std::nullopt, result);
  ASSERT_TRUE(result.ego.valid()) << to_string(result.ego.status);
  EXPECT_EQ(result.ego.points_used, 5000u - 1250u - 3u);
  EXPECT_LT(max_axis_error(result.ego, {4, -2, 0}), 0.01);
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 8u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result.labels[i], MotionLabel::Unknown);
    EXPECT_TRUE(std::isnan(result.velocity_over_ground[i]));
  }
}

TEST(EgoMotionEstimator, SameFrameSameResultWithoutAllocatingOnceWarm) {
  const Truth truth = make_frame({.v = {8, 1, 0}, .moving_share = 0.3});
  EgoMotionEstimator estimator;
  MotionResult first, again;
  estimator.estimate(truth.points, std::nullopt, first);
  estimator.estimate(truth.points, std::nullopt, again);  // warms `again`
  {
    orvane::testing::AllocationCounter allocations;
    estimator.estimate(truth.points, std::nullopt, again);
    EXPECT_EQ(allocations.count(), 0u);
  }
  EXPECT_EQ(first.ego.velocity, again.ego.velocity);
  EXPECT_EQ(first.ego.covariance, again.ego.covariance);
  EXPECT_EQ(first.labels, again.labels);
  // A fresh estimator gives the same result: the generator is reseeded per frame.
  EgoMotionEstimator other;
  MotionResult third;
  other.estimate(truth.points, std::nullopt, third);
  EXPECT_EQ(first.ego.velocity, third.ego.velocity);
}

TEST(EgoMotionEstimator, ThresholdAndUncertaintyDecideTheLabel) {
  // A static scene and one small object moving 0.4 m/s straight away along x: above the default
  // threshold it moves, with a threshold of 0.5 it is static, and with too few points to pin the
  // ego velocity down it is unknown rather than either.
  Truth truth = make_frame({.v = {2, 0, 0}, .noise_mps = 0.005, .points = 6000});
  for (std::size_t i = 0; i < 300; ++i) {
    PointDataWrapper& p = truth.points[i];
    const double r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    p.radial_vel += static_cast<float>(0.4 * p.x / r);
  }
  MotionResult result;
  EgoMotionEstimator defaults;
  defaults.estimate(truth.points, std::nullopt, result);
  ASSERT_TRUE(result.ego.valid());
  EXPECT_EQ(result.labels[0], MotionLabel::Moving);
  EXPECT_EQ(result.labels[5000], MotionLabel::Static);
  EgoMotionEstimator strict({.moving_threshold_mps = 0.5f});
  strict.estimate(truth.points, std::nullopt, result);
  EXPECT_EQ(result.labels[0], MotionLabel::Static);

  // 12 noisy points: the estimate is valid but uncertain by far more than 0.1 m/s, so a point
  // 0.1 m/s from the threshold is neither.
  Truth few = make_frame({.v = {2, 0, 0}, .noise_mps = 0.1, .points = 12, .seed = 5});
  EgoMotionEstimator loose({.moving_threshold_mps = 0.3f, .min_points = 8});
  loose.estimate(few.points, std::nullopt, result);
  ASSERT_TRUE(result.ego.valid()) << to_string(result.ego.status);
  PointDataWrapper probe = few.points[0];
  const double r = std::sqrt(probe.x * probe.x + probe.y * probe.y + probe.z * probe.z);
  probe.radial_vel += static_cast<float>(0.4 * probe.x / r);
  few.points.push_back(probe);
  loose.estimate(few.points, std::nullopt, result);
  ASSERT_TRUE(result.ego.valid());
  EXPECT_EQ(result.labels.back(), MotionLabel::Unknown);
}

TEST(EgoMotionCInterface, EstimatesASerialisedFrameAsTheLibraryDoes) {
  frame::OrvaneFrameWrapper f;
  f.header.frame_index = 77;
  f.points = make_frame({.v = {6, 1, 0}, .moving_share = 0.3, .points = 5000}).points;
  f.points[0].drop_reason = frame::DropReason::UNSET;
  std::vector<uint8_t> bytes(f.serialized_size());
  ASSERT_TRUE(f.serialize_to_buffer(bytes));
  MotionResult expected;
  EgoMotionEstimator().estimate(f.points, std::nullopt, expected);

  ::EgoMotion out{};
  std::vector<float> vog(f.points.size());
  std::vector<uint8_t> labels(f.points.size());
  ASSERT_EQ(orvane_ego_motion_estimate(bytes.data(), bytes.size(), nullptr, nullptr, &out,
                                       vog.data(), labels.data(), vog.size()),
            5000);
  EXPECT_EQ(out.status, ORVANE_EGO_MOTION_VALID);
  EXPECT_EQ(out.frame_index, 77u);
  EXPECT_EQ(out.points, 5000u);
  EXPECT_EQ(out.points_used, 4999u);
  EXPECT_FALSE(out.angular_velocity_used);
  for (int a = 0; a < 3; ++a) EXPECT_EQ(out.velocity[a], expected.ego.velocity[a]);
  EXPECT_EQ(out.covariance[4], expected.ego.covariance[4]);
  EXPECT_EQ(labels[0], ORVANE_MOTION_UNKNOWN);
  for (std::size_t i = 1; i < labels.size(); ++i) {
    ASSERT_EQ(labels[i], static_cast<uint8_t>(expected.labels[i])) << i;
    ASSERT_EQ(vog[i], expected.velocity_over_ground[i]) << i;
  }

  // A short capacity fills the first entries and still reports the frame's length; null arrays
  // and a rate are accepted.
  std::vector<uint8_t> few(10, 0xEE);
  const double rate[3] = {0, 0, 0.5};
  EXPECT_EQ(orvane_ego_motion_estimate(bytes.data(), bytes.size(), nullptr, rate, &out, nullptr,
                                       few.data(), 4),
            5000);
  EXPECT_TRUE(out.angular_velocity_used);
  EXPECT_EQ(few[4], 0xEE);

  // Refusals: null buffer or result, bytes that are not a frame, settings that do not validate,
  // a rate that is not finite.
  HalvexConfig* strict = halvex_config_new();
  halvex_config_set_motion_moving_threshold_mps(strict, -1.0f);
  const double bad_rate[3] = {0, NAN, 0};
  const uint8_t junk[16] = {1, 2, 3};
  EXPECT_EQ(orvane_ego_motion_estimate(nullptr, 0, nullptr, nullptr, &out, nullptr, nullptr, 0),
            -1);
  EXPECT_EQ(orvane_ego_motion_estimate(bytes.data(), bytes.size(), nullptr, nullptr, nullptr,
                                       nullptr, nullptr, 0),
            -1);
  EXPECT_EQ(
      orvane_ego_motion_estimate(junk, sizeof junk, nullptr, nullptr, &out, nullptr, nullptr, 0),
      -1);
  EXPECT_EQ(orvane_ego_motion_estimate(bytes.data(), bytes.size(), strict, nullptr, &out, nullptr,
                                       nullptr, 0),
            -1);
  EXPECT_EQ(orvane_ego_motion_estimate(bytes.data(), bytes.size(), nullptr, bad_rate, &out, nullptr,
                                       nullptr, 0),
            -1);

  // The client family's extension before any frame, and with null arguments.
  HalvexConfig* config = halvex_config_new();
  halvex_config_set_bind_addr(config, "127.0.0.1:0");
  halvex_config_set_interface_addr(config, "127.0.0.1");
  halvex_config_set_fpga_target_addr(config, "127.0.0.1:9");
  halvex_config_set_observer_only(config, true);
  ::HalvexClient* client = halvex_client_new(config);
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(halvex_client_get_ego_motion(client, &out));
  EXPECT_EQ(halvex_client_copy_motion_points(client, vog.data(), labels.data(), vog.size()), -1);
  EXPECT_TRUE(halvex_client_set_angular_velocity(client, rate));
  EXPECT_TRUE(halvex_client_set_angular_velocity(client, nullptr));
  EXPECT_FALSE(halvex_client_set_angular_velocity(client, bad_rate));
  EXPECT_FALSE(halvex_client_get_ego_motion(nullptr, &out));
  EXPECT_FALSE(halvex_client_get_ego_motion(client, nullptr));
  EXPECT_EQ(halvex_client_copy_motion_points(nullptr, nullptr, nullptr, 0), -1);
  EXPECT_FALSE(halvex_client_set_angular_velocity(nullptr, rate));
  halvex_client_free(client);
  halvex_config_free(config);
  halvex_config_free(strict);
}

}  // namespace
}  // namespace orvane::motion
