/*
 * Ties a client to the runtime its tasks run on and turns its asynchronous work into calls that a
 * plain thread can block in. Frames reach the caller through one subscription, made by the first
 * receive call; a frame taken from it passes, if motion is enabled, through the estimator, whose
 * latest result is kept for visitors. The subscription and the motion data have separate locks
 * that are not held together. Waits for heartbeats and SDL commands are polling loops that the
 * caller can break off. Teardown must run in order: stop the client, destroy it, then release the
 * runtime.
 */
#include "client/halvex_client_handle.h"

#include <algorithm>
#include <thread>

#include "support/logging.h"

namespace orvane::client {
namespace {

constinit log::Logger kLog("halvex_client::halvex_client_handle");

constexpr size_t kTryReceiveBuffer = 4;
constexpr std::chrono::milliseconds kHeartbeatPoll{50};
constexpr std::chrono::milliseconds kSdlPoll{10};

}  // namespace

// The runtime comes first because the client needs its executor; if the client is then refused,
// the new runtime is released on return.
Result<std::unique_ptr<HalvexClientHandle>> HalvexClientHandle::create(
    const config::HalvexConfig& config, std::size_t threads) {
  auto runtime = Runtime::create(threads);
  if (!runtime) return fail(std::move(runtime.error()).context("failed to build runtime"));
  auto client = HalvexClient::create(config, (*runtime)->executor());
  if (!client) return fail(std::move(client.error()));
  return std::unique_ptr<HalvexClientHandle>(
      new HalvexClientHandle(std::move(*runtime), std::move(*client)));
}

// The runtime is shared with its other owners, so destroying this handle ends its workers only if
// no one else still holds it. It is dereferenced at once and must not be null.
Result<std::unique_ptr<HalvexClientHandle>> HalvexClientHandle::create_on(
    const config::HalvexConfig& config, std::shared_ptr<Runtime> runtime) {
  auto client = HalvexClient::create(config, runtime->executor());
  if (!client) return fail(std::move(client.error()));
  return std::unique_ptr<HalvexClientHandle>(
      new HalvexClientHandle(std::move(runtime), std::move(*client)));
}

Result<std::unique_ptr<HalvexClientHandle>> HalvexClientHandle::create_from_capture(
    const config::HalvexConfig& config, std::filesystem::path file, pipeline::ReplayOptions options,
    std::size_t threads) {
  auto runtime = Runtime::create(threads);
  if (!runtime) return fail(std::move(runtime.error()).context("failed to build runtime"));
  auto client =
      HalvexClient::create_from_capture(config, (*runtime)->executor(), std::move(file), options);
  if (!client) return fail(std::move(client.error()));
  return std::unique_ptr<HalvexClientHandle>(
      new HalvexClientHandle(std::move(*runtime), std::move(*client)));
}

HalvexClientHandle::~HalvexClientHandle() {
  {
    std::lock_guard lock(subscription_mutex_);
    if (subscription_) {
      kLog.info("Frame subscription stats on shutdown:");
      kLog.info("  Frames received: {}", subscription_->frames_received());
      if (uint64_t dropped = subscription_->frames_dropped(); dropped > 0) {
        kLog.warn("  Frames dropped: {}", dropped);
      } else {
        kLog.info("  No frames dropped");
      }
    }
  }
  stop();
  client_.reset();
  // runtime_ goes last: when this handle is its last owner, its destructor stops the context and
  // joins the workers.
}

Result<void> HalvexClientHandle::start() { return client_->start(); }

// Harmless to repeat: a client that was not running hands back nothing, so last_run_drops_ keeps
// the counters of the run before. Otherwise the pipeline task handed back is aborted and waited
// for here.
void HalvexClientHandle::stop() {
  if (auto stopped = client_->stop()) {
    last_run_drops_ = stopped->drops;
    stopped->pipeline_task.abort();
    stopped->pipeline_task.join();
  }
}

std::optional<pipeline::SharedFrame> HalvexClientHandle::try_receive_frame() {
  return with_motion(take_frame());
}

std::optional<pipeline::SharedFrame> HalvexClientHandle::receive_frame_for(
    std::chrono::milliseconds timeout) {
  return with_motion(take_frame_for(timeout));
}

// Called once the subscription lock has been released, so a long estimate does not hold up another
// thread's receive. Without a frame, or with motion disabled, the previous result stays as it was.
std::optional<pipeline::SharedFrame> HalvexClientHandle::with_motion(
    std::optional<pipeline::SharedFrame> frame) {
  if (!frame || !motion_enabled_) return frame;
  std::lock_guard lock(motion_mutex_);
  estimator_.estimate((*frame)->points, angular_velocity_, last_motion_.result);
  last_motion_.frame_index = (*frame)->header.frame_index;
  has_motion_ = true;
  return frame;
}

// False until a first frame has been estimated. The visitor runs under motion_mutex_, so the
// record cannot change meanwhile, but the next estimate waits for it; keep the visitor short and
// copy what must outlast the call.
bool HalvexClientHandle::visit_last_motion(const std::function<void(const LastMotion&)>& f) const {
  std::lock_guard lock(motion_mutex_);
  if (!has_motion_) return false;
  f(last_motion_);
  return true;
}

void HalvexClientHandle::set_angular_velocity(std::optional<motion::Vec3> rate) {
  std::lock_guard lock(motion_mutex_);
  angular_velocity_ = rate;
}

// Subscribes on first use, so frames published before the first receive call are not seen here. A
// failed subscription is logged and looks like an empty queue to the caller; the next call tries
// again.
std::optional<pipeline::SharedFrame> HalvexClientHandle::take_frame() {
  std::lock_guard lock(subscription_mutex_);
  if (!subscription_) {
    auto subscribed = client_->subscribe_buffered(kTryReceiveBuffer);
    if (!subscribed) {
      kLog.error("failed to subscribe to frames: {:#}", subscribed.error());
      return std::nullopt;
    }
    subscription_.emplace(std::move(*subscribed));
    // Stored only after the subscription is built: the release pairs with the acquire loads in the
    // counters, which read it without the lock that a waiting receiver holds.
    subscribed_.store(true, std::memory_order_release);
  }
  return subscription_->try_recv();
}

std::optional<pipeline::SharedFrame> HalvexClientHandle::take_frame_for(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(subscription_mutex_);
  if (!subscription_) {
    // take_frame() locks the same mutex, so it is released first. Afterwards the subscription is
    // checked again, since subscribing may have failed.
    lock.unlock();
    if (auto frame = take_frame()) return frame;
    lock.lock();
    if (!subscription_) return std::nullopt;
  }
  return subscription_->recv_for(timeout);
}

std::optional<pipeline::SharedFrame> HalvexClientHandle::receive_frame_while_running(
    std::chrono::milliseconds timeout, bool& stopped, const std::function<bool()>& keep_waiting) {
  // Waiting in slices lets a stop, the end of a capture or keep_waiting be noticed within about 50
  // ms: a 120 ms timeout waits 50, 50 and 20 ms.
  constexpr std::chrono::milliseconds kSlice{50};
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // now + timeout would overflow for a timeout beyond the clock's range: no limit then.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const auto deadline = timeout >= room ? Clock::time_point::max() : now + timeout;
  stopped = false;
  std::optional<pipeline::SharedFrame> frame = take_frame();
  while (!frame) {
    if (!is_running()) {
      stopped = true;
      return std::nullopt;
    }
    // A replayed capture that reached its end has published its last frame already.
    if (client_->source_finished()) {
      // The last frame may have arrived after the empty attempt before this check, so the queue is
      // tried once more; only if it is still empty is the source reported as stopped.
      frame = take_frame();
      stopped = !frame;
      return with_motion(std::move(frame));
    }
    if (keep_waiting && !keep_waiting()) return std::nullopt;
    // Rounded up: truncating would end each slice, and so the whole wait, up to 1 ms early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    frame = take_frame_for(std::min(left, kSlice));
  }
  return with_motion(std::move(frame));
}

uint64_t HalvexClientHandle::frames_received() const {
  return subscribed_.load(std::memory_order_acquire) ? subscription_->frames_received() : 0;
}

uint64_t HalvexClientHandle::frames_dropped() const {
  return subscribed_.load(std::memory_order_acquire) ? subscription_->frames_dropped() : 0;
}

// The record is checked before the deadline, so a limit of zero still succeeds if a heartbeat is
// already there.
Result<void> HalvexClientHandle::wait_for_heartbeat(std::chrono::milliseconds limit,
                                                    const std::function<bool()>& keep_waiting) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (client_->sensor_state_raw().has_value()) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("no heartbeat from sensor within {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    if (keep_waiting && !keep_waiting()) return fail("waiting for a heartbeat was interrupted");
    std::this_thread::sleep_for(kHeartbeatPoll);
  }
}

