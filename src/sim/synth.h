// The sensor's physics as the emulator models it: frame timing and the scan mirror's sweep
// (SweepTiming), and peaks synthesised from a ground-truth scene by inverting the host's point
// arithmetic (PeakSynthesizer), so that the host's processing of the synthesised peaks recovers
// the scene.
//
// Everything here is a plain value or a const operation; the caller owns the random generator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "pipeline/dsp/mirror_velocity.h"
#include "pipeline/dsp/point_generation.h"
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

// Frame timing and mirror motion at one set of applied SDL settings.
//
// A frame starts with ramp 0 (carried by the heartbeat) and holds P ramps back to back; the
// rest of the frame period is the mirror's turnaround, with no ramps. The mirror sweeps the
// commanded field of view at constant speed and decelerates beyond either edge along the
// jerk-limited profile the host's mirror-velocity table models; the ramps are centred on the
// sweep. CW frames (toggle 0) run from the high encoder edge to the low one, CCW frames back.
// In linescan the mirror is parked at the field-of-view centre and a frame is one line.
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
};

struct SynthSettings {
  double elevation_fov_deg = 30.0;      // the host's dsp.elevation_fov_deg must match
  bool mirror_doppler = true;           // add the scan mirror's Doppler (the host removes it)
  double noise_peak_probability = 0.0;  // per channel and ramp without a return
  double snr_at_1m = 2.0e6;             // linear SNR of a reflectivity-1 surface at 1 m
  uint16_t noise_mean_estimate = 3072;  // raw; the host divides by 768
};

// Bin powers of the eight whitening-mask RAMs, one 4096-weight mask per channel.
using MaskRams = std::array<std::array<uint8_t, 4096>, kChannels>;

class PeakSynthesizer {
 public:
  // Takes everything the host will know from the heartbeat: bandwidth, calibration, mirror
  // table and bias pair are derived from `state` exactly as the host derives them.
  void configure(const sensor::SensorState& state, const SynthSettings& settings);

  // What the channels of one up/down pair share: the azimuth of the encoder count, the mirror's
  // Doppler, and the switch setting's beams.
  struct PairGeometry {
    float azimuth = 0;
    double correction = 0;
    uint8_t elevation_base = 0;
  };
  PairGeometry geometry(uint8_t switch_setting, int16_t encoder, uint8_t toggle) const;

  // The up- and down-ramp peaks of one channel of a pair: the scene's return along the beam of
  // (switch setting, channel) at time t_s. Returns true when the result is the same at every
  // time and drew nothing from `rng` (the ray misses every moving object and either hits
  // something or no noise peaks are configured), so the caller may keep and reuse it.
  bool channel(const Scene& scene, const PairGeometry& g, size_t ch, double t_s, Rng& rng,
               protocol::PeakRecord& up, protocol::PeakRecord& down) const;

  // The up- and down-ramp peaks of one pair: for each channel the beam of (switch setting,
  // channel), the azimuth of the encoder count, the scene's return at time t_s.
  void pair(const Scene& scene, uint8_t switch_setting, int16_t encoder, uint8_t toggle, double t_s,
            Rng& rng, std::array<protocol::PeakRecord, kChannels>& up,
            std::array<protocol::PeakRecord, kChannels>& down) const;

  // Peaks with the window covered: per channel the strongest of a few background-noise bins,
  // shaped by the instrument's noise spectrum and the written masks.
  void covered(const MaskRams& masks, Rng& rng,
               std::array<protocol::PeakRecord, kChannels>& out) const;

  // The up and down beat frequencies (Hz) of a return, or nothing when either falls outside
  // what the FFT can report (within 3 bins of DC or of ±125 MHz). `velocity` is the measured
  // radial velocity, mirror Doppler included.
  std::optional<std::array<double, 2>> beat_frequencies(double range_m, double velocity) const;

  // The mirror-motion velocity the host will subtract for a pair, 0 when none.
  float mirror_velocity(int16_t encoder, uint8_t toggle) const;

  // A peak record with a Gaussian line of the given amplitude centred on a fractional FFT bin.
  static protocol::PeakRecord shaped(double bin, double amplitude, uint16_t noise);
  // The fractional FFT bin of a beat frequency (negative frequencies at 2048 … 4095).
  static double bin_of(double frequency_hz);
  // The instrument's background-noise power at a bin of a channel (before whitening).
  static double noise_floor(size_t channel, size_t bin);

  const sensor::CalibrationState& calibration() const { return state_.calibration; }
  const pipeline::DspParams& params() const { return params_; }
  double bandwidth_hz() const { return bandwidth_hz_; }

 private:
  protocol::PeakRecord noise_peak(Rng& rng, uint16_t noise) const;

  sensor::SensorState state_;
  SynthSettings settings_;
  pipeline::DspParams params_;
  pipeline::MirrorVelocityLut lut_ = pipeline::MirrorVelocityLut::zero();
  pipeline::MirrorBiasPair bias_;
  double bandwidth_hz_ = 6e9;
  std::array<double, 256> elevation_{};  // per beam
};

}  // namespace orvane::sim
