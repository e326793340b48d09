/*
 * Writes whitening masks to a sensor's RAMs and, in the refining job, improves them by repeated
 * measurement. Both jobs start from the embedded mask of the box and send it through write_mask.
 * Refinement then keeps one working set of masks: each round switches the sensor to PointCloud,
 * gathers peaks from the pipeline, adjusts the set, returns to Idle and writes the set back, so
 * the next capture measures the effect of the last write. Errors travel as Result values, and the
 * outer job asks for Idle when a round fails.
 */
#include "calibration/background_noise.h"

#include <algorithm>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/logging.h"

// GCC 12 reports a mismatched operator delete for the frames of the coroutines below that await
// other coroutines (Asio allocates and frees every frame with its own matching pair; the warning
// is a known false positive of GCC's inliner on coroutine frames).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::calibration {
namespace {

constinit log::Logger kLog("halvex_client::background_noise");

using protocol::SdlState;
using sensor::SdlStatus;
// Delivers the error code as a tuple element instead of throwing, so a cancelled wait or a closed
// channel is an ordinary value to test.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Waits `d` on the job's executor; false when the wait was cancelled.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(kTuple);
  co_return !ec;
}

std::string_view state_name(SdlState s) { return protocol::sdl_state_name(s); }

// The latest heartbeat state, or the default record (heartbeat counter 0) before the first.
sensor::SensorStateRawV1 latest_state(const sensor::SharedSensorState& state) {
  // Callers therefore need no case for a missing heartbeat: before the first one, transition_to
  // sends its command with frame counter 0.
  return state.load().value_or(sensor::SensorStateRawV1{});
}

// Each peaks message holds one record per channel, so it adds one entry to every channel's lists.
// bins and powers grow together, and the same index in both belongs to the same peak.
void add_batch(NoiseCapture& capture, const pipeline::ReceiverBatch& batch) {
  for (const pipeline::ReceiverMessage& m : batch) {
    const auto* peaks = std::get_if<protocol::PeaksMessage>(&m);
    if (peaks == nullptr) continue;
    for (size_t c = 0; c < kMaskChannels; ++c) {
      const protocol::PeakRecord p = peaks->peak(c);
      ChannelPeaks& ch = capture.channels[c];
      ch.bins.push_back(p.frequency_bin);
      ch.powers.push_back(p.center_bin_power);
      // Keeps the highest estimate of the whole capture; refine_iterations later uses it to decide
      // whether the channel is usable.
      ch.max_noise = std::max<uint32_t>(ch.max_noise, p.noise_mean_estimate);
    }
    capture.peaks += kMaskChannels;
  }
}

size_t count_converged(const std::array<bool, kMaskChannels>& converged) {
  return static_cast<size_t>(std::count(converged.begin(), converged.end(), true));
}

}  // namespace

Result<const WhitenMask*> check_background_noise_preconditions(
    const std::optional<sensor::SensorStateRawV1>& raw) {
  constexpr uint8_t kHalvex30 = 4;
  // The empty optional is tested first, because the right-hand side dereferences it.
  if (!raw || sensor::ProductId::from_byte(raw->product_id).value != kHalvex30) {
    return fail(
        "background-noise calibration requires a Halvex 30 sensor (no heartbeat yet, or the "
        "device isn't a Halvex 30)");
  }
  const sensor::SensorState state = sensor::SensorState::from_raw(*raw);
  const std::string box = state.device.device_id_string();
  const WhitenMask* mask = whiten_mask(box);
  if (mask == nullptr) return fail("no embedded calibration for box '{}'", box);
  if (state.sdl.state != SdlState::Idle) {
    return fail(
        "background-noise calibration must start from Idle (sensor is {}); a bulk RAM write "
        "must not race the data stream",
        state_name(state.sdl.state));
  }
  return mask;
}

