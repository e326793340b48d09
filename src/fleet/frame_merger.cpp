// Invariants: each sensor's queue holds at most kMaxWaiting frames in arrival order, none stamped
// before its merged_until_ns_ (those are counted late on arrival); the stamps of one sensor's
// frames are taken to rise, so a frame stamped beyond a window means its sensor has nothing in it.
#include "fleet/frame_merger.h"

#include <algorithm>
#include <limits>

#include "fleet/pose_points.h"

namespace orvane::fleet {

// The product is taken in 64 bits because the seconds field is int64_t: 2 s and 5 ns give
// 2,000,000,005.
int64_t frame_stamp_ns(const frame::OrvaneFrameWrapper& frame) {
  return frame.header.timestamp_seconds * 1'000'000'000 + frame.header.timestamp_nanoseconds;
}

std::size_t MergedCloud::sensors_present() const {
  return static_cast<std::size_t>(std::count_if(sources.begin(), sources.end(),
                                                [](const MergedSource& s) { return s.present; }));
}

// Members are initialised in declaration order, so sensors_ is filled before the per-sensor
// vectors take their size from it; the moved-from parameter could not give that size. All clouds
// share the one name list made here.
FrameMerger::FrameMerger(std::string parent_frame_id, std::vector<MergeSensor> sensors,
                         std::chrono::nanoseconds frame_period, std::chrono::nanoseconds max_wait)
    : parent_frame_id_(std::move(parent_frame_id)),
      sensors_(std::move(sensors)),
      period_(frame_period),
      max_wait_(max_wait),
      waiting_(sensors_.size()),
      stats_(sensors_.size()),
      merged_until_ns_(sensors_.size()) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (const MergeSensor& s : sensors_) names->push_back(s.frame_id);
  names_ = std::move(names);
}

// The new period applies from the next window computed; bounds already in merged_until_ns_ keep
// the value the old period gave them.
void FrameMerger::set_frame_period(std::chrono::nanoseconds period) {
  if (period.count() > 0) period_ = period;
}

void FrameMerger::set_max_wait(std::chrono::nanoseconds wait) {
  if (wait.count() > 0) max_wait_ = wait;
}

void FrameMerger::add(std::size_t sensor, pipeline::SharedFrame frame, Clock::time_point arrived) {
  if (sensor >= sensors_.size() || !frame) return;
  const int64_t stamp = frame_stamp_ns(*frame);
  // A stamp equal to the bound is still accepted. The test comes before the queue is touched, so a
  // late frame never pushes out a waiting one.
  if (merged_until_ns_[sensor] && stamp < *merged_until_ns_[sensor]) {
    ++stats_[sensor].frames_late;
    return;
  }
  std::deque<Waiting>& queue = waiting_[sensor];
  if (queue.size() >= kMaxWaiting) {
    queue.pop_front();
    ++stats_[sensor].frames_dropped;
  }
  queue.push_back({std::move(frame), stamp, arrived});
}

void FrameMerger::discard_waiting() {
  for (auto& q : waiting_) q.clear();
  // Without this reset, a run whose stamps start lower would have its frames counted late until
  // they passed the old bounds.
  for (auto& until : merged_until_ns_) until.reset();
}

// Uses the same window and first arrival as merge_due, which waits only while now is before this
// time, so a call at exactly the deadline merges the set. With a positive period the anchor's own
// frame lies in the window, so first is set by the return.
std::optional<Clock::time_point> FrameMerger::deadline() const {
  // The oldest set's first arrival: the earliest arrival among the frames in its window.
  std::optional<int64_t> anchor;
  for (const auto& q : waiting_) {
    if (!q.empty() && (!anchor || q.front().stamp_ns < *anchor)) anchor = q.front().stamp_ns;
  }
  if (!anchor) return std::nullopt;
  const int64_t end = *anchor + period_.count();
  std::optional<Clock::time_point> first;
  for (const auto& q : waiting_) {
    if (!q.empty() && q.front().stamp_ns < end && (!first || q.front().arrived < *first)) {
      first = q.front().arrived;
    }
  }
  return *first + max_wait_;
}

