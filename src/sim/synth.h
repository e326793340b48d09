// The sensor's physics as the emulator models it, written from the sensor's side: frame timing
// and the scan mirror's sweep (SweepTiming), and peaks synthesised from a ground-truth scene
// (PeakSynthesizer). A return at range R with radial velocity v on a chirp of bandwidth B over
// one ramp of T = 16.384 µs beats at f_R = 2 (R + datum) B / (c T) for the range and
// f_D = 2 v / λ for the Doppler (λ = 1550 nm): the up ramp sees f_D + f_R, the down ramp
// f_D − f_R. The mirror's rotation lengthens or shortens the beam path and adds its own Doppler.
// The 250 MS/s complex samples of a ramp pass a Hann window and a 4096-point FFT; the firmware
// reports, per channel and ramp, the strongest bin above its detection threshold with the
// powers of its two neighbours. Nothing here uses the host's arithmetic: the host's processing
// of these peaks must recover the scene by its own means.
//
// Everything here is a plain value or a const operation; the caller owns the random generator.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/payloads.h"
#include "protocol/sdl.h"
#include "sensor/sensor_state.h"
#include "sim/scene.h"

namespace orvane::sim {

// A small, fast generator (xoshiro256**) for noise and fault decisions; deterministic per seed.
class Rng {
 public:
  explicit Rng(uint64_t seed = 1);
  uint64_t next();
  double uniform();                    // [0, 1)
  double uniform(double a, double b);  // [a, b)
  double normal();                     // standard normal
  uint32_t below(uint32_t n);          // [0, n)

 private:
  std::array<uint64_t, 4> s_{};
};

inline constexpr int64_t kRampNs = 16384;  // one ramp of 16.384 µs
inline constexpr size_t kChannels = 8;
inline constexpr uint32_t kRampsPerColumn = 32;  // 16 up/down pairs, one per switch setting
inline constexpr uint32_t kSwitchSettings = 16;

// The sensor's optics and sampling.
namespace optics {
inline constexpr double kSpeedOfLight = 299'792'458.0;  // m/s
inline constexpr double kWavelength = 1.55e-6;          // m
inline constexpr double kRampSeconds = 16.384e-6;       // 4096 samples
inline constexpr double kSampleRate = 250e6;            // complex samples per second
inline constexpr int kFftBins = 4096;
inline constexpr double kBinHz = kSampleRate / kFftBins;
// The firmware reports the noise floor of a bin times this in `noise_mean_estimate`.
inline constexpr double kNoiseUnits = 768.0;
// Beat frequencies the firmware can report: clear of the DC bins and of the anti-alias edge.
inline constexpr double kMinBeatHz = 3.0 * kBinHz;
inline constexpr double kMaxBeatHz = 2044.0 * kBinHz;
// A peak must stand this far (linear power ratio) above the noise floor to be reported: 9 dB.
inline constexpr double kDetectionSnr = 7.943;
// The scan mirror: controller samples per second, encoder resolution (mechanical), the
// jerk-limited turnaround (samples of rising deceleration, deceleration divisor, samples to a
// stop), and the distance of the beam's reflection point from the rotation axis with the
// offset of an uncalibrated unit.
inline constexpr double kMirrorSamplesPerSecond = 30500.0;
inline constexpr double kEncoderStepMechDeg = 0.001;
inline constexpr double kRisingDecelSamples = 30.0;
inline constexpr double kDecelDivisor = 4110.0;
inline constexpr double kTurnaroundHalfSamples = 152.0;
inline constexpr double kMirrorLeverM = 0.011384419;
inline constexpr double kUncalibratedMirrorOffsetM = -0.01488442;
// Vertical fan: beam b of 255 points at F/2 − b·F/254 for a field of view F.
inline constexpr int kBeamSteps = 254;
}  // namespace optics

// Frame timing and mirror motion at one set of applied SDL settings.
//
// A frame starts with ramp 0 (carried by the heartbeat) and holds P ramps back to back; the
// rest of the frame period is the mirror's turnaround, with no ramps. The mirror sweeps the
// commanded field of view at constant speed and decelerates beyond either edge along a
// jerk-limited profile; the ramps are centred on the sweep. CW frames (toggle 0) run from the
// high encoder edge to the low one, CCW frames back. In linescan the mirror is parked at the
// field-of-view centre and a frame is one line.
struct SweepTiming {
  uint32_t peaks_per_frame = 0;  // P
  int64_t period_ns = 100'000'000;
  bool linescan = false;
  int32_t center_steps = 0;        // encoder count of the field-of-view centre
  int32_t half_steps = 0;          // encoder steps from the centre to either edge
  double steps_per_sample = 0;     // steady mirror speed, encoder steps per controller sample
  double half_linear_samples = 0;  // controller samples from the centre to either edge

