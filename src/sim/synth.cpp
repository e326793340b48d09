#include "sim/synth.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace orvane::sim {
namespace {

using protocol::PeakRecord;

constexpr double kSamplesPerSecond = pipeline::MirrorVelocityLut::kSamplesPerSecond;
constexpr double kBinWidth = pipeline::kBinWidthHz;  // the host's constants, inverted exactly
constexpr double kHalfWavelength = pipeline::kHalfWavelengthM;
constexpr double kCTimesRamp = pipeline::kSpeedOfLightTimesRamp;
// Lowest and highest usable |beat frequency|: clear of the DC bins and of the ±125 MHz wrap.
constexpr double kMinBeatHz = 3.0 * kBinWidth;
constexpr double kMaxBeatHz = 2044.0 * kBinWidth;
constexpr double kLineSigmaBins = 0.6;  // width of a spectral line (window main lobe)
constexpr double kMaxAmplitude = 2.0e9;

uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint32_t power_u32(double p) {
  if (!(p > 0)) return 0;
  if (p >= 4.0e9) return 4'000'000'000u;
  return static_cast<uint32_t>(std::lround(p));
}

// Position (encoder steps past the edge) of the mirror i controller samples into its
// turnaround: the jerk-limited profile of the host's mirror table, in time.
double turnaround_position(double i, double e) {
  const double f = -e / pipeline::MirrorVelocityLut::kDecelDivisor;
  i = std::clamp(i, 0.0, 152.0);
  if (i < pipeline::MirrorVelocityLut::kRisingSamples) return e * i + (f / 6.0) * i * i * i;
  const double n = i - pipeline::MirrorVelocityLut::kRisingSamples;
  const double x30 = 30.0 * e + 4500.0 * f;
  const double v30 = e + 450.0 * f;
  return x30 + v30 * n + 15.0 * f * n * n;
}

}  // namespace

// ---- Rng -----------------------------------------------------------------------------------

Rng::Rng(uint64_t seed) {
  for (auto& w : s_) w = splitmix(seed);
}

