#include "pipeline/peak_combiner.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "pipeline/dsp/point_lanes.h"
#include "pipeline/neighbour_lanes.h"
#include "support/fixed_vector.h"
#include "support/logging.h"

namespace orvane::pipeline {
namespace {

constinit log::Logger kLog("halvex_pipeline::peak_combiner");

using Window = SlidingWindowBuffer<PeakPairBlock>;

// A beat frequency above this magnitude marks a borrowed pair as kBorrowedFar.
constexpr float kFarAnchorHz = 5.0e6f;

// "6.00e-7": scientific notation with an exponent written without sign padding or a plus.
std::string exponent_text(float v, int decimals) {
  std::string s = fmt::format("{:.{}e}", v, decimals);
  size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
  size_t nz = exponent.find_first_not_of('0');
  exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

// A block whose two ramps form a proper pair: both present, segments up then down, consecutive
// ramp counts, the same switch setting and the same encoder count.
bool is_consistent_pair(const PeakPairBlock& b) {
  if (!b.up || !b.down) return false;
  const protocol::PeaksMessage& u = *b.up;
  const protocol::PeaksMessage& d = *b.down;
  return u.laser_waveform_segment() == 0 && d.laser_waveform_segment() == 1 &&
         d.ramp_count() == static_cast<uint16_t>(u.ramp_count() + 1) &&
         u.switch_setting() == d.switch_setting() &&
         u.mirror_encoder_count_latched() == d.mirror_encoder_count_latched();
}

int16_t block_encoder(const PeakPairBlock& b) {
  if (b.up) return b.up->mirror_encoder_count_latched();
  if (b.down) return b.down->mirror_encoder_count_latched();
  return 0;
}

constexpr size_t kChannels = kNeighbourChannels;

template <typename T>
using Lanes = ChannelLanes<T>;

// A block's frequencies for the vector tests, NaN where a peak is not valid (a valid peak's
// frequency is always finite, so "valid" is "not NaN").
CombinerBlockLanes block_lanes(const PeakPairBlock& b) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  CombinerBlockLanes lanes;
  lanes.azimuth_index = b.azimuth_index;
  lanes.elevation_base = b.elevation_base;
  lanes.consistent = is_consistent_pair(b);
  for (size_t ch = 0; ch < kChannels; ++ch) {
    const ProcessedPeak& up = b.peaks[ch];
    const ProcessedPeak& down = b.peaks[8 + ch];
    lanes.f[0][ch] = up.status == status::kValid ? up.beat_frequency_hz : kNaN;
    lanes.f[1][ch] = down.status == status::kValid ? down.beat_frequency_hz : kNaN;
  }
  return lanes;
}

// The centre block (index 0) and its neighbours (1 … 14, in neighbour order) as the vector tests
// read them, with the tolerances around the centre's peaks. Points into the blocks' lanes, which
// must outlive it.
struct WindowLanes : CombinerWindow {
  WindowLanes(const CombinerBlockLanes& center,
              const FixedVector<const CombinerBlockLanes*, 14>& neighbors,
              const BeatThresholds& thr) {
    n = 1 + neighbors.size();
    auto add = [&](size_t i, const CombinerBlockLanes& b) {
      consistent[i] = b.consistent;
      f[0][i] = b.f[0].data();
      f[1][i] = b.f[1].data();
    };
    add(0, center);
    for (size_t i = 0; i < neighbors.size(); ++i) add(i + 1, *neighbors[i]);
    for (size_t side = 0; side < 2; ++side) thr.at(center.f[side], t[side]);
  }

  bool valid(size_t side, size_t i, size_t ch) const { return !std::isnan(f[side][i][ch]); }
};

// The survivors' frequencies, padded to a fixed width so that ranking them is a branch-free
// loop the compiler can vectorise.
struct Survivors {
  static constexpr size_t kWidth = 16;
  std::array<float, kWidth> f;
  std::array<uint8_t, kWidth> block;
  size_t n = 0;

