/*
 * Passes finished frames from the receiver task to the caller through a slot that keeps just the
 * newest, and tallies what was lost on the way. Publishing swaps a frame in, marks it unread and
 * bumps a count; the take functions accept an unread frame once, mark it read and settle that
 * count into the delivered and dropped totals. The slot mutex spans both steps on either side, so
 * slot and count agree.
 */
#include "points/points_state.h"

#include <utility>

#include "support/logging.h"

namespace orvane::points {
namespace {

constinit log::Logger kLog("points_client::points_client");

uint64_t load(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace

void PointsDropsReport::log_summary() const {
  kLog.info("Total processed frames: {}", delivered_frames);
  kLog.info("Total processed point groups: {}", processed_groups);
  if (dropped_frames == 0) {
    kLog.info("No dropped frames");
  } else {
    // The share is of delivered plus dropped: 1 dropped and 3 delivered give 25%. This branch
    // needs a non-zero drop count, so the divisor cannot be zero.
    const float percent = 100.0f * static_cast<float>(dropped_frames) /
                          static_cast<float>(delivered_frames + dropped_frames);
    kLog.info("Dropped frames: {} [{:.9f}%]", dropped_frames, percent);
  }
  kLog.info("Flushed frames: {}", flushed_frames);
  if (dropped_groups == 0) {
    kLog.info("No dropped point groups");
  } else {
    const float percent = 100.0f * static_cast<float>(dropped_groups) /
                          static_cast<float>(processed_groups + dropped_groups);
    kLog.info("Dropped point groups: {} [{:.9f}%]", dropped_groups, percent);
  }
  if (late_groups > 0) kLog.info("Late point groups (arrived after a later one): {}", late_groups);
}

TimingTrackerConfig points_timing_config(bool track_timing) {
  TimingTrackerConfig config;
  config.name = "PointsClient - PointGroup stream";
  config.enabled = track_timing;
  if (track_timing) {
    config.latency = {0, 5'000, 200};
    config.inter_arrival = {0, 500, 25};
  } else {
    config.latency = {0, 50'000, 100};
    config.inter_arrival = {0, 1'000, 1};
  }
  return config;
}

PointsState::PointsState(bool track_timing) : timing_(points_timing_config(track_timing)) {}

void PointsState::publish(frame::OrvaneFrameWrapper& frame) {
  {
    std::lock_guard slot_lock(slot_mutex_);
    // Assigned rather than emplaced: clang 16 takes the nested FrameBuffer (default member
    // initializers) for not default-constructible inside std::optional::emplace.
    if (!slot_) slot_ = FrameBuffer{};
    // Swapping avoids copying the points under the lock and gives the receiver task the old
    // frame's storage.
    std::swap(slot_->frame, frame);
    slot_->read = false;
    // Counted before the slot is released, so a take cannot see the new frame without its count.
    std::lock_guard count_lock(count_mutex_);
    ++published_since_take_;
  }
  published_.notify_all();
  // After the swap this is the previous slot frame, now the receiver task's alone, so it is
  // emptied outside the lock.
  frame.points.clear();
  flushed_frames_.fetch_add(1, std::memory_order_relaxed);
}

void PointsState::update_frame_counts() {
  std::lock_guard count_lock(count_mutex_);
  // With 4 frames published since the last take, 3 were replaced and 1 is delivered.
  if (published_since_take_ > 1) {
    const uint64_t replaced = published_since_take_ - 1;
    kLog.warn("Dropped {} frames since last read", replaced);
    dropped_frames_.fetch_add(replaced, std::memory_order_relaxed);
  }
  published_since_take_ = 0;
  delivered_frames_.fetch_add(1, std::memory_order_relaxed);
}

void PointsState::take_locked(frame::OrvaneFrameWrapper& out) {
  // A copy, not a move, so the slot keeps its storage for the next publish to hand back.
  out = slot_->frame;
  slot_->read = true;
  update_frame_counts();
}

bool PointsState::try_update_latest(frame::OrvaneFrameWrapper& out) {
  std::lock_guard slot_lock(slot_mutex_);
  if (!slot_ || slot_->read) return false;
  take_locked(out);
  return true;
}

bool PointsState::update_latest_for(frame::OrvaneFrameWrapper& out,
                                    std::chrono::milliseconds timeout) {
  std::unique_lock slot_lock(slot_mutex_);
  const auto unread = [this] { return slot_ && !slot_->read; };
  published_.wait_for(slot_lock, timeout, [&] { return unread() || closed_; });
  // Closing wins over an unread frame, which try_update_latest can still take.
  if (closed_ || !unread()) return false;
  take_locked(out);
  return true;
}

void PointsState::close() {
  {
    std::lock_guard slot_lock(slot_mutex_);
    // Set under the mutex so that a waiter between testing the predicate and going to sleep cannot
    // miss it.
    closed_ = true;
  }
  published_.notify_all();
}

std::optional<std::size_t> PointsState::move_latest_into(std::span<uint8_t> out) {
  std::lock_guard slot_lock(slot_mutex_);
  if (!slot_ || slot_->read) return std::nullopt;
  // Runs under the slot lock, so publish() waits until it ends. On failure neither the read mark
  // nor the count changes.
  auto written = slot_->frame.serialize_to_buffer(out);
  if (!written) {
    kLog.warn("Failed to serialize frame: {:#}", written.error());
    return std::nullopt;
  }
  slot_->read = true;
  update_frame_counts();
  return *written;
}

// The counters are loaded one after another, so a report made while groups arrive may mix slightly
// different moments.
PointsDropsReport PointsState::drops_report() const {
  PointsDropsReport r;
  r.delivered_frames = load(delivered_frames_);
  r.dropped_frames = load(dropped_frames_);
  r.flushed_frames = load(flushed_frames_);
  r.processed_groups = load(processed_groups_);
  r.dropped_groups = load(dropped_groups_);
  r.late_groups = load(late_groups_);
  return r;
}

}  // namespace orvane::points