  // The timing of the applied settings (frame rate, HFOV, centre) of a readback. Settings the
  // firmware would not apply (a zero frame rate) give P = 0 and a 100 ms period.
  static SweepTiming from_settings(const protocol::SdlCommand& applied);

  // The encoder count latched by the ramp that starts `t_ns` after ramp 0.
  int16_t encoder_at(int64_t t_ns, uint8_t frame_start_toggle) const;
  // The mirror's angular velocity then: encoder steps per second, signed (counts rising > 0).
  double encoder_rate_at(int64_t t_ns, uint8_t frame_start_toggle) const;
};

struct SynthSettings {
  double elevation_fov_deg = 30.0;      // the host's dsp.elevation_fov_deg must match
  bool mirror_doppler = true;           // add the scan mirror's Doppler (the host removes it)
  double noise_peak_probability = 0.0;  // per channel and ramp without a return
  double snr_at_1m = 2.0e6;             // linear SNR of a reflectivity-1 surface at 1 m
  uint16_t noise_mean_estimate = 3072;  // raw noise floor estimate of channel 0
};

// Bin powers of the eight whitening-mask RAMs, one 4096-weight mask per channel.
using MaskRams = std::array<std::array<uint8_t, 4096>, kChannels>;

// What the truth says of one point slot (column × line × channel): the return that dominates
// the beam, and how the reported peaks relate to it.
enum class TruthLabel : uint8_t { None = 0, Surface = 1, MovingObject = 2, Ghost = 3, Clutter = 4 };
namespace truth_flags {
inline constexpr uint8_t kMixed = 1;         // up and down peaks came from different returns
inline constexpr uint8_t kUndetectable = 2;  // the return lies under the threshold or out of band
inline constexpr uint8_t kNoiseUp = 4;       // a noise peak was reported on the up ramp
inline constexpr uint8_t kNoiseDown = 8;     // … on the down ramp
inline constexpr uint8_t kEdge = 16;         // the beam footprint straddles a depth edge
inline constexpr uint8_t kNotReported = 32;  // the return's peak was reported on neither ramp
}  // namespace truth_flags

struct SlotTruth {
  TruthLabel label = TruthLabel::None;
  uint8_t flags = 0;
  uint16_t surface = 0;  // scene object index + 1; 0 for none and clutter
  float range_m = NAN;
  float radial_velocity_mps = NAN;  // relative to the moving sensor, mirror Doppler excluded
  float ground_velocity_mps = NAN;  // the return's own velocity over ground along the beam
  float snr_db = -INFINITY;         // mean SNR of the return's peak
  float azimuth_rad = 0, elevation_rad = 0;
  float second_range_m = NAN;  // at a depth edge: the range of the other surface
};

// Where the sensor is during a frame: time since the frame start and the frame start's time.
struct SensorPose {
  double frame_start_s = 0;
  double since_start_s = 0;
};

class PeakSynthesizer {
 public:
  // Takes the sensor's own settings and calibration from `state` (what its heartbeat reports).
  void configure(const sensor::SensorState& state, const SynthSettings& settings);

