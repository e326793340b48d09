// C face of playback: argument checks, forwarding, result translation.
#include <cstring>
#include <new>
#include <span>

#include "capi/text_arg.h"
#include "frame/frame.h"
#include "orvane/orvane.h"
#include "recording/playback.h"
#include "support/logging.h"

namespace rec = orvane::recording;

// Lets C code drive a playback object through an opaque pointer, turning C++ results into bools,
// integers and out-parameters. Between create and free, the functions resolve the handle through
// one helper before they touch the core. A caller creates the handle, opens a file, advances frame
// by frame and reads the current frame, its index or its timestamp, and may rewind. The handle
// holds the core by value, so freeing one ends the other.
struct OrvanePlayback {
  rec::OrvanePlaybackBase core;
};

namespace {

constinit orvane::log::Logger kLog("orvane_playback_base::cbind");

// Takes the address of the caller's handle variable, so either that address or the handle in it
// can be null. Both cases give null here, and callers must test for it; the pointer is borrowed
// from the handle.
rec::OrvanePlaybackBase* get(OrvanePlayback* const* playback) {
  return playback != nullptr && *playback != nullptr ? &(*playback)->core : nullptr;
}

}  // namespace

extern "C" OrvanePlayback* orvane_playback_create(bool filter_points) noexcept {
  // The non-throwing new yields null when the allocation fails, so the caller gets a null handle
  // and a log line.
  auto* p = new (std::nothrow) OrvanePlayback{rec::OrvanePlaybackBase(filter_points)};
  if (p == nullptr) kLog.error("orvane_playback_create: out of memory");
  return p;
}

extern "C" void orvane_playback_free(OrvanePlayback* playback) noexcept { delete playback; }

extern "C" bool orvane_playback_open_file(OrvanePlayback* const* playback,
                                          const char* path) noexcept {
  auto* core = get(playback);
  if (core == nullptr) {
    kLog.error("orvane_playback_open_file: playback is null");
    return false;
  }
  if (path == nullptr) {
    kLog.error("orvane_playback_open_file: path is null");
    return false;
  }
  const std::string_view p(path, std::strlen(path));
  if (!orvane::capi::is_utf8(p)) {
    kLog.error("orvane_playback_open_file: path is not valid UTF-8");
    return false;
  }
  // The path is copied into a string of its own, so what the core receives does not point into the
  // caller's buffer.
  if (auto r = core->open_file(std::string(p)); !r) {
    kLog.error("orvane_playback_open_file: {:#}", r.error());
    return false;
  }
  return true;
}

// A null handle counts as "not open" and is not logged, unlike in the other queries.
extern "C" bool orvane_playback_is_file_open(OrvanePlayback* const* playback) noexcept {
  auto* core = get(playback);
  return core != nullptr && core->is_file_open();
}

// Returns 1 for a frame read, 0 at the end of the file, -1 for a read error and -2 for a null
// handle. A loop must continue on 1 only, since the negative codes are non-zero too.
extern "C" int32_t orvane_playback_next_frame(OrvanePlayback* const* playback) noexcept {
  auto* core = get(playback);
  if (core == nullptr) {
    kLog.error("orvane_playback_next_frame: playback is null");
    return -2;
  }
  auto r = core->next_frame();
  if (r) return 1;
  // The end of the file arrives as an error value but is an ordinary finish, so it is picked out
  // before the logging.
  if (r.error().kind == rec::FrameReadErrorKind::EndOfFile) return 0;
  kLog.error("orvane_playback_next_frame: {}", r.error().debug_string());
  return -1;
}

// Returns the number of bytes serialized, -1 for a null handle or buffer, and 0 when serialization
// fails.
extern "C" int64_t orvane_playback_current_frame(OrvanePlayback* const* playback, uint8_t* buffer,
                                                 size_t capacity) noexcept {
  auto* core = get(playback);
  if (core == nullptr) {
    kLog.error("orvane_playback_current_frame: playback is null");
    return -1;
  }
  if (buffer == nullptr) {
    kLog.error("orvane_playback_current_frame: buffer is null");
    return -1;
  }
  auto n = core->current_frame().serialize_to_buffer(std::span<uint8_t>(buffer, capacity));
  if (!n) {
    kLog.error("orvane_playback_current_frame: {:#}", n.error());
    return 0;
  }
  return static_cast<int64_t>(*n);
}

extern "C" bool orvane_playback_current_frame_index(OrvanePlayback* const* playback,
                                                    uint64_t* index) noexcept {
  auto* core = get(playback);
  if (core == nullptr || index == nullptr) {
    // Both pointers share this message; when both are null, it names the playback.
    kLog.error("orvane_playback_current_frame_index: {} is null",
               core == nullptr ? "playback" : "index");
    return false;
  }
  *index = core->current_frame_index();
  return true;
}

extern "C" bool orvane_playback_current_frame_timestamp(OrvanePlayback* const* playback,
                                                        uint64_t* timestamp_ns) noexcept {
  auto* core = get(playback);
  if (core == nullptr || timestamp_ns == nullptr) {
    kLog.error("orvane_playback_current_frame_timestamp: {} is null",
               core == nullptr ? "playback" : "timestamp_ns");
    return false;
  }
  *timestamp_ns = core->current_frame_header().timestamp_ns();
  return true;
}

extern "C" bool orvane_playback_reset(OrvanePlayback* const* playback) noexcept {
  auto* core = get(playback);
  if (core == nullptr) {
    kLog.error("orvane_playback_reset: playback is null");
    return false;
  }
  if (auto r = core->rewind(); !r) {
    kLog.error("orvane_playback_reset: {:#}", r.error());
    return false;
  }
  return true;
}
