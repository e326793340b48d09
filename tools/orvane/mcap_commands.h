// MCAP from the orvane tool: `orvane export FILE --format mcap` (a frame log or a capture as
// one ROS 2 bag) and the MCAP recording of `orvane stream --record FILE.mcap`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/halvex_client_handle.h"
#include "config/halvex_config.h"
#include "dds/diagnostics.h"
#include "export/mcap_fleet.h"
#include "export/mcap_recorder.h"
#include "fleet/fleet.h"
#include "recording_commands.h"
#include "support/error.h"

namespace orvane::cli {

struct McapExportCommand {
  std::filesystem::path file;
  std::filesystem::path out_dir;
  FrameRange frames;
  bool valid_only = false;
  bool force = false;
  std::string ns;
  std::optional<std::string> frame_id;
  std::optional<std::filesystem::path> config;  // pose and frame names (and a capture's pipeline)
  int zstd_level = exporter::kDefaultZstdLevel;
};
// Writes OUT/<file's stem>.mcap with a progress bar on a terminal.
Result<void> run_export_mcap(const McapExportCommand& command);

// Several inputs, one per sensor with its configuration (same order), into OUT/fleet.mcap:
// each sensor's topics, the merged clouds and /tf_static (export/mcap_fleet.h). `command`
// gives the folder, range, namespace and options; its file and config are not used.
Result<void> run_export_mcap_fleet(const McapExportCommand& command,
                                   const std::vector<std::filesystem::path>& files,
                                   const std::vector<std::filesystem::path>& configs);

// Whether --format names MCAP (any case).
bool is_mcap_format(std::string_view format);

// Whether a recording path names an MCAP file (by its extension, any case).
bool is_mcap_path(const std::filesystem::path& path);

// A live MCAP recording of the client's frames, with the publisher's diagnostics once a second.
class LiveMcapRecording {
 public:
  // The file is never overwritten; its folder is made if missing.
  static Result<std::unique_ptr<LiveMcapRecording>> start(const std::filesystem::path& path,
                                                          const config::HalvexConfig& config);
  void offer(const pipeline::SharedFrame& frame);
  // A DiagnosticArray when a second has passed since the last.
  void tick(client::HalvexClientHandle& h, bool observer);
  Result<exporter::McapRecorderStats> finish();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<exporter::McapRecorder> recorder_;
  dds::ClientDiagnostics diagnostics_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now(), last_{};
};

// A live MCAP recording of several sensors (export/mcap_fleet.h): each sensor's frames, the
// merged clouds, every pose on /tf_static, and a DiagnosticArray a second with every sensor's
// health and the merge's counters. Written on the caller's thread as the clouds come.
class LiveFleetMcap {
 public:
  struct Summary {
    uint64_t clouds = 0, frames = 0, bytes = 0;
  };
  // The file is never overwritten; its folder is made if missing.
  static Result<std::unique_ptr<LiveFleetMcap>> start(
      const std::filesystem::path& path, const std::vector<config::HalvexConfig>& configs);
  ~LiveFleetMcap();
  // Writes every frame the fleet's clients hold for their callers, then `cloud` (when given),
  // then the diagnostics when a second has passed.
  Result<void> take(fleet::Fleet& fleet, const fleet::MergedCloud* cloud);
  Result<Summary> finish();

 private:
  LiveFleetMcap() = default;
  std::unique_ptr<exporter::McapFleetWriter> writer_;
  std::vector<config::HalvexConfig> configs_;
  std::vector<std::string> names_;
  std::vector<dds::ClientDiagnostics> clients_;
  dds::MergeDiagnostics merge_;
  Summary summary_;
  uint64_t complete_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now(), last_{};
};

}  // namespace orvane::cli
