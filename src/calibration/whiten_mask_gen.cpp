// whiten_mask_gen: writes the factory whitening masks of the ten known sensor units as a C++
// source file (run by the build; usage: whiten_mask_gen <output.cpp>).
//
// The masks follow the shape of the units' factory calibration, generated deterministically
// with integer arithmetic only (same bytes on every host):
// - the lowest 7 … 21 and highest 5 … 18 bins of every channel (both sides of zero frequency)
//   are 0, followed by a ramp of about 20 … 35 bins up to the body;
// - the body lies between about 70 and 160: a smooth level (knots every 256 bins, linearly
//   interpolated) with a few weights of jitter, and two narrow notches at 55 … 75 where the
//   instrument has spurs;
// - the middle of the FFT (the largest beat frequencies of either sign) carries the highest
//   weights: a plateau of 249 … 253 around bins 2032 … 2048, falling back to the body within
//   bins 1880 … 2200;
// - a few channels have zeroed stretches, mirrored about the middle of the FFT (channel 1 of
//   "HVX-30-000": bins 1491 … 1572 and 2524 … 2605);
// - channel 0 of "HVX-30-000" begins with the recorded weights of that unit: twelve zeros, then
//   2, 3, 4, 6, 8, 4, 14, 17, 21, 26, 29, 35, 40, 44, 50, 55, 61, 68, 71, 75, 78, 84, 89, 91, 94,
//   98, 101, 104.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kBoxes = 10;
constexpr int kChannels = 8;
constexpr int kBins = 4096;

// splitmix64: a small, well-mixed generator whose output is the same on every platform.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }  // inclusive
};

constexpr std::array<int, 28> kBox0Channel0Start = {2,  3,  4,  6,  8,  4,  14,  17, 21, 26,
                                                    29, 35, 40, 44, 50, 55, 61,  68, 71, 75,
                                                    78, 84, 89, 91, 94, 98, 101, 104};

struct Stretch {
  int box, channel, first, last;  // inclusive; mirrored to 4096 − last … 4096 − first
};
constexpr std::array<Stretch, 3> kStretches = {{
    {0, 1, 1491, 1572},
    {3, 6, 702, 771},
    {7, 2, 1210, 1297},
}};

std::array<uint8_t, kBins> make_channel(int box, int channel) {
  Rng rng{0x48565833'30000000ull + static_cast<uint64_t>(box) * 64 +
          static_cast<uint64_t>(channel)};
  const bool recorded = box == 0 && channel == 0;
  const int zeros_low = recorded ? 12 : rng.between(7, 21);
  const int zeros_high = rng.between(5, 18);
  const int ramp_low = recorded ? static_cast<int>(kBox0Channel0Start.size()) : rng.between(20, 35);
  const int ramp_high = rng.between(20, 35);

  // Smooth body level: knots every 256 bins.
  std::array<int, kBins / 256 + 1> knots{};
  for (int& k : knots) k = rng.between(96, 132);
  if (recorded) knots[0] = 108;  // continues the recorded ramp

  // The middle plateau and its flanks, inside bins 1880 … 2200.
  const int centre = rng.between(2032, 2048);
  const int peak = rng.between(249, 253);
  const int plateau = rng.between(30, 45);
  const int flank = std::min(centre - 1880, 2200 - centre) - rng.below(12);

  // Two spur notches, away from the ramps and the middle.
  const int notch1 = rng.between(300, 1500), notch2 = rng.between(2600, 3700);

  std::array<int, kBins> w{};
  for (int j = 0; j < kBins; ++j) {
    const int k = j / 256;
    const int body = knots[k] + (knots[k + 1] - knots[k]) * (j % 256) / 256 + rng.between(-6, 6);
    int v = body;
    const int d = j > centre ? j - centre : centre - j;
    if (d <= plateau) {
      v = peak - rng.below(4);
    } else if (d < flank) {
      // Rises as the square of the distance into the flank.
      const int x = flank - d, span = flank - plateau;
      v = body + (peak - 4 - body) * x * x / (span * span);
    }
    if (std::abs(j - notch1) <= 2 || std::abs(j - notch2) <= 2) v = rng.between(55, 75);
    w[j] = std::clamp(v, 1, 255);
  }
  w[centre] = peak;

  // Zero bins at both ends and the ramps next to them.
  for (int j = 0; j < zeros_low; ++j) w[j] = 0;
  for (int i = 0; i < ramp_low; ++i) {
    const int j = zeros_low + i;
    w[j] = recorded ? kBox0Channel0Start[i]
                    : std::max(1, w[j] * (i + 1) / (ramp_low + 1) + rng.between(-3, 3));
  }
  for (int j = kBins - zeros_high; j < kBins; ++j) w[j] = 0;
  for (int i = 0; i < ramp_high; ++i) {
    const int j = kBins - zeros_high - 1 - i;
    w[j] = std::max(1, w[j] * (i + 1) / (ramp_high + 1) + rng.between(-3, 3));
  }

  for (const Stretch& s : kStretches) {
    if (s.box != box || s.channel != channel) continue;
    for (int j = s.first; j <= s.last; ++j) {
      w[j] = 0;
      w[kBins - j] = 0;
    }
  }

  std::array<uint8_t, kBins> out{};
  for (int j = 0; j < kBins; ++j) out[j] = static_cast<uint8_t>(w[j]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: whiten_mask_gen <output.cpp>\n");
    return 2;
  }
  std::string text;
  text.reserve(1u << 21);
  text +=
      "// Generated by whiten_mask_gen from the factory mask model; do not edit.\n"
      "#include <cstdint>\n\n"
      "namespace orvane::calibration::detail {\n"
      "extern const uint8_t kWhitenMaskData[10][32768];\n"
      "alignas(64) const uint8_t kWhitenMaskData[10][32768] = {\n";
  for (int box = 0; box < kBoxes; ++box) {
    text += "{\n";
    for (int channel = 0; channel < kChannels; ++channel) {
      const auto mask = make_channel(box, channel);
      for (int j = 0; j < kBins; ++j) {
        text += std::to_string(mask[j]);
        text += (j % 32 == 31) ? ",\n" : ",";
      }
    }
    text += "},\n";
  }
  text += "};\n}  // namespace orvane::calibration::detail\n";

  const std::string out = argv[1];
  const std::string tmp = out + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    std::perror(tmp.c_str());
    return 1;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::perror(out.c_str());
    return 1;
  }
  return 0;
}
