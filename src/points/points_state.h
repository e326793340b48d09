// What the point-stream client's receiver task shares with the caller: the latest-frame slot,
// the count of frames published since the caller last took one, the counters and the timing
// tracker. Internal to the client (tests drive it directly).
//
// The slot holds at most one frame: the newest published one, read or unread. Publishing a
// frame the caller has not taken yet replaces it; the replaced frames are counted (and logged)
// when the caller next takes a frame.
//
// Threads: publish() and the count_* functions are called by the receiver task; the take
// functions by one caller thread at a time; close() by any thread. Both sides take the slot
// mutex first and the published-count mutex while holding it, never the other way round.
// Counters are relaxed atomics readable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "frame/frame.h"
#include "support/timing.h"

namespace orvane::points {

struct PointsDropsReport {
  uint64_t delivered_frames = 0;  // frames the caller took
  uint64_t dropped_frames = 0;    // frames replaced in the slot before the caller took them
  uint64_t flushed_frames = 0;    // frames published to the slot
  uint64_t processed_groups = 0;  // well-formed point groups received
  uint64_t dropped_groups = 0;    // groups missing from the sequence numbers
  uint64_t late_groups = 0;       // groups that arrived after a later one (not counted dropped)

  // Logs the summary at info level, one line per item.
  void log_summary() const;
};

// The timing tracker of a point-stream client: "PointsClient - PointGroup stream", with fine
// histograms when `track_timing` is set and disabled otherwise.
TimingTrackerConfig points_timing_config(bool track_timing);

class PointsState {
 public:
  explicit PointsState(bool track_timing);
  PointsState(const PointsState&) = delete;
  PointsState& operator=(const PointsState&) = delete;

  // Receiver task: moves `frame` into the slot (marked unread) and hands the slot's previous
  // frame storage back in `frame`, its points emptied but their capacity kept, so assembling
  // the next frame does not allocate.
  void publish(frame::OrvaneFrameWrapper& frame);
  void count_processed_group() { processed_groups_.fetch_add(1, std::memory_order_relaxed); }
  // Adds `n` lost groups and returns the new total.
  uint64_t count_lost_groups(uint64_t n) {
    return dropped_groups_.fetch_add(n, std::memory_order_relaxed) + n;
  }
  // A group arrived after a later one; `was_counted_lost` takes it back off the lost count.
  void count_late_group(bool was_counted_lost) {
    late_groups_.fetch_add(1, std::memory_order_relaxed);
    if (was_counted_lost) dropped_groups_.fetch_sub(1, std::memory_order_relaxed);
  }
  TimingTracker& timing() { return timing_; }
  const TimingTracker& timing() const { return timing_; }

  // Caller: copies the latest frame into `out` (reusing its storage) when it has not been
  // taken yet, and marks it read. False, with `out` untouched, otherwise.
  bool try_update_latest(frame::OrvaneFrameWrapper& out);
  // Caller: like try_update_latest, but waits up to `timeout` for an unread frame (woken as soon
  // as one is published). False at the timeout, and at once after close().
  bool update_latest_for(frame::OrvaneFrameWrapper& out, std::chrono::milliseconds timeout);
  // Any thread: ends every update_latest_for wait, now and later (the client is going away).
  void close();
  // Caller: serialises the latest unread frame (stream framing) to the start of `out` and
  // marks it read; returns the byte count. Nothing when there is no unread frame, or when the
  // frame does not fit: then "Failed to serialize frame: ..." is logged and the frame stays
  // unread for a later call with a larger buffer.
  std::optional<std::size_t> move_latest_into(std::span<uint8_t> out);

  PointsDropsReport drops_report() const;

 private:
  struct FrameBuffer {
    frame::OrvaneFrameWrapper frame;
    bool read = false;
  };

  // Called with slot_mutex_ held, after a frame was taken.
  void update_frame_counts();

  // Takes the unread frame; slot_mutex_ is held and the slot holds an unread frame.
  void take_locked(frame::OrvaneFrameWrapper& out);

  std::mutex slot_mutex_;
  std::condition_variable published_;  // signalled, under slot_mutex_, by publish() and close()
  std::optional<FrameBuffer> slot_;    // guarded by slot_mutex_
  bool closed_ = false;                // guarded by slot_mutex_
  std::mutex count_mutex_;
  uint64_t published_since_take_ = 0;  // guarded by count_mutex_

  std::atomic<uint64_t> delivered_frames_{0};
  std::atomic<uint64_t> dropped_frames_{0};
  std::atomic<uint64_t> flushed_frames_{0};
  std::atomic<uint64_t> processed_groups_{0};
  std::atomic<uint64_t> dropped_groups_{0};
  std::atomic<uint64_t> late_groups_{0};
  TimingTracker timing_;
};

}  // namespace orvane::points
