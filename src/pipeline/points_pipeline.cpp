#include "pipeline/points_pipeline.h"

#include "pipeline/sequence_gap.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <tuple>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/logging.h"

namespace orvane::pipeline {
namespace {

constinit log::Logger kLog("halvex_pipeline::points_pipeline");

constexpr auto kShutdownPollInterval = std::chrono::milliseconds(100);
// Batches the task takes from the channel in a row without suspending (about 250 µs of work).
constexpr size_t kMaxImmediateBatches = 8;
constexpr uint32_t kMaxRampCountSpan = 65536;  // ramp counters are 16-bit

}  // namespace

PointsPipelineSettings PointsPipelineSettings::from_config(const config::HalvexConfig& config) {
  return {config.dsp,
          config.bounds,
          config.rd_outlier,
          config.spatial_filter,
          config.elevation_interp,
          config.frame_assembler};
}

Result<std::shared_ptr<PointsPipeline>> PointsPipeline::create(
    const PointsPipelineSettings& settings, std::shared_ptr<sensor::SharedSensorState> state,
    std::shared_ptr<ProgressNotifier> notifier, std::shared_ptr<BatchTee> tee) {
  auto params = resolve_dsp_params(settings.dsp, settings.bounds);
  if (!params) return fail(std::move(params.error()));
  if (auto r = settings.rd_outlier.validate(); !r) return fail(std::move(r.error()));
  if (auto r = settings.spatial_filter.validate(); !r) {
    return fail(std::move(r.error()));
  }
  std::optional<ElevationInterpolator> interpolator;
  if (!settings.elevation_interp.missing_elevations.empty()) {
    auto created = ElevationInterpolator::create(settings.elevation_interp);
    if (!created) return fail(std::move(created.error()));
    interpolator.emplace(std::move(*created));
  }
  if (!state) state = std::make_shared<sensor::SharedSensorState>();
  return std::shared_ptr<PointsPipeline>(
      new PointsPipeline(settings, *params, std::move(interpolator), std::move(state),
                         std::move(notifier), std::move(tee)));
}

PointsPipeline::PointsPipeline(const PointsPipelineSettings& settings, DspParams params,
                               std::optional<ElevationInterpolator> interpolator,
                               std::shared_ptr<sensor::SharedSensorState> state,
                               std::shared_ptr<ProgressNotifier> notifier,
                               std::shared_ptr<BatchTee> tee)
    : params_(params),
      shared_state_(std::move(state)),
      notifier_(std::move(notifier)),
      tee_(std::move(tee)) {
  sequencer_.emplace();
  combiner_.emplace(settings.dsp.peak_combine, settings.rd_outlier);
  filter_.emplace(settings.spatial_filter, settings.rd_outlier);
  interpolator_ = std::move(interpolator);
  assembler_.emplace(settings.frame_assembler);
}

PointsPipeline::~PointsPipeline() {
  // Summaries in stream order: sequencer, spatial filter, frame assembler.
  sequencer_.reset();
  combiner_.reset();
  filter_.reset();
  interpolator_.reset();
  assembler_.reset();
}

Result<FrameSubscription> PointsPipeline::subscribe(size_t capacity) {
  auto pair = SubscriberSender::new_buffered(capacity);
  if (!pair) return fail(std::move(pair.error()));
  add_subscriber(std::move(pair->first));
  return std::move(pair->second);
}

void PointsPipeline::add_subscriber(SubscriberSender sender) {
  std::lock_guard lock(inbox_mutex_);
  inbox_.push_back(std::move(sender));
  inbox_pending_.store(true, std::memory_order_release);
}

void PointsPipeline::drain_inbox() {
  std::lock_guard lock(inbox_mutex_);
  for (SubscriberSender& s : inbox_) assembler_->add_subscriber(std::move(s));
  inbox_.clear();
  inbox_pending_.store(false, std::memory_order_release);
}

void PointsPipeline::process_batch(const ReceiverBatch& batch) {
  if (inbox_pending_.load(std::memory_order_acquire)) drain_inbox();
  if (tee_) tee_->forward(batch);
  // A heartbeat overtaken by a newer one on the way carries older state: it replaces neither the
  // shared sensor state nor the pipeline's, and its embedded peaks block (which follows it) is
  // the first ramp of a frame already gone. The sequencer still sees the heartbeat and logs it.
  bool after_late_heartbeat = false;
  for (const ReceiverMessage& message : batch) {
    const auto* raw = std::get_if<sensor::SensorStateRawV1>(&message);
    if (raw == nullptr && std::exchange(after_late_heartbeat, false)) continue;
    if (raw != nullptr) {
      after_late_heartbeat = is_late_heartbeat(*raw);
      if (!after_late_heartbeat) on_heartbeat(*raw);
    }
    if (state_ && lut_) run_chain(message);
  }
}

bool PointsPipeline::is_late_heartbeat(const sensor::SensorStateRawV1& raw) {
  const uint64_t f = raw.heartbeat_frame_counter;
  if (newest_heartbeat_frame_ && heartbeat_is_late(*newest_heartbeat_frame_, f)) return true;
  newest_heartbeat_frame_ = f;
  return false;
}

void PointsPipeline::on_heartbeat(const sensor::SensorStateRawV1& raw) {
  shared_state_->store(raw);
  sensor::SensorState state = sensor::SensorState::from_raw(raw);

  // Warned once per value: the settings change rarely and heartbeats come every frame.
  const uint32_t p = state.peaks_per_frame;
  if (warned_peaks_per_frame_ != p) {
    warned_peaks_per_frame_ = p;
    if (p > kMaxRampCountSpan) {
      kLog.warn(
          "peaks_per_frame={} exceeds the 16-bit maximum ({}), disabling drop detection and EOF "
          "optimisation",
          p, kMaxRampCountSpan);
    } else if (p <= 1) {
      kLog.warn(
          "peaks_per_frame={} is too small to determine a valid max ramp count, disabling drop "
          "detection and EOF optimisation",
          p);
    }
  }

  // The table depends only on the sweep settings; rebuilt (and any fallback warned about)
  // when they change.
  const MirrorSettings mirror{state.sdl.frame_rate, state.sdl.hfov, state.sdl.hfov_center};
  if (!lut_ || mirror != lut_settings_) {
    lut_ = MirrorVelocityLut::build(state);
    lut_settings_ = mirror;
  }
  bias_ = MirrorBiasPair::from_calibration(state.calibration);
  state_ = std::move(state);
  // Time synchronisation paces itself on frames; a heartbeat counts as progress only when no
  // frame ended since the previous one (which already woke it).
  if (!frame_ended_ && notifier_) notifier_->notify_one();
  frame_ended_ = false;
}

void PointsPipeline::run_chain(const ReceiverMessage& message) {
  const CombinerInputs inputs{params_, *state_, *lut_, bias_};
  auto to_assembler = [this](PointsStreamMessage&& item) {
    const bool end_of_frame = std::holds_alternative<EndOfFrame>(item);
    assembler_->process(std::move(item));
    if (end_of_frame) {
      frame_ended_ = true;
      if (notifier_) notifier_->notify_one();
    }
  };
  auto to_interpolator = [&](PointsStreamMessage&& item) {
    if (interpolator_) {
      interpolator_->process(std::move(item), to_assembler);
    } else {
      to_assembler(std::move(item));
    }
  };
  auto to_filter = [&](PointsStreamMessage&& item) {
    filter_->process(std::move(item), to_interpolator);
  };
  for (PointsStreamMessage& item : sequencer_->process(message, *state_, params_)) {
    combiner_->process(std::move(item), inputs, to_filter);
  }
}

// ---- The task
// ------------------------------------------------------------------------------------

bool ShutdownWatch::shutdown_requested() const {
  if (client_shutdown && client_shutdown->load(std::memory_order_acquire)) return true;
  return handler && !handler->running();
}

// Shared by the handle and the task's two coroutines; the signals are emitted on the strand.
struct PointsPipelineTask::State {
  asio::cancellation_signal main_cancel;
  asio::cancellation_signal watch_cancel;
  std::atomic<bool> finished{false};
  bool aborted = false;  // strand only
  // Coroutines whose frames still exist; counted down by their completions.
  std::mutex mutex;
  std::condition_variable ended_cv;
  int alive = 2;  // guarded by mutex

