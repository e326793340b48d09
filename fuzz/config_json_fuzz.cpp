// Client configuration JSON: any byte string parses to a configuration or an error (never a
// crash, hang or exception). A configuration that parses validates to a result and renders its
// debug form, and parsing the same text again gives an equal configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/halvex_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = orvane::config::HalvexConfig::parse_json(text);
  if (!config) {
    if (config.error().message().empty()) __builtin_trap();
    return 0;
  }
  (void)config->validate();
  if (orvane::config::debug_string(*config).empty()) __builtin_trap();
  auto again = orvane::config::HalvexConfig::parse_json(text);
  if (!again || orvane::config::debug_string(*again) != orvane::config::debug_string(*config)) {
    __builtin_trap();
  }
  return 0;
}
