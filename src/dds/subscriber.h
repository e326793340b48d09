// The receiving side: a plain DDS subscriber of a publisher's points topic, a checked view of a
// received PointCloud2 that reads its fields by name (as any ROS consumer does), and a count of
// frames a subscriber missed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dds/domain.h"
#include "dds/ros_types.h"

namespace orvane::dds {

// A PointCloud2 whose layout was checked against its data, so reading any point's field stays
// inside the data: data length = height × row_step, row_step ≥ width × point_step, every field
// of a known type inside point_step, little-endian. Borrows the message.
class CloudView {
 public:
  struct Field {
    uint32_t offset = 0;
    uint8_t datatype = 0;
  };

  // Fails naming the inconsistency.
  static Result<CloudView> of(const sensor_msgs_msg_dds__PointCloud2_& message);

  uint32_t height() const { return m_->height; }
  uint32_t width() const { return m_->width; }
  uint64_t points() const { return uint64_t{m_->height} * m_->width; }
  // The field of that name (first count element), if the cloud has it.
  std::optional<Field> field(std::string_view name) const;
  // Point `i` (row-major, i < points()) of a field, converted to double.
  double value(const Field& f, uint64_t i) const;

 private:
  explicit CloudView(const sensor_msgs_msg_dds__PointCloud2_& m) : m_(&m) {}
  const sensor_msgs_msg_dds__PointCloud2_* m_;
};

// Frames a subscriber missed, from gaps between consecutive frame stamps. The frame period is
// the smallest step seen between two stamps; a run of stamps spanning k periods should hold
// k + 1 frames. A stamp that goes backwards (a replay starting over) starts a new run.
class FrameLossCounter {
 public:
  void add(int64_t stamp_ns);
  uint64_t received() const { return received_; }
  uint64_t lost() const;

 private:
  uint64_t run_lost(int64_t span_ns, uint64_t frames) const;

  int64_t period_ns_ = 0;  // 0: not known yet
  int64_t run_first_ = 0, run_last_ = 0;
  uint64_t run_frames_ = 0;
  uint64_t received_ = 0;
  uint64_t closed_lost_ = 0;  // of the runs before the current one
};

struct SubscriberOptions {
  uint32_t domain = 0;
  std::string ns{kDefaultNamespace};
  bool reliable = false;      // request reliable delivery (matches reliable publishers only)
  bool network = false;       // as PublisherOptions::network
  bool ego_velocity = false;  // also read <ns>/ego_velocity (take_ego_velocities)
};

struct ReceivedCloud {
  const sensor_msgs_msg_dds__PointCloud2_* message;
  int64_t source_ns;    // the publisher's source time stamp (when the frame was complete)
  int64_t received_ns;  // wall clock when it was taken here
};

class CloudSubscriber {
 public:
  static Result<std::unique_ptr<CloudSubscriber>> create(const SubscriberOptions& options);
  CloudSubscriber(const CloudSubscriber&) = delete;
  CloudSubscriber& operator=(const CloudSubscriber&) = delete;
  ~CloudSubscriber();

  // Waits up to `timeout` for clouds, then hands each one waiting to `on_cloud` in the order
  // written (the message is valid during the call only). Returns how many.
  Result<std::size_t> take(std::chrono::milliseconds timeout,
                           const std::function<void(const ReceivedCloud&)>& on_cloud);
  // Hands each ego velocity waiting (with SubscriberOptions::ego_velocity; none otherwise) to
  // `on_twist` in the order written, without waiting. Returns how many.
  Result<std::size_t> take_ego_velocities(
      const std::function<void(const geometry_msgs_msg_dds__TwistWithCovarianceStamped_&)>&
          on_twist);
  // Writers of the points topic matched right now.
  uint32_t publishers() const;
  const std::string& topic() const { return topic_; }
  const NetworkChoice& network() const { return participant_.network(); }

 private:
  CloudSubscriber() = default;

  std::string topic_;
  Participant participant_;
  dds_entity_t reader_ = 0;
  dds_entity_t twist_reader_ = 0;  // 0: not subscribed
  Entity waitset_;
};

}  // namespace orvane::dds
