/*
 * Loads a configuration from a JSON file and checks it as a whole. Reading, parsing and validation
 * run in that order and the first failure ends the load, so a caller gets either a validated
 * configuration or an error. The steps sit in a helper with several exits, which lets its one
 * caller log whichever failure comes back.
 */
#include "config/halvex_config.h"

#include "support/files.h"
#include "support/logging.h"

namespace orvane::config {
namespace {

constinit log::Logger kLog("halvex_client::halvex_config");

Result<HalvexConfig> load(const std::filesystem::path& path) {
  auto text = with_context(read_text_file(path),
                           fmt::format("Failed to read config file: {}", path.string()));
  if (!text) return fail(std::move(text.error()));
  auto config = with_context(HalvexConfig::parse_json(*text),
                             fmt::format("Failed to parse config file: {}", path.string()));
  if (!config) return config;
  // Validation errors are passed on without the file path, unlike read and parse errors.
  if (auto valid = config->validate(); !valid) return fail(std::move(valid.error()));
  return config;
}

}  // namespace

Result<HalvexConfig> HalvexConfig::from_json(const std::filesystem::path& path) {
  auto config = load(path);
  if (!config) kLog.error("{:#}", config.error());
  return config;
}

// Stops at the first failing section, so an error reports one problem at a time.
Result<void> HalvexConfig::validate() const {
  if (auto r = receiver.validate(); !r) return r;
  if (auto r = dsp.validate(); !r) return r;
  if (auto r = rd_outlier.validate(); !r) return r;
  if (auto r = spatial_filter.validate(); !r) return r;
  if (auto r = elevation_interp.validate(); !r) return r;
  if (auto r = motion.validate(); !r) return r;
  if (auto r = sdl.validate(); !r) return r;
  if (auto r = pose.validate(); !r) return r;
  if (auto r = validate_frame_id("frame_id", frame_id); !r) return r;
  if (auto r = validate_frame_id("parent_frame_id", parent_frame_id); !r) return r;
  if (frame_id == parent_frame_id) {
    return fail("frame_id and parent_frame_id must differ, both are \"{}\"", frame_id);
  }
  // Only a warning, and reached only once the rules above have passed, so a rejected configuration
  // does not log it.
  if (observer_only && receiver.use_msg_timestamp) {
    kLog.warn(
        "observer_only with receiver.use_msg_timestamp on — frame timestamps come from the FPGA "
        "clock, which is only host-aligned while a primary (non-observer) client runs time-sync. "
        "Run a primary client alongside, or turn off use_msg_timestamp to stamp on the host.");
  }
  return {};
}

}  // namespace orvane::config
