// The ROS 2 side of an MCAP file (profile "ros2", as rosbag2 writes it): message types as
// Schemas (encoding "ros2msg", the type's .msg text followed by each dependency's, every one
// after a line of 80 '=' and "MSG: pkg/Name"), topics as Channels (message encoding "cdr",
// metadata "offered_qos_profiles": the YAML list of the publishing writer's QoS profiles), and
// messages as their CDR bytes (dds/ros_cdr.h, the bytes the DDS publisher sends).
//
// A topic is one registration: its name, its RosMessageType (schema name and definition) and
// its QoS. A message type's definition is assembled from the .msg texts in ros2_messages.cpp;
// a new type adds its texts there and its serialiser to dds/ros_cdr.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "export/mcap_writer.h"
#include "support/error.h"

namespace orvane::exporter {

// The ROS 2 type name of a message ("sensor_msgs/msg/PointCloud2") and its definition text
// with every dependency, as rosbag2 writes it into an MCAP Schema. Fails for a type not known.
Result<std::string> ros2_message_definition(std::string_view type);

enum class Reliability { BestEffort, Reliable };
enum class Durability { Volatile, TransientLocal };

// A writer's QoS: history keep_last `depth`, the rest at ROS 2's defaults (no deadline,
// lifespan or lease duration; automatic liveliness).
struct QosProfile {
  Reliability reliability = Reliability::Reliable;
  Durability durability = Durability::Volatile;
  uint32_t depth = 5;
};

// The publisher's profiles: points (sensor-data: best effort, keep last 5, or reliable with
// --reliable), diagnostics (reliable, keep last 5), and tf2's static broadcaster (reliable,
// transient local, keep last 1).
inline constexpr QosProfile kPointsQos{Reliability::BestEffort, Durability::Volatile, 5};
inline constexpr QosProfile kDiagnosticsQos{Reliability::Reliable, Durability::Volatile, 5};
inline constexpr QosProfile kTfStaticQos{Reliability::Reliable, Durability::TransientLocal, 1};

// The channel metadata value "offered_qos_profiles": a YAML list holding `qos`.
std::string offered_qos_profiles_yaml(const QosProfile& qos);

struct RosTopic {
  std::string name;  // "/orvane/points"
  std::string type;  // "sensor_msgs/msg/PointCloud2"
  QosProfile qos;
};

// The topics of one MCAP file: each message type's Schema written once, each topic a Channel
// with its QoS metadata. Belongs to the writer of that file (its thread).
class Ros2Topics {
 public:
  explicit Ros2Topics(McapWriter& mcap) : mcap_(mcap) {}
  // The channel id of the new topic, for McapWriter::write_message.
  Result<uint16_t> add(const RosTopic& topic);

 private:
  McapWriter& mcap_;
  std::vector<std::pair<std::string, uint16_t>> schemas_;  // type, schema id
};

}  // namespace orvane::exporter