void FrameMerger::merge_due(Clock::time_point now,
                            const std::function<void(SharedMergedCloud)>& emit) {
  std::vector<const Waiting*> set(sensors_.size());
  // Each pass settles one set, so a single call can emit several clouds: after the oldest set goes
  // out, the frames left open a new window that is judged afresh.
  for (;;) {
    std::optional<int64_t> anchor;
    for (const auto& q : waiting_) {
      if (!q.empty() && (!anchor || q.front().stamp_ns < *anchor)) anchor = q.front().stamp_ns;
    }
    if (!anchor) return;
    const int64_t end = *anchor + period_.count();
    bool complete = true;
    Clock::time_point first = Clock::time_point::max();
    for (std::size_t k = 0; k < sensors_.size(); ++k) {
      const auto& q = waiting_[k];
      set[k] = nullptr;
      if (q.empty()) {
        complete = false;  // its frame may still come
      } else if (q.front().stamp_ns < end) {
        set[k] = &q.front();
        first = std::min(first, q.front().arrived);
      }
      // else: its oldest frame lies beyond the window, so it has none in it.
    }
    if (!complete && now < first + max_wait_) return;

    // The pointers in set refer to queue fronts, so the cloud must be built before any frame is
    // popped below.
    SharedMergedCloud cloud = build(set, *anchor, now);
    for (std::size_t k = 0; k < sensors_.size(); ++k) {
      auto& q = waiting_[k];
      auto& until = merged_until_ns_[k];
      if (set[k] == nullptr) {
        ++stats_[k].merges_without;
        // max keeps the bound from moving back, which a shortened period could cause: with the
        // bound at 140 ms, an anchor at 60 ms and a period now 50 ms, the window ends at 110 and
        // the bound stays at 140.
        until = std::max(until.value_or(end), end);
        continue;
      }
      ++stats_[k].frames_merged;
      // With a 100 ms period, a frame merged at 90 ms sets the bound to 140: a waiting frame at
      // 120 is dropped below, one at 185 stays for a later set.
      until = set[k]->stamp_ns + period_.count() / 2;
      q.pop_front();
      while (!q.empty() && q.front().stamp_ns < *until) {
        q.pop_front();
        ++stats_[k].frames_dropped;
      }
    }
    // Called once the queues, bounds and counters are up to date for this set.
    emit(std::move(cloud));
  }
}

SharedMergedCloud FrameMerger::build(const std::vector<const Waiting*>& set, int64_t stamp_ns,
                                     Clock::time_point now) {
  auto cloud = std::make_shared<MergedCloud>();
  // The counter doubles as the number of clouds merged, which merges() returns.
  cloud->sequence = sequence_++;
  cloud->stamp_ns = stamp_ns;
  cloud->frame_id = parent_frame_id_;
  cloud->sensor_names = names_;
  cloud->sources.resize(sensors_.size());
  std::size_t total = 0;
  Clock::time_point last = Clock::time_point::min();
  for (const Waiting* w : set) {
    if (w == nullptr) continue;
    // This total sizes every column, and the fill loop writes by index without growing them, so
    // n_valid_points must count exactly the points that pass is_valid.
    total += w->frame->n_valid_points();
    last = std::max(last, w->arrived);
  }
  // The build is timed separately because now is the caller's time, taken before it: last arrival
  // at 10 ms, now 13 ms and 2 ms of building give a latency of 5 ms.
  const Clock::time_point build_start = Clock::now();
  for (auto* column :
       {&cloud->x, &cloud->y, &cloud->z, &cloud->intensity, &cloud->radial_velocity, &cloud->snr}) {
    column->resize(total);
  }
  cloud->time_offset_ns.resize(total);
  cloud->sensor.resize(total);

  std::size_t n = 0;
  for (std::size_t k = 0; k < set.size(); ++k) {
    const Waiting* w = set[k];
    if (w == nullptr) continue;
    const PointTransform transform(sensors_[k].transform);
    const int64_t frame_offset = w->stamp_ns - stamp_ns;  // >= 0: the anchor is the oldest
    MergedSource& source = cloud->sources[k];
    source.present = true;
    source.frame_index = w->frame->header.frame_index;
    source.stamp_ns = w->stamp_ns;
    source.first_point = static_cast<uint32_t>(n);
    for (const frame::PointDataWrapper& p : w->frame->points) {
      if (!p.is_valid()) continue;
      const auto q = transform.apply(p.x, p.y, p.z);
      cloud->x[n] = q[0];
      cloud->y[n] = q[1];
      cloud->z[n] = q[2];
      cloud->intensity[n] = p.calibrated_reflectance;
      cloud->radial_velocity[n] = p.radial_vel;
      cloud->snr[n] = p.snr_linear;
      // A frame 30 ms after the anchor with a point 5 ms into it gives 35 ms. The clamp pins
      // values outside the 32-bit range, about 4.29 s, to its ends instead of letting them wrap.
      const int64_t offset = frame_offset + p.nanosecs_since_frame;
      cloud->time_offset_ns[n] = static_cast<uint32_t>(
          std::clamp<int64_t>(offset, 0, std::numeric_limits<uint32_t>::max()));
      cloud->sensor[n] = static_cast<uint16_t>(k);
      ++n;
    }
    source.point_count = static_cast<uint32_t>(n - source.first_point);
  }
  // The wait until `now` and the time the cloud took to build.
  cloud->latency_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          now - last + (Clock::now() - build_start))
                          .count();
  cloud->built_ns = Clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  return cloud;
}

}  // namespace orvane::fleet
