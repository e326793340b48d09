/*
 * Merges the recordings of several sensors offline into one MCAP file. Each input is read on its
 * own thread into a short queue; the caller's thread takes the frames in stamp order, writes each
 * on its sensor's topics and feeds it to the merger, which hands finished clouds back through a
 * callback that writes them and the diagnostics. Frames and clouds share one log time that never
 * goes back. McapFleetWriter serializes its messages through one buffer and needs finish() as the
 * last call, made here only after reading and writing have succeeded.
 */
#include "export/mcap_fleet.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "client/capture_replay.h"
#include "dds/ego_velocity.h"
#include "dds/ros_names.h"
#include "export/frame_source.h"
#include "export/mcap_export.h"
#include "export/mcap_frames.h"

namespace orvane::exporter {

struct McapFleetWriter::Sensor {
  explicit Sensor(const McapFleetSensor& s, bool valid_only, bool motion_fields)
      : frame_id(s.frame_id), cloud({s.frame_id, valid_only, motion_fields}) {
    // An estimator exists only for a sensor with motion settings. Its presence is what write_frame
    // tests, and create() registers the ego velocity topic on the same condition.
    if (s.motion) estimator.emplace(*s.motion);
  }
  std::string frame_id;
  dds::PointCloudBuilder cloud;
  std::optional<motion::EgoMotionEstimator> estimator;
  motion::MotionResult motion_result;
  // Channel ids from create(); ego_velocity stays 0 for a sensor without motion and is then not
  // used.
  uint16_t points = 0, ego_velocity = 0;
};

namespace {

constexpr int64_t kDiagnosticsPeriodNs = 1'000'000'000;
// Used when no input shows a usable stamp step; the longest wait is then 150 ms.
constexpr int64_t kDefaultPeriodNs = 100'000'000;
// Stamp steps taken for a frame period: a sensor's 1 to 100 frames a second.
constexpr int64_t kMinPeriodNs = 10'000'000;
constexpr int64_t kMaxPeriodNs = 1'000'000'000;
// Frames of each input whose stamp steps give the window.
constexpr std::size_t kStepFrames = 9;

// Negative times become 0, since a plain cast would turn -1 into a time near the top of the 64-bit
// range.
uint64_t unsigned_ns(int64_t ns) { return ns < 0 ? 0 : static_cast<uint64_t>(ns); }

// Splits into whole seconds and the rest: 1'500'000'000 gives 1 s and 500'000'000 ns.
builtin_interfaces_msg_dds__Time_ time_of(int64_t ns) {
  return dds::ros_time(ns / 1'000'000'000, ns % 1'000'000'000);
}

std::string sensor_label(std::size_t k, const std::string& frame_id) {
  return fmt::format("sensor {} ({})", k, frame_id);
}

}  // namespace

// Defined here because destroying sensors_ needs the complete Sensor type, which the header only
// declares.
McapFleetWriter::~McapFleetWriter() = default;

const McapStats& McapFleetWriter::stats() const { return mcap_->stats(); }

// The checks on the sensors run before the target is created, so a set of sensors that is no fleet
// fails without touching it. A failure after that drops the writer without finish().
Result<std::unique_ptr<McapFleetWriter>> McapFleetWriter::create(
    const std::filesystem::path& target, bool replace, McapFleetOptions options) {
  if (options.sensors.empty()) return fail("no sensors to write");
  if (options.sensors.size() > 64) {
    return fail("at most 64 sensors in one file, got {}", options.sensors.size());
  }
  std::set<std::string> names;
  std::vector<std::string> namespaces;
  for (std::size_t k = 0; k < options.sensors.size(); ++k) {
    const McapFleetSensor& s = options.sensors[k];
    const std::string label = sensor_label(k, s.frame_id);
    if (auto r = config::validate_frame_id("frame_id", s.frame_id); !r) {
      return fail(std::move(r.error()).context(label));
    }
    if (auto r = config::validate_frame_id("parent_frame_id", s.parent_frame_id); !r) {
      return fail(std::move(r.error()).context(label));
    }
    auto ns = dds::sensor_namespace(options.ns, s.frame_id);
    if (!ns) return fail(std::move(ns.error()).context(label));
    // One entry for each sensor that passes, so namespaces[k] belongs to sensors[k] when the
    // topics are added below.
    namespaces.push_back(std::move(*ns));
    if (s.frame_id == s.parent_frame_id) {
      return fail(
          "{}: frame_id and parent_frame_id are both '{}'; a frame cannot be its own parent", label,
          s.frame_id);
    }
    // Sensor 0 is compared with itself and passes. After the loop the front sensor's parent frame
    // stands for the whole fleet's, as the diagnostics builder uses it.
    if (s.parent_frame_id != options.sensors.front().parent_frame_id) {
      return fail(
          "{}: parent_frame_id \"{}\" differs from sensor 0's \"{}\": the sensors merge "
          "into one parent frame",
          label, s.parent_frame_id, options.sensors.front().parent_frame_id);
    }
    // insert() reports false for a name already in the set. Distinct names also keep the sensors'
    // topics apart.
    if (!names.insert(s.frame_id).second) {
      return fail("{}: frame_id \"{}\" is taken by another sensor: each needs a name of its own",
                  label, s.frame_id);
    }
    if (auto r = s.pose.validate(); !r) return fail("{}: invalid pose: {:#}", label, r.error());
  }
  auto points = dds::ros_name(options.ns, dds::kPointsTopic);
  if (!points) return fail(std::move(points.error()));
  auto diagnostics = dds::ros_name(options.ns, dds::kDiagnosticsTopic);
  if (!diagnostics) return fail(std::move(diagnostics.error()));

  auto mcap = McapWriter::create(target, replace, options.mcap);
  if (!mcap) return fail(std::move(mcap.error()));
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<McapFleetWriter> w(new McapFleetWriter());
  w->mcap_ = std::move(*mcap);
  // Built from the writer that mcap_ owns, so mcap_ must be set first; declared after it, topics_
  // is also destroyed before it.
  w->topics_.emplace(*w->mcap_);
  auto add = [&](std::string name, const char* type, QosProfile qos) -> Result<uint16_t> {
    return w->add_topic({std::move(name), type, qos});
  };
  auto tf = add(std::string(dds::kTfStaticTopic), "tf2_msgs/msg/TFMessage", kTfStaticQos);
  if (!tf) return fail(std::move(tf.error()));
  w->tf_static_ = *tf;
  auto merged = add(*points, "sensor_msgs/msg/PointCloud2", kPointsQos);
  if (!merged) return fail(std::move(merged.error()));
  w->merged_channel_ = *merged;
  auto dg = add(*diagnostics, "diagnostic_msgs/msg/DiagnosticArray", kDiagnosticsQos);
  if (!dg) return fail(std::move(dg.error()));
  w->diagnostics_channel_ = *dg;
  std::vector<dds::StaticTransform> transforms;
  for (std::size_t k = 0; k < options.sensors.size(); ++k) {
    const McapFleetSensor& s = options.sensors[k];
    auto sensor = std::make_unique<Sensor>(s, options.valid_only, options.motion_fields);
    auto pc = dds::ros_name(namespaces[k], dds::kPointsTopic);
    if (!pc) return fail(std::move(pc.error()));
    auto channel = add(*pc, "sensor_msgs/msg/PointCloud2", kPointsQos);
    if (!channel) return fail(std::move(channel.error()));
    sensor->points = *channel;
    if (s.motion) {
      auto ego = dds::ros_name(namespaces[k], dds::kEgoVelocityTopic);
      if (!ego) return fail(std::move(ego.error()));
      channel = add(*ego, "geometry_msgs/msg/TwistWithCovarianceStamped", kPointsQos);
      if (!channel) return fail(std::move(channel.error()));
      sensor->ego_velocity = *channel;
    }
    // Pushed in the order of options.sensors: write_frame's k is an index into this vector.
    w->sensors_.push_back(std::move(sensor));
    transforms.push_back({s.parent_frame_id, s.frame_id, config::to_transform(s.pose)});
  }
  // Built after the loop, when every sensor's transform has been collected, so that one message
  // carries them all.
  w->transforms_ = std::make_unique<dds::StaticTransformBuilder>(std::move(transforms));
  w->diagnostics_ =
      std::make_unique<dds::DiagnosticArrayBuilder>(options.sensors.front().parent_frame_id);
  return w;
}

Result<uint16_t> McapFleetWriter::add_topic(const RosTopic& topic) { return topics_->add(topic); }

// All messages pass through here, so neither log nor publish times reach the file as negative
// values.
Result<void> McapFleetWriter::write(uint16_t channel, int64_t log_time_ns, int64_t publish_time_ns,
                                    std::span<const uint8_t> cdr) {
  return mcap_->write_message(channel, unsigned_ns(log_time_ns), unsigned_ns(publish_time_ns), cdr);
}

// Called ahead of both per-sensor and merged clouds, so the transforms go out with whichever comes
// first.
Result<void> McapFleetWriter::write_tf_once(builtin_interfaces_msg_dds__Time_ stamp,
                                            int64_t log_time_ns) {
  if (tf_written_) return {};
  // Static: valid from the first cloud on, logged with it.
  const auto& tf = transforms_->build(stamp);
  if (auto r = write(tf_static_, log_time_ns, nanoseconds_of(stamp), serialize(tf, cdr_)); !r) {
    return r;
  }
  // Set only after the write succeeded; a failed one leaves the transforms due at the next call.
  tf_written_ = true;
  return {};
}

Result<void> McapFleetWriter::write_frame(std::size_t k, const frame::OrvaneFrameWrapper& frame,
                                          int64_t completed_ns) {
  if (k >= sensors_.size()) return fail("no sensor {} among {}", k, sensors_.size());
  Sensor& s = *sensors_[k];
  // Has to run before the cloud is built, because the builder takes this frame's motion result for
  // its points.
  if (s.estimator) s.estimator->estimate(frame.points, std::nullopt, s.motion_result);
  const auto& cloud = s.cloud.build(frame, s.estimator ? &s.motion_result : nullptr);
  const int64_t stamp_ns = nanoseconds_of(cloud.header.stamp);
  if (auto r = write_tf_once(cloud.header.stamp, completed_ns); !r) return r;
  if (auto r = write(s.points, completed_ns, stamp_ns, serialize(cloud, cdr_)); !r) return r;
  // A frame without a valid estimate still has its cloud written and counts as success, so the ego
  // velocity topic can hold fewer messages than the points topic.
  if (!s.estimator || !s.motion_result.ego.valid()) return {};
  const auto twist =
      dds::ego_velocity_message(s.motion_result.ego, cloud.header.stamp, s.frame_id.c_str());
  return write(s.ego_velocity, completed_ns, stamp_ns, serialize(twist, cdr_));
}

Result<void> McapFleetWriter::write_merged(const fleet::MergedCloud& cloud, int64_t completed_ns) {
  const auto& message = merged_.build(cloud);
  if (auto r = write_tf_once(message.header.stamp, completed_ns); !r) return r;
  // The message is serialized into the same buffer as the transforms, which is why those are
  // written out completely first.
  return write(merged_channel_, completed_ns, cloud.stamp_ns, serialize(message, cdr_));
}

Result<void> McapFleetWriter::write_diagnostics(const std::vector<dds::DiagnosticStatus>& statuses,
                                                int64_t now_ns) {
  const auto& m = diagnostics_->build(statuses, time_of(now_ns));
  return write(diagnostics_channel_, now_ns, now_ns, serialize(m, cdr_));
}

Result<void> McapFleetWriter::finish() { return mcap_->finish(); }

namespace {

// One input read on a thread of its own, its frames handed over through a queue of a few
// frames (the reader waits while it is full, so memory stays bounded whatever the inputs'
// lengths).
class InputReader {
 public:
  // Per input: with three inputs at most 12 frames are queued, plus one copy that each reader may
  // hold while it waits for room.
  static constexpr std::size_t kCapacity = 4;

