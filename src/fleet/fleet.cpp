/*
 * Runs several sensor clients on one runtime and merges their frames into clouds that the caller
 * takes from a bounded queue. A client's ready hook posts to Core's strand, where take() moves the
 * buffered frames into the merger and merge() queues the clouds that are due; a timer on the same
 * strand calls merge() again when a set's wait runs out. Core's mutex guards the merger, queue and
 * counters between the strand and the caller's threads. create() wires all this up without
 * starting it, start() opens the merge before the clients run, and stop() ends the clients before
 * closing it.
 */
#include "fleet/fleet.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "support/logging.h"

namespace orvane::fleet {
namespace {

constinit log::Logger kLog("orvane_fleet::fleet");

// The window create() starts with when the settings fix none; it holds until take() sees a usable
// rate.
constexpr std::chrono::milliseconds kDefaultFramePeriod{100};
// Frame rates a set's window is taken from; outside (a linescan's 900 lines/s, an unset rate)
// the period stays as it was.
constexpr float kMinFps = 0.5f;
constexpr float kMaxFps = 100.0f;

std::string sensor_label(std::size_t i, const config::HalvexConfig& c) {
  return fmt::format("sensor {} ({})", i, c.frame_id);
}

}  // namespace

// What the strand's handlers share with the caller. Lives as long as the fleet or a handler
// posted for it, whichever is longer; `mutex` guards every member below it.
struct Fleet::Core {
  Core(asio::any_io_executor executor, FrameMerger m, FleetSettings s)
      : strand(asio::make_strand(executor)), timer(strand), settings(s), merger(std::move(m)) {}

  // Has to stay declared before `timer`: members are built in declaration order, and the timer
  // takes the strand as its executor.
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // touched on the strand only
  // The deadline the timer is waiting for; empty once its handler has run or stop() has cleared
  // it. merge() compares against it to avoid restarting a wait that is already set.
  std::optional<Clock::time_point> armed;
  const FleetSettings settings;

  // Read on the strand only; written before start.
  std::vector<pipeline::FrameSubscription> subscriptions;
  // Not owned: the Fleet holds the clients, in the same order as `subscriptions` and `fps`.
  std::vector<client::HalvexClientHandle*> clients;
  // The last accepted frame rate of each sensor, 0 until one is seen; take() updates it.
  std::vector<float> fps;

  mutable std::mutex mutex;
  std::condition_variable ready;
  FrameMerger merger;
  std::deque<SharedMergedCloud> queue;
  uint64_t received = 0;
  uint64_t dropped = 0;
  bool open = false;  // merging; false before start and after stop
  log::Throttle without_warnings{std::chrono::seconds(5), 1};

  // On the strand: takes every frame sensor `k`'s subscription holds.
  void take(std::size_t k, Clock::time_point arrived) {
    const float rate = clients[k]->sensor_state().sdl.frame_rate;
    std::lock_guard lock(mutex);
    if (!open) return;
    // A rate out of range leaves the previous one in place, so one odd report does not disturb the
    // window.
    if (rate >= kMinFps && rate <= kMaxFps) fps[k] = rate;
    while (auto frame = subscriptions[k].try_recv()) merger.add(k, std::move(*frame), arrived);
    update_timing();
    merge(Clock::now());
  }

  // With mutex held: the window and the wait from the fastest sensor, unless settings fix them.
  void update_timing() {
    if (settings.frame_period) {
      merger.set_frame_period(*settings.frame_period);
    } else {
      // The highest rate gives the shortest period: with sensors at 10 and 25 fps, 1e9 / 25 is 40
      // ms, and the wait below becomes 60 ms. While every entry is still 0 the period is left
      // alone, which also avoids dividing by zero.
      const float fastest = *std::max_element(fps.begin(), fps.end());
      if (fastest > 0) {
        merger.set_frame_period(std::chrono::nanoseconds(static_cast<int64_t>(1e9 / fastest)));
      }
    }
    if (settings.max_wait) {
      merger.set_max_wait(*settings.max_wait);
    } else {
      merger.set_max_wait(merger.frame_period() * 3 / 2);
    }
  }

