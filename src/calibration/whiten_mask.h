// Whitening masks: the per-bin weights the sensor's FPGA applies to every FFT bin of every
// receive channel before it detects peaks, the factory default mask of each known sensor unit
// ("box"), and the arithmetic that refines a channel's mask from a background-noise capture.
//
// A mask is 8 channels × 4096 unsigned 8-bit weights; channel c occupies bytes 4096·c … 4096·c
// + 4095. The factory masks are generated at build time by whiten_mask_gen (see that file for
// the model) and compiled in as read-only data.
//
// Threads: everything here is immutable data or a pure function; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane::calibration {

inline constexpr size_t kMaskChannels = 8;
inline constexpr size_t kMaskBins = 4096;
inline constexpr size_t kMaskBytes = kMaskChannels * kMaskBins;

using ChannelMask = std::array<uint8_t, kMaskBins>;

// One embedded factory mask.
class WhitenMask {
 public:
  constexpr WhitenMask(std::string_view box, const uint8_t* data) : box_(box), data_(data) {}

  std::string_view box() const { return box_; }
  // The 4096 weights of channel `c`; c ≥ 8 is a programming error ("channel {} out of range").
  std::span<const uint8_t, kMaskBins> channel(size_t c) const;
  std::span<const uint8_t, kMaskBytes> bytes() const {
    return std::span<const uint8_t, kMaskBytes>(data_, kMaskBytes);
  }

 private:
  std::string_view box_;
  const uint8_t* data_;
};

// The embedded mask of a box identifier such as "HVX-30-000"; null when there is none (only
// identifiers of exactly 10 characters can match).
const WhitenMask* whiten_mask(std::string_view box);
// The boxes with an embedded mask, in table order.
std::span<const WhitenMask> whiten_masks();

// R[i] = ⌊65280 / (256 + i)⌋: 255 × 256 / v for a 9-bit normalised v = 256 + i.
inline constexpr std::array<uint8_t, 256> kReciprocalTable = [] {
  std::array<uint8_t, 256> r{};
  for (unsigned i = 0; i < 256; ++i) r[i] = static_cast<uint8_t>(65280u / (256u + i));
  return r;
}();

struct RefinedChannel {
  ChannelMask mask{};
  bool converged = false;
};

// One refinement step of a channel's mask from a capture taken with the window covered:
// `bins[i]` / `powers[i]` are the frequency bin and centre-bin power of every captured peak (the
// shorter length counts; bins ≥ 4096 are ignored), `max_noise` the largest noise estimate seen.
// Per bin the level is the strongest captured power; q = max(level / 16, max_noise / 1024); the
// new weight scales the current one by w / 256 with w ≈ 255 · min(q) / q (computed with
// kReciprocalTable, capped at 255; 0 where q is 0). Bins beyond `current` get 0. Converged when
// every capped w exceeds 128, i.e. every bin's q is below about twice the smallest. Callers refine
// only channels with max_noise above 1023, so that the floor is at least 1.
RefinedChannel refine_channel(std::span<const uint8_t> current, std::span<const uint16_t> bins,
                              std::span<const uint32_t> powers, uint32_t max_noise);

}  // namespace orvane::calibration
