// One point of a frame or point group.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "frame/capnp_wrapper.h"
#include "schema/point.capnp.h"

namespace orvane::frame {

using DropReason = proto::DropReason;

// The largest DropReason code in the schema; a received value above it fails the read.
inline constexpr std::uint16_t kMaxDropReason = 21;
// Elevation indices occupy the low 12 bits of point_index.
inline constexpr std::uint32_t kElevationIndexLimit = 4096;

// The fields of PointData in wire order and width: the first 42 bytes of this struct are the
// first 42 bytes of the point's data section, so a point moves between memory and a message as
// one block copy. Only drop_reason == Success marks a valid point.
struct PointDataWrapper {
  using Proto = proto::PointData;

  // Bytes of content; the wire data section is 48 bytes, the rest stays zero.
  static constexpr std::size_t kContentBytes = 42;
  static constexpr std::size_t kWireDataBytes = 48;

  std::uint32_t nanosecs_since_frame = 0;
  std::uint32_t point_index = 0;  // bits 0-11 elevation index, bits 12-27 azimuth index
  float x = 0;                    // metres
  float y = 0;
  float z = 0;
  float radial_vel = 0;  // metres per second
  float snr_linear = 0;
  float calibrated_reflectance = 0;
  float noise_mean_estimate = 0;
  float min_ramp_snr = 0;
  DropReason drop_reason = DropReason::UNSET;

  bool is_valid() const { return drop_reason == DropReason::SUCCESS; }

  // point_index = (azimuth_index mod 65536) * 4096 + elevation_index. An elevation index of
  // 4096 or more fails with "Elevation must be less than 4096" and stores nothing.
  Result<void> set_point_index_components(std::uint32_t azimuth_index,
                                          std::uint32_t elevation_index);
  std::uint32_t azimuth_index() const { return (point_index >> 12) & 0xFFFF; }
  std::uint32_t elevation_index() const { return point_index & 0x0FFF; }

  // Reading fails for a drop_reason above 21. Fields beyond a smaller received data section
  // read as zero.
  Result<void> update_from_buffer(std::span<const std::uint8_t> bytes);
  Result<void> update_from_proto(Proto::Reader reader);
  Result<void> to_proto_builder(Proto::Builder builder) const;
  Result<std::size_t> serialize_to_buffer(std::span<std::uint8_t> out) const;

  friend bool operator==(const PointDataWrapper&, const PointDataWrapper&) = default;
};

static_assert(std::endian::native == std::endian::little,
              "points are copied as raw little-endian blocks");
static_assert(std::is_standard_layout_v<PointDataWrapper> &&
              std::is_trivially_copyable_v<PointDataWrapper>);
static_assert(offsetof(PointDataWrapper, point_index) == 4);
static_assert(offsetof(PointDataWrapper, x) == 8);
static_assert(offsetof(PointDataWrapper, min_ramp_snr) == 36);
static_assert(offsetof(PointDataWrapper, drop_reason) == 40);
static_assert(sizeof(PointDataWrapper::drop_reason) == 2);

namespace detail {

// Block copies between wrappers and messages, shared by frames and point groups (the wire
// layout above is what makes them valid).

// Empties `out`, reserves room for the list and appends its points in order. A drop_reason
// above 21 stops the read with an error; the points before it stay appended. A non-empty list
// whose elements have no data section at all is refused (see point.cpp).
Result<void> read_point_list(capnp::List<proto::PointData>::Reader list,
                             std::vector<PointDataWrapper>& out);
// Writes `points` into a list of the same length.
void write_point_list(std::span<const PointDataWrapper> points,
                      capnp::List<proto::PointData>::Builder list);

}  // namespace detail
}  // namespace orvane::frame
