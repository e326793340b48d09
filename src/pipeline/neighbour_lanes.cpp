// The neighbourhood tests of neighbour_lanes.h with Highway, compiled once per instruction set
// (foreach_target); the best one the processor supports is chosen at the first call.
//
// The eight channels are processed as one vector where it holds eight floats (AVX2, AVX-512)
// and as two where it holds four (SSE4, NEON). Frequencies that are not valid are NaN, and
// every comparison with NaN is false, so "valid and within t" needs no separate test.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pipeline/neighbour_lanes.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

#include "pipeline/neighbour_lanes.h"

HWY_BEFORE_NAMESPACE();
namespace orvane::pipeline::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::CappedTag<float, kNeighbourChannels>;
using DI = hn::RebindToSigned<DF>;

void CombinerSupport(const CombinerWindow& w, size_t side, uint32_t* out) {
  const DF df;
  const DI di;
  const size_t lanes = hn::Lanes(df);
  for (size_t c = 0; c < kNeighbourChannels; c += lanes) {
    const auto centre = hn::Load(df, w.f[side][0] + c);
    const auto t = hn::Load(df, w.t[side].data() + c);
    auto count = hn::Zero(di);
    for (size_t i = 1; i < w.n; ++i) {
      const auto near = hn::Le(hn::Abs(hn::Sub(hn::Load(df, w.f[side][i] + c), centre)), t);
      count = hn::Sub(count, hn::VecFromMask(di, hn::RebindMask(di, near)));  // a true lane is −1
    }
    hn::StoreU(hn::BitCast(hn::RebindToUnsigned<DF>(), count), hn::RebindToUnsigned<DF>(), out + c);
  }
}

void CombinerAttemptLanes(const CombinerWindow& w, const bool* anchor_up, bool removal,
                          uint32_t corroboration, CombinerAttempt& out) {
  const DF df;
  const DI di;
  const size_t lanes = hn::Lanes(df);
  const size_t n = w.n;
  const auto one = hn::Set(di, 1);
  const auto needed = hn::Set(di, static_cast<int32_t>(corroboration));
  for (size_t c = 0; c < kNeighbourChannels; c += lanes) {
    alignas(64) int32_t up_lanes[kNeighbourChannels];
    for (size_t k = 0; k < lanes; ++k) up_lanes[k] = anchor_up[c + k] ? -1 : 0;
    const auto anchor_is_up = hn::RebindMask(df, hn::MaskFromVec(hn::Load(di, up_lanes)));
    const auto t = hn::IfThenElse(anchor_is_up, hn::Load(df, w.t[0].data() + c),
                                  hn::Load(df, w.t[1].data() + c));
    const auto minus_t = hn::Neg(t);
    // The anchor-side and partner-side frequencies of every block in these lanes.
    alignas(64) float fa[CombinerWindow::kMaxBlocks][kNeighbourChannels];
    alignas(64) float fq[CombinerWindow::kMaxBlocks][kNeighbourChannels];
    for (size_t i = 0; i < n; ++i) {
      const auto up = hn::Load(df, w.f[0][i] + c);
      const auto down = hn::Load(df, w.f[1][i] + c);
      hn::Store(hn::IfThenElse(anchor_is_up, up, down), df, fa[i]);
      hn::Store(hn::IfThenElse(anchor_is_up, down, up), df, fq[i]);
    }
    const auto fa0 = hn::Load(df, fa[0]);
    const auto fq0 = hn::Load(df, fq[0]);
    // Where every neighbour's candidate lies within the tolerance of the centre's own partner,
    // no survivor can lie below or above it: once the centre's pair survives, the literal pair
    // stands whichever others survive, and their corroboration is not counted (the survivors
    // are then the centre alone). Usually so: this leaves most blocks one count instead of one
    // per candidate.
    auto outside = hn::FirstN(df, 0);  // lanes with a candidate further away
    for (size_t i = 1; i < n; ++i) {
      if (!w.consistent[i]) continue;
      const auto candidate =
          hn::And(hn::Gt(hn::Load(df, w.f[0][i] + c), hn::Load(df, w.f[1][i] + c)),
                  hn::Le(hn::Abs(hn::Sub(hn::Load(df, fa[i]), fa0)), t));
      // Not within t also where the centre's partner is not valid (NaN).
      outside = hn::Or(
          outside, hn::AndNot(hn::Le(hn::Abs(hn::Sub(hn::Load(df, fq[i]), fq0)), t), candidate));
    }
    auto agreed = hn::FirstN(df, 0);  // lanes whose literal pair stands
    auto survivors = hn::Zero(di);
    auto below = hn::Zero(di);
    auto above = hn::Zero(di);
    for (size_t i = 0; i < n; ++i) {
      if (!w.consistent[i]) continue;
      // up > down holds only where both peaks are valid.
      auto candidate = hn::Gt(hn::Load(df, w.f[0][i] + c), hn::Load(df, w.f[1][i] + c));
      if (i > 0) {
        candidate = hn::And(candidate, hn::Le(hn::Abs(hn::Sub(hn::Load(df, fa[i]), fa0)), t));
        candidate = hn::AndNot(agreed, candidate);
      }
      if (hn::AllFalse(df, candidate)) continue;
      const auto fqi = hn::Load(df, fq[i]);
      if (removal) {
        // Usually the first neighbour or two corroborate: the count stops once every
        // candidate lane has enough.
        auto count = hn::Zero(di);
        for (size_t j = 1; j < n; ++j) {
          if (j == i) continue;
          const auto near = hn::Le(hn::Abs(hn::Sub(hn::Load(df, fq[j]), fqi)), t);
          count = hn::Sub(count, hn::VecFromMask(di, hn::RebindMask(di, near)));
          const auto short_of = hn::RebindMask(df, hn::Lt(count, needed));
          if (hn::AllFalse(df, hn::And(candidate, short_of))) break;
        }
        candidate = hn::And(candidate, hn::RebindMask(df, hn::Not(hn::Lt(count, needed))));
      }
      if (i == 0) agreed = hn::AndNot(outside, candidate);
      const auto x = hn::Sub(fqi, fq0);  // NaN where the centre's partner is not valid
      const auto bit = hn::ShiftLeftSame(one, static_cast<int>(i));
      survivors = hn::Or(survivors, hn::IfThenElseZero(hn::RebindMask(di, candidate), bit));
      below = hn::Add(below, hn::IfThenElseZero(
                                 hn::RebindMask(di, hn::And(candidate, hn::Lt(x, minus_t))), one));
      above = hn::Add(
          above, hn::IfThenElseZero(hn::RebindMask(di, hn::And(candidate, hn::Gt(x, t))), one));
    }
    const hn::RebindToUnsigned<DF> du;
    hn::StoreU(hn::BitCast(du, survivors), du, out.survivors.data() + c);
    hn::StoreU(hn::BitCast(du, below), du, out.below.data() + c);
    hn::StoreU(hn::BitCast(du, above), du, out.above.data() + c);
  }
}

