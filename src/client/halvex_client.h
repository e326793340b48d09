// HalvexClient: one sensor, from configuration to frames.
//
// A client is created from a validated HalvexConfig and started on an Asio runtime (the handle
// in halvex_client_handle.h owns the runtime). start() builds the pipeline stages, the batch
// channel, the pipeline task and the stream receiver, and, unless the client is observer-only,
// the register I/O actor, the push-destination write, the SDL manager, the time-sync task and the
// comms-health task. stop() takes all of it down again, waiting for each task it ends (when it
// returns, the stream and command sockets are closed and the signal watch is gone), and hands
// back the pipeline task (its owner aborts and joins it) with the receiver's drops report;
// start() may then be called again, and binds the stream port alone.
//
// Running means: the pipeline task exists and has not ended, the client's shutdown flag is
// clear, and the latest shutdown handler has seen no termination signal. The pipeline task ends
// on its own when the stream receiver fails (its channel closes): the client then no longer
// runs, and failure() / last_error() say why.
//
// Frame subscriptions belong to the client, not to one run of the pipeline: a subscription made
// before start() receives frames once the client runs, and subscriptions stay across stop() and
// start().
//
// Threads: start(), stop() and the peak-dump and calibration entry points are called from one
// caller thread at a time (never from a runtime worker: stop() and the calibration wait for
// tasks). The query functions may be called from any thread; they copy shared records under
// their locks and never wait for a task. The tasks run on the runtime's workers and share with
// the caller only the records below, each behind its own lock or atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "config/halvex_config.h"
#include "pipeline/frame_subscription.h"
#include "pipeline/halvex_receiver.h"
#include "pipeline/points_pipeline.h"
#include "protocol/sdl.h"
#include "sensor/comms_monitor.h"
#include "sensor/register_io.h"
#include "sensor/sdl_status.h"
#include "sensor/sensor_state.h"
#include "sensor/shared_sdl.h"
#include "sensor/shared_sensor_state.h"
#include "sensor/shared_state.h"
#include "sensor/task.h"
#include "sensor/time_sync.h"
#include "support/error.h"
#include "support/shutdown_handler.h"

namespace orvane::peakdump {
class PeakDumpSession;
}  // namespace orvane::peakdump

namespace orvane::pipeline {
class PeakDumpControl;
}

namespace orvane::client {

// What stop() hands back: the pipeline task (destroying or aborting it ends the task) and the
// receiver's counters at the moment it was dropped.
struct ClientStopResult {
  pipeline::PointsPipelineTask pipeline_task;
  pipeline::HalvexReceiverDropsReport drops;
};

class HalvexClient {
 public:
  // Logs "Creating HalvexClient with config: {debug form}", validates the configuration and
  // creates the shared records. Starts nothing and opens no socket. Tasks will run on `runtime`.
  static Result<std::unique_ptr<HalvexClient>> create(const config::HalvexConfig& config,
                                                      asio::any_io_executor runtime);
  // A client whose stream comes from the capture `file` (pcapng or pcap) instead of a sensor:
  // each start replays it (HalvexReceiver::start_replay_task) through the same receiver
  // handling and pipeline, as an observer (nothing is sent anywhere; observer_only is set).
  static Result<std::unique_ptr<HalvexClient>> create_from_capture(
      const config::HalvexConfig& config, asio::any_io_executor runtime, std::filesystem::path file,
      pipeline::ReplayOptions options);
  // A client made from a capture has replayed it to its end and processed every datagram (with
  // loop: never). Any thread.
  bool source_finished() const;
  HalvexClient(const HalvexClient&) = delete;
  HalvexClient& operator=(const HalvexClient&) = delete;
  // Stops a running client; its pipeline task is aborted and waited for.
  ~HalvexClient();

  // Fails with "Client is already running" while running. A client whose run ended on its own
  // (a stream failure or a termination signal) is stopped first and started again.
  Result<void> start();
  // Nothing when the client was not running. Blocks until the tasks it ends have ended.
  std::optional<ClientStopResult> stop();
  bool is_running() const;

  // A new frame subscription with a buffer of `capacity` frames, started or not. Fails only for
  // capacity 0. `on_ready`: the subscription's ready hook (frame_subscription.h), called on a
  // runtime worker for every frame queued.
  Result<pipeline::FrameSubscription> subscribe_buffered(size_t capacity,
                                                         std::function<void()> on_ready = {});

  // The error that ended the running client on its own (the stream receiver's socket failed),
  // while it is still started; nothing otherwise.
  std::optional<Error> failure() const;
  // failure(), else the error the last stop() found had ended the client, else the error of the
  // latest failed start(); nothing after a successful start() that has not failed since.
  std::optional<Error> last_error() const;

