#include "dds/ego_velocity.h"

namespace orvane::dds {

geometry_msgs_msg_dds__TwistWithCovarianceStamped_ ego_velocity_message(
    const motion::EgoMotion& ego, builtin_interfaces_msg_dds__Time_ stamp, const char* frame_id) {
  geometry_msgs_msg_dds__TwistWithCovarianceStamped_ m{};
  m.header.stamp = stamp;
  // The generated type holds a non-const string; the serialiser only reads it.
  m.header.frame_id = const_cast<char*>(frame_id);
  m.twist.twist.linear = {ego.velocity[0], ego.velocity[1], ego.velocity[2]};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m.twist.covariance[r * 6 + c] = ego.covariance[r * 3 + c];
    m.twist.covariance[(r + 3) * 6 + (r + 3)] = kUnobservedVariance;
  }
  return m;
}

}  // namespace orvane::dds
