#include "motion/ego_motion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace orvane::motion {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Points nearer than this have no reliable direction (m).
constexpr float kMinRange = 0.05f;
// RANSAC: hypotheses are scored on an even subset of at most this many points.
constexpr std::size_t kSubsetSize = 1024;
constexpr int kMinHypotheses = 16;
constexpr int kMaxHypotheses = 256;
constexpr double kRansacConfidence = 0.999;
// A minimal set whose three directions span less volume than this is skipped (its solution
// would amplify the noise).
constexpr double kMinMinimalDeterminant = 1e-4;
constexpr int kConsensusRounds = 2;
constexpr int kMaxReweightRounds = 10;
constexpr double kConvergedMps = 1e-4;
constexpr double kTukeyConstant = 4.685;
constexpr double kMadToSigma = 1.4826;
// The robust scale never falls below this (m/s): exact synthetic data would otherwise make the
// biweight's cut-off zero.
constexpr double kMinScaleMps = 1e-4;
// Refinement starts on an even sample of about this many points.
constexpr std::size_t kSampleSize = 4096;
// Label margin in projected standard deviations of the ego velocity.
constexpr double kLabelSigmas = 3.0;
constexpr uint64_t kSeed = 0x6d6f74696f6e2d31ull;

// A symmetric 3 × 3 matrix and a right-hand side: the normal equations of a weighted least
// squares fit of radial_vel = a · v.
struct Normal {
  double xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
  double bx = 0, by = 0, bz = 0;
  double weight = 0;
  double sum_sq = 0;  // Σ w r² of the residuals r the weights were taken at

  void add(double w, double ax, double ay, double az, double y) {
    xx += w * ax * ax;
    xy += w * ax * ay;
    xz += w * ax * az;
    yy += w * ay * ay;
    yz += w * ay * az;
    zz += w * az * az;
    bx += w * ax * y;
    by += w * ay * y;
    bz += w * az * y;
    weight += w;
  }
};

// The inverse of the normal matrix (row-major), false when it is singular.
bool invert(const Normal& n, std::array<double, 9>& inv) {
  const double c00 = n.yy * n.zz - n.yz * n.yz;
  const double c01 = n.xz * n.yz - n.xy * n.zz;
  const double c02 = n.xy * n.yz - n.xz * n.yy;
  const double det = n.xx * c00 + n.xy * c01 + n.xz * c02;
  if (!(std::abs(det) > 0) || !std::isfinite(det)) return false;
  const double c11 = n.xx * n.zz - n.xz * n.xz;
  const double c12 = n.xy * n.xz - n.xx * n.yz;
  const double c22 = n.xx * n.yy - n.xy * n.xy;
  const double s = 1.0 / det;
  inv = {c00 * s, c01 * s, c02 * s, c01 * s, c11 * s, c12 * s, c02 * s, c12 * s, c22 * s};
  return true;
}

