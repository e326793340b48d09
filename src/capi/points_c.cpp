// C face of the point-stream client.
#include "capi/points_c.h"

#include <limits>
#include <string>
#include <utility>

#include "capi/text_arg.h"
#include "support/logging.h"

namespace {

// Builds a point-stream client with a runtime of its own and hands both to C as a pair of handles.
// The two constructors check their addresses and differ in the receiver configuration they pass to
// one shared creation routine. After that the caller polls for the latest frame into its own
// buffer, and finally frees the pair. Failures are logged and come back as null handles or as
// results of 0 or -1.
constinit orvane::log::Logger kLog("points_client::cbind");

using orvane::Runtime;
using orvane::points::PointsClient;

// The one failure value of both constructors: the two handles are null together, so testing either
// is enough.
constexpr OrvanePointsClientPair kNoClient{nullptr, nullptr};

// Creates a runtime and, inside it, a client on `config`; both C objects or neither.
OrvanePointsClientPair create(const char* function, const orvane::net::UdpReceiverConfig& config,
                              bool filter_points, bool disable_spn) {
  // The runtime comes first because the client is created on its executor.
  auto runtime = Runtime::create();
  if (!runtime) {
    kLog.error("{}: Failed to create runtime: {:#}", function, runtime.error());
    return kNoClient;
  }
  // Shared ownership starts here. If creating the client fails, this local reference is released
  // on return and no handle is left for the caller to free.
  std::shared_ptr<Runtime> shared(std::move(*runtime));
  // The C face never uses message stamps or timing statistics.
  auto client = PointsClient::create(
      shared->executor(), config, {.filter_points = filter_points, .use_msg_stamps = false},
      /*track_timing=*/false, orvane::points::make_point_group_handler(disable_spn));
  if (!client) {
    kLog.error("{}: Failed to create client: {:#}", function, client.error());
    return kNoClient;
  }
  // Each C object takes its own reference to the runtime; the local one goes away on return.
  return {new OrvanePointsClient{shared, std::move(*client)}, new OrvanePointsRuntime{shared}};
}

}  // namespace

extern "C" OrvanePointsClientPair new_multicast_points_client_c(const char* bind_addr,
                                                                const char* group_addr,
                                                                const char* interface_addr,
                                                                bool filter_points,
                                                                bool disable_spn) noexcept {
  constexpr const char* kFn = "new_multicast_points_client_c";
  // All three arguments are converted before any is tested, so a call with two bad addresses logs
  // both.
  auto bind = orvane::capi::text_arg(kLog, kFn, "bind_addr", bind_addr);
  auto group = orvane::capi::text_arg(kLog, kFn, "group_addr", group_addr);
  auto interface = orvane::capi::text_arg(kLog, kFn, "interface_addr", interface_addr);
  if (!bind || !group || !interface) return kNoClient;
  return create(kFn,
                orvane::net::MulticastReceiverConfig::with_interface(
                    std::string(*bind), std::string(*group), std::string(*interface)),
                filter_points, disable_spn);
}

extern "C" OrvanePointsClientPair new_unicast_points_client_c(const char* bind_addr,
                                                              bool filter_points,
                                                              bool disable_spn) noexcept {
  constexpr const char* kFn = "new_unicast_points_client_c";
  auto bind = orvane::capi::text_arg(kLog, kFn, "bind_addr", bind_addr);
  if (!bind) return kNoClient;
  // The unicast configuration converts to the general receiver configuration that the shared
  // routine takes.
  return create(kFn, orvane::net::UnicastReceiverConfig{std::string(*bind)}, filter_points,
                disable_spn);
}

// Returns the byte count written, -1 for a null client, and 0 for a refused buffer or when the
// client yields no result.
extern "C" int64_t move_latest_into_c(OrvanePointsClient* const* client, uint8_t* buffer,
                                      size_t capacity) noexcept {
  if (client == nullptr || *client == nullptr) {
    kLog.error("move_latest_into_c: null client pointer");
    return -1;
  }
  // A null buffer is refused only when it claims room; with capacity 0 the call goes on with an
  // empty range.
  if (buffer == nullptr && capacity != 0) {
    kLog.error("move_latest_into_c: null buffer pointer with capacity {}", capacity);
    return 0;
  }
  auto written = (*client)->client->move_latest_into({buffer, buffer == nullptr ? 0 : capacity});
  if (!written) return 0;
  // A frame is far smaller than 2^63 bytes; the check only keeps the conversion honest.
  if (*written > static_cast<size_t>(std::numeric_limits<int64_t>::max())) return 0;
  return static_cast<int64_t>(*written);
}

extern "C" void free_points_client(OrvanePointsClient* client,
                                   OrvanePointsRuntime* runtime) noexcept {
  // Deleting null does nothing, so either argument may be null.
  delete client;
  delete runtime;
}
