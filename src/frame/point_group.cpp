/*
 * Converts point groups and their data blocks to and from Cap'n Proto messages. The schema gives
 * points and blocks numbered fields instead of lists, so tables of member pointers turn them into
 * something a loop can index. A group hands its header to OrvaneHeaderWrapper, copies its own
 * words and passes the blocks on to DataBlockWrapper, which passes the points on to
 * PointDataWrapper. Reading fills the wrapper in place, so a failed read can leave it partly
 * updated.
 */
#include "frame/point_group.h"

#include <array>

#include <fmt/format.h>

namespace orvane::frame {
namespace {

// The message's fields, each listed once; reading and building both go through these tables, so
// the two directions always pair a wrapper member with the same message field. Point and block
// fields are in acquisition order and serve a Reader and a Builder alike.
template <typename Block>  // proto::DataBlock::Reader or ::Builder
constexpr std::array kPointFields = {&Block::getPoint0, &Block::getPoint1, &Block::getPoint2,
                                     &Block::getPoint3, &Block::getPoint4, &Block::getPoint5,
                                     &Block::getPoint6, &Block::getPoint7};

template <typename Group>  // proto::PointGroup::Reader or ::Builder
constexpr std::array kBlockFields = {&Group::getBlock0, &Group::getBlock1, &Group::getBlock2,
                                     &Group::getBlock3};

// The array lengths are deduced from the initialisers, while the loops below run to
// kPointsPerBlock and kBlocksPerGroup. A shorter table would be indexed past its end and a longer
// one would lose fields, so a mismatch must stop the build.
static_assert(kPointFields<proto::DataBlock::Reader>.size() == kPointsPerBlock);
static_assert(kPointFields<proto::DataBlock::Builder>.size() == kPointsPerBlock);
static_assert(kBlockFields<proto::PointGroup::Reader>.size() == kBlocksPerGroup);
static_assert(kBlockFields<proto::PointGroup::Builder>.size() == kBlocksPerGroup);

// Readers and Builders are light handles into the message, so passing one by value copies no
// points, and writing through a returned Builder changes the message itself. The index is not
// checked: i must be below kPointsPerBlock.
template <typename Block>
auto point_at(Block block, std::size_t i) {
  return (block.*kPointFields<Block>[i])();
}

template <typename Group>
auto block_at(Group group, std::size_t i) {
  return (group.*kBlockFields<Group>[i])();
}

using GroupHeaderReader = proto::PointGroupHeader::Reader;
using GroupHeaderBuilder = proto::PointGroupHeader::Builder;

// A group-header word: the wrapper member and its message getter and setter.
struct GroupWordField {
  std::uint32_t PointGroupWrapper::*member;
  std::uint32_t (GroupHeaderReader::*get)() const;
  void (GroupHeaderBuilder::*set)(std::uint32_t);
};

// Both directions loop over this table, so a further header word needs one row here to be read and
// written.
constexpr std::array kGroupWordFields = {
    GroupWordField{&PointGroupWrapper::sequence_number, &GroupHeaderReader::getSequenceNumber,
                   &GroupHeaderBuilder::setSequenceNumber},
    GroupWordField{&PointGroupWrapper::group_word1, &GroupHeaderReader::getGroupWord1,
                   &GroupHeaderBuilder::setGroupWord1},
    GroupWordField{&PointGroupWrapper::group_word2, &GroupHeaderReader::getGroupWord2,
                   &GroupHeaderBuilder::setGroupWord2},
};

}  // namespace

Result<void> DataBlockWrapper::update_from_buffer(std::span<const std::uint8_t> bytes) {
  return detail::update_from_buffer(*this, bytes);
}

// Stops at the first bad point. If point 5 fails, points 0 to 4 already hold new values, while 5
// to 7 keep their old ones.
Result<void> DataBlockWrapper::update_from_proto(Proto::Reader reader) {
  return detail::guarded([&]() -> Result<void> {
    for (std::size_t i = 0; i < kPointsPerBlock; ++i) {
      // An absent point reads as all zero, as the standard prescribes for an absent struct.
      if (auto r = points[i].update_from_proto(point_at(reader, i)); !r) {
        // Context is added on the way out, here the point and in PointGroupWrapper the block.
        // Point 5 of block 2 is point 2 * 8 + 5 = 21 of the group, counted from 0.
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
    // The parentheses around the getter expression are required, because a call binds tighter than
    // the member-pointer operator.
    for (const GroupWordField& f : kGroupWordFields) this->*f.member = (group_header.*f.get)();
    for (std::size_t b = 0; b < kBlocksPerGroup; ++b) {
      if (auto r = blocks[b].update_from_proto(block_at(reader, b)); !r) {
        return fail(std::move(r.error()).context(fmt::format("reading block {}", b)));
      }
    }
    return {};
  });
}

// Mirrors update_from_proto. The get accessors reuse structs already in the message, so building
// twice into one builder overwrites the first group.
Result<void> PointGroupWrapper::to_proto_builder(Proto::Builder builder) const {
  return detail::guarded([&]() -> Result<void> {
    if (auto r = header.to_proto_builder(builder.getHeader()); !r) return r;
    auto group_header = builder.getGroupHeader();
    for (const GroupWordField& f : kGroupWordFields) (group_header.*f.set)(this->*f.member);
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
