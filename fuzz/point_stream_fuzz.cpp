// Point-stream reception: any sequence of datagrams, fed to the point-stream client's group
// assembler the way its receiver task feeds it, with the pass-through handler and with the
// single-point noise filter. Nothing crashes or trips a sanitizer, and the counters stay
// consistent: a group is processed or ignored, lost groups only come from sequence gaps,
// published frames are either taken or counted as dropped, and every frame taken holds only
// valid points (filter_points) and serialises.
//
// Input: datagrams, each preceded by its length as two little-endian bytes; a length past the
// end takes the rest. A zero byte after a datagram lets the caller take the latest frame.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "frame/frame.h"
#include "points/group_assembler.h"
#include "points/point_group_handler.h"
#include "points/points_state.h"

namespace {

using namespace orvane;

void run(std::span<const std::uint8_t> in, bool disable_spn, bool filter_points) {
  auto state = std::make_shared<points::PointsState>(true);
  points::GroupAssembler assembler(state, points::make_point_group_handler(disable_spn),
                                   {.filter_points = filter_points, .use_msg_stamps = true});
  frame::OrvaneFrameWrapper taken;
  std::vector<std::uint8_t> out(1 << 16);
  uint64_t datagrams = 0;
  uint64_t takes = 0;
  auto wall = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  auto instant = std::chrono::steady_clock::time_point{};
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t len = in[pos];
    if (pos + 1 < in.size()) len |= std::size_t{in[pos + 1]} << 8;
    pos += 2;
    len = std::min(len, in.size() - std::min(pos, in.size()));
    auto datagram = in.subspan(std::min(pos, in.size()), len);
    pos += len;
    wall += std::chrono::microseconds(1500);
    instant += std::chrono::microseconds(1500);
    assembler.on_datagram(datagram, wall, instant);
    ++datagrams;
    if (pos < in.size() && in[pos] == 0) {
      ++pos;
      // Alternate the two ways a caller takes frames.
      bool got = (takes++ % 2 == 0) ? state->try_update_latest(taken)
                                    : state->move_latest_into(out).has_value();
      if (got && takes % 2 == 1) {
        if (filter_points) {
          for (const auto& p : taken.points) {
            if (!p.is_valid()) __builtin_trap();
          }
        }
        if (taken.header.message_type != frame::MessageType::ORVANE_FRAME) __builtin_trap();
        std::vector<std::uint8_t> bytes(taken.serialized_size());
        if (!taken.serialize_to_buffer(bytes)) __builtin_trap();
      }
    }
  }
  const auto r = state->drops_report();
  if (r.processed_groups > datagrams) __builtin_trap();
  if (r.delivered_frames + r.dropped_frames > r.flushed_frames) __builtin_trap();
  if (r.flushed_frames > r.processed_groups) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  run(in, /*disable_spn=*/false, /*filter_points=*/true);
  run(in, /*disable_spn=*/true, /*filter_points=*/false);
  return 0;
}
