// The colours the tool shows frames in: the PNG renderings (render.h) and the viewer page, whose
// tables are generated from these at build time (view_page_tables.cpp), so the page and the
// pictures cannot drift apart.
//
// Threads: constants only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "frame/point.h"

namespace orvane::cli {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Radial velocity: white at 0 m/s, towards red for surfaces moving away, towards blue for
// surfaces approaching.
inline constexpr Rgb kVelocityZero{255, 255, 255};
inline constexpr Rgb kVelocityReceding{200, 30, 40};
inline constexpr Rgb kVelocityApproaching{35, 95, 205};

// Motion labels: moving points stand out in orange against grey static points; points the
// estimate cannot call either way (or frames without an estimate) are dark blue-grey.
inline constexpr Rgb kMotionUnknown{70, 80, 110};
inline constexpr Rgb kMotionStatic{150, 150, 150};
inline constexpr Rgb kMotionMoving{255, 120, 20};

// A merged cloud's sensors: sensor k in kSensorColours[k % size], colours that stay apart
// from one another on the page's dark background (and from its grey sensor markers).
inline constexpr std::array<Rgb, 8> kSensorColours = {
    Rgb{230, 159, 0},   Rgb{86, 180, 233}, Rgb{0, 158, 115}, Rgb{240, 228, 66},
    Rgb{204, 121, 167}, Rgb{213, 94, 0},   Rgb{0, 114, 178}, Rgb{255, 255, 255},
};

// Range and reflectance: a perceptually ordered map from dark violet (low) to yellow (high),
// evenly spaced stops.
inline constexpr std::array<Rgb, 5> kViridisStops = {
    Rgb{68, 1, 84}, Rgb{59, 82, 139}, Rgb{33, 145, 140}, Rgb{94, 201, 98}, Rgb{253, 231, 37}};

// A point's drop reason as the viewer shows it: its legend label and colour. Codes without an
// entry (the reserved ones, and any above frame::kMaxDropReason) take kStatusOtherColour.
struct StatusStyle {
  frame::DropReason code;
  std::string_view label;
  Rgb colour;
};

inline constexpr std::array kStatusStyles = {
    StatusStyle{frame::DropReason::UNSET, "unset", {0x8a, 0x8f, 0x98}},
    StatusStyle{frame::DropReason::SUCCESS, "valid", {0x58, 0xc4, 0x6b}},
    StatusStyle{frame::DropReason::NO_DETECTION, "no detection", {0x5c, 0x6b, 0xc0}},
    StatusStyle{frame::DropReason::NO_NOISE_ESTIMATE, "no noise estimate", {0xa1, 0x88, 0x7f}},
    StatusStyle{
        frame::DropReason::INTERPOLATION_FAILED, "interpolation failed", {0xff, 0xb3, 0x00}},
    StatusStyle{
        frame::DropReason::AZIMUTH_OUT_OF_BOUNDS, "azimuth out of bounds", {0x26, 0xc6, 0xda}},
    StatusStyle{
        frame::DropReason::ELEVATION_OUT_OF_BOUNDS, "elevation out of bounds", {0x00, 0x89, 0x7b}},
    StatusStyle{frame::DropReason::BELOW_SNR_THRESHOLD, "below SNR threshold", {0xab, 0x47, 0xbc}},
    StatusStyle{frame::DropReason::OUTLIER, "outlier", {0xef, 0x53, 0x50}},
    StatusStyle{frame::DropReason::REJECTED, "rejected", {0xf0, 0x62, 0x92}},
};
inline constexpr Rgb kStatusOtherColour{0x6d, 0x71, 0x78};

// The colour of status code `code` (any value a frame message's status byte can hold).
constexpr Rgb status_colour(unsigned code) {
  for (const auto& s : kStatusStyles) {
    if (static_cast<unsigned>(s.code) == code) return s.colour;
  }
  return kStatusOtherColour;
}

}  // namespace orvane::cli
