#include "frame/point_group.h"

#include <fmt/format.h>

namespace orvane::frame {
namespace {

using BlockReader = proto::DataBlock::Reader;
using BlockBuilder = proto::DataBlock::Builder;

proto::PointData::Reader point_at(BlockReader b, std::size_t i) {
  switch (i) {
    case 0:
      return b.getPoint0();
    case 1:
      return b.getPoint1();
    case 2:
      return b.getPoint2();
    case 3:
      return b.getPoint3();
    case 4:
      return b.getPoint4();
    case 5:
      return b.getPoint5();
    case 6:
      return b.getPoint6();
    default:
      return b.getPoint7();
  }
}

proto::PointData::Builder point_at(BlockBuilder b, std::size_t i) {
  switch (i) {
    case 0:
      return b.getPoint0();
    case 1:
      return b.getPoint1();
    case 2:
      return b.getPoint2();
    case 3:
      return b.getPoint3();
    case 4:
      return b.getPoint4();
    case 5:
      return b.getPoint5();
    case 6:
      return b.getPoint6();
    default:
      return b.getPoint7();
  }
}

BlockReader block_at(proto::PointGroup::Reader g, std::size_t i) {
  switch (i) {
    case 0:
      return g.getBlock0();
    case 1:
      return g.getBlock1();
    case 2:
      return g.getBlock2();
    default:
      return g.getBlock3();
  }
}

BlockBuilder block_at(proto::PointGroup::Builder g, std::size_t i) {
  switch (i) {
    case 0:
      return g.getBlock0();
    case 1:
      return g.getBlock1();
    case 2:
      return g.getBlock2();
    default:
      return g.getBlock3();
  }
}

}  // namespace

Result<void> DataBlockWrapper::update_from_buffer(std::span<const std::uint8_t> bytes) {
  return detail::update_from_buffer(*this, bytes);
}

Result<void> DataBlockWrapper::update_from_proto(Proto::Reader reader) {
  return detail::guarded([&]() -> Result<void> {
    for (std::size_t i = 0; i < kPointsPerBlock; ++i) {
      // An absent point reads as all zero, as the standard prescribes for an absent struct.
      if (auto r = points[i].update_from_proto(point_at(reader, i)); !r) {
        return fail(std::move(r.error()).context(fmt::format("reading point {}", i)));
      }
    }
    return {};
  });
}

Result<void> DataBlockWrapper::to_proto_builder(Proto::Builder builder) const {
  return detail::guarded([&]() -> Result<void> {
    for (std::size_t i = 0; i < kPointsPerBlock; ++i) {
      if (auto r = points[i].to_proto_builder(point_at(builder, i)); !r) return r;
    }
    return {};
  });
}

Result<std::size_t> DataBlockWrapper::serialize_to_buffer(std::span<std::uint8_t> out) const {
  return detail::serialize_to_buffer(*this, out);
}

Result<void> PointGroupWrapper::update_from_buffer(std::span<const std::uint8_t> bytes) {
  return with_context(detail::update_from_buffer(*this, bytes), "cannot read PointGroup message");
}

Result<void> PointGroupWrapper::update_from_proto(Proto::Reader reader) {
  return detail::guarded([&]() -> Result<void> {
    if (auto r = header.update_from_proto(reader.getHeader()); !r) return r;
    const auto group_header = reader.getGroupHeader();
    sequence_number = group_header.getSequenceNumber();
    group_word1 = group_header.getGroupWord1();
    group_word2 = group_header.getGroupWord2();
    for (std::size_t b = 0; b < kBlocksPerGroup; ++b) {
      if (auto r = blocks[b].update_from_proto(block_at(reader, b)); !r) {
        return fail(std::move(r.error()).context(fmt::format("reading block {}", b)));
      }
    }
    return {};
  });
}

Result<void> PointGroupWrapper::to_proto_builder(Proto::Builder builder) const {
  return detail::guarded([&]() -> Result<void> {
    if (auto r = header.to_proto_builder(builder.getHeader()); !r) return r;
    auto group_header = builder.getGroupHeader();
    group_header.setSequenceNumber(sequence_number);
    group_header.setGroupWord1(group_word1);
    group_header.setGroupWord2(group_word2);
    for (std::size_t b = 0; b < kBlocksPerGroup; ++b) {
      if (auto r = blocks[b].to_proto_builder(block_at(builder, b)); !r) return r;
    }
    return {};
  });
}

Result<std::size_t> PointGroupWrapper::serialize_to_buffer(std::span<std::uint8_t> out) const {
  return detail::serialize_to_buffer(*this, out);
}

}  // namespace orvane::frame
