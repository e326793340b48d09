#include "dds/publisher.h"

#include <chrono>

namespace orvane::dds {

namespace {

Result<dds_entity_t> create_writer(dds_entity_t participant, const dds_topic_descriptor_t* type,
                                   const std::string& topic_name, const dds_qos_t* qos) {
  dds_entity_t topic = dds_create_topic(participant, type, topic_name.c_str(), nullptr, nullptr);
  if (topic < 0) return fail("cannot create topic {}: {}", topic_name, retcode_text(topic));
  dds_entity_t writer = dds_create_writer(participant, topic, qos, nullptr);
  if (writer < 0) return fail("cannot create a writer of {}: {}", topic_name, retcode_text(writer));
  return writer;
}

}  // namespace

FramePublisher::FramePublisher(const PublisherOptions& options, Participant participant)
    : cloud_(options.cloud),
      diagnostics_(options.cloud.frame_id),
      cloud_type_(sensor_msgs_msg_dds__PointCloud2__desc.m_typename),
      diagnostics_type_(diagnostic_msgs_msg_dds__DiagnosticArray__desc.m_typename),
      twist_type_(geometry_msgs_msg_dds__TwistWithCovarianceStamped__desc.m_typename),
      participant_(std::move(participant)) {}

Result<std::unique_ptr<FramePublisher>> FramePublisher::create(const PublisherOptions& options) {
  auto points = ros_topic_name(options.ns, kPointsTopic);
  if (!points) return fail(std::move(points.error()));
  auto diagnostics = ros_topic_name(options.ns, kDiagnosticsTopic);
  if (!diagnostics) return fail(std::move(diagnostics.error()));
  auto participant = create_participant(options.domain, options.network);
  if (!participant) return fail(std::move(participant.error()));

  std::unique_ptr<FramePublisher> p(new FramePublisher(options, std::move(*participant)));
  p->points_topic_ = std::move(*points);
  p->diagnostics_topic_ = std::move(*diagnostics);
  Qos qos = writer_qos(options.reliable);
  auto w = create_writer(p->participant_.get(), &sensor_msgs_msg_dds__PointCloud2__desc,
                         p->points_topic_, qos.get());
  if (!w) return fail(std::move(w.error()));
  p->points_writer_ = *w;
  // Diagnostics are small and rare: always reliable, so a monitor sees every report.
  Qos diag_qos = writer_qos(true);
  w = create_writer(p->participant_.get(), &diagnostic_msgs_msg_dds__DiagnosticArray__desc,
                    p->diagnostics_topic_, diag_qos.get());
  if (!w) return fail(std::move(w.error()));
  p->diagnostics_writer_ = *w;
  if (options.motion) {
    auto ego = ros_topic_name(options.ns, kEgoVelocityTopic);
    if (!ego) return fail(std::move(ego.error()));
    p->ego_velocity_topic_ = std::move(*ego);
    w = create_writer(p->participant_.get(),
                      &geometry_msgs_msg_dds__TwistWithCovarianceStamped__desc,
                      p->ego_velocity_topic_, qos.get());
    if (!w) return fail(std::move(w.error()));
    p->twist_writer_ = *w;
    p->estimator_.emplace(*options.motion);
  }
  return p;
}

FramePublisher::~FramePublisher() = default;

Result<void> FramePublisher::publish(const frame::OrvaneFrameWrapper& frame, int64_t completed_ns) {
  if (estimator_) estimator_->estimate(frame.points, std::nullopt, motion_result_);
  const auto& message = cloud_.build(frame, estimator_ ? &motion_result_ : nullptr);
  dds_return_t rc = cloud_type_.write(points_writer_, serialize(message, cdr_), completed_ns);
  if (rc != DDS_RETCODE_OK) {
    publish_failures_.fetch_add(1, std::memory_order_relaxed);
    return fail("cannot publish frame {}: {}", frame.header.frame_index, retcode_text(rc));
  }
  frames_published_.fetch_add(1, std::memory_order_relaxed);
  if (!estimator_) return {};
  if (!motion_result_.ego.valid()) {
    twists_withheld_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  const auto twist = ego_velocity_message(motion_result_.ego, message.header.stamp,
                                          cloud_.options().frame_id.c_str());
  rc = twist_type_.write(twist_writer_, serialize(twist, cdr_), completed_ns);
  if (rc != DDS_RETCODE_OK) {
    publish_failures_.fetch_add(1, std::memory_order_relaxed);
    return fail("cannot publish the ego velocity of frame {}: {}", frame.header.frame_index,
                retcode_text(rc));
  }
  twists_published_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

Result<void> FramePublisher::publish_diagnostics(const std::vector<DiagnosticStatus>& statuses,
                                                 int64_t now_ns) {
  const auto& message =
      diagnostics_.build(statuses, ros_time(now_ns / 1'000'000'000, now_ns % 1'000'000'000));
  dds_return_t rc = diagnostics_type_.write(diagnostics_writer_, serialize(message, cdr_), now_ns);
  if (rc != DDS_RETCODE_OK) return fail("cannot publish diagnostics: {}", retcode_text(rc));
  return {};
}

uint32_t FramePublisher::subscribers() const {
  dds_publication_matched_status_t s{};
  if (dds_get_publication_matched_status(points_writer_, &s) != DDS_RETCODE_OK) return 0;
  return s.current_count;
}

}  // namespace orvane::dds
