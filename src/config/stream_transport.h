// Where the sensor pushes its peak and heartbeat stream.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::config {

enum class StreamTransport : uint8_t {
  // The sensor replies to the host that last sent it a command (reply-to-last-sender). The
  // stream reaches one client, on whichever connection that client used.
  Unicast = 0,
  // The sensor sends to the group receiver.multicast.group_addr, so several clients can share
  // one sensor; the host network must deliver that group.
  Multicast = 1,
};

// "Unicast" or "Multicast".
constexpr std::string_view to_string(StreamTransport t) {
  return t == StreamTransport::Multicast ? "Multicast" : "Unicast";
}

}  // namespace orvane::config
