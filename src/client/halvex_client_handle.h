// HalvexClientHandle: a HalvexClient together with the runtime its tasks run on and the caller's
// frame subscription. The C and Python faces are thin layers over it.
//
// The runtime is created with the handle and destroyed with it, after the client: destroying the
// handle stops the client, aborts its tasks and joins the workers, so nothing of the client
// outlives it. By default it runs one worker thread: the data path (receiving, the pipeline and
// frame publication) runs on one strand, so a second worker adds no throughput, only hand-offs
// between the two threads (a wake-up of the other worker for most completions, about 15 % of
// the client's CPU at the sensor's rate). Several sensors each get their own worker.
//
// Several handles may share one runtime (create_on, as the fleet of src/fleet does): the runtime
// then lives until the last handle and its other owners are gone. A single handle's behaviour
// does not depend on which way it was made.
//
// Threads: one caller thread at a time for start/stop and the blocking calls (never a runtime
// worker); the queries may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/halvex_client.h"
#include "motion/ego_motion.h"
#include "pipeline/frame_subscription.h"
#include "support/runtime.h"

namespace orvane::client {

class HalvexClientHandle {
 public:
  static constexpr std::size_t kDefaultThreads = 1;
  // Builds the runtime (`threads` 0: one per core), then the client.
  static Result<std::unique_ptr<HalvexClientHandle>> create(const config::HalvexConfig& config,
                                                            std::size_t threads = kDefaultThreads);
  // The client on a runtime the caller shares with other owners (never null; its workers must
  // not be the caller's thread when the last owner lets it go).
  static Result<std::unique_ptr<HalvexClientHandle>> create_on(const config::HalvexConfig& config,
                                                               std::shared_ptr<Runtime> runtime);
  // The same for a client that replays the capture `file` (HalvexClient::create_from_capture).
  static Result<std::unique_ptr<HalvexClientHandle>> create_from_capture(
      const config::HalvexConfig& config, std::filesystem::path file,
      pipeline::ReplayOptions options, std::size_t threads = kDefaultThreads);
  HalvexClientHandle(const HalvexClientHandle&) = delete;
  HalvexClientHandle& operator=(const HalvexClientHandle&) = delete;
  // Logs the subscription's statistics (when one exists), stops the client, aborts its tasks and
  // joins the runtime.
  ~HalvexClientHandle();

  // Starts the client. The caller's frame subscription (try_receive_frame) stays: frames taken
  // after a stop and a new start come from the new run.
  Result<void> start();
  // Stops the client, aborts its pipeline task and waits for it: when stop() returns no task of
  // the run is left and its sockets are closed. Harmless when not running.
  void stop();
  // The receiver's counts of the last run, taken as stop() ended it (so they include what the
  // stop itself dropped); none before the first stop. Read on the thread that called stop().
  const std::optional<pipeline::HalvexReceiverDropsReport>& last_run_drops() const {
    return last_run_drops_;
  }
  bool is_running() const { return client_->is_running(); }
  // HalvexClient::failure() and last_error().
  std::optional<Error> failure() const { return client_->failure(); }
  std::optional<Error> last_error() const { return client_->last_error(); }

  // The next frame, never waiting. The first call subscribes with a buffer of 4 frames (before
  // start() too: nothing comes until the client runs).
  std::optional<pipeline::SharedFrame> try_receive_frame();
  // Like try_receive_frame, but waits up to `timeout` for a frame (blocks the caller).
  std::optional<pipeline::SharedFrame> receive_frame_for(std::chrono::milliseconds timeout);
  // Like receive_frame_for, but also ends the wait (within 50 ms) when the client is not running
  // or stops running meanwhile (a stream failure, a signal, stop() on another thread), and once
  // a client made from a capture has replayed it to its end and every frame was taken.
  // `stopped` tells which: true when nothing came because the client was not running. A timeout
  // beyond the clock's range (milliseconds::max()) waits without limit. `keep_waiting`, when
  // given, is asked every 50 ms and ends the wait (with nothing) when it returns false: a Python
  // face checks for Ctrl+C there.
  std::optional<pipeline::SharedFrame> receive_frame_while_running(
      std::chrono::milliseconds timeout, bool& stopped,
      const std::function<bool()>& keep_waiting = {});
  // The ego motion of the latest frame taken through the three calls above, computed on the
  // taking thread as each frame is taken (about 0.3 ms for a full frame) while the
  // configuration's motion.enabled is on. Any thread.
  struct LastMotion {
    uint32_t frame_index = 0;
    motion::MotionResult result;  // arrays in the order of that frame's points
  };
  // Calls f(last) under the motion lock and returns true; false (without calling f) when motion
  // is off or no frame has been taken yet.
  bool visit_last_motion(const std::function<void(const LastMotion&)>& f) const;
  // The angular velocity (rad/s, sensor frame, from an IMU) used for every frame taken from now
  // on; none: unknown (the estimate then assumes no rotation within a frame). Any thread.
  void set_angular_velocity(std::optional<motion::Vec3> rate);

