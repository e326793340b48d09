// Settings of the sensor command channel: where the sensor's FPGA listens, and how long and
// how often an SDL command is retried until a heartbeat confirms it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace orvane::config {

// The longest accepted confirmation timeout, in seconds.
inline constexpr float kMaxSdlTimeoutSec = 30.0f;

struct SdlConfig {
  static constexpr std::string_view kTypeName = "SdlConfig";

  // The sensor's command endpoint, "ip:port".
  std::string target_addr = "192.168.1.128:1234";
  // Confirmation timeout of one SDL command, seconds: finite, > 0 and <= kMaxSdlTimeoutSec.
  float timeout_sec = 5.0f;
  uint8_t max_retries = 5;

  // target_addr parses as "ip:port" (IPv4, or IPv6 in brackets); then the timeout rule.
  Result<void> validate() const;

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("target_addr", self.target_addr);
    f("timeout_sec", self.timeout_sec);
    f("max_retries", self.max_retries);
  }
  friend bool operator==(const SdlConfig&, const SdlConfig&) = default;
};

// True when `text` is a numeric socket address: "a.b.c.d:port" or "[ipv6]:port", port 0-65535.
// No name lookup.
bool is_socket_addr(std::string_view text);

}  // namespace orvane::config
