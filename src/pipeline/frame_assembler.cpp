#include "pipeline/frame_assembler.h"

#include <cmath>
#include <mutex>

#include "support/logging.h"

namespace orvane::pipeline {

namespace detail {

// Frames whose last holder let go, kept for reuse with their point storage. Any thread.
class FramePool {
 public:
  // Enough for the frame being built and a full frame buffer of the client (4 frames) when the
  // caller falls behind; frames returned beyond this are freed.
  static constexpr size_t kMaxKept = 5;

  std::unique_ptr<frame::OrvaneFrameWrapper> take() {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        auto f = std::move(kept_.back());
        kept_.pop_back();
        return f;
      }
    }
    return std::make_unique<frame::OrvaneFrameWrapper>();
  }

  // Fills the pool to kMaxKept frames whose point storage holds `points` points and has been
  // written once. Called when a frame outgrows the reserve (within the first frames of a stream),
  // so that the memory a steady stream needs is resident from then on: a later moment with more
  // frames in flight than before takes a prepared frame instead of faulting in fresh pages.
  // The frames are prepared outside the lock; frames returned meanwhile are kept first.
  void prepare(size_t points) {
    std::vector<std::unique_ptr<frame::OrvaneFrameWrapper>> frames;
    {
      std::lock_guard lock(mutex_);
      frames.swap(kept_);
    }
    while (frames.size() < kMaxKept) {
      frames.push_back(std::make_unique<frame::OrvaneFrameWrapper>());
    }
    for (auto& f : frames) {
      if (f->points.capacity() >= points) continue;
      f->points.resize(points);
      f->points.clear();
    }
    std::lock_guard lock(mutex_);
    for (auto& f : frames) {
      if (kept_.size() < kMaxKept) kept_.push_back(std::move(f));
    }
  }

  void give(std::unique_ptr<frame::OrvaneFrameWrapper> f) {
    f->points.clear();
    std::lock_guard lock(mutex_);
    if (kept_.size() < kMaxKept) kept_.push_back(std::move(f));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<frame::OrvaneFrameWrapper>> kept_;
};

}  // namespace detail

namespace {

// Returns a published frame to the pool once nobody holds it.
struct ReturnToPool {
  std::shared_ptr<detail::FramePool> pool;
  void operator()(const frame::OrvaneFrameWrapper* f) const {
    pool->give(
        std::unique_ptr<frame::OrvaneFrameWrapper>(const_cast<frame::OrvaneFrameWrapper*>(f)));
  }
};

constinit log::Logger kLog("halvex_pipeline::frame_assembler");

constexpr uint32_t kRampNs = 16384;  // one ramp lasts 16.384 µs

constexpr std::array<uint8_t, 256> make_drop_reasons() {
  std::array<uint8_t, 256> t{};
  for (uint8_t& r : t) r = 21;  // any other rejection
  t[1] = 1;
  for (int s : {2, 4, 5, 11, 12, 13}) t[s] = 2;
  t[3] = 4;
  t[6] = 9;
  t[15] = 12;
  t[16] = 13;
  t[14] = 14;
  t[19] = 16;
  t[23] = 16;
  return t;
}
constexpr std::array<uint8_t, 256> kDropReasons = make_drop_reasons();

struct CosSin {
  float cos;
  float sin;
};

void fill_point(frame::PointDataWrapper& d, const InternalPoint& p, uint16_t ramp_count,
                CosSin azimuth, CosSin elevation) {
  d.nanosecs_since_frame = uint32_t{ramp_count} * kRampNs;
  // Elevation in bits 0-11 (always below 4096 here), azimuth index above it.
  d.point_index = (uint32_t{p.azimuth_index} << 12) | p.elevation_index;
  const float horizontal = p.range_m * elevation.cos;
  d.x = horizontal * azimuth.cos;
  d.y = horizontal * azimuth.sin;
  d.z = p.range_m * elevation.sin;
  d.radial_vel = p.radial_velocity_mps;
  d.snr_linear = p.snr_linear;
  d.calibrated_reflectance = p.reflectance_db;
  d.noise_mean_estimate = 0.0f;
  d.min_ramp_snr = 0.0f;
  d.drop_reason = drop_reason_for_status(p.status);
}

}  // namespace

