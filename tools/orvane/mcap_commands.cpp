/*
 * Writes MCAP files two ways: offline from recordings, and live while sensors run, each for one
 * sensor or for several. The export functions check their inputs, hand an options struct to the
 * exporter, use its callback both to show progress and to stop on an interrupt, then print a
 * summary. The live classes are made through start, fed as frames come, and closed with finish,
 * which returns the totals. Both pass the wall-clock time along with what they hand over, and
 * write diagnostics at most once a second.
 */
#include "mcap_commands.h"

#include <cctype>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "dds/point_cloud.h"
#include "export/mcap_export.h"
#include "export/mcap_fleet.h"
#include "terminal.h"

namespace orvane::cli {
namespace {

// The MCAP header's library.
constexpr const char* kMcapLibrary = "orvane " ORVANE_VERSION;

}  // namespace

bool is_mcap_format(std::string_view format) {
  std::string lower(format);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "mcap";
}

bool is_mcap_path(const std::filesystem::path& path) {
  // extension() keeps the dot and takes the last suffix only: run.MCAP matches, run.mcap.gz does
  // not, nor does a file named just .mcap, which has no extension.
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".mcap";
}

Result<void> run_export_mcap(const McapExportCommand& c) {
  std::error_code ec;
  // With an error_code, exists() does not throw; a path that cannot be examined is reported as
  // absent too.
  if (!std::filesystem::exists(c.file, ec)) return fail("{}: no such file", c.file.string());
  if (auto made = make_output_dir(c.out_dir); !made) return made;
  exporter::McapExportOptions o;
  o.ns = c.ns;
  o.frame_id = c.frame_id;
  if (c.config) {
    auto config = config::HalvexConfig::from_json(*c.config);
    if (!config) return fail("{:#}", config.error());
    o.config = std::move(*config);
  }
  o.valid_only = c.valid_only;
  o.first_frame = c.frames.first;
  o.end_frame = c.frames.end;
  o.replace = c.force;
  o.mcap.library = kMcapLibrary;
  o.mcap.zstd_level = c.zstd_level;
  // Frame logs count their frames up front for the bar; a capture's frames are not known.
  const uint64_t total = count_frame_records(c.file).value_or(0);
  // The range's end is exclusive and cut to what the file holds: 100 frames with a range from 20
  // to 50 plan 30. A first at or past the end plans 0, since the unsigned subtraction would
  // otherwise wrap.
  const uint64_t last = c.frames.end ? std::min(total, *c.frames.end) : total;
  const uint64_t planned = last > c.frames.first ? last - c.frames.first : 0;
  StatusLine progress;
  // The callback refers to locals of this function, so it may only run during export_mcap.
  // Returning false after an interrupt ends the export early, with the frames so far.
  o.on_frame = [&](uint64_t frames) {
    progress.show(planned > 0
                      ? fmt::format("export {}", progress_bar(frames, std::max(planned, frames)))
                      : fmt::format("export: {} frames", frames));
    return !interrupted();
  };
  const auto target = c.out_dir / (c.file.stem().string() + ".mcap");
  const auto started = std::chrono::steady_clock::now();
  auto done = exporter::export_mcap(c.file, target, o);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  progress.finish();
  if (!done) return suggest_force(fail(std::move(done.error())));
  // Time between the first and last stamp, so a single frame gives 0 s. Divided by the time taken
  // it gives the speed: 60 s exported in 3 s prints 20.0x.
  const double span_s = static_cast<double>(done->last_stamp_ns - done->first_stamp_ns) / 1e9;
  const auto& m = done->mcap;
  // Both ratios guard against a zero divisor and print 0 instead.
  std::printf(
      "Exported %llu frame%s (%llu points, %.1f s) to %s: %llu messages in %llu chunks, %llu "
      "bytes (%.3f of the %llu bytes of CDR messages, zstd level %d) in %.2f s (%.1fx real "
      "time)%s\n",
      static_cast<unsigned long long>(done->frames), done->frames == 1 ? "" : "s",
      static_cast<unsigned long long>(done->points), span_s, target.string().c_str(),
      static_cast<unsigned long long>(m.messages), static_cast<unsigned long long>(m.chunks),
      static_cast<unsigned long long>(m.file_bytes),
      m.message_bytes > 0 ? static_cast<double>(m.file_bytes) / static_cast<double>(m.message_bytes)
                          : 0.0,
      static_cast<unsigned long long>(m.message_bytes), c.zstd_level, took,
      took > 0 ? span_s / took : 0.0, done->stopped ? " (stopped: the frames so far)" : "");
  std::fflush(stdout);
  return {};
}

// files and configs pair up by index, and configs may not be shorter: at(k) throws
// std::out_of_range. Each pair is checked before the folder is made, so a bad input leaves no
// empty folder behind.
Result<void> run_export_mcap_fleet(const McapExportCommand& c,
                                   const std::vector<std::filesystem::path>& files,
                                   const std::vector<std::filesystem::path>& configs) {
  std::vector<exporter::McapFleetInput> inputs;
  for (std::size_t k = 0; k < files.size(); ++k) {
    std::error_code ec;
    if (!std::filesystem::exists(files[k], ec)) return fail("{}: no such file", files[k].string());
    auto config = config::HalvexConfig::from_json(configs.at(k));
    if (!config) return fail("{}: {:#}", configs[k].string(), config.error());
    inputs.push_back({files[k], std::move(*config)});
  }
  if (auto made = make_output_dir(c.out_dir); !made) return made;
  exporter::McapFleetExportOptions o;
  o.ns = c.ns;
  o.valid_only = c.valid_only;
  o.first_frame = c.frames.first;
  o.end_frame = c.frames.end;
  o.replace = c.force;
  o.mcap.library = kMcapLibrary;
  o.mcap.zstd_level = c.zstd_level;
  StatusLine progress;
  o.on_cloud = [&](uint64_t frames) {
    progress.show(fmt::format("export: {} frames of {} inputs", frames, files.size()));
    return !interrupted();
  };
  const auto target = c.out_dir / "fleet.mcap";
  const auto started = std::chrono::steady_clock::now();
  auto done = exporter::export_mcap_fleet(inputs, target, o);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  progress.finish();
  if (!done) return suggest_force(fail(std::move(done.error())));
  for (std::size_t k = 0; k < files.size(); ++k) {
    const auto& m = done->merge[k];
    std::printf(
        "Sensor %zu %s: %llu frames from %s, %llu merged, %llu late, %llu dropped, %llu "
        "clouds without it\n",
        k, inputs[k].config->frame_id.c_str(), static_cast<unsigned long long>(done->frames[k]),
        files[k].string().c_str(), static_cast<unsigned long long>(m.frames_merged),
        static_cast<unsigned long long>(m.frames_late),
        static_cast<unsigned long long>(m.frames_dropped),
        static_cast<unsigned long long>(m.merges_without));
  }
  const double span_s = static_cast<double>(done->last_stamp_ns - done->first_stamp_ns) / 1e9;
  const auto& m = done->mcap;
  std::printf(
      "Exported %llu merged clouds (%llu with all %zu sensors, %llu points, %.1f s) to %s: %llu "
      "messages in %llu chunks, %llu bytes (zstd level %d) in %.2f s%s\n",
      static_cast<unsigned long long>(done->clouds),
      static_cast<unsigned long long>(done->complete), files.size(),
      static_cast<unsigned long long>(done->points), span_s, target.string().c_str(),
      static_cast<unsigned long long>(m.messages), static_cast<unsigned long long>(m.chunks),
      static_cast<unsigned long long>(m.file_bytes), c.zstd_level, took,
      done->stopped ? " (stopped: the clouds so far)" : "");
  std::fflush(stdout);
  return {};
}

Result<std::unique_ptr<LiveMcapRecording>> LiveMcapRecording::start(
    const std::filesystem::path& path, const config::HalvexConfig& config) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // A failure to make the folder is not reported here; it shows when create cannot open the
    // file.
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  exporter::McapFrameOptions o;
  o.frame_id = config.frame_id;
  o.parent_frame_id = config.parent_frame_id;
  o.pose = config.pose;
  o.mcap.library = kMcapLibrary;
  auto recorder = exporter::McapRecorder::create(path, /*replace=*/false, std::move(o));
  if (!recorder) return fail("cannot record to {}: {:#}", path.string(), recorder.error());
  std::unique_ptr<LiveMcapRecording> r(new LiveMcapRecording());
  r->path_ = path;
  r->recorder_ = std::move(*recorder);
  return r;
}

