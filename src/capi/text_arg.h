// Text arguments of the C interface: NUL-terminated UTF-8. Shared by every C face.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "support/logging.h"

namespace orvane::capi {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      auto bk = static_cast<unsigned char>(s[i + k]);
      if (bk < 0x80 || bk > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// A C text argument as a view, or nullopt when it is null or not UTF-8; the refusal is logged
// on `log` as "<function>: null <name> pointer" or "<function>: <name> contains invalid UTF-8".
inline std::optional<std::string_view> text_arg(const log::Logger& log, const char* function,
                                                const char* name, const char* text) {
  if (text == nullptr) {
    log.error("{}: null {} pointer", function, name);
    return std::nullopt;
  }
  std::string_view view(text);
  if (!is_utf8(view)) {
    log.error("{}: {} contains invalid UTF-8", function, name);
    return std::nullopt;
  }
  return view;
}

}  // namespace orvane::capi
