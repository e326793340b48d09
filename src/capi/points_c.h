// The objects behind the C point-stream client handles (OrvanePointsClient,
// OrvanePointsRuntime). Internal: the C interface sees them as opaque types.
//
// Both hold the runtime, so it lives until the later of the two is freed: whatever order the
// caller frees them in, the client's receiver task ends before its runtime stops.
#pragma once

#include <memory>

#include "orvane/orvane.h"
#include "points/points_client.h"
#include "support/runtime.h"

struct OrvanePointsRuntime {
  std::shared_ptr<orvane::Runtime> runtime;
};

struct OrvanePointsClient {
  // Declared first, destroyed last: the client's destructor waits for its task on the runtime.
  std::shared_ptr<orvane::Runtime> runtime;
  std::unique_ptr<orvane::points::PointsClient> client;
};