  // On the strand with mutex held: merges what is due, queues it, and arms the timer for the
  // next set's wait.
  void merge(Clock::time_point now) {
    merger.merge_due(now, [this](SharedMergedCloud cloud) {
      if (cloud->sensors_present() < cloud->sources.size()) {
        std::string missing;
        for (std::size_t k = 0; k < cloud->sources.size(); ++k) {
          if (!cloud->sources[k].present) {
            missing += (missing.empty() ? "" : ", ") + (*cloud->sensor_names)[k];
          }
        }
        without_warnings.warn(kLog, "merged cloud {} went out without {}", cloud->sequence,
                              missing);
      }
      // A full queue costs the newest cloud, not the oldest. The return leaves only this callback,
      // so the timer is still armed afterwards.
      if (queue.size() >= settings.queue_capacity) {
        ++dropped;
        return;
      }
      queue.push_back(std::move(cloud));
      ready.notify_one();
    });
    const auto deadline = merger.deadline();
    // With no deadline an earlier wait may still be pending; when it fires, its handler just asks
    // the merger again what is due.
    if (!deadline || deadline == armed) return;
    armed = deadline;
    // Setting a new expiry cancels the pending wait. That handler then gets an error code and
    // returns before it can clear `armed`, which by now describes the new wait.
    timer.expires_at(*deadline);
    timer.async_wait(
        asio::bind_executor(strand, [weak = std::weak_ptr<Core>(self)](const std::error_code& ec) {
          if (ec) return;
          if (auto core = weak.lock()) {
            std::lock_guard lock(core->mutex);
            // Cleared before merging so that merge() arms the timer again for whatever deadline
            // comes next.
            core->armed.reset();
            if (core->open) core->merge(Clock::now());
          }
        }));
  }

  // Set by create() once the shared pointer exists. The timer's handler holds only this weak form,
  // so a pending wait does not keep Core alive; left unset, the handler would find nothing to lock
  // and no wait would ever end in a merge.
  std::weak_ptr<Core> self;
};

// Checks the settings and every configuration before it builds the runtime, so bad input costs no
// threads. The first problem found is returned.
Result<std::unique_ptr<Fleet>> Fleet::create(std::vector<config::HalvexConfig> configs,
                                             FleetSettings settings) {
  if (configs.empty()) return fail("a fleet needs at least one sensor configuration");
  if (configs.size() > kMaxSensors) {
    return fail("a fleet runs at most {} sensors, got {}", kMaxSensors, configs.size());
  }
  if (settings.queue_capacity == 0 || settings.queue_capacity > FleetSettings::kMaxQueueCapacity) {
    return fail("the fleet's queue holds 1 to {} merged clouds, got {}",
                FleetSettings::kMaxQueueCapacity, settings.queue_capacity);
  }
  if ((settings.max_wait && settings.max_wait->count() <= 0) ||
      (settings.frame_period && settings.frame_period->count() <= 0)) {
    return fail("the fleet's merge wait and frame period must be positive");
  }
  std::set<std::string> names;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const config::HalvexConfig& c = configs[i];
    if (auto valid = c.validate(); !valid) {
      return fail(std::move(valid.error()).context(sensor_label(i, c)));
    }
    if (c.parent_frame_id != configs.front().parent_frame_id) {
      return fail(
          "{}: parent_frame_id \"{}\" differs from sensor 0's \"{}\": a fleet merges into "
          "one parent frame",
          sensor_label(i, c), c.parent_frame_id, configs.front().parent_frame_id);
    }
    if (!names.insert(c.frame_id).second) {
      return fail("{}: frame_id \"{}\" is taken by another sensor: each needs a name of its own",
                  sensor_label(i, c), c.frame_id);
    }
  }
  // Rounds up: 4 sensors give (4 + 3) / 4 = 1 worker, 5 give 2. hardware_concurrency() may return
  // 0 when the count is unknown, so the cap is at least 1. An explicit thread count skips the cap.
  const std::size_t threads =
      settings.threads > 0
          ? settings.threads
          : std::min<std::size_t>((configs.size() + kSensorsPerWorker - 1) / kSensorsPerWorker,
                                  std::max(1u, std::thread::hardware_concurrency()));
  auto runtime = Runtime::create(threads);
  if (!runtime) return fail(std::move(runtime.error()).context("failed to build runtime"));

