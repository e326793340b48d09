// MergedCloud: the points of several sensors' frames of one moment, in their common parent frame.
//
// A cloud is built by the fleet's merger (frame_merger.h) from at most one frame per sensor, all
// with stamps within one frame period, and handed out as an immutable shared value. Points are
// columns (one array per field, all of size()), the order a PointCloud2 publisher writes them in
// (x, y, z, intensity, radial_velocity, snr, time_offset_ns, sensor): sensor 0's points first,
// then sensor 1's, each sensor's in its frame's order. Only valid points (drop_reason Success)
// are merged.
//
// Fields:
//   x, y, z           metres in the parent frame (`frame_id`): each sensor's pose applied
//   intensity         the point's calibrated reflectance
//   radial_velocity   m/s along the ray of the sensor that measured it (a rigid transform of the
//                     position does not change it)
//   snr               linear signal-to-noise ratio
//   time_offset_ns    when the point was measured, nanoseconds after `stamp_ns` (its frame's
//                     offset from the cloud's stamp plus the point's nanosecs_since_frame)
//   sensor            index into `sensor_names` / `sources`: the sensor that measured the point
//
// Plain data: no thread safety of its own (shared clouds are never changed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::fleet {

// One sensor's part of a merged cloud.
struct MergedSource {
  bool present = false;      // the cloud holds a frame of this sensor
  uint32_t frame_index = 0;  // that frame's header frame_index (0 when absent)
  int64_t stamp_ns = 0;      // its stamp, ns since the Unix epoch (0 when absent)
  uint32_t first_point = 0;  // its points are [first_point, first_point + point_count)
  uint32_t point_count = 0;
};

struct MergedCloud {
  uint64_t sequence = 0;  // 0, 1, 2 ... in the order clouds were merged
  int64_t stamp_ns = 0;   // the earliest stamp of the frames merged, ns since the Unix epoch
  std::string frame_id;   // the parent frame all points are in
  // The sensors' frame_id, in sensor order (the fleet's order of configurations).
  std::shared_ptr<const std::vector<std::string>> sensor_names;
  std::vector<MergedSource> sources;  // one per sensor, in sensor order
  // Host steady-clock nanoseconds from the arrival of the last frame merged (its publication by
  // its client's pipeline) to the cloud being built: the merge latency of this cloud.
  int64_t latency_ns = 0;
  // Host steady-clock nanoseconds (std::chrono::steady_clock's epoch) when the cloud was built:
  // what a consumer adds to latency_ns to know how long after the last frame it handled it.
  int64_t built_ns = 0;

  std::vector<float> x, y, z, intensity, radial_velocity, snr;
  std::vector<uint32_t> time_offset_ns;
  std::vector<uint16_t> sensor;

  std::size_t size() const { return x.size(); }
  // Sensors with a frame in this cloud.
  std::size_t sensors_present() const;
};

using SharedMergedCloud = std::shared_ptr<const MergedCloud>;

}  // namespace orvane::fleet
