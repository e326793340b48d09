// HalvexClient's background-noise calibration entry points: the preconditions, the in-progress
// flag, and running a job on the runtime while the caller's thread waits for its result.
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "calibration/background_noise.h"
#include "calibration/whiten_mask.h"
#include "client/halvex_client.h"
#include "peakdump/peak_dump_session.h"
#include "support/logging.h"

namespace orvane::client {
namespace {

constinit log::Logger kLog("halvex_client::halvex_client");

bool is_halvex_30(const sensor::SensorStateRawV1& raw) {
  // Products 1 ... 4 are the Halvex 30 family ("HVX-30-nnn").
  const uint8_t product = sensor::ProductId::from_byte(raw.product_id).value;
  return product >= 1 && product <= 4;
}

// Clears the in-progress flag however the job ends.
struct ClearOnExit {
  // Held by reference, so the flag has to outlive the guard; the client owns it through a
  // shared_ptr and run_calibration finishes inside the client's own call.
  std::atomic<bool>& flag;
  ~ClearOnExit() { flag.store(false); }
};

}  // namespace

// Gives the first unmet condition as the error and changes nothing. The answer is only a snapshot:
// the client can stop right after it, which is why run_calibration looks up the register I/O actor
// again.
Result<void> HalvexClient::check_calibration_preconditions(CalibrationJob job) const {
  if (config_.observer_only) {
    return fail(
        "background-noise calibration is unavailable in observer-only mode (no FPGA "
        "register IO)");
  }
  // One heartbeat record feeds the product, box and SDL state checks below, so the three cannot
  // disagree because a newer heartbeat arrived in between.
  const auto raw = sensor_state_->load();
  if (!raw || !is_halvex_30(*raw)) {
    return fail(
        "background-noise calibration requires a Halvex 30 sensor (no heartbeat yet, or "
        "the device isn't a Halvex 30)");
  }
  const auto state = sensor::SensorState::from_raw(*raw);
  const std::string box = state.device.device_id_string();
  if (calibration::whiten_mask(box) == nullptr)
    return fail("no embedded calibration for box '{}'", box);
  if (state.sdl.state != protocol::SdlState::Idle) {
    return fail(
        "background-noise calibration must start from Idle (sensor is {}); a bulk RAM "
        "write must not race the data stream",
        protocol::sdl_state_name(state.sdl.state));
  }
  if (!register_io()) return fail("register-IO actor not running; call start() first");
  // The default job is not given the SDL manager, the sensor state or the peak-dump control, so it
  // skips these checks. Refine is handed peak_dump_control_, whose slot an active dump already
  // occupies.
  if (job == CalibrationJob::kRefine) {
    if (!pipeline_running()) {
      return fail(
          "background-noise refine requires the data pipeline to be running; call "
          "start() first");
    }
    if (is_peak_dumping()) {
      return fail(
          "background-noise refine cannot run while a peak dump is active; stop the "
          "dump first");
    }
  }
  return {};
}

Result<std::string> HalvexClient::run_calibration(CalibrationJob job,
                                                  std::optional<uint32_t> iterations) {
  const char* context = job == CalibrationJob::kDefault ? "background-noise calibration (default)"
                                                        : "background-noise calibration (refine)";
  if (auto ready = check_calibration_preconditions(job); !ready) {
    return fail(std::move(ready.error()).context(context));
  }
  if (calibration_in_progress_->exchange(true)) {
    return fail(Error("a background-noise calibration is already in progress").context(context));
  }
  ClearOnExit clear{*calibration_in_progress_};

  std::optional<sensor::RegisterIoHandle> io = register_io();
  if (!io) return fail(Error("register-IO actor not running; call start() first").context(context));
  const std::string box = sensor_state().device.device_id_string();
  asio::awaitable<Result<std::string>> task =
      job == CalibrationJob::kDefault
          ? calibration::run_default_background_noise(*io, box)
          : calibration::run_refine_background_noise(
                *io, sdl_, sensor_state_, peak_dump_control_, box,
                iterations.value_or(calibration::kDefaultRefineIterations));
  // On a strand of its own, as every task of the client: the job awaits two operations at once
  // (a reply or the actor's end, a block or its deadline), and on a runtime of several workers
  // (a fleet's) their completions would otherwise cancel each other from two threads.
  std::future<Result<std::string>> done =
      asio::co_spawn(asio::make_strand(runtime_), std::move(task), asio::use_future);
  Result<std::string> result = done.get();
  if (!result) return fail(std::move(result.error()).context(context));
  kLog.info("{}: {}", context, *result);
  return result;
}

Result<std::string> HalvexClient::apply_default_background_noise() {
  return run_calibration(CalibrationJob::kDefault, std::nullopt);
}

Result<std::string> HalvexClient::refine_background_noise(std::optional<uint32_t> iterations) {
  return run_calibration(CalibrationJob::kRefine, iterations);
}

}  // namespace orvane::client
