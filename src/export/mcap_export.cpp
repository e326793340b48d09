#include "export/mcap_export.h"

#include <algorithm>

#include "capture/pcapng.h"
#include "client/capture_replay.h"
#include "recording/playback.h"

namespace orvane::exports {
namespace {

constexpr int64_t kDiagnosticsPeriodNs = 1'000'000'000;

int64_t stamp_ns(const frame::OrvaneFrameWrapper& f) {
  return f.header.timestamp_seconds * 1'000'000'000 + f.header.timestamp_nanoseconds;
}

// Writes frames in range and the diagnostics between them.
class Exporter {
 public:
  Exporter(const std::filesystem::path& source, McapFrameWriter& writer,
           const McapExportOptions& options)
      : source_(source.string()), writer_(writer), options_(options) {}

  // False once the export is to stop (range passed, a failure, or the caller).
  bool take(const frame::OrvaneFrameWrapper& f) {
    const uint64_t position = position_++;
    if (position < options_.first_frame) return true;
    if (options_.end_frame && position >= *options_.end_frame) return false;
    // Never before the previous frame's: frames keep their order in log time.
    const int64_t log_ns = std::max(frame_end_ns(f), last_log_ns_);
    last_log_ns_ = log_ns;
    if (auto r = writer_.write_frame(f, log_ns); !r) {
      error_ = std::move(r.error());
      return false;
    }
    ++summary_.frames;
    summary_.points += options_.valid_only ? f.n_valid_points() : f.n_points();
    if (summary_.frames == 1) summary_.first_stamp_ns = stamp_ns(f);
    summary_.last_stamp_ns = stamp_ns(f);
    if (summary_.frames == 1 || log_ns - last_diagnostics_ns_ >= kDiagnosticsPeriodNs) {
      last_diagnostics_ns_ = log_ns;
      auto status = dds::export_status(source_, f.device_id(), summary_.frames);
      if (auto r = writer_.write_diagnostics({status}, log_ns); !r) {
        error_ = std::move(r.error());
        return false;
      }
    }
    if (options_.on_frame && !options_.on_frame(summary_.frames)) {
      summary_.stopped = true;
      return false;
    }
    return true;
  }

  McapExportSummary summary_;
  std::optional<Error> error_;

 private:
  std::string source_;
  McapFrameWriter& writer_;
  const McapExportOptions& options_;
  uint64_t position_ = 0;
  int64_t last_diagnostics_ns_ = 0, last_log_ns_ = 0;
};

}  // namespace

int64_t frame_end_ns(const frame::OrvaneFrameWrapper& frame) {
  uint32_t last = 0;
  for (const auto& p : frame.points) last = std::max(last, p.nanosecs_since_frame);
  return stamp_ns(frame) + last;
}

Result<McapExportSummary> export_mcap(const std::filesystem::path& source,
                                      const std::filesystem::path& target,
                                      const McapExportOptions& options) {
  const bool is_capture = capture::CaptureReader::open(source.string()).has_value();
  config::HalvexConfig config;
  if (options.config) {
    config = *options.config;
  } else if (is_capture) {
    auto kept = client::capture_config(source);
    if (!kept) return fail(std::move(kept.error()));
    config = std::move(*kept);
  }
  McapFrameOptions frame_options;
  frame_options.ns = options.ns;
  frame_options.frame_id = options.frame_id.value_or(config.frame_id);
  frame_options.parent_frame_id = config.parent_frame_id;
  frame_options.pose = config.pose;
  frame_options.valid_only = options.valid_only;
  frame_options.mcap = options.mcap;

  std::optional<recording::OrvanePlaybackBase> playback;
  if (!is_capture) {
    playback.emplace(/*filter_points=*/false);
    if (auto r = playback->open_file(source); !r)
      return fail("{}: {:#}", source.string(), r.error());
  }
  auto writer = McapFrameWriter::create(target, options.replace, std::move(frame_options));
  if (!writer) return fail(std::move(writer.error()));
  Exporter exporter(source, **writer, options);

  if (is_capture) {
    config.frame_assembler.filter_invalid_points = false;
    auto replayed = client::replay_capture(
        source, config, {}, [&](const pipeline::SharedFrame& f) { return exporter.take(*f); });
    if (!replayed) return fail(std::move(replayed.error()));
    if (replayed->damage && !exporter.error_) return fail(std::move(*replayed->damage));
  } else {
    for (;;) {
      auto r = playback->next_frame();
      if (!r) {
        if (r.error().kind == recording::FrameReadErrorKind::EndOfFile) break;
        if (r.error().kind == recording::FrameReadErrorKind::InvalidFrame) {
          ++exporter.summary_.skipped;
          continue;
        }
        return fail("{}: a frame cannot be read: {}", source.string(),
                    r.error().text.empty() ? recording::name(r.error().kind) : r.error().text);
      }
      if (!exporter.take(playback->current_frame())) break;
    }
  }
  if (exporter.error_) return fail(std::move(*exporter.error_));
  if (exporter.summary_.frames == 0) {
    return fail("no frames exported: {} holds no frame{}", source.string(),
                options.first_frame > 0 || options.end_frame ? " in the requested range" : "");
  }
  if (auto r = (*writer)->finish(); !r) return fail(std::move(r.error()));
  McapExportSummary summary = std::move(exporter.summary_);
  summary.path = target;
  summary.mcap = (*writer)->stats();
  return summary;
}

}  // namespace orvane::exports
