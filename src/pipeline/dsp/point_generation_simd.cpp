// The per-ramp arithmetic of point_generation.cpp on all channels at once, with Highway: the
// peaks of a ramp (or of an up/down pair) and the reflectance of a block's points.
//
// Compiled once per instruction set (foreach_target); the best one the processor supports is
// chosen at the first call. The results are those of process_peak and reflectance_to_db lane by
// lane: every step is the same single-precision operation in the same order (this file is built
// without floating-point contraction, so no step is fused into a multiply-add), and the
// logarithms and the exponential are evaluated in double precision and rounded to single, which
// gives the correctly rounded single-precision value the C library returns all but very rarely.
// Highway's single-precision Log and Exp are up to 4 ULP off, and a one-ULP change in the
// interpolated bin moves a frequency near 0 Hz by 15 Hz, far more than the points may move.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pipeline/dsp/point_generation_simd.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "pipeline/dsp/point_lanes.h"
#include "protocol/bytes.h"

#ifndef ORVANE_PIPELINE_PEAK_LANES
#define ORVANE_PIPELINE_PEAK_LANES
namespace orvane::pipeline {
// Up to 16 peaks (an up/down pair) as single-precision lanes.
struct PeakLanes {
  static constexpr size_t kLanes = kMaxLanes;
  alignas(64) float noise[kLanes];  // raw noise_mean_estimate
  alignas(64) float bin[kLanes];
  alignas(64) float left[kLanes];
  alignas(64) float center[kLanes];
  alignas(64) float right[kLanes];
};
// What process_peak gives for them, the status as a small whole number.
struct ProcessedPeakLanes {
  alignas(64) float frequency[PeakLanes::kLanes];
  alignas(64) float power[PeakLanes::kLanes];
  alignas(64) float noise[PeakLanes::kLanes];
  alignas(64) float status[PeakLanes::kLanes];
};
}  // namespace orvane::pipeline
#endif

HWY_BEFORE_NAMESPACE();
namespace orvane::pipeline::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Single-precision lanes, at most 16 (the arrays below hold 16): the peak arithmetic works on a
// whole vector of them. Its logarithms and exponential are evaluated in double precision, one
// half-vector at a time, except on the one-lane scalar target.
using DF = hn::CappedTag<float, PeakLanes::kLanes>;
using DU = hn::RebindToUnsigned<DF>;
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using MF = hn::Mask<DF>;
// The reflectance of a block's eight points takes one double vector of eight lanes where there
// is one (a vector of 16 floats would evaluate two).
using DD8 = hn::CappedTag<double, 8>;
using DF8 = hn::Rebind<float, DD8>;

// f (a double-precision function of lanes) of single-precision lanes, rounded to single: one
// half-vector at a time (a vector of doubles holds half as many lanes), or the one lane of the
// scalar target.
template <class F>
HWY_INLINE VF InDouble(DF df, VF x, F f) {
#if HWY_TARGET == HWY_SCALAR
  const hn::Rebind<double, DF> dd;
  return hn::DemoteTo(df, f(dd, hn::PromoteTo(dd, x)));
#else
  const hn::Half<DF> dh;
  const hn::Rebind<double, decltype(dh)> dd;
  const auto lo = hn::DemoteTo(dh, f(dd, hn::PromoteTo(dd, hn::LowerHalf(dh, x))));
  const auto hi = hn::DemoteTo(dh, f(dd, hn::PromoteTo(dd, hn::UpperHalf(dh, x))));
  return hn::Combine(df, hi, lo);
#endif
}

// std::log of non-negative single-precision lanes, NaN included: 0 gives −inf, +inf gives +inf,
// NaN stays NaN.
HWY_INLINE VF LogF(DF df, VF x) {
  const VF inf = hn::Set(df, std::numeric_limits<float>::infinity());
  const MF finite_positive = hn::And(hn::Gt(x, hn::Zero(df)), hn::Lt(x, inf));
  const VF safe = hn::IfThenElse(finite_positive, x, hn::Set(df, 1.0f));
  VF y = InDouble(df, safe, [](auto dd, auto v) { return hn::Log(dd, v); });
  y = hn::IfThenElse(hn::Eq(x, hn::Zero(df)), hn::Neg(inf), y);
  y = hn::IfThenElse(hn::Eq(x, inf), inf, y);
  return hn::IfThenElse(hn::IsNaN(x), x, y);
}

