#include "client/capture_replay.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "capture/replay_source.h"
#include "pipeline/points_pipeline.h"
#include "sensor/shared_sensor_state.h"
#include "support/logging.h"

namespace orvane::client {
namespace {

constinit log::Logger kLog("halvex_client::capture_replay");

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// A batch gives at most a frame or two; the subscription is drained after every batch.
constexpr size_t kSubscriptionFrames = 16;
// A paced replay hands datagrams over in bursts: it sleeps only when the next one is due at least
// this far ahead.
constexpr std::chrono::milliseconds kMinSleep{1};
constexpr std::chrono::milliseconds kStopCheck{50};

Wall::time_point wall_of(int64_t ns) {
  return Wall::time_point(std::chrono::duration_cast<Wall::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

Result<std::optional<capture::ReadDescription>> read_capture_description(
    const std::filesystem::path& file) {
  auto reader = capture::CaptureReader::open(file.string());
  if (!reader) return fail(std::move(reader.error()));
  for (const std::string& comment : reader->section_comments()) {
    if (auto d = capture::read_description(comment)) {
      return std::optional<capture::ReadDescription>(std::move(*d));
    }
  }
  return std::optional<capture::ReadDescription>();
}

Result<config::HalvexConfig> capture_config(const std::filesystem::path& file) {
  auto description = read_capture_description(file);
  if (!description) return fail(std::move(description.error()));
  if (!*description || (*description)->config_json.empty()) return config::HalvexConfig{};
  auto config = config::HalvexConfig::parse_json((*description)->config_json);
  if (!config) {
    return fail(
        std::move(config.error())
            .context(fmt::format("the configuration kept in {} does not read", file.string())));
  }
  return config;
}

Result<ReplaySummary> replay_capture(const std::filesystem::path& file,
                                     const config::HalvexConfig& config,
                                     const ReplayOptions& options,
                                     const ReplayFrameHandler& on_frame,
                                     const std::function<bool()>& keep_going) {
  if (auto r = config.validate(); !r) return fail(std::move(r.error()));
  auto source = capture::ReplaySource::open(file, options.rate, options.loop);
  if (!source) return fail(std::move(source.error()));

  auto state = std::make_shared<sensor::SharedSensorState>();
  auto pipeline = pipeline::PointsPipeline::create(
      pipeline::PointsPipelineSettings::from_config(config), state);
  if (!pipeline) return fail(std::move(pipeline.error()));
  auto subscription = (*pipeline)->subscribe(kSubscriptionFrames);
  if (!subscription) return fail(std::move(subscription.error()));

  ReplaySummary summary;
  bool stop = false;
  // Re-stamping replaces the sensor's own time stamps too: every peak gets the host's clock.
  config::ReceiverConfig receiver = config.receiver;
  if (options.restamp) receiver.use_msg_timestamp = false;
  // The sensor's address matters only to receiver.accept_from (its "sensor"); an observer's
  // count of unexpected sources is left out, as the live client leaves it out.
  std::optional<std::string> sensor_addr;
  if (!receiver.accept_from.empty()) sensor_addr = config.sdl.target_addr;
  auto feed = pipeline::ReceiverFeed::create(
      receiver,
      [&](pipeline::ReceiverBatch&& b) {
        (*pipeline)->process_batch(b);
        pipeline::recycle_batch(std::move(b));
        while (auto frame = subscription->try_recv()) {
          ++summary.frames;
          if (!stop && !on_frame(*frame)) stop = true;
        }
      },
      sensor_addr);
  if (!feed) return fail(std::move(feed.error()));

  for (;;) {
    if (stop || (keep_going && !keep_going())) {
      summary.stopped = true;
      break;
    }
    auto next = source->next();
    if (!next) {
      summary.damage = std::move(next.error());
      kLog.warn("{:#}", *summary.damage);
      break;
    }
    if (!*next) break;
    const capture::ReplaySource::Item& item = **next;
    if (item.new_pass) (*feed)->restart_sequences();
    if (item.due) {
      while (Clock::now() + kMinSleep <= *item.due) {
        if (keep_going && !keep_going()) break;
        std::this_thread::sleep_until(std::min(*item.due, Clock::now() + kStopCheck));
      }
    }
    const capture::CapturedDatagram& d = *item.datagram;
    (*feed)->feed(d.payload, options.restamp ? Wall::now() : wall_of(item.at_ns),
                  asio::ip::udp::endpoint(asio::ip::address_v4(d.source.address), d.source.port));
    ++summary.datagrams;
  }
  summary.passes = source->passes();
  summary.read = source->stats();
  (*feed)->flush();
  summary.receiver = (*feed)->report();
  summary.sequencer = (*pipeline)->sequencer_report();
  return summary;
}

struct CaptureReplayer::State {
  std::filesystem::path file;
  config::HalvexConfig config;
  ReplayOptions options;
  size_t capacity = 8;

  mutable std::mutex mutex;
  std::condition_variable changed;  // a frame queued or taken, the replay ended, stop asked
  std::deque<pipeline::SharedFrame> frames;
  bool ended = false;
  bool stop = false;
  std::optional<Result<ReplaySummary>> summary;
};

Result<std::unique_ptr<CaptureReplayer>> CaptureReplayer::start(const std::filesystem::path& file,
                                                                const config::HalvexConfig& config,
                                                                const ReplayOptions& options,
                                                                size_t queue_frames) {
  if (auto r = config.validate(); !r) return fail(std::move(r.error()));
  if (auto r = capture::CaptureReader::open(file.string()); !r) return fail(std::move(r.error()));
  if (queue_frames == 0) return fail("a replay's frame queue must hold at least one frame");
  auto state = std::make_shared<State>();
  state->file = file;
  state->config = config;
  state->options = options;
  state->capacity = queue_frames;
  std::unique_ptr<CaptureReplayer> r(new CaptureReplayer(state));
  r->thread_ = std::thread([state] {
    auto summary = replay_capture(
        state->file, state->config, state->options,
        [&](const pipeline::SharedFrame& f) {
          std::unique_lock lock(state->mutex);
          state->changed.wait(
              lock, [&] { return state->stop || state->frames.size() < state->capacity; });
          if (state->stop) return false;
          state->frames.push_back(f);
          state->changed.notify_all();
          return true;
        },
        [&] {
          std::lock_guard lock(state->mutex);
          return !state->stop;
        });
    std::lock_guard lock(state->mutex);
    state->summary = std::move(summary);
    state->ended = true;
    state->changed.notify_all();
  });
  return r;
}

CaptureReplayer::CaptureReplayer(std::shared_ptr<State> state) : state_(std::move(state)) {}

CaptureReplayer::~CaptureReplayer() {
  stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<pipeline::SharedFrame> CaptureReplayer::next_frame(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout, [&] { return !state_->frames.empty() || state_->ended; });
  if (state_->frames.empty()) return std::nullopt;
  auto f = std::move(state_->frames.front());
  state_->frames.pop_front();
  state_->changed.notify_all();
  return f;
}

bool CaptureReplayer::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended && state_->frames.empty();
}

void CaptureReplayer::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stop = true;
  state_->changed.notify_all();
}

std::optional<Result<ReplaySummary>> CaptureReplayer::summary() const {
  std::lock_guard lock(state_->mutex);
  return state_->summary;
}

}  // namespace orvane::client
