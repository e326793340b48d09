// The orvane subcommands that work on recordings: info, play, export, render.
//
// Each prints its results on standard output and returns an error (one line, printed by main)
// for anything that stops it: a missing or foreign file, a damaged record, an unwritable output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "export/frame_source.h"
#include "frame/frame.h"
#include "frame_export.h"
#include "recording/playback.h"
#include "recording/recorder.h"
#include "subcommand.h"
#include "support/error.h"

namespace orvane::cli {

// Opens a recording for reading (points unfiltered), with errors that name the file once.
Result<recording::OrvanePlaybackBase> open_recording(const std::filesystem::path& file);

// A recorder of frames to `path` (.orvn or .bin; its folder made if missing) with the tool's
// frame buffer size.
Result<recording::OrvaneRecorder> open_recorder(const std::filesystem::path& path);

// Frames, time span, point counts, valid share, device and versions of a recording.
Result<void> run_info(const std::filesystem::path& file);

struct PlayOptions {
  std::filesystem::path file;
  double rate = 1.0;  // 1 = real time, 0 = as fast as possible
  bool loop = false;
};
// One line per frame, paced by the frames' time stamps; stops on Ctrl+C.
Result<void> run_play(const PlayOptions& options);

// Called with each frame and its position in the pass (0 = the recording's first frame); false
// stops the playback.
using FrameHandler = std::function<bool(const frame::OrvaneFrameWrapper&, uint64_t position)>;
struct PlaySummary {
  uint64_t frames = 0;       // handed to the handler, every pass together
  uint64_t passes = 0;       // complete passes through the file
  bool stopped = false;      // the handler asked to stop
  bool interrupted = false;  // Ctrl+C
};
// Plays a recording through `on_frame`: paced by the frames' time stamps at `rate` (0: as fast
// as possible), starting over at the end with `loop`, until the end, Ctrl+C or the handler's
// stop. A damaged frame is skipped with a message on standard error. While it waits for a
// frame's time it calls `on_wait` (when given) at least every 50 ms.
Result<PlaySummary> play_recording(const PlayOptions& options, const FrameHandler& on_frame,
                                   const std::function<void()>& on_wait = {});

// A half-open range of frame positions (0 = the recording's first frame).
using FrameRange = exporter::FrameRange;
// "A:B", "A:", ":B" or "A" (a single frame).
Result<FrameRange> parse_frame_range(std::string_view text);

struct ExportOptions {
  std::filesystem::path file;
  ExportFormat format = ExportFormat::Ply;
  FrameRange frames;
  bool valid_only = false;
  std::filesystem::path out_dir;
  bool force = false;     // replace files of an earlier export
  bool one_file = false;  // LAS: every selected frame in OUT/<FILE's stem>.las
};
// Exports the frames of a recording, or of a capture replayed as fast as possible with the
// configuration it keeps: one file per frame, named export_file_name(position), or with
// `one_file` (LAS only) one file for them all, export_single_file_name(). A progress bar on a
// terminal; the summary line ends with the time taken and the frames written per second.
Result<void> run_export(const ExportOptions& options);

// Makes an export's output folder (and its parents) unless it exists; fails when it cannot, or
// when a file has that name.
Result<void> make_output_dir(const std::filesystem::path& dir);

// "demo.las" for demo.orvn: the file of an export of all frames into one file.
std::string export_single_file_name(const std::filesystem::path& input, ExportFormat format);

struct RenderOptions {
  std::filesystem::path file;
  std::optional<uint64_t> frame;  // position; absent: the last frame
  std::filesystem::path out;
  bool force = false;  // replace an existing file
};
Result<void> run_render(const RenderOptions& options);

// Frame records in a data log, counted from their headers without parsing the messages (a
// damaged tail ends the count). Used for progress bars.
Result<uint64_t> count_frame_records(const std::filesystem::path& file);

Subcommand register_info(CLI::App& app);
Subcommand register_play(CLI::App& app);
Subcommand register_export(CLI::App& app);
Subcommand register_render(CLI::App& app);

}  // namespace orvane::cli
