#include "pipeline/peak_combiner.h"

#include <algorithm>
#include <cmath>
#include <string>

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

bool is_valid(const ProcessedPeak& p) { return p.status == status::kValid; }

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

struct Neighbor {
  const PeakPairBlock* block;
  bool consistent;
};

struct Candidate {
  float f;
  const PeakPairBlock* block;
  bool consistent;
};

struct PopulationEntry {
  float f;
  const PeakPairBlock* block;
};

// Stable insertion sort by frequency (equal frequencies keep their order).
void sort_by_frequency(FixedVector<Candidate, 16>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    Candidate c = v[i];
    size_t j = i;
    while (j > 0 && v[j - 1].f > c.f) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = c;
  }
}

// The pair velocity of a block in one channel.
float pair_velocity(const PeakPairBlock& b, uint8_t ch) {
  return radial_velocity(b.peaks[ch].beat_frequency_hz, b.peaks[8 + ch].beat_frequency_hz);
}

// Combines one channel of the centre block.
class ChannelCombiner {
 public:
  ChannelCombiner(const client::PeakCombineConfig& config, const BeatThresholds& thresholds,
                  const PeakPairBlock& center, bool center_consistent,
                  const FixedVector<Neighbor, 14>& neighbors, const BlockGeometry& geometry,
                  const CombinerInputs& in, float bandwidth_hz, uint8_t ch)
      : config_(config),
        thr_(thresholds),
        center_(center),
        center_consistent_(center_consistent),
        neighbors_(neighbors),
        geometry_(geometry),
        in_(in),
        bandwidth_hz_(bandwidth_hz),
        ch_(ch) {}

  InternalPoint combine() const {
    const ProcessedPeak& up = center_.peaks[ch_];
    const ProcessedPeak& down = center_.peaks[8 + ch_];
    size_t n_up = support(up, 0);
    size_t n_down = support(down, 8);
    bool anchor_up = n_down < n_up;  // ties anchor on the down side
    InternalPoint p = attempt(anchor_up, std::max(n_up, n_down));
    switch (p.status) {
      case status::kEqualFrequencies:
      case status::kUpBelowDown:
      case status::kRangeOutOfBounds:
      case status::kDopplerOutOfBounds:
      case status::kNoPartner:
      case status::kNoPartnerSecondAttempt:
        return attempt(!anchor_up, std::min(n_up, n_down));
      default:
        return p;
    }
  }

 private:
  // Neighbours whose same-side peak is valid and within the tolerance of the centre's peak.
  size_t support(const ProcessedPeak& peak, size_t side) const {
    if (!is_valid(peak)) return 0;
    float f = peak.beat_frequency_hz;
    float t = thr_.at(f);
    size_t n = 0;
    for (const Neighbor& nb : neighbors_) {
      const ProcessedPeak& q = nb.block->peaks[side + ch_];
      if (is_valid(q) && std::abs(q.beat_frequency_hz - f) <= t) ++n;
    }
    return n;
  }

  InternalPoint finish(uint8_t kind, uint8_t st, float power_a, float noise_a, float power_b,
                       float noise_b, float range, float velocity) const {
    return finalize_point(ch_, center_.azimuth_index, center_.elevation_base, geometry_, kind, st,
                          in_.params, power_a, noise_a, power_b, noise_b, range, velocity,
                          in_.state.calibration);
  }

  InternalPoint unpaired(uint8_t st) const {
    const ProcessedPeak& up = center_.peaks[ch_];
    const ProcessedPeak& down = center_.peaks[8 + ch_];
    return finish(pairing::kNone, st, up.power, up.noise, down.power, down.noise, 0.0f, 0.0f);
  }

