// SdlStatus: the outcome of every SDL operation (sending, confirming, refusing a command).
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace orvane::sensor {

enum class SdlStatus : uint8_t {
  Unknown = 0,
  Idle = 1,
  Pending = 2,
  Applied = 3,
  BadFovCenterCombo = 4,
  InvalidParameter = 5,
  InvalidStateTransition = 6,
  MissingCalibration = 7,
  UnableToCalibrate = 8,
  ParseError = 9,
  ApplicationError = 10,
  FovFpsError = 11,
  CommandBuildFailed = 12,
  PreviousCommandPending = 13,
  SendFailed = 14,
  Timeout = 15,
  MaxRetriesExceeded = 16,
  StreamReset = 17,
  MessageReadyForMcu = 18,
  ValidMessageParsed = 19,
  ObserverOnly = 20,
};

inline constexpr uint8_t kSdlStatusCount = 21;

// "Applied", "MaxRetriesExceeded", ...; "Unknown" for a value outside the enumeration.
std::string_view sdl_status_name(SdlStatus s);
// "Applied", "Timed out — no heartbeat response", ...
std::string_view sdl_status_text(SdlStatus s);

}  // namespace orvane::sensor

// "{}" prints the display text.
template <>
struct fmt::formatter<orvane::sensor::SdlStatus> : fmt::formatter<std::string_view> {
  auto format(orvane::sensor::SdlStatus s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane::sensor::sdl_status_text(s), ctx);
  }
};
