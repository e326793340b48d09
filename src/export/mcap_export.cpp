/*
 * Exports one recording to one MCAP file on the caller's thread. export_mcap settles the
 * configuration, creates the writer and has for_each_frame push the source's frames through
 * Exporter::take, which writes each one, keeps the totals and adds diagnostics when due. take and
 * the reading loop share summary_: its stopped flag ends the reading without an error. finish()
 * comes last, once read errors, damage and an empty range are ruled out.
 */
#include "export/mcap_export.h"

#include <algorithm>

#include "client/capture_replay.h"
#include "export/frame_source.h"

namespace orvane::exporter {
namespace {

constexpr int64_t kDiagnosticsPeriodNs = 1'000'000'000;

int64_t stamp_ns(const frame::OrvaneFrameWrapper& f) {
  return f.header.timestamp_seconds * 1'000'000'000 + f.header.timestamp_nanoseconds;
}

// Writes each frame and the diagnostics between them.
class Exporter {
 public:
  // Keeps references to the writer and the options, so both must outlive the exporter.
  Exporter(const std::filesystem::path& source, McapFrameWriter& writer,
           const McapExportOptions& options)
      : source_(source.string()), writer_(writer), options_(options) {}

  Result<void> take(const frame::OrvaneFrameWrapper& f) {
    // Never before the previous frame's: frames keep their order in log time.
    const int64_t log_ns = std::max(frame_end_ns(f), last_log_ns_);
    // With the last log time at 500, a frame ending at 480 is logged at 500 as well.
    last_log_ns_ = log_ns;
    if (auto r = writer_.write_frame(f, log_ns); !r) return fail(std::move(r.error()));
    ++summary_.frames;
    summary_.points += options_.valid_only ? f.n_valid_points() : f.n_points();
    if (summary_.frames == 1) summary_.first_stamp_ns = stamp_ns(f);
    summary_.last_stamp_ns = stamp_ns(f);
    // The period counts from the last status written, not from a fixed grid: frames logged at
    // 10.0, 10.7, 11.4 and 12.1 s give statuses at 10.0 and 11.4 s.
    if (summary_.frames == 1 || log_ns - last_diagnostics_ns_ >= kDiagnosticsPeriodNs) {
      last_diagnostics_ns_ = log_ns;
      auto status = dds::export_status(source_, f.device_id(), summary_.frames);
      if (auto r = writer_.write_diagnostics({status}, log_ns); !r) {
        return fail(std::move(r.error()));
      }
    }
    // Stopping is no failure: take still succeeds, so the frames written so far reach finish().
    if (options_.on_frame && !options_.on_frame(summary_.frames)) summary_.stopped = true;
    return {};
  }

  McapExportSummary summary_;

 private:
  std::string source_;
  McapFrameWriter& writer_;
  const McapExportOptions& options_;
  int64_t last_diagnostics_ns_ = 0, last_log_ns_ = 0;
};

}  // namespace

int64_t frame_end_ns(const frame::OrvaneFrameWrapper& frame) {
  uint32_t last = 0;
  // The scan does not rely on the points being in time order: offsets 30, 90 and 60 on a stamp of
  // 2'000 give 2'090. A frame without points ends at its stamp.
  for (const auto& p : frame.points) last = std::max(last, p.nanosecs_since_frame);
  return stamp_ns(frame) + last;
}

Result<McapExportSummary> export_mcap(const std::filesystem::path& source,
                                      const std::filesystem::path& target,
                                      const McapExportOptions& options) {
  const bool is_capture = is_capture_file(source);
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
  if (options.ego_motion && config.motion.enabled)
    frame_options.motion = config.motion;
  else
    frame_options.motion.reset();
  frame_options.motion_fields = options.motion_fields;
  frame_options.mcap = options.mcap;

  // Without finish() the writer leaves nothing behind: a source that fails to read, before or
  // after frames, writes no file.
  auto writer = McapFrameWriter::create(target, options.replace, std::move(frame_options));
  if (!writer) return fail(std::move(writer.error()));
  Exporter exporter(source, **writer, options);
  FrameSourceOptions frames;
  frames.frames = {options.first_frame, options.end_frame};
  if (is_capture) {
    // Every point, as the publisher sends it: full frames stay organised clouds.
    config.frame_assembler.filter_invalid_points = false;
    frames.capture_config = config;
  }
  frames.keep_going = [&] { return !exporter.summary_.stopped; };
  auto read = for_each_frame(source, frames, [&](const frame::OrvaneFrameWrapper& f, uint64_t) {
    return exporter.take(f);
  });
  if (!read) return fail(std::move(read.error()));
  // Damage comes inside a result that otherwise counts as read, so it needs a test of its own;
  // without it a partly read source would still yield a finished file.
  if (read->damage) return fail(std::move(*read->damage));
  if (exporter.summary_.frames == 0) {
    return fail("no frames exported: {} holds no frame{}", source.string(),
                options.first_frame > 0 || options.end_frame ? " in the requested range" : "");
  }
  if (auto r = (*writer)->finish(); !r) return fail(std::move(r.error()));
  McapExportSummary summary = std::move(exporter.summary_);
  summary.skipped = read->skipped_records;
  summary.path = target;
  summary.mcap = (*writer)->stats();
  return summary;
}

}  // namespace orvane::exporter
