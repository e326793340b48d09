// C face of the logging set-up, and the library's version.
#include "orvane/orvane.h"
#include "support/logging.h"

namespace {
constinit orvane::log::Logger kLog("orvane_api::logging");
}

extern "C" void orvane_log_init_c(void) noexcept {
  if (auto r = orvane::log::init(); !r) {
    kLog.warn("orvane_log_init_c: {}", r.error());
  }
}

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION must be defined by the build"
#endif

extern "C" const char* orvane_version(void) noexcept { return ORVANE_VERSION; }
