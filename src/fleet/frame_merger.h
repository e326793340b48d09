// FrameMerger: groups the frames of several sensors into sets of one moment and merges each set
// into one cloud in the parent frame. Pure logic: the caller (the fleet) feeds it frames with
// their arrival times and asks it, on arrival and when its deadline comes, for the clouds due.
//
// A set: the oldest frame waiting (by stamp) opens a window [stamp, stamp + frame period); each
// sensor contributes its oldest waiting frame stamped inside it. The set is merged
//  - at once when every sensor has a frame in the window or has shown that it has none (its
//    oldest waiting frame lies beyond the window: frames of one sensor come in stamp order);
//  - otherwise when `max_wait` has passed since the first of its frames arrived: the cloud goes
//    out without the sensors still missing (counted in their merges_without). A late or silent
//    sensor never holds the merge back for longer than that.
// Once a set has been merged, a frame of a sensor that was missing from it, stamped before the
// window's end, is late; so is a frame of a sensor that was in it, stamped less than half a
// period after its merged frame (a second frame of one moment, from a sensor faster than the
// period). Late frames are dropped from the merge and counted (frames_late); so are such second
// frames already waiting when the set goes out, and a frame that meets a full queue (kMaxWaiting
// waiting frames, the oldest goes), both counted in frames_dropped. A sensor's next frame, one
// period after the merged one, may lie a little inside the window (stamps jitter): it waits for
// the next set.
//
// Stamps are the frames' header time stamps: the sensors' clocks must agree (time sync, or
// receiver.use_msg_timestamp false to stamp with the host clock) for sets to be right.
//
// Threads: one thread (or strand) at a time; stats() copies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/pose_config.h"
#include "fleet/merged_cloud.h"
#include "pipeline/frame_subscription.h"

namespace orvane::fleet {

using Clock = std::chrono::steady_clock;

struct MergeSensor {
  std::string frame_id;  // the sensor's name in merged clouds
  config::RigidTransform transform;
};

// Per sensor, since the merger was made.
struct SensorMergeStats {
  uint64_t frames_merged = 0;
  uint64_t frames_late = 0;     // arrived after their set had been merged
  uint64_t frames_dropped = 0;  // a second frame of one moment, or a full queue
  uint64_t merges_without = 0;  // clouds that went out without a frame of this sensor
  friend bool operator==(const SensorMergeStats&, const SensorMergeStats&) = default;
};

class FrameMerger {
 public:
  // Frames waiting per sensor; the oldest is dropped for a new one beyond this.
  static constexpr std::size_t kMaxWaiting = 8;

  // `parent_frame_id` names the clouds' frame; `sensors` in the order of their indices.
  FrameMerger(std::string parent_frame_id, std::vector<MergeSensor> sensors,
              std::chrono::nanoseconds frame_period, std::chrono::nanoseconds max_wait);

  // Periods and waits of 0 or less are ignored.
  void set_frame_period(std::chrono::nanoseconds period);
  void set_max_wait(std::chrono::nanoseconds wait);
  std::chrono::nanoseconds frame_period() const { return period_; }
  std::chrono::nanoseconds max_wait() const { return max_wait_; }

  // Offers sensor `sensor`'s frame, which arrived at `arrived`. An index beyond the sensors is
  // ignored.
  void add(std::size_t sensor, pipeline::SharedFrame frame, Clock::time_point arrived);
  // Merges every set that is due at `now` and hands each cloud to `emit`, oldest first.
  void merge_due(Clock::time_point now, const std::function<void(SharedMergedCloud)>& emit);
  // When the oldest set waiting goes out without its missing sensors; nothing when no frame
  // waits.
  std::optional<Clock::time_point> deadline() const;

  // Forgets every frame waiting and the windows merged so far (a new run's stamps may start
  // anywhere); the counters stay.
  void discard_waiting();

  std::size_t sensor_count() const { return sensors_.size(); }
  const std::vector<SensorMergeStats>& stats() const { return stats_; }
  uint64_t merges() const { return sequence_; }

 private:
  struct Waiting {
    pipeline::SharedFrame frame;
    int64_t stamp_ns;
    Clock::time_point arrived;
  };
  SharedMergedCloud build(const std::vector<const Waiting*>& set, int64_t stamp_ns,
                          Clock::time_point now);

  std::string parent_frame_id_;
  std::vector<MergeSensor> sensors_;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds max_wait_;
  std::vector<std::deque<Waiting>> waiting_;
  std::vector<SensorMergeStats> stats_;
  // Per sensor: frames stamped before this belong to sets already merged.
  std::vector<std::optional<int64_t>> merged_until_ns_;
  uint64_t sequence_ = 0;
};

// A frame's header stamp in nanoseconds since the Unix epoch.
int64_t frame_stamp_ns(const frame::OrvaneFrameWrapper& frame);

}  // namespace orvane::fleet
