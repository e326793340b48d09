/*
 * Turns frames and diagnostics into timestamped CDR messages and hands them to an McapWriter.
 * create() checks the options, opens the file and registers the channels whose ids the later
 * writes use. write_frame() runs the optional motion estimate, builds the cloud, puts the static
 * transform ahead of the first cloud and adds a twist when the estimate is valid. The messages
 * built here share the buffer cdr_, so one has to be written before the next is serialised.
 * finish() comes last, as it completes the file.
 */
#include "export/mcap_frames.h"

#include <algorithm>

namespace orvane::exporter {
namespace {

// MCAP times are unsigned. A plain cast would turn -1 into 2^64 - 1 and stretch the file's time
// range to the maximum, so times before the epoch become 0.
uint64_t unsigned_ns(int64_t ns) { return ns < 0 ? 0 : static_cast<uint64_t>(ns); }

builtin_interfaces_msg_dds__Time_ time_of(int64_t ns) {
  return dds::ros_time(ns / 1'000'000'000, ns % 1'000'000'000);
}

}  // namespace

// Widens the seconds before multiplying: 3 s is already 3,000,000,000 ns, more than a signed
// 32-bit integer holds.
int64_t nanoseconds_of(const builtin_interfaces_msg_dds__Time_& t) {
  return int64_t{t.sec} * 1'000'000'000 + t.nanosec;
}

// The initialisers read options_, not the parameter, which is moved from by then. This relies on
// options_ being declared first in the class.
McapFrameWriter::McapFrameWriter(McapFrameOptions options, std::unique_ptr<McapWriter> mcap)
    : options_(std::move(options)),
      mcap_(std::move(mcap)),
      cloud_({options_.frame_id, options_.valid_only, options_.motion_fields}),
      diagnostics_(options_.frame_id),
      transform_(options_.parent_frame_id, options_.frame_id, config::to_transform(options_.pose)) {
}

Result<std::unique_ptr<McapFrameWriter>> McapFrameWriter::create(
    const std::filesystem::path& target, bool replace, McapFrameOptions options) {
  // Checked before the file is created, so a bad name or pose fails without touching the target.
  if (auto r = config::validate_frame_id("frame_id", options.frame_id); !r) return fail(r.error());
  if (auto r = config::validate_frame_id("parent_frame_id", options.parent_frame_id); !r) {
    return fail(std::move(r.error()));
  }
  if (options.frame_id == options.parent_frame_id) {
    return fail("frame_id and parent_frame_id are both '{}'; a frame cannot be its own parent",
                options.frame_id);
  }
  if (auto r = options.pose.validate(); !r) return fail("invalid pose: {:#}", r.error());
  auto points = dds::ros_name(options.ns, dds::kPointsTopic);
  if (!points) return fail(std::move(points.error()));
  auto diagnostics = dds::ros_name(options.ns, dds::kDiagnosticsTopic);
  if (!diagnostics) return fail(std::move(diagnostics.error()));

  auto mcap = McapWriter::create(target, replace, options.mcap);
  if (!mcap) return fail(std::move(mcap.error()));
  // The parameter is moved from here on, so the code below reads w->options_.
  std::unique_ptr<McapFrameWriter> w(new McapFrameWriter(std::move(options), std::move(*mcap)));
  w->points_topic_ = *points;
  auto add = [&](std::string name, const char* type, QosProfile qos) -> Result<uint16_t> {
    return w->add_topic({std::move(name), type, qos});
  };
  auto tf = add(std::string(dds::kTfStaticTopic), "tf2_msgs/msg/TFMessage", kTfStaticQos);
  if (!tf) return fail(std::move(tf.error()));
  auto pc = add(*points, "sensor_msgs/msg/PointCloud2", kPointsQos);
  if (!pc) return fail(std::move(pc.error()));
  auto dg = add(*diagnostics, "diagnostic_msgs/msg/DiagnosticArray", kDiagnosticsQos);
  if (!dg) return fail(std::move(dg.error()));
  w->tf_static_ = *tf;
  w->points_ = *pc;
  w->diagnostics_channel_ = *dg;
  // Without motion neither the channel nor the estimator exists; write_frame() takes an empty
  // estimator_ as the sign to skip the twist.
  if (w->options_.motion) {
    auto name = dds::ros_name(w->options_.ns, dds::kEgoVelocityTopic);
    if (!name) return fail(std::move(name.error()));
    auto ego = add(*name, "geometry_msgs/msg/TwistWithCovarianceStamped", kPointsQos);
    if (!ego) return fail(std::move(ego.error()));
    w->ego_velocity_ = *ego;
    w->estimator_.emplace(*w->options_.motion);
  }
  return w;
}

Result<uint16_t> McapFrameWriter::add_topic(const RosTopic& topic) { return topics_.add(topic); }

Result<void> McapFrameWriter::write(uint16_t channel, int64_t log_time_ns, int64_t publish_time_ns,
                                    std::span<const uint8_t> cdr) {
  return mcap_->write_message(channel, unsigned_ns(log_time_ns), unsigned_ns(publish_time_ns), cdr);
}

Result<void> McapFrameWriter::write_frame(const frame::OrvaneFrameWrapper& frame,
                                          int64_t completed_ns) {
  // Runs before the cloud is built, because the builder takes this frame's motion result.
  if (estimator_) estimator_->estimate(frame.points, std::nullopt, motion_result_);
  const auto& cloud = cloud_.build(frame, estimator_ ? &motion_result_ : nullptr);
  const int64_t stamp_ns = nanoseconds_of(cloud.header.stamp);
  if (!tf_written_) {
    // Static: valid from the first frame on, logged with it.
    const auto& tf = transform_.build(cloud.header.stamp);
    if (auto r = write(tf_static_, completed_ns, stamp_ns, serialize(tf, cdr_)); !r) return r;
    tf_written_ = true;
  }
  if (auto r = write(points_, completed_ns, stamp_ns, serialize(cloud, cdr_)); !r) return r;
  // Counted once the cloud is written, so a twist that is withheld or fails afterwards does not
  // change the count.
  ++frames_;
  if (!estimator_) return {};
  // An invalid estimate is not an error: the cloud stays recorded and only the twist is left out.
  if (!motion_result_.ego.valid()) {
    ++twists_withheld_;
    return {};
  }
  const auto twist =
      dds::ego_velocity_message(motion_result_.ego, cloud.header.stamp, options_.frame_id.c_str());
  return write(ego_velocity_, completed_ns, stamp_ns, serialize(twist, cdr_));
}

Result<void> McapFrameWriter::write_diagnostics(const std::vector<dds::DiagnosticStatus>& statuses,
                                                int64_t now_ns) {
  const auto& m = diagnostics_.build(statuses, time_of(now_ns));
  return write(diagnostics_channel_, now_ns, now_ns, serialize(m, cdr_));
}

Result<void> McapFrameWriter::finish() { return mcap_->finish(); }

}  // namespace orvane::exporter