// 10 × log10 of single-precision lanes that are positive and finite (others give garbage; the
// callers mask them).
HWY_INLINE VF TenLog10F(DF df, VF x) {
  return hn::Mul(hn::Set(df, 10.0f),
                 InDouble(df, x, [](auto dd, auto v) { return hn::Log10(dd, v); }));
}

HWY_INLINE VF Select(MF m, float yes, VF no) { return hn::IfThenElse(m, hn::Set(DF(), yes), no); }

// approx_db of point_generation.h on lanes; `usable` is false where it gives nullopt.
HWY_INLINE VF ApproxDb(DF df, VF x, MF& usable) {
  const DU du;
  const DI di;
  const auto bits = hn::BitCast(du, x);
  const auto exponent = hn::And(hn::ShiftRight<23>(bits), hn::Set(du, 0xffu));
  usable = hn::RebindMask(
      df, hn::And(hn::Eq(hn::ShiftRight<31>(bits), hn::Zero(du)),
                  hn::And(hn::Ne(exponent, hn::Zero(du)), hn::Ne(exponent, hn::Set(du, 0xffu)))));
  const VF mantissa =
      hn::BitCast(df, hn::Or(hn::And(bits, hn::Set(du, 0x7fffffu)), hn::Set(du, 0x3f800000u)));
  const VF t = hn::Sub(mantissa, hn::Set(df, 1.0f));
  VF poly = hn::Mul(t, hn::Set(df, -0.080010877f));
  poly = hn::Mul(t, hn::Add(hn::Set(df, 0.31546761f), poly));
  poly = hn::Mul(t, hn::Add(hn::Set(df, -0.67293419f), poly));
  poly = hn::Mul(t, hn::Add(hn::Set(df, 1.4373022f), poly));
  const VF log2_mantissa = hn::Add(hn::Set(df, 1.0018903e-4f), poly);
  const VF exponent_f =
      hn::ConvertTo(df, hn::Sub(hn::BitCast(di, exponent), hn::Set(di, int32_t{127})));
  return hn::Mul(hn::Add(exponent_f, log2_mantissa), hn::Set(df, 3.0103f));
}

