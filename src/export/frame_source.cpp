/*
 * Hands the selected frames of a file to a visitor, choosing the reader by the file's first four
 * bytes. A recording is pulled frame by frame in a loop, while a capture is replayed and pushes
 * its frames into a callback. Both paths number positions from 0, let keep_going end the reading
 * early and give back one summary.
 */
#include "export/frame_source.h"

#include <fstream>
#include <system_error>
#include <utility>

#include "client/capture_replay.h"
#include "recording/playback.h"

namespace orvane::exporter {
namespace {

Result<FrameSourceSummary> recording_frames(const std::filesystem::path& file,
                                            const FrameSourceOptions& options,
                                            const FrameVisitor& visitor) {
  recording::OrvanePlaybackBase playback(/*filter_points=*/false);
  if (auto r = playback.open_file(file); !r) {
    // The file reader's own errors already name the path.
    if (r.error().message().find(file.string()) != std::string::npos)
      return fail(std::move(r.error()));
    return fail("{}: {:#}", file.string(), r.error());
  }
  FrameSourceSummary summary;
  // A skipped record still uses up a position: if record 1 holds an invalid frame, the visitor
  // gets positions 0 and 2.
  for (uint64_t position = 0;; ++position) {
    // Tested before keep_going and before the read, so a finished range is not reported as stopped
    // and nothing past it can fail.
    if (options.frames.end && position >= *options.frames.end) break;
    if (options.keep_going && !options.keep_going()) {
      summary.stopped = true;
      break;
    }
    auto r = playback.next_frame();
    if (!r) {
      if (r.error().kind == recording::FrameReadErrorKind::EndOfFile) break;
      if (r.error().kind == recording::FrameReadErrorKind::InvalidFrame) {
        ++summary.skipped_records;
        continue;
      }
      return fail("{}: frame {} cannot be read: {}", file.string(), position,
                  r.error().text.empty() ? recording::name(r.error().kind) : r.error().text);
    }
    // Frames ahead of the range are read too, so an unreadable one there still fails the call.
    if (!options.frames.contains(position)) continue;
    if (auto v = visitor(playback.current_frame(), position); !v) return fail(std::move(v.error()));
    ++summary.frames;
  }
  return summary;
}

Result<FrameSourceSummary> capture_frames(const std::filesystem::path& file,
                                          const FrameSourceOptions& options,
                                          const FrameVisitor& visitor) {
  config::HalvexConfig config;
  if (options.capture_config) {
    config = *options.capture_config;
  } else {
    auto kept = client::capture_config(file);
    if (!kept) return fail(std::move(kept.error()));
    config = std::move(*kept);
  }
  if (auto valid = config.validate(); !valid) {
    return fail("{}: invalid configuration for the replay: {:#}", file.string(), valid.error());
  }
  FrameSourceSummary summary;
  summary.capture = true;
  // The frame callback can answer only true or false, so the visitor's error waits here until the
  // replay has returned.
  std::optional<Error> error;
  uint64_t position = 0;
  auto replayed = client::replay_capture(
      file, config, {.rate = 0},
      [&](const pipeline::SharedFrame& f) {
        const uint64_t at = position++;
        // Matters for a range ending at 0, where the first frame must already be refused.
        if (options.frames.end && at >= *options.frames.end) return false;
        if (!options.frames.contains(at)) return true;
        if (auto v = visitor(*f, at); !v) {
          error = std::move(v.error());
          return false;
        }
        ++summary.frames;
        // Ends the replay with the last wanted frame: with end = 3, the frame at 2 has raised
        // position to 3, so no fourth frame is awaited.
        return !options.frames.end || position < *options.frames.end;
      },
      [&] {
        if (!options.keep_going || options.keep_going()) return true;
        summary.stopped = true;
        return false;
      });
  if (!replayed) return fail(std::move(replayed.error()));
  if (error) return fail(std::move(*error));
  summary.damage = std::move(replayed->damage);
  return summary;
}

}  // namespace

bool is_capture_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  uint8_t magic[4] = {};
  if (!in.read(reinterpret_cast<char*>(magic), 4)) return false;
  // Built low byte first, so D4 C3 B2 A1 gives 0xA1B2C3D4 at once; A1 B2 C3 D4 gives 0xD4C3B2A1
  // and matches after the swap, which covers files written in either byte order.
  const uint32_t m = uint32_t{magic[0]} | uint32_t{magic[1]} << 8 | uint32_t{magic[2]} << 16 |
                     uint32_t{magic[3]} << 24;
  for (uint32_t known : {0x0A0D0D0Au, 0xA1B2C3D4u, 0xA1B23C4Du}) {
    if (m == known || __builtin_bswap32(m) == known) return true;
  }
  return false;
}

Result<FrameSourceSummary> for_each_frame(const std::filesystem::path& input,
                                          const FrameSourceOptions& options,
                                          const FrameVisitor& visitor) {
  std::error_code ec;
  if (!std::filesystem::exists(input, ec)) return fail("{}: no such file", input.string());
  if (std::filesystem::is_directory(input, ec)) {
    return fail("{}: is a directory, not a recording", input.string());
  }
  if (is_capture_file(input)) return capture_frames(input, options, visitor);
  return recording_frames(input, options, visitor);
}

}  // namespace orvane::exporter
