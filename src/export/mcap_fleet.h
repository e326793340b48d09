// Several sensors in one MCAP file, on the topics `orvane publish` uses for several sensors
// (dds/fleet_publisher.h):
//
//   <ns>/<sensor>/points        sensor_msgs/msg/PointCloud2   each sensor's frames, in its frame
//   <ns>/<sensor>/ego_velocity  geometry_msgs/msg/TwistWithCovarianceStamped  with motion
//   <ns>/points                 sensor_msgs/msg/PointCloud2   merged clouds in the parent frame,
//                               with each point's sensor (dds/merged_point_cloud.h)
//   <ns>/diagnostics            diagnostic_msgs/msg/DiagnosticArray
//   /tf_static                  tf2_msgs/msg/TFMessage        once, before the first message of
//                               a cloud: every sensor's transform
//
// McapFleetWriter writes what it is given; export_mcap_fleet reads several recordings or
// captures (one per sensor, each with its configuration) and merges their frames offline with
// the fleet's FrameMerger: frames are fed in stamp order across the inputs, a frame's stamp
// standing in for its arrival time, so a set goes out as soon as every sensor has a frame in its
// window or has shown it has none (its next frame lies past the window), and a sensor whose
// recording has a gap or has ended is left out once the stamps have moved 1.5 frame periods on
// (counted in its merges_without). The window is the shortest of the inputs' median stamp
// steps over their first frames (100 ms when no input has two frames).
//
// Threads: McapFleetWriter one thread at a time; export_mcap_fleet reads each input on a thread
// of its own and writes on the caller's, where the callback runs too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/halvex_config.h"
#include "config/motion_config.h"
#include "config/pose_config.h"
#include "dds/diagnostics.h"
#include "dds/merged_point_cloud.h"
#include "dds/point_cloud.h"
#include "dds/ros_cdr.h"
#include "dds/ros_names.h"
#include "dds/tf_message.h"
#include "export/mcap_writer.h"
#include "export/ros2_messages.h"
#include "fleet/frame_merger.h"
#include "fleet/merged_cloud.h"
#include "frame/frame.h"
#include "motion/ego_motion.h"

namespace orvane::exporter {

struct McapFleetSensor {
  std::string frame_id;
  std::string parent_frame_id{"base_link"};
  config::PoseConfig pose;
  // This sensor's ego motion on <ns>/<sensor>/ego_velocity; none: no such topic.
  std::optional<config::MotionConfig> motion;
};

struct McapFleetOptions {
  std::string ns{dds::kDefaultNamespace};
  std::vector<McapFleetSensor> sensors;  // index = the merged points' sensor field
  bool valid_only = false;               // the per-sensor clouds
  bool motion_fields = false;            // the per-sensor clouds
  McapOptions mcap;
};

class McapFleetWriter {
 public:
  // Checks the sensors as a fleet does (1 to 64, one parent frame, distinct frame_ids, each a
  // ROS name segment and not its parent; valid poses), creates the file and registers the
  // topics.
  static Result<std::unique_ptr<McapFleetWriter>> create(const std::filesystem::path& target,
                                                         bool replace, McapFleetOptions options);
  McapFleetWriter(const McapFleetWriter&) = delete;
  McapFleetWriter& operator=(const McapFleetWriter&) = delete;
  ~McapFleetWriter();

  // Sensor `k`'s frame on its topics; log time `completed_ns`, publish time its stamp.
  Result<void> write_frame(std::size_t k, const frame::OrvaneFrameWrapper& frame,
                           int64_t completed_ns);
  Result<void> write_merged(const fleet::MergedCloud& cloud, int64_t completed_ns);
  Result<void> write_diagnostics(const std::vector<dds::DiagnosticStatus>& statuses,
                                 int64_t now_ns);
  Result<void> finish();

  std::size_t size() const { return sensors_.size(); }
  const McapStats& stats() const;

 private:
  struct Sensor;
  McapFleetWriter() = default;
  Result<uint16_t> add_topic(const RosTopic& topic);
  Result<void> write(uint16_t channel, int64_t log_time_ns, int64_t publish_time_ns,
                     std::span<const uint8_t> cdr);
  Result<void> write_tf_once(builtin_interfaces_msg_dds__Time_ stamp, int64_t log_time_ns);

  std::unique_ptr<McapWriter> mcap_;
  std::optional<Ros2Topics> topics_;  // of mcap_, once it is open
  std::vector<std::unique_ptr<Sensor>> sensors_;
  std::unique_ptr<dds::StaticTransformBuilder> transforms_;
  dds::MergedCloudBuilder merged_;
  std::unique_ptr<dds::DiagnosticArrayBuilder> diagnostics_;
  dds::CdrBuffer cdr_;
  uint16_t merged_channel_ = 0, diagnostics_channel_ = 0, tf_static_ = 0;
  bool tf_written_ = false;
};

struct McapFleetInput {
  std::filesystem::path file;  // a frame log or a capture
  // Pose, frame names, motion; a capture's pipeline. None: the one a capture keeps, else the
  // defaults.
  std::optional<config::HalvexConfig> config;
};

struct McapFleetExportOptions {
  std::string ns{dds::kDefaultNamespace};
  bool valid_only = false;
  bool ego_motion = true;  // with each configuration's motion settings (none while disabled)
  bool motion_fields = false;
  uint64_t first_frame = 0;  // of each input, by position
  std::optional<uint64_t> end_frame;
  bool replace = false;
  McapOptions mcap;
  // Called after each merged cloud written with the frames read so far; false stops the export
  // (the file is finished with what was written).
  std::function<bool(uint64_t frames)> on_cloud;
};

struct McapFleetExportSummary {
  std::filesystem::path path;
  std::vector<uint64_t> frames;                // per input
  uint64_t clouds = 0;                         // merged clouds written
  uint64_t complete = 0;                       // of them, with every sensor's frame
  uint64_t points = 0;                         // in the merged clouds
  std::vector<fleet::SensorMergeStats> merge;  // per input
  bool stopped = false;
  McapStats mcap;
  int64_t first_stamp_ns = 0, last_stamp_ns = 0;
};

// Fails, naming the input, when one cannot be read (no file is then written), when the sensors
// are no fleet (McapFleetWriter::create), the target exists (without `replace`) or cannot be
// written, or an input holds no frame in range.
Result<McapFleetExportSummary> export_mcap_fleet(const std::vector<McapFleetInput>& inputs,
                                                 const std::filesystem::path& target,
                                                 const McapFleetExportOptions& options);

}  // namespace orvane::exporter
