// The account a capture keeps of itself: which program wrote it and when, the sensor as its
// heartbeats described it when the capture started (identity, firmware, SDL settings,
// calibration and mirror parameters) and the client configuration in effect. Stored as one JSON
// text in the comment of every file's section header, so the capture replays with the settings
// it was taken with and `orvane info` can say what it holds without a side file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/halvex_config.h"
#include "sensor/sensor_state.h"
#include "support/error.h"

namespace orvane::capture {

// The key that marks a section comment as ours; a comment without it is someone else's.
inline constexpr const char* kDescriptionFormat = "orvane-capture";

struct CaptureDescription {
  std::string application;                         // "orvane 0.15.0"
  int64_t started_unix_ns = 0;                     // when the capture started (host wall clock)
  std::optional<sensor::SensorStateRawV1> sensor;  // absent: no heartbeat before the start
  std::string config_json;  // HalvexConfig::to_json() of the client's configuration
};

// "2027-01-04T20:46:01Z" (with `iso`) or "2027-01-04 20:46:01 UTC": the UTC time of `unix_ns`.
std::string utc_text(int64_t unix_ns, bool iso);

// The JSON text: {"format": "orvane-capture", "version": 1, "application", "started",
// "started_unix_ns", "sensor": {...} or null, "config": {...}}.
Result<std::string> describe(const CaptureDescription& d);

// Reads back what describe() wrote: the application, start time, configuration (as JSON text,
// for HalvexConfig::parse_json) and the sensor's decoded identity as text lines. Fails for a
// comment that is not ours.
struct ReadDescription {
  std::string application;
  int64_t started_unix_ns = 0;
  std::string config_json{};
  std::string sensor_summary;  // one "key: value" line per field; empty without a sensor
};
Result<ReadDescription> read_description(const std::string& comment);

}  // namespace orvane::capture