bool solve(const Normal& n, Vec3& v) {
  std::array<double, 9> inv;
  if (!invert(n, inv)) return false;
  v = {inv[0] * n.bx + inv[1] * n.by + inv[2] * n.bz, inv[3] * n.bx + inv[4] * n.by + inv[5] * n.bz,
       inv[6] * n.bx + inv[7] * n.by + inv[8] * n.bz};
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Smallest over largest eigenvalue of the (positive semi-definite) normal matrix, from the
// closed form of a symmetric 3 × 3 matrix's eigenvalues.
double reciprocal_condition(const Normal& n) {
  const double p1 = n.xy * n.xy + n.xz * n.xz + n.yz * n.yz;
  double hi = 0, lo = 0;
  if (p1 == 0) {
    hi = std::max({n.xx, n.yy, n.zz});
    lo = std::min({n.xx, n.yy, n.zz});
  } else {
    const double q = (n.xx + n.yy + n.zz) / 3.0;
    const double p2 =
        (n.xx - q) * (n.xx - q) + (n.yy - q) * (n.yy - q) + (n.zz - q) * (n.zz - q) + 2.0 * p1;
    const double p = std::sqrt(p2 / 6.0);
    const double bxx = (n.xx - q) / p, byy = (n.yy - q) / p, bzz = (n.zz - q) / p;
    const double bxy = n.xy / p, bxz = n.xz / p, byz = n.yz / p;
    const double det_b = bxx * (byy * bzz - byz * byz) - bxy * (bxy * bzz - byz * bxz) +
                         bxz * (bxy * byz - byy * bxz);
    const double r = std::clamp(det_b / 2.0, -1.0, 1.0);
    const double phi = std::acos(r) / 3.0;
    hi = q + 2.0 * p * std::cos(phi);
    lo = q + 2.0 * p * std::cos(phi + 2.0 * std::numbers::pi / 3.0);
  }
  if (!(hi > 0) || !std::isfinite(hi)) return 0.0;
  return std::clamp(lo / hi, 0.0, 1.0);
}

// splitmix64: small, fast and good enough to draw minimal sets.
uint64_t next_random(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::size_t random_below(uint64_t& state, std::size_t n) {
  return static_cast<std::size_t>(next_random(state) % n);
}

// The model's rows as parallel arrays.
struct Rows {
  const float* ax;
  const float* ay;
  const float* az;
  const float* y;
  std::size_t n;
};

enum class Weighting {
  Consensus,  // weight 1 within the cut, else 0
  Biweight,   // Tukey's biweight (1 − (r / cut)²)², 0 beyond the cut
};

// The normal equations of the rows weighted by their residuals at v. The loop runs over blocks
// of kLanes rows with kLanes independent single-precision sums (which the compiler vectorises),
// folded into double precision every kFlushRows rows, so the sums keep about double precision
// relative to a block's.
template <Weighting kWeighting>
Normal accumulate(const Rows& rows, const Vec3& v, double cut) {
  constexpr std::size_t kLanes = 8;
  constexpr std::size_t kFlushRows = 512;
  const float vx = static_cast<float>(v[0]), vy = static_cast<float>(v[1]),
              vz = static_cast<float>(v[2]);
  const float c = static_cast<float>(cut), inv_cut = static_cast<float>(1.0 / cut);
  Normal total;
  std::size_t i = 0;
  while (i + kLanes <= rows.n) {
    float s[11][kLanes] = {};
    const std::size_t end = std::min(rows.n - (rows.n - i) % kLanes, i + kFlushRows);
    for (; i < end; i += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) {
        const float a0 = rows.ax[i + j], a1 = rows.ay[i + j], a2 = rows.az[i + j];
        const float y = rows.y[i + j];
        const float r = y - (a0 * vx + a1 * vy + a2 * vz);
        // Branch-free weights, so that the loop vectorises.
        float w;
        if constexpr (kWeighting == Weighting::Consensus) {
          w = static_cast<float>(std::abs(r) < c);
        } else {
          const float u = r * inv_cut;
          const float t = 1.0f - u * u;
          w = t * t * static_cast<float>(t > 0.0f);
        }
        const float w0 = w * a0, w1 = w * a1, w2 = w * a2;
        s[0][j] += w0 * a0;
        s[1][j] += w0 * a1;
        s[2][j] += w0 * a2;
        s[3][j] += w1 * a1;
        s[4][j] += w1 * a2;
        s[5][j] += w2 * a2;
        s[6][j] += w0 * y;
        s[7][j] += w1 * y;
        s[8][j] += w2 * y;
        s[9][j] += w;
        s[10][j] += w * r * r;
      }
    }
    double f[11] = {};
    for (std::size_t e = 0; e < 11; ++e) {
      for (std::size_t j = 0; j < kLanes; ++j) f[e] += s[e][j];
    }
    total.xx += f[0];
    total.xy += f[1];
    total.xz += f[2];
    total.yy += f[3];
    total.yz += f[4];
    total.zz += f[5];
    total.bx += f[6];
    total.by += f[7];
    total.bz += f[8];
    total.weight += f[9];
    total.sum_sq += f[10];
  }
  for (; i < rows.n; ++i) {
    const double a0 = rows.ax[i], a1 = rows.ay[i], a2 = rows.az[i], y = rows.y[i];
    const double r = y - (a0 * v[0] + a1 * v[1] + a2 * v[2]);
    double w;
    if constexpr (kWeighting == Weighting::Consensus) {
      w = std::abs(r) < cut ? 1.0 : 0.0;
    } else {
      const double t = 1.0 - (r / cut) * (r / cut);
      w = t > 0.0 ? t * t : 0.0;
    }
    total.add(w, a0, a1, a2, y);
    total.sum_sq += w * r * r;
  }
  return total;
}

// Least squares on the consensus within `tau` of v, then biweight rounds at `cut` until the
// velocity changes by less than kConvergedMps (at most `rounds`). False when a system is
// singular or has fewer than three rows of weight.
bool refine(const Rows& rows, Vec3& v, double tau, int consensus_rounds, double cut, int rounds) {
  for (int round = 0; round < consensus_rounds; ++round) {
    const Normal n = accumulate<Weighting::Consensus>(rows, v, tau);
    if (n.weight < 3 || !solve(n, v)) return false;
  }
  for (int round = 0; round < rounds; ++round) {
    const Normal n = accumulate<Weighting::Biweight>(rows, v, cut);
    Vec3 next;
    if (n.weight < 3 || !solve(n, next)) return false;
    const double change =
        std::max({std::abs(next[0] - v[0]), std::abs(next[1] - v[1]), std::abs(next[2] - v[2])});
    v = next;
    if (change < kConvergedMps) break;
  }
  return true;
}

}  // namespace