  InputReader(std::filesystem::path file, FrameSourceOptions options)
      : file_(std::move(file)), options_(std::move(options)) {}
  // Cancelling comes first: a reader waiting on a full queue would otherwise never end, and join()
  // would hang. Early returns from export_mcap_fleet rely on this to end their threads.
  ~InputReader() {
    cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Call once. The thread and the callbacks hold this object's address, so it must stay in place
  // until the destructor has joined.
  void start() {
    options_.keep_going = [this] { return !cancelled_.load(); };
    thread_ = std::thread([this] {
      auto read = for_each_frame(
          file_, options_, [this](const frame::OrvaneFrameWrapper& f, uint64_t) -> Result<void> {
            // Copied before the lock is taken, so the consumer is not held up while a large frame
            // is duplicated.
            auto copy = std::make_shared<const frame::OrvaneFrameWrapper>(f);
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return queue_.size() < kCapacity || cancelled_.load(); });
            // Returns success so that a cancelled reading does not show up as an error; keep_going
            // is what ends it.
            if (cancelled_.load()) return {};
            queue_.push_back(std::move(copy));
            changed_.notify_all();
            return {};
          });
      // The outcome and ended_ change under one lock, so whoever sees the end also sees its error.
      std::lock_guard lock(mutex_);
      if (!read) {
        error_ = std::move(read.error());
      } else {
        skipped_ = read->skipped_records;
        // Damage is kept as an error, yet the frames read before it remain in the queue and are
        // still handed over.
        if (read->damage) error_ = std::move(*read->damage);
      }
      ended_ = true;
      changed_.notify_all();
    });
  }

