// The emulators' reports as JSON text, and writing a report file.
#pragma once

#include <string>
#include <string_view>

#include "sim/sensor_model.h"
#include "support/error.h"

namespace orvane::sim {

// {"emulated_seconds": …, "frames": …, "peaks": {"generated": …, "sent": …, "lost": …, …},
//  "heartbeats": {…}, "control": {…}, "events": {…}, "destination": "…"}; keys are the
// counter names of SimReport.
std::string report_json(const SimReport& report);

// Writes `text` to `path` whole (support/files.h: an earlier regular file is replaced, a symbolic
// link there is refused), or an error naming the path.
Result<void> write_text_file(const std::string& path, std::string_view text);

}  // namespace orvane::sim
