// The viewer page's files, bundled from web/ at build time (web/build.mjs writes the definition).
#pragma once

#include <span>
#include <string_view>

namespace orvane::view {

struct Asset {
  std::string_view path;          // the URL path it is served at, e.g. "/viewer.js"
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
  std::span<const unsigned char> body;
};

// Every file of the page; the first is the page itself at "/".
std::span<const Asset> assets();

}  // namespace orvane::view