frame::DropReason drop_reason_for_status(uint8_t point_status) {
  return static_cast<frame::DropReason>(kDropReasons[point_status]);
}

frame::PointDataWrapper to_point_data(const InternalPoint& p, uint16_t ramp_count) {
  frame::PointDataWrapper d;
  fill_point(d, p, ramp_count, {std::cos(p.azimuth_rad), std::sin(p.azimuth_rad)},
             {std::cos(p.elevation_rad), std::sin(p.elevation_rad)});
  return d;
}

FrameAssembler::FrameAssembler(const config::FrameAssemblerConfig& config)
    : filter_invalid_points_(config.filter_invalid_points),
      pool_(std::make_shared<detail::FramePool>()) {}

FrameAssembler::~FrameAssembler() {
  kLog.info("FrameAssembler shutting down");
  kLog.info("  Total frames assembled: {}", frames_assembled_);
  kLog.info("  Total points assembled: {}", points_assembled_);
}

void FrameAssembler::add_subscriber(SubscriberSender subscriber) {
  subscribers_.push_back(std::move(subscriber));
}

void FrameAssembler::process(PointsStreamMessage&& item) {
  if (const auto* block = std::get_if<PointsBlock>(&item)) {
    append(*block);
  } else if (const auto* end = std::get_if<EndOfFrame>(&item)) {
    if (building_) publish(end->frame);
    next_frame_index_ = end->frame + 1;
  } else if (std::holds_alternative<PeakPairBlock>(item)) {
    kLog.error(
        "FrameAssembler received unexpected PeakPairBlock — should have been converted upstream");
  }
}

void FrameAssembler::append(const PointsBlock& block) {
  if (!building_) {
    building_ = pool_->take();
    frame::OrvaneHeaderWrapper& h = building_->header;
    h = frame::OrvaneHeaderWrapper{};
    h.message_type = frame::MessageType::ORVANE_FRAME;
    h.device_type = frame::kDeviceTypeHvx;
    h.device_number = 0;
    h.frame_index = next_frame_index_;
    h.timestamp_seconds = block.timestamp_seconds;
    h.timestamp_nanoseconds = block.timestamp_nanoseconds;
    h.proto_version = frame::kProtoVersion;
    h.api_version = frame::kApiVersion;
    building_->points.reserve(reserved_points_);
  }
  std::vector<frame::PointDataWrapper>& points = building_->points;
  // The points of one block share the azimuth, and a beam's elevation repeats every 16 blocks:
  // each angle's cosine and sine are computed once.
  float last_azimuth = std::nanf("");
  CosSin azimuth{1.0f, 0.0f};
  for (const InternalPoint& p : block.points) {
    if (filter_invalid_points_ && p.status != status::kValid) continue;
    if (p.azimuth_rad != last_azimuth) {
      last_azimuth = p.azimuth_rad;
      azimuth = {std::cos(p.azimuth_rad), std::sin(p.azimuth_rad)};
    }
    ElevationTrig& e = elevation_trig_[p.elevation_index];
    if (e.rad != p.elevation_rad) {
      e.rad = p.elevation_rad;
      e.cos = std::cos(p.elevation_rad);
      e.sin = std::sin(p.elevation_rad);
    }
    fill_point(points.emplace_back(), p, block.ramp_count, azimuth, {e.cos, e.sin});
  }
}

void FrameAssembler::publish(uint32_t frame_index) {
  const size_t n = building_->points.size();
  ++frames_assembled_;
  points_assembled_ += n;
  if (n > reserved_points_) {
    reserved_points_ = n + n / 4;
    pool_->prepare(reserved_points_);
  }
  kLog.trace("Frame {} assembled: {} points", frame_index, n);
  building_->header.frame_index = frame_index;

  SharedFrame shared(building_.release(), ReturnToPool{pool_});
  std::erase_if(subscribers_, [&](SubscriberSender& s) { return !s.send(shared); });
}

}  // namespace orvane::pipeline