  std::unique_ptr<Fleet> fleet(new Fleet());
  fleet->runtime_ = std::move(*runtime);
  fleet->parent_frame_id_ = configs.front().parent_frame_id;
  std::vector<MergeSensor> sensors;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    auto handle = client::HalvexClientHandle::create_on(configs[i], fleet->runtime_);
    if (!handle) return fail(std::move(handle.error()).context(sensor_label(i, configs[i])));
    fleet->clients_.push_back(std::move(*handle));
    sensors.push_back({configs[i].frame_id, config::to_transform(configs[i].pose)});
  }
  const auto period = settings.frame_period.value_or(kDefaultFramePeriod);
  // Multiplies before dividing, since these are whole milliseconds: 100 gives 150, and 33 gives
  // 49.
  const auto wait = settings.max_wait.value_or(period * 3 / 2);
  fleet->core_ = std::make_shared<Core>(
      fleet->runtime_->executor(),
      FrameMerger(fleet->parent_frame_id_, std::move(sensors), period, wait), settings);
  Core& core = *fleet->core_;
  core.self = fleet->core_;
  core.fps.assign(configs.size(), 0.0f);
  // Index k must mean the same sensor in the merger's list, clients, fps and subscriptions; take()
  // and stats() rely on it.
  for (std::size_t k = 0; k < fleet->clients_.size(); ++k) {
    client::HalvexClientHandle& h = *fleet->clients_[k];
    core.clients.push_back(&h);
    // The hook runs on the pipeline's worker: it only stamps the arrival and posts the work.
    auto hook = [weak = std::weak_ptr<Core>(fleet->core_), k] {
      const auto arrived = Clock::now();
      if (auto c = weak.lock()) {
        // The hook holds Core weakly and does not prolong its life, but the posted work holds it
        // strongly, so Core lasts until take() has run.
        asio::post(c->strand, [c, k, arrived] { c->take(k, arrived); });
      }
    };
    auto sub = h.client().subscribe_buffered(kFramesPerSensor, std::move(hook));
    if (!sub) return fail(std::move(sub.error()).context(sensor_label(k, configs[k])));
    core.subscriptions.push_back(std::move(*sub));
  }
  kLog.info("Fleet of {} sensors merging into {} on {} runtime workers", configs.size(),
            fleet->parent_frame_id_, threads);
  return fleet;
}

// core_ is null when create() gives up while making the clients; there are no statistics to log
// then. Otherwise they are read before stop(), while the clients can still show as running.
Fleet::~Fleet() {
  if (core_) {
    const FleetStats s = stats();
    kLog.info("Fleet stats on shutdown: {} merged clouds, {} taken, {} dropped (queue full)",
              s.merges, s.clouds_received, s.clouds_dropped);
    for (const FleetSensorStats& x : s.sensors) {
      kLog.info("  {}: {} frames merged, {} late, {} dropped, {} merges without it", x.frame_id,
                x.merge.frames_merged, x.merge.frames_late, x.merge.frames_dropped,
                x.merge.merges_without);
    }
  }
  stop();
  // Core holds subscriptions and plain pointers to the clients, so the fleet lets go of it before
  // destroying them.
  core_.reset();
  clients_.clear();
  // runtime_ goes last: its destructor joins the workers.
}

// Opens the merge first, because a client may deliver a frame before the loop is done and take()
// ignores frames while closed. On failure only the clients before i are stopped and the merge is
// closed again.
Result<void> Fleet::start() {
  {
    std::lock_guard lock(core_->mutex);
    core_->open = true;
  }
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    if (auto r = clients_[i]->start(); !r) {
      for (std::size_t j = 0; j < i; ++j) clients_[j]->stop();
      {
        std::lock_guard lock(core_->mutex);
        core_->open = false;
      }
      return fail(std::move(r.error()).context(
          fmt::format("sensor {} ({})", i, clients_[i]->client().config().frame_id)));
    }
  }
  return {};
}

