#include "dds/ros_names.h"

#include <cctype>

#include <fmt/format.h>

namespace orvane::dds {

Result<std::string> ros_name(std::string_view ns, std::string_view name) {
  if (ns == "/") ns = "";
  if (!ns.empty() && ns.front() != '/') {
    return fail("invalid namespace '{}': it must start with '/'", ns);
  }
  // Each "/segment" of the namespace, then the name itself, as one more segment.
  std::string path = fmt::format("{}/{}", ns, name);
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + start, end - start);
    if (seg.empty()) return fail("invalid namespace '{}': empty segment", ns);
    if (std::isdigit(static_cast<unsigned char>(seg.front())) != 0) {
      return fail("invalid namespace '{}': segment '{}' starts with a digit", ns, seg);
    }
    for (char c : seg) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') {
        return fail("invalid namespace '{}': '{}' is not allowed in a ROS name", ns, c);
      }
    }
    start = end + 1;
  }
  return path;
}

Result<std::string> sensor_namespace(std::string_view ns, std::string_view frame_id) {
  if (frame_id.find('/') != std::string_view::npos) {
    return fail("frame_id \"{}\" names a topic segment: it may not hold '/'", frame_id);
  }
  // The sensor's name as the last segment of a ROS name checks it as ROS checks a segment.
  auto checked = ros_name(ns, frame_id);
  if (!checked) {
    return fail(
        "frame_id \"{}\" cannot name the sensor's topics (letters, digits and '_', not "
        "starting with a digit): {:#}",
        frame_id, checked.error());
  }
  return *checked;
}

}  // namespace orvane::dds
