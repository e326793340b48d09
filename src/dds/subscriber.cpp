/*
 * Receives point clouds and ego velocities from DDS, reads values out of a cloud and estimates how
 * many frames were lost. CloudSubscriber::take waits for clouds and passes each to a callback as a
 * loaned message; take_ego_velocities only drains what has already arrived. CloudView::of checks a
 * cloud's layout once, and field() and value() rely on that check. FrameLossCounter works from
 * time stamps alone, with the frame period learned from them.
 */
#include "dds/subscriber.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "dds/point_cloud.h"
#include "dds/publisher.h"

namespace orvane::dds {

// CloudView ---------------------------------------------------------------------------------

Result<CloudView> CloudView::of(const sensor_msgs_msg_dds__PointCloud2_& m) {
  // value() loads bytes in host order, so big-endian data would be misread.
  if (m.is_bigendian) return fail("big-endian point clouds are not supported");
  // Computed in 64 bits: 65536 × 65536 would wrap to 0 in 32 bits and pass the check.
  const uint64_t need_row = uint64_t{m.width} * m.point_step;
  if (m.row_step < need_row) {
    return fail("row_step {} is shorter than width {} × point_step {}", m.row_step, m.width,
                m.point_step);
  }
  const uint64_t need_data = uint64_t{m.height} * m.row_step;
  // Surplus bytes are refused as well as missing ones. Rows may still carry padding, since
  // row_step may exceed width × point_step.
  if (m.data._length != need_data) {
    return fail("data holds {} bytes, height {} × row_step {} needs {}", m.data._length, m.height,
                m.row_step, need_data);
  }
  for (uint32_t i = 0; i < m.fields._length; ++i) {
    const auto& f = m.fields._buffer[i];
    const std::size_t size = point_field_size(f.datatype);
    if (size == 0) return fail("field {} has unknown datatype {}", i, f.datatype);
    // A 4-byte field at offset 12 just fits a point_step of 16; at offset 13 it is refused. This
    // keeps value() inside the point.
    if (uint64_t{f.offset} + size > m.point_step) {
      return fail("field {} ends beyond point_step {}", i, m.point_step);
    }
  }
  return CloudView(m);
}

// The first match wins if a name occurs twice; fields with a null name are skipped.
std::optional<CloudView::Field> CloudView::field(std::string_view name) const {
  for (uint32_t i = 0; i < m_->fields._length; ++i) {
    const auto& f = m_->fields._buffer[i];
    if (f.name != nullptr && name == f.name) return Field{f.offset, f.datatype};
  }
  return std::nullopt;
}

// Needs i below width × height and a field from this cloud; neither is checked here. With width
// 100, point 250 is row 2, column 50. The row is found through row_step, so row padding is
// skipped.
double CloudView::value(const Field& f, uint64_t i) const {
  const uint64_t row = i / m_->width, col = i % m_->width;
  const uint8_t* p = m_->data._buffer + row * m_->row_step + col * m_->point_step + f.offset;
  auto load = [p]<typename T>(T) {
    T v;
    // Copied rather than dereferenced, because packed points may leave a value unaligned.
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
  };
  // The datatype codes of sensor_msgs/PointField, INT8 = 1 to FLOAT64 = 8. Each converts to double
  // exactly.
  switch (f.datatype) {
    case 1:
      return load(int8_t{});
    case 2:
      return load(uint8_t{});
    case 3:
      return load(int16_t{});
    case 4:
      return load(uint16_t{});
    case 5:
      return load(int32_t{});
    case 6:
      return load(uint32_t{});
    case 7:
      return load(float{});
    case 8:
      return load(double{});
    default:
      return std::nan("");
  }
}

// FrameLossCounter --------------------------------------------------------------------------

uint64_t FrameLossCounter::run_lost(int64_t span_ns, uint64_t frames) const {
  // Without two rising stamps there is no period yet, so no loss can be told.
  if (period_ns_ <= 0 || frames == 0) return 0;
  // Both ends of the span are frames, hence the + 1. Rounding absorbs jitter: 148 ms at a 50 ms
  // period gives 3 steps, so 4 frames expected; with 3 received, 1 is lost.
  const auto expected = static_cast<uint64_t>(
      std::llround(static_cast<double>(span_ns) / static_cast<double>(period_ns_)) + 1);
  // Repeated stamps can make the received count exceed the expected one; that must not wrap below
  // zero.
  return expected > frames ? expected - frames : 0;
}

void FrameLossCounter::add(int64_t stamp_ns) {
  ++received_;
  if (run_frames_ == 0) {
    run_first_ = run_last_ = stamp_ns;
    run_frames_ = 1;
    return;
  }
  const int64_t step = stamp_ns - run_last_;
  // Time went backwards, so this frame starts a new run. The finished run's loss is fixed with the
  // period known now, and the jump itself counts as no loss.
  if (step < 0) {
    closed_lost_ += run_lost(run_last_ - run_first_, run_frames_);
    run_first_ = run_last_ = stamp_ns;
    run_frames_ = 1;
    return;
  }
  // The smallest positive step seen is taken as the period, and it carries over between runs.
  // Stamps 0, 100, 150 ms give first 100, then 50, after which lost() reports 1 for the missing
  // frame at 50. A repeated stamp (step 0) leaves the period alone.
  if (step > 0 && (period_ns_ == 0 || step < period_ns_)) period_ns_ = step;
  run_last_ = stamp_ns;
  ++run_frames_;
}

// The open run is worked out anew on each call, so its loss can change as the period estimate
// shrinks.
uint64_t FrameLossCounter::lost() const {
  return closed_lost_ + run_lost(run_last_ - run_first_, run_frames_);
}

// CloudSubscriber ---------------------------------------------------------------------------

Result<std::unique_ptr<CloudSubscriber>> CloudSubscriber::create(const SubscriberOptions& options) {
  auto topic_name = ros_topic_name(options.ns, kPointsTopic);
  if (!topic_name) return fail(std::move(topic_name.error()));
  auto participant = create_participant(options.domain, options.network);
  if (!participant) return fail(std::move(participant.error()));

  std::unique_ptr<CloudSubscriber> s(new CloudSubscriber());
  s->topic_ = std::move(*topic_name);
  s->participant_ = std::move(*participant);
  const dds_entity_t p = s->participant_.get();
  dds_entity_t topic = dds_create_topic(p, &sensor_msgs_msg_dds__PointCloud2__desc,
                                        s->topic_.c_str(), nullptr, nullptr);
  if (topic < 0) return fail("cannot create topic {}: {}", s->topic_, retcode_text(topic));
  Qos qos = reader_qos(options.reliable);
  s->reader_ = dds_create_reader(p, topic, qos.get(), nullptr);
  if (s->reader_ < 0) {
    return fail("cannot create a reader of {}: {}", s->topic_, retcode_text(s->reader_));
  }
  // Any state matches, so samples already in the reader end the wait at once. Only the points
  // reader is attached: an arriving twist doesn't wake take().
  dds_entity_t condition = dds_create_readcondition(s->reader_, DDS_ANY_STATE);
  dds_entity_t waitset = dds_create_waitset(p);
  if (condition < 0 || waitset < 0) {
    return fail("cannot create a wait set: {}", retcode_text(condition < 0 ? condition : waitset));
  }
  s->waitset_ = Entity(waitset);
  if (dds_return_t rc = dds_waitset_attach(waitset, condition, condition); rc < 0) {
    return fail("cannot create a wait set: {}", retcode_text(rc));
  }
  if (options.ego_velocity) {
    auto twist_name = ros_topic_name(options.ns, kEgoVelocityTopic);
    if (!twist_name) return fail(std::move(twist_name.error()));
    dds_entity_t twist_topic =
        dds_create_topic(p, &geometry_msgs_msg_dds__TwistWithCovarianceStamped__desc,
                         twist_name->c_str(), nullptr, nullptr);
    if (twist_topic < 0) {
      return fail("cannot create topic {}: {}", *twist_name, retcode_text(twist_topic));
    }
    // Uses the same QoS as the points reader.
    s->twist_reader_ = dds_create_reader(p, twist_topic, qos.get(), nullptr);
    if (s->twist_reader_ < 0) {
      return fail("cannot create a reader of {}: {}", *twist_name, retcode_text(s->twist_reader_));
    }
  }
  return s;
}

CloudSubscriber::~CloudSubscriber() = default;

Result<std::size_t> CloudSubscriber::take(
    std::chrono::milliseconds timeout, const std::function<void(const ReceivedCloud&)>& on_cloud) {
  // A timeout is no error: the take below then finds nothing and the result is 0.
  dds_return_t rc = dds_waitset_wait(waitset_.get(), nullptr, 0, DDS_MSECS(timeout.count()));
  if (rc < 0) return fail("waiting for point clouds failed: {}", retcode_text(rc));
  constexpr std::size_t kBatch = 16;
  std::size_t taken = 0;
  for (;;) {
    // Loaned samples: Cyclone hands out its own deserialised messages, no copy here.
    std::array<void*, kBatch> samples{};
    std::array<dds_sample_info_t, kBatch> infos{};
    rc = dds_take(reader_, samples.data(), infos.data(), kBatch, kBatch);
    if (rc < 0) return fail("taking point clouds failed: {}", retcode_text(rc));
    if (rc == 0) break;
    // Read once per batch, so up to 16 clouds share one receive time.
    const int64_t now = wall_clock_ns();
    for (int32_t i = 0; i < rc; ++i) {
      // Such a sample reports only a change of instance state and holds no message. It still
      // belongs to the loan returned below.
      if (!infos[i].valid_data) continue;
      on_cloud({static_cast<const sensor_msgs_msg_dds__PointCloud2_*>(samples[i]),
                infos[i].source_timestamp, now});
      ++taken;
    }
    // Ends the loan: the message pointers given to on_cloud are invalid from here, so a callback
    // must copy what it wants to keep.
    dds_return_loan(reader_, samples.data(), rc);
    // A short batch means the reader was drained. With 20 samples the loop takes 16, then 4, and
    // stops without another call.
    if (static_cast<std::size_t>(rc) < kBatch) break;
  }
  return taken;
}

Result<std::size_t> CloudSubscriber::take_ego_velocities(
    const std::function<void(const geometry_msgs_msg_dds__TwistWithCovarianceStamped_&)>&
        on_twist) {
  // No twist reader was made, which counts as nothing received rather than a failure.
  if (twist_reader_ <= 0) return 0;
  constexpr std::size_t kBatch = 16;
  std::size_t taken = 0;
  for (;;) {
    std::array<void*, kBatch> samples{};
    std::array<dds_sample_info_t, kBatch> infos{};
    dds_return_t rc = dds_take(twist_reader_, samples.data(), infos.data(), kBatch, kBatch);
    if (rc < 0) return fail("taking ego velocities failed: {}", retcode_text(rc));
    if (rc == 0) break;
    for (int32_t i = 0; i < rc; ++i) {
      if (!infos[i].valid_data) continue;
      on_twist(*static_cast<const geometry_msgs_msg_dds__TwistWithCovarianceStamped_*>(samples[i]));
      ++taken;
    }
    dds_return_loan(twist_reader_, samples.data(), rc);
    if (static_cast<std::size_t>(rc) < kBatch) break;
  }
  return taken;
}

// Counts the writers matched now; a failed status query also reads as 0.
uint32_t CloudSubscriber::publishers() const {
  dds_subscription_matched_status_t s{};
  if (dds_get_subscription_matched_status(reader_, &s) != DDS_RETCODE_OK) return 0;
  return s.current_count;
}

}  // namespace orvane::dds
