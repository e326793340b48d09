// The receiver task's work on each datagram of a point stream: parse one PointGroup, time it,
// account its sequence number, pass it through the group handler and gather the groups of one
// frame (by frame_index) into an OrvaneFrame that is published at the next frame change. The
// first frame seen is partial and is discarded, never published. Internal to the client (tests
// feed it datagrams directly).
//
// Malformed datagrams and messages that are not point groups are ignored without a log line
// and do not count as processed. Lost groups are counted from gaps in sequence_number only: a
// number that is not larger than the previous one plus one (repeat, reorder, wrap-around,
// device restart) counts nothing. A group up to 64 numbers behind the newest one arrived late
// (the network reordered it): it leaves the newest number where it is, and if it had been counted
// lost it is taken back off that count. A late group of the frame before the one under assembly
// (already published) is left out; it starts no frame.
//
// Threads: used by the receiver task only. Steady state allocates nothing: one group wrapper
// is parsed into again and again, and the frame's point list is swapped with the slot's at
// publication.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "frame/frame.h"
#include "frame/point_group.h"
#include "points/point_group_handler.h"
#include "points/points_state.h"
#include "support/logging.h"
#include "support/missing_window.h"

namespace orvane::points {

struct PointsStreamOptions {
  // Leave out of frames every point whose drop_reason is not Success (1).
  bool filter_points = true;
  // Frame time and latency reference from the groups' header stamps instead of the host clock.
  bool use_msg_stamps = false;
};

class GroupAssembler {
 public:
  GroupAssembler(std::shared_ptr<PointsState> state, std::unique_ptr<PointGroupHandler> handler,
                 PointsStreamOptions options);

  // Handles one received datagram; `wall` and `instant` are its time of receipt.
  void on_datagram(std::span<const uint8_t> bytes, std::chrono::system_clock::time_point wall,
                   std::chrono::steady_clock::time_point instant);

 private:
  void assemble(const frame::PointGroupWrapper& group);
  void begin_frame(const frame::PointGroupWrapper& group);
  void append_points(const frame::PointGroupWrapper& group);

  std::shared_ptr<PointsState> state_;
  std::unique_ptr<PointGroupHandler> handler_;
  PointsStreamOptions options_;

  frame::PointGroupWrapper received_;  // the last datagram parsed (valid or not)
  // Header stamp of the last well-formed point group received.
  int64_t last_stamp_seconds_ = 0;
  int32_t last_stamp_nanoseconds_ = 0;
  std::optional<uint32_t> previous_sequence_;  // the newest sequence number seen
  MissingWindow missing_;                      // numbers just before it counted lost
  frame::OrvaneFrameWrapper assembling_;
  std::optional<uint32_t> frame_index_;  // of the frame under assembly
  bool first_change_seen_ = false;
  log::Throttle loss_warnings_;
  log::Throttle version_warnings_;
};

}  // namespace orvane::points
