// Writing serialised samples (dds/ros_cdr.h) with Cyclone DDS: dds_forwardcdr with a serdata
// that borrows the bytes. The serdata has a type of its own (RawCdrType, never registered
// with a topic); Cyclone converts it to the writer's type from its serialised form
// (ddsi_serdata_ref_as_type: it checks the bytes against the writer's type and copies them)
// and releases it before dds_forwardcdr returns, so the bytes need only live for the call.
// A sample whose bytes do not match the writer's type fails instead of being sent.
//
// Threads: a RawCdrType may be used from any thread once made; it outlives every write.
#pragma once

#include <cstdint>
#include <span>

#include <dds/dds.h>
#include <dds/ddsi/ddsi_sertype.h>

#include "support/error.h"

namespace orvane::dds {

class RawCdrType {
 public:
  // `type_name` is the DDS type's name ("sensor_msgs::msg::dds_::PointCloud2_").
  explicit RawCdrType(const char* type_name);
  RawCdrType(const RawCdrType&) = delete;
  RawCdrType& operator=(const RawCdrType&) = delete;
  ~RawCdrType();

  // Writes `cdr` (encapsulation header first) on `writer` with `source_ns` as the sample's
  // source time stamp. Fails with Cyclone's reason.
  dds_return_t write(dds_entity_t writer, std::span<const uint8_t> cdr, int64_t source_ns) const;

 private:
  ddsi_sertype type_{};
};

}  // namespace orvane::dds
