#include "points/group_assembler.h"

#include <algorithm>
#include <utility>

namespace orvane::points {
namespace {

constinit log::Logger kLog("points_client::points_client");

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Stamps are clamped to [0, this) seconds before they become clock readings, so that no
// difference of two readings can overflow 64-bit nanoseconds.
constexpr int64_t kMaxStampSeconds = 9'000'000'000;

struct Stamp {
  int64_t seconds;
  int32_t nanoseconds;
};

// Carries whole seconds out of the nanoseconds so that 0 <= nanoseconds < 10^9.
Stamp normalised(int64_t seconds, int32_t nanoseconds) {
  int64_t carry = nanoseconds / kNanosPerSecond;
  int64_t rest = nanoseconds % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --carry;
  }
  int64_t s = 0;
  if (__builtin_add_overflow(seconds, carry, &s)) s = carry > 0 ? INT64_MAX : INT64_MIN;
  return {s, static_cast<int32_t>(rest)};
}

std::chrono::system_clock::time_point clock_reading(Stamp stamp) {
  const int64_t seconds = std::clamp<int64_t>(stamp.seconds, 0, kMaxStampSeconds - 1);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(seconds * kNanosPerSecond + stamp.nanoseconds)));
}

// Wall-clock time since the Unix epoch; 0 if the clock reads earlier.
Stamp wall_clock_now() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (since_epoch.count() < 0) return {0, 0};
  return {since_epoch.count() / kNanosPerSecond,
          static_cast<int32_t>(since_epoch.count() % kNanosPerSecond)};
}

}  // namespace

GroupAssembler::GroupAssembler(std::shared_ptr<PointsState> state,
                               std::unique_ptr<PointGroupHandler> handler,
                               PointsStreamOptions options)
    : state_(std::move(state)), handler_(std::move(handler)), options_(options) {}

void GroupAssembler::on_datagram(std::span<const uint8_t> bytes,
                                 std::chrono::system_clock::time_point wall,
                                 std::chrono::steady_clock::time_point instant) {
  // Anything that is not a well-formed point group is ignored silently: the port may be shared
  // with other traffic, and a device's stream never carries such datagrams.
  if (!received_.update_from_buffer(bytes)) return;
  if (received_.header.message_type != frame::MessageType::POINT_GROUP) return;

  const Stamp stamp =
      normalised(received_.header.timestamp_seconds, received_.header.timestamp_nanoseconds);
  last_stamp_seconds_ = stamp.seconds;
  last_stamp_nanoseconds_ = stamp.nanoseconds;
  state_->timing().record_message(wall, instant,
                                  options_.use_msg_stamps ? clock_reading(stamp) : wall);
  state_->count_processed_group();

  const uint32_t sequence = received_.sequence_number;
  const uint32_t behind = previous_sequence_ ? *previous_sequence_ - sequence : 0;
  if (behind > 0 && behind <= MissingWindow::kPositions) {
    state_->count_late_group(missing_.take(behind));
  } else {
    if (previous_sequence_) {
      // In 64 bits, so that the number after 2^32 - 1 (a wrap-around) counts nothing.
      const uint64_t expected = uint64_t{*previous_sequence_} + 1;
      if (sequence > expected) {
        const uint64_t lost = sequence - expected;
        const uint64_t total = state_->count_lost_groups(lost);
        loss_warnings_.warn(kLog, "Dropped {} PointGroup messages ({} total)", lost, total);
        missing_.advance(lost);
      } else if (sequence == expected) {
        missing_.advance(0);
      } else if (sequence != *previous_sequence_) {
        missing_.clear();  // wrap-around or a restarted device
      }
    }
    previous_sequence_ = sequence;
  }

  if (const frame::PointGroupWrapper* group = handler_->process(received_)) assemble(*group);
}

void GroupAssembler::assemble(const frame::PointGroupWrapper& group) {
  const uint32_t index = group.header.frame_index;
  if (frame_index_ && first_change_seen_ && index == *frame_index_ - 1) {
    // A late group of the frame already published: its frame has gone; it starts no new one.
    return;
  }
  if (frame_index_ && *frame_index_ != index) {
    if (first_change_seen_) {
      state_->publish(assembling_);
    } else {
      // The stream was joined in the middle of this frame: never publish it.
      first_change_seen_ = true;
      assembling_.points.clear();
    }
    begin_frame(group);
  }
  frame_index_ = index;
  append_points(group);
}

void GroupAssembler::begin_frame(const frame::PointGroupWrapper& group) {
  // With the noise filter the last group received is the one after `group`; its stamp is the
  // freshest reading of the device's clock.
  const Stamp time = options_.use_msg_stamps ? Stamp{last_stamp_seconds_, last_stamp_nanoseconds_}
                                             : wall_clock_now();
  frame::OrvaneHeaderWrapper& header = assembling_.header;
  header = group.header;
  header.message_type = frame::MessageType::ORVANE_FRAME;
  header.timestamp_seconds = time.seconds;
  header.timestamp_nanoseconds = time.nanoseconds;
  header.api_version = frame::kApiVersion;

  const frame::OrvaneVersionWrapper& proto = group.header.proto_version;
  if (proto.major != frame::kProtoVersion.major || proto.minor != frame::kProtoVersion.minor) {
    version_warnings_.warn(kLog, "Received incompatible proto version {} to API proto version {}",
                           proto.to_string(), frame::kProtoVersion.to_string());
  }
}

void GroupAssembler::append_points(const frame::PointGroupWrapper& group) {
  for (const frame::DataBlockWrapper& block : group.blocks) {
    for (const frame::PointDataWrapper& point : block.points) {
      if (options_.filter_points && !point.is_valid()) continue;
      assembling_.points.push_back(point);
    }
  }
}

}  // namespace orvane::points
