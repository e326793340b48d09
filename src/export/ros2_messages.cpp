/*
 * Turns a ROS 2 type name and a QoS profile into the text an MCAP file stores about a topic, and
 * registers the topic with that file's writer. Ros2Topics::add() ties the steps together: it looks
 * the type up among the schemas it has already registered, has ros2_message_definition() assemble
 * the text for a new one, then adds a channel carrying the YAML from offered_qos_profiles_yaml().
 * Definitions come from a constant table, so a type without an entry there makes the call fail.
 * The only state kept between calls is the list of types and their schema ids.
 */
#include "export/ros2_messages.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace orvane::exporter {
namespace {

// One .msg text of a ROS 2 interface and the types it uses (ROS 1 style names "pkg/Name", as
// the dependency sections name them). Field names and types are ROS 2's, in their order.
struct MsgText {
  std::string_view type;  // "sensor_msgs/PointCloud2"
  std::string_view text;
  // Direct dependencies only; nested ones are reached through each dependency's own entry. Unused
  // slots stay empty and are skipped when a definition is assembled.
  std::array<std::string_view, 3> uses;
};

// A text may leave out the package for a type of its own package, as PointField[] does, but `uses`
// must give the full name because lookup compares whole strings. Each name in `uses` needs an
// entry of its own, or a definition that reaches it fails. The order of entries does not affect
// the output; the order inside `uses` does.
constexpr MsgText kTexts[] = {
    {"builtin_interfaces/Time",
     "# Seconds and nanoseconds (0 <= nanosec < 1e9) of ROS time.\n"
     "int32 sec\n"
     "uint32 nanosec\n",
     {}},
    {"std_msgs/Header",
     "# Stamp and coordinate frame of stamped data.\n"
     "builtin_interfaces/Time stamp\n"
     "string frame_id\n",
     {"builtin_interfaces/Time"}},
    {"sensor_msgs/PointField",
     "# One field of the points of a PointCloud2.\n"
     "uint8 INT8    = 1\n"
     "uint8 UINT8   = 2\n"
     "uint8 INT16   = 3\n"
     "uint8 UINT16  = 4\n"
     "uint8 INT32   = 5\n"
     "uint8 UINT32  = 6\n"
     "uint8 FLOAT32 = 7\n"
     "uint8 FLOAT64 = 8\n"
     "\n"
     "string name      # field name\n"
     "uint32 offset    # bytes from the start of the point\n"
     "uint8  datatype  # one of the codes above\n"
     "uint32 count     # elements in the field\n",
     {}},
    {"sensor_msgs/PointCloud2",
     "# A cloud of points, organised (height > 1: rows of an image) or not (height 1).\n"
     "std_msgs/Header header\n"
     "\n"
     "uint32 height\n"
     "uint32 width\n"
     "\n"
     "PointField[] fields\n"
     "\n"
     "bool    is_bigendian\n"
     "uint32  point_step   # bytes per point\n"
     "uint32  row_step     # bytes per row\n"
     "uint8[] data         # row_step * height bytes\n"
     "\n"
     "bool is_dense        # true when no point is invalid\n",
     {"std_msgs/Header", "sensor_msgs/PointField"}},
    {"diagnostic_msgs/KeyValue",
     "string key\n"
     "string value\n",
     {}},
    {"diagnostic_msgs/DiagnosticStatus",
     "# The status of one component.\n"
     "byte OK=0\n"
     "byte WARN=1\n"
     "byte ERROR=2\n"
     "byte STALE=3\n"
     "\n"
     "byte level\n"
     "string name\n"
     "string message\n"
     "string hardware_id\n"
     "KeyValue[] values\n",
     {"diagnostic_msgs/KeyValue"}},
    {"diagnostic_msgs/DiagnosticArray",
     "# Diagnostic statuses of a system's components.\n"
     "std_msgs/Header header\n"
     "DiagnosticStatus[] status\n",
     {"std_msgs/Header", "diagnostic_msgs/DiagnosticStatus"}},
    {"geometry_msgs/Vector3",
     "float64 x\n"
     "float64 y\n"
     "float64 z\n",
     {}},
    {"geometry_msgs/Quaternion",
     "float64 x 0\n"
     "float64 y 0\n"
     "float64 z 0\n"
     "float64 w 1\n",
     {}},
    {"geometry_msgs/Transform",
     "# A rigid transform: translation, then rotation.\n"
     "Vector3 translation\n"
     "Quaternion rotation\n",
     {"geometry_msgs/Vector3", "geometry_msgs/Quaternion"}},
    {"geometry_msgs/TransformStamped",
     "# The transform from header.frame_id to child_frame_id at header.stamp.\n"
     "std_msgs/Header header\n"
     "string child_frame_id\n"
     "Transform transform\n",
     {"std_msgs/Header", "geometry_msgs/Transform"}},
    {"geometry_msgs/Twist",
     "# Velocity in free space: linear and angular parts.\n"
     "Vector3 linear\n"
     "Vector3 angular\n",
     {"geometry_msgs/Vector3"}},
    {"geometry_msgs/TwistWithCovariance",
     "# A twist with its uncertainty: the row-major 6 x 6 covariance of\n"
     "# (x, y, z, rotation about x, rotation about y, rotation about z).\n"
     "Twist twist\n"
     "float64[36] covariance\n",
     {"geometry_msgs/Twist"}},
    {"geometry_msgs/TwistWithCovarianceStamped",
     "# A twist with covariance, with a reference frame and time stamp.\n"
     "std_msgs/Header header\n"
     "TwistWithCovariance twist\n",
     {"std_msgs/Header", "geometry_msgs/TwistWithCovariance"}},
    {"tf2_msgs/TFMessage",
     "geometry_msgs/TransformStamped[] transforms\n",
     {"geometry_msgs/TransformStamped"}},
};

const MsgText* find_text(std::string_view type) {
  for (const auto& t : kTexts) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

}  // namespace

Result<std::string> ros2_message_definition(std::string_view type) {
  // "pkg/msg/Name" -> "pkg/Name", the name the texts go by.
  const auto first = type.find('/');
  const auto last = type.rfind('/');
  // In sensor_msgs/msg/PointCloud2 the slashes are at 11 and 15, so the piece from one to the
  // other is "/msg/". A single slash gives just "/" and an extra level gives a longer piece, so
  // both are refused. The npos test has to come first, because substr() throws when its start lies
  // past the end.
  if (first == std::string_view::npos || type.substr(first, last - first + 1) != "/msg/") {
    return fail("'{}' is not a ROS 2 message type (pkg/msg/Name)", type);
  }
  const std::string short_name = fmt::format("{}/{}", type.substr(0, first), type.substr(last + 1));
  const MsgText* top = find_text(short_name);
  if (top == nullptr) return fail("no definition of {}", type);

  // Dependencies in the order they are first met, breadth first, as rosbag2 lists them.
  std::string out(top->text);
  std::vector<const MsgText*> queue{top};
  std::vector<std::string_view> seen{top->type};
  // The queue grows while it is walked, so the loop goes by index; push_back could invalidate
  // iterators. For PointCloud2 it becomes PointCloud2, Header, PointField, Time: Time comes last
  // because it is met only when Header is expanded.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    for (std::string_view use : queue[i]->uses) {
      if (use.empty() || std::find(seen.begin(), seen.end(), use) != seen.end()) continue;
      const MsgText* dep = find_text(use);
      if (dep == nullptr) return fail("no definition of {} (used by {})", use, queue[i]->type);
      // Marked when queued rather than when expanded, so a type shared by two others gets one
      // section.
      seen.push_back(use);
      queue.push_back(dep);
      out += "\n";
      out.append(80, '=');
      out += fmt::format("\nMSG: {}\n", use);
      out += dep->text;
    }
  }
  return out;
}

