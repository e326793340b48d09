// The ego-motion estimate (velocity, covariance, per-point velocity over ground and labels) of
// one full sensor frame: 23,168 points (32 elevation lines × 724 azimuths over 45° × 30°), a
// third of them on five objects with velocities of their own, 0.03 m/s of noise, the sensor at
// 10 m/s. A frame arrives every 100 ms at 10 fps.
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "motion/ego_motion.h"

namespace {

using orvane::frame::PointDataWrapper;
using orvane::motion::EgoMotionEstimator;
using orvane::motion::MotionResult;

constexpr int kElevations = 32;
constexpr int kAzimuths = 724;

// `turn_rate`: the sensor turns about z at this rate (rad/s) during the frame.
std::vector<PointDataWrapper> street_frame(bool with_moving, double turn_rate) {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 0.03);
  std::uniform_real_distribution<double> range(5.0, 40.0);
  const double deg = std::numbers::pi / 180.0;
  const double v[3] = {10.0, 0.4, 0.0};
  const double u[5][2] = {{12, 0}, {-8, 1}, {0, 3}, {5, -5}, {1.5, 0}};
  std::vector<PointDataWrapper> points;
  for (int a = 0; a < kAzimuths; ++a) {
    const double az = (-22.5 + 45.0 * a / (kAzimuths - 1)) * deg;
    // Azimuth sectors 0, 2, 4, 6, 8 of 15 hold the moving objects: a third of the view.
    const int sector = a * 15 / kAzimuths;
    const bool moving = with_moving && sector % 3 == 0 && sector < 15;
    for (int e = 0; e < kElevations; ++e) {
      const double el = (15.0 - 30.0 * e / (kElevations - 1)) * deg;
      const double d[3] = {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
      // In the turning sensor frame the velocity reads v − t · ω × v.
      const double t = 0.1 * a / kAzimuths;
      const double vx = v[0] + t * turn_rate * v[1], vy = v[1] - t * turn_rate * v[0];
      double radial = -(d[0] * vx + d[1] * vy + d[2] * v[2]);
      if (moving) radial += d[0] * u[sector / 3][0] + d[1] * u[sector / 3][1];
      const double r = range(rng);
      PointDataWrapper p;
      p.x = static_cast<float>(r * d[0]);
      p.y = static_cast<float>(r * d[1]);
      p.z = static_cast<float>(r * d[2]);
      p.nanosecs_since_frame = static_cast<uint32_t>(t * 1e9);
      p.radial_vel = static_cast<float>(radial + noise(rng));
      p.drop_reason = orvane::frame::DropReason::SUCCESS;
      points.push_back(p);
    }
  }
  return points;
}

void run(benchmark::State& state, bool with_moving, bool with_rate) {
  const std::vector<PointDataWrapper> points = street_frame(with_moving, with_rate ? 0.2 : 0.0);
  EgoMotionEstimator estimator;
  MotionResult result;
  const std::optional<orvane::motion::Vec3> rate =
      with_rate ? std::optional<orvane::motion::Vec3>({0.0, 0.0, 0.2}) : std::nullopt;
  for (auto _ : state) {
    estimator.estimate(points, rate, result);
    benchmark::DoNotOptimize(result.ego.velocity);
  }
  if (!result.ego.valid()) state.SkipWithError("no estimate");
  state.counters["points"] = static_cast<double>(points.size());
  state.counters["inlier_share"] = result.ego.inlier_share;
  state.counters["vx_error"] = std::abs(result.ego.velocity[0] - 10.0);
}

void BM_EgoMotionStreetFrame(benchmark::State& state) { run(state, true, false); }
void BM_EgoMotionStreetFrameWithRate(benchmark::State& state) { run(state, true, true); }
void BM_EgoMotionStaticFrame(benchmark::State& state) { run(state, false, false); }

}  // namespace

BENCHMARK(BM_EgoMotionStreetFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EgoMotionStreetFrameWithRate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EgoMotionStaticFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
