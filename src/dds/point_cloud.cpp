/*
 * Packs a frame's points into one contiguous byte buffer and describes it in a PointCloud2 message
 * that borrows all its storage from the builder. build() counts and bounds the points in a first
 * pass, reserves room, then tries to place them as a grid and falls back to one row in frame
 * order. Both layouts go through write_point, so a record's bytes do not depend on the layout. The
 * constructor sets the parts of the message that stay the same, and each build() fills in the
 * rest.
 */
#include "dds/point_cloud.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <type_traits>

namespace orvane::dds {
namespace {

// One record of the cloud's data, laid out as kPointFields says.
struct CloudPoint {
  float x, y, z;
  float intensity;
  float radial_velocity;
  float snr;
  uint32_t t;
  uint16_t ring;
  uint16_t azimuth_index;
  uint8_t status;
  uint8_t padding[3];
};
static_assert(std::endian::native == std::endian::little, "the cloud is written little-endian");
// Records are copied as raw bytes, so the struct must match the published field table exactly;
// these checks stop the build if a member moves.
static_assert(sizeof(CloudPoint) == kPointStep && std::is_trivially_copyable_v<CloudPoint>);
static_assert(offsetof(CloudPoint, intensity) == 12 && offsetof(CloudPoint, t) == 24 &&
              offsetof(CloudPoint, ring) == 28 && offsetof(CloudPoint, azimuth_index) == 30 &&
              offsetof(CloudPoint, status) == 32);

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The motion fields after it.
struct MotionFields {
  float velocity_over_ground;
  uint8_t moving;
  uint8_t padding[3];
};
static_assert(sizeof(CloudPoint) + sizeof(MotionFields) == kMotionPointStep);

void write_cloud_point(uint8_t* out, const frame::PointDataWrapper& p) {
  const bool valid = p.is_valid();
  // Zeroes the padding as well, so no indeterminate bytes reach the wire.
  CloudPoint c{};
  c.x = valid ? p.x : kNaN;
  c.y = valid ? p.y : kNaN;
  c.z = valid ? p.z : kNaN;
  c.intensity = p.calibrated_reflectance;
  c.radial_velocity = p.radial_vel;
  c.snr = p.snr_linear;
  c.t = p.nanosecs_since_frame;
  c.ring = static_cast<uint16_t>(p.elevation_index());
  c.azimuth_index = static_cast<uint16_t>(p.azimuth_index());
  auto reason = static_cast<uint16_t>(p.drop_reason);
  // Clamped before narrowing: a plain cast would turn reason 300 into 44, another reason's code,
  // whereas this writes 255.
  c.status = static_cast<uint8_t>(std::min<uint16_t>(reason, 255));
  std::memcpy(out, &c, sizeof c);
}

}  // namespace

void PointCloudBuilder::write_point(uint8_t* out, const frame::OrvaneFrameWrapper& frame,
                                    std::size_t i) const {
  write_cloud_point(out, frame.points[i]);
  if (!options_.motion_fields) return;
  // Starts as "no estimate", which stays in place when there is no motion result or the label list
  // ends before point i.
  MotionFields m{kNaN, kMovingUnknown, {}};
  if (motion_ != nullptr && i < motion_->labels.size()) {
    m.velocity_over_ground = motion_->velocity_over_ground[i];
    switch (motion_->labels[i]) {
      case motion::MotionLabel::Moving:
        m.moving = 1;
        break;
      case motion::MotionLabel::Static:
        m.moving = 0;
        break;
      case motion::MotionLabel::Unknown:
        break;
    }
  }
  std::memcpy(out + kPointStep, &m, sizeof m);
}

std::size_t point_field_size(uint8_t datatype) {
  switch (datatype) {
    case 1:
    case 2:
      return 1;
    case 3:
    case 4:
      return 2;
    case 5:
    case 6:
    case 7:
      return 4;
    case 8:
      return 8;
    default:
      return 0;
  }
}

int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Moves whole seconds out of the nanoseconds, then borrows one if the remainder is negative. For
// example, 5 s and 2,500,000,000 ns give 7 s and 500,000,000 ns, while 5 s and -1 ns give 4 s and
// 999,999,999 ns.
builtin_interfaces_msg_dds__Time_ ros_time(int64_t seconds, int64_t nanoseconds) {
  constexpr int64_t kBillion = 1'000'000'000;
  int64_t carry = nanoseconds / kBillion;
  int64_t nanos = nanoseconds % kBillion;
  // Division truncates toward zero, so a negative input leaves a negative remainder, which the
  // unsigned nanosec field cannot hold.
  if (nanos < 0) {
    nanos += kBillion;
    carry -= 1;
  }
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  // Far outside the 32-bit range the sum could overflow; such seconds saturate anyway.
  int64_t s = seconds > kMax || seconds < kMin ? seconds : seconds + carry;
  builtin_interfaces_msg_dds__Time_ t{};
  // Saturates to the latest time that can be represented, nanoseconds included, so that a later
  // stamp never compares as earlier.
  if (s > kMax) {
    t.sec = static_cast<int32_t>(kMax);
    t.nanosec = static_cast<uint32_t>(kBillion - 1);
  } else if (s < kMin) {
    t.sec = static_cast<int32_t>(kMin);
    t.nanosec = 0;
  } else {
    t.sec = static_cast<int32_t>(s);
    t.nanosec = static_cast<uint32_t>(nanos);
  }
  return t;
}

PointCloudBuilder::PointCloudBuilder(PointCloudOptions options)
    : options_(std::move(options)),
      point_step_(options_.motion_fields ? kMotionPointStep : kPointStep),
      row_of_elevation_(frame::kElevationIndexLimit),
      column_of_azimuth_(std::size_t{1} << 16) {
  for (std::size_t i = 0; i < kPointFields.size(); ++i) {
    // The generated type holds non-const strings; the writer only reads them.
    fields_[i].name = const_cast<char*>(kPointFields[i].name);
    fields_[i].offset = kPointFields[i].offset;
    fields_[i].datatype = static_cast<uint8_t>(kPointFields[i].type);
    fields_[i].count = 1;
  }
  // Counts the fields in use: fields_ has room for the motion fields too, but the message
  // announces them only when they are written.
  std::size_t fields = kPointFields.size();
  if (options_.motion_fields) {
    for (const PointFieldSpec& spec : kMotionPointFields) {
      fields_[fields].name = const_cast<char*>(spec.name);
      fields_[fields].offset = spec.offset;
      fields_[fields].datatype = static_cast<uint8_t>(spec.type);
      fields_[fields].count = 1;
      ++fields;
    }
  }
  // The message holds bare pointers into options_ and fields_, so neither may be reallocated or
  // moved during the builder's life; deleting the copy operations protects this.
  message_.header.frame_id = options_.frame_id.data();
  message_.fields._buffer = fields_.data();
  message_.fields._length = static_cast<uint32_t>(fields);
  message_.fields._maximum = static_cast<uint32_t>(fields);
  // False tells Cyclone that it does not own this storage and must not free it.
  message_.fields._release = false;
  message_.is_bigendian = false;
  message_.point_step = point_step_;
  message_.data._release = false;
}

void PointCloudBuilder::reserve_points(std::size_t n) {
  const std::size_t bytes = n * point_step_;
  if (bytes <= data_capacity_) return;
  // Grow with headroom, so frames of slightly varying size settle on one buffer.
  std::size_t capacity = std::max(bytes, data_capacity_ + data_capacity_ / 2);
  // The old contents are dropped, not copied, so this must run before any record is written. With
  // 36-byte records, going from a capacity of 1000 points to 1100 needs 39,600 bytes but allocates
  // 54,000.
  data_ = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  data_capacity_ = capacity;
}

uint32_t PointCloudBuilder::write_in_order(const frame::OrvaneFrameWrapper& frame) {
  uint8_t* out = data_.get();
  uint32_t n = 0;
  for (std::size_t i = 0; i < frame.points.size(); ++i) {
    if (options_.valid_only && !frame.points[i].is_valid()) continue;
    // i indexes the frame and n the output. They drift apart once a point is skipped, and i must
    // be passed on because the motion result is indexed by frame position.
    write_point(out + std::size_t{n} * point_step_, frame, i);
    ++n;
  }
  return n;
}

bool PointCloudBuilder::write_as_grid(const frame::OrvaneFrameWrapper& frame,
                                      uint32_t min_elevation, uint32_t max_elevation,
                                      uint32_t min_azimuth, uint32_t max_azimuth, uint32_t& rows,
                                      uint32_t& cols) {
  // Number the elevation and azimuth indices present, in ascending order.
  auto& row_of = row_of_elevation_;
  auto& col_of = column_of_azimuth_;
  // Only the range in use is reset, which is enough because the lookups below stay within the
  // bounds; entries outside it may be left from earlier frames.
  std::fill(row_of.begin() + min_elevation, row_of.begin() + max_elevation + 1, -1);
  std::fill(col_of.begin() + min_azimuth, col_of.begin() + max_azimuth + 1, -1);
  for (const auto& p : frame.points) {
    row_of[p.elevation_index()] = 0;
    col_of[p.azimuth_index()] = 0;
  }
  rows = 0;
  cols = 0;
  // Here 0 means "present" until it is replaced by the row number. Each index is visited once, so
  // the first row's own number 0 is not mistaken for a mark. Elevations 4 and 8 become rows 0 and
  // 1.
  for (uint32_t e = min_elevation; e <= max_elevation; ++e) {
    if (row_of[e] == 0) row_of[e] = static_cast<int32_t>(rows++);
  }
  for (uint32_t a = min_azimuth; a <= max_azimuth; ++a) {
    if (col_of[a] == 0) col_of[a] = static_cast<int32_t>(cols++);
  }
  const std::size_t cells = std::size_t{rows} * cols;
  // A single row gains nothing from being organised, and a count that differs from rows times
  // columns means a gap or a duplicate. This returns before anything is written.
  if (rows < 2 || cells != frame.points.size()) return false;

  if (cell_taken_.size() < cells) cell_taken_.resize(cells);
  std::fill_n(cell_taken_.begin(), cells, uint8_t{0});
  uint8_t* out = data_.get();
  for (std::size_t i = 0; i < frame.points.size(); ++i) {
    const auto& p = frame.points[i];
    // Row-major position: with 3 columns, a point in row 1 and column 2 goes to cell 5.
    const std::size_t cell =
        std::size_t(row_of[p.elevation_index()]) * cols + std::size_t(col_of[p.azimuth_index()]);
    // The count alone cannot prove a grid, since a duplicate may offset a gap. Records already
    // written are then stale, and the caller overwrites them.
    if (cell_taken_[cell] != 0) return false;  // two points in one cell: not a grid
    cell_taken_[cell] = 1;
    write_point(out + cell * point_step_, frame, i);
  }
  // As many points as cells and none shared a cell: every cell is filled.
  return true;
}

const sensor_msgs_msg_dds__PointCloud2_& PointCloudBuilder::build(
    const frame::OrvaneFrameWrapper& frame, const motion::MotionResult* motion) {
  motion_ = motion;
  const auto& points = frame.points;
  uint32_t included = 0, invalid = 0;
  uint32_t min_el = UINT32_MAX, max_el = 0, min_az = UINT32_MAX, max_az = 0;
  for (const auto& p : points) {
    const bool valid = p.is_valid();
    if (!valid) {
      ++invalid;
      if (options_.valid_only) continue;
    }
    ++included;
    // The bounds cover included points only. The grid is tried only with valid_only off, when that
    // is every point, so its table lookups stay inside the range it reset.
    min_el = std::min(min_el, p.elevation_index());
    max_el = std::max(max_el, p.elevation_index());
    min_az = std::min(min_az, p.azimuth_index());
    max_az = std::max(max_az, p.azimuth_index());
  }
  reserve_points(included);

  uint32_t height = 1, width = included;
  uint32_t rows = 0, cols = 0;
  if (included > 0 && !options_.valid_only &&
      write_as_grid(frame, min_el, max_el, min_az, max_az, rows, cols)) {
    height = rows;
    width = cols;
  } else if (included > 0) {
    // Starts again from the first record, replacing whatever a failed grid attempt left. Both
    // layouts need the same number of bytes.
    write_in_order(frame);
  }

  message_.header.stamp =
      ros_time(frame.header.timestamp_seconds, frame.header.timestamp_nanoseconds);
  message_.height = height;
  message_.width = width;
  message_.row_step = width * point_step_;
  message_.data._buffer = data_.get();
  // Equals height times row_step in both layouts, because a grid has exactly as many cells as
  // included points. An empty cloud has length 0.
  message_.data._length = included * point_step_;
  // The result belongs to the caller and is borrowed for this call only, so no pointer to it is
  // kept.
  motion_ = nullptr;
  message_.data._maximum = message_.data._length;
  message_.is_dense = options_.valid_only || invalid == 0;
  return message_;
}

}  // namespace orvane::dds
