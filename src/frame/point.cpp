// Points move between memory and messages as 42-byte blocks: PointDataWrapper mirrors the
// wire data section (see point.h), so no per-field accessor runs on the hot path.
#include "frame/point.h"

#include <algorithm>
#include <cstring>

#include <capnp/any.h>

namespace orvane::frame {
namespace {

constexpr std::size_t kDropReasonOffset = offsetof(PointDataWrapper, drop_reason);

Error drop_reason_error(std::uint16_t value, std::size_t index) {
  return Error::format("Enum value or union discriminant {} was not present in the schema.", value)
      .context(fmt::format("reading drop_reason of point {}", index));
}

// Copies one received data section (of any size) into `point`; bytes beyond it read as zero.
void copy_in(PointDataWrapper& point, const std::uint8_t* data, std::size_t size) {
  if (size >= PointDataWrapper::kContentBytes) {
    std::memcpy(static_cast<void*>(&point), data, PointDataWrapper::kContentBytes);
  } else {
    point = PointDataWrapper{};
    if (size > 0) std::memcpy(static_cast<void*>(&point), data, size);
  }
}

}  // namespace

Result<void> PointDataWrapper::set_point_index_components(std::uint32_t azimuth_index,
                                                          std::uint32_t elevation_index) {
  if (elevation_index >= kElevationIndexLimit) return fail("Elevation must be less than 4096");
  point_index = ((azimuth_index & 0xFFFF) << 12) | elevation_index;
  return {};
}

Result<void> PointDataWrapper::update_from_buffer(std::span<const std::uint8_t> bytes) {
  return detail::update_from_buffer(*this, bytes);
}

Result<void> PointDataWrapper::update_from_proto(Proto::Reader reader) {
  const kj::ArrayPtr<const capnp::byte> data = capnp::AnyStruct::Reader(reader).getDataSection();
  PointDataWrapper point;
  copy_in(point, data.begin(), data.size());
  const auto reason = static_cast<std::uint16_t>(point.drop_reason);
  if (reason > kMaxDropReason) {
    return fail(
        Error::format("Enum value or union discriminant {} was not present in the schema.", reason)
            .context("reading drop_reason"));
  }
  *this = point;
  return {};
}

Result<void> PointDataWrapper::to_proto_builder(Proto::Builder builder) const {
  kj::ArrayPtr<capnp::byte> data = capnp::AnyStruct::Builder(kj::mv(builder)).getDataSection();
  // A builder's data section is never smaller than the schema's 48 bytes.
  std::memcpy(data.begin(), this, kContentBytes);
  return {};
}

Result<std::size_t> PointDataWrapper::serialize_to_buffer(std::span<std::uint8_t> out) const {
  return detail::serialize_to_buffer(*this, out);
}

namespace detail {

Result<void> read_point_list(capnp::List<proto::PointData>::Reader list,
                             std::vector<PointDataWrapper>& out) {
  out.clear();
  const std::size_t n = list.size();
  if (n == 0) return {};
  if (capnp::AnyStruct::Reader(list[0]).getDataSection().size() == 0) {
    // Elements without data cost nothing on the wire, so a few bytes can announce millions of
    // them (Cap'n Proto charges one word each against the traversal limit: up to 8M points,
    // 350 MB here). No producer writes points without their fields; refuse the list.
    return fail("The points list announces {} points whose elements carry no data", n);
  }
  out.reserve(n);

  // Every element of a list has the same data section size and lies a fixed step after the
  // previous one; take both from the first two elements, then walk the raw bytes.
  const auto first = capnp::AnyStruct::Reader(list[0]).getDataSection();
  const auto* base = reinterpret_cast<const std::uint8_t*>(first.begin());
  const std::size_t size = first.size();
  const std::ptrdiff_t step =
      n > 1 ? reinterpret_cast<const std::uint8_t*>(
                  capnp::AnyStruct::Reader(list[1]).getDataSection().begin()) -
                  base
            : 0;

  if (size >= PointDataWrapper::kContentBytes) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* src = base + static_cast<std::ptrdiff_t>(i) * step;
      std::uint16_t reason;
      std::memcpy(&reason, src + kDropReasonOffset, sizeof reason);
      if (reason > kMaxDropReason) [[unlikely]] {
        return fail(drop_reason_error(reason, i));
      }
      PointDataWrapper& point = out.emplace_back();
      std::memcpy(static_cast<void*>(&point), src, PointDataWrapper::kContentBytes);
    }
    return {};
  }

  // An older or foreign producer's smaller elements: the missing fields read as zero.
  for (std::size_t i = 0; i < n; ++i) {
    PointDataWrapper point;
    copy_in(point, base + static_cast<std::ptrdiff_t>(i) * step, size);
    const auto reason = static_cast<std::uint16_t>(point.drop_reason);
    if (reason > kMaxDropReason) return fail(drop_reason_error(reason, i));
    out.push_back(point);
  }
  return {};
}

void write_point_list(std::span<const PointDataWrapper> points,
                      capnp::List<proto::PointData>::Builder list) {
  const std::size_t n = points.size();
  if (n == 0) return;
  auto* base =
      reinterpret_cast<std::uint8_t*>(capnp::AnyStruct::Builder(list[0]).getDataSection().begin());
  const std::ptrdiff_t step =
      n > 1 ? reinterpret_cast<std::uint8_t*>(
                  capnp::AnyStruct::Builder(list[1]).getDataSection().begin()) -
                  base
            : 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(base + static_cast<std::ptrdiff_t>(i) * step, &points[i],
                PointDataWrapper::kContentBytes);
  }
}

}  // namespace detail
}  // namespace orvane::frame