// The time passed along is the host's wall clock at this call, not the timestamp in the frame's
// header.
void LiveMcapRecording::offer(const pipeline::SharedFrame& frame) {
  recorder_->offer(frame, dds::wall_clock_ns());
}

void LiveMcapRecording::tick(client::HalvexClientHandle& h, bool observer) {
  const auto now = std::chrono::steady_clock::now();
  // last_ starts at the clock's epoch, so the first call normally goes through; later ones return
  // until a full second has passed.
  if (now - last_ < std::chrono::seconds(1)) return;
  last_ = now;
  const auto stats = recorder_->stats();
  dds::ClientSnapshot s;
  s.raw = h.sensor_state_raw();
  s.state = h.sensor_state();
  s.sync = h.time_sync_state();
  // An observer's comms health is left unset rather than reported.
  if (!observer) s.comms = h.client().comms_health();
  s.drops = h.client().drops_report();
  s.frames_dropped = h.frames_dropped();
  // The recorder stands in for a publisher: frames written to the file count as published, and
  // those it dropped as publish failures.
  s.frames_published = stats.frames_written;
  s.publish_failures = stats.frames_dropped;
  s.seconds = std::chrono::duration<double>(now - started_).count();
  recorder_->offer_diagnostics(diagnostics_.update(s), dds::wall_clock_ns());
}