  Survivors() { f.fill(std::numeric_limits<float>::infinity()); }
  void add(float freq, uint8_t b) {
    f[n] = freq;
    block[n] = b;
    ++n;
  }
  // The position survivor i takes when the survivors are ordered by frequency, equal
  // frequencies in the order they were added (a stable sort).
  size_t rank(size_t i) const {
    const float x = f[i];
    size_t r = 0;
    for (size_t j = 0; j < kWidth; ++j) {
      // Bitwise, not short-circuit: no branch per survivor.
      r += static_cast<size_t>(f[j] < x) |
           (static_cast<size_t>(f[j] == x) & static_cast<size_t>(j < i));
    }
    return r;
  }
  // The survivor at sorted position k.
  size_t at_rank(size_t k) const {
    for (size_t i = 0; i < n; ++i) {
      if (rank(i) == k) return i;
    }
    return 0;  // unreachable: ranks are a permutation of 0 … n−1
  }
};

// Finishes one channel of the centre block from the lanes of its attempts.
class ChannelCombiner {
 public:
  ChannelCombiner(const config::PeakCombineConfig& config, const PeakPairBlock& center,
                  const WindowLanes& window, const BlockGeometry& geometry,
                  const CombinerInputs& in, float bandwidth_hz, uint8_t ch)
      : config_(config),
        center_(center),
        w_(window),
        geometry_(geometry),
        in_(in),
        bandwidth_hz_(bandwidth_hz),
        ch_(ch) {}

  // Whether an attempt that ended in this status is retried anchored on the other side.
  static bool retried(uint8_t st) {
    switch (st) {
      case status::kEqualFrequencies:
      case status::kUpBelowDown:
      case status::kRangeOutOfBounds:
      case status::kDopplerOutOfBounds:
      case status::kNoPartner:
      case status::kNoPartnerSecondAttempt:
        return true;
      default:
        return false;
    }
  }

  // The point of one attempt anchored on the up side (anchor_up) or the down side, with its
  // reflectance still linear (reflectance_to_db finishes it).
  InternalPoint attempt(bool anchor_up, size_t support, const CombinerAttempt& lanes) const {
    const size_t a = anchor_up ? 0 : 1;  // anchor side
    const size_t q = 1 - a;              // partner side
    const bool removal = config_.beat_outlier_removal;
    const size_t m = removal ? config_.cluster_min_size : 0;

    if (!w_.valid(a, 0, ch_)) return unpaired(status::kNoPartner);
    const float f_a = w_.f[a][0][ch_];
    const float t = w_.t[a][ch_];
    if (support < m) return unpaired(status::kNoPartner);

    const uint32_t mask = lanes.survivors[ch_];
    if (mask == 0) return unpaired(status::kNoPartnerSecondAttempt);

    const ProcessedPeak& up = center_.peaks[ch_];
    const ProcessedPeak& down = center_.peaks[8 + ch_];
    auto literal_pair = [&] {
      const float fu = w_.f[0][0][ch_], fd = w_.f[1][0][ch_];
      return finish(removal ? pairing::kConfirmed : pairing::kConfirmedNoRemoval, status::kValid,
                    up.power, up.noise, down.power, down.noise, raw_range(fu, fd, bandwidth_hz_),
                    radial_velocity(fu, fd));
    };

    // Usually the literal partner agrees with the consensus, which needs no ordering: with
    // x = f − f_partner (monotone in f), the median lies within t of the partner exactly when
    // no more survivors lie below −t or above +t than rank on either side of it. Of an even
    // count both middle survivors must lie within (either may become the median).
    const size_t n = static_cast<size_t>(std::popcount(mask));
    if (w_.valid(q, 0, ch_)) {
      const size_t below = lanes.below[ch_], above = lanes.above[ch_];
      const size_t k = n / 2;
      const bool certain =
          n % 2 == 1 ? (below <= k && above <= n - 1 - k) : (below + 1 <= k && above + 1 <= k);
      if (certain) return literal_pair();
    }

    Survivors survivors;
    for (uint32_t rest = mask; rest != 0; rest &= rest - 1) {
      const auto i = static_cast<uint8_t>(std::countr_zero(rest));
      survivors.add(w_.f[q][i][ch_], i);
    }
    // The median; of the two middle survivors of an even count, the one whose own pair is
    // slower (the lower one on a tie).
    size_t median = survivors.at_rank(n / 2);
    if (n % 2 == 0) {
      const size_t lower = survivors.at_rank(n / 2 - 1);
      if (!(std::abs(pair_velocity(survivors.block[median])) <
            std::abs(pair_velocity(survivors.block[lower])))) {
        median = lower;
      }
    }
    const float median_f = survivors.f[median];
    const uint8_t median_block = survivors.block[median];

    if (std::abs(w_.f[q][0][ch_] - median_f) <= t) return literal_pair();  // false when not valid

    // Borrow the consensus pair's velocity and rebuild the range from the anchor alone.
    const ProcessedPeak& anchor = center_.peaks[8 * a + ch_];
    const float v = pair_velocity(median_block);
    const float doppler = v * kTwoOverWavelength;
    const float range = (anchor_up ? f_a - doppler : doppler - f_a) * kSpeedOfLightTimesRamp /
                        (2.0f * bandwidth_hz_);
    const uint8_t kind =
        std::abs(f_a) > kFarAnchorHz ? pairing::kBorrowedFar : pairing::kBorrowedNear;
    return finish(kind, status::kValid, anchor.power, anchor.noise, anchor.power, anchor.noise,
                  range, v);
  }

