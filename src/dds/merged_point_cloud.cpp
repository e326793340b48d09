#include "dds/merged_point_cloud.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace orvane::dds {
namespace {

// One record of the cloud's data, laid out as kMergedPointFields says.
struct MergedPoint {
  float x, y, z;
  float intensity;
  float radial_velocity;
  float snr;
  uint32_t t;
  uint16_t sensor;
  uint8_t padding[2];
};
static_assert(std::endian::native == std::endian::little, "the cloud is written little-endian");
static_assert(sizeof(MergedPoint) == kMergedPointStep && std::is_trivially_copyable_v<MergedPoint>);
static_assert(offsetof(MergedPoint, intensity) == 12 && offsetof(MergedPoint, t) == 24 &&
              offsetof(MergedPoint, sensor) == 28);

}  // namespace

MergedCloudBuilder::MergedCloudBuilder() {
  for (std::size_t i = 0; i < kMergedPointFields.size(); ++i) {
    fields_[i].name = const_cast<char*>(kMergedPointFields[i].name);
    fields_[i].offset = kMergedPointFields[i].offset;
    fields_[i].datatype = static_cast<uint8_t>(kMergedPointFields[i].type);
    fields_[i].count = 1;
  }
  message_.fields._buffer = fields_.data();
  message_.fields._length = message_.fields._maximum = static_cast<uint32_t>(fields_.size());
  message_.fields._release = false;
  message_.is_bigendian = false;
  message_.point_step = kMergedPointStep;
  message_.height = 1;
  message_.is_dense = true;
  message_.data._release = false;
}

const sensor_msgs_msg_dds__PointCloud2_& MergedCloudBuilder::build(const fleet::MergedCloud& c) {
  const std::size_t n = c.size();
  const std::size_t bytes = n * kMergedPointStep;
  if (bytes > data_capacity_) {
    // Grow with headroom: clouds of slightly varying size settle on one buffer.
    data_capacity_ = std::max(bytes, data_capacity_ + data_capacity_ / 2);
    data_ = std::make_unique_for_overwrite<uint8_t[]>(data_capacity_);
  }
  // Columns of one size by construction; a shorter one would be a fault of the merger, so its
  // missing values are written as zero instead of read past the end.
  auto at = [n](const auto& column, std::size_t i) {
    using T = typename std::decay_t<decltype(column)>::value_type;
    return column.size() == n ? column[i] : T{};
  };
  for (std::size_t i = 0; i < n; ++i) {
    MergedPoint p{};
    p.x = c.x[i];
    p.y = at(c.y, i);
    p.z = at(c.z, i);
    p.intensity = at(c.intensity, i);
    p.radial_velocity = at(c.radial_velocity, i);
    p.snr = at(c.snr, i);
    p.t = at(c.time_offset_ns, i);
    p.sensor = at(c.sensor, i);
    std::memcpy(data_.get() + i * kMergedPointStep, &p, sizeof p);
  }
  frame_id_ = c.frame_id;
  message_.header.frame_id = frame_id_.data();
  message_.header.stamp = ros_time(c.stamp_ns / 1'000'000'000, c.stamp_ns % 1'000'000'000);
  message_.width = static_cast<uint32_t>(n);
  message_.row_step = message_.width * kMergedPointStep;
  message_.data._buffer = data_.get();
  message_.data._length = message_.data._maximum = static_cast<uint32_t>(bytes);
  return message_;
}

}  // namespace orvane::dds