// `masks` is only a view, so the caller's array must live until this coroutine finishes. Both jobs
// await it directly with an array in their own frame. The sensor should be in Idle by then, as
// nothing here checks it.
asio::awaitable<Result<void>> write_mask(sensor::RegisterIoHandle io,
                                         std::span<const ChannelMask> masks) {
  kLog.warn(
      "background-noise mask writes will not be read-back verified: the mask RAMs are "
      "host-write-only on the current firmware, so a dropped write cannot be detected");
  for (size_t c = 0; c < masks.size(); ++c) {
    // Tested inside the loop, so the channels before the extra one are already written when this
    // fails: with nine masks, channels 0 to 7 are written and c = 8 returns the error.
    if (c >= protocol::rams::kWhiteningFilterWeights.size()) {
      co_return fail("no mask RAM for channel {}", c);
    }
    kLog.debug("writing mask channel {}", c);
    // The write gets its own copy of the bytes, since the span doesn't own them and the call
    // suspends.
    std::vector<uint8_t> data(masks[c].begin(), masks[c].end());
    auto r = co_await io.ram_write_bulk(protocol::rams::kWhiteningFilterWeights[c], 0,
                                        std::move(data), /*verify=*/false);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

// The shared pointers are taken by value so that the coroutine frame keeps the manager and the
// state alive across its waits.
asio::awaitable<Result<void>> transition_to(std::shared_ptr<sensor::SharedSdlManager> sdl,
                                            std::shared_ptr<const sensor::SharedSensorState> state,
                                            SdlState target,
                                            std::chrono::steady_clock::duration poll_interval) {
  // Configured once and reused for each attempt; a rejected configuration returns before anything
  // is sent.
  protocol::SdlCommand command;
  if (auto r =
          command.configure(target, protocol::SdlRampLength::V16_384us, 10.0f, 45.0f, 0.0f, 6.0f);
      !r) {
    co_return fail(std::move(r.error()));
  }
  for (int attempt = 1; attempt <= kTransitionAttempts; ++attempt) {
    SdlStatus status;
    {
      // The block ends the lock before the wait below. A std::mutex must be unlocked by the thread
      // that locked it, and a coroutine may resume on another one. The state is read with this
      // mutex held, so the lock order is SDL manager first, then sensor state.
      std::lock_guard lock(sdl->mutex);
      status = sdl->manager ? sdl->manager->send_orchestrated(
                                  command, latest_state(*state).heartbeat_frame_counter)
                            : SdlStatus::SendFailed;
    }
    // Runs for as long as the manager reports Pending; there is no time limit here. Without a
    // manager the status is SendFailed, so the attempts are used up without any wait.
    while (status == SdlStatus::Pending) {
      // Cancellation ends the whole transition and doesn't use up the remaining attempts.
      if (!co_await sleep_for(poll_interval)) co_return fail("SDL transition cancelled");
      const sensor::SensorStateRawV1 raw = latest_state(*state);
      std::lock_guard lock(sdl->mutex);
      status = sdl->manager ? sdl->manager->poll(raw) : SdlStatus::SendFailed;
    }
    if (status == SdlStatus::Applied) co_return Result<void>{};
    kLog.warn("SDL transition to {} failed (attempt {}/{}): {}", state_name(target), attempt,
              kTransitionAttempts, status);
  }
  co_return fail("SDL transition to {} failed after {} attempts", state_name(target),
                 kTransitionAttempts);
}

asio::awaitable<NoiseCapture> capture_background_noise(
    std::shared_ptr<pipeline::PeakDumpControl> control,
    std::chrono::steady_clock::duration duration) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto [sink, receiver] = pipeline::make_peak_dump_channel(executor);
  control->install(std::move(sink));

  NoiseCapture capture;
  for (ChannelPeaks& ch : capture.channels) {
    // 12,500 entries for each of eight channels match the limit of 100,000 peaks, so the lists
    // rarely need to grow, except when the last batch passes the limit.
    ch.bins.reserve(kCaptureInitialRoom);
    ch.powers.reserve(kCaptureInitialRoom);
  }
  asio::steady_timer deadline(executor, duration);
  // The limit is tested between batches, so the count can pass it: at 99,992 peaks, a batch with
  // three peaks messages adds 24 and ends the loop at 100,016.
  while (capture.peaks < kCapturePeakLimit) {
    // Whichever wait finishes first cancels the other. Cancelling the timer's wait doesn't move
    // its expiry, so waiting on it again still measures from the start of the capture, not from
    // the last batch.
    auto next = co_await (receiver.channel().async_receive(kTuple) || deadline.async_wait(kTuple));
    if (next.index() == 1) break;  // the capture time is up
    auto& [ec, batch] = std::get<0>(next);
    // A failed receive also counts as finishing first, hence this test. The peaks gathered so far
    // are still returned, and the caller judges whether they are enough.
    if (ec) break;
    add_batch(capture, batch);
  }
  // Reached from all three loop exits: limit, deadline and receive error.
  control->clear();
  receiver.close();  // the tee lets go of the sink at its next batch
  co_return capture;
}

asio::awaitable<Result<std::string>> run_default_background_noise(sensor::RegisterIoHandle io,
                                                                  std::string box) {
  const WhitenMask* mask = whiten_mask(box);
  if (mask == nullptr) co_return fail("no embedded calibration for box '{}'", box);
  // The embedded masks come from a model of the sensor's noise, not from measurements of each
  // sensor: say so every time one is written to real hardware.
  kLog.warn(
      "The default background-noise mask for box {} is modelled, not measured on this sensor; "
      "it is a starting point. Measure the sensor's own with refine_background_noise while the "
      "sensor's window is covered",
      box);
  kLog.info("Writing default background-noise mask for box {} ({} channels)", box, kMaskChannels);
  std::array<ChannelMask, kMaskChannels> masks;
  // The embedded mask is const and read by channel, while write_mask wants contiguous ChannelMask
  // objects, hence the copy.
  for (size_t c = 0; c < kMaskChannels; ++c) std::ranges::copy(mask->channel(c), masks[c].begin());
  if (auto r = co_await write_mask(io, masks); !r) co_return fail(std::move(r.error()));
  kLog.info("Default background-noise mask written for box {}", box);
  co_return fmt::format("default mask written ({} channels)", kMaskChannels);
}

namespace {

// The refinement iterations, from the first state change on.
asio::awaitable<Result<std::string>> refine_iterations(
    sensor::RegisterIoHandle io, std::shared_ptr<sensor::SharedSdlManager> sdl,
    std::shared_ptr<const sensor::SharedSensorState> state,
    std::shared_ptr<pipeline::PeakDumpControl> control, uint32_t iterations,
    BackgroundNoiseTiming timing, std::array<ChannelMask, kMaskChannels>& current) {
  // Lives across iterations: a converged channel keeps its mask for the rest of the run.
  std::array<bool, kMaskChannels> converged{};
  for (uint32_t k = 1; k <= iterations; ++k) {
    if (auto r = co_await transition_to(sdl, state, SdlState::PointCloud, timing.sdl_poll); !r) {
      co_return fail(std::move(r.error()));
    }
    if (!co_await sleep_for(timing.settle)) co_return fail("background-noise refine cancelled");

    const NoiseCapture capture = co_await capture_background_noise(control, timing.capture);
    // At eight peaks per message, 800 peaks are 100 peaks messages. The sensor is still in
    // PointCloud on this return; the calling job asks for Idle.
    if (capture.peaks < kMinCapturePeaks) {
      co_return fail(
          "background-noise capture collected only {} peak(s) (need at least {}); is the sensor "
          "streaming and the calibration window covered?",
          capture.peaks, kMinCapturePeaks);
    }

    for (size_t c = 0; c < kMaskChannels; ++c) {
      if (converged[c]) continue;
      const ChannelPeaks& ch = capture.channels[c];
      // The bound is exclusive: a max_noise of 1023 is skipped, 1024 is used. A skipped channel
      // keeps its mask and stays unconverged, so the next iteration tries it again and the early
      // finish can't happen before it converges.
      if (ch.bins.empty() || ch.max_noise <= kUsableNoiseAbove) {
        kLog.warn(
            "background-noise refine iter {}: channel {} has no usable noise floor (peaks={}, "
            "max_noise={}); skipping — is the window covered?",
            k, c, ch.bins.size(), ch.max_noise);
        continue;
      }
      // Starts from the mask that was active during this capture, so corrections build on each
      // other from one iteration to the next.
      RefinedChannel refined = refine_channel(current[c], ch.bins, ch.powers, ch.max_noise);
      current[c] = refined.mask;
      converged[c] = refined.converged;
    }

    // Idle must be confirmed before the write below, because a bulk RAM write must not race the
    // data stream.
    if (auto r = co_await transition_to(sdl, state, SdlState::Idle, timing.sdl_poll); !r) {
      co_return fail(std::move(r.error()));
    }
    if (auto r = co_await write_mask(io, current); !r) co_return fail(std::move(r.error()));
    const size_t n = count_converged(converged);
    kLog.info("background-noise refine iter {}/{}: {}/{} channels converged", k, iterations, n,
              kMaskChannels);
    if (n == kMaskChannels) {
      co_return fmt::format("refinement converged: all {} channels after {} iteration(s)",
                            kMaskChannels, k);
    }
  }
  co_return fmt::format("refinement finished {} iteration(s) with {}/{} channels converged",
                        iterations, count_converged(converged), kMaskChannels);
}

}  // namespace

asio::awaitable<Result<std::string>> run_refine_background_noise(
    sensor::RegisterIoHandle io, std::shared_ptr<sensor::SharedSdlManager> sdl,
    std::shared_ptr<const sensor::SharedSensorState> state,
    std::shared_ptr<pipeline::PeakDumpControl> control, std::string box, uint32_t iterations,
    BackgroundNoiseTiming timing) {
  const WhitenMask* mask = whiten_mask(box);
  if (mask == nullptr) co_return fail("no embedded calibration for box '{}'", box);
  // Owned by this frame and passed to refine_iterations by reference; the frame stays alive while
  // it awaits that call.
  std::array<ChannelMask, kMaskChannels> current;
  for (size_t c = 0; c < kMaskChannels; ++c) {
    std::ranges::copy(mask->channel(c), current[c].begin());
  }
  if (auto r = co_await write_mask(io, current); !r) co_return fail(std::move(r.error()));
  kLog.info(
      "Wrote default background-noise mask for box {}; starting refinement (up to {} "
      "iteration(s))",
      box, iterations);
  // Returns before any state change, so with zero iterations only the default mask is written.
  if (iterations == 0) {
    co_return fmt::format("refinement finished {} iteration(s) with {}/{} channels converged", 0, 0,
                          kMaskChannels);
  }

  // Held rather than returned at once, so that a failure can be followed by the request for Idle.
  // A successful run has already confirmed Idle before its last mask write.
  Result<std::string> result =
      co_await refine_iterations(io, sdl, state, control, iterations, timing, current);
  if (!result) {
    // Leave the sensor in Idle, whatever state the failure left it in.
    if (auto idle = co_await transition_to(sdl, state, SdlState::Idle, timing.sdl_poll); !idle) {
      // Only logged, so the caller receives the error that stopped the refinement, not this later
      // one.
      kLog.error("background-noise refine failed and could not restore Idle: {:#}", idle.error());
    }
  }
  co_return result;
}

}  // namespace orvane::calibration