 private:
  // The pair velocity of block i in this channel.
  float pair_velocity(size_t i) const { return radial_velocity(w_.f[0][i][ch_], w_.f[1][i][ch_]); }

  InternalPoint finish(uint8_t kind, uint8_t st, float power_a, float noise_a, float power_b,
                       float noise_b, float range, float velocity) const {
    return finalize_point_linear(ch_, center_.azimuth_index, center_.elevation_base, geometry_,
                                 kind, st, in_.params, power_a, noise_a, power_b, noise_b, range,
                                 velocity, in_.state.calibration);
  }

  InternalPoint unpaired(uint8_t st) const {
    const ProcessedPeak& up = center_.peaks[ch_];
    const ProcessedPeak& down = center_.peaks[8 + ch_];
    return finish(pairing::kNone, st, up.power, up.noise, down.power, down.noise, 0.0f, 0.0f);
  }

  const config::PeakCombineConfig& config_;
  const PeakPairBlock& center_;
  const WindowLanes& w_;
  const BlockGeometry& geometry_;
  const CombinerInputs& in_;
  float bandwidth_hz_;
  uint8_t ch_;
};

}  // namespace

BeatThresholds BeatThresholds::resolve(const config::PeakCombineConfig& peak_combine,
                                       const config::RdOutlierConfig& rd, float bandwidth_hz) {
  BeatThresholds t;
  if (peak_combine.beat_thresh_hz) {
    t.is_static = true;
    t.static_hz = *peak_combine.beat_thresh_hz;
  }
  const float two_b = 2.0f * bandwidth_hz;
  t.f_ref = two_b * rd.ref_range_m / kSpeedOfLightTimesRamp;
  t.thr_min = rd.doppler_thresh_min_mps * kTwoOverWavelength +
              rd.range_thresh_min_m * two_b / kSpeedOfLightTimesRamp;
  t.thr_max = rd.doppler_thresh_max_mps * kTwoOverWavelength +
              rd.range_thresh_max_m * two_b / kSpeedOfLightTimesRamp;
  return t;
}

float BeatThresholds::at(float f) const {
  if (is_static) return static_hz;
  if (f_ref > 0.0f && std::isfinite(f_ref)) {
    return thr_min + std::abs(f) * (thr_max - thr_min) / f_ref;
  }
  return thr_min;
}

void BeatThresholds::at(const std::array<float, 8>& f, std::array<float, 8>& t) const {
  if (is_static) {
    t.fill(static_hz);
  } else if (f_ref > 0.0f && std::isfinite(f_ref)) {
    // The same operations as at(f) in each lane, in a loop without branches over locals (so
    // that it is vectorised).
    const float min = thr_min, span = thr_max - thr_min, ref = f_ref;
    std::array<float, 8> lanes;
    for (size_t i = 0; i < lanes.size(); ++i) lanes[i] = min + std::abs(f[i]) * span / ref;
    t = lanes;
  } else {
    t.fill(thr_min);
  }
}

PeakCombiner::PeakCombiner(const config::PeakCombineConfig& peak_combine,
                           const config::RdOutlierConfig& rd)
    : config_(peak_combine), rd_(rd) {
  std::string beat_thresh = config_.beat_thresh_hz
                                ? fmt::format("{:.1f}Hz (static override)", *config_.beat_thresh_hz)
                                : std::string("range-dependent (derived from rd_outlier)");
  std::string snr =
      config_.snr_pre_threshold_enabled
          ? fmt::format("enabled (max={:.1f}dB, min={:.1f}dB, slope={} dB/Hz)",
                        config_.snr_pre_threshold_max_db, config_.snr_pre_threshold_min_db,
                        exponent_text(config_.snr_pre_threshold_slope_db_per_hz, 2))
          : std::string("disabled");
  kLog.info(
      "PeakCombiner: twin_only={}, beat_outlier_removal={}, cluster_min_size={}, "
      "rd_outlier=(range [{:.3f}, {:.3f}]m, doppler [{:.3f}, {:.3f}]m/s, ref_range {:.1f}m), "
      "beat_thresh={}, snr_pre_threshold={}",
      config_.twin_only, config_.beat_outlier_removal, config_.cluster_min_size,
      rd_.range_thresh_min_m, rd_.range_thresh_max_m, rd_.doppler_thresh_min_mps,
      rd_.doppler_thresh_max_mps, rd_.ref_range_m, beat_thresh, snr);
}

void PeakCombiner::process(PointsStreamMessage&& item, const CombinerInputs& inputs, ItemSink out) {
  if (auto* block = std::get_if<PeakPairBlock>(&item)) {
    push(std::move(*block));
    if (window_.center() != nullptr) {
      emit_center(inputs, out);
    }
  } else if (auto* dropped = std::get_if<Dropped>(&item)) {
    // Everything before the gap is combined first; the empty slots keep blocks on either side
    // of a long gap apart.
    for (size_t i = 0; i < Window::kCenter; ++i) push_empty_and_emit(inputs, out);
    size_t n = std::min<size_t>(dropped->pairs, Window::kSlots);
    for (size_t i = 0; i < n; ++i) push_empty();
    out(std::move(item));
  } else if (std::holds_alternative<EndOfFrame>(item)) {
    while (window_.has_pending()) push_empty_and_emit(inputs, out);
    window_.clear();
    lanes_.clear();
    out(std::move(item));
  } else {
    out(std::move(item));  // Points pass through
  }
}

void PeakCombiner::push(PeakPairBlock&& block) {
  lanes_.push(block_lanes(block));
  window_.push(std::move(block));
}

void PeakCombiner::push_empty() {
  lanes_.push_empty();
  window_.push_empty();
}

void PeakCombiner::push_empty_and_emit(const CombinerInputs& inputs, ItemSink out) {
  push_empty();
  if (window_.center() != nullptr) {
    emit_center(inputs, out);
  }
}

void PeakCombiner::emit_center(const CombinerInputs& inputs, ItemSink out) const {
  // The points are built in the item that carries them on.
  PointsStreamMessage item(std::in_place_type<PointsBlock>);
  combine_center(window_, lanes_, inputs, std::get<PointsBlock>(item));
  out(std::move(item));
}

PointsBlock PeakCombiner::combine_center(const Window& window, const CombinerInputs& in) const {
  SlidingWindowBuffer<CombinerBlockLanes> lanes;
  for (size_t slot = 0; slot < Window::kSlots; ++slot) {
    if (const PeakPairBlock* b = window.at(slot)) {
      lanes.push(block_lanes(*b));
    } else {
      lanes.push_empty();
    }
  }
  PointsBlock out;
  combine_center(window, lanes, in, out);
  return out;
}

void PeakCombiner::combine_center(const Window& window,
                                  const SlidingWindowBuffer<CombinerBlockLanes>& lanes_window,
                                  const CombinerInputs& in, PointsBlock& out) const {
  const PeakPairBlock& c = *window.center();
  out.timestamp_seconds = c.timestamp_seconds;
  out.timestamp_nanoseconds = c.timestamp_nanoseconds;
  out.ramp_count = c.ramp_count;
  out.frame_start_toggle = c.frame_start_toggle;
  const float bandwidth = effective_bandwidth_hz(in.params, in.state);
  const sensor::CalibrationState& calibration = in.state.calibration;

  if (config_.twin_only) {
    if (c.up && c.down) {
      PointContext context{in.params, calibration, in.lut,
                           in.bias,   bandwidth,   in.state.peaks_per_frame};
      out.points = process_peak_pair(*c.up, *c.down, context);
      for (size_t ch = 0; ch < 8; ++ch) {
        InternalPoint& p = out.points[ch];
        p.azimuth_index = c.azimuth_index;
        // Literal pairing re-reads the raw peaks; keep the sequencer's verdict on line-scan
        // start-up ramps.
        if (p.status == status::kValid && (c.peaks[ch].status == status::kLinescanStartup ||
                                           c.peaks[8 + ch].status == status::kLinescanStartup)) {
          p.status = status::kLinescanStartup;
        }
      }
    } else {
      BlockGeometry geometry = BlockGeometry::compute(block_encoder(c), c.frame_start_toggle,
                                                      in.params, calibration, in.lut, in.bias);
      for (uint8_t ch = 0; ch < 8; ++ch) {
        const ProcessedPeak& up = c.peaks[ch];
        const ProcessedPeak& down = c.peaks[8 + ch];
        out.points[ch] = finalize_point(ch, c.azimuth_index, c.elevation_base, geometry,
                                        pairing::kNone, status::kNoPartner, in.params, up.power,
                                        up.noise, down.power, down.noise, 0.0f, 0.0f, calibration);
      }
    }
    return;
  }

  const BeatThresholds thresholds = BeatThresholds::resolve(config_, rd_, bandwidth);
  const BlockGeometry geometry = BlockGeometry::compute(block_encoder(c), c.frame_start_toggle,
                                                        in.params, calibration, in.lut, in.bias);
  FixedVector<const CombinerBlockLanes*, 14> neighbors;
  for (uint8_t slot : Window::kNeighborSlots) {
    const CombinerBlockLanes* b = lanes_window.at(slot);
    if (b == nullptr) continue;
    if (std::abs(int{b->azimuth_index} - int{c.azimuth_index}) > 1) continue;
    if (std::abs(int{b->elevation_base} - int{c.elevation_base}) > 4) continue;
    neighbors.push_back(b);
  }
  const WindowLanes lanes(*lanes_window.center(), neighbors, thresholds);
  const bool removal = config_.beat_outlier_removal;
  const size_t m = removal ? config_.cluster_min_size : 0;
  // Each channel anchors first on its better-supported side (ties on the down side); a failed
  // attempt is retried anchored on the other side, with the smaller support.
  const Lanes<uint32_t> n_up = combiner_support(lanes, 0);
  const Lanes<uint32_t> n_down = combiner_support(lanes, 1);
  Lanes<bool> anchor_up;
  for (size_t ch = 0; ch < kChannels; ++ch) anchor_up[ch] = n_down[ch] < n_up[ch];
  CombinerAttempt first;
  combiner_attempt(lanes, anchor_up, removal, static_cast<uint32_t>(m), first);
  Lanes<bool> retry{};
  bool any_retry = false;
  // Each attempt's point is built in place (placement new of the returned value, which C++17
  // elides): assigning the returned temporary stalled on reading back its bytes, as wide loads
  // of what narrow stores had just written.
  for (uint8_t ch = 0; ch < kChannels; ++ch) {
    ChannelCombiner combiner(config_, c, lanes, geometry, in, bandwidth, ch);
    ::new (static_cast<void*>(&out.points[ch]))
        InternalPoint(combiner.attempt(anchor_up[ch], std::max(n_up[ch], n_down[ch]), first));
    retry[ch] = ChannelCombiner::retried(out.points[ch].status);
    any_retry |= retry[ch];
  }
  if (any_retry) {
    Lanes<bool> other;
    for (size_t ch = 0; ch < kChannels; ++ch) other[ch] = !anchor_up[ch];
    CombinerAttempt second;
    combiner_attempt(lanes, other, removal, static_cast<uint32_t>(m), second);
    for (uint8_t ch = 0; ch < kChannels; ++ch) {
      if (!retry[ch]) continue;
      ChannelCombiner combiner(config_, c, lanes, geometry, in, bandwidth, ch);
      ::new (static_cast<void*>(&out.points[ch]))
          InternalPoint(combiner.attempt(other[ch], std::min(n_up[ch], n_down[ch]), second));
    }
  }
  reflectance_to_db(out.points.data(), out.points.size());
}

}  // namespace orvane::pipeline