  // The latest heartbeat's record; nothing before the first heartbeat.
  std::optional<sensor::SensorStateRawV1> sensor_state_raw() const;
  // Its conversion to physical units; the conversion of the default record before the first
  // heartbeat.
  sensor::SensorState sensor_state() const;
  sensor::TimeSyncState time_sync_state() const;
  sensor::CommsHealth comms_health() const;

  // SDL commands (the caller's side). send_sdl_orchestrated refuses, without sending, while a
  // background-noise calibration runs (PreviousCommandPending), in observer-only mode
  // (ObserverOnly) and before start (SendFailed).
  sensor::SdlStatus send_sdl_orchestrated(const protocol::SdlCommand& command);
  // Pending while a calibration runs, Idle without an SDL manager (observer-only or not
  // started), otherwise the manager's poll with the latest heartbeat.
  sensor::SdlStatus poll_sdl();

  // Peak dump: a CSV of every raw peak, from one frame boundary to another.
  Result<void> start_peak_dump(const std::filesystem::path& path, bool add_timestamp,
                               std::optional<uint64_t> max_frames,
                               std::optional<uint64_t> max_peaks);
  void stop_peak_dump();
  bool is_peak_dumping() const;

  // Background-noise calibration. Each blocks the caller until the job ends; the job runs on the
  // runtime. The result is the job's summary text.
  Result<std::string> apply_default_background_noise();
  Result<std::string> refine_background_noise(std::optional<uint32_t> iterations);
  bool calibration_in_progress() const { return calibration_in_progress_->load(); }

  const config::HalvexConfig& config() const { return config_; }
  const asio::any_io_executor& runtime() const { return runtime_; }
  // The receiver's counters so far (zeros when not running).
  pipeline::HalvexReceiverDropsReport drops_report() const;
  // Every datagram the stream receiver reads also goes to `tap` (null: none), now and after
  // each start, until it is replaced (a capture of the raw stream). Any thread.
  void set_stream_tap(std::shared_ptr<pipeline::DatagramTap> tap);

 private:
  HalvexClient(config::HalvexConfig config, asio::any_io_executor runtime);

  struct CaptureSource {
    std::filesystem::path file;
    pipeline::ReplayOptions options;
  };
  std::optional<CaptureSource> capture_source_;  // set at creation, never changed
  std::mutex tap_mutex_;  // guards stream_tap_ (taken after running_mutex_ where both are)
  std::shared_ptr<pipeline::DatagramTap> stream_tap_;
  struct Running;
  Result<void> start_locked();
  enum class CalibrationJob { kDefault, kRefine };
  Result<std::string> run_calibration(CalibrationJob job, std::optional<uint32_t> iterations);
  Result<void> check_calibration_preconditions(CalibrationJob job) const;
  std::shared_ptr<pipeline::BatchTee> make_peak_dump_tee();
  // The running client's register I/O actor (none for an observer or when stopped).
  std::optional<sensor::RegisterIoHandle> register_io() const;
  // The pipeline task exists and has not ended.
  bool pipeline_running() const;
  // is_running() with running_mutex_ held.
  bool running_locked() const;
  // Clears the control slot, asks the current session (if any) to stop and hands it over; the
  // caller destroys it (joining its writer) once the stream has stopped.
  std::unique_ptr<peakdump::PeakDumpSession> end_peak_dump();

  config::HalvexConfig config_;
  asio::any_io_executor runtime_;

  std::shared_ptr<sensor::SharedSensorState> sensor_state_;
  std::shared_ptr<sensor::SharedState<sensor::TimeSyncState>> time_sync_;
  std::shared_ptr<sensor::SharedState<sensor::CommsHealth>> comms_health_;
  std::shared_ptr<sensor::SharedSdlManager> sdl_;
  std::shared_ptr<std::atomic<bool>> calibration_in_progress_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::shared_ptr<pipeline::PeakDumpControl> peak_dump_control_;

  // The caller's side of the peak dump (start/stop/query), under its own lock.
  mutable std::mutex peak_dump_mutex_;
  std::unique_ptr<peakdump::PeakDumpSession> peak_dump_session_;

  // Everything start() creates; stop() takes it apart. Guarded by running_mutex_ for the query
  // functions that look at it from other threads.
  mutable std::mutex running_mutex_;
  std::optional<ShutdownHandler> shutdown_handler_;
  std::shared_ptr<pipeline::PointsPipeline> pipeline_;
  std::unique_ptr<Running> running_;
  std::optional<Error> last_error_;
  // Every subscription's sender; each start hands the live ones to the new pipeline.
  std::vector<pipeline::SubscriberSender> subscribers_;
};

}  // namespace orvane::client