  // The next frame; none at the end (then error() tells whether reading failed).
  std::optional<pipeline::SharedFrame> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !queue_.empty() || ended_; });
    // The queue is tested rather than ended_, so frames still queued when the reader ends are
    // delivered before the end is reported.
    if (queue_.empty()) return std::nullopt;
    auto f = std::move(queue_.front());
    queue_.pop_front();
    // Wakes the reader, which may be waiting for the room just made.
    changed_.notify_all();
    return f;
  }

  void cancel() {
    cancelled_.store(true);
    // Taking the lock before notifying closes a gap: a reader that has just found cancelled_ false
    // holds the lock until it sleeps, so it cannot miss this wake-up.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  std::optional<Error> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::filesystem::path file_;
  FrameSourceOptions options_;
  std::thread thread_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<pipeline::SharedFrame> queue_;
  bool ended_ = false;
  std::optional<Error> error_;
  uint64_t skipped_ = 0;
};

// Puts a stamp on the merger's clock, so its waits run in recorded time and do not depend on how
// fast the files are read.
fleet::Clock::time_point as_time(int64_t ns) {
  return fleet::Clock::time_point(std::chrono::nanoseconds(ns));
}

// The time of a merged cloud's last point.
int64_t cloud_end_ns(const fleet::MergedCloud& c) {
  uint32_t last = 0;
  for (uint32_t t : c.time_offset_ns) last = std::max(last, t);
  int64_t end = c.stamp_ns + last;
  // A present source stamped after the last point moves the end on: stamp 1'000, largest offset 50
  // and a source at 1'080 give 1'080. Absent sources change nothing.
  for (const auto& s : c.sources) end = std::max(end, s.present ? s.stamp_ns : end);
  return end;
}

}  // namespace