std::string_view to_string(EgoMotionStatus status) {
  switch (status) {
    case EgoMotionStatus::Valid:
      return "valid";
    case EgoMotionStatus::TooFewPoints:
      return "too few points";
    case EgoMotionStatus::Degenerate:
      return "degenerate view";
    case EgoMotionStatus::NoConsensus:
      return "no consensus";
  }
  return "unknown";
}

EgoMotionEstimator::EgoMotionEstimator(const config::MotionConfig& config) : config_(config) {
  config_.min_points = std::max<std::size_t>(config_.min_points, 3);
}

void EgoMotionEstimator::estimate(std::span<const frame::PointDataWrapper> points,
                                  const std::optional<Vec3>& angular_velocity, MotionResult& out) {
  out.velocity_over_ground.assign(points.size(), std::numeric_limits<float>::quiet_NaN());
  out.labels.assign(points.size(), MotionLabel::Unknown);
  EgoMotion& ego = out.ego;
  ego = EgoMotion{};
  ego.velocity = {kNaN, kNaN, kNaN};
  ego.covariance.fill(kNaN);
  ego.angular_velocity_used = angular_velocity.has_value();

  // The model's rows: radial_vel = a · v with a = −(d + t · ω × d). The arrays are sized for
  // every point and cut to the used ones (no allocation once they have grown).
  ax_.resize(points.size());
  ay_.resize(points.size());
  az_.resize(points.size());
  y_.resize(points.size());
  index_.resize(points.size());
  const bool turning = angular_velocity.has_value();
  const Vec3 w = angular_velocity.value_or(Vec3{0, 0, 0});
  const float wx = static_cast<float>(w[0]), wy = static_cast<float>(w[1]),
              wz = static_cast<float>(w[2]);
  std::size_t m = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const frame::PointDataWrapper& p = points[i];
    const float range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    if (!p.is_valid() || !std::isfinite(p.radial_vel) || !(range > kMinRange) ||
        !std::isfinite(range)) {
      continue;
    }
    const float inv = 1.0f / range;
    float dx = p.x * inv, dy = p.y * inv, dz = p.z * inv;
    if (turning) {
      const float t = static_cast<float>(p.nanosecs_since_frame) * 1e-9f;
      const float cx = wy * dz - wz * dy, cy = wz * dx - wx * dz, cz = wx * dy - wy * dx;
      dx += t * cx;
      dy += t * cy;
      dz += t * cz;
      if (!std::isfinite(dx + dy + dz)) continue;
    }
    ax_[m] = -dx;
    ay_[m] = -dy;
    az_[m] = -dz;
    y_[m] = p.radial_vel;
    index_[m] = static_cast<uint32_t>(i);
    ++m;
  }
  ax_.resize(m);
  ay_.resize(m);
  az_.resize(m);
  y_.resize(m);
  index_.resize(m);
  ego.points_used = static_cast<uint32_t>(m);
  if (m < config_.min_points) {
    ego.status = EgoMotionStatus::TooFewPoints;
    return;
  }
  const Rows rows{ax_.data(), ay_.data(), az_.data(), y_.data(), m};
  ego.reciprocal_condition = reciprocal_condition(
      accumulate<Weighting::Consensus>(rows, {0, 0, 0}, std::numeric_limits<double>::infinity()));
  if (ego.reciprocal_condition < kMinReciprocalCondition) {
    ego.status = EgoMotionStatus::Degenerate;
    return;
  }

  // An even sample of the rows: RANSAC draws from it and scores on every few of its rows, and
  // the refinement starts on it.
  const std::size_t step = std::max<std::size_t>(1, m / kSampleSize);
  sx_.clear();
  sy_.clear();
  sz_.clear();
  sv_.clear();
  for (std::size_t k = 0; k < m; k += step) {
    sx_.push_back(ax_[k]);
    sy_.push_back(ay_[k]);
    sz_.push_back(az_[k]);
    sv_.push_back(y_[k]);
  }
  const Rows sample{sx_.data(), sy_.data(), sz_.data(), sv_.data(), sx_.size()};

  // RANSAC over minimal sets of three rows, stopping once a better consensus is unlikely.
  const double tau = config_.moving_threshold_mps;
  const float tau_f = config_.moving_threshold_mps;
  const std::size_t score_step = std::max<std::size_t>(1, sample.n / kSubsetSize);
  const std::size_t scored = (sample.n + score_step - 1) / score_step;
  uint64_t rng = kSeed;
  std::size_t best_count = 0;
  Vec3 best{0, 0, 0};
  int needed = kMaxHypotheses;
  for (int h = 0; h < kMaxHypotheses && h < std::max(kMinHypotheses, needed); ++h) {
    const std::size_t i = random_below(rng, sample.n);
    const std::size_t j = random_below(rng, sample.n);
    const std::size_t k = random_below(rng, sample.n);
    // Cramer's rule on the three rows.
    const double a0[3] = {sample.ax[i], sample.ay[i], sample.az[i]};
    const double a1[3] = {sample.ax[j], sample.ay[j], sample.az[j]};
    const double a2[3] = {sample.ax[k], sample.ay[k], sample.az[k]};
    const double c0[3] = {a1[1] * a2[2] - a1[2] * a2[1], a1[2] * a2[0] - a1[0] * a2[2],
                          a1[0] * a2[1] - a1[1] * a2[0]};
    const double det = a0[0] * c0[0] + a0[1] * c0[1] + a0[2] * c0[2];
    if (!(std::abs(det) > kMinMinimalDeterminant)) continue;
    const double c1[3] = {a2[1] * a0[2] - a2[2] * a0[1], a2[2] * a0[0] - a2[0] * a0[2],
                          a2[0] * a0[1] - a2[1] * a0[0]};
    const double c2[3] = {a0[1] * a1[2] - a0[2] * a1[1], a0[2] * a1[0] - a0[0] * a1[2],
                          a0[0] * a1[1] - a0[1] * a1[0]};
    const double yi = sample.y[i], yj = sample.y[j], yk = sample.y[k];
    const Vec3 v{(yi * c0[0] + yj * c1[0] + yk * c2[0]) / det,
                 (yi * c0[1] + yj * c1[1] + yk * c2[1]) / det,
                 (yi * c0[2] + yj * c1[2] + yk * c2[2]) / det};
    const float vx = static_cast<float>(v[0]), vy = static_cast<float>(v[1]),
                vz = static_cast<float>(v[2]);
    std::size_t count = 0;
    for (std::size_t q = 0; q < sample.n; q += score_step) {
      const float r = sample.y[q] - (sample.ax[q] * vx + sample.ay[q] * vy + sample.az[q] * vz);
      count += std::abs(r) < tau_f ? 1 : 0;
    }
    if (count > best_count) {
      best_count = count;
      best = v;
      const double share = static_cast<double>(count) / static_cast<double>(scored);
      const double miss = 1.0 - share * share * share;
      needed = miss <= 0 ? 0
                         : static_cast<int>(std::ceil(std::log(1.0 - kRansacConfidence) /
                                                      std::log(std::max(miss, 1e-12))));
    }
  }
  if (best_count < 3) {
    ego.status = EgoMotionStatus::NoConsensus;
    return;
  }

  // Refinement, first on the sample (cheap rounds from a rough start), then on all rows from
  // the sample's result: least squares on the consensus, twice (the consensus of the refined
  // velocity is larger), then biweight rounds at a cut-off from the consensus's robust scale.
  Vec3 v = best;
  if (!refine(sample, v, tau, kConsensusRounds, tau, 0)) {
    ego.status = EgoMotionStatus::NoConsensus;
    return;
  }
  // Robust scale: the median absolute residual of the sample's consensus.
  scratch_.clear();
  for (std::size_t k = 0; k < sample.n; ++k) {
    const double r =
        std::abs(sample.y[k] - (sample.ax[k] * v[0] + sample.ay[k] * v[1] + sample.az[k] * v[2]));
    if (r < tau) scratch_.push_back(static_cast<float>(r));
  }
  double scale = kMinScaleMps;
  if (!scratch_.empty()) {
    auto mid = scratch_.begin() + static_cast<std::ptrdiff_t>(scratch_.size() / 2);
    std::nth_element(scratch_.begin(), mid, scratch_.end());
    scale = std::max(kMinScaleMps, kMadToSigma * *mid);
  }
  const double cut = std::min(kTukeyConstant * scale, tau);
  if ((step > 1 && !refine(sample, v, tau, 0, cut, kMaxReweightRounds)) ||
      !refine(rows, v, tau, 0, cut, kMaxReweightRounds)) {
    ego.status = EgoMotionStatus::NoConsensus;
    return;
  }
  // Inliers, covariance and conditioning of the final estimate.
  const Normal in = accumulate<Weighting::Consensus>(rows, v, cut);
  const auto n_in = static_cast<std::size_t>(std::lround(in.weight));
  ego.inliers = static_cast<uint32_t>(n_in);
  ego.inlier_share = static_cast<double>(n_in) / static_cast<double>(m);
  ego.reciprocal_condition = reciprocal_condition(in);
  std::array<double, 9> inv;
  if (n_in < config_.min_points) {
    ego.status = EgoMotionStatus::TooFewPoints;
    return;
  }
  if (ego.inlier_share < kMinInlierShare) {
    ego.status = EgoMotionStatus::NoConsensus;
    return;
  }
  if (ego.reciprocal_condition < kMinReciprocalCondition || !invert(in, inv)) {
    ego.status = EgoMotionStatus::Degenerate;
    return;
  }
  ego.residual_rms = std::sqrt(in.sum_sq / static_cast<double>(n_in));
  const double variance = in.sum_sq / static_cast<double>(n_in - 3);
  for (std::size_t e = 0; e < 9; ++e) ego.covariance[e] = variance * inv[e];
  ego.velocity = v;
  ego.status = EgoMotionStatus::Valid;

  // Per point: velocity over ground (the residual) and label, against the projected variance
  // aᵀ Σ a of the ego velocity.
  std::array<float, 9> c;
  for (std::size_t e = 0; e < 9; ++e) c[e] = static_cast<float>(ego.covariance[e]);
  const float vx = static_cast<float>(v[0]), vy = static_cast<float>(v[1]),
              vz = static_cast<float>(v[2]);
  const float threshold = config_.moving_threshold_mps;
  constexpr float kSigmas = static_cast<float>(kLabelSigmas);
  for (std::size_t k = 0; k < m; ++k) {
    const float a0 = ax_[k], a1 = ay_[k], a2 = az_[k];
    const float vog = y_[k] - (a0 * vx + a1 * vy + a2 * vz);
    const float var = a0 * (c[0] * a0 + 2.0f * (c[1] * a1 + c[2] * a2)) +
                      a1 * (c[4] * a1 + 2.0f * c[5] * a2) + a2 * c[8] * a2;
    const float margin = kSigmas * std::sqrt(std::max(var, 0.0f));
    const float speed = std::abs(vog);
    out.velocity_over_ground[index_[k]] = vog;
    out.labels[index_[k]] = speed >= threshold + margin  ? MotionLabel::Moving
                            : speed < threshold - margin ? MotionLabel::Static
                                                         : MotionLabel::Unknown;
  }
}

}  // namespace orvane::motion
