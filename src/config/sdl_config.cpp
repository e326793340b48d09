/*
 * Validates the target address and timeout. The address must be a numeric IP with a port; host
 * names fail because inet_pton does no lookup.
 */
#include "config/sdl_config.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>

#include "config/float_text.h"

namespace orvane::config {

bool is_socket_addr(std::string_view text) {
  // Splits at the last colon because a bracketed IPv6 host contains colons itself.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: "80x" stops early and "70000" exceeds the range. Port 0 is
  // accepted.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return false;

  // An embedded null would end the C string early, so inet_pton would check only the part before
  // it.
  if (host.find('\0') != std::string_view::npos) return false;
  int family = AF_INET;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    family = AF_INET6;
    host = host.substr(1, host.size() - 2);
  }
  std::string host_text(host);  // inet_pton needs a terminated string
  // Sixteen bytes hold an IPv6 address; IPv4 uses four.
  unsigned char addr[16];
  return inet_pton(family, host_text.c_str(), addr) == 1;
}

Result<void> SdlConfig::validate() const {
  if (!is_socket_addr(target_addr)) {
    return fail("invalid fpga.target_addr: '{}' (expected ip:port format)", target_addr);
  }
  if (!(std::isfinite(timeout_sec) && timeout_sec > 0.0f && timeout_sec <= kMaxSdlTimeoutSec)) {
    return fail("invalid sdl.timeout_sec: {} (must be finite, > 0, and <= {})",
                float_display(timeout_sec), float_display(kMaxSdlTimeoutSec));
  }
  return {};
}

}  // namespace orvane::config
