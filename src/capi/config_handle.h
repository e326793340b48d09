// The object behind the C interface's opaque HalvexConfig pointer. Shared by the C faces that
// take a configuration (the configuration and client families).
#pragma once

#include "config/halvex_config.h"
#include "orvane/orvane.h"

struct HalvexConfig {
  orvane::config::HalvexConfig config;
};
