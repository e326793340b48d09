#include "sim/synth.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace orvane::sim {
namespace {

using protocol::PeakRecord;
using namespace optics;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;
constexpr float kEncoderStepOpticalDeg = 0.002f;  // the firmware's step, in 32-bit arithmetic
constexpr double kMaxPower = 2.0e9;               // the bin powers saturate below 2^32

// Advances x by reference, so repeated calls on one seed give different words. The constructor
// relies on this: even seed 0 fills the state with words that are not all zero, a state the
// generator could not leave.
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The negated test sends NaN to 0 along with zero and negative powers. The ceiling lies below
// 2^32, so the cast cannot overflow.
uint32_t power_u32(double p) {
  if (!(p > 0)) return 0;
  if (p >= 4.0e9) return 4'000'000'000u;
  return static_cast<uint32_t>(std::lround(p));
}

// Position (encoder steps past the edge) and speed (steps per sample) of the mirror i
// controller samples into its turnaround from steady speed e: a rising deceleration over the
// first 30 samples, constant deceleration after, to a stop.
double turnaround_position(double i, double e) {
  const double f = -e / kDecelDivisor;
  i = std::clamp(i, 0.0, kTurnaroundHalfSamples);
  if (i < kRisingDecelSamples) return e * i + (f / 6.0) * i * i * i;
  const double n = i - kRisingDecelSamples;
  const double x30 = 30.0 * e + 4500.0 * f;
  const double v30 = e + 450.0 * f;
  return x30 + v30 * n + 15.0 * f * n * n;
}
double turnaround_speed(double i, double e) {
  const double f = -e / kDecelDivisor;
  if (i >= kTurnaroundHalfSamples) return 0.0;
  if (i < kRisingDecelSamples) return e + (f / 2.0) * i * i;
  return e + f * (30.0 * i - 450.0);
}

// The Hann window's amplitude response at `delta` bins from the line (1 at the line).
double hann(double delta) {
  const double d = std::abs(delta);
  if (d < 1e-9) return 1.0;
  if (std::abs(d - 1.0) < 1e-9) return 0.5;
  const double x = kPi * d;
  return std::sin(x) / x / (1.0 - d * d);
}

}  // namespace

// ---- Rng -----------------------------------------------------------------------------------

Rng::Rng(uint64_t seed) {
  for (auto& w : s_) w = splitmix(seed);
}

