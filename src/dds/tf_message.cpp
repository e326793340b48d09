/*
 * Fills the DDS message once, at construction; build() then rewrites just the time stamps. The
 * structs in stamped_ point into the strings of transforms_, and the message points into stamped_,
 * so neither vector may be resized, nor a string changed, once the constructor has run.
 */
#include "dds/tf_message.h"

namespace orvane::dds {

StaticTransformBuilder::StaticTransformBuilder(std::vector<StaticTransform> transforms)
    : transforms_(std::move(transforms)), stamped_(transforms_.size()) {
  for (std::size_t i = 0; i < transforms_.size(); ++i) {
    StaticTransform& t = transforms_[i];
    geometry_msgs_msg_dds__TransformStamped_& s = stamped_[i];
    // The generated type holds non-const strings; the serialiser only reads them.
    s.header.frame_id = t.parent_frame_id.data();
    s.child_frame_id = t.frame_id.data();
    s.transform.translation = {t.transform.translation[0], t.transform.translation[1],
                               t.transform.translation[2]};
    s.transform.rotation = {t.transform.rotation[0], t.transform.rotation[1],
                            t.transform.rotation[2], t.transform.rotation[3]};
  }
  message_.transforms._buffer = stamped_.data();
  message_.transforms._length = message_.transforms._maximum =
      static_cast<uint32_t>(stamped_.size());
  // The buffer belongs to stamped_, so DDS must not free it along with the message.
  message_.transforms._release = false;
}

StaticTransformBuilder::StaticTransformBuilder(std::string parent_frame_id, std::string frame_id,
                                               const config::RigidTransform& transform)
    : StaticTransformBuilder(std::vector<StaticTransform>{
          {std::move(parent_frame_id), std::move(frame_id), transform}}) {}

const tf2_msgs_msg_dds__TFMessage_& StaticTransformBuilder::build(
    builtin_interfaces_msg_dds__Time_ stamp) {
  // All calls return the same object, so a later build changes what an earlier reference shows.
  for (auto& s : stamped_) s.header.stamp = stamp;
  return message_;
}

}  // namespace orvane::dds
