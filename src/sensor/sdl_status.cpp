/*
 * Maps each SdlStatus to an identifier-style name and a text for display, both read from one
 * constant table indexed by the status's numeric value. The returned views point at string
 * literals, so callers may keep them for the life of the program.
 */
#include "sensor/sdl_status.h"

#include <array>

namespace orvane::sensor {
namespace {

struct Entry {
  std::string_view name;
  std::string_view text;
};

// Row order must follow the enum's numeric values. A new status needs its row at the matching
// position: too few rows still compile and leave empty strings at the end.
constexpr std::array<Entry, kSdlStatusCount> kEntries = {{
    {"Unknown", "Unknown"},
    {"Idle", "Idle"},
    {"Pending", "Sending..."},
    {"Applied", "Applied"},
    {"BadFovCenterCombo", "Rejected — bad FOV/center combination"},
    {"InvalidParameter", "Rejected — invalid parameter"},
    {"InvalidStateTransition", "Rejected — invalid state transition"},
    {"MissingCalibration", "Rejected — missing calibration"},
    {"UnableToCalibrate", "Rejected — unable to calibrate"},
    {"ParseError", "Rejected — SDL parse error"},
    {"ApplicationError", "Rejected — SDL application error"},
    {"FovFpsError", "FOV/FPS combination out of range"},
    {"CommandBuildFailed", "Failed — could not build command"},
    {"PreviousCommandPending", "Busy — previous command still pending confirmation"},
    {"SendFailed", "Send failed — check logs"},
    {"Timeout", "Timed out — no heartbeat response"},
    {"MaxRetriesExceeded", "Failed — could not confirm after max retries"},
    {"StreamReset", "Stream reset — confirmation invalidated"},
    {"MessageReadyForMcu", "Ready — message queued for MCU"},
    {"ValidMessageParsed", "Not applied — valid message, requested change not applied"},
    {"ObserverOnly", "Unavailable — client is in observer-only mode"},
}};

const Entry& entry(SdlStatus s) {
  auto i = static_cast<uint8_t>(s);
  // Values beyond the table fall back to row 0, \"Unknown\", so a status cast from a stray byte
  // such as 200 stays within bounds.
  return kEntries[i < kSdlStatusCount ? i : 0];
}

}  // namespace

std::string_view sdl_status_name(SdlStatus s) { return entry(s).name; }
std::string_view sdl_status_text(SdlStatus s) { return entry(s).text; }

}  // namespace orvane::sensor
