/*
 * Looks up factory masks by box identifier and computes one refinement step of a channel's
 * weights. The lookups hand out pointers and spans into a constant table over generated byte data,
 * so results stay valid for the whole run and callers free nothing. Refinement does not touch that
 * table: it reduces the captured peaks to one level per bin, then scales each weight passed in by
 * how far its bin lies above the quietest one.
 */
#include "calibration/whiten_mask.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace orvane::calibration {
namespace detail {
// Generated at build time by whiten_mask_gen (whiten_mask_data.cpp in the build tree).
extern const uint8_t kWhitenMaskData[10][kMaskBytes];
}  // namespace detail

namespace {

// Row i points at box i of the generator's output, so rows must keep the generator's box
// numbering, where box 0 is "HVX-30-000".
constexpr std::array<WhitenMask, 10> kMasks = {{
    {"HVX-30-000", detail::kWhitenMaskData[0]},
    {"HVX-30-002", detail::kWhitenMaskData[1]},
    {"HVX-30-004", detail::kWhitenMaskData[2]},
    {"HVX-30-005", detail::kWhitenMaskData[3]},
    {"HVX-30-006", detail::kWhitenMaskData[4]},
    {"HVX-30-008", detail::kWhitenMaskData[5]},
    {"HVX-30-009", detail::kWhitenMaskData[6]},
    {"HVX-30-010", detail::kWhitenMaskData[7]},
    {"HVX-30-011", detail::kWhitenMaskData[8]},
    {"HVX-30-013", detail::kWhitenMaskData[9]},
}};

constexpr size_t kBoxIdLength = 10;

}  // namespace

std::span<const uint8_t, kMaskBins> WhitenMask::channel(size_t c) const {
  if (c >= kMaskChannels) {
    std::fprintf(stderr, "channel %zu out of range\n", c);
    std::abort();
  }
  return std::span<const uint8_t, kMaskBins>(data_ + c * kMaskBins, kMaskBins);
}

const WhitenMask* whiten_mask(std::string_view box) {
  if (box.size() != kBoxIdLength) return nullptr;
  for (const WhitenMask& m : kMasks) {
    if (m.box() == box) return &m;
  }
  return nullptr;
}

std::span<const WhitenMask> whiten_masks() { return kMasks; }

RefinedChannel refine_channel(std::span<const uint8_t> current, std::span<const uint16_t> bins,
                              std::span<const uint32_t> powers, uint32_t max_noise) {
  // Strongest captured power per bin.
  std::array<uint64_t, kMaskBins> q{};
  const size_t n = std::min(bins.size(), powers.size());
  for (size_t i = 0; i < n; ++i) {
    if (bins[i] < kMaskBins) q[bins[i]] = std::max<uint64_t>(q[bins[i]], powers[i]);
  }
  const uint64_t floor = max_noise / 1024;
  for (uint64_t& v : q) v = std::max(v / 16, floor);
  const uint64_t g = *std::min_element(q.begin(), q.end());

  RefinedChannel out;
  uint64_t smallest = 255;
  for (size_t j = 0; j < kMaskBins; ++j) {
    uint64_t w = 0;
    // A zero level has no highest set bit, and v - 256 would index outside the table.
    if (q[j] != 0) {
      const int t = static_cast<int>(std::bit_width(q[j])) - 1;       // highest set bit
      const uint64_t v = t >= 8 ? q[j] >> (t - 8) : q[j] << (8 - t);  // 256 … 511
      // With q = 6 and g = 4: t = 2, v = 6 << 6 = 384, r = 65280 / 384 = 170, product = 680 and w
      // = 680 >> 2 = 170, which equals 255 · 4 / 6.
      const uint64_t r = kReciprocalTable[v - 256];
      const uint64_t product = g > std::numeric_limits<uint64_t>::max() / r
                                   ? std::numeric_limits<uint64_t>::max()
                                   : r * g;
      w = product >> t;
    }
    const uint64_t capped = std::min<uint64_t>(w, 255);
    smallest = std::min(smallest, capped);
    // Even w = 255 lowers a weight a little: 200 · 255 >> 8 = 199.
    if (j < current.size()) out.mask[j] = static_cast<uint8_t>((capped * current[j]) >> 8);
  }
  out.converged = smallest > 128;
  return out;
}

}  // namespace orvane::calibration