// Has no time limit of its own. When keep_waiting ends the wait, Pending is returned and the
// command is not withdrawn.
sensor::SdlStatus HalvexClientHandle::send_sdl_blocking(const protocol::SdlCommand& command,
                                                        const std::function<bool()>& keep_waiting) {
  sensor::SdlStatus status = client_->send_sdl_orchestrated(command);
  while (status == sensor::SdlStatus::Pending) {
    if (keep_waiting && !keep_waiting()) return status;
    std::this_thread::sleep_for(kSdlPoll);
    // Polling would only answer Pending during a calibration; going round again still asks
    // keep_waiting.
    if (client_->calibration_in_progress()) continue;
    status = client_->poll_sdl();
  }
  return status;
}

Result<void> HalvexClientHandle::ensure_idle_for_calibration() {
  auto raw = client_->sensor_state_raw();
  if (raw && sensor::SdlDeviceState::from_raw(raw->sdl).state == protocol::SdlState::Idle) {
    return {};
  }
  // Idle with the sensor's current settings (the defaults before any heartbeat).
  protocol::SdlCommand idle;
  // Starts from the reported settings so that the request changes the state alone; if they cannot
  // be converted, the defaults remain.
  if (raw) {
    if (auto current = sensor::SdlDeviceState::from_raw(raw->sdl).to_sdl_command()) {
      idle = *current;
    }
  }
  if (auto set = idle.set_req_state(protocol::SdlState::Idle); !set) {
    return fail(std::move(set.error()));
  }
  sensor::SdlStatus status = send_sdl_blocking(idle);
  // An Idle status is not enough: poll_sdl() also gives it without an SDL manager, which says
  // nothing about the sensor.
  if (status != sensor::SdlStatus::Applied) {
    return fail("failed to reach Idle (SDL status: {})", status);
  }
  return {};
}

// Does not bring the sensor to Idle itself; in any other state the client refuses, so
// ensure_idle_for_calibration() comes first.
Result<std::string> HalvexClientHandle::apply_default_background_noise() {
  return client_->apply_default_background_noise();
}

Result<std::string> HalvexClientHandle::refine_background_noise(
    std::optional<uint32_t> iterations) {
  return client_->refine_background_noise(iterations);
}

}  // namespace orvane::client
