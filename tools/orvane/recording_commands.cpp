/*
 * Implements four subcommands that read recordings: a summary, a paced playback, an export to
 * point files and a render of one frame to PNG. Each register function binds command line values
 * to a shared argument block and returns a callback that fills an options struct and calls the
 * matching run function. Info, play and render open the file through open_recording() and pull
 * frames with next_frame() until end of file, passing over invalid frames. Export instead has
 * for_each_frame() push frames into a sink, which writes either a file per frame or one LAS file.
 * Long loops poll interrupted(), so Ctrl+C ends them between frames.
 */
#include "recording_commands.h"

#include "capture_commands.h"
#include "mcap_commands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "export/las_writer.h"
#include "recording/data_log.h"
#include "recording/playback.h"
#include "render.h"
#include "terminal.h"

namespace orvane::cli {
namespace {

using recording::FrameReadErrorKind;
using recording::OrvanePlaybackBase;

// Gives the path's text as it is; no quotation marks are added.
std::string quoted(const std::filesystem::path& p) { return p.string(); }

// "Frame 12 of x.orvn: ..." for a record that cannot be read.
Error frame_error(const std::filesystem::path& file, uint64_t position,
                  const recording::FrameReadError& e) {
  // The error's own text is preferred; when it is empty, the name of its kind stands in, so the
  // message still gives a reason.
  return Error::format("{}: frame {} cannot be read: {}", quoted(file), position,
                       e.text.empty() ? recording::name(e.kind) : e.text);
}

// For spans and rates only: at present-day epoch values a double resolves roughly a quarter of a
// microsecond, so the last nanosecond digits are lost. Use timestamp_text() where they matter.
double seconds_of(int64_t s, int32_t ns) { return static_cast<double>(s) + ns * 1e-9; }

// Works on the integers, so it stays exact. The nanoseconds are zero-padded to nine digits because
// they are a decimal fraction: 5 s and 42 ns give 5.000000042, where unpadded digits would read as
// 5.42.
std::string timestamp_text(int64_t s, int32_t ns) { return fmt::format("{}.{:09}", s, ns); }

std::string utc_text(uint64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r returns null when the year does not fit into tm; the raw count of seconds is shown
  // then.
  if (gmtime_r(&t, &tm) == nullptr) return fmt::format("{} s", seconds);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// An empty whole gives 0 instead of dividing by zero, so a frame without points prints as 0.0 %.
double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

// The checks before the open give a missing file and a directory their own short messages. They
// use the error_code overloads, so a failing lookup does not throw; one that cannot be completed
// also reads as "no such file".
Result<OrvanePlaybackBase> open_recording(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return fail("{}: no such file", quoted(file));
  if (std::filesystem::is_directory(file, ec)) {
    return fail("{}: is a directory, not a recording", quoted(file));
  }
  OrvanePlaybackBase playback(/*filter_points=*/false);
  if (auto r = playback.open_file(file); !r) {
    // The file reader's own errors already name the path.
    if (r.error().message().find(file.string()) != std::string::npos)
      return fail(std::move(r.error()));
    return fail("{}: {:#}", quoted(file), r.error());
  }
  return playback;
}

Result<recording::OrvaneRecorder> open_recorder(const std::filesystem::path& path) {
  // The largest frame the recorder accepts: far above a full frame of the sensor.
  constexpr uint64_t kRecorderBufferMb = 32;
  recording::RecorderConfig rc;
  rc.output_path = path;
  rc.buffer_size = kRecorderBufferMb * recording::kMegabyte;
  // A bare file name such as a.orvn has no parent path, so there is no folder to make. The outcome
  // in ec is not examined; only the result of create() decides whether this function fails.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  auto r = recording::OrvaneRecorder::create(rc);
  if (!r) return fail("cannot record to {}: {:#}", path.string(), r.error());
  return r;
}

Result<uint64_t> count_frame_records(const std::filesystem::path& file) {
  auto offsets = recording::scan_record_offsets(file);
  if (!offsets) return fail("{}: {:#}", quoted(file), offsets.error());
  return offsets->size();
}

// Reads the whole recording once, gathering totals, and prints only afterwards. Captures are
// handed to run_capture_info() before open_recording() is tried on them.
Result<void> run_info(const std::filesystem::path& file) {
  if (is_capture_file(file)) return run_capture_info(file);
  auto playback = open_recording(file);
  if (!playback) return fail(std::move(playback.error()));
  const auto& fh = playback->file_header();

  uint64_t frames = 0, points = 0, valid = 0, skipped = 0;
  // The minimum starts at the largest value so that the first frame replaces it. With no frames it
  // would stay there, which is why the point lines are printed only when frames > 0.
  size_t min_points = SIZE_MAX, max_points = 0;
  double first_t = 0, last_t = 0;
  std::optional<frame::OrvaneHeaderWrapper> first_header;
  std::optional<Error> stopped;
  for (uint64_t position = 0;; ++position) {
    auto r = playback->next_frame();
    // Three outcomes: end of file ends the loop normally, an invalid frame is counted and passed
    // over, and other errors end the loop but are kept in `stopped`. `continue` still advances
    // position, so a later error names the record's place in the file, skipped ones included.
    if (!r) {
      if (r.error().kind == FrameReadErrorKind::EndOfFile) break;
      if (r.error().kind == FrameReadErrorKind::InvalidFrame) {
        ++skipped;
        continue;
      }
      stopped = frame_error(file, position, r.error());
      break;
    }
    const auto& f = playback->current_frame();
    double t = seconds_of(f.header.timestamp_seconds, f.header.timestamp_nanoseconds);
    // Keyed on frames, not position: when the first records are skipped, the first readable frame
    // still sets the start time and the header shown for device and versions.
    if (frames == 0) {
      first_t = t;
      first_header = f.header;
    }
    last_t = t;
    ++frames;
    points += f.n_points();
    valid += f.n_valid_points();
    min_points = std::min(min_points, f.n_points());
    max_points = std::max(max_points, f.n_points());
  }

  std::string out;
  auto line = [&out](std::string_view label, const std::string& value) {
    out += fmt::format("{:<16}{}\n", label, value);
  };
  line("File:", quoted(file));
  line("Created:", fmt::format("{} ({}.{:09})", utc_text(fh.created_seconds), fh.created_seconds,
                               fh.created_nanoseconds));
  line("Written by:", fmt::format("API {}", recording::unpack_version(fh.api_version).to_string()));
  line("Frames:", skipped == 0
                      ? fmt::format("{}", frames)
                      : fmt::format("{} ({} records of another kind skipped)", frames, skipped));
  if (frames > 0) {
    double span = last_t - first_t;
    // The rate counts intervals, not frames: 11 frames spanning 1 s have 10 gaps and print 10.00
    // frames/s. It is left out for a single frame or a span that is not positive, which would
    // divide by zero or give a negative rate.
    line("Time span:",
         fmt::format("{:.3f} s ({:.3f} to {:.3f}){}", span, first_t, last_t,
                     frames > 1 && span > 0
                         ? fmt::format(", {:.2f} frames/s", static_cast<double>(frames - 1) / span)
                         : std::string()));
    line("Points:", fmt::format("{} total, {:.1f} per frame (min {}, max {})", points,
                                static_cast<double>(points) / static_cast<double>(frames),
                                min_points, max_points));
    line("Valid points:", fmt::format("{} ({:.1f} %)", valid, percent(valid, points)));
    line("Device:", first_header->device_id());
    line("Versions:",
         fmt::format("proto {}, API {}, firmware {}, HDL {}",
                     first_header->proto_version.to_string(), first_header->api_version.to_string(),
                     first_header->firmware_version.to_string(),
                     first_header->hdl_version.to_string()));
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  // Returned only after the summary is printed, so a recording damaged partway still shows what
  // was read up to that point.
  if (stopped) return fail(*stopped);
  return {};
}

// Pulls frames one by one, waits until each is due and hands it to on_frame. The schedule is tied
// to the first frame played in a pass rather than to the previous frame, so time spent in the
// handler does not add up: a late frame is followed by shorter waits until playback has caught up.
Result<PlaySummary> play_recording(const PlayOptions& options, const FrameHandler& on_frame,
                                   const std::function<void()>& on_wait) {
  // Written as a negated >= so that NaN, for which every ordered comparison is false, is rejected
  // together with negative rates. isfinite() turns away infinity.
  if (!(options.rate >= 0) || !std::isfinite(options.rate)) {
    return fail("--rate must be a number >= 0 (0 plays as fast as possible), got {}", options.rate);
  }
  auto playback = open_recording(options.file);
  if (!playback) return fail(std::move(playback.error()));

  using Clock = std::chrono::steady_clock;
  std::optional<std::pair<uint64_t, Clock::time_point>> pace;  // first frame's ns, its instant
  uint64_t position = 0, played_this_pass = 0;
  PlaySummary summary;
  while (!interrupted()) {
    auto r = playback->next_frame();
    if (!r) {
      auto kind = r.error().kind;
      if (kind == FrameReadErrorKind::InvalidFrame) {
        std::fprintf(stderr, "orvane: skipping frame %llu: %s\n",
                     static_cast<unsigned long long>(position), r.error().text.c_str());
        // A skipped frame still uses up its position, so the numbers the handler gets match places
        // in the file.
        ++position;
        continue;
      }
      if (kind != FrameReadErrorKind::EndOfFile) {
        return fail(frame_error(options.file, position, r.error()));
      }
      // Counted before the loop check, so a single run to the end without looping reports one
      // pass. Stopping partway through a pass adds nothing.
      ++summary.passes;
      if (!options.loop) break;
      // A pass without a single playable frame would loop forever.
      if (played_this_pass == 0) {
        return fail("{}: no playable frames to loop over", quoted(options.file));
      }
      if (auto w = playback->rewind(); !w) return fail("{}: {:#}", quoted(options.file), w.error());
      played_this_pass = 0;
      position = 0;
      // The next pass needs a new anchor. With the old one, its frames would carry time stamps
      // that were already due, and the second pass would run without pauses.
      pace.reset();
      continue;
    }
    uint64_t ts = playback->current_frame_header().timestamp_ns();
    // At rate 0 neither the clock nor the time stamps are used, and on_wait is not called.
    if (options.rate > 0) {
      if (!pace) {
        // The first frame of a pass is not delayed; it only fixes the anchor against which later
        // ones are timed.
        pace.emplace(ts, Clock::now());
      } else {
        // Time since the anchor, divided by the rate: at rate 2 a frame stamped 3 s after the
        // first is due 1.5 s after it. The unsigned difference is cast to signed so that a time
        // stamp earlier than the first becomes negative rather than huge; it is then clamped to 0,
        // making that frame due at once.
        double due_s =
            static_cast<double>(static_cast<int64_t>(ts - pace->first)) / 1e9 / options.rate;
        auto due = pace->second + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::max(0.0, due_s)));
        // Sleeps in slices of at most 50 ms so that Ctrl+C and on_wait are served during long
        // gaps. If the due time passes between the check and the sleep, the duration is negative
        // and sleep_for returns at once.
        while (Clock::now() < due && !interrupted()) {
          if (on_wait) on_wait();
          std::this_thread::sleep_for(
              std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
        }
        // Leaves before the counters and the handler, so a frame whose wait was cut short is
        // neither counted nor delivered.
        if (interrupted()) break;
      }
    }
    ++summary.frames;
    ++played_this_pass;
    // The handler gets this frame's position and the increment follows. A frame on which it
    // returns false is already included in the summary's count.
    if (!on_frame(playback->current_frame(), position++)) {
      summary.stopped = true;
      break;
    }
  }
  // Read separately from `stopped`, so both flags can be set when Ctrl+C arrives as the handler
  // asks to stop.
  summary.interrupted = interrupted();
  return summary;
}

// The handler always returns true, so playback ends at the end of the file, on Ctrl+C or on an
// error. Ctrl+C counts as success here, because the summary is not looked at.
Result<void> run_play(const PlayOptions& options) {
  auto played = play_recording(options, [](const frame::OrvaneFrameWrapper& f, uint64_t position) {
    std::printf("frame %6llu  index %8u  t %s  points %7zu  valid %7zu (%5.1f %%)  %s\n",
                static_cast<unsigned long long>(position), f.header.frame_index,
                timestamp_text(f.header.timestamp_seconds, f.header.timestamp_nanoseconds).c_str(),
                f.n_points(), f.n_valid_points(), percent(f.n_valid_points(), f.n_points()),
                f.device_id().c_str());
    // Flushed per frame so that the lines keep pace with playback even when the output goes to a
    // pipe, which is normally buffered in blocks.
    std::fflush(stdout);
    return true;
  });
  if (!played) return fail(std::move(played.error()));
  return {};
}

Result<FrameRange> parse_frame_range(std::string_view text) {
  // Accepts a plain decimal number that fills the whole text. Signs, spaces, trailing characters
  // as in "12x", empty text and values beyond 64 bits all give nullopt.
  auto number = [](std::string_view s) -> std::optional<uint64_t> {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto bad = [&] {
    return fail("invalid frame range '{}' (expected A:B, A:, :B or A; frames count from 0)", text);
  };
  FrameRange range;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    auto a = number(text);
    if (!a) return bad();
    // A single position becomes a half-open range of one frame: "7" gives 7 up to, but not
    // including, 8.
    return FrameRange{*a, *a + 1};
  }
  // Splits at the first colon. An empty side leaves its field at FrameRange's default, so ":"
  // alone is accepted; a second colon ends up in b_text and fails as a number.
  auto a_text = text.substr(0, colon), b_text = text.substr(colon + 1);
  if (!a_text.empty()) {
    auto a = number(a_text);
    if (!a) return bad();
    range.first = *a;
  }
  if (!b_text.empty()) {
    auto b = number(b_text);
    if (!b) return bad();
    range.end = *b;
  }
  // The end is exclusive, so "5:5" and "7:3" select nothing and are refused, while "3:5" selects
  // frames 3 and 4.
  if (range.end && *range.end <= range.first) {
    return fail("empty frame range '{}': the end must be greater than the start", text);
  }
  return range;
}

namespace {

// Where an export puts the frames it is handed, in order: a file per frame, or one file for all.
class ExportSink {
 public:
  // Virtual because the sink is owned and destroyed through a unique_ptr to this base.
  virtual ~ExportSink() = default;
  // Writes `f`; returns the points written.
  virtual Result<uint64_t> add(const frame::OrvaneFrameWrapper& f, uint64_t position) = 0;
  // After the last frame: completes what add() left open.
  virtual Result<void> finish() { return {}; }
};

// Names each file after the frame's position in the input, not after a running count: exporting
// 5:7 writes the files for 5 and 6, and a skipped frame leaves a gap in the numbers. Each file is
// complete when add() returns, so the inherited finish() has nothing to do.
class FilePerFrame final : public ExportSink {
 public:
  explicit FilePerFrame(const ExportOptions& o) : o_(o) {}
  Result<uint64_t> add(const frame::OrvaneFrameWrapper& f, uint64_t position) override {
    auto path = o_.out_dir / export_file_name(position, o_.format);
    if (auto w = suggest_force(export_frame(f, o_.format, path, o_.valid_only, o_.force)); !w) {
      return fail(std::move(w.error()));
    }
    // Repeats the rule that LAS drops invalid points even without valid_only, so that the total
    // matches the files: a frame of 1000 points with 800 valid counts as 800 for LAS, and as 1000
    // for PLY unless valid_only is set.
    const bool valid_only = o_.valid_only || o_.format == ExportFormat::Las;
    return valid_only ? f.n_valid_points() : f.n_points();
  }

 private:
  // A reference, not a copy: the options must outlive the sink. In run_export() they belong to the
  // caller, so they do.
  const ExportOptions& o_;
};

// Appends every frame to a single writer that it owns. The position is not used, as there is no
// file name to derive from it.
class OneLasFile final : public ExportSink {
 public:
  explicit OneLasFile(exporter::LasWriter writer) : writer_(std::move(writer)) {}
  Result<uint64_t> add(const frame::OrvaneFrameWrapper& f, uint64_t) override {
    // The writer keeps a running total, so the points this frame added are the difference between
    // the totals after and before.
    const uint64_t before = writer_.counts().points;
    if (auto r = writer_.add_frame(f); !r) return fail(std::move(r.error()));
    return writer_.counts().points - before;
  }
  Result<void> finish() override {
    auto done = writer_.finish();
    if (!done) return fail(std::move(done.error()));
    return {};
  }

 private:
  exporter::LasWriter writer_;
};

// Picks the sink and, for one file, creates its writer up front, so an unsuitable format or a
// refused output path ends the export before any frame is read.
Result<std::unique_ptr<ExportSink>> make_export_sink(const ExportOptions& o) {
  if (!o.one_file) return std::make_unique<FilePerFrame>(o);
  if (o.format != ExportFormat::Las) {
    return fail("--one-file writes LAS only; PLY, PCD and CSV are written one file per frame");
  }
  auto path = o.out_dir / export_single_file_name(o.file, o.format);
  auto writer = exporter::LasWriter::create(path, o.force, las_generating_software());
  // suggest_force() takes a Result, so the bare error is wrapped with fail() for the call and
  // taken out again afterwards.
  if (!writer) return fail(std::move(suggest_force(fail(std::move(writer.error()))).error()));
  return std::make_unique<OneLasFile>(std::move(*writer));
}

}  // namespace

std::string export_single_file_name(const std::filesystem::path& input, ExportFormat format) {
  // stem() drops the folder and only the last extension: runs/a.b.orvn gives a.b.las.
  return fmt::format("{}.{}", input.stem().string(), extension(format));
}

Result<void> make_output_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An existing folder is not an error for create_directories. The second test catches a path that
  // exists as something else without ec being set, and the message then has its own text because
  // ec has none.
  if (ec || !std::filesystem::is_directory(dir)) {
    return fail("cannot create output directory {}: {}", quoted(dir),
                ec ? ec.message() : "a file of that name exists");
  }
  return {};
}

// Order matters here: the output folder must exist before the sink is made, since that may create
// a file in it, and the sink must exist before frames are read.
Result<void> run_export(const ExportOptions& options) {
  std::error_code ec;
  if (!std::filesystem::exists(options.file, ec)) {
    return fail("{}: no such file", quoted(options.file));
  }
  if (auto made = make_output_dir(options.out_dir); !made) return made;
  auto sink = make_export_sink(options);
  if (!sink) return fail(std::move(sink.error()));

  // The frames this run will write, for the progress bar (a capture's are known only once
  // replayed: the bar then shows the frames written so far).
  const bool capture = exporter::is_capture_file(options.file);
  // A count that fails becomes 0 instead of ending the run: the bar then follows the frames
  // written, and for_each_frame() does its own reading.
  uint64_t total = capture ? 0 : count_frame_records(options.file).value_or(0);
  // Clips the range to the file: with 100 records, 90:200 gives last = 100 and planned = 10. A
  // start beyond the end, such as 150, gives 0; the comparison keeps the unsigned subtraction from
  // wrapping.
  uint64_t last = options.frames.end ? std::min(total, *options.frames.end) : total;
  uint64_t planned = last > options.frames.first ? last - options.frames.first : 0;

  const auto started = std::chrono::steady_clock::now();
  StatusLine progress;
  uint64_t written = 0, points = 0;
  auto read = exporter::for_each_frame(
      options.file,
      {.frames = options.frames,
       .capture_config = std::nullopt,
       .keep_going = [] { return !interrupted(); }},
      [&](const frame::OrvaneFrameWrapper& f, uint64_t position) -> Result<void> {
        auto n = (*sink)->add(f, position);
        // An error returned from here ends the reading and comes back through `read`, so a failed
        // write and a failed read share one path below.
        if (!n) return fail(std::move(n.error()));
        ++written;
        points += *n;
        // The larger of the two is the bar's total, so it is never below the frames done, even
        // when planned is 0 for a capture.
        progress.show(fmt::format("export {}", progress_bar(written, std::max(planned, written))));
        return {};
      });
  // Ends the status line before the summary or an error is printed.
  progress.finish();
  std::optional<Error> stopped;
  if (!read) {
    stopped = std::move(read.error());
  } else if (interrupted()) {
    stopped = Error("interrupted");
  } else if (written > 0) {
    // Completing the output can fail too, for instance when a LAS file is closed, and such a
    // failure is reported like one during the frames.
    if (auto r = (*sink)->finish(); !r) stopped = std::move(r.error());
  }
  // Taken after the sink's finish(), so the time and rate include completing the file.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("Exported %llu frame%s (%llu points) to %s as %s in %.2f s (%.1f frames/s)\n",
              static_cast<unsigned long long>(written), written == 1 ? "" : "s",
              static_cast<unsigned long long>(points),
              quoted(options.one_file
                         ? options.out_dir / export_single_file_name(options.file, options.format)
                         : options.out_dir)
                  .c_str(),
              std::string(extension(options.format)).c_str(), seconds,
              seconds > 0 ? static_cast<double>(written) / seconds : 0.0);
  std::fflush(stdout);
  // Must come before read->damage is looked at: when reading failed, `read` holds an error and no
  // value, and this return keeps it from being dereferenced.
  if (stopped) return fail(*stopped);
  // Here the reading itself succeeded, so the frames delivered have been written and finished; the
  // damage still makes the command fail.
  if (read->damage) return fail(std::move(*read->damage));
  if (written == 0) {
    if (capture) {
      return fail("no frames exported: the replay of {} gave no frame{}", quoted(options.file),
                  options.frames.first > 0 || options.frames.end ? " in the requested range" : "");
    }
    return fail(
        "no frames exported: {} holds {} frame{}{}", quoted(options.file), total,
        total == 1 ? "" : "s",
        options.frames.first > 0 || options.frames.end ? " outside the requested range" : "");
  }
  return {};
}

// Without --frame each readable frame replaces the previous choice, so the last one remains at end
// of file, and a read error anywhere fails the command. With --frame the loop stops at the match,
// and what follows it is not read.
Result<void> run_render(const RenderOptions& options) {
  auto playback = open_recording(options.file);
  if (!playback) return fail(std::move(playback.error()));
  std::optional<frame::OrvaneFrameWrapper> chosen;
  uint64_t position = 0, chosen_position = 0;
  for (;; ++position) {
    auto r = playback->next_frame();
    if (!r) {
      if (r.error().kind == FrameReadErrorKind::EndOfFile) break;
      if (r.error().kind == FrameReadErrorKind::InvalidFrame) continue;
      return fail(frame_error(options.file, position, r.error()));
    }
    if (!options.frame || *options.frame == position) {
      chosen = playback->current_frame();
      chosen_position = position;
      if (options.frame) break;
    }
  }
  if (!chosen) {
    if (options.frame) {
      return fail("{} has no frame {} (it holds {} frame{}; frames count from 0)",
                  quoted(options.file), *options.frame, position, position == 1 ? "" : "s");
    }
    return fail("{} holds no frames to render", quoted(options.file));
  }
  if (auto w = suggest_force(render_frame_png(*chosen, options.out, options.force)); !w) {
    return fail(std::move(w.error()));
  }
  std::printf("Rendered frame %llu (%zu points, %zu valid) to %s\n",
              static_cast<unsigned long long>(chosen_position), chosen->n_points(),
              chosen->n_valid_points(), quoted(options.out).c_str());
  return {};
}

Subcommand register_info(CLI::App& app) {
  // CLI11 keeps a reference to the variable and fills it while parsing, after this function has
  // returned. The shared pointer captured by the callback keeps it alive until the command runs;
  // the other register functions do the same.
  auto file = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand(
      "info",
      "Summarise a recording: frames, time span, point counts, valid share, device, versions");
  cmd->add_option("FILE", *file, "Recording (.orvn or .bin)")->required();
  return {cmd, [file] { return run_info(*file); }};
}

Subcommand register_play(CLI::App& app) {
  struct Args {
    PlayOptions options;
    std::string file;
  };
  auto a = std::make_shared<Args>();
  auto* cmd = app.add_subcommand("play", "Play a recording back, one line per frame");
  cmd->add_option("FILE", a->file, "Recording (.orvn or .bin)")->required();
  // Refuses negative rates while parsing; play_recording() checks again for callers that do not
  // come through the command line.
  cmd->add_option("--rate", a->options.rate, "Speed: 1 real time, 2 twice as fast, 0 no pacing")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  cmd->add_flag("--loop", a->options.loop, "Start over at the end (until Ctrl+C)");
  return {cmd, [a] {
            a->options.file = a->file;
            return run_play(a->options);
          }};
}

Subcommand register_export(CLI::App& app) {
  struct Args {
    ExportOptions options;
    std::vector<std::string> files, configs;
    std::string format, frames, out;
    std::string ns{dds::kDefaultNamespace};
    std::optional<std::string> frame_id;
    int zstd_level = exporter::kDefaultZstdLevel;
  };
  auto a = std::make_shared<Args>();
  auto* cmd = app.add_subcommand(
      "export",
      "Write each frame of a recording or a capture to its own file, OUT/frame_NNNNNN.<format> "
      "(NNNNNN: the frame's position in the input). PLY and PCD are binary with x y z first; "
      "CSV has a header line; LAS is LAS 1.4 (valid points, 0.1 mm steps, GPS time, radial "
      "velocity and SNR as extra bytes; --one-file for one file). MCAP writes the whole input as "
      "one ROS 2 bag OUT/<name>.mcap (NS/points, NS/diagnostics, NS/ego_velocity, /tf_static) "
      "that Foxglove and ros2 bag play open; several inputs (one per sensor, each with its "
      "--config in the same order) go into one bag OUT/fleet.mcap with each sensor's "
      "NS/FRAME_ID/points and ego_velocity, their merged clouds on NS/points and every pose on "
      "/tf_static");
  cmd->add_option("FILE", a->files,
                  "Recording (.orvn or .bin), or capture (.pcapng; replayed with the settings it "
                  "keeps, or --config's for mcap); mcap: several, one per sensor")
      ->required();
  cmd->add_option("--format", a->format, "Output format")
      ->required()
      ->check(CLI::IsMember({"ply", "pcd", "csv", "las", "mcap"}, CLI::ignore_case));
  cmd->add_option("--frames", a->frames,
                  "Frames A up to B-1 (A:B, A:, :B or a single A; counting from 0)")
      ->type_name("A:B");
  cmd->add_flag("--valid-only", a->options.valid_only,
                "Leave out invalid points (LAS always does: they have no position)");
  cmd->add_flag("--one-file", a->options.one_file,
                "LAS: all selected frames in one file, OUT/<FILE's name>.las (default: a file "
                "per frame)");
  cmd->add_option("--out", a->out, "Output folder (created if missing)")
      ->type_name("DIR")
      ->required();
  cmd->add_flag("--force", a->options.force,
                "Replace files of that name in the folder (default: an existing file is an "
                "error)");
  auto* ns = cmd->add_option("--namespace", a->ns, "mcap: ROS namespace of the topics")
                 ->type_name("NS")
                 ->capture_default_str();
  auto* frame_id = cmd->add_option("--frame-id", a->frame_id,
                                   "mcap: frame_id of the messages (default: the configuration's)")
                       ->type_name("ID");
  // A vector option would otherwise take every value that follows it. With extra arguments off,
  // each --config takes one file, so input files after it are still read as FILE.
  auto* config =
      cmd->add_option("--config", a->configs,
                      "mcap: client configuration (JSON) for the pose, frame_id and "
                      "parent_frame_id, and a capture's pipeline (default: the one a capture "
                      "keeps, else the defaults); with several inputs, one per input, in order")
          ->type_name("FILE")
          ->allow_extra_args(false);
  auto* level = cmd->add_option("--zstd-level", a->zstd_level,
                                "mcap: zstd level of the chunks, 1 (fastest) ... 19")
                    ->check(CLI::Range(1, 19))
                    ->capture_default_str();
  // Checks combinations that CLI11's checks on single options cannot, and fills out_dir, file,
  // frames and format. The command's action reads these fields, so this has to run first. The
  // captured option pointers belong to the app, which must still exist then.
  auto prepare = [a, ns, frame_id, config, level]() -> Result<void> {
    a->options.file = a->files.front();
    if (a->files.size() > 1 || a->configs.size() > 1) {
      if (!is_mcap_format(a->format)) return fail("several inputs apply to --format mcap only");
      // Inputs and configurations are paired by order, so the counts must be equal: two inputs
      // with one --config are refused, and so is one input with two.
      if (a->configs.size() != a->files.size()) {
        return fail(
            "with several inputs, give one --config per input in the same order (each names "
            "its sensor's frame_id and pose): {} inputs, {} --config",
            a->files.size(), a->configs.size());
      }
      if (frame_id->count() > 0) {
        return fail("--frame-id applies to one input only: each --config names its sensor");
      }
    }
    a->options.out_dir = a->out;
    if (!a->frames.empty()) {
      auto range = parse_frame_range(a->frames);
      if (!range) return fail(std::move(range.error()));
      a->options.frames = *range;
    }
    // Returns before the checks below, which reject the mcap options, and before the format is
    // parsed. options.format keeps its default then, and the mcap path does not read it.
    if (is_mcap_format(a->format)) return {};
    for (const auto* o : {ns, frame_id, config, level}) {
      // count() tells whether the user gave the option. The value would not do, because
      // --namespace and --zstd-level have defaults and are never empty.
      if (o->count() > 0) return fail("{} applies to --format mcap only", o->get_name());
    }
    // Dereferenced without a test: --format admits only the listed names, and mcap has already
    // returned. A name added to that list must also be known to parse_export_format().
    a->options.format = *parse_export_format(a->format);
    return {};
  };
  Subcommand sub(cmd, [a] {
    if (!is_mcap_format(a->format)) return run_export(a->options);
    // Filled by position, so the order here must follow the fields of McapExportCommand.
    McapExportCommand c{a->options.file,       a->options.out_dir, a->options.frames,
                        a->options.valid_only, a->options.force,   a->ns,
                        a->frame_id,           std::nullopt};
    if (!a->configs.empty()) c.config = a->configs.front();
    c.zstd_level = a->zstd_level;
    if (a->files.size() == 1) return run_export_mcap(c);
    // Both lists keep the order of the command line, so entry i of one belongs to entry i of the
    // other; prepare has made sure that they are equally long.
    std::vector<std::filesystem::path> files(a->files.begin(), a->files.end());
    std::vector<std::filesystem::path> configs(a->configs.begin(), a->configs.end());
    return run_export_mcap_fleet(c, files, configs);
  });
  sub.prepare = std::move(prepare);
  return sub;
}

Subcommand register_render(CLI::App& app) {
  struct Args {
    RenderOptions options;
    std::string file, out;
  };
  auto a = std::make_shared<Args>();
  auto* cmd = app.add_subcommand(
      "render",
      "Render one frame to a PNG: bird's-eye view coloured by radial velocity (white at 0) "
      "beside a range image, with a legend of the scales");
  cmd->add_option("FILE", a->file, "Recording (.orvn or .bin)")->required();
  // Bound to an optional, which stays empty unless the flag is given; run_render() can thus tell
  // frame 0 from no choice.
  cmd->add_option("--frame", a->options.frame, "Frame position, from 0 (default: the last)")
      ->type_name("N");
  cmd->add_option("--out", a->out, "PNG file to write")->type_name("PNG")->required();
  cmd->add_flag("--force", a->options.force,
                "Replace the file if it exists (default: an existing file is an error)");
  return {cmd, [a] {
            a->options.file = a->file;
            a->options.out = a->out;
            return run_render(a->options);
          }};
}

}  // namespace orvane::cli