  // What the channels of one up/down pair share: the beams' azimuth, the mirror's Doppler and
  // the switch setting.
  struct PairGeometry {
    double azimuth = 0;
    double correction = 0;  // m/s the mirror's motion adds to every return of the pair
    uint8_t elevation_base = 0;
  };
  // The geometry at an encoder count; `encoder_rate` is the mirror's speed in encoder steps per
  // second (SweepTiming::encoder_rate_at).
  PairGeometry geometry(uint8_t switch_setting, int16_t encoder, double encoder_rate) const;

  // The up- and down-ramp peaks of one channel of a pair: the scene's returns along the beam of
  // (switch setting, channel) at time t_s, and what the truth says of the slot. Returns true
  // when the result is the same at every time and drew nothing from `rng` (nothing moves across
  // the beam and no random effect is on), so the caller may keep and reuse it.
  bool channel(const Scene& scene, const PairGeometry& g, size_t ch, double t_s,
               const SensorPose& pose, Rng& rng, protocol::PeakRecord& up,
               protocol::PeakRecord& down, SlotTruth* truth = nullptr) const;

  // The up- and down-ramp peaks of one pair, channel after channel.
  void pair(const Scene& scene, uint8_t switch_setting, int16_t encoder, double encoder_rate,
            double t_s, const SensorPose& pose, Rng& rng,
            std::array<protocol::PeakRecord, kChannels>& up,
            std::array<protocol::PeakRecord, kChannels>& down) const;

  // Peaks with the window covered: per channel the strongest of a few background-noise bins,
  // shaped by the instrument's noise spectrum and the written masks.
  void covered(const MaskRams& masks, Rng& rng,
               std::array<protocol::PeakRecord, kChannels>& out) const;

  // The up and down beat frequencies (Hz) of a return, or nothing when either falls outside
  // what the FFT can report. `velocity` is the measured radial velocity, mirror Doppler
  // included.
  std::optional<std::array<double, 2>> beat_frequencies(double range_m, double velocity) const;

  // The radial velocity the scan mirror's rotation adds to a return at an encoder count, with
  // the mirror turning at `encoder_rate` steps per second (0 with mirror Doppler off).
  double mirror_velocity(int16_t encoder, double encoder_rate) const;

  // The optical azimuth (rad) of an encoder count, through the mirror's eccentricity.
  double azimuth_of(int16_t encoder) const;
  // The elevation (rad) of a beam.
  double elevation_of(uint8_t beam) const { return elevation_[beam]; }
  static uint8_t beam_of(uint8_t elevation_base, size_t channel) {
    return static_cast<uint8_t>((elevation_base + 32 * channel) & 0xFF);
  }

  // A peak record of a spectral line of linear power `power` (noise floor units × noise) at a
  // fractional FFT bin, through the Hann window; with `rng`, thermal noise of power `floor` is
  // added to every bin and the strongest bin near the line becomes the centre.
  static protocol::PeakRecord shaped(double bin, double power, double floor, uint16_t noise,
                                     Rng* rng = nullptr);
  // The fractional FFT bin of a beat frequency (negative frequencies at 2048 … 4095).
  static double bin_of(double frequency_hz);
  // The instrument's background-noise power at a bin of a channel (before whitening).
  static double noise_floor(size_t channel, size_t bin);

  const sensor::CalibrationState& calibration() const { return state_.calibration; }
  double bandwidth_hz() const { return bandwidth_hz_; }

 private:
  protocol::PeakRecord noise_peak(Rng& rng, double floor, uint16_t noise, double snr_lo,
                                  double snr_hi) const;

  sensor::SensorState state_;
  SynthSettings settings_;
  double bandwidth_hz_ = 6e9;
  double mirror_bias_mps_ = 0, mirror_offset_m_ = optics::kUncalibratedMirrorOffsetM;
  std::array<double, 256> elevation_{};  // per beam
};

}  // namespace orvane::sim
