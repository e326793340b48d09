// quality's ego-motion figures: the estimate of each frame (with the scene's yaw rate as an IMU
// would give it) against the emulator's ego velocity, and the static/moving labels against each
// point's true velocity over ground along its beam.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "frame/frame.h"
#include "motion/ego_motion.h"
#include "sim/truth.h"

namespace orvane::bench {

// Accumulates error sums and label counts frame by frame, then turns them into printable figures
// or a pass/fail answer. Each call to add runs the estimator on the frame's points and compares
// the outcome with the simulated truth. Frames without a valid estimate count towards the frame
// total and CPU time but not towards velocity errors or labels. Both figures and meets only read
// the running sums, so they can be called at any point between frames.
class MotionQuality {
 public:
  struct Figure {
    std::string figure, value, target;
  };

  // Scores one frame; slot_of[i] is the truth slot of point i (SIZE_MAX: none).
  void add(const frame::OrvaneFrameWrapper& f, const sim::FrameTruth& truth,
           const std::vector<size_t>& slot_of) {
    ++frames_;
    const std::clock_t cpu0 = std::clock();
    // The true yaw rate stands in for a gyro reading; roll and pitch rates are given as zero.
    estimator_.estimate(f.points, motion::Vec3{0, 0, truth.ego.yaw_rate}, result_);
    cpu_s_ += static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    if (!result_.ego.valid()) {
      ++no_estimate_;
      return;
    }
    const double t[3] = {truth.ego.velocity.x, truth.ego.velocity.y, truth.ego.velocity.z};
    for (int a = 0; a < 3; ++a) sum_sq_[a] += std::pow(result_.ego.velocity[a] - t[a], 2);
    for (size_t i = 0; i < f.points.size(); ++i) {
      // The SIZE_MAX test has to come before slot_of[i] is used as an index below.
      if (slot_of[i] == SIZE_MAX || !f.points[i].is_valid()) continue;
      const sim::SlotTruth& s = truth.slots[slot_of[i]];
      if (s.label != sim::TruthLabel::Surface && s.label != sim::TruthLabel::MovingObject) {
        continue;
      }
      // The sign only tells the direction along the beam, so the magnitude decides whether a point
      // moves.
      const double speed = std::abs(s.ground_velocity_mps);
      const motion::MotionLabel l = result_.labels[i];
      // Speeds from 0.1 up to 0.5 m/s fall in neither class: a point at 0.3 m/s is not scored. An
      // Unknown label still raises the class total, so it lowers the percentage just as a wrong
      // label does.
      if (speed >= 0.5) {
        ++moving_;
        moving_right_ += l == motion::MotionLabel::Moving;
        moving_unknown_ += l == motion::MotionLabel::Unknown;
      } else if (speed < 0.1) {
        ++static_;
        static_right_ += l == motion::MotionLabel::Static;
        static_unknown_ += l == motion::MotionLabel::Unknown;
      }
    }
  }

  std::vector<Figure> figures() const {
    const double n = static_cast<double>(frames_ - no_estimate_);
    // Sums are in (m/s)², so the factor 1000 gives mm/s; with no estimate at all the result is
    // NaN.
    auto rms = [&](int a) { return n > 0 ? 1000 * std::sqrt(sum_sq_[a] / n) : NAN; };
    auto pct = [](uint64_t k, uint64_t of) {
      return of > 0 ? 100.0 * static_cast<double>(k) / static_cast<double>(of) : NAN;
    };
    const uint64_t checked = moving_ + static_, right = moving_right_ + static_right_;
    return {
        {"ego velocity error RMS x / y / z (frames with an estimate)",
         fmt::format("{:.2f} / {:.2f} / {:.2f} mm/s ({} of {} frames)", rms(0), rms(1), rms(2),
                     frames_ - no_estimate_, frames_),
         "<= 50 (street), 20 (warehouse) mm/s"},
        {"motion labels right, points truly >= 0.5 or < 0.1 m/s over ground",
         fmt::format("{:.2f} % ({} / {}; moving {:.2f} %, static {:.2f} %; unknown {} + {})",
                     pct(right, checked), right, checked, pct(moving_right_, moving_),
                     pct(static_right_, static_), moving_unknown_, static_unknown_),
         ">= 99 %"},
        {"ego-motion estimate CPU time per frame",
         fmt::format("{:.2f} ms", frames_ > 0 ? 1000 * cpu_s_ / static_cast<double>(frames_) : NAN),
         "<= 1 ms"},
    };
  }

  // The floors of the short CTest run.
  bool meets(double max_rms_mps, double min_label_pct) const {
    const double n = static_cast<double>(frames_ - no_estimate_);
    if (n <= 0) return false;
    for (double s : sum_sq_) {
      // Each axis must pass on its own, in m/s here rather than mm/s. The negated comparison also
      // rejects a NaN error.
      if (!(std::sqrt(s / n) <= max_rms_mps)) return false;
    }
    const uint64_t checked = moving_ + static_;
    return checked > 0 && 100.0 * static_cast<double>(moving_right_ + static_right_) /
                                  static_cast<double>(checked) >=
                              min_label_pct;
  }

 private:
  motion::EgoMotionEstimator estimator_;
  motion::MotionResult result_;
  uint64_t frames_ = 0, no_estimate_ = 0;
  double sum_sq_[3] = {0, 0, 0};
  double cpu_s_ = 0;
  uint64_t moving_ = 0, moving_right_ = 0, moving_unknown_ = 0;
  uint64_t static_ = 0, static_right_ = 0, static_unknown_ = 0;
};

}  // namespace orvane::bench
