// Command-line changes to a client configuration, shared by the subcommands that take --set.
#pragma once

#include <string>
#include <vector>

#include "config/halvex_config.h"
#include "support/error.h"

namespace orvane::cli {

// Applies --set KEY=VALUE assignments in order (KEY dotted as in the JSON file); the first that
// fails is the error, naming the assignment.
Result<void> apply_set_options(config::HalvexConfig& config, const std::vector<std::string>& set);

}  // namespace orvane::cli
