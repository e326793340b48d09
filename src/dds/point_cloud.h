// Frames as ROS 2 sensor_msgs/msg/PointCloud2 messages.
//
// Every point of a frame becomes one 36-byte record of the cloud's data, little-endian:
//
//   offset  field            type     from the frame's point
//        0  x, y, z          FLOAT32  x, y, z in metres; NaN for an invalid point
//       12  intensity        FLOAT32  calibrated reflectance
//       16  radial_velocity  FLOAT32  radial velocity, m/s
//       20  snr              FLOAT32  linear SNR
//       24  t                UINT32   nanoseconds since the frame's time stamp
//       28  ring             UINT16   elevation index
//       30  azimuth_index    UINT16   azimuth index
//       32  status           UINT8    drop reason (1: valid)
//       33  (3 bytes of zero padding, so every record starts 4-byte aligned)
//
// With PointCloudOptions::motion_fields, each record grows to 44 bytes with the frame's ego-motion
// result (the first 36 bytes stay as above):
//
//       36  velocity_over_ground  FLOAT32  radial velocity over ground, m/s, positive away from
//                                          the sensor; NaN where not estimated
//       40  moving                UINT8    1 moving, 0 static, 255 unknown (no estimate, an
//                                          invalid point, or within the estimate's uncertainty)
//       41  (3 bytes of zero padding)
//
// Invalid points carry NaN coordinates, the ROS convention that makes rviz2, PCL and other
// consumers skip them; their status says why they were dropped. A frame whose points form a full
// grid becomes an organised cloud: with R distinct elevation indices and C distinct azimuth
// indices among its points, the frame has R × C points, one for each pair. Then height = R (rows
// by elevation index ascending), width = C (columns by azimuth index ascending), each point in
// its cell. (The sensor samples every other elevation line in a frame; the grid has the lines
// the frame has.) Any other frame, or any frame published with valid_only, is one row in the
// frame's order.
// is_dense is true exactly when the cloud holds no invalid point.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dds/ros_types.h"
#include "frame/frame.h"
#include "motion/ego_motion.h"

namespace orvane::dds {

// sensor_msgs/msg/PointField datatype codes.
enum class PointFieldType : uint8_t {
  Int8 = 1,
  UInt8 = 2,
  Int16 = 3,
  UInt16 = 4,
  Int32 = 5,
  UInt32 = 6,
  Float32 = 7,
  Float64 = 8,
};
// Bytes of one value of the type; 0 for a code outside 1 ... 8.
std::size_t point_field_size(uint8_t datatype);

struct PointFieldSpec {
  const char* name;
  uint32_t offset;
  PointFieldType type;
};

inline constexpr uint32_t kPointStep = 36;
inline constexpr std::array<PointFieldSpec, 10> kPointFields{{
    {"x", 0, PointFieldType::Float32},
    {"y", 4, PointFieldType::Float32},
    {"z", 8, PointFieldType::Float32},
    {"intensity", 12, PointFieldType::Float32},
    {"radial_velocity", 16, PointFieldType::Float32},
    {"snr", 20, PointFieldType::Float32},
    {"t", 24, PointFieldType::UInt32},
    {"ring", 28, PointFieldType::UInt16},
    {"azimuth_index", 30, PointFieldType::UInt16},
    {"status", 32, PointFieldType::UInt8},
}};

// The two fields motion_fields adds, and the record size then.
inline constexpr uint32_t kMotionPointStep = 44;
inline constexpr std::array<PointFieldSpec, 2> kMotionPointFields{{
    {"velocity_over_ground", 36, PointFieldType::Float32},
    {"moving", 40, PointFieldType::UInt8},
}};
inline constexpr uint8_t kMovingUnknown = 255;

inline constexpr std::string_view kDefaultFrameId = "orvane";

struct PointCloudOptions {
  std::string frame_id{kDefaultFrameId};
  bool valid_only = false;     // leave invalid points out (the cloud is then never organised)
  bool motion_fields = false;  // add velocity_over_ground and moving (see above)
};

// The ROS time of a frame stamp: seconds and nanoseconds normalised so that 0 <= nanosec < 1e9,
// seconds saturated to the 32-bit range of builtin_interfaces/msg/Time.
builtin_interfaces_msg_dds__Time_ ros_time(int64_t seconds, int64_t nanoseconds);

// The current wall-clock time, ns since the epoch (the clock DDS source time stamps and MCAP
// log times use).
int64_t wall_clock_ns();

// Turns frames into PointCloud2 messages, reusing its buffers: once it has seen a frame as large
// as the current one, build() allocates nothing.
//
// The message build() returns points into this builder (frame_id, field table, data); it stays
// valid until the next build() or the builder's destruction. Not thread-safe: one thread builds
// and writes.
class PointCloudBuilder {
 public:
  explicit PointCloudBuilder(PointCloudOptions options = {});
  PointCloudBuilder(const PointCloudBuilder&) = delete;
  PointCloudBuilder& operator=(const PointCloudBuilder&) = delete;

  // `motion`: the frame's ego-motion result, for the motion fields (ignored without them; none,
  // or one of another length, gives NaN and unknown).
  const sensor_msgs_msg_dds__PointCloud2_& build(const frame::OrvaneFrameWrapper& frame,
                                                 const motion::MotionResult* motion = nullptr);

  const PointCloudOptions& options() const { return options_; }

 private:
  // Writes the included points in frame order; returns how many.
  uint32_t write_in_order(const frame::OrvaneFrameWrapper& frame);
  // Writes the points into their grid cells when they form a full grid of the elevation and
  // azimuth indices seen between the bounds given; false otherwise (the data is then to be
  // rewritten in order). Returns the grid's rows and columns through the arguments.
  bool write_as_grid(const frame::OrvaneFrameWrapper& frame, uint32_t min_elevation,
                     uint32_t max_elevation, uint32_t min_azimuth, uint32_t max_azimuth,
                     uint32_t& rows, uint32_t& cols);
  void reserve_points(std::size_t n);
  // Writes point i of the frame into its record at `out`.
  void write_point(uint8_t* out, const frame::OrvaneFrameWrapper& frame, std::size_t i) const;

  PointCloudOptions options_;
  uint32_t point_step_;
  const motion::MotionResult* motion_ = nullptr;  // during build() only
  std::array<sensor_msgs_msg_dds__PointField_, kPointFields.size() + kMotionPointFields.size()>
      fields_{};
  std::unique_ptr<uint8_t[]> data_;
  std::size_t data_capacity_ = 0;  // bytes
  // Grid placement: the row of each elevation index and the column of each azimuth index (-1:
  // absent), and which cells are filled. Sized once for the largest indices.
  std::vector<int32_t> row_of_elevation_, column_of_azimuth_;
  std::vector<uint8_t> cell_taken_;
  sensor_msgs_msg_dds__PointCloud2_ message_{};
};

}  // namespace orvane::dds
