// A complete frame: header, sensor configuration text and every point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frame/capnp_wrapper.h"
#include "frame/header.h"
#include "frame/point.h"
#include "schema/config.capnp.h"
#include "schema/orvane_frame.capnp.h"

namespace orvane::frame {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The sensor configuration in force for a frame, as one UTF-8 text (may be empty).
class OrvaneSdlConfigWrapper {
 public:
  using Proto = proto::OrvaneSdlConfig;

  const std::string& full_config() const { return full_config_; }
  // Replaces the text whole. Text that is not valid UTF-8 is refused (and nothing stored), since
  // no reader would accept a frame carrying it.
  Result<void> set_full_config(std::string text);

  // Reading fails for text that is not valid UTF-8.
  Result<void> update_from_buffer(std::span<const std::uint8_t> bytes);
  Result<void> update_from_proto(Proto::Reader reader);
  Result<void> to_proto_builder(Proto::Builder builder) const;
  Result<std::size_t> serialize_to_buffer(std::span<std::uint8_t> out) const;

  friend bool operator==(const OrvaneSdlConfigWrapper&, const OrvaneSdlConfigWrapper&) = default;

 private:
  std::string full_config_;
};

struct OrvaneFrameWrapper {
  using Proto = proto::OrvaneFrame;

  OrvaneHeaderWrapper header;
  OrvaneSdlConfigWrapper config;
  std::vector<PointDataWrapper> points;  // in the order the producer appended them

  std::size_t n_points() const { return points.size(); }
  // Points with drop_reason Success.
  std::size_t n_valid_points() const;
  std::string device_id() const { return header.device_id(); }

  // The summary print_info writes: frame index, device, point count, time stamp, the four
  // versions and the first five points, one item per line.
  std::string info() const;
  // Writes info() to standard output.
  void print_info() const;

  // The exact number of bytes serialize_to_buffer writes for this frame.
  std::size_t serialized_size() const;

  // Parses one framed OrvaneFrame message (reader limits of capnp_wrapper.h). The points
  // vector keeps its capacity, so reading frame after frame into one wrapper does not allocate
  // once it has grown.
  Result<void> update_from_buffer(std::span<const std::uint8_t> bytes);
  // Reads header, config and points, in that order; see capnp_wrapper.h for failures.
  Result<void> update_from_proto(Proto::Reader reader);
  // Writes every field. A points list already present with the right length is overwritten in
  // place; otherwise a new list is initialised.
  Result<void> to_proto_builder(Proto::Builder builder) const;
  // Writes the frame as one framed message to the start of `out` and returns serialized_size().
  // Fails with "Buffer too small" and leaves `out` untouched when it is shorter than that.
  // An 8-byte aligned buffer is filled in place with no allocation; an unaligned one costs one
  // message-sized allocation and copy.
  Result<std::size_t> serialize_to_buffer(std::span<std::uint8_t> out) const;

  friend bool operator==(const OrvaneFrameWrapper&, const OrvaneFrameWrapper&) = default;
};

}  // namespace orvane::frame
