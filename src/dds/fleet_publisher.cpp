/*
 * Publishes several sensors, their merged cloud and a joint diagnostics report through one shared
 * DDS participant. create() checks the options and topic names before it joins the domain, then
 * makes the two fleet-wide writers, one FramePublisher per sensor and the static transforms.
 * Merged clouds and diagnostics are built as messages, serialised through the one buffer cdr_ and
 * written with the caller's time, so the two publish calls must not overlap.
 */
#include "dds/fleet_publisher.h"

#include <fmt/format.h>

#include "dds/ros_names.h"

namespace orvane::dds {

Result<std::unique_ptr<FleetPublisher>> FleetPublisher::create(const FleetPublisherOptions& o) {
  if (o.sensors.empty()) return fail("a fleet publisher needs at least one sensor");
  std::vector<std::string> namespaces;
  std::vector<StaticTransform> transforms;
  // Runs before anything is created on DDS, so a bad sensor fails without joining the domain. It
  // fills `namespaces` in sensor order, and the second loop relies on that index.
  for (std::size_t k = 0; k < o.sensors.size(); ++k) {
    const FleetSensor& s = o.sensors[k];
    const std::string label = fmt::format("sensor {} ({})", k, s.frame_id);
    auto ns = sensor_namespace(o.ns, s.frame_id);
    if (!ns) return fail(std::move(ns.error()).context(label));
    if (s.frame_id == s.parent_frame_id) {
      return fail(
          "{}: frame_id and parent_frame_id are both '{}'; a frame cannot be its own parent", label,
          s.frame_id);
    }
    namespaces.push_back(std::move(*ns));
    transforms.push_back({s.parent_frame_id, s.frame_id, config::to_transform(s.pose)});
  }
  auto points = ros_topic_name(o.ns, kPointsTopic);
  if (!points) return fail(std::move(points.error()));
  auto diagnostics = ros_topic_name(o.ns, kDiagnosticsTopic);
  if (!diagnostics) return fail(std::move(diagnostics.error()));
  auto participant = create_participant(o.domain, o.network);
  if (!participant) return fail(std::move(participant.error()));

  // From here on an early return destroys a partly built publisher; writers not yet created are
  // still 0, which the destructor skips.
  std::unique_ptr<FleetPublisher> p(new FleetPublisher());
  p->participant_ = std::make_shared<Participant>(std::move(*participant));
  p->points_topic_ = std::move(*points);
  p->diagnostics_topic_ = std::move(*diagnostics);
  // The report covers the whole fleet but has one frame_id, taken from the first sensor's parent;
  // the check for an empty list makes front() valid.
  p->diagnostics_.emplace(o.sensors.front().parent_frame_id);
  Qos qos = writer_qos(o.reliable);
  auto w = create_writer(p->participant_->get(), &sensor_msgs_msg_dds__PointCloud2__desc,
                         p->points_topic_, qos.get());
  if (!w) return fail(std::move(w.error()));
  p->points_writer_ = *w;
  // Diagnostics are reliable whatever o.reliable says; that option governs the point clouds.
  Qos diag_qos = writer_qos(true);
  w = create_writer(p->participant_->get(), &diagnostic_msgs_msg_dds__DiagnosticArray__desc,
                    p->diagnostics_topic_, diag_qos.get());
  if (!w) return fail(std::move(w.error()));
  p->diagnostics_writer_ = *w;
  for (std::size_t k = 0; k < o.sensors.size(); ++k) {
    PublisherOptions po;
    po.ns = namespaces[k];
    po.reliable = o.reliable;
    po.cloud = {o.sensors[k].frame_id, o.valid_only, o.motion_fields};
    po.motion = o.motion;
    po.diagnostics = false;  // one report for all on <ns>/diagnostics
    auto sensor = FramePublisher::create(po, p->participant_);
    if (!sensor) {
      return fail(std::move(sensor.error())
                      .context(fmt::format("sensor {} ({})", k, o.sensors[k].frame_id)));
    }
    p->sensors_.push_back(std::move(*sensor));
  }
  // Comes last, so the transforms are published only when every sensor's publisher was created.
  auto tf = StaticTransformPublisher::create(p->participant_, std::move(transforms));
  if (!tf) return fail(std::move(tf.error()));
  p->tf_ = std::move(*tf);
  return p;
}

FleetPublisher::~FleetPublisher() {
  // The sensor and transform publishers share the participant, so they go first; the two writers
  // are raw handles that nothing else deletes here, and participant_ is still alive while they go.
  sensors_.clear();
  tf_.reset();
  for (dds_entity_t w : {points_writer_, diagnostics_writer_}) {
    if (w > 0) dds_delete(w);
  }
}

Result<void> FleetPublisher::publish_merged(const fleet::MergedCloud& cloud, int64_t completed_ns) {
  const auto& message = merged_.build(cloud);
  // completed_ns becomes the sample's source time stamp; the message itself is built from the
  // cloud alone.
  dds_return_t rc = cloud_type_.write(points_writer_, serialize(message, cdr_), completed_ns);
  if (rc != DDS_RETCODE_OK) {
    // Relaxed order is enough: the counters are independent tallies that other threads read, and
    // no other data is published through them.
    publish_failures_.fetch_add(1, std::memory_order_relaxed);
    return fail("cannot publish merged cloud {}: {}", cloud.sequence, retcode_text(rc));
  }
  clouds_published_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

Result<void> FleetPublisher::publish_diagnostics(const std::vector<DiagnosticStatus>& statuses,
                                                 int64_t now_ns) {
  // Splits the time into seconds and nanoseconds: 1'500'000'000 becomes 1 and 500'000'000. A
  // failure below is returned but not added to publish_failures_, which counts merged clouds only.
  const auto& message =
      diagnostics_->build(statuses, ros_time(now_ns / 1'000'000'000, now_ns % 1'000'000'000));
  dds_return_t rc = diagnostics_type_.write(diagnostics_writer_, serialize(message, cdr_), now_ns);
  if (rc != DDS_RETCODE_OK) return fail("cannot publish diagnostics: {}", retcode_text(rc));
  return {};
}

uint32_t FleetPublisher::subscribers() const {
  dds_publication_matched_status_t s{};
  // A failed query reads as no subscribers, so 0 does not prove that nobody listens.
  if (dds_get_publication_matched_status(points_writer_, &s) != DDS_RETCODE_OK) return 0;
  return s.current_count;
}

}  // namespace orvane::dds
