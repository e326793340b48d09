// The debug form of configuration records: "TypeName { key: value, key: value }", nested records
// the same way, texts in double quotes with escapes, optional values as None or Some(value),
// lists in square brackets, floats as float_debug prints them.
//
// A record takes part by declaring `static constexpr std::string_view kTypeName` and
// `template <typename Self, typename F> static void visit(Self&, F&&)`, which calls f(key, field)
// for every field in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/stream_transport.h"

namespace orvane::config {

template <typename T>
concept ConfigRecord = requires(T& t) {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
  T::visit(t, [](std::string_view, auto&) {});
};

namespace debug_form {

void append(std::string& out, bool v);
void append(std::string& out, float v);
void append(std::string& out, uint8_t v);
void append(std::string& out, std::size_t v);
void append(std::string& out, std::string_view v);
void append(std::string& out, const std::optional<float>& v);
void append(std::string& out, const std::vector<uint8_t>& v);
void append(std::string& out, StreamTransport v);

template <ConfigRecord T>
void append(std::string& out, const T& record) {
  out += T::kTypeName;
  out += " { ";
  bool first = true;
  T::visit(record, [&](std::string_view key, const auto& value) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    append(out, value);
  });
  out += " }";
}

}  // namespace debug_form

template <ConfigRecord T>
std::string debug_string(const T& record) {
  std::string out;
  debug_form::append(out, record);
  return out;
}

}  // namespace orvane::config
