// Frame and point-group parsing: any byte string, taken as one framed Cap'n Proto message,
// parses to a wrapper or an error. Every field of what parses is read through the wrappers;
// the wrapper serialises again, and those bytes parse back to a wrapper that serialises to
// the same bytes (compared as bytes, since points may hold NaNs).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/point_group.h"

namespace {

using namespace orvane::frame;

std::size_t sink = 0;

void read_header(const OrvaneHeaderWrapper& h) {
  sink += h.device_id().size();
  for (const auto* v : {&h.proto_version, &h.api_version, &h.firmware_version, &h.hdl_version}) {
    sink += v->to_verbose_string().size();
    if (v->version_kind > kVersionKindHdl || v->release_tag > kReleaseTagLegacy) __builtin_trap();
  }
  if (h.device_type < kDeviceTypeSim || h.device_type > kDeviceTypeHvx) __builtin_trap();
  if (static_cast<std::uint16_t>(h.message_type) > 3) __builtin_trap();
}

void read_point(const PointDataWrapper& p) {
  if (static_cast<std::uint16_t>(p.drop_reason) > kMaxDropReason) __builtin_trap();
  sink += p.azimuth_index() + p.elevation_index() + p.is_valid();
}

template <typename W>
std::vector<std::uint8_t> serialize(const W& w, std::size_t capacity) {
  std::vector<std::uint8_t> out(capacity);
  auto n = w.serialize_to_buffer(out);
  if (!n) __builtin_trap();
  out.resize(*n);
  return out;
}

void fuzz_frame(std::span<const std::uint8_t> in) {
  OrvaneFrameWrapper frame;
  auto r = frame.update_from_buffer(in);
  if (!r) {
    sink += r.error().chain().size();
    return;
  }
  read_header(frame.header);
  if (!is_valid_utf8(frame.config.full_config())) __builtin_trap();
  for (const auto& p : frame.points) read_point(p);
  sink += frame.n_valid_points() + frame.info().size();

  const auto bytes = serialize(frame, frame.serialized_size());
  if (bytes.size() != frame.serialized_size()) __builtin_trap();
  std::vector<std::uint8_t> too_small(bytes.size() - 1);
  if (frame.serialize_to_buffer(too_small)) __builtin_trap();

  OrvaneFrameWrapper again;
  if (!again.update_from_buffer(bytes)) __builtin_trap();
  if (again.header != frame.header || again.config != frame.config ||
      again.points.size() != frame.points.size() ||
      serialize(again, again.serialized_size()) != bytes) {
    __builtin_trap();
  }
}

void fuzz_point_group(std::span<const std::uint8_t> in) {
  PointGroupWrapper group;
  auto r = group.update_from_buffer(in);
  if (!r) {
    sink += r.error().chain().size();
    return;
  }
  read_header(group.header);
  for (const auto& block : group.blocks) {
    for (const auto& p : block.points) read_point(p);
  }
  const auto bytes = serialize(group, 8192);
  PointGroupWrapper again;
  if (!again.update_from_buffer(bytes) || serialize(again, 8192) != bytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto n = framed_message_size(in)) {
    if (*n > size || *n % 8 != 0) __builtin_trap();
  }
  fuzz_frame(in);
  fuzz_point_group(in);
  return 0;
}