std::string offered_qos_profiles_yaml(const QosProfile& qos) {
  // Durations at ROS 2's "infinite" default, as rosbag2 writes them.
  constexpr std::string_view kInfinite = "\n    sec: 9223372036\n    nsec: 854775807";
  // kInfinite adds up to 9223372036854775807 ns, the largest signed 64-bit value. It starts with a
  // newline and indents by four spaces, which nests sec and nsec under the duration keys; hence no
  // space after those colons.
  return fmt::format(
      "- history: keep_last\n"
      "  depth: {}\n"
      "  reliability: {}\n"
      "  durability: {}\n"
      "  deadline:{}\n"
      "  lifespan:{}\n"
      "  liveliness: automatic\n"
      "  liveliness_lease_duration:{}\n"
      "  avoid_ros_namespace_conventions: false",
      qos.depth, qos.reliability == Reliability::Reliable ? "reliable" : "best_effort",
      qos.durability == Durability::TransientLocal ? "transient_local" : "volatile", kInfinite,
      kInfinite, kInfinite);
}

// Topics of the same type share one schema id, but each call adds a channel, even for a name added
// before.
Result<uint16_t> Ros2Topics::add(const RosTopic& topic) {
  auto known = std::ranges::find(schemas_, topic.type, &std::pair<std::string, uint16_t>::first);
  uint16_t schema = 0;
  if (known != schemas_.end()) {
    schema = known->second;
  } else {
    auto definition = ros2_message_definition(topic.type);
    if (!definition) return fail(std::move(definition.error()));
    auto id = mcap_.add_schema(topic.type, "ros2msg", *definition);
    if (!id) return fail(std::move(id.error()));
    // Remembered only once the writer has accepted the schema, so a type that failed is tried
    // afresh by the next call. If add_channel() fails below, the entry stays and a later topic
    // reuses the schema.
    schemas_.emplace_back(topic.type, *id);
    schema = *id;
  }
  return mcap_.add_channel(schema, topic.name, "cdr",
                           {{"offered_qos_profiles", offered_qos_profiles_yaml(topic.qos)}});
}

}  // namespace orvane::exporter
