/*
 * Rejects odd indices first, so 0 and 254 are the only even ones left to refuse; an empty list
 * passes.
 */
#include "config/elevation_interp_config.h"

namespace orvane::config {

Result<void> ElevationInterpConfig::validate() const {
  for (uint8_t e : missing_elevations) {
    if (e % 2 != 0) return fail("Elevation index {} must be even", e);
    if (e == 0) return fail("Cannot interpolate elevation index 0 (boundary)");
    if (e == 254) return fail("Cannot interpolate elevation index 254 (boundary)");
  }
  return {};
}

}  // namespace orvane::config
