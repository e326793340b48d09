/*
 * Registers and runs two commands: one publishes sensor point clouds over DDS, the other
 * subscribes to them and measures loss and latency. The register functions bind command-line
 * options to a shared struct and hand back a callback that runs the command after parsing.
 * run_publish checks the options, then picks one of three loops: several merged sensors, one live
 * sensor, or a replayed recording. Those loops poll with short waits on one thread, so publishing,
 * the once-a-second diagnostics and the status line take turns. A frame that fails to publish is
 * counted and reported while the loop goes on; setup errors end the command through the returned
 * Result.
 */
#include "dds_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "dds/fleet_publisher.h"
#include "dds/publisher.h"
#include "dds/subscriber.h"
#include "fleet/fleet.h"
#include "recording_commands.h"
#include "sensor_session.h"
#include "support/logging.h"
#include "terminal.h"

namespace orvane::cli {
namespace {

using Clock = std::chrono::steady_clock;
using client::HalvexClientHandle;

// Measured on the steady clock, so a change of the system time neither stretches nor shortens
// --duration or the rates. Message timestamps come from dds::wall_clock_ns() instead; the two must
// not be mixed.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The option wins over the environment. Its range is checked here, while the result of
// domain_from_environment(), error included, goes to the caller unchanged.
Result<uint32_t> resolve_domain(std::optional<uint32_t> domain) {
  if (domain) {
    if (*domain > dds::kMaxDomainId) {
      return fail("--domain {} is out of range (0 ... {})", *domain, dds::kMaxDomainId);
    }
    return *domain;
  }
  return dds::domain_from_environment();
}

// Publishing limits and the rate shown on the status line.
class PublishProgress {
 public:
  // The clock starts at construction, so callers build this after the wait for subscribers; built
  // earlier, the wait would use up --duration and lower the reported totals.
  PublishProgress(const PublishOptions& o) : options_(o), start_(Clock::now()) {}

  // Either limit ends the run. With neither option set the result stays false, and the loop runs
  // until the client, the replay or Ctrl+C ends it.
  bool done(uint64_t published) const {
    if (options_.frames && published >= *options_.frames) return true;
    return options_.duration_s && seconds_since(start_) >= *options_.duration_s;
  }
  double seconds() const { return seconds_since(start_); }

