// C face of the logging set-up.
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
