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

// The combiner's view of a centre block (block 0) and its neighbours (1 … n − 1): the up (side 0)
// and down (side 1) peaks' beat frequencies per block and channel, NaN where the peak is not
// valid; whether each block's pair is consistent; and the tolerance around each of the centre's
// peaks. Blocks from n on are not read.
struct CombinerWindow {
  static constexpr size_t kMaxBlocks = 15;

  size_t n = 0;
  alignas(64) std::array<ChannelLanes<float>, kMaxBlocks> f[2];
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
// tolerance of them.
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
