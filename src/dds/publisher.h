// FramePublisher: one sensor's frames and health on DDS as ROS 2 topics.
//
//   <ns>/points       sensor_msgs/msg/PointCloud2     one message per frame
//   <ns>/diagnostics  diagnostic_msgs/msg/DiagnosticArray   as often as the caller publishes it
//   <ns>/ego_velocity geometry_msgs/msg/TwistWithCovarianceStamped  one per frame with a valid
//                     ego-motion estimate (with PublisherOptions::motion)
//   /tf_static        tf2_msgs/msg/TFMessage  the sensor's pose (PublisherOptions::
//                     static_transforms), written once when the publisher is made, reliable and
//                     transient local with keep last 1 as tf2's static broadcaster writes it:
//                     a subscriber that joins later gets it too
//
// The twist (dds/ego_velocity.h) is stamped with the frame's time stamp, in the cloud's frame. A
// frame without a valid estimate (too few points, a degenerate view, no consensus) publishes no
// twist and is counted in twists_withheld().
//
// Several publishers with different namespaces (several sensors) share a domain, each with a
// participant of its own or all on one (create's `participant`).
//
// Threads: one thread publishes; subscribers() and the counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dds/diagnostics.h"
#include "dds/domain.h"
#include "dds/ego_velocity.h"
#include "dds/point_cloud.h"
#include "dds/raw_cdr.h"
#include "dds/ros_cdr.h"
#include "dds/tf_message.h"
#include "frame/frame.h"
#include "motion/ego_motion.h"

namespace orvane::dds {

struct PublisherOptions {
  uint32_t domain = 0;
  std::string ns{kDefaultNamespace};
  bool reliable = false;  // ROS 2's sensor-data profile (best effort) when false
  PointCloudOptions cloud;
  // Estimate each frame's ego motion and publish it on <ns>/ego_velocity (and fill the cloud's
  // motion fields when cloud.motion_fields is set); none: neither.
  std::optional<config::MotionConfig> motion = config::MotionConfig{};
  // Publish on the network (Cyclone's defaults) instead of loopback only; see dds/network.h
  // for the environment variables that decide before it.
  bool network = false;
  // Publish <ns>/diagnostics (publish_diagnostics); false: the caller reports elsewhere.
  bool diagnostics = true;
  // Written once on /tf_static in one TFMessage; empty: no /tf_static writer.
  std::vector<StaticTransform> static_transforms{};
};

// /tf_static: one TFMessage with every transform given, written once when made and kept by its
// writer (reliable, transient local, keep last 1) for subscribers that join later, as tf2's
// static broadcaster does. Nothing to do after; the message goes with the publisher.
class StaticTransformPublisher {
 public:
  // Fails for no transforms, or when Cyclone DDS refuses.
  static Result<std::unique_ptr<StaticTransformPublisher>> create(
      std::shared_ptr<Participant> participant, std::vector<StaticTransform> transforms);
  StaticTransformPublisher(const StaticTransformPublisher&) = delete;
  StaticTransformPublisher& operator=(const StaticTransformPublisher&) = delete;
  ~StaticTransformPublisher();

  std::size_t transforms() const { return builder_.size(); }

 private:
  StaticTransformPublisher(std::shared_ptr<Participant> participant,
                           std::vector<StaticTransform> transforms);
  std::shared_ptr<Participant> participant_;
  StaticTransformBuilder builder_;
  RawCdrType type_;
  dds_entity_t writer_ = 0;
};

class FramePublisher {
 public:
  // Joins the domain and creates both topics and writers; fails for an invalid namespace or
  // when Cyclone DDS refuses (its reason in the error).
  // `participant`: the participant to create the writers on (options.domain and network are
  // then its own); none: one of its own.
  static Result<std::unique_ptr<FramePublisher>> create(
      const PublisherOptions& options, std::shared_ptr<Participant> participant = nullptr);
  FramePublisher(const FramePublisher&) = delete;
  FramePublisher& operator=(const FramePublisher&) = delete;
  // Leaves the domain; a reliable writer first gives its readers up to a second to acknowledge
  // what it wrote.
  ~FramePublisher();

  // Builds the frame's PointCloud2, serialises it (dds/ros_cdr.h) and writes the bytes, with
  // `completed_ns` (wall clock, ns since the epoch: when the frame was complete) as the sample's
  // source time stamp, from which subscribers measure latency. Best effort never waits for a
  // subscriber. Reliable waits when a subscriber lags far behind, at most 100 ms, then fails with
  // "Timeout". A failure is counted in publish_failures() and the frame is lost for everyone.
  Result<void> publish(const frame::OrvaneFrameWrapper& frame, int64_t completed_ns);
  // Writes one DiagnosticArray stamped `now_ns` (wall clock); fails without options.diagnostics.
  Result<void> publish_diagnostics(const std::vector<DiagnosticStatus>& statuses, int64_t now_ns);

  // Readers of the points topic matched right now.
  uint32_t subscribers() const;
  uint64_t frames_published() const { return frames_published_.load(std::memory_order_relaxed); }
  uint64_t publish_failures() const { return publish_failures_.load(std::memory_order_relaxed); }
  uint64_t twists_published() const { return twists_published_.load(std::memory_order_relaxed); }
  uint64_t twists_withheld() const { return twists_withheld_.load(std::memory_order_relaxed); }
  // The ego motion of the frame published last (publishing thread only); none without motion.
  const motion::MotionResult* last_motion() const { return estimator_ ? &motion_result_ : nullptr; }
  // Empty without motion.
  const std::string& ego_velocity_topic() const { return ego_velocity_topic_; }
  const std::string& points_topic() const { return points_topic_; }
  // Empty without options.diagnostics.
  const std::string& diagnostics_topic() const { return diagnostics_topic_; }
  // Where the topics can be reached, and which setting decided it.
  const NetworkChoice& network() const { return participant_->network(); }

 private:
  FramePublisher(const PublisherOptions& options, std::shared_ptr<Participant> participant);

  PointCloudBuilder cloud_;
  DiagnosticArrayBuilder diagnostics_;
  CdrBuffer cdr_;  // the message being written (dds/ros_cdr.h: the bytes MCAP records too)
  RawCdrType cloud_type_, diagnostics_type_, twist_type_;
  std::string points_topic_, diagnostics_topic_, ego_velocity_topic_;
  std::shared_ptr<Participant> participant_;
  dds_entity_t points_writer_ = 0, diagnostics_writer_ = 0, twist_writer_ = 0;
  std::unique_ptr<class StaticTransformPublisher> tf_;
  std::optional<motion::EgoMotionEstimator> estimator_;
  motion::MotionResult motion_result_;
  std::atomic<uint64_t> frames_published_{0}, publish_failures_{0};
  std::atomic<uint64_t> twists_published_{0}, twists_withheld_{0};
};

}  // namespace orvane::dds