void SpatialCountLanes(const SpatialSamples& centre, const float* range_tolerance,
                       const float* doppler_tolerance, const SpatialNeeds& needs,
                       const SpatialSamples* const* neighbours, size_t n, SpatialCounts& out) {
  const DF df;
  const DI di;
  const size_t lanes = hn::Lanes(df);
  const auto reach = hn::Set(df, 4.0f);  // elevation steps
  const auto valid_needed = hn::Set(di, needs.valid);
  const auto cluster_needed = hn::Set(di, needs.cluster);
  for (size_t c = 0; c < kNeighbourChannels; c += lanes) {
    const auto e = hn::LoadU(df, centre.elevation.data() + 1 + c);
    const auto r = hn::LoadU(df, centre.range.data() + 1 + c);
    const auto v = hn::LoadU(df, centre.velocity.data() + 1 + c);
    const auto tol_r = hn::LoadU(df, range_tolerance + c);
    const auto tol_v = hn::LoadU(df, doppler_tolerance + c);
    const auto support_needed = hn::Load(df, needs.support.data() + c);
    const auto no_point = hn::Eq(e, hn::Set(df, SpatialSamples::kNoElevation));
    auto valid = hn::Zero(di);
    auto cluster = hn::Zero(di);
    auto support = hn::Zero(df);
    for (size_t k = 0; k < n; ++k) {
      const SpatialSamples& nb = *neighbours[k];
      // The group below, the same group and the group above.
      for (size_t shift = 0; shift < 3; ++shift) {
        const size_t at = c + shift;
        const auto near =
            hn::Le(hn::Abs(hn::Sub(e, hn::LoadU(df, nb.elevation.data() + at))), reach);
        const auto doppler_close = hn::And(
            near, hn::Le(hn::Abs(hn::Sub(v, hn::LoadU(df, nb.velocity.data() + at))), tol_v));
        const auto range_close = hn::And(
            doppler_close, hn::Le(hn::Abs(hn::Sub(r, hn::LoadU(df, nb.range.data() + at))), tol_r));
        valid = hn::Sub(valid, hn::VecFromMask(di, hn::RebindMask(di, near)));
        cluster = hn::Sub(cluster, hn::VecFromMask(di, hn::RebindMask(di, range_close)));
        support = hn::Add(
            support, hn::IfThenElseZero(doppler_close, hn::LoadU(df, nb.confidence.data() + at)));
      }
      const auto short_of = hn::Or(hn::Lt(valid, valid_needed), hn::Lt(cluster, cluster_needed));
      const auto counted =
          hn::AndNot(hn::RebindMask(df, short_of), hn::Ge(support, support_needed));
      if (hn::AllTrue(df, hn::Or(no_point, counted))) break;
    }
    hn::StoreU(valid, di, out.valid.data() + c);
    hn::StoreU(cluster, di, out.cluster.data() + c);
    hn::StoreU(support, df, out.support.data() + c);
  }
}

}  // namespace orvane::pipeline::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvane::pipeline {

HWY_EXPORT(CombinerSupport);
HWY_EXPORT(CombinerAttemptLanes);
HWY_EXPORT(SpatialCountLanes);

ChannelLanes<uint32_t> combiner_support(const CombinerWindow& w, size_t side) {
  ChannelLanes<uint32_t> out;
  HWY_DYNAMIC_DISPATCH(CombinerSupport)(w, side, out.data());
  return out;
}

void combiner_attempt(const CombinerWindow& w, const ChannelLanes<bool>& anchor_up, bool removal,
                      uint32_t corroboration, CombinerAttempt& out) {
  HWY_DYNAMIC_DISPATCH(CombinerAttemptLanes)(w, anchor_up.data(), removal, corroboration, out);
}

void spatial_counts(const SpatialSamples& centre, const ChannelLanes<float>& range_tolerance,
                    const ChannelLanes<float>& doppler_tolerance, const SpatialNeeds& needs,
                    const SpatialSamples* const* neighbours, size_t n, SpatialCounts& out) {
  HWY_DYNAMIC_DISPATCH(SpatialCountLanes)
  (centre, range_tolerance.data(), doppler_tolerance.data(), needs, neighbours, n, out);
}

}  // namespace orvane::pipeline
#endif  // HWY_ONCE
