/*
 * Builds the debug text by appending to one caller-owned string, so nested records, lists and
 * optionals need no temporary strings. Overloads are chosen by field type; the optional and list
 * forms write their own brackets and hand each inner value to the matching scalar overload.
 */
#include "config/debug_form.h"

#include <fmt/format.h>

#include "config/float_text.h"

namespace orvane::config::debug_form {

void append(std::string& out, bool v) { out += v ? "true" : "false"; }

void append(std::string& out, float v) { out += float_debug(v); }

void append(std::string& out, uint8_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void append(std::string& out, std::size_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void append(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append(std::string& out, const std::optional<float>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append(out, *v);
  out += ')';
}

void append(std::string& out, const std::vector<uint8_t>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    append(out, v[i]);
  }
  out += ']';
}

void append(std::string& out, StreamTransport v) { out += to_string(v); }

}  // namespace orvane::config::debug_form