void Fleet::stop() {
  for (auto& c : clients_) c->stop();
  if (!core_) return;
  // Every hook of the clients' runs has posted its work by now (their tasks have ended); a
  // handler posted after them runs after that work, and ends the merge and its timer.
  std::promise<void> closed;
  // Capturing `closed` by reference works because this function waits for the handler below. That
  // wait is also why a runtime worker must not call stop(): it could be the very thread the
  // handler needs.
  asio::post(core_->strand, [core = core_, &closed] {
    {
      std::lock_guard lock(core->mutex);
      core->open = false;
      core->armed.reset();
    }
    core->timer.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  // Frames left waiting in the merger or the subscriptions belong to the run that ended.
  std::lock_guard lock(core_->mutex);
  core_->merger.discard_waiting();
  for (auto& s : core_->subscriptions) {
    // Empties the buffer so that a later start() does not merge old frames with new ones.
    while (s.try_recv()) {
    }
  }
}

bool Fleet::is_running() const {
  return std::all_of(clients_.begin(), clients_.end(),
                     [](const auto& c) { return c->is_running(); });
}

std::optional<SharedMergedCloud> Fleet::try_receive() {
  std::lock_guard lock(core_->mutex);
  if (core_->queue.empty()) return std::nullopt;
  SharedMergedCloud cloud = std::move(core_->queue.front());
  core_->queue.pop_front();
  ++core_->received;
  return cloud;
}

std::optional<SharedMergedCloud> Fleet::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(core_->mutex);
  // The predicate is checked under the lock, so a cloud already queued returns at once and a
  // spurious wakeup goes back to waiting for the time left.
  if (!core_->ready.wait_for(lock, timeout, [this] { return !core_->queue.empty(); })) {
    return std::nullopt;
  }
  SharedMergedCloud cloud = std::move(core_->queue.front());
  core_->queue.pop_front();
  ++core_->received;
  return cloud;
}

FleetStats Fleet::stats() const {
  FleetStats s;
  std::lock_guard lock(core_->mutex);
  s.merges = core_->merger.merges();
  s.clouds_received = core_->received;
  s.clouds_dropped = core_->dropped;
  s.frame_period = core_->merger.frame_period();
  s.max_wait = core_->merger.max_wait();
  for (std::size_t k = 0; k < clients_.size(); ++k) {
    FleetSensorStats x;
    x.frame_id = clients_[k]->client().config().frame_id;
    x.merge = core_->merger.stats()[k];
    // Adds the frames lost in the subscription, which never reached the merger, to those the
    // merger itself dropped.
    x.merge.frames_dropped += core_->subscriptions[k].frames_dropped();
    x.running = clients_[k]->is_running();
    s.sensors.push_back(std::move(x));
  }
  return s;
}

// All sensors share one deadline: with a limit of 1000 ms, if sensor 0 takes 700, sensor 1 has
// about 300 left. Once the time is used up, the rest are still asked, with a wait of 0.
Result<void> Fleet::wait_for_heartbeats(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (auto r = clients_[i]->wait_for_heartbeat(std::max(left, std::chrono::milliseconds(0)));
        !r) {
      return fail(std::move(r.error()).context(
          fmt::format("sensor {} ({})", i, clients_[i]->client().config().frame_id)));
    }
  }
  return {};
}

// Works through the sensors one at a time and stops at the first failure; those already switched
// stay in PointCloud.
Result<void> Fleet::command_point_cloud() {
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    client::HalvexClientHandle& h = *clients_[i];
    if (h.client().config().observer_only) continue;
    const sensor::SensorState state = h.sensor_state();
    if (state.sdl.state == protocol::SdlState::PointCloud) continue;
    protocol::SdlCommand command;
    // When the reported state cannot be turned into a command, the default-constructed one is used
    // instead.
    if (auto current = state.sdl.to_sdl_command()) command = *current;
    if (auto set = command.set_req_state(protocol::SdlState::PointCloud); !set) {
      return fail(std::move(set.error())
                      .context(fmt::format("sensor {} ({})", i, h.client().config().frame_id)));
    }
    const sensor::SdlStatus status = h.send_sdl_blocking(command);
    if (status != sensor::SdlStatus::Applied) {
      return fail("sensor {} ({}) did not enter PointCloud: {}", i, h.client().config().frame_id,
                  sensor::sdl_status_text(status));
    }
  }
  return {};
}

}  // namespace orvane::fleet
