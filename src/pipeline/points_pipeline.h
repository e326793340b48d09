// PointsPipeline: turns the stream receiver's batches of decoded sensor messages into frames.
//
// For each heartbeat it stores the sensor-state snapshot in the shared state, decodes it,
// rebuilds the mirror-velocity table and bias pair and wakes the progress notifier; then every
// message (heartbeats included) runs item by item through the stages:
//   PeakSequencer → PeakCombiner → SpatialOutlierFilter → ElevationInterpolator (optional)
//   → FrameAssembler,
// which publishes each finished frame to the subscriptions. Nothing but heartbeats is processed
// until the first heartbeat has given a state and a mirror table.
//
// spawn_points_pipeline_task() runs it as one task on the runtime: it takes batches from the
// receiver's channel until the channel closes, the task is aborted, or (checked every 100 ms)
// the client's shutdown flag or the process's shutdown handler asks it to stop.
//
// Threads:
// - process_batch() and the stages: the pipeline task only (or one test thread).
// - subscribe() / add_subscriber(): any thread; senders wait in an inbox under its mutex and
//   join the assembler before the next batch.
// - The shared sensor state: written here under its write lock, read anywhere.
// - The progress notifier: notified here, awaited elsewhere.
// - Destruction logs the stage summaries (sequencer, spatial filter, frame assembler, in that
//   order); it happens when the last owner (the client or the task) lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "config/halvex_config.h"
#include "pipeline/dsp/mirror_velocity.h"
#include "pipeline/dsp/point_generation.h"
#include "pipeline/elevation_interpolator.h"
#include "pipeline/frame_assembler.h"
#include "pipeline/frame_subscription.h"
#include "pipeline/halvex_receiver.h"
#include "pipeline/peak_combiner.h"
#include "pipeline/peak_sequencer.h"
#include "pipeline/progress_notifier.h"
#include "pipeline/receiver_message.h"
#include "pipeline/spatial_outlier_filter.h"
#include "sensor/shared_sensor_state.h"
#include "support/error.h"
#include "support/shutdown_handler.h"

namespace orvane::pipeline {

// The stage settings of a pipeline, taken from the client configuration.
struct PointsPipelineSettings {
  config::DspConfig dsp;
  config::BoundsConfig bounds;
  config::RdOutlierConfig rd_outlier;
  config::SpatialOutlierConfig spatial_filter;
  config::ElevationInterpConfig elevation_interp;
  config::FrameAssemblerConfig frame_assembler;

  static PointsPipelineSettings from_config(const config::HalvexConfig& config);
};

// Sees every batch before the stages do (the peak-dump tee). forward() runs on the pipeline
// task and must not wait.
class BatchTee {
 public:
  virtual ~BatchTee() = default;
  virtual void forward(const ReceiverBatch& batch) = 0;
};

class PointsPipeline {
 public:
  // Validates the DSP, tolerance, spatial-filter and interpolator settings and builds the
  // stages. `notifier` and `tee` may be null.
  static Result<std::shared_ptr<PointsPipeline>> create(
      const PointsPipelineSettings& settings, std::shared_ptr<sensor::SharedSensorState> state,
      std::shared_ptr<ProgressNotifier> notifier = nullptr,
      std::shared_ptr<BatchTee> tee = nullptr);
  PointsPipeline(const PointsPipeline&) = delete;
  PointsPipeline& operator=(const PointsPipeline&) = delete;
  ~PointsPipeline();

  // A new subscription of `capacity` frames; it receives frames from the next publication
  // after the next batch starts. Any thread.
  Result<FrameSubscription> subscribe(size_t capacity);
  void add_subscriber(SubscriberSender sender);

  // Runs one batch through the pipeline. Pipeline task only.
  void process_batch(const ReceiverBatch& batch);

  // Pipeline task only (or after it ended).
  PeakSequencerDropsReport sequencer_report() const { return sequencer_->drops_report(); }
  uint64_t frames_assembled() const { return assembler_->frames_assembled(); }
  uint64_t points_assembled() const { return assembler_->points_assembled(); }
  bool state_available() const { return state_.has_value(); }

