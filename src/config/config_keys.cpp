/*
 * Builds the documentation text of a configuration key from its table row. The type phrase comes
 * from the C++ type of the HalvexConfig member, the bounds from the row, and key_doc joins them
 * with the path, description and default.
 */
#include "config/config_keys.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace orvane::config {
namespace {

template <typename T>
std::string_view type_text() {
  if constexpr (std::is_same_v<T, bool>) {
    return "true or false";
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return "integer 0 to 255";
  } else if constexpr (std::is_same_v<T, std::size_t>) {
    return "unsigned integer";
  } else if constexpr (std::is_same_v<T, float>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::optional<float>>) {
    return "number or null";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return "list of integers 0 to 255";
  } else {
    // Depends on T, so it fires only when a table row has a member type without a branch above.
    static_assert(std::is_same_v<T, StreamTransport>, "a key of a type the table cannot name");
    return "\"unicast\" or \"multicast\"";
  }
}

}  // namespace

std::string key_type_text(const KeyInfo& key) {
  std::string_view text;
  const HalvexConfig defaults;
  for_each_key([&](const KeyInfo& k, auto field, auto) {
    // The lambda is compiled for every row, whichever key is sought. field(defaults) is
    // unevaluated and yields a const reference, which must be stripped for the is_same tests to
    // match.
    if (k.name == key.name) text = type_text<std::remove_cvref_t<decltype(field(defaults))>>();
  });
  return std::string(text);
}

std::string key_bounds_text(const KeyInfo& key) {
  const Bounds& b = key.bounds;
  std::string text;
  if (b.min != -std::numeric_limits<double>::infinity()) {
    // The g format keeps six significant digits, so bandwidth_hz reads "at least 5e+08, at most
    // 1e+10".
    text += fmt::format("{} {:g}", b.min_exclusive ? "above" : "at least", b.min);
  }
  if (b.max != std::numeric_limits<double>::infinity()) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{} {:g}", b.max_exclusive ? "below" : "at most", b.max);
  }
  return text;
}

std::string key_doc(const KeyInfo& key) {
  std::string bounds = key_bounds_text(key);
  return fmt::format("{}: {}. {}{}{}; default {}.", key.path, key.description, key_type_text(key),
                     bounds.empty() ? "" : ", ", bounds, key_default_text(key));
}

}  // namespace orvane::config
