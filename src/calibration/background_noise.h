// Background-noise calibration: writes a sensor's factory whitening mask, or writes it and then
// refines it from captures taken while the sensor's window is covered (so that everything the
// sensor detects is its own background noise).
//
// Both jobs are awaitables for the client's runtime; the caller's thread blocks on their result.
// They return the result message, or an error whose message is one of the texts below (the
// client adds "background-noise calibration (default|refine): {}"). The client checks the
// preconditions and holds the in-progress flag; check_background_noise_preconditions() does the
// checks that need the sensor state.
//
// Refinement, per iteration: PointCloud → settle → capture through the pipeline's peak-dump tee
// (until `capture` has passed or kCapturePeakLimit peaks were counted) → refine_channel() for
// every channel not yet converged that has a usable noise floor → Idle → write all eight masks.
// It ends early once all channels have converged; after any failure past the first state change
// it asks for Idle again.
//
// Threads: the jobs run on the runtime and take the SDL manager's lock only for single calls
// (never across a wait); the sensor state is read under its own lock; the peak-dump control is
// used from the job while the pipeline task reads it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "calibration/whiten_mask.h"
#include "pipeline/peak_dump_tee.h"
#include "protocol/sdl.h"
#include "sensor/register_io.h"
#include "sensor/shared_sdl.h"
#include "sensor/shared_sensor_state.h"
#include "support/error.h"

namespace orvane::calibration {

inline constexpr uint32_t kDefaultRefineIterations = 5;
inline constexpr uint64_t kCapturePeakLimit = 100'000;
inline constexpr uint64_t kMinCapturePeaks = 800;
inline constexpr size_t kCaptureInitialRoom = 12'500;
inline constexpr uint32_t kUsableNoiseAbove = 1023;
inline constexpr int kTransitionAttempts = 3;

// The waits of a refinement; tests shorten them.
struct BackgroundNoiseTiming {
  std::chrono::steady_clock::duration settle = std::chrono::seconds(1);
  std::chrono::steady_clock::duration capture = std::chrono::seconds(10);
  std::chrono::steady_clock::duration sdl_poll = std::chrono::milliseconds(50);
};

// The checks that need the latest sensor state (absent before the first heartbeat), in order:
// a Halvex 30 ("background-noise calibration requires a Halvex 30 sensor (no heartbeat yet, or
// the device isn't a Halvex 30)"), an embedded mask for its box ("no embedded calibration for
// box '{}'"), and the Idle state ("background-noise calibration must start from Idle (sensor is
// {}); a bulk RAM write must not race the data stream"). Returns the box's mask.
Result<const WhitenMask*> check_background_noise_preconditions(
    const std::optional<sensor::SensorStateRawV1>& raw);

// Writes channel c of `masks` to its mask RAM (whitening_filter_weights_c) with one bulk write
// each, channels in order, without read-back (the RAMs are write-only). More than eight
// channels fail with "no mask RAM for channel {}" at the first extra one; the first failed
// write ends it with that error.
asio::awaitable<Result<void>> write_mask(sensor::RegisterIoHandle io,
                                         std::span<const ChannelMask> masks);

// Requests `target` through the SDL manager (10 fps, 45°, centre 0, 6.0 GHz, 16.384 µs ramps)
// and polls it every `poll_interval` until it is confirmed; up to kTransitionAttempts attempts
// ("SDL transition to {} failed after {} attempts").
asio::awaitable<Result<void>> transition_to(
    std::shared_ptr<sensor::SharedSdlManager> sdl,
    std::shared_ptr<const sensor::SharedSensorState> state, protocol::SdlState target,
    std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(50));

// The peaks of one channel captured for refinement.
struct ChannelPeaks {
  std::vector<uint16_t> bins;
  std::vector<uint32_t> powers;
  uint32_t max_noise = 0;
};

struct NoiseCapture {
  std::array<ChannelPeaks, kMaskChannels> channels;
  uint64_t peaks = 0;  // 8 per peaks message
};

// Installs a sink into `control`, collects every peaks message the pipeline sees until
// `duration` has passed or kCapturePeakLimit peaks were counted (checked after each batch), then
// clears the control and closes the sink. Heartbeats are ignored.
asio::awaitable<NoiseCapture> capture_background_noise(
    std::shared_ptr<pipeline::PeakDumpControl> control,
    std::chrono::steady_clock::duration duration);

// Writes the box's factory mask. Result: "default mask written (8 channels)".
asio::awaitable<Result<std::string>> run_default_background_noise(sensor::RegisterIoHandle io,
                                                                  std::string box);

// Writes the box's factory mask, then refines it for up to `iterations` iterations. Result:
// "refinement converged: all 8 channels after {} iteration(s)" or "refinement finished {}
// iteration(s) with {}/8 channels converged".
asio::awaitable<Result<std::string>> run_refine_background_noise(
    sensor::RegisterIoHandle io, std::shared_ptr<sensor::SharedSdlManager> sdl,
    std::shared_ptr<const sensor::SharedSensorState> state,
    std::shared_ptr<pipeline::PeakDumpControl> control, std::string box,
    uint32_t iterations = kDefaultRefineIterations, BackgroundNoiseTiming timing = {});

}  // namespace orvane::calibration
