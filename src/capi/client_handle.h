// The object behind the C interface's opaque HalvexClient pointer. Shared by the C faces that
// take a client (the client family and its ego-motion extension).
#pragma once

#include <memory>
#include <optional>

#include "client/halvex_client_handle.h"
#include "orvane/orvane.h"

struct HalvexClient {
  std::unique_ptr<orvane::client::HalvexClientHandle> handle;
  // A frame halvex_client_receive_points could not hand out (the caller's array was too small).
  std::optional<orvane::pipeline::SharedFrame> held{};
};
