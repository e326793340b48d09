// Synthetic frames for tests, examples and demos without a sensor.
#pragma once

#include <cstdint>

#include "frame/frame.h"

namespace orvane::frame {

// The most points a test frame may have: the largest frame whose message a reader with the
// standard traversal limit still accepts.
inline constexpr std::uint64_t kMaxTestFramePoints = (kTraversalLimitWords - 64) / 6;

struct TestFrameOptions {
  std::int64_t timestamp_seconds = 0;
  std::int32_t timestamp_nanoseconds = 0;
  std::uint32_t frame_index = 0;
  std::uint32_t elevations = 32;
  std::uint32_t azimuths = 720;
  float range = 10.0f;  // metres
  bool drop_center = false;
};

// A curved wall at `range` metres seen over 90 degrees of azimuth and 45 degrees of elevation:
// elevation line by elevation line, `azimuths` points each, from device SIM-001. With
// drop_center the points within 5.625 degrees of elevation and 11.25 degrees of azimuth of the
// centre get drop_reason 21 and SNR 0. Fails with "Elevation must be less than 4096" for more
// than 4096 elevations, and for more than kMaxTestFramePoints points.
Result<OrvaneFrameWrapper> create_test_frame(const TestFrameOptions& options = {});

// An empty frame: every header field zero, empty config, no points.
OrvaneFrameWrapper create_default_frame();

}  // namespace orvane::frame