  void coroutine_ended(std::exception_ptr e, const char* which) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        kLog.error("PointsPipeline {} ended by an exception: {}", which, ex.what());
      } catch (...) {
        kLog.error("PointsPipeline {} ended by an unknown exception", which);
      }
    }
    std::lock_guard lock(mutex);
    --alive;
    ended_cv.notify_all();
  }
};

namespace {

using asio::experimental::as_tuple;

asio::awaitable<void> pipeline_loop(std::shared_ptr<PointsPipeline> pipeline,
                                    std::shared_ptr<ReceiverChannel> channel,
                                    std::shared_ptr<PointsPipelineTask::State> state) {
  kLog.info("PointsPipeline starting (single-task mode)");
  size_t immediate = 0;  // batches taken in a row without suspending
  try {
    for (;;) {
      auto cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) {
        kLog.info("PointsPipeline stopped");
        break;
      }
      // A batch that is already queued is taken at once: waiting through the runtime costs a
      // hand-off (often a wake-up of the other worker), and the receiver flushes its batches in
      // bursts, one burst per read of the socket. Every kMaxImmediateBatches the task still
      // waits through the runtime (which always suspends it), so the shutdown watch and an
      // abort get the strand even when the channel never runs empty.
      asio::error_code ec;
      ReceiverBatch batch;
      bool taken = false;
      if (immediate < kMaxImmediateBatches) {
        taken = channel->try_receive([&](asio::error_code e, ReceiverBatch b) {
          ec = e;
          batch = std::move(b);
        });
      }
      if (taken) {
        ++immediate;
      } else {
        immediate = 0;
        std::tie(ec, batch) = co_await channel->async_receive(as_tuple(asio::use_awaitable));
      }
      if (ec == asio::experimental::error::channel_closed) {
        kLog.info("PointsPipeline input channel closed");
        break;
      }
      if (ec) {
        kLog.info("PointsPipeline stopped");
        break;
      }
      pipeline->process_batch(batch);
      recycle_batch(std::move(batch));
    }
  } catch (const std::exception& e) {
    kLog.info("PointsPipeline stopped: {}", e.what());
  }
  state->finished.store(true, std::memory_order_release);
  state->watch_cancel.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> shutdown_watch_loop(ShutdownWatch watch,
                                          std::shared_ptr<PointsPipelineTask::State> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kShutdownPollInterval);
    auto [ec] = co_await timer.async_wait(as_tuple(asio::use_awaitable));
    if (ec || state->finished.load(std::memory_order_acquire)) co_return;
    if (watch.shutdown_requested()) {
      kLog.info("PointsPipeline shutdown requested");
      state->main_cancel.emit(asio::cancellation_type::terminal);
      co_return;
    }
  }
}

}  // namespace