Result<McapFleetExportSummary> export_mcap_fleet(const std::vector<McapFleetInput>& inputs,
                                                 const std::filesystem::path& target,
                                                 const McapFleetExportOptions& options) {
  if (inputs.empty()) return fail("no inputs to export");
  // configs, captures and the lists built from them all follow the order of inputs, so one index k
  // fits them all.
  std::vector<config::HalvexConfig> configs;
  std::vector<bool> captures;
  for (const McapFleetInput& in : inputs) {
    // With an error code, a check that itself fails counts as no such file instead of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(in.file, ec)) return fail("{}: no such file", in.file.string());
    const bool capture = is_capture_file(in.file);
    captures.push_back(capture);
    if (in.config) {
      configs.push_back(*in.config);
    } else if (capture) {
      auto kept = client::capture_config(in.file);
      if (!kept) return fail(std::move(kept.error()).context(in.file.string()));
      configs.push_back(std::move(*kept));
    } else {
      // Two frame logs without a configuration both get the default frame_id, which create() then
      // refuses as taken.
      configs.emplace_back();
    }
  }
  McapFleetOptions wo;
  wo.ns = options.ns;
  wo.valid_only = options.valid_only;
  wo.motion_fields = options.motion_fields;
  wo.mcap = options.mcap;
  std::vector<fleet::MergeSensor> merge_sensors;
  std::vector<std::string> names;
  for (const auto& c : configs) {
    McapFleetSensor s{c.frame_id, c.parent_frame_id, c.pose, std::nullopt};
    if (options.ego_motion && c.motion.enabled) s.motion = c.motion;
    wo.sensors.push_back(std::move(s));
    merge_sensors.push_back({c.frame_id, config::to_transform(c.pose)});
    names.push_back(c.frame_id);
  }
  // Without finish() the writer leaves nothing behind.
  auto writer = McapFleetWriter::create(target, options.replace, std::move(wo));
  if (!writer) return fail(std::move(writer.error()));
  McapFleetWriter& w = **writer;

  std::vector<std::unique_ptr<InputReader>> readers;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    FrameSourceOptions so;
    so.frames = {options.first_frame, options.end_frame};
    if (captures[k]) {
      config::HalvexConfig replay = configs[k];
      // Every point, as the publisher sends it: full frames stay organised clouds.
      replay.frame_assembler.filter_invalid_points = false;
      so.capture_config = std::move(replay);
    }
    readers.push_back(std::make_unique<InputReader>(inputs[k].file, std::move(so)));
  }
  for (auto& r : readers) r->start();

  // create() has checked that all sensors share one parent frame, so the first stands for the
  // rest.
  const std::string parent = configs.front().parent_frame_id;
  fleet::FrameMerger merger(parent, std::move(merge_sensors),
                            std::chrono::nanoseconds(kDefaultPeriodNs),
                            std::chrono::nanoseconds(kDefaultPeriodNs * 3 / 2));
  McapFleetExportSummary summary;
  summary.frames.assign(inputs.size(), 0);
  // Each input's next frames: the first few are read ahead before any is merged, so that the
  // window is known before a set goes out.
  std::vector<std::deque<pipeline::SharedFrame>> ahead(inputs.size());
  std::vector<bool> ended(inputs.size(), false);
  // Waits for input k until n of its frames are at hand or it has ended. Frames stay in ahead[k]
  // until the main loop takes them, so looking ahead loses none.
  auto read_ahead = [&](std::size_t k, std::size_t n) {
    while (ahead[k].size() < n && !ended[k]) {
      if (auto f = readers[k]->next()) {
        ahead[k].push_back(std::move(*f));
      } else {
        ended[k] = true;
      }
    }
  };
  std::optional<int64_t> period;  // none until an input shows a stamp step
  // INT64_MIN means no diagnostics yet. It is tested before the subtraction in emit, which would
  // overflow with it.
  int64_t last_log_ns = 0, last_diagnostics_ns = INT64_MIN;
  dds::MergeDiagnostics merge_diagnostics;
  // The merger's callback returns nothing, so emit leaves its error here for the loop to find.
  std::optional<Error> failure;

  // Reads the counters by reference at the time of the call: one status per input under its
  // sensor's name, then those of the merge.
  auto diagnostics = [&](int64_t log_ns) -> Result<void> {
    std::vector<dds::DiagnosticStatus> statuses;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      auto s = dds::for_sensor({dds::export_status(inputs[k].file.string(), "", summary.frames[k])},
                               names[k]);
      for (auto& x : s) statuses.push_back(std::move(x));
    }
    dds::MergeSnapshot m;
    m.merges = summary.clouds;
    m.clouds_published = summary.clouds;
    m.clouds_complete = summary.complete;
    m.frame_period_ns = merger.frame_period().count();
    m.max_wait_ns = merger.max_wait().count();
    for (auto& x : merge_diagnostics.update(names, merger.stats(), m)) {
      statuses.push_back(std::move(x));
    }
    return w.write_diagnostics(statuses, log_ns);
  };
  auto emit = [&](fleet::SharedMergedCloud cloud) {
    // After a failed write, a further cloud from the same merge_due call is dropped and the first
    // error kept.
    if (failure) return;
    // Shares last_log_ns with the frames: after a cloud logged at 1'100, a frame ending at 1'050
    // is logged at 1'100.
    const int64_t log_ns = std::max(cloud_end_ns(*cloud), last_log_ns);
    last_log_ns = log_ns;
    if (auto r = w.write_merged(*cloud, log_ns); !r) {
      failure = std::move(r.error());
      return;
    }
    ++summary.clouds;
    // Adds 1 when no source is missing: three of three present count, two of three do not.
    summary.complete += cloud->sensors_present() == cloud->sources.size();
    summary.points += cloud->size();
    if (last_diagnostics_ns == INT64_MIN || log_ns - last_diagnostics_ns >= kDiagnosticsPeriodNs) {
      last_diagnostics_ns = log_ns;
      if (auto r = diagnostics(log_ns); !r) failure = std::move(r.error());
    }
    // The sum over the inputs, including the frame that set off this merge, as it is counted
    // before merge_due runs.
    uint64_t frames = 0;
    for (uint64_t n : summary.frames) frames += n;
    if (options.on_cloud && !options.on_cloud(frames)) summary.stopped = true;
  };

  // The window: the median stamp step of each input's first frames (a host that stamped them may
  // have stamped some late and the next early), the shortest of the inputs'.
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    // Nine frames give eight steps; a shorter input gives fewer, and one with fewer than two
    // frames has no say in the window.
    read_ahead(k, kStepFrames);
    std::vector<int64_t> steps;
    for (std::size_t i = 1; i < ahead[k].size(); ++i) {
      steps.push_back(fleet::frame_stamp_ns(*ahead[k][i]) -
                      fleet::frame_stamp_ns(*ahead[k][i - 1]));
    }
    if (steps.empty()) continue;
    // Only the middle element needs its sorted place: steps of 100, 100, 130, 70 and 100 ms give
    // 100 ms, so one late stamp does not count.
    std::ranges::nth_element(steps, steps.begin() + steps.size() / 2);
    const int64_t step = steps[steps.size() / 2];
    // Medians of 100 and 50 ms give 50 ms; one of 3 s lies outside the limits and is ignored.
    if (step >= kMinPeriodNs && step <= kMaxPeriodNs && (!period || step < *period)) period = step;
  }
  if (period) {
    merger.set_frame_period(std::chrono::nanoseconds(*period));
    // One and a half periods: 75 ms for a period of 50 ms.
    merger.set_max_wait(std::chrono::nanoseconds(*period * 3 / 2));
  }
  while (!failure && !summary.stopped) {
    // The frame stamped first among the inputs' next frames.
    std::optional<std::size_t> pick;
    int64_t pick_stamp = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      // Every input that has not ended must show its next frame before one is picked, or an
      // earlier stamp could still be on its way.
      read_ahead(k, 1);
      if (ahead[k].empty()) continue;
      const int64_t stamp = fleet::frame_stamp_ns(*ahead[k].front());
      // Strictly less, so on equal stamps the input listed first goes first.
      if (!pick || stamp < pick_stamp) pick = k, pick_stamp = stamp;
    }
    if (!pick) break;
    const std::size_t k = *pick;
    pipeline::SharedFrame f = std::move(ahead[k].front());
    ahead[k].pop_front();
    const int64_t log_ns = std::max(frame_end_ns(*f), last_log_ns);
    last_log_ns = log_ns;
    // Written before the merger gets the frame, because f is moved away below.
    if (auto r = w.write_frame(k, *f, log_ns); !r) {
      failure = std::move(r.error());
      break;
    }
    // Frames come in stamp order: the first is the earliest.
    if (summary.frames[k] == 0 &&
        std::ranges::all_of(summary.frames, [](uint64_t n) { return n == 0; })) {
      summary.first_stamp_ns = pick_stamp;
    }
    // The maximum, because stamps within one input may step back.
    summary.last_stamp_ns = std::max(summary.last_stamp_ns, pick_stamp);
    ++summary.frames[k];
    merger.add(k, std::move(f), as_time(pick_stamp));
    // emit may set failure or stopped here, which the loop condition then sees.
    merger.merge_due(as_time(pick_stamp), emit);
  }
  // The sets still waiting go out with what they have.
  if (!failure && !summary.stopped) {
    // Ten seconds past the last stamp lies beyond any wait set above, which is at most 1.5 s, so
    // every waiting set is due. After a stop they are left out.
    merger.merge_due(as_time(summary.last_stamp_ns + 10 * kMaxPeriodNs), emit);
  }
  // When all inputs were read to the end, the readers have ended and their errors are final. After
  // a stop or a failed write, this releases those still waiting for room.
  for (auto& r : readers) r->cancel();
  // The readers' errors name their files.
  for (auto& r : readers) {
    if (auto e = r->error()) return fail(std::move(*e));
  }
  if (failure) return fail(std::move(*failure));
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    // An early stop may come before an input's first frame was due, so an empty input is an error
    // only in a full run.
    if (summary.frames[k] == 0 && !summary.stopped) {
      return fail("no frames exported: {} holds no frame{}", inputs[k].file.string(),
                  options.first_frame > 0 || options.end_frame ? " in the requested range" : "");
    }
  }
  // Closing statuses with the final counts, written whatever time has passed since the last ones.
  if (auto r = diagnostics(last_log_ns); !r) return fail(std::move(r.error()));
  if (auto r = w.finish(); !r) return fail(std::move(r.error()));
  summary.merge = merger.stats();
  summary.path = target;
  summary.mcap = w.stats();
  return summary;
}

}  // namespace orvane::exporter
