// Output file naming for recordings (shared with the peak dump).
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>

#include "support/error.h"

namespace orvane::recording {

// Builds the name of a new output file from `base`:
//   <parent>/<stem>[_<YYYYmmdd_HHMMSS>][.<index, at least 3 digits>][.<extension>]
// The time stamp is `local_time` (the current local time when absent) and is added only when
// `timestamp` is set. A missing parent directory is created with its ancestors (0777 before
// the umask; a warning is logged). Fails with "Failed to create output directory: {:?}" or,
// if something already exists under the generated name, "Output file {:?} already exists".
// The file itself is not created; FileWriter::create_new does that without ever overwriting.
Result<std::filesystem::path> generate_output_path(const std::filesystem::path& base,
                                                   bool timestamp,
                                                   std::optional<std::tm> local_time = {},
                                                   std::optional<uint32_t> index = {});

// The current local time (the machine's time zone).
std::tm local_time_now();

}  // namespace orvane::recording