PointsPipelineTask spawn_points_pipeline_task(const asio::any_io_executor& executor,
                                              std::shared_ptr<PointsPipeline> pipeline,
                                              std::shared_ptr<ReceiverChannel> channel,
                                              ShutdownWatch watch) {
  auto state = std::make_shared<PointsPipelineTask::State>();
  auto strand = asio::make_strand(executor);
  // A coroutine's completion runs after its frame is destroyed: join() waits for both.
  asio::co_spawn(
      strand, pipeline_loop(std::move(pipeline), std::move(channel), state),
      asio::bind_cancellation_slot(state->main_cancel.slot(), [state](std::exception_ptr e) {
        state->coroutine_ended(e, "task");
      }));
  asio::co_spawn(
      strand, shutdown_watch_loop(std::move(watch), state),
      asio::bind_cancellation_slot(state->watch_cancel.slot(), [state](std::exception_ptr e) {
        state->coroutine_ended(e, "shutdown watch");
      }));
  return PointsPipelineTask(std::move(state), std::move(strand));
}

void PointsPipelineTask::abort() {
  if (!state_ || !strand_ || abort_posted_) return;
  abort_posted_ = true;
  asio::post(*strand_, [state = state_] {
    if (state->aborted) return;
    state->aborted = true;
    state->main_cancel.emit(asio::cancellation_type::terminal);
    state->watch_cancel.emit(asio::cancellation_type::terminal);
  });
}

void PointsPipelineTask::join() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->ended_cv.wait(lock, [&] { return state_->alive == 0; });
}

bool PointsPipelineTask::finished() const {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

}  // namespace orvane::pipeline