 private:
  PointsPipeline(const PointsPipelineSettings& settings, DspParams params,
                 std::optional<ElevationInterpolator> interpolator,
                 std::shared_ptr<sensor::SharedSensorState> state,
                 std::shared_ptr<ProgressNotifier> notifier, std::shared_ptr<BatchTee> tee);
  void on_heartbeat(const sensor::SensorStateRawV1& raw);
  // True for a heartbeat a frame or two behind the newest one; otherwise it becomes the newest.
  bool is_late_heartbeat(const sensor::SensorStateRawV1& raw);
  void run_chain(const ReceiverMessage& message);
  void drain_inbox();

  std::optional<PeakSequencer> sequencer_;
  std::optional<PeakCombiner> combiner_;
  std::optional<SpatialOutlierFilter> filter_;
  std::optional<ElevationInterpolator> interpolator_;
  std::optional<FrameAssembler> assembler_;
  DspParams params_;

  std::optional<MirrorVelocityLut> lut_;
  struct MirrorSettings {
    float frame_rate, hfov, hfov_center;
    friend bool operator==(const MirrorSettings&, const MirrorSettings&) = default;
  };
  MirrorSettings lut_settings_{};
  MirrorBiasPair bias_;
  std::optional<sensor::SensorState> state_;
  std::optional<uint32_t> warned_peaks_per_frame_;
  std::optional<uint64_t> newest_heartbeat_frame_;

  std::shared_ptr<sensor::SharedSensorState> shared_state_;
  std::shared_ptr<ProgressNotifier> notifier_;
  bool frame_ended_ = false;  // a frame ended since the last heartbeat
  std::shared_ptr<BatchTee> tee_;

  std::mutex inbox_mutex_;
  std::vector<SubscriberSender> inbox_;
  std::atomic<bool> inbox_pending_{false};
};

// What ends the pipeline task besides its channel closing: the client's shutdown flag (true
// once shutdown was requested) and the process's shutdown handler. Either may be absent.
struct ShutdownWatch {
  std::shared_ptr<const std::atomic<bool>> client_shutdown;
  std::optional<ShutdownHandler> handler;

  bool shutdown_requested() const;
};

// The running pipeline task. Destroying the handle aborts the task (it ends at its next wait,
// without the handle waiting for it); the runtime must still exist then.
class PointsPipelineTask {
 public:
  PointsPipelineTask(PointsPipelineTask&&) noexcept = default;
  // Aborts the task this handle held before taking over the other's.
  PointsPipelineTask& operator=(PointsPipelineTask&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
      strand_ = std::move(other.strand_);
      abort_posted_ = other.abort_posted_;
    }
    return *this;
  }
  ~PointsPipelineTask() { abort(); }

  // Aborts the task. Idempotent; any thread.
  void abort();
  // True once the task has ended (channel closed, shutdown or abort). Any thread.
  bool finished() const;
  // Blocks until both of the task's coroutines have ended and released what they held (the
  // pipeline, the channel, the shutdown watch). Returns at once without a task. Blocks the
  // calling thread: never call it on a worker of the task's runtime.
  void join() const;
  // The strand the task runs on: a producer that runs on it too hands its batches over without
  // waking another thread.
  const asio::strand<asio::any_io_executor>& strand() const { return *strand_; }

  struct State;

 private:
  friend PointsPipelineTask spawn_points_pipeline_task(const asio::any_io_executor&,
                                                       std::shared_ptr<PointsPipeline>,
                                                       std::shared_ptr<ReceiverChannel>,
                                                       ShutdownWatch);
  PointsPipelineTask(std::shared_ptr<State> state, asio::strand<asio::any_io_executor> strand)
      : state_(std::move(state)), strand_(std::move(strand)) {}

  std::shared_ptr<State> state_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  bool abort_posted_ = false;
};

// Spawns the pipeline task on a strand of `executor`, consuming `channel`. The task logs
// "PointsPipeline starting (single-task mode)" and owns a reference to the pipeline until it
// ends.
PointsPipelineTask spawn_points_pipeline_task(const asio::any_io_executor& executor,
                                              std::shared_ptr<PointsPipeline> pipeline,
                                              std::shared_ptr<ReceiverChannel> channel,
                                              ShutdownWatch watch);

}  // namespace orvane::pipeline
