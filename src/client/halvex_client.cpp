#include "client/halvex_client.h"

#include <utility>

#include "capture/pcapng.h"
#include "client/push_destination.h"
#include "peakdump/peak_dump_session.h"
#include "pipeline/peak_dump_tee.h"
#include "pipeline/receiver_message.h"
#include "recording/text.h"
#include "support/logging.h"

namespace orvane::client {
namespace {

constinit log::Logger kLog("halvex_client::halvex_client");

// An aborted task ends at its next wait, within microseconds on a running runtime. stop() waits
// for every task without limit (returning earlier would leave its socket bound behind the
// caller's back); a wait this long is logged, so that a hang shows what it waits for.
constexpr std::chrono::seconds kTaskEndWarning{5};

void join_task(const sensor::TaskHandle& task, const char* name) {
  while (!task.join(kTaskEndWarning)) {
    kLog.warn("stop() is still waiting for the {} task to end", name);
  }
}

// Aborts the pipeline task and waits until it has ended.
void end_pipeline_task(pipeline::PointsPipelineTask& task) {
  task.abort();
  task.join();
}

}  // namespace

// Everything a start creates and the matching stop takes down.
struct HalvexClient::Running {
  std::shared_ptr<pipeline::ReceiverChannel> channel;
  std::optional<pipeline::PointsPipelineTask> pipeline_task;
  std::unique_ptr<pipeline::HalvexReceiver> receiver;
  // Sensor control; absent for an observer.
  std::optional<sensor::RegisterIoHandle> register_io;
  sensor::TaskHandle register_io_task;
  std::optional<sensor::TaskHandle> push_destination_task;
  sensor::TaskHandle time_sync_task;
  sensor::TaskHandle comms_task;
};

HalvexClient::HalvexClient(config::HalvexConfig config, asio::any_io_executor runtime)
    : config_(std::move(config)),
      runtime_(std::move(runtime)),
      sensor_state_(std::make_shared<sensor::SharedSensorState>()),
      time_sync_(std::make_shared<sensor::SharedState<sensor::TimeSyncState>>()),
      comms_health_(std::make_shared<sensor::SharedState<sensor::CommsHealth>>()),
      sdl_(std::make_shared<sensor::SharedSdlManager>()),
      calibration_in_progress_(std::make_shared<std::atomic<bool>>(false)),
      shutdown_(std::make_shared<std::atomic<bool>>(false)),
      peak_dump_control_(std::make_shared<pipeline::PeakDumpControl>()) {}

Result<std::unique_ptr<HalvexClient>> HalvexClient::create(const config::HalvexConfig& config,
                                                           asio::any_io_executor runtime) {
  kLog.info("Creating HalvexClient with config: {}", config);
  if (auto valid = config.validate(); !valid) return fail(std::move(valid.error()));
  return std::unique_ptr<HalvexClient>(new HalvexClient(config, std::move(runtime)));
}

Result<std::unique_ptr<HalvexClient>> HalvexClient::create_from_capture(
    const config::HalvexConfig& config, asio::any_io_executor runtime, std::filesystem::path file,
    pipeline::ReplayOptions options) {
  config::HalvexConfig observer = config;
  observer.observer_only = true;
  if (!(options.rate >= 0)) return fail("replay rate must be 0 (as fast as possible) or more");
  if (auto r = capture::CaptureReader::open(file.string()); !r) return fail(std::move(r.error()));
  auto client = create(observer, std::move(runtime));
  if (!client) return fail(std::move(client.error()));
  (*client)->capture_source_ = CaptureSource{std::move(file), options};
  return client;
}

bool HalvexClient::source_finished() const {
  std::lock_guard lock(running_mutex_);
  return running_ && running_->receiver && running_->receiver->replay_finished();
}

HalvexClient::~HalvexClient() {
  if (auto stopped = stop()) end_pipeline_task(stopped->pipeline_task);
}

bool HalvexClient::is_running() const {
  std::lock_guard lock(running_mutex_);
  return running_locked();
}

bool HalvexClient::running_locked() const {
  return running_ && running_->pipeline_task.has_value() && !running_->pipeline_task->finished() &&
         !shutdown_->load(std::memory_order_acquire) && shutdown_handler_ &&
         shutdown_handler_->running();
}

std::optional<Error> HalvexClient::failure() const {
  std::lock_guard lock(running_mutex_);
  if (!running_ || !running_->receiver) return std::nullopt;
  return running_->receiver->failure();
}

std::optional<Error> HalvexClient::last_error() const {
  if (auto failed = failure()) return failed;
  std::lock_guard lock(running_mutex_);
  return last_error_;
}

Result<void> HalvexClient::start() {
  bool ended = false;
  {
    std::lock_guard lock(running_mutex_);
    // The pipeline task ended (a stream failure), or a termination signal arrived and the task
    // has not noticed yet: either way the run is over.
    ended = running_ && !running_locked();
  }
  if (ended) {
    kLog.info("The previous run ended on its own; stopping it before starting again");
    if (auto stopped = stop()) end_pipeline_task(stopped->pipeline_task);
  }
  std::unique_lock lock(running_mutex_);
  if (running_) return fail("Client is already running");
  auto started = start_locked();
  if (started) {
    last_error_.reset();
  } else {
    last_error_ = started.error();
  }
  return started;
}

Result<void> HalvexClient::start_locked() {
  // A fresh signal watch for this run; the previous run's stopped watching when it stopped.
  if (shutdown_handler_) shutdown_handler_->release_and_wait();
  shutdown_handler_ = ShutdownHandler::create(runtime_);
  shutdown_->store(false, std::memory_order_release);

  auto running = std::make_unique<Running>();
  std::shared_ptr<pipeline::ProgressNotifier> notifier;
  if (!config_.observer_only) notifier = std::make_shared<pipeline::ProgressNotifier>(runtime_);
  auto pipeline =
      pipeline::PointsPipeline::create(pipeline::PointsPipelineSettings::from_config(config_),
                                       sensor_state_, notifier, make_peak_dump_tee());
  if (!pipeline) {
    shutdown_handler_->release_and_wait();
    return fail(std::move(pipeline.error()));
  }

  running->channel =
      std::make_shared<pipeline::ReceiverChannel>(runtime_, config_.receiver.channel_capacity);
  running->pipeline_task =
      pipeline::spawn_points_pipeline_task(runtime_, *pipeline, running->channel,
                                           pipeline::ShutdownWatch{shutdown_, *shutdown_handler_});

  // The sensor's address: what receiver.accept_from's "sensor" stands for, and, for a client
  // that commands the sensor, the host its stream is expected from.
  std::optional<std::string> sensor_addr;
  if (!config_.observer_only || !config_.receiver.accept_from.empty()) {
    sensor_addr = config_.sdl.target_addr;
  }
  auto receiver =
      pipeline::HalvexReceiver::create(config_.receiver, config_.eval.enabled, sensor_addr);
  if (!receiver) {
    end_pipeline_task(*running->pipeline_task);
    shutdown_handler_->release_and_wait();
    return fail(std::move(receiver.error()));
  }
  // The receiver shares the pipeline's strand: each read's batches are processed on the same
  // worker right after it, with no wake-up of another thread in between.
  auto started =
      capture_source_
          ? (*receiver)->start_replay_task(running->pipeline_task->strand(), running->channel,
                                           capture_source_->file, capture_source_->options)
          : (*receiver)->start_receiver_task(running->pipeline_task->strand(), running->channel);
  if (!started) {
    end_pipeline_task(*running->pipeline_task);
    shutdown_handler_->release_and_wait();
    return fail(std::move(started.error()));
  }
  {
    std::lock_guard lock(tap_mutex_);
    if (stream_tap_) (*receiver)->set_tap(stream_tap_);
  }
  running->receiver = std::move(*receiver);
  pipeline_ = std::move(*pipeline);
  // The subscriptions made so far (before this start, or during an earlier run) receive this
  // run's frames; the senders of subscriptions that are gone are forgotten.
  std::erase_if(subscribers_, [](const pipeline::SubscriberSender& s) { return !s.connected(); });
  for (const pipeline::SubscriberSender& s : subscribers_) pipeline_->add_subscriber(s);

  if (config_.observer_only) {
    running_ = std::move(running);
    kLog.info("HalvexClient started (observer-only: no SDL, time-sync, or comms-health)");
    return {};
  }

  // The command socket binds the wildcard address of the target's family (IPv4 or IPv6).
  auto [io, io_task] = sensor::spawn(runtime_, config_.sdl.target_addr);
  running->register_io = io;
  running->register_io_task = std::move(io_task);
  running->push_destination_task = start_push_destination_write(
      runtime_, io, config_.stream_transport, config_.receiver.multicast.group_addr);
  {
    std::lock_guard sdl_lock(sdl_->mutex);
    sdl_->manager.emplace(
        sensor::SdlManager::with_register_io(io, config_.sdl.timeout_sec, config_.sdl.max_retries));
  }
  running->time_sync_task = sensor::spawn_task(
      runtime_, sensor::run_sync_loop(sensor::TimeSyncManager(io), notifier, time_sync_),
      "time-sync");
  running->comms_task = sensor::spawn_task(
      runtime_, sensor::run_comms_loop(io, sensor_state_, comms_health_), "comms-health");
  running_ = std::move(running);
  kLog.info("HalvexClient started");
  return {};
}

std::optional<ClientStopResult> HalvexClient::stop() {
  std::unique_lock lock(running_mutex_);
  if (!running_) return std::nullopt;
  kLog.info("HalvexClient stopping...");
  shutdown_->store(true, std::memory_order_release);
  std::unique_ptr<Running> running = std::move(running_);
  std::optional<ShutdownHandler> handler = shutdown_handler_;
  // The rest waits for tasks and the peak-dump writer: not under the lock the queries take.
  lock.unlock();

  // The writer ends at the next frame boundary, or about 100 ms after the stream stops; it is
  // joined at the end, once the receiver is gone.
  std::unique_ptr<peakdump::PeakDumpSession> peak_dump = end_peak_dump();

  // The control tasks end at their next wait. Wait for them (the runtime's workers run them
  // promptly) before clearing their records, so that nothing writes a record after it was reset.
  running->time_sync_task.abort();
  running->comms_task.abort();
  join_task(running->time_sync_task, "time-sync");
  time_sync_->store(sensor::TimeSyncState{});
  join_task(running->comms_task, "comms-health");
  comms_health_->store(sensor::CommsHealth{});
  {
    std::lock_guard sdl_lock(sdl_->mutex);
    sdl_->manager.reset();  // a pending command is forgotten
  }
  if (running->push_destination_task) {
    running->push_destination_task->abort();
    join_task(*running->push_destination_task, "push-destination");
  }
  running->register_io.reset();
  running->register_io_task.abort();
  join_task(running->register_io_task, "register-IO");  // its command socket is closed now

  // The receiving task is waited for: when stop() returns the stream socket is closed, so a
  // start() right after binds the port alone (with port reuse on, two sockets would otherwise
  // share it for a moment and split the datagrams between them).
  running->receiver->stop();
  ClientStopResult result{std::move(*running->pipeline_task),
                          running->receiver->generate_drops_report()};
  if (auto failed = running->receiver->failure()) {
    std::lock_guard relock(running_mutex_);
    last_error_ = std::move(failed);
  }
  running->receiver.reset();  // logs its summary
  running->channel->close();
  peak_dump.reset();
  if (handler) handler->release_and_wait();
  kLog.info("HalvexClient stopped");
  return result;
}

Result<pipeline::FrameSubscription> HalvexClient::subscribe_buffered(
    size_t capacity, std::function<void()> on_ready) {
  auto pair = pipeline::SubscriberSender::new_buffered(capacity, std::move(on_ready));
  if (!pair) return fail(std::move(pair.error()));
  std::lock_guard lock(running_mutex_);
  subscribers_.push_back(pair->first);
  if (running_ && pipeline_) pipeline_->add_subscriber(std::move(pair->first));
  return std::move(pair->second);
}

std::optional<sensor::SensorStateRawV1> HalvexClient::sensor_state_raw() const {
  return sensor_state_->load();
}

sensor::SensorState HalvexClient::sensor_state() const {
  return sensor::SensorState::from_raw(sensor_state_->load().value_or(sensor::SensorStateRawV1{}));
}

sensor::TimeSyncState HalvexClient::time_sync_state() const { return time_sync_->load(); }

sensor::CommsHealth HalvexClient::comms_health() const { return comms_health_->load(); }

void HalvexClient::set_stream_tap(std::shared_ptr<pipeline::DatagramTap> tap) {
  std::lock_guard lock(running_mutex_);
  {
    std::lock_guard tap_lock(tap_mutex_);
    stream_tap_ = tap;
  }
  if (running_ && running_->receiver) running_->receiver->set_tap(std::move(tap));
}

pipeline::HalvexReceiverDropsReport HalvexClient::drops_report() const {
  std::lock_guard lock(running_mutex_);
  if (!running_ || !running_->receiver) return {};
  return running_->receiver->generate_drops_report();
}

sensor::SdlStatus HalvexClient::send_sdl_orchestrated(const protocol::SdlCommand& command) {
  if (calibration_in_progress_->load()) {
    kLog.warn("send_sdl_orchestrated rejected: a background-noise calibration is in progress");
    return sensor::SdlStatus::PreviousCommandPending;
  }
  if (config_.observer_only) {
    kLog.warn("send_sdl_orchestrated rejected: client is in observer-only mode");
    return sensor::SdlStatus::ObserverOnly;
  }
  const uint64_t heartbeat_counter =
      sensor_state_->load()
          .transform([](const auto& raw) { return raw.heartbeat_frame_counter; })
          .value_or(0);
  std::lock_guard sdl_lock(sdl_->mutex);
  if (!sdl_->manager) {
    kLog.warn("send_sdl_orchestrated called before start(): no register-IO actor");
    return sensor::SdlStatus::SendFailed;
  }
  return sdl_->manager->send_orchestrated(command, heartbeat_counter);
}

sensor::SdlStatus HalvexClient::poll_sdl() {
  if (calibration_in_progress_->load()) return sensor::SdlStatus::Pending;
  auto raw = sensor_state_->load().value_or(sensor::SensorStateRawV1{});
  std::lock_guard sdl_lock(sdl_->mutex);
  if (!sdl_->manager) return sensor::SdlStatus::Idle;
  return sdl_->manager->poll(raw);
}

std::optional<sensor::RegisterIoHandle> HalvexClient::register_io() const {
  std::lock_guard lock(running_mutex_);
  if (!running_) return std::nullopt;
  return running_->register_io;
}

bool HalvexClient::pipeline_running() const {
  std::lock_guard lock(running_mutex_);
  return running_ && running_->pipeline_task && !running_->pipeline_task->finished();
}

std::shared_ptr<pipeline::BatchTee> HalvexClient::make_peak_dump_tee() {
  return std::make_shared<pipeline::PeakDumpTee>(peak_dump_control_);
}

Result<void> HalvexClient::start_peak_dump(const std::filesystem::path& path, bool add_timestamp,
                                           std::optional<uint64_t> max_frames,
                                           std::optional<uint64_t> max_peaks) {
  if (!is_running()) return fail("cannot start a peak dump: client is not running");
  std::lock_guard lock(peak_dump_mutex_);
  if (peak_dump_session_ && !peak_dump_session_->is_finished()) {
    return fail("a peak dump is already in progress");
  }
  if (calibration_in_progress_->load()) {
    return fail("cannot start a peak dump while a background-noise calibration is in progress");
  }
  auto session = peakdump::PeakDumpSession::start(path, add_timestamp, max_frames, max_peaks);
  if (!session) return fail(std::move(session.error()));
  if (auto sink = (*session)->take_sink()) peak_dump_control_->install(std::move(*sink));
  kLog.info("Peak dump requested: {} (max_frames={}, max_peaks={})",
            recording::debug_quote((*session)->path().string()),
            peakdump::optional_limit_text(max_frames), peakdump::optional_limit_text(max_peaks));
  // The previous session has finished; its destructor joins its thread.
  peak_dump_session_ = std::move(*session);
  return {};
}

void HalvexClient::stop_peak_dump() {
  std::lock_guard lock(peak_dump_mutex_);
  if (peak_dump_session_) peak_dump_session_->request_stop();
}

bool HalvexClient::is_peak_dumping() const {
  std::lock_guard lock(peak_dump_mutex_);
  return peak_dump_session_ && !peak_dump_session_->is_finished();
}

std::unique_ptr<peakdump::PeakDumpSession> HalvexClient::end_peak_dump() {
  peak_dump_control_->clear();
  std::unique_ptr<peakdump::PeakDumpSession> session;
  {
    std::lock_guard lock(peak_dump_mutex_);
    session = std::move(peak_dump_session_);
  }
  if (session) session->request_stop();
  return session;
}

}  // namespace orvane::client