// process_peak on n ≤ 16 peaks given as single-precision lanes (the raw integers converted as
// process_peak converts them). Lanes past n are computed on the padding and ignored.
void ProcessPeakLanes(const PeakLanes& in, size_t n, const DspParams& params,
                      ProcessedPeakLanes& out) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  const VF zero = hn::Zero(df);
  for (size_t i = 0; i < n; i += lanes) {
    const VF noise_raw = hn::LoadU(df, in.noise + i);
    const VF k = hn::LoadU(df, in.bin + i);
    const VF l = hn::LoadU(df, in.left + i);
    const VF c = hn::LoadU(df, in.center + i);
    const VF r = hn::LoadU(df, in.right + i);

    // Status as a float lane (exact small integers): 1 while the peak is a valid candidate.
    VF st = hn::Set(df, status::kValid);
    st = Select(hn::Lt(k, hn::Set(df, 2.0f)), status::kDcBin, st);
    st = Select(hn::Eq(noise_raw, zero), status::kZeroNoise, st);
    st = Select(hn::Eq(c, zero), status::kNoDetection, st);
    const VF noise = hn::Div(noise_raw, hn::Set(df, kNoiseScale));

    // Gaussian interpolation, as in process_peak.
    const VF ln_l_over_r = LogF(df, hn::Div(l, r));
    const VF ln_spread = LogF(df, hn::Mul(hn::Div(l, c), hn::Div(r, c)));
    const VF d = hn::Div(hn::Mul(hn::Set(df, 0.5f), ln_l_over_r), ln_spread);
    // |d| < 0.5 (false for NaN) implies a finite ln(L/R) (an infinite one makes d infinite or
    // NaN), so the exponent is at most ¼ × 0.5 × ln(2³²) in magnitude; the other lanes keep C
    // and never use the exponential.
    const MF interpolated = hn::Lt(hn::Abs(d), hn::Set(df, 0.5f));
    const VF exponent =
        hn::IfThenElseZero(interpolated, hn::Mul(hn::Mul(hn::Set(df, -0.25f), d), ln_l_over_r));
    const VF scale = InDouble(df, exponent, [](auto dd, auto v) { return hn::Exp(dd, v); });
    const VF power = hn::IfThenElse(interpolated, hn::Mul(c, scale), c);
    const VF bin = hn::IfThenElse(interpolated, hn::Add(k, d), k);
    const VF valid = hn::Set(df, status::kValid);
    st = hn::IfThenElse(hn::And(hn::Not(interpolated), hn::Eq(st, valid)),
                        hn::Set(df, status::kNoInterpolation), st);

    // Frequency of the bin: 0 … 4095, negative from 2048 on.
    const MF in_range =
        hn::And(hn::Ge(bin, zero), hn::Lt(bin, hn::Set(df, static_cast<float>(kFftSize))));
    VF f = hn::Mul(bin, hn::Set(df, kBinWidthHz));
    f = hn::IfThenElse(hn::Ge(bin, hn::Set(df, 2048.0f)), hn::Sub(f, hn::Set(df, kSampleRateHz)),
                       f);
    const MF frequency_ok = hn::And(in_range, hn::IsFinite(f));
    f = hn::IfThenElseZero(frequency_ok, f);
    st = hn::IfThenElse(hn::And(hn::Not(frequency_ok), hn::Eq(st, valid)),
                        hn::Set(df, status::kBadFrequency), st);

    // SNR gate on the candidates still valid.
    if (params.snr_gate_enabled) {
      const MF candidate = hn::Eq(st, valid);
      const MF no_level = hn::Or(hn::Le(power, zero), hn::Le(noise, zero));
      const VF threshold =
          hn::Max(hn::Sub(hn::Set(df, params.snr_max_db),
                          hn::Mul(hn::Abs(f), hn::Set(df, params.snr_slope_db_per_hz))),
                  hn::Set(df, params.snr_min_db));
      const VF x = hn::Div(power, noise);
      MF usable;
      const VF approx = ApproxDb(df, x, usable);
      const VF margin = hn::Set(df, kApproxDbMaxError);
      const MF surely_above = hn::And(usable, hn::Gt(approx, hn::Add(threshold, margin)));
      const MF surely_below = hn::And(usable, hn::Lt(approx, hn::Sub(threshold, margin)));
      MF above = surely_above;
      const MF undecided = hn::AndNot(hn::Or(surely_above, surely_below), candidate);
      if (!hn::AllFalse(df, hn::AndNot(no_level, undecided))) {
        // Close to the threshold: the logarithm decides (x is positive and finite here).
        const VF safe = hn::IfThenElse(undecided, x, hn::Set(df, 1.0f));
        above = hn::Or(above, hn::And(undecided, hn::Gt(TenLog10F(df, safe), threshold)));
      }
      const MF low = hn::And(candidate, hn::Or(no_level, hn::Not(above)));
      st = hn::IfThenElse(low, hn::Set(df, status::kLowSnr), st);
    }

    hn::StoreU(f, df, out.frequency + i);
    hn::StoreU(power, df, out.power + i);
    hn::StoreU(noise, df, out.noise + i);
    hn::StoreU(st, df, out.status + i);
  }
}

// reflectance_to_db on n ≤ 16 linear values.
void ReflectanceToDbLanes(float* values, size_t n) {
  const DF8 df;
  const DD8 dd;
  const size_t lanes = hn::Lanes(df);
  const auto zero = hn::Zero(df);
  const auto inf = hn::Set(df, std::numeric_limits<float>::infinity());
  for (size_t i = 0; i < n; i += lanes) {
    const auto v = hn::LoadU(df, values + i);
    const auto positive = hn::Gt(v, zero);
    const auto safe = hn::IfThenElse(hn::And(positive, hn::Lt(v, inf)), v, hn::Set(df, 1.0f));
    auto db = hn::Mul(hn::Set(df, 10.0f), hn::DemoteTo(df, hn::Log10(dd, hn::PromoteTo(dd, safe))));
    db = hn::IfThenElse(hn::Eq(v, inf), inf, db);
    hn::StoreU(hn::IfThenElse(positive, db, hn::Neg(inf)), df, values + i);
  }
}

const char* TargetNameOfThisTarget() { return hwy::TargetName(HWY_TARGET); }

}  // namespace orvane::pipeline::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvane::pipeline {

HWY_EXPORT(ProcessPeakLanes);
HWY_EXPORT(ReflectanceToDbLanes);
HWY_EXPORT(TargetNameOfThisTarget);

namespace {
std::atomic<bool> g_scalar_reference{false};
}  // namespace

void use_scalar_reference(bool on) { g_scalar_reference.store(on, std::memory_order_relaxed); }
bool scalar_reference_used() { return g_scalar_reference.load(std::memory_order_relaxed); }