Result<exporter::McapRecorderStats> LiveMcapRecording::finish() { return recorder_->finish(); }

Result<std::unique_ptr<LiveFleetMcap>> LiveFleetMcap::start(
    const std::filesystem::path& path, const std::vector<config::HalvexConfig>& configs) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  exporter::McapFleetOptions o;
  for (const auto& c : configs) {
    // MotionConfig is default-constructed for every sensor, not taken from its configuration.
    o.sensors.push_back({c.frame_id, c.parent_frame_id, c.pose, config::MotionConfig{}});
  }
  o.mcap.library = kMcapLibrary;
  auto writer = exporter::McapFleetWriter::create(path, /*replace=*/false, std::move(o));
  if (!writer) return fail("cannot record to {}: {:#}", path.string(), writer.error());
  std::unique_ptr<LiveFleetMcap> r(new LiveFleetMcap());
  r->writer_ = std::move(*writer);
  r->configs_ = configs;
  for (const auto& c : configs) r->names_.push_back(c.frame_id);
  // take() keeps one diagnostics object per sensor between calls and indexes it, configs_ and
  // names_ by the fleet's client number, so the fleet must hold the same sensors in the same order
  // as configs.
  r->clients_.resize(configs.size());
  return r;
}

LiveFleetMcap::~LiveFleetMcap() = default;

// A null cloud still drains the clients and may write diagnostics, so this can also be called
// between merges.
Result<void> LiveFleetMcap::take(fleet::Fleet& f, const fleet::MergedCloud* cloud) {
  for (std::size_t k = 0; k < f.size(); ++k) {
    // Empties one client's queue before going to the next, sensor 0 first, so frames are grouped
    // by sensor and not ordered by time across them.
    while (auto frame = f.client(k).try_receive_frame()) {
      if (auto r = writer_->write_frame(k, **frame, dds::wall_clock_ns()); !r) {
        return fail("recording failed: {:#}", r.error());
      }
      ++summary_.frames;
    }
  }
  if (cloud != nullptr) {
    if (auto r = writer_->write_merged(*cloud, dds::wall_clock_ns()); !r) {
      return fail("recording failed: {:#}", r.error());
    }
    ++summary_.clouds;
    // The comparison adds 1 or 0: with three sources, a cloud in which two are present counts in
    // clouds but not as complete.
    complete_ += cloud->sensors_present() == cloud->sources.size();
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::seconds(1)) return {};
  last_ = now;
  std::vector<dds::DiagnosticStatus> statuses;
  const fleet::FleetStats stats = f.stats();
  std::vector<fleet::SensorMergeStats> merge;
  for (std::size_t k = 0; k < f.size(); ++k) {
    const client::HalvexClientHandle& h = f.client(k);
    dds::ClientSnapshot s;
    s.raw = h.sensor_state_raw();
    s.state = h.sensor_state();
    s.sync = h.time_sync_state();
    if (!configs_[k].observer_only) s.comms = h.client().comms_health();
    s.drops = h.client().drops_report();
    s.frames_dropped = h.frames_dropped();
    s.seconds = std::chrono::duration<double>(now - started_).count();
    for (auto& x : dds::for_sensor(clients_[k].update(s), names_[k])) statuses.push_back(x);
    merge.push_back(stats.sensors[k].merge);
  }
  dds::MergeSnapshot m;
  m.merges = stats.merges;
  m.clouds_published = summary_.clouds;
  m.clouds_complete = complete_;
  m.clouds_dropped = stats.clouds_dropped;
  m.frame_period_ns = stats.frame_period.count();
  m.max_wait_ns = stats.max_wait.count();
  for (auto& x : merge_.update(names_, merge, m)) statuses.push_back(std::move(x));
  if (auto r = writer_->write_diagnostics(statuses, dds::wall_clock_ns()); !r) {
    return fail("recording failed: {:#}", r.error());
  }
  return {};
}

Result<LiveFleetMcap::Summary> LiveFleetMcap::finish() {
  if (auto r = writer_->finish(); !r) return fail(std::move(r.error()));
  // Read after the writer has finished, so the size is not taken from a file still being written;
  // a failed finish returns no summary.
  summary_.bytes = writer_->stats().file_bytes;
  return summary_;
}

}  // namespace orvane::cli