  // Frames taken and frames the subscription dropped because the caller was too slow. Any
  // thread, also while another waits in receive_frame_for.
  uint64_t frames_received() const;
  uint64_t frames_dropped() const;

  // Polls the sensor state every 50 ms until a heartbeat has been seen; fails after `limit` with
  // "no heartbeat from sensor within 10s". `keep_waiting`, when given, is asked between polls and
  // ends the wait early (with an error) when it returns false: a Python face checks for Ctrl+C
  // there.
  Result<void> wait_for_heartbeat(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                  const std::function<bool()>& keep_waiting = {});

  std::optional<sensor::SensorStateRawV1> sensor_state_raw() const {
    return client_->sensor_state_raw();
  }
  sensor::SensorState sensor_state() const { return client_->sensor_state(); }
  sensor::TimeSyncState time_sync_state() const { return client_->time_sync_state(); }

  sensor::SdlStatus send_sdl(const protocol::SdlCommand& command) {
    return client_->send_sdl_orchestrated(command);
  }
  sensor::SdlStatus poll_sdl() { return client_->poll_sdl(); }
  // Sends, then polls every 10 ms until the status is final (the SDL manager's time-out bounds
  // the wait). `keep_waiting` as above; when it ends the wait the last status is returned.
  sensor::SdlStatus send_sdl_blocking(const protocol::SdlCommand& command,
                                      const std::function<bool()>& keep_waiting = {});

  Result<void> start_peak_dump(const std::filesystem::path& path, bool add_timestamp,
                               std::optional<uint64_t> max_frames,
                               std::optional<uint64_t> max_peaks) {
    return client_->start_peak_dump(path, add_timestamp, max_frames, max_peaks);
  }
  void stop_peak_dump() { client_->stop_peak_dump(); }
  bool is_peak_dumping() const { return client_->is_peak_dumping(); }

  // Drives the sensor to Idle (if it is not there) and waits for it: "failed to reach Idle (SDL
  // status: {})" otherwise.
  Result<void> ensure_idle_for_calibration();
  // The calibration jobs; their errors carry "background-noise calibration (default|refine): ".
  Result<std::string> apply_default_background_noise();
  Result<std::string> refine_background_noise(std::optional<uint32_t> iterations = std::nullopt);

  HalvexClient& client() { return *client_; }
  const HalvexClient& client() const { return *client_; }

 private:
  HalvexClientHandle(std::shared_ptr<Runtime> runtime, std::unique_ptr<HalvexClient> client)
      : runtime_(std::move(runtime)),
        client_(std::move(client)),
        motion_enabled_(client_->config().motion.enabled),
        estimator_(client_->config().motion) {}

  // The receive calls without the ego-motion step.
  std::optional<pipeline::SharedFrame> take_frame();
  std::optional<pipeline::SharedFrame> take_frame_for(std::chrono::milliseconds timeout);
  // Estimates the ego motion of a frame just taken (when enabled) and passes it on.
  std::optional<pipeline::SharedFrame> with_motion(std::optional<pipeline::SharedFrame> frame);

  // Declared in teardown order reversed: the client goes first, then the subscription's
  // statistics, then this handle's share of the runtime.
  std::shared_ptr<Runtime> runtime_;
  mutable std::mutex subscription_mutex_;
  std::optional<pipeline::FrameSubscription> subscription_;
  // Set once subscription_ exists (it is never reset): its counters are atomics, read without
  // subscription_mutex_, which a waiting receive_frame_for holds.
  std::atomic<bool> subscribed_{false};
  std::unique_ptr<HalvexClient> client_;
  // The ego motion of the latest frame taken; under motion_mutex_.
  const bool motion_enabled_;
  mutable std::mutex motion_mutex_;
  motion::EgoMotionEstimator estimator_;
  std::optional<pipeline::HalvexReceiverDropsReport> last_run_drops_;
  std::optional<motion::Vec3> angular_velocity_;
  bool has_motion_ = false;
  LastMotion last_motion_;
};

}  // namespace orvane::client
