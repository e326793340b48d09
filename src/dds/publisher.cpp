/*
 * Publishes frames as point clouds, with optional diagnostics, ego velocity and static transforms,
 * over one DDS participant that may be shared with others. Both classes are made by a create()
 * that builds the object first and then adds writers to it, so an early return on failure lets the
 * destructor delete those already made. For each frame, publish() runs the estimator, builds and
 * writes the cloud, and then writes the twist. The cloud's message and the serialization buffer
 * are reused between calls.
 */
#include "dds/publisher.h"

#include <chrono>

namespace orvane::dds {

StaticTransformPublisher::StaticTransformPublisher(std::shared_ptr<Participant> participant,
                                                   std::vector<StaticTransform> transforms)
    : participant_(std::move(participant)),
      builder_(std::move(transforms)),
      type_(tf2_msgs_msg_dds__TFMessage__desc.m_typename) {}

StaticTransformPublisher::~StaticTransformPublisher() {
  // The writer goes with the participant; deleting it now lets the last owner of the
  // participant go without it.
  if (writer_ > 0) dds_delete(writer_);
}

Result<std::unique_ptr<StaticTransformPublisher>> StaticTransformPublisher::create(
    std::shared_ptr<Participant> participant, std::vector<StaticTransform> transforms) {
  // Checked before any DDS entity is made, so an empty list costs nothing to refuse.
  if (transforms.empty()) return fail("/tf_static needs at least one transform");
  auto topic = ros_topic_name("", kTfStaticTopic.substr(1));
  if (!topic) return fail(std::move(topic.error()));
  std::unique_ptr<StaticTransformPublisher> p(
      new StaticTransformPublisher(std::move(participant), std::move(transforms)));
  Qos qos = static_qos();
  auto w =
      create_writer(p->participant_->get(), &tf2_msgs_msg_dds__TFMessage__desc, *topic, qos.get());
  if (!w) return fail(std::move(w.error()));
  p->writer_ = *w;
  // One clock reading serves both the message's stamp and the DDS source time, so the two agree.
  const int64_t now = wall_clock_ns();
  CdrBuffer cdr;
  const auto& message = p->builder_.build(ros_time(now / 1'000'000'000, now % 1'000'000'000));
  if (dds_return_t rc = p->type_.write(p->writer_, serialize(message, cdr), now);
      rc != DDS_RETCODE_OK) {
    // Returning drops p, whose destructor deletes the writer just created.
    return fail("cannot publish /tf_static: {}", retcode_text(rc));
  }
  return p;
}

FramePublisher::FramePublisher(const PublisherOptions& options,
                               std::shared_ptr<Participant> participant)
    : cloud_(options.cloud),
      diagnostics_(options.cloud.frame_id),
      cloud_type_(sensor_msgs_msg_dds__PointCloud2__desc.m_typename),
      diagnostics_type_(diagnostic_msgs_msg_dds__DiagnosticArray__desc.m_typename),
      twist_type_(geometry_msgs_msg_dds__TwistWithCovarianceStamped__desc.m_typename),
      participant_(std::move(participant)) {}

Result<std::unique_ptr<FramePublisher>> FramePublisher::create(
    const PublisherOptions& options, std::shared_ptr<Participant> participant) {
  // Names are checked before a participant exists, so a bad namespace fails without joining the
  // domain. The diagnostics name is checked even when diagnostics are off.
  auto points = ros_topic_name(options.ns, kPointsTopic);
  if (!points) return fail(std::move(points.error()));
  auto diagnostics = ros_topic_name(options.ns, kDiagnosticsTopic);
  if (!diagnostics) return fail(std::move(diagnostics.error()));
  // options.domain and options.network count only here; a participant passed in keeps the domain
  // and network it was created with.
  if (!participant) {
    auto own = create_participant(options.domain, options.network);
    if (!own) return fail(std::move(own.error()));
    participant = std::make_shared<Participant>(std::move(*own));
  }

  std::unique_ptr<FramePublisher> p(new FramePublisher(options, std::move(participant)));
  p->points_topic_ = std::move(*points);
  Qos qos = writer_qos(options.reliable);
  auto w = create_writer(p->participant_->get(), &sensor_msgs_msg_dds__PointCloud2__desc,
                         p->points_topic_, qos.get());
  if (!w) return fail(std::move(w.error()));
  p->points_writer_ = *w;
  if (options.diagnostics) {
    p->diagnostics_topic_ = std::move(*diagnostics);
    // Diagnostics are small and rare: always reliable, so a monitor sees every report.
    Qos diag_qos = writer_qos(true);
    w = create_writer(p->participant_->get(), &diagnostic_msgs_msg_dds__DiagnosticArray__desc,
                      p->diagnostics_topic_, diag_qos.get());
    if (!w) return fail(std::move(w.error()));
    p->diagnostics_writer_ = *w;
  }
  if (options.motion) {
    auto ego = ros_topic_name(options.ns, kEgoVelocityTopic);
    if (!ego) return fail(std::move(ego.error()));
    p->ego_velocity_topic_ = std::move(*ego);
    // Uses the points writer's QoS, so the twist is as reliable or best-effort as the cloud it
    // belongs to.
    w = create_writer(p->participant_->get(),
                      &geometry_msgs_msg_dds__TwistWithCovarianceStamped__desc,
                      p->ego_velocity_topic_, qos.get());
    if (!w) return fail(std::move(w.error()));
    p->twist_writer_ = *w;
    p->estimator_.emplace(*options.motion);
  }
  if (!options.static_transforms.empty()) {
    // Created last, because create() publishes the transforms at once: a failure in an earlier
    // step leaves nothing sent.
    auto tf = StaticTransformPublisher::create(p->participant_, options.static_transforms);
    if (!tf) return fail(std::move(tf.error()));
    p->tf_ = std::move(*tf);
  }
  return p;
}

FramePublisher::~FramePublisher() {
  // On a shared participant the writers would outlive this publisher: delete them here.
  tf_.reset();
  // Optional writers that were never created hold no positive handle and are skipped.
  for (dds_entity_t w : {points_writer_, diagnostics_writer_, twist_writer_}) {
    if (w > 0) dds_delete(w);
  }
}

Result<void> FramePublisher::publish(const frame::OrvaneFrameWrapper& frame, int64_t completed_ns) {
  // Must come before the cloud is built, since the motion fields are taken from this result.
  // Without an estimator the cloud gets a null result.
  if (estimator_) estimator_->estimate(frame.points, std::nullopt, motion_result_);
  const auto& message = cloud_.build(frame, estimator_ ? &motion_result_ : nullptr);
  dds_return_t rc = cloud_type_.write(points_writer_, serialize(message, cdr_), completed_ns);
  if (rc != DDS_RETCODE_OK) {
    // The counters are independent tallies that order no other data, so relaxed atomics suffice. A
    // failed cloud also ends the call, so no twist goes out for a frame whose cloud was not
    // written.
    publish_failures_.fetch_add(1, std::memory_order_relaxed);
    return fail("cannot publish frame {}: {}", frame.header.frame_index, retcode_text(rc));
  }
  frames_published_.fetch_add(1, std::memory_order_relaxed);
  if (!estimator_) return {};
  // An invalid estimate is counted as withheld and is not an error: the cloud has already gone
  // out, so the call succeeds.
  if (!motion_result_.ego.valid()) {
    twists_withheld_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // Takes the stamp from the cloud's message, so a subscriber can pair the two exactly. `message`
  // refers to storage in cloud_, so this must happen before the next build.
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
  if (diagnostics_writer_ <= 0) return fail("this publisher has no diagnostics topic");
  const auto& message =
      diagnostics_.build(statuses, ros_time(now_ns / 1'000'000'000, now_ns % 1'000'000'000));
  dds_return_t rc = diagnostics_type_.write(diagnostics_writer_, serialize(message, cdr_), now_ns);
  // Reported to the caller only; publish_failures_ counts clouds and twists, not diagnostics.
  if (rc != DDS_RETCODE_OK) return fail("cannot publish diagnostics: {}", retcode_text(rc));
  return {};
}

// Counts the readers matched with the points writer at this moment, not those of the other topics
// nor the total over time. A failed query reads as 0, so 0 does not prove that nobody listens.
uint32_t FramePublisher::subscribers() const {
  dds_publication_matched_status_t s{};
  if (dds_get_publication_matched_status(points_writer_, &s) != DDS_RETCODE_OK) return 0;
  return s.current_count;
}

}  // namespace orvane::dds