  // "published 120/300  9.9 frames/s  subscribers 3".
  std::string line(const dds::FramePublisher& p) {
    const auto now = Clock::now();
    // Each call adds one sample, so the rate covers about the last two seconds rather than the
    // whole run. With 100 frames at the oldest sample and 120 at the newest, 2.0 s apart, it shows
    // 10.0 frames/s.
    window_.push_back({now, p.frames_published()});
    // Two samples are kept even when both are old, so that a rate can still be worked out after a
    // gap of more than two seconds between draws.
    while (window_.size() > 2 && now - window_.front().at > std::chrono::seconds(2)) {
      window_.erase(window_.begin());
    }
    double fps = 0;
    if (window_.size() >= 2) {
      double span = std::chrono::duration<double>(window_.back().at - window_.front().at).count();
      // Two calls can read the same clock value; the rate then stays 0 instead of dividing by
      // zero.
      if (span > 0)
        fps = static_cast<double>(window_.back().frames - window_.front().frames) / span;
    }
    return fmt::format("published {}{}  {:.1f} frames/s  subscribers {}{}", p.frames_published(),
                       options_.frames ? fmt::format("/{}", *options_.frames) : std::string(), fps,
                       p.subscribers(),
                       p.publish_failures() > 0 ? fmt::format("  failed {}", p.publish_failures())
                                                : std::string());
  }

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t frames;
  };
  // A reference, not a copy: the options must outlive this object. Both users build it from the
  // options they were passed and drop it before returning.
  const PublishOptions& options_;
  Clock::time_point start_;
  std::vector<Sample> window_;
};

// Blocks until `n` subscribers matched (Ctrl+C ends the wait with an error).
Result<void> wait_for_subscribers(const dds::FramePublisher& p, uint32_t n) {
  if (n == 0) return {};
  std::printf("Waiting for %u subscriber%s...\n", n, n == 1 ? "" : "s");
  std::fflush(stdout);
  while (p.subscribers() < n) {
    // Tested on each 20 ms round, so Ctrl+C gets through even if no subscriber ever appears.
    if (interrupted()) return fail("interrupted while waiting for subscribers");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// A failed write is logged (thinned: the first, then one in a hundred) and counted; the
// publisher goes on with the next frame.
void report_failure(const Error& e, uint64_t failures) {
  // Prints at failure 1, 100, 200 and so on. The caller passes the publisher's count read after
  // the failed write, so the number already includes this failure.
  if (failures == 1 || failures % 100 == 0) {
    std::fprintf(stderr, "orvane: %s (%llu frames failed so far)\n", e.chain().c_str(),
                 static_cast<unsigned long long>(failures));
  }
}

// Takes the configuration by value because it overrides two settings before the sensor is opened.
// The loop then receives, publishes and reports in turn until keep_going() turns false or a limit
// is reached.
Result<void> publish_live(const PublishOptions& o, config::HalvexConfig config,
                          dds::FramePublisher& publisher) {
  // Every point is published unless --valid-only: the clouds are organised grids then, with the
  // invalid points' coordinates NaN.
  config.frame_assembler.filter_invalid_points = o.valid_only;
  // The publisher estimates the ego motion of what it publishes; the client need not.
  config.motion.enabled = false;
  // Waiting comes before open_sensor, so no client exists yet and no frames can pile up or be
  // dropped while nobody listens.
  if (auto r = wait_for_subscribers(publisher, o.wait_subscribers); !r) return r;

  auto handle = open_sensor(config, o.sensor.heartbeat_timeout_s, {.capture = o.sensor.capture});
  if (!handle) return fail(std::move(handle.error()));
  // Borrowed from `handle`, which has to stay in scope for as long as `h` and the lambda below are
  // used.
  HalvexClientHandle& h = **handle;
  std::fflush(stdout);

  // Lives outside the lambda so that whatever update() keeps from one snapshot is still there for
  // the next, a second later.
  dds::ClientDiagnostics diagnostics;
  auto send_diagnostics = [&](const PublishProgress& progress) {
    dds::ClientSnapshot s;
    s.raw = h.sensor_state_raw();
    s.state = h.sensor_state();
    s.sync = h.time_sync_state();
    // An observer-only client is not asked for its comms health; the field keeps its default and
    // so tells update() that there is none.
    if (!config.observer_only) s.comms = h.client().comms_health();
    s.drops = h.client().drops_report();
    s.frames_dropped = h.frames_dropped();
    s.frames_published = publisher.frames_published();
    s.publish_failures = publisher.publish_failures();
    s.subscribers = publisher.subscribers();
    s.seconds = progress.seconds();
    // A failed diagnostics write is printed without thinning, since it can occur at most once a
    // second, and it does not stop the frames.
    if (auto r = publisher.publish_diagnostics(diagnostics.update(s), dds::wall_clock_ns()); !r) {
      std::fprintf(stderr, "orvane: %s\n", r.error().chain().c_str());
    }
  };

  PublishProgress progress(o);
  StatusLine status;
  // Starting both times at the clock's epoch makes the first pass send diagnostics and draw the
  // line at once rather than after a full period.
  auto last_draw = Clock::time_point{}, last_diagnostics = Clock::time_point{};
  while (keep_going(h) && !progress.done(publisher.frames_published())) {
    // The 50 ms limit bounds how long the loop can go without looking at Ctrl+C, --duration and
    // the periodic work below when no frame arrives.
    auto frame = h.receive_frame_for(std::chrono::milliseconds(50));
    // Two levels are tested: the receive call may give nothing, and what it gives may hold no
    // frame. Both cases skip the publishing but still reach the periodic work.
    if (frame && *frame) {
      // The frame left the pipeline just now: this is when it was complete.
      const int64_t completed = dds::wall_clock_ns();
      if (auto r = publisher.publish(**frame, completed); !r) {
        report_failure(r.error(), publisher.publish_failures());
      }
    }
    const auto now = Clock::now();
    if (now - last_diagnostics >= std::chrono::seconds(1)) {
      last_diagnostics = now;
      send_diagnostics(progress);
    }
    if (now - last_draw >= std::chrono::milliseconds(250)) {
      last_draw = now;
      status.show(progress.line(publisher) + fmt::format("  drops: frames {}", h.frames_dropped()));
    }
  }
  // Drawn once more because the last line may be up to 250 ms old and would otherwise disagree
  // with the summary.
  status.show(progress.line(publisher) + fmt::format("  drops: frames {}", h.frames_dropped()));
  status.finish();
  const auto d = h.client().drops_report();
  std::printf(
      "Published %llu frames in %.1f s to %s; datagrams lost %llu, frames dropped %llu, publish "
      "failures %llu%s\n",
      static_cast<unsigned long long>(publisher.frames_published()), progress.seconds(),
      publisher.points_topic().c_str(),
      static_cast<unsigned long long>(d.peaks_udp_drops + d.heartbeat_udp_drops +
                                      d.backpressure_drops),
      static_cast<unsigned long long>(h.frames_dropped()),
      static_cast<unsigned long long>(publisher.publish_failures()),
      interrupted() ? ", stopped by signal" : "");
  return {};
}

// Here play_recording drives the loop and calls back: the first lambda publishes a frame and says
// whether to go on, the second does the periodic work.
Result<void> publish_recording(const PublishOptions& o, dds::FramePublisher& publisher) {
  if (auto r = wait_for_subscribers(publisher, o.wait_subscribers); !r) return r;
  // Dereferences the recording path without a test, so the caller must have made sure it is set;
  // run_publish comes here only when it is.
  PlayOptions play{*o.recording, o.rate, o.loop};
  PublishProgress progress(o);
  StatusLine status;
  auto last_draw = Clock::time_point{}, last_diagnostics = Clock::time_point{};
  // Counts restarts, not passes begun: it is 0 during the first run through the file. For three
  // frames looped, positions 0, 1, 2, 0 raise it to 1 at the fourth frame.
  uint64_t passes = 0;
  // Runs after each frame and is also handed to play_recording. Its own two timestamps set the
  // pace, so calling it more often does no more than read the clock.
  auto idle = [&] {
    const auto now = Clock::now();
    if (now - last_diagnostics >= std::chrono::seconds(1)) {
      last_diagnostics = now;
      auto s = dds::playback_status(o.recording->string(), publisher.frames_published(), passes,
                                    publisher.subscribers());
      if (auto r = publisher.publish_diagnostics({s}, dds::wall_clock_ns()); !r) {
        std::fprintf(stderr, "orvane: %s\n", r.error().chain().c_str());
      }
    }
    if (now - last_draw >= std::chrono::milliseconds(250)) {
      last_draw = now;
      status.show(progress.line(publisher));
    }
  };
  auto played = play_recording(
      play,
      [&](const frame::OrvaneFrameWrapper& f, uint64_t position) {
        // Position 0 with frames already published means the replay has started over; the second
        // test keeps the very first frame from counting as a restart.
        if (position == 0 && publisher.frames_published() > 0) ++passes;
        if (auto r = publisher.publish(f, dds::wall_clock_ns()); !r) {
          report_failure(r.error(), publisher.publish_failures());
        }
        idle();
        // The limits are looked at after the frame went out, so --frames 1 publishes one frame and
        // then returns false to stop the replay.
        return !progress.done(publisher.frames_published());
      },
      idle);
  // The status line is closed before the error check, so it is finished on the failing path as
  // well.
  status.show(progress.line(publisher));
  status.finish();
  if (!played) return fail(std::move(played.error()));
  std::printf("Published %llu frames of %s in %.1f s to %s; publish failures %llu%s\n",
              static_cast<unsigned long long>(publisher.frames_published()),
              o.recording->string().c_str(), progress.seconds(), publisher.points_topic().c_str(),
              static_cast<unsigned long long>(publisher.publish_failures()),
              played->interrupted ? ", stopped by signal" : "");
  return {};
}

// Latency samples kept for the summary: the latest 100,000 (close to three hours at 10 fps).
class LatencySamples {
 public:
  // Grows to kMax, then works as a ring: sample 100,001 overwrites slot 0, the oldest, and the
  // next one slot 1. Memory stays bounded however long the command runs.
  void add(double ms) {
    if (v_.size() < kMax) {
      v_.push_back(ms);
    } else {
      v_[next_++ % kMax] = ms;
    }
  }
  // Hands out the buffer itself. percentiles() sorts it, after which slot order no longer follows
  // age, so this is for the end of the run, when nothing more is added.
  std::vector<double>& values() { return v_; }

 private:
  static constexpr size_t kMax = 100'000;
  std::vector<double> v_;
  size_t next_ = 0;
};

// Median and 99th percentile of `v` (sorted in place), milliseconds.
std::string percentiles(std::vector<double>& v) {
  // Needed before the rank arithmetic below: with no values the rank would be 0, and subtracting 1
  // from it would wrap around.
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  auto at = [&v](double q) {
    // Nearest rank: the smallest value that at least a share q of the samples do not exceed. With
    // 10 samples the median is ceil(5.0) - 1 = index 4 and p99 is ceil(9.9) - 1 = index 9. The min
    // below keeps the index inside the vector should rounding push it too far.
    auto i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
  };
  return fmt::format("median {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms", at(0.5), at(0.99), v.back());
}

// Sensor k's name in messages and lines: "sensor 2 (lidar_rear)".
std::string sensor_label(std::size_t k, const config::HalvexConfig& c) {
  return fmt::format("sensor {} ({})", k, c.frame_id);
}

// Merge latencies of the current diagnostics period, ms.
struct LatencyWindow {
  std::vector<double> values;
  // Moves one period's latencies into the snapshot and starts the next period empty, so the
  // published percentiles describe recent clouds and not the whole run. LatencySamples keeps the
  // long-term figures.
  void take(dds::MergeSnapshot& m) {
    // A period without a published cloud leaves both percentile fields as the caller had them
    // instead of reporting a latency of zero.
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    auto at = [this](double q) {
      auto i = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
      return values[std::min(i, values.size() - 1)];
    };
    m.latency_p50_ms = at(0.5);
    // With fewer than 100 values the rank comes out as the last one, so p99 equals the maximum: 10
    // clouds give ceil(9.9) - 1 = index 9.
    m.latency_p99_ms = at(0.99);
    values.clear();
  }
};

// Several sensors, one client each on one runtime (the fleet): each sensor's frames on its own
// topics, the merged clouds on <ns>/points, every pose on /tf_static, one DiagnosticArray a
// second with every sensor's health and the merge's counters.
Result<void> run_fleet_publish(const PublishOptions& o, uint32_t domain) {
  const SensorOptions& so = o.sensor;
  if (so.sensor || so.bind || so.interface || so.capture || o.recording || o.frame_id) {
    return fail(
        "with several --config, each file names its own sensor and frame: --sensor, --bind, "
        "--interface, --capture, --recording and --frame-id apply to one sensor only");
  }
  auto loaded = load_fleet_configs(so, o.configs);
  if (!loaded) return fail(std::move(loaded.error()));
  std::vector<config::HalvexConfig> configs = std::move(*loaded);
  for (auto& config : configs) {
    // Every point in the per-sensor clouds unless --valid-only (merged clouds hold valid
    // points only); the publisher estimates each sensor's ego motion, the clients need not.
    config.frame_assembler.filter_invalid_points = o.valid_only;
    config.motion.enabled = false;
  }
  dds::FleetPublisherOptions po;
  po.domain = domain;
  po.ns = o.ns;
  po.reliable = o.reliable;
  po.network = o.network;
  po.valid_only = o.valid_only;
  po.motion_fields = o.motion_fields;
  // Emptying the motion settings is how --no-ego-velocity reaches the publisher; otherwise their
  // defaults stay in force.
  if (!o.ego_velocity) po.motion.reset();
  // The order matters: index k stands for the same sensor in configs, p.sensor(k), f.client(k),
  // names, client_diagnostics and the merge statistics. Reordering one of them would mix up the
  // sensors' figures.
  for (const auto& c : configs) po.sensors.push_back({c.frame_id, c.parent_frame_id, c.pose});
  // The names are checked before any client exists.
  auto publisher = dds::FleetPublisher::create(po);
  if (!publisher) return fail("cannot publish: {:#}", publisher.error());
  dds::FleetPublisher& p = **publisher;

  auto created = fleet::Fleet::create(configs, fleet_settings(o.merge_wait_ms));
  if (!created) return fail("cannot create the clients: {:#}", created.error());
  fleet::Fleet& f = **created;
  // Each client's own frames, for its topics, beside the merger's.
  for (std::size_t k = 0; k < f.size(); ++k) (void)f.client(k).try_receive_frame();

  std::printf("Publishing %zu sensors on DDS domain %u (%s): merged clouds in %s on %s, %s\n",
              f.size(), domain, o.reliable ? "reliable" : "best effort",
              f.parent_frame_id().c_str(), p.points_topic().c_str(), p.diagnostics_topic().c_str());
  for (std::size_t k = 0; k < f.size(); ++k) {
    std::printf("  %s: %s%s%s\n", sensor_label(k, configs[k]).c_str(),
                p.sensor(k).points_topic().c_str(),
                p.sensor(k).ego_velocity_topic().empty() ? "" : ", ",
                p.sensor(k).ego_velocity_topic().c_str());
  }
  std::printf("Static transforms on /tf_static: %zu (%s to each sensor)\n", f.size(),
              f.parent_frame_id().c_str());
  std::printf("Network: %s\n", dds::network_summary(p.network(), "--network", "publish").c_str());
  std::fflush(stdout);

  if (o.wait_subscribers > 0) {
    std::printf("Waiting for %u subscriber%s of %s...\n", o.wait_subscribers,
                o.wait_subscribers == 1 ? "" : "s", p.points_topic().c_str());
    std::fflush(stdout);
    // This wait watches the merged topic alone; subscribers to a single sensor's topic do not end
    // it.
    while (p.subscribers() < o.wait_subscribers) {
      if (interrupted()) return fail("interrupted while waiting for subscribers");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (auto r = start_fleet(f, configs, so.heartbeat_timeout_s); !r) return r;

  std::vector<std::string> names;
  for (const auto& c : configs) names.push_back(c.frame_id);
  // One per sensor and kept for the whole run, because update() is fed that sensor's successive
  // snapshots.
  std::vector<dds::ClientDiagnostics> client_diagnostics(f.size());
  dds::MergeDiagnostics merge_diagnostics;
  LatencyWindow latencies;
  LatencySamples all_latencies;
  uint64_t complete = 0;
  // Taken after the wait for subscribers and after start_fleet, so neither uses up --duration.
  const auto start = Clock::now();
  // Builds one message: first the statuses of each sensor's client, then those of the merge. It
  // also empties the latency window, so calling it more often would shorten the period the
  // percentiles cover.
  auto send_diagnostics = [&] {
    std::vector<dds::DiagnosticStatus> statuses;
    // Read once for the whole message, so the merge counters of the sensors and the totals come
    // from the same snapshot.
    const fleet::FleetStats stats = f.stats();
    std::vector<fleet::SensorMergeStats> merge;
    for (std::size_t k = 0; k < f.size(); ++k) {
      const HalvexClientHandle& h = f.client(k);
      dds::ClientSnapshot s;
      s.raw = h.sensor_state_raw();
      s.state = h.sensor_state();
      s.sync = h.time_sync_state();
      if (!configs[k].observer_only) s.comms = h.client().comms_health();
      s.drops = h.client().drops_report();
      s.frames_dropped = h.frames_dropped();
      s.frames_published = p.sensor(k).frames_published();
      s.publish_failures = p.sensor(k).publish_failures();
      s.subscribers = p.sensor(k).subscribers();
      s.seconds = seconds_since(start);
      for (auto& status : dds::for_sensor(client_diagnostics[k].update(s), names[k])) {
        statuses.push_back(std::move(status));
      }
      // Pushed for each k without exception, which keeps this vector in step with `names`;
      // merge_diagnostics.update() receives the two side by side.
      merge.push_back(stats.sensors[k].merge);
    }
    dds::MergeSnapshot m;
    m.merges = stats.merges;
    m.clouds_published = p.clouds_published();
    m.clouds_complete = complete;
    // Adds clouds lost in the merge to those whose write failed: 3 dropped and 2 failed are
    // reported as 5. The closing summary prints the two separately.
    m.clouds_dropped = stats.clouds_dropped + p.publish_failures();
    m.frame_period_ns = stats.frame_period.count();
    m.max_wait_ns = stats.max_wait.count();
    latencies.take(m);
    for (auto& status : merge_diagnostics.update(names, merge, m)) {
      statuses.push_back(std::move(status));
    }
    if (auto r = p.publish_diagnostics(statuses, dds::wall_clock_ns()); !r) {
      std::fprintf(stderr, "orvane: %s\n", r.error().chain().c_str());
    }
  };
  // The sensors stop together: as soon as keep_going() is false for one client, the whole run
  // ends.
  auto running = [&f] {
    for (std::size_t k = 0; k < f.size(); ++k) {
      if (!keep_going(f.client(k))) return false;
    }
    return true;
  };
  // Totals over the sensors. `without` adds up per-sensor counts, so one merged cloud that lacks
  // two sensors raises it by 2, not 1.
  auto line = [&] {
    const fleet::FleetStats s = f.stats();
    uint64_t frames = 0, late = 0, without = 0;
    for (std::size_t k = 0; k < f.size(); ++k) {
      frames += p.sensor(k).frames_published();
      late += s.sensors[k].merge.frames_late;
      without += s.sensors[k].merge.merges_without;
    }
    return fmt::format(
        "merged clouds published {}{}, all {} sensors in {}  frames published {}, late {}; "
        "sensors missing {}  subscribers {}{}",
        p.clouds_published(), o.frames ? fmt::format("/{}", *o.frames) : std::string(), f.size(),
        complete, frames, late, without, p.subscribers(),
        p.publish_failures() > 0 ? fmt::format("  failed {}", p.publish_failures()) : "");
  };

  StatusLine status;
  auto last_draw = Clock::time_point{}, last_diagnostics = Clock::time_point{};
  // Set at the moment the loop ends, so a Ctrl+C pressed after a limit was reached, while the
  // summary is being printed, is not named as the cause.
  bool stopped_by_signal = false;
  while (true) {
    if (!running()) {
      stopped_by_signal = interrupted();
      break;
    }
    // With several sensors --frames limits merged clouds; the frames on the sensors' own topics do
    // not count towards it.
    if (o.frames && p.clouds_published() >= *o.frames) break;
    if (o.duration_s && seconds_since(start) >= *o.duration_s) break;
    // The merged cloud first: it is what waits for every sensor; then each sensor's frames,
    // which its subscription keeps (4 frames) while the merge is written.
    if (auto cloud = f.receive_for(std::chrono::milliseconds(10))) {
      const fleet::MergedCloud& c = **cloud;
      if (auto r = p.publish_merged(c, dds::wall_clock_ns()); !r) {
        report_failure(r.error(), p.publish_failures());
      } else {
        // Dividing by one nanosecond turns the steady clock's reading into a plain integer, to be
        // compared with built_ns, which has to be on the same clock.
        const int64_t now_steady = Clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
        // Latency up to when the cloud was built plus the time from then until its write returned.
        // A latency_ns of 60,000,000 and 5,000,000 ns since building give 65.0 ms. Clouds that
        // failed to publish are left out.
        const double ms = static_cast<double>(c.latency_ns + (now_steady - c.built_ns)) / 1e6;
        latencies.values.push_back(ms);
        all_latencies.add(ms);
        // The comparison adds 1 when no source is missing from the cloud and 0 otherwise.
        complete += c.sensors_present() == c.sources.size();
      }
    }
    for (std::size_t k = 0; k < f.size(); ++k) {
      // Drains the queue rather than taking one frame, since several may have arrived while the
      // merged cloud was awaited and written. Taking one per pass could let a fast sensor fall
      // behind.
      while (auto frame = f.client(k).try_receive_frame()) {
        if (auto r = p.sensor(k).publish(**frame, dds::wall_clock_ns()); !r) {
          report_failure(r.error(), p.sensor(k).publish_failures());
        }
      }
    }
    const auto now = Clock::now();
    if (now - last_diagnostics >= std::chrono::seconds(1)) {
      last_diagnostics = now;
      send_diagnostics();
    }
    if (now - last_draw >= std::chrono::milliseconds(250)) {
      last_draw = now;
      status.show(line());
    }
  }
  status.show(line());
  status.finish();
  const double seconds = seconds_since(start);
  // Read again after the loop, so the summary includes what happened since the last diagnostics
  // message.
  const fleet::FleetStats s = f.stats();
  for (std::size_t k = 0; k < f.size(); ++k) {
    const auto& m = s.sensors[k].merge;
    const auto d = f.client(k).client().drops_report();
    std::printf(
        "Sensor %zu %s: %llu frames published to %s, %llu merged, %llu late, %llu dropped, %llu "
        "clouds without it; datagrams lost %llu, frames dropped %llu, publish failures %llu\n",
        k, names[k].c_str(), static_cast<unsigned long long>(p.sensor(k).frames_published()),
        p.sensor(k).points_topic().c_str(), static_cast<unsigned long long>(m.frames_merged),
        static_cast<unsigned long long>(m.frames_late),
        static_cast<unsigned long long>(m.frames_dropped),
        static_cast<unsigned long long>(m.merges_without),
        static_cast<unsigned long long>(d.peaks_udp_drops + d.heartbeat_udp_drops +
                                        d.backpressure_drops),
        static_cast<unsigned long long>(f.client(k).frames_dropped()),
        static_cast<unsigned long long>(p.sensor(k).publish_failures()));
  }
  // Dropped clouds and publish failures stand apart here, unlike in the diagnostics. percentiles()
  // sorts the samples in place, which is fine now that no more are added.
  std::printf(
      "Published %llu merged clouds in %.1f s to %s (%llu with all %zu sensors), %llu dropped, "
      "publish failures %llu; merge latency %s (frame period %.0f ms, wait %.0f ms)%s\n",
      static_cast<unsigned long long>(p.clouds_published()), seconds, p.points_topic().c_str(),
      static_cast<unsigned long long>(complete), f.size(),
      static_cast<unsigned long long>(s.clouds_dropped),
      static_cast<unsigned long long>(p.publish_failures()),
      percentiles(all_latencies.values()).c_str(),
      static_cast<double>(s.frame_period.count()) / 1e6,
      static_cast<double>(s.max_wait.count()) / 1e6,
      stopped_by_signal ? ", stopped by signal" : "");
  return {};
}

}  // namespace

// Checks what holds for all modes first, then branches: two or more configurations go to the
// fleet, and the rest sets up one publisher for a live sensor or a recording.
Result<void> run_publish(const PublishOptions& o) {
  if (o.frame_id && o.frame_id->empty()) return fail("--frame-id must not be empty");
  // Written as a negated comparison because NaN compares false with everything: `rate < 0` would
  // let it through. The second test turns away infinity.
  if (!(o.rate >= 0) || !std::isfinite(o.rate)) {
    return fail("--rate must be a number >= 0 (0 publishes as fast as possible), got {}", o.rate);
  }
  auto domain = resolve_domain(o.domain);
  if (!domain) return fail(std::move(domain.error()));
  if (o.configs.size() >= 2) return run_fleet_publish(o, *domain);
  // Reached with fewer than two configurations, where there is nothing to merge; the option is
  // refused rather than silently ignored.
  if (o.merge_wait_ms) return fail("--merge-wait needs two or more --config files");
  if (o.frame_id) {
    if (auto r = config::validate_frame_id("--frame-id", *o.frame_id); !r) return fail(r.error());
  }
  // A live sensor's configuration; a recording's pose and frames are the defaults.
  config::HalvexConfig config;
  if (!o.recording) {
    // A copy, because the options are const. A single --config arrives in the `configs` list,
    // while load_config takes it from the sensor options, so it is carried over here.
    SensorOptions one = o.sensor;
    if (!o.configs.empty()) one.config = o.configs.front();
    auto loaded = load_config(one);
    if (!loaded) return fail(std::move(loaded.error()));
    config = std::move(*loaded);
  }
  // The option overrides the configuration's name. This one value goes into both the cloud headers
  // and the child side of the static transform, which have to agree.
  const std::string frame_id = o.frame_id.value_or(config.frame_id);
  dds::PublisherOptions po;
  po.domain = *domain;
  po.ns = o.ns;
  po.reliable = o.reliable;
  po.cloud = {frame_id, o.valid_only, o.motion_fields};
  if (!o.ego_velocity) po.motion.reset();
  po.network = o.network;
  // The sensor's pose; a frame named as its parent has no transform to publish.
  const bool transform = frame_id != config.parent_frame_id;
  if (transform) {
    po.static_transforms.push_back(
        {config.parent_frame_id, frame_id, config::to_transform(config.pose)});
  }
  // Created before the sensor is opened, so a bad name or network setting fails without a client
  // being started. This function owns the publisher for the whole run; the loops below borrow it.
  auto publisher = dds::FramePublisher::create(po);
  if (!publisher) return fail(std::move(publisher.error()));
  std::printf("Publishing %s and %s on DDS domain %u (%s, frame_id '%s')\n",
              (*publisher)->points_topic().c_str(), (*publisher)->diagnostics_topic().c_str(),
              *domain, o.reliable ? "reliable" : "best effort", frame_id.c_str());
  if (!(*publisher)->ego_velocity_topic().empty()) {
    std::printf("Ego velocity on %s%s\n", (*publisher)->ego_velocity_topic().c_str(),
                o.motion_fields ? "; clouds carry velocity_over_ground and moving" : "");
  }
  if (transform) {
    std::printf("Static transform on /tf_static: %s to %s\n", config.parent_frame_id.c_str(),
                frame_id.c_str());
  } else {
    std::printf("No /tf_static: frame_id '%s' is the parent frame\n", frame_id.c_str());
  }
  std::printf("Network: %s\n",
              dds::network_summary((*publisher)->network(), "--network", "publish").c_str());
  std::fflush(stdout);
  return o.recording ? publish_recording(o, **publisher)
                     : publish_live(o, std::move(config), **publisher);
}

// Takes clouds in batches and handles each in on_cloud, which updates the counters and prints a
// line. Ctrl+C, --count, an error or --timeout ends the loop, and the summary is printed in each
// of these cases.
Result<void> run_subscribe(const SubscribeOptions& o) {
  if (o.delay_ms < 0 || !std::isfinite(o.delay_ms)) return fail("--delay must be >= 0");
  auto domain = resolve_domain(o.domain);
  if (!domain) return fail(std::move(domain.error()));
  auto sub = dds::CloudSubscriber::create({*domain, o.ns, o.reliable, o.network, o.ego_velocity});
  if (!sub) return fail(std::move(sub.error()));
  dds::CloudSubscriber& s = **sub;
  std::printf("Subscribed to %s on DDS domain %u (%s)\n", s.topic().c_str(), *domain,
              o.reliable ? "reliable" : "best effort");
  std::printf("Network: %s\n", dds::network_summary(s.network(), "--network", "subscribe").c_str());
  std::fflush(stdout);

  dds::FrameLossCounter losses;
  LatencySamples from_stamp_ms, from_publish_ms;
  uint64_t malformed = 0;
  // Starts the --timeout clock now, so a publisher that sends nothing at all is noticed too.
  auto last_cloud = Clock::now();
  // Errors in the loop are stored rather than returned at once, so that the summary still comes
  // out before the command fails.
  std::optional<Error> error;
  auto on_cloud = [&](const dds::ReceivedCloud& c) {
    if (o.count && losses.received() >= *o.count) return;  // the rest of the last batch
    const auto& m = *c.message;
    auto view = dds::CloudView::of(m);
    // A cloud whose layout cannot be read returns before losses.add(), so it affects neither the
    // loss and latency figures nor --count.
    if (!view) {
      ++malformed;
      std::printf("malformed cloud: %s\n", view.error().chain().c_str());
      return;
    }
    // Seconds are widened to 64 bits before multiplying: 12 s and 500,000,000 ns make
    // 12,500,000,000, which no longer fits in 32 bits.
    const int64_t stamp = int64_t{m.header.stamp.sec} * 1'000'000'000 + m.header.stamp.nanosec;
    losses.add(stamp);
    // Valid share: the status field (1: valid) when the cloud has one, else finite x.
    uint64_t valid = 0;
    // A cloud with neither a status nor an x field leaves the count at 0 and is shown as 0.0 %
    // valid.
    if (auto f = view->field("status")) {
      for (uint64_t i = 0; i < view->points(); ++i) valid += view->value(*f, i) == 1.0 ? 1 : 0;
    } else if (auto x = view->field("x")) {
      for (uint64_t i = 0; i < view->points(); ++i) valid += std::isfinite(view->value(*x, i));
    }
    // Nanoseconds to milliseconds: 5,250,000 ns is 5.25 ms. The times may come from different
    // machines, in which case any offset between their clocks goes straight into both latencies.
    const double since_stamp = static_cast<double>(c.received_ns - stamp) / 1e6;
    const double since_publish = static_cast<double>(c.received_ns - c.source_ns) / 1e6;
    from_stamp_ms.add(since_stamp);
    from_publish_ms.add(since_publish);
    // Divides the valid share below, where an empty cloud is given 0.0 % instead of a division by
    // zero.
    const uint64_t n = view->points();
    std::printf(
        "cloud %6llu  stamp %d.%09u  points %7llu (%u x %u)  valid %5.1f %%  latency %8.2f ms "
        "from stamp, %6.2f ms from publish  lost %llu\n",
        static_cast<unsigned long long>(losses.received()), m.header.stamp.sec,
        m.header.stamp.nanosec, static_cast<unsigned long long>(n), m.height, m.width,
        n == 0 ? 0.0 : 100.0 * static_cast<double>(valid) / static_cast<double>(n), since_stamp,
        since_publish, static_cast<unsigned long long>(losses.lost()));
    std::fflush(stdout);
    // Sleeping inside the callback holds up take() and with it the clouds that follow, which is
    // what makes this a slow consumer. This cloud's own figures have already been recorded.
    if (o.delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(o.delay_ms));
    }
  };

  uint64_t twists = 0;
  auto on_twist = [&](const geometry_msgs_msg_dds__TwistWithCovarianceStamped_& t) {
    ++twists;
    const auto& v = t.twist.twist.linear;
    // The covariance is a 6 x 6 matrix stored row by row, so the diagonal entry of axis i is at 6i
    // + i: 0, 7 and 14 for x, y and z. Their square roots are the standard deviations printed.
    const double* c = t.twist.covariance;
    std::printf("ego velocity %6llu  stamp %d.%09u  %+.3f %+.3f %+.3f m/s (sd %.4f %.4f %.4f)\n",
                static_cast<unsigned long long>(twists), t.header.stamp.sec, t.header.stamp.nanosec,
                v.x, v.y, v.z, std::sqrt(c[0]), std::sqrt(c[7]), std::sqrt(c[14]));
    std::fflush(stdout);
  };
  // The count is tested here to end the loop and again in on_cloud, because one take() can deliver
  // more clouds than are still wanted.
  while (!interrupted() && !(o.count && losses.received() >= *o.count)) {
    auto taken = s.take(std::chrono::milliseconds(100), on_cloud);
    if (!taken) {
      error = taken.error();
      break;
    }
    if (auto t = s.take_ego_velocities(on_twist); !t) {
      error = t.error();
      break;
    }
    if (*taken > 0) {
      // Set after the callbacks have run, so time spent in --delay does not count as silence. The
      // timeout is looked at only in rounds that brought nothing.
      last_cloud = Clock::now();
    } else if (o.timeout_s && seconds_since(last_cloud) >= *o.timeout_s) {
      error = Error::format("no point cloud for {:.0f} s (publishers matched: {})", *o.timeout_s,
                            s.publishers());
      break;
    }
  }
  // Twists written with the last clouds may still be on their way.
  if (o.ego_velocity && !error) {
    // Five rounds of 20 ms, so about 100 ms of grace. A failure here just ends the wait and does
    // not turn a successful run into an error.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!s.take_ego_velocities(on_twist)) break;
    }
    std::printf("Received %llu ego velocities\n", static_cast<unsigned long long>(twists));
  }
  std::printf(
      "Received %llu clouds, lost %llu, malformed %llu; latency from publish: %s; from stamp: "
      "%s%s\n",
      static_cast<unsigned long long>(losses.received()),
      static_cast<unsigned long long>(losses.lost()), static_cast<unsigned long long>(malformed),
      percentiles(from_publish_ms.values()).c_str(), percentiles(from_stamp_ms.values()).c_str(),
      interrupted() ? ", stopped by signal" : "");
  if (error) return fail(*error);
  return {};
}

// CLI11 keeps references to the bound fields and writes them during parsing, after this function
// has returned. The options are therefore on the heap, and the returned callback shares ownership
// to keep them alive until the command runs.
Subcommand register_publish(CLI::App& app) {
  auto o = std::make_shared<PublishOptions>();
  auto* cmd = app.add_subcommand(
      "publish",
      "Publish a sensor's frames as ROS 2 topics over DDS: NS/points (sensor_msgs/PointCloud2), "
      "NS/ego_velocity (geometry_msgs/TwistWithCovarianceStamped, the sensor's velocity from "
      "each frame's Doppler) and NS/diagnostics (diagnostic_msgs/DiagnosticArray, once a "
      "second), from a live client "
      "or a recording. Loopback only unless --network or CYCLONEDDS_URI (ROS_LOCALHOST_ONLY=1 and "
      "ROS_AUTOMATIC_DISCOVERY_RANGE are honoured). Ctrl+C stops cleanly");
  add_sensor_options(cmd, o->sensor);
  // publish takes several --config files: one client per sensor, their frames merged.
  add_fleet_options(cmd, o->configs, o->merge_wait_ms,
                    "each sensor's frames on NS/FRAME_ID/points (and ego_velocity), their merged "
                    "clouds in the common parent frame on NS/points; each file's pose, frame_id "
                    "and parent_frame_id also go to /tf_static");
  add_capture_source_options(cmd, o->sensor);
  cmd->add_option("--namespace", o->ns, "ROS namespace of the topics")
      ->type_name("NS")
      ->capture_default_str();
  cmd->add_option("--frame-id", o->frame_id,
                  "frame_id of every message's header and the child frame of /tf_static "
                  "(default: the configuration's frame_id, \"orvane\" without one)")
      ->type_name("ID");
  cmd->add_option("--domain", o->domain, "DDS domain, 0 ... 232 (default: ROS_DOMAIN_ID, else 0)")
      ->type_name("N");
  cmd->add_flag("--reliable", o->reliable,
                "Reliable delivery: subscribers that keep up lose no frame (default: "
                "ROS 2's sensor-data QoS, best effort, keep last 5)");
  cmd->add_flag("--network", o->network,
                "Publish on the network with Cyclone DDS's defaults (multicast discovery on the "
                "default interface) instead of loopback only; CYCLONEDDS_URI, when set, decides "
                "instead, and ROS_LOCALHOST_ONLY=1 keeps it on loopback");
  cmd->add_flag("--valid-only", o->valid_only,
                "Publish valid points only (default: every point, invalid ones with NaN "
                "coordinates, so full frames are organised clouds)");
  // The flag is negative while the field is positive, so a callback clears it instead of binding
  // the field directly. The pointer is kept because --motion-fields, which needs the estimate,
  // excludes this flag.
  auto* no_ego = cmd->add_flag_function(
      "--no-ego-velocity", [o](std::int64_t) { o->ego_velocity = false; },
      "Do not estimate the ego velocity (no NS/ego_velocity topic)");
  cmd->add_flag("--motion-fields", o->motion_fields,
                "Add velocity_over_ground (FLOAT32, m/s) and moving (UINT8: 1 moving, 0 static, "
                "255 unknown) to every cloud's points")
      ->excludes(no_ego);
  // The pointer is kept so that the replay-only options below can require this one and the
  // live-sensor options can exclude it.
  auto* replay =
      cmd->add_option("--recording", o->recording, "Replay this recording instead of a live sensor")
          ->type_name("FILE");
  // The check refuses negative rates while parsing; run_publish tests again and also turns away
  // values that are not finite.
  cmd->add_option("--rate", o->rate, "Replay speed: 1 real time, 0 no pacing")
      ->check(CLI::NonNegativeNumber)
      ->needs(replay)
      ->capture_default_str();
  cmd->add_flag("--loop", o->loop, "Replay: start over at the end")->needs(replay);
  auto* frames = cmd->add_option("--frames", o->frames, "Stop after publishing N frames")
                     ->type_name("N")
                     ->check(CLI::PositiveNumber);
  cmd->add_option("--duration", o->duration_s, "Stop after S seconds")
      ->type_name("S")
      ->check(CLI::PositiveNumber)
      ->excludes(frames);
  cmd->add_option("--wait-subscribers", o->wait_subscribers,
                  "Publish nothing before N subscribers have matched")
      ->type_name("N");
  // These two options are not added in this function, so they are looked up by name among those
  // the helpers above registered. get_option throws if a name is missing, so renaming one there
  // means changing it here too.
  for (const char* sensor_only : {"--config", "--observer"}) {
    cmd->get_option(sensor_only)->excludes(replay);
  }
  return {cmd, [o] { return run_publish(*o); }};
}

// Ownership works as in register_publish: the callback's shared pointer keeps the options alive
// from parsing until the command runs.
Subcommand register_subscribe(CLI::App& app) {
  auto o = std::make_shared<SubscribeOptions>();
  auto* cmd = app.add_subcommand(
      "subscribe",
      "Subscribe to NS/points over DDS and print one line per cloud (points, valid share, "
      "latency from the frame stamp and from publishing, frames lost), then a summary");
  cmd->add_option("--namespace", o->ns, "ROS namespace of the topics")
      ->type_name("NS")
      ->capture_default_str();
  cmd->add_option("--domain", o->domain, "DDS domain, 0 ... 232 (default: ROS_DOMAIN_ID, else 0)")
      ->type_name("N");
  cmd->add_flag("--reliable", o->reliable,
                "Request reliable delivery (matches reliable publishers only)");
  cmd->add_flag("--network", o->network,
                "Subscribe on the network (Cyclone DDS's defaults) instead of loopback only, as "
                "publish --network");
  // Counts clouds that could be read; malformed ones do not bring the end closer.
  cmd->add_option("--count", o->count, "Stop after N clouds")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  // Left unset, the command waits for clouds without limit. The time runs from the last cloud
  // taken, or from the start if none has come.
  cmd->add_option("--timeout", o->timeout_s, "Fail when no cloud arrives for S seconds")
      ->type_name("S")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--delay", o->delay_ms,
                  "Hold each cloud this long before taking the next (acts as a slow consumer)")
      ->type_name("MS")
      ->check(CLI::NonNegativeNumber);
  cmd->add_flag("--ego-velocity", o->ego_velocity,
                "Also subscribe to NS/ego_velocity and print each ego velocity received");
  return {cmd, [o] { return run_subscribe(*o); }};
}

}  // namespace orvane::cli
