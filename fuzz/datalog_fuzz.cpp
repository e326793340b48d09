// Data log reading: any byte string, opened as a file, is refused when opened or yields frames
// until a read error or the end; never a crash, hang or oversized allocation. Every frame read
// serialises and parses back to the same bytes, rewinding replays the same frames, and the frame
// buffer never grows past what a record may announce.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recording/playback.h"

namespace {

// One in-memory file reused for every input, opened by path like any data log.
int memory_file() {
  static const int fd = memfd_create("datalog_fuzz", MFD_CLOEXEC);
  return fd;
}

constexpr int kMaxFrames = 16;

// Reads to the end (or kMaxFrames); InvalidFrame is skipped like the Python iterator does, any
// other error ends the pass. Returns the frame indices read, in order.
std::vector<uint32_t> read_pass(orvane::recording::OrvanePlaybackBase& pb,
                                std::vector<uint8_t>& scratch, std::vector<uint8_t>& again) {
  using orvane::recording::FrameReadErrorKind;
  std::vector<uint32_t> seen;
  for (int i = 0; i < kMaxFrames; ++i) {
    auto r = pb.next_frame();
    if (!r) {
      if (r.error().kind == FrameReadErrorKind::InvalidFrame) continue;
      break;
    }
    const auto& frame = pb.current_frame();
    seen.push_back(frame.header.frame_index);
    if (pb.filter_points() && frame.n_valid_points() != frame.n_points()) __builtin_trap();
    scratch.resize(frame.serialized_size());
    auto n = frame.serialize_to_buffer(scratch);
    if (!n || *n != scratch.size()) __builtin_trap();
    // A list of zero-sized structs costs a reader one word per element, so a small message
    // can carry up to 8M empty points; written out in full they exceed the traversal limit.
    // Only frames a writer could produce must parse back.
    if (scratch.size() > orvane::recording::kMaxFrameDataSize) continue;
    // Compared as bytes: points may hold NaNs, which never compare equal as floats.
    orvane::frame::OrvaneFrameWrapper back;
    if (!back.update_from_buffer(scratch)) __builtin_trap();
    again.resize(back.serialized_size());
    if (!back.serialize_to_buffer(again) || again != scratch) __builtin_trap();
    if (pb.frame_buffer_size() > 2 * size_t{orvane::recording::kMaxFrameDataSize}) {
      __builtin_trap();
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memory_file();
  if (fd < 0 || ftruncate(fd, 0) != 0) __builtin_trap();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();

  // One player per filter mode for the whole run: opening a file replaces the previous one,
  // and the frame buffer keeps its size, as it does for a caller that plays many files.
  static orvane::recording::OrvanePlaybackBase players[2] = {
      orvane::recording::OrvanePlaybackBase(false), orvane::recording::OrvanePlaybackBase(true)};
  auto& pb = players[size & 1];
  if (!pb.open_file("/proc/self/fd/" + std::to_string(fd))) return 0;
  std::vector<uint8_t> scratch;
  std::vector<uint8_t> again;
  const auto first = read_pass(pb, scratch, again);
  if (!pb.rewind()) __builtin_trap();
  if (pb.frames_read() != 0) __builtin_trap();
  if (read_pass(pb, scratch, again) != first) __builtin_trap();
  return 0;
}
