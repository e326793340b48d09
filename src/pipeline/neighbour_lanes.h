// The neighbourhood tests of the peak combiner and the spatial outlier filter on all eight
// channels of a block at once, with vector instructions chosen at run time for the processor
// (Highway: AVX2, AVX-512, NEON, SVE, ...).
//
// Only comparisons, absolute values, negations and differences of single-precision values:
// each is exact, so the results are those of testing channel by channel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvane::pipeline {

// One channel of a block per lane.
inline constexpr size_t kNeighbourChannels = 8;

template <typename T>
using ChannelLanes = std::array<T, kNeighbourChannels>;

// One block's up (side 0) and down (side 1) peak frequencies, NaN where the peak is not valid,
// with what the combiner reads of the block's neighbours besides them (so that a neighbourhood
// is decided from these compact records, not from the blocks themselves).
struct CombinerBlockLanes {
  alignas(32) ChannelLanes<float> f[2];
  uint16_t azimuth_index = 0;
  uint8_t elevation_base = 0;
  bool consistent = false;  // the block's ramps form a proper up/down pair
};

// The combiner's view of a centre block (block 0) and its neighbours (1 … n − 1): the up (side 0)
// and down (side 1) peaks' beat frequencies per block and channel, NaN where the peak is not
// valid; whether each block's pair is consistent; and the tolerance around each of the centre's
// peaks. Blocks from n on are not read.
struct CombinerWindow {
  static constexpr size_t kMaxBlocks = 15;

  size_t n = 0;
  // Block i's eight frequencies on each side, in the block's CombinerBlockLanes (not copied).
  std::array<const float*, kMaxBlocks> f[2]{};
  alignas(64) ChannelLanes<float> t[2];
  std::array<bool, kMaxBlocks> consistent{};
};

// Per channel, the neighbours whose peak on `side` is valid and within the tolerance of the
// centre's (0 where the centre's peak is not valid).
ChannelLanes<uint32_t> combiner_support(const CombinerWindow& w, size_t side);

// One attempt in every channel, anchored per channel on the up side (anchor_up) or the down side.
// Candidates are, in block order, the centre's own partner and the partners of the neighbours
// whose anchor-side peak lies within the tolerance of the centre's; they survive when their
// block's pair is consistent with its up frequency above its down frequency and, with outlier
// removal, at least `corroboration` partner-side peaks of the other neighbours lie within the
// tolerance of them. Where the centre's own candidate survives and every other candidate lies
// within the tolerance of it, the literal pair stands whichever others survive: their
// corroboration is not counted, and the survivors are the centre alone.
struct CombinerAttempt {
  alignas(32) ChannelLanes<uint32_t> survivors{};  // bit i: block i's partner survives
  // Survivors further than the tolerance below / above the centre's own partner (only
  // meaningful where that partner is valid).
  alignas(32) ChannelLanes<uint32_t> below{};
  alignas(32) ChannelLanes<uint32_t> above{};
};
void combiner_attempt(const CombinerWindow& w, const ChannelLanes<bool>& anchor_up, bool removal,
                      uint32_t corroboration, CombinerAttempt& out);

}  // namespace orvane::pipeline

namespace orvane::pipeline {

// A block's valid points as the spatial filter's vector tests read them, one per elevation
// group (elevation index / 32): lane g + 1 holds group g's point, lanes 0 and 9 and the lanes
// of groups without a point hold an elevation far from every index, so that no point is ever
// near them.
struct SpatialSamples {
  static constexpr size_t kLanes = kNeighbourChannels + 2;
  static constexpr float kNoElevation = -1000.0f;

  // Read with unaligned loads: kept dense, as every window entry holds one.
  std::array<float, kLanes> elevation;
  std::array<float, kLanes> range;
  std::array<float, kLanes> velocity;
  std::array<float, kLanes> confidence;

  SpatialSamples() {
    elevation.fill(kNoElevation);
    range.fill(0.0f);
    velocity.fill(0.0f);
    confidence.fill(0.0f);
  }
};

// What the neighbours say of the centre's point in each group: the samples within 4 elevation
// steps (valid), the confidences of those also within the Doppler tolerance (support), and of
// those the ones also within the range tolerance (cluster). The neighbours' samples a point can
// reach lie in its own group or the adjacent ones, which is all that is compared.
struct SpatialCounts {
  alignas(32) ChannelLanes<int32_t> valid{};
  alignas(32) ChannelLanes<int32_t> cluster{};
  alignas(32) ChannelLanes<float> support{};
};
// What a point needs to be kept: counts only grow with every neighbour looked at, so once every
// point has reached all three the verdicts are known and the rest of the neighbours are skipped.
struct SpatialNeeds {
  int32_t valid = 0;
  int32_t cluster = 0;
  alignas(32) ChannelLanes<float> support{};  // per group
};
// The counts of the neighbours in order, stopping after the neighbour with which every group's
// point reached `needs` (groups without a point need nothing): a count is exact where the point
// falls short of a need and at least the need where it reaches it, which is all its verdict
// reads.
void spatial_counts(const SpatialSamples& centre, const ChannelLanes<float>& range_tolerance,
                    const ChannelLanes<float>& doppler_tolerance, const SpatialNeeds& needs,
                    const SpatialSamples* const* neighbours, size_t n, SpatialCounts& out);

}  // namespace orvane::pipeline
