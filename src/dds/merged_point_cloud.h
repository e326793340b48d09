// Merged clouds (fleet/merged_cloud.h) as ROS 2 sensor_msgs/msg/PointCloud2 messages, in the
// parent frame (header.frame_id), stamped with the earliest stamp of the frames merged.
//
// Every point becomes one 32-byte record of the cloud's data, little-endian:
//
//   offset  field            type     from the merged cloud's point
//        0  x, y, z          FLOAT32  metres in the parent frame (each sensor's pose applied)
//       12  intensity        FLOAT32  calibrated reflectance
//       16  radial_velocity  FLOAT32  m/s along the ray of the sensor that measured it
//       20  snr              FLOAT32  linear SNR
//       24  t                UINT32   nanoseconds after the header's stamp
//       28  sensor           UINT16   index of the sensor that measured it, in the order of
//                                     the configurations (its frame_id is that sensor's
//                                     <sensor> topic name and /tf_static child frame)
//       30  (2 bytes of zero padding, so every record starts 4-byte aligned)
//
// A merged cloud holds valid points only: one row (height 1, width = points), is_dense true.
// Sensor 0's points come first, then sensor 1's, each sensor's in its frame's order.
//
// Threads: one thread builds; the message stays valid until the next build() or the builder's
// destruction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dds/point_cloud.h"
#include "dds/ros_types.h"
#include "fleet/merged_cloud.h"

namespace orvane::dds {

inline constexpr uint32_t kMergedPointStep = 32;
// A single sensor's fields up to `t`, at the same offsets, then the sensor's index.
inline constexpr std::size_t kMergedSharedFields = 7;
inline constexpr std::array<PointFieldSpec, kMergedSharedFields + 1> kMergedPointFields = [] {
  std::array<PointFieldSpec, kMergedSharedFields + 1> fields{};
  for (std::size_t i = 0; i < kMergedSharedFields; ++i) fields[i] = kPointFields[i];
  fields[kMergedSharedFields] = {"sensor", 28, PointFieldType::UInt16};
  return fields;
}();
static_assert(std::string_view(kPointFields[kMergedSharedFields - 1].name) == "t" &&
              kPointFields[kMergedSharedFields - 1].offset == 24);

// Reuses its buffer: once it has built a cloud as large as the current one, build() allocates
// nothing.
class MergedCloudBuilder {
 public:
  MergedCloudBuilder();
  MergedCloudBuilder(const MergedCloudBuilder&) = delete;
  MergedCloudBuilder& operator=(const MergedCloudBuilder&) = delete;

  const sensor_msgs_msg_dds__PointCloud2_& build(const fleet::MergedCloud& cloud);

 private:
  std::array<sensor_msgs_msg_dds__PointField_, kMergedPointFields.size()> fields_{};
  std::string frame_id_;
  std::unique_ptr<uint8_t[]> data_;
  std::size_t data_capacity_ = 0;  // bytes
  sensor_msgs_msg_dds__PointCloud2_ message_{};
};

}  // namespace orvane::dds
