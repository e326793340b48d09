// A point group: 32 finished points (four blocks of eight, one per acquisition channel) as a
// point-stream device sends them, one group per datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/capnp_wrapper.h"
#include "frame/header.h"
#include "frame/point.h"
#include "schema/point_group.capnp.h"

namespace orvane::frame {

inline constexpr std::size_t kPointsPerBlock = 8;
inline constexpr std::size_t kBlocksPerGroup = 4;

// Eight points, channel 0 first.
struct DataBlockWrapper {
  using Proto = proto::DataBlock;

  std::array<PointDataWrapper, kPointsPerBlock> points{};

  Result<void> update_from_buffer(std::span<const std::uint8_t> bytes);
  Result<void> update_from_proto(Proto::Reader reader);
  Result<void> to_proto_builder(Proto::Builder builder) const;
  Result<std::size_t> serialize_to_buffer(std::span<std::uint8_t> out) const;

  friend bool operator==(const DataBlockWrapper&, const DataBlockWrapper&) = default;
};

struct PointGroupWrapper {
  using Proto = proto::PointGroup;

  OrvaneHeaderWrapper header;
  std::array<DataBlockWrapper, kBlocksPerGroup> blocks{};  // in acquisition order
  std::uint32_t sequence_number = 0;                       // consecutive groups differ by one
  std::uint32_t group_word1 = 0;                           // carried, not interpreted
  std::uint32_t group_word2 = 0;                           // carried, not interpreted

  // Reads header, group header, then the four blocks' eight points each; stops at the first
  // field that fails (message_type above 3, drop_reason above 21).
  Result<void> update_from_buffer(std::span<const std::uint8_t> bytes);
  Result<void> update_from_proto(Proto::Reader reader);
  Result<void> to_proto_builder(Proto::Builder builder) const;
  Result<std::size_t> serialize_to_buffer(std::span<std::uint8_t> out) const;

  friend bool operator==(const PointGroupWrapper&, const PointGroupWrapper&) = default;
};

}  // namespace orvane::frame