namespace {

// The peaks of one message as lanes at..at + 7, converted as process_peak converts them.
void load_ramp_peaks(const protocol::PeaksMessage& m, size_t at, PeakLanes& in) {
  using protocol::load_le;
  for (size_t ch = 0; ch < protocol::PeaksMessage::kChannels; ++ch) {
    const uint8_t* p =
        m.bytes.data() + protocol::PeaksMessage::kPeaksOffset + protocol::PeakRecord::kSize * ch;
    in.noise[at + ch] = static_cast<float>(load_le<uint16_t>(p));
    in.bin[at + ch] = static_cast<float>(load_le<uint16_t>(p + 2));
    in.left[at + ch] = static_cast<float>(load_le<uint32_t>(p + 4));
    in.center[at + ch] = static_cast<float>(load_le<uint32_t>(p + 8));
    in.right[at + ch] = static_cast<float>(load_le<uint32_t>(p + 12));
  }
}

// Lanes n … 15 hold zeros: a target with more lanes than peaks computes on them and ignores them.
void clear_padding(PeakLanes& in, size_t n) {
  for (size_t i = n; i < PeakLanes::kLanes; ++i) {
    in.noise[i] = in.bin[i] = in.left[i] = in.center[i] = in.right[i] = 0.0f;
  }
}

void store_processed(const ProcessedPeakLanes& result, size_t from, size_t n, ProcessedPeak* out) {
  for (size_t i = 0; i < n; ++i) {
    out[i].beat_frequency_hz = result.frequency[from + i];
    out[i].power = result.power[from + i];
    out[i].noise = result.noise[from + i];
    out[i].status = static_cast<uint8_t>(result.status[from + i]);
  }
}

}  // namespace

void process_peaks(const protocol::PeakRecord* raw, size_t n, const DspParams& params,
                   ProcessedPeak* out) {
  n = std::min<size_t>(n, PeakLanes::kLanes);
  if (g_scalar_reference.load(std::memory_order_relaxed)) {
    for (size_t i = 0; i < n; ++i) out[i] = process_peak(raw[i], params);
    return;
  }
  PeakLanes in;
  ProcessedPeakLanes result;
  clear_padding(in, n);
  for (size_t i = 0; i < n; ++i) {
    in.noise[i] = static_cast<float>(raw[i].noise_mean_estimate);
    in.bin[i] = static_cast<float>(raw[i].frequency_bin);
    in.left[i] = static_cast<float>(raw[i].left_bin_power);
    in.center[i] = static_cast<float>(raw[i].center_bin_power);
    in.right[i] = static_cast<float>(raw[i].right_bin_power);
  }
  HWY_DYNAMIC_DISPATCH(ProcessPeakLanes)(in, n, params, result);
  store_processed(result, 0, n, out);
}

void process_ramp_peaks(const protocol::PeaksMessage* up, const protocol::PeaksMessage* down,
                        const DspParams& params, ProcessedPeak* out) {
  constexpr size_t kChannels = protocol::PeaksMessage::kChannels;
  if (g_scalar_reference.load(std::memory_order_relaxed)) {
    for (size_t ch = 0; ch < kChannels; ++ch) {
      if (up) out[ch] = process_peak(up->peak(ch), params);
      if (down) out[kChannels + ch] = process_peak(down->peak(ch), params);
    }
    return;
  }
  if (!up && !down) return;
  PeakLanes in;
  ProcessedPeakLanes result;
  size_t n = 0;
  if (up) {
    load_ramp_peaks(*up, 0, in);
    n = kChannels;
  }
  if (down) {
    load_ramp_peaks(*down, n, in);
    n += kChannels;
  }
  clear_padding(in, n);
  HWY_DYNAMIC_DISPATCH(ProcessPeakLanes)(in, n, params, result);
  if (up) store_processed(result, 0, kChannels, out);
  if (down) store_processed(result, up ? kChannels : 0, kChannels, out + kChannels);
}

void reflectance_to_db(InternalPoint* points, size_t n) {
  n = std::min<size_t>(n, PeakLanes::kLanes);
  if (g_scalar_reference.load(std::memory_order_relaxed)) {
    for (size_t i = 0; i < n; ++i) reflectance_to_db(points[i]);
    return;
  }
  alignas(64) float values[PeakLanes::kLanes] = {};
  for (size_t i = 0; i < n; ++i) values[i] = points[i].reflectance_db;
  HWY_DYNAMIC_DISPATCH(ReflectanceToDbLanes)(values, n);
  for (size_t i = 0; i < n; ++i) points[i].reflectance_db = values[i];
}

const char* simd_target_name() { return HWY_DYNAMIC_DISPATCH(TargetNameOfThisTarget)(); }

}  // namespace orvane::pipeline
#endif  // HWY_ONCE
