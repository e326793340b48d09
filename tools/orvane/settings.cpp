/*
 * Applies --set assignments one by one to a configuration in memory and stops at the first that is
 * malformed or refused, leaving the earlier ones applied.
 */
#include "settings.h"

namespace orvane::cli {

Result<void> apply_set_options(config::HalvexConfig& config, const std::vector<std::string>& set) {
  for (const std::string& assignment : set) {
    // Only the first '=' splits: a.b=c=d gives the key a.b and the value c=d.
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
      return fail("--set {:?}: expected KEY=VALUE, such as sdl.timeout_sec=2", assignment);
    }
    if (auto r = config.set_by_key(std::string_view(assignment).substr(0, eq),
                                   std::string_view(assignment).substr(eq + 1));
        !r) {
      return fail("--set {}: {:#}", assignment, r.error());
    }
  }
  return {};
}

}  // namespace orvane::cli