  // One attempt anchored on the up side (anchor_up) or the down side.
  InternalPoint attempt(bool anchor_up, size_t support) const {
    const size_t anchor_side = anchor_up ? 0 : 8;
    const size_t partner_side = anchor_up ? 8 : 0;
    const ProcessedPeak& anchor = center_.peaks[anchor_side + ch_];
    const ProcessedPeak& own_partner = center_.peaks[partner_side + ch_];
    const bool removal = config_.beat_outlier_removal;
    const size_t m = removal ? config_.cluster_min_size : 0;

    if (!is_valid(anchor)) return unpaired(status::kNoPartner);
    const float f_a = anchor.beat_frequency_hz;
    const float t = thr_.at(f_a);
    if (support < m) return unpaired(status::kNoPartner);

    // Partner candidates: the centre's own partner, then the partners of the neighbours whose
    // anchor-side peak agrees with the anchor.
    FixedVector<Candidate, 16> candidates;
    if (is_valid(own_partner)) {
      candidates.push_back({own_partner.beat_frequency_hz, &center_, center_consistent_});
    }
    for (const Neighbor& nb : neighbors_) {
      const ProcessedPeak& a = nb.block->peaks[anchor_side + ch_];
      const ProcessedPeak& q = nb.block->peaks[partner_side + ch_];
      if (is_valid(a) && std::abs(a.beat_frequency_hz - f_a) <= t && is_valid(q)) {
        candidates.push_back({q.beat_frequency_hz, nb.block, nb.consistent});
      }
    }

    // The partner-side population that corroborates candidates (outlier removal only).
    FixedVector<PopulationEntry, 14> population;
    if (removal) {
      for (const Neighbor& nb : neighbors_) {
        const ProcessedPeak& q = nb.block->peaks[partner_side + ch_];
        if (is_valid(q)) population.push_back({q.beat_frequency_hz, nb.block});
      }
    }

    FixedVector<Candidate, 16> survivors;
    for (const Candidate& c : candidates) {
      if (!c.consistent) continue;
      if (!(c.block->peaks[ch_].beat_frequency_hz > c.block->peaks[8 + ch_].beat_frequency_hz)) {
        continue;
      }
      if (removal) {
        size_t corroborating = 0;
        for (const PopulationEntry& e : population) {
          if (e.block != c.block && std::abs(e.f - c.f) <= t) {
            if (++corroborating >= m) break;
          }
        }
        if (corroborating < m) continue;
      }
      survivors.push_back(c);
    }
    if (survivors.empty()) return unpaired(status::kNoPartnerSecondAttempt);

    sort_by_frequency(survivors);
    const size_t n = survivors.size();
    const Candidate* median = &survivors[n / 2];
    if (n % 2 == 0) {
      const Candidate& lower = survivors[n / 2 - 1];
      const Candidate& upper = survivors[n / 2];
      median =
          std::abs(pair_velocity(*upper.block, ch_)) < std::abs(pair_velocity(*lower.block, ch_))
              ? &upper
              : &lower;
    }

    const ProcessedPeak& up = center_.peaks[ch_];
    const ProcessedPeak& down = center_.peaks[8 + ch_];
    if (is_valid(own_partner) && std::abs(own_partner.beat_frequency_hz - median->f) <= t) {
      // The literal pair agrees with the consensus.
      float fu = up.beat_frequency_hz, fd = down.beat_frequency_hz;
      return finish(removal ? pairing::kConfirmed : pairing::kConfirmedNoRemoval, status::kValid,
                    up.power, up.noise, down.power, down.noise, raw_range(fu, fd, bandwidth_hz_),
                    radial_velocity(fu, fd));
    }

    // Borrow the consensus pair's velocity and rebuild the range from the anchor alone.
    float v = pair_velocity(*median->block, ch_);
    float doppler = v * kTwoOverWavelength;
    float scale = kSpeedOfLightTimesRamp / (2.0f * bandwidth_hz_);
    float range = anchor_up ? (f_a - doppler) * scale : (doppler - f_a) * scale;
    uint8_t kind = std::abs(f_a) > kFarAnchorHz ? pairing::kBorrowedFar : pairing::kBorrowedNear;
    return finish(kind, status::kValid, anchor.power, anchor.noise, anchor.power, anchor.noise,
                  range, v);
  }

  const client::PeakCombineConfig& config_;
  const BeatThresholds& thr_;
  const PeakPairBlock& center_;
  bool center_consistent_;
  const FixedVector<Neighbor, 14>& neighbors_;
  const BlockGeometry& geometry_;
  const CombinerInputs& in_;
  float bandwidth_hz_;
  uint8_t ch_;
};

}  // namespace

BeatThresholds BeatThresholds::resolve(const client::PeakCombineConfig& peak_combine,
                                       const client::RdOutlierConfig& rd, float bandwidth_hz) {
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

PeakCombiner::PeakCombiner(const client::PeakCombineConfig& peak_combine,
                           const client::RdOutlierConfig& rd)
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
    window_.push(std::move(*block));
    if (window_.center() != nullptr) {
      out(PointsStreamMessage(std::in_place_type<PointsBlock>, combine_center(window_, inputs)));
    }
  } else if (auto* dropped = std::get_if<Dropped>(&item)) {
    // Everything before the gap is combined first; the empty slots keep blocks on either side
    // of a long gap apart.
    for (size_t i = 0; i < Window::kCenter; ++i) push_empty_and_emit(inputs, out);
    size_t n = std::min<size_t>(dropped->pairs, Window::kSlots);
    for (size_t i = 0; i < n; ++i) window_.push_empty();
    out(std::move(item));
  } else if (std::holds_alternative<EndOfFrame>(item)) {
    while (window_.has_pending()) push_empty_and_emit(inputs, out);
    window_.clear();
    out(std::move(item));
  } else {
    out(std::move(item));  // Points pass through
  }
}

void PeakCombiner::push_empty_and_emit(const CombinerInputs& inputs, ItemSink out) {
  window_.push_empty();
  if (window_.center() != nullptr) {
    out(PointsStreamMessage(std::in_place_type<PointsBlock>, combine_center(window_, inputs)));
  }
}

PointsBlock PeakCombiner::combine_center(const Window& window, const CombinerInputs& in) const {
  const PeakPairBlock& c = *window.center();
  PointsBlock out;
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
    return out;
  }

  const BeatThresholds thresholds = BeatThresholds::resolve(config_, rd_, bandwidth);
  const BlockGeometry geometry = BlockGeometry::compute(block_encoder(c), c.frame_start_toggle,
                                                        in.params, calibration, in.lut, in.bias);
  FixedVector<Neighbor, 14> neighbors;
  for (uint8_t slot : Window::kNeighborSlots) {
    const PeakPairBlock* b = window.at(slot);
    if (b == nullptr) continue;
    if (std::abs(int{b->azimuth_index} - int{c.azimuth_index}) > 1) continue;
    if (std::abs(int{b->elevation_base} - int{c.elevation_base}) > 4) continue;
    neighbors.push_back({b, is_consistent_pair(*b)});
  }
  const bool center_consistent = is_consistent_pair(c);
  for (uint8_t ch = 0; ch < 8; ++ch) {
    ChannelCombiner combiner(config_, thresholds, c, center_consistent, neighbors, geometry, in,
                             bandwidth, ch);
    out.points[ch] = combiner.combine();
  }
  return out;
}

}  // namespace orvane::pipeline