uint64_t Rng::next() {
  const uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
double Rng::uniform(double a, double b) { return a + (b - a) * uniform(); }
uint32_t Rng::below(uint32_t n) {
  return n == 0 ? 0 : static_cast<uint32_t>((next() >> 32) * n >> 32);
}
double Rng::normal() {
  // Box–Muller; one of the pair is enough here.
  double u1 = uniform();
  double u2 = uniform();
  if (u1 < 1e-300) u1 = 1e-300;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

// ---- SweepTiming ---------------------------------------------------------------------------

SweepTiming SweepTiming::from_settings(const protocol::SdlCommand& applied) {
  SweepTiming t;
  const float fps = applied.frame_rate_fps();
  t.linescan = applied.is_linescan();
  t.peaks_per_frame = sensor::peaks_per_frame(applied.req_frame_rate(), fps, applied.hfov_deg());
  t.center_steps = static_cast<int32_t>(
      std::trunc(applied.hfov_center_deg() / pipeline::MirrorVelocityLut::kEncoderStepDeg));
  if (t.linescan) {
    t.period_ns = static_cast<int64_t>(std::llround(1e9 / protocol::SdlCommand::kLinescanLineRate));
    return t;
  }
  const float f = static_cast<float>(applied.req_frame_rate()) * 0.5f;
  if (!(f > 0.0f)) {
    t.peaks_per_frame = 0;
    return t;
  }
  const double sweep_samples = std::round(30500.0f / f);
  t.period_ns = static_cast<int64_t>(std::llround(sweep_samples / kSamplesPerSecond * 1e9));
  t.half_steps = static_cast<int32_t>(
      std::trunc((applied.hfov_deg() * 0.5f) / pipeline::MirrorVelocityLut::kEncoderStepDeg));
  const double linear = sweep_samples - 306.0;
  if (linear > 0) {
    t.steps_per_sample = 2.0 * t.half_steps / linear;
    t.half_linear_samples = linear / 2.0;
  }
  return t;
}

int16_t SweepTiming::encoder_at(int64_t t_ns, uint8_t frame_start_toggle) const {
  double x = 0;
  if (!linescan && steps_per_sample > 0 && peaks_per_frame > 0) {
    // Controller samples from the middle of the frame's ramps.
    const double mid_ns = static_cast<double>(peaks_per_frame - 1) * kRampNs / 2.0;
    const double s = (static_cast<double>(t_ns) - mid_ns) * kSamplesPerSecond * 1e-9;
    if (std::abs(s) <= half_linear_samples) {
      x = steps_per_sample * s;
    } else {
      const double past = turnaround_position(std::abs(s) - half_linear_samples, steps_per_sample);
      x = std::copysign(half_steps + past, s);
    }
  }
  const double direction = frame_start_toggle == 1 ? 1.0 : -1.0;  // CCW up, CW down
  const double count = std::round(center_steps + direction * x);
  return static_cast<int16_t>(std::clamp(count, -32768.0, 32767.0));
}

// ---- PeakSynthesizer -----------------------------------------------------------------------

void PeakSynthesizer::configure(const sensor::SensorState& state, const SynthSettings& settings) {
  state_ = state;
  settings_ = settings;
  params_ = pipeline::DspParams{};
  params_.elevation_fov_rad = static_cast<float>(settings.elevation_fov_deg) * pipeline::kDegToRad;
  lut_ = pipeline::MirrorVelocityLut::build(state);
  bias_ = pipeline::MirrorBiasPair::from_calibration(state.calibration);
  bandwidth_hz_ = pipeline::effective_bandwidth_hz(params_, state);
  for (size_t beam = 0; beam < elevation_.size(); ++beam) {
    elevation_[beam] =
        pipeline::elevation_of_beam(static_cast<uint8_t>(beam), params_.elevation_fov_rad);
  }
}

double PeakSynthesizer::bin_of(double frequency_hz) {
  double bin = frequency_hz / kBinWidth;
  return bin < 0 ? bin + pipeline::kFftSize : bin;
}

std::optional<std::array<double, 2>> PeakSynthesizer::beat_frequencies(double range_m,
                                                                       double velocity) const {
  if (!(bandwidth_hz_ > 0)) return std::nullopt;
  // The host: range = (fu − fd) · cT / (2B) · 0.5 − datum; velocity = (fu + fd) · λ/2 · 0.5.
  const double diff =
      (range_m + state_.calibration.datum_delta_x_m) * 4.0 * bandwidth_hz_ / kCTimesRamp;
  const double sum = 2.0 * velocity / kHalfWavelength;
  std::array<double, 2> f{(sum + diff) / 2.0, (sum - diff) / 2.0};
  for (double v : f) {
    if (!(std::abs(v) >= kMinBeatHz && std::abs(v) <= kMaxBeatHz)) return std::nullopt;
  }
  return f;
}

float PeakSynthesizer::mirror_velocity(int16_t encoder, uint8_t toggle) const {
  if (!settings_.mirror_doppler) return 0.0f;
  auto g =
      pipeline::BlockGeometry::compute(encoder, toggle, params_, state_.calibration, lut_, bias_);
  return g.velocity_correction.value_or(0.0f);
}

PeakRecord PeakSynthesizer::shaped(double bin, double amplitude, uint16_t noise) {
  const double k = std::round(bin);
  const double delta = bin - k;
  const double s2 = 2.0 * kLineSigmaBins * kLineSigmaBins;
  amplitude = std::min(amplitude, kMaxAmplitude);
  PeakRecord r;
  r.noise_mean_estimate = noise;
  r.frequency_bin = static_cast<uint16_t>(static_cast<int>(k) & 0x0FFF);
  r.center_bin_power = std::max<uint32_t>(1, power_u32(amplitude * std::exp(-delta * delta / s2)));
  r.left_bin_power =
      std::max<uint32_t>(1, power_u32(amplitude * std::exp(-(1 + delta) * (1 + delta) / s2)));
  r.right_bin_power =
      std::max<uint32_t>(1, power_u32(amplitude * std::exp(-(1 - delta) * (1 - delta) / s2)));
  return r;
}

double PeakSynthesizer::noise_floor(size_t channel, size_t bin) {
  double p = 2000.0 + 40.0 * static_cast<double>(channel);
  // The largest beat frequencies of either sign (the middle of the FFT) are the noisiest.
  const double mid = (static_cast<double>(bin) - 2048.0) / 180.0;
  p *= 1.0 + 2.5 * std::exp(-mid * mid);
  // Leakage around DC.
  if (bin < 40 || bin > 4056) p *= 3.0;
  // Two spurs per channel.
  const size_t spur1 = 300 + 37 * channel, spur2 = 3700 - 41 * channel;
  if (bin + 2 >= spur1 && bin <= spur1 + 2) p *= 6.0;
  if (bin + 2 >= spur2 && bin <= spur2 + 2) p *= 6.0;
  return p;
}

PeakRecord PeakSynthesizer::noise_peak(Rng& rng, uint16_t noise) const {
  double bin = rng.uniform(3.0, 2044.0);
  if (rng.uniform() < 0.5) bin = pipeline::kFftSize - bin;
  const double amplitude =
      noise / static_cast<double>(pipeline::kNoiseScale) * std::pow(10.0, rng.uniform(1.2, 1.8));
  return shaped(bin, amplitude, noise);
}

PeakSynthesizer::PairGeometry PeakSynthesizer::geometry(uint8_t switch_setting, int16_t encoder,
                                                        uint8_t toggle) const {
  return {pipeline::azimuth_of_encoder(encoder, state_.calibration),
          mirror_velocity(encoder, toggle), static_cast<uint8_t>(2u * switch_setting)};
}

bool PeakSynthesizer::channel(const Scene& scene, const PairGeometry& g, size_t ch, double t_s,
                              Rng& rng, PeakRecord& up, PeakRecord& down) const {
  const auto noise = static_cast<uint16_t>(settings_.noise_mean_estimate + 16 * ch);
  up = PeakRecord{noise, 0, 0, 0, 0};
  down = up;
  bool invariant = true;
  std::optional<Hit> hit;
  if (std::isfinite(g.azimuth)) {
    const uint8_t beam = pipeline::beam_index(g.elevation_base, static_cast<uint8_t>(ch));
    const Vec3 dir = direction_of(g.azimuth, elevation_[beam]);
    invariant = scene.time_invariant_along(dir);
    hit = scene.trace(dir, t_s);
  }
  std::optional<std::array<double, 2>> f;
  if (hit) f = beat_frequencies(hit->range_m, hit->radial_velocity_mps + g.correction);
  if (f) {
    // Linear SNR of the return: proportional to reflectivity, falling with range squared.
    const double snr = settings_.snr_at_1m * hit->reflectivity / (hit->range_m * hit->range_m);
    const double amplitude = snr * noise / static_cast<double>(pipeline::kNoiseScale);
    up = shaped(bin_of((*f)[0]), amplitude, noise);
    down = shaped(bin_of((*f)[1]), amplitude, noise);
  } else if (settings_.noise_peak_probability > 0) {
    invariant = false;
    if (rng.uniform() < settings_.noise_peak_probability) up = noise_peak(rng, noise);
    if (rng.uniform() < settings_.noise_peak_probability) down = noise_peak(rng, noise);
  }
  return invariant;
}

void PeakSynthesizer::pair(const Scene& scene, uint8_t switch_setting, int16_t encoder,
                           uint8_t toggle, double t_s, Rng& rng,
                           std::array<PeakRecord, kChannels>& up,
                           std::array<PeakRecord, kChannels>& down) const {
  const PairGeometry g = geometry(switch_setting, encoder, toggle);
  for (size_t ch = 0; ch < kChannels; ++ch) channel(scene, g, ch, t_s, rng, up[ch], down[ch]);
}

void PeakSynthesizer::covered(const MaskRams& masks, Rng& rng,
                              std::array<PeakRecord, kChannels>& out) const {
  constexpr int kCandidates = 4;
  for (size_t ch = 0; ch < kChannels; ++ch) {
    const auto noise = static_cast<uint16_t>(2048 + rng.below(64));
    double best_power = 0;
    double best_bin = 0;
    for (int i = 0; i < kCandidates; ++i) {
      const uint32_t bin = 2 + rng.below(pipeline::kFftSize - 4);
      const double power =
          noise_floor(ch, bin) * masks[ch][bin] / 255.0 * std::exp(0.25 * rng.normal());
      if (power > best_power) {
        best_power = power;
        best_bin = bin + rng.uniform(-0.4, 0.4);
      }
    }
    out[ch] =
        best_power >= 1.0 ? shaped(best_bin, best_power, noise) : PeakRecord{noise, 0, 0, 0, 0};
  }
}

}  // namespace orvane::sim
