#include "dds/tf_message.h"

namespace orvane::dds {

StaticTransformBuilder::StaticTransformBuilder(std::string parent_frame_id, std::string frame_id,
                                               const config::RigidTransform& transform)
    : parent_(std::move(parent_frame_id)), child_(std::move(frame_id)) {
  // The generated type holds non-const strings; the serialiser only reads them.
  transform_.header.frame_id = parent_.data();
  transform_.child_frame_id = child_.data();
  transform_.transform.translation = {transform.translation[0], transform.translation[1],
                                      transform.translation[2]};
  transform_.transform.rotation = {transform.rotation[0], transform.rotation[1],
                                   transform.rotation[2], transform.rotation[3]};
  message_.transforms._buffer = &transform_;
  message_.transforms._length = message_.transforms._maximum = 1;
  message_.transforms._release = false;
}

const tf2_msgs_msg_dds__TFMessage_& StaticTransformBuilder::build(
    builtin_interfaces_msg_dds__Time_ stamp) {
  transform_.header.stamp = stamp;
  return message_;
}

}  // namespace orvane::dds