uint64_t Rng::next() {
  // The result comes from the state before the update; the exclusive-ors below depend on their
  // order, as each uses words already changed.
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
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// ---- SweepTiming ---------------------------------------------------------------------------

SweepTiming SweepTiming::from_settings(const protocol::SdlCommand& applied) {
  SweepTiming t;
  const float fps = applied.frame_rate_fps();
  t.linescan = applied.is_linescan();
  t.peaks_per_frame = sensor::peaks_per_frame(applied.req_frame_rate(), fps, applied.hfov_deg());
  t.center_steps =
      static_cast<int32_t>(std::trunc(applied.hfov_center_deg() / kEncoderStepOpticalDeg));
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
  t.period_ns = static_cast<int64_t>(std::llround(sweep_samples / kMirrorSamplesPerSecond * 1e9));
  t.half_steps =
      static_cast<int32_t>(std::trunc((applied.hfov_deg() * 0.5f) / kEncoderStepOpticalDeg));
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
    const double s = (static_cast<double>(t_ns) - mid_ns) * kMirrorSamplesPerSecond * 1e-9;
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

double SweepTiming::encoder_rate_at(int64_t t_ns, uint8_t frame_start_toggle) const {
  if (linescan || !(steps_per_sample > 0) || peaks_per_frame == 0) return 0.0;
  const double mid_ns = static_cast<double>(peaks_per_frame - 1) * kRampNs / 2.0;
  const double s = (static_cast<double>(t_ns) - mid_ns) * kMirrorSamplesPerSecond * 1e-9;
  const double speed = std::abs(s) <= half_linear_samples
                           ? steps_per_sample
                           : turnaround_speed(std::abs(s) - half_linear_samples, steps_per_sample);
  const double direction = frame_start_toggle == 1 ? 1.0 : -1.0;
  return direction * speed * kMirrorSamplesPerSecond;
}

// ---- PeakSynthesizer -----------------------------------------------------------------------

void PeakSynthesizer::configure(const sensor::SensorState& state, const SynthSettings& settings) {
  state_ = state;
  settings_ = settings;
  bandwidth_hz_ = static_cast<double>(state.sdl.ramp_bandwidth) * 1e9;
  const auto& cal = state.calibration;
  mirror_bias_mps_ = cal.doppler_calibration_mirror_bias;
  // A calibrated unit reports how far its reflection point lies from the nominal lever.
  const double offset = cal.doppler_calibration_mirror_offset;
  mirror_offset_m_ = std::abs(offset) > 1e-9 ? -kMirrorLeverM - offset : kUncalibratedMirrorOffsetM;
  const double fov = settings.elevation_fov_deg * kDegToRad;
  for (size_t beam = 0; beam < elevation_.size(); ++beam) {
    elevation_[beam] = fov / 2.0 - static_cast<double>(beam) * fov / kBeamSteps;
  }
}

double PeakSynthesizer::bin_of(double frequency_hz) {
  double bin = frequency_hz / kBinHz;
  return bin < 0 ? bin + kFftBins : bin;
}

std::optional<std::array<double, 2>> PeakSynthesizer::beat_frequencies(double range_m,
                                                                       double velocity) const {
  if (!(bandwidth_hz_ > 0)) return std::nullopt;
  // The round trip delays the echo by 2R/c; on a chirp of slope B/T that is a beat of
  // 2RB/(cT). The optical path inside the unit adds the datum offset to R.
  const double path = range_m + static_cast<double>(state_.calibration.datum_delta_x_m);
  const double f_range = 2.0 * path * bandwidth_hz_ / (kSpeedOfLight * kRampSeconds);
  const double f_doppler = 2.0 * velocity / kWavelength;
  std::array<double, 2> f{f_doppler + f_range, f_doppler - f_range};
  for (double v : f) {
    if (!(std::abs(v) >= kMinBeatHz && std::abs(v) <= kMaxBeatHz)) return std::nullopt;
  }
  return f;
}

double PeakSynthesizer::mirror_velocity(int16_t encoder, double encoder_rate) const {
  if (!settings_.mirror_doppler) return 0.0;
  // The beam meets the mirror off its axis: turning at ω, the mirror moves the reflection point
  // along the beam at ω times the point's lever arm, and the echo travels that path twice.
  const double theta = static_cast<double>(encoder) * kEncoderStepMechDeg * kDegToRad;
  const double omega = encoder_rate * kEncoderStepMechDeg * kDegToRad;  // mechanical rad/s
  const double lever = kMirrorLeverM * (std::cos(theta) - std::sin(theta)) + mirror_offset_m_;
  return mirror_bias_mps_ + 2.0 * omega * lever;
}

double PeakSynthesizer::azimuth_of(int16_t encoder) const {
  const auto& cal = state_.calibration;
  const double t = static_cast<double>(static_cast<int32_t>(encoder) - cal.encoder_azimuth_offset) *
                   kEncoderStepMechDeg;
  // The eccentricity polynomial corrects the mechanical angle (degrees); reflection doubles it.
  double ecc = 0;
  for (size_t i = cal.encoder_eccentricity_coeffs.size(); i-- > 0;) {
    ecc = ecc * t + static_cast<double>(cal.encoder_eccentricity_coeffs[i]);
  }
  return 2.0 * (t + ecc) * kDegToRad;
}

PeakRecord PeakSynthesizer::shaped(double bin, double power, double floor, uint16_t noise,
                                   Rng* rng) {
  power = std::min(power, kMaxPower);
  const double amplitude = std::sqrt(std::max(power, 0.0));
  const double k0 = std::round(bin);
  std::array<double, 5> p{};  // bins k0 − 2 … k0 + 2
  for (int i = 0; i < 5; ++i) {
    const double a = amplitude * hann(k0 + (i - 2) - bin);
    if (rng != nullptr) {
      const double s = std::sqrt(floor / 2.0);
      const double re = a + s * rng->normal(), im = s * rng->normal();
      p[i] = re * re + im * im;
    } else {
      p[i] = a * a;
    }
  }
  int c = 2;
  if (p[1] > p[c]) c = 1;
  if (p[3] > p[c]) c = 3;
  PeakRecord r;
  r.noise_mean_estimate = noise;
  r.frequency_bin = static_cast<uint16_t>(static_cast<int>(k0) + (c - 2)) & 0x0FFF;
  r.center_bin_power = std::max<uint32_t>(1, power_u32(p[c]));
  r.left_bin_power = std::max<uint32_t>(1, power_u32(p[c - 1]));
  r.right_bin_power = std::max<uint32_t>(1, power_u32(p[c + 1]));
  return r;
}

double PeakSynthesizer::noise_floor(size_t channel, size_t bin) {
  double p = 2000.0 + 40.0 * static_cast<double>(channel);
  // The largest beat frequencies of either sign (the middle of the FFT) are the noisiest.
  const double mid = (static_cast<double>(bin) - 2048.0) / 180.0;
  // Peaks at 3.5 times the base level at bin 2048.
  p *= 1.0 + 2.5 * std::exp(-mid * mid);
  // Leakage around DC.
  if (bin < 40 || bin > 4056) p *= 3.0;
  // Two spurs per channel.
  const size_t spur1 = 300 + 37 * channel, spur2 = 3700 - 41 * channel;
  // Each spur is five bins wide, 298 to 302 for channel 0. Adding 2 to bin instead of subtracting
  // it from the spur keeps the unsigned arithmetic from wrapping.
  if (bin + 2 >= spur1 && bin <= spur1 + 2) p *= 6.0;
  if (bin + 2 >= spur2 && bin <= spur2 + 2) p *= 6.0;
  return p;
}

PeakRecord PeakSynthesizer::noise_peak(Rng& rng, double floor, uint16_t noise, double snr_lo,
                                       double snr_hi) const {
  double bin = rng.uniform(3.0, 2044.0);
  if (rng.uniform() < 0.5) bin = kFftBins - bin;
  return shaped(bin, floor * rng.uniform(snr_lo, snr_hi), floor, noise);
}

PeakSynthesizer::PairGeometry PeakSynthesizer::geometry(uint8_t switch_setting, int16_t encoder,
                                                        double encoder_rate) const {
  return {azimuth_of(encoder), mirror_velocity(encoder, encoder_rate),
          static_cast<uint8_t>(2u * switch_setting)};
}

namespace {

// One return along a beam, as the truth sees it.
struct Return {
  double range = 0, velocity = 0, ground = 0, snr = 0, weight = 0;
  TruthLabel label = TruthLabel::None;
  uint16_t surface = 0;
  Vec3 normal;                             // of the face the return comes from (surfaces only)
  double plane = 0;                        // that face's offset along its normal
  std::optional<std::array<double, 2>> f;  // beat frequencies, mirror Doppler included
  bool detectable = false;
};

Vec3 rotate_z(Vec3 v, double psi) {
  const double c = std::cos(psi), s = std::sin(psi);
  return {c * v.x - s * v.y, s * v.x + c * v.y, v.z};
}

}  // namespace

bool PeakSynthesizer::channel(const Scene& scene, const PairGeometry& g, size_t ch, double t_s,
                              const SensorPose& pose, Rng& rng, PeakRecord& up, PeakRecord& down,
                              SlotTruth* truth) const {
  const auto noise = static_cast<uint16_t>(settings_.noise_mean_estimate + 16 * ch);
  const double floor = noise / kNoiseUnits;
  up = PeakRecord{noise, 0, 0, 0, 0};
  down = up;
  const Effects& fx = scene.effects();
  const EffectRates& rates = scene.rates();
  const uint8_t beam = beam_of(g.elevation_base, ch);
  const double el = elevation_[beam];
  if (truth != nullptr) {
    *truth = SlotTruth{};
    truth->azimuth_rad = static_cast<float>(g.azimuth);
    truth->elevation_rad = static_cast<float>(el);
  }
  if (!std::isfinite(g.azimuth)) return true;
  const Vec3 dir_sensor = direction_of(g.azimuth, el);
  bool invariant = scene.time_invariant_along(dir_sensor) && !fx.noise && !fx.clutter;

  // The sensor's pose in the frame-start frame: turned by ψ, moved along its turning path.
  const EgoMotion ego = scene.ego();
  const double tau = pose.since_start_s;
  const double psi = ego.yaw_rate * tau;
  Vec3 origin{}, velocity = ego.velocity;
  if (ego.any()) {
    const double w = ego.yaw_rate;
    const double a = std::abs(w) > 1e-12 ? std::sin(w * tau) / w : tau;
    const double b = std::abs(w) > 1e-12 ? (1.0 - std::cos(w * tau)) / w : 0.0;
    origin = {a * ego.velocity.x - b * ego.velocity.y, b * ego.velocity.x + a * ego.velocity.y,
              ego.velocity.z * tau};
    velocity = rotate_z(ego.velocity, psi);
  }
  const Vec3 dir = rotate_z(dir_sensor, psi);

  std::array<Return, 6> returns;
  size_t n = 0;
  const double snr1 = settings_.snr_at_1m;
  auto surface_return = [&](const Hit& h, double weight) {
    Return r;
    r.range = h.range_m;
    r.velocity = h.radial_velocity_mps;
    r.ground = h.ground_velocity_mps;
    r.weight = weight;
    r.snr = snr1 * h.reflectivity * weight / (h.range_m * h.range_m);
    r.label = h.moving ? TruthLabel::MovingObject : TruthLabel::Surface;
    r.surface = static_cast<uint16_t>(h.object + 1);
    r.normal = h.normal;
    r.plane = dot(h.normal, h.point);
    return r;
  };
  // Whether two parts of the footprint lie on one face of one object: a continuous surface,
  // however much its range changes across the footprint at grazing incidence.
  auto same_face = [](const Return& a, const Return& b) {
    return a.surface == b.surface && dot(a.normal, b.normal) > 0.999999 &&
           std::abs(a.plane - b.plane) < 1e-3;
  };

  // The beam footprint: its centre, or with mixed returns the centre and two opposite corners.
  // Sub-beams that meet the same face of a surface make one return, at the power-weighted mean
  // of their ranges and velocities: the light scattered across one continuous face is one
  // broadened line, and the up and down ramps see the same scatterers in it, so they measure the
  // same range and velocity. Only sub-beams on different surfaces (a depth edge) give separate
  // lines, which each ramp may report one of.
  std::optional<Hit> centre = scene.trace(origin, dir, t_s, pose.frame_start_s, velocity);
  bool edge = false;
  if (centre) returns[n++] = surface_return(*centre, fx.mixed ? 0.5 : 1.0);
  if (fx.mixed) {
    const double h = 0.5 * rates.footprint_deg * kDegToRad;
    for (double sgn : {1.0, -1.0}) {
      const Vec3 sub = rotate_z(direction_of(g.azimuth + sgn * h, el + sgn * h), psi);
      std::optional<Hit> hit = scene.trace(origin, sub, t_s, pose.frame_start_s, velocity);
      if (!hit) {
        if (centre) edge = true;
        continue;
      }
      Return r = surface_return(*hit, 0.25);
      bool merged = false;
      for (size_t i = 0; i < n; ++i) {
        Return& m = returns[i];
        if (same_face(m, r) || (m.surface == r.surface && std::abs(m.range - r.range) < 0.1)) {
          const double total = m.snr + r.snr;
          if (total > 0) {
            m.range = (m.range * m.snr + r.range * r.snr) / total;
            m.velocity = (m.velocity * m.snr + r.velocity * r.snr) / total;
            m.ground = (m.ground * m.snr + r.ground * r.snr) / total;
          }
          m.snr = total;
          m.weight += r.weight;
          merged = true;
          break;
        }
      }
      if (!merged && n < returns.size()) {
        returns[n++] = r;
        edge = true;
      }
    }
  }
  // Multipath: a mirroring surface sends part of the beam on; what it meets there echoes back
  // the same way and appears behind the mirror, at the length of the whole path. The light
  // meets the mirror twice, on the way out and on the way back, so the ghost's power carries
  // the mirror's specular reflectance squared.
  if (fx.multipath && centre && centre->specular > 0 && n < returns.size()) {
    const Vec3 nrm = centre->normal;
    const Vec3 reflected = dir - 2.0 * dot(dir, nrm) * nrm;
    std::optional<Hit> far =
        scene.trace(centre->point, reflected, t_s, pose.frame_start_s, {}, centre->object);
    if (far) {
      Return r;
      r.range = centre->range_m + far->range_m;
      r.ground = far->ground_velocity_mps;
      r.velocity = far->ground_velocity_mps - dot(velocity, dir);
      r.weight = 1.0;
      r.snr = snr1 * centre->specular * centre->specular * far->reflectivity *
              (fx.mixed ? 0.5 : 1.0) / (r.range * r.range);
      r.label = TruthLabel::Ghost;
      r.surface = static_cast<uint16_t>(centre->object + 1);
      returns[n++] = r;
    }
  }
  // Clutter: a drop or a dust grain in the beam within a few metres.
  if (fx.clutter && n < returns.size() && rng.uniform() < rates.clutter) {
    const double range = rng.uniform(0.3, rates.clutter_max_m);
    const double refl = std::pow(10.0, rng.uniform(-4.0, -2.5));
    const Vec3 particle{rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0),
                        -rates.clutter_fall_mps + rng.uniform(-0.5, 0.5)};
    if (!centre || range < centre->range_m) {
      Return r;
      r.range = range;
      r.ground = dot(particle, dir);
      r.velocity = dot(particle - velocity, dir);
      r.weight = 1.0;
      r.snr = snr1 * refl / (range * range);
      r.label = TruthLabel::Clutter;
      returns[n++] = r;
    }
  }

  int dominant = -1;
  bool any_detectable = false;
  for (size_t i = 0; i < n; ++i) {
    Return& r = returns[i];
    r.f = beat_frequencies(r.range, r.velocity + g.correction);
    r.detectable = r.f.has_value() && r.snr >= kDetectionSnr;
    any_detectable |= r.detectable;
  }
  for (size_t i = 0; i < n; ++i) {
    if (returns[i].detectable != any_detectable) continue;
    if (dominant < 0 || returns[i].snr > returns[dominant].snr) dominant = static_cast<int>(i);
  }

  // Each ramp reports the strongest line above the detection threshold: a return or a noise
  // peak.
  int picked[2] = {-1, -1};
  for (int ramp = 0; ramp < 2; ++ramp) {
    PeakRecord& out = ramp == 0 ? up : down;
    double best = kDetectionSnr * floor;
    for (size_t i = 0; i < n; ++i) {
      const Return& r = returns[i];
      if (!r.detectable) continue;
      PeakRecord rec =
          shaped(bin_of((*r.f)[ramp]), r.snr * floor, floor, noise, fx.noise ? &rng : nullptr);
      if (rec.center_bin_power >= best) {
        best = rec.center_bin_power;
        out = rec;
        picked[ramp] = static_cast<int>(i);
      }
    }
    const bool noise_draw = fx.noise && rng.uniform() < rates.noise_peaks;
    const bool legacy_draw = !any_detectable && settings_.noise_peak_probability > 0 &&
                             rng.uniform() < settings_.noise_peak_probability;
    if (noise_draw || legacy_draw) {
      PeakRecord rec = noise_draw ? noise_peak(rng, floor, noise, 8.9, 25.1)
                                  : noise_peak(rng, floor, noise, 15.8, 63.1);
      if (rec.center_bin_power >= best) {
        out = rec;
        picked[ramp] = -2;
      }
    }
  }
  if (!any_detectable && settings_.noise_peak_probability > 0) invariant = false;

  if (truth != nullptr && dominant >= 0) {
    const Return& d = returns[dominant];
    truth->label = d.label;
    truth->surface = d.surface;
    truth->range_m = static_cast<float>(d.range);
    truth->radial_velocity_mps = static_cast<float>(d.velocity);
    truth->ground_velocity_mps = static_cast<float>(d.ground);
    truth->snr_db = static_cast<float>(10.0 * std::log10(d.snr));
    uint8_t flags = 0;
    if (!d.detectable) flags |= truth_flags::kUndetectable;
    if (picked[0] == -2) flags |= truth_flags::kNoiseUp;
    if (picked[1] == -2) flags |= truth_flags::kNoiseDown;
    if ((picked[0] >= 0 && picked[0] != dominant) || (picked[1] >= 0 && picked[1] != dominant)) {
      flags |= truth_flags::kMixed;
    }
    if (picked[0] != dominant && picked[1] != dominant) flags |= truth_flags::kNotReported;
    if (edge) {
      flags |= truth_flags::kEdge;
      double weight = 0;
      for (size_t i = 0; i < n; ++i) {
        const Return& r = returns[i];
        if (static_cast<int>(i) == dominant || r.label == TruthLabel::Ghost ||
            r.label == TruthLabel::Clutter || r.weight <= weight) {
          continue;
        }
        weight = r.weight;
        truth->second_range_m = static_cast<float>(r.range);
      }
    }
    truth->flags = flags;
  } else if (truth != nullptr) {
    truth->flags = static_cast<uint8_t>((picked[0] == -2 ? truth_flags::kNoiseUp : 0) |
                                        (picked[1] == -2 ? truth_flags::kNoiseDown : 0));
  }
  return invariant;
}

void PeakSynthesizer::pair(const Scene& scene, uint8_t switch_setting, int16_t encoder,
                           double encoder_rate, double t_s, const SensorPose& pose, Rng& rng,
                           std::array<PeakRecord, kChannels>& up,
                           std::array<PeakRecord, kChannels>& down) const {
  const PairGeometry g = geometry(switch_setting, encoder, encoder_rate);
  for (size_t ch = 0; ch < kChannels; ++ch) {
    channel(scene, g, ch, t_s, pose, rng, up[ch], down[ch]);
  }
}

void PeakSynthesizer::covered(const MaskRams& masks, Rng& rng,
                              std::array<PeakRecord, kChannels>& out) const {
  constexpr int kCandidates = 4;
  for (size_t ch = 0; ch < kChannels; ++ch) {
    const auto noise = static_cast<uint16_t>(2048 + rng.below(64));
    double best_power = 0;
    double best_bin = 0;
    for (int i = 0; i < kCandidates; ++i) {
      const uint32_t bin = 2 + rng.below(kFftBins - 4);
      const double power =
          noise_floor(ch, bin) * masks[ch][bin] / 255.0 * std::exp(0.25 * rng.normal());
      if (power > best_power) {
        best_power = power;
        best_bin = bin + rng.uniform(-0.4, 0.4);
      }
    }
    out[ch] = best_power >= 1.0 ? shaped(best_bin, best_power, 0.0, noise)
                                : PeakRecord{noise, 0, 0, 0, 0};
  }
}

}  // namespace orvane::sim
