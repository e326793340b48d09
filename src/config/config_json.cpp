// Strict JSON reader and the writer of HalvexConfig.
//
// nlohmann's own DOM parser keeps the last of two equal keys; the SAX handler below builds the
// same DOM but stops at the first key that repeats in its object. The DOM is then walked against
// the configuration records (their visit() lists every key in order), which rejects unknown
// keys and values of the wrong type or range, naming each key by its dotted path.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "config/config_keys.h"
#include "config/float_text.h"
#include "config/halvex_config.h"

namespace orvane::config {
namespace {

using json = nlohmann::json;

class StrictDomBuilder final : public nlohmann::json_sax<json> {
 public:
  json& root() { return root_; }
  std::optional<Error>& error() { return error_; }

  bool null() override { return put(nullptr) != nullptr; }
  bool boolean(bool v) override { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(v) != nullptr; }
  bool string(string_t& v) override { return put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) override { return open(put(json::object())); }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      f.key = k;
      error_ = Error::format("duplicate key \"{}\"", path());
      return false;
    }
    f.key = k;
    slot_ = &(*f.value)[k];
    return true;
  }
  bool end_object() override { return close(); }

  bool start_array(std::size_t) override { return open(put(json::array())); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const json::exception& ex) override {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (size_t tag = what.find("] "); what.starts_with("[json.") && tag != what.npos) {
      what.remove_prefix(tag + 2);
    }
    error_ = Error(std::string(what));
    return false;
  }

 private:
  struct Frame {
    json* value;
    std::set<std::string, std::less<>> keys;  // objects: keys seen so far
    std::string key;                          // objects: the current key
  };

  // Stores a value at the current position; returns where it lives.
  json* put(json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *frames_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool open(json* container) {
    frames_.push_back(Frame{container, {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
  // Dotted path of the current key: "receiver.multicast.bind_addr", "a.b[2].c".
  std::string path() const {
    std::string p;
    for (const Frame& f : frames_) {
      if (f.value->is_array()) {
        p += fmt::format("[{}]", f.value->size() - 1);
      } else {
        if (!p.empty()) p += '.';
        p += f.key;
      }
    }
    return p;
  }

  json root_;
  json* slot_ = nullptr;
  std::vector<Frame> frames_;
  std::optional<Error> error_;
};

std::string join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// A short description of a JSON value for error messages.
std::string describe(const json& j) {
  if (j.is_object()) return "an object";
  if (j.is_array()) return "a list";
  std::string text = j.dump();
  if (text.size() > 40) {
    size_t cut = 37;  // not inside a UTF-8 sequence: the message must stay valid UTF-8
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

std::unexpected<Error> wrong(std::string_view path, std::string_view expected, const json& j) {
  if (path.empty()) {
    return fail("invalid configuration: expected {}, got {}", expected, describe(j));
  }
  return fail("invalid value for \"{}\": expected {}, got {}", path, expected, describe(j));
}

Result<void> read(const json& j, const std::string& path, bool& out) {
  if (!j.is_boolean()) return wrong(path, "true or false", j);
  out = j.get<bool>();
  return {};
}

Result<void> read(const json& j, const std::string& path, float& out) {
  if (!j.is_number()) return wrong(path, "a number", j);
  double d = j.get<double>();
  // Doubles from here on round to infinity as floats.
  constexpr double kLimit =
      static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;  // half an ulp above
  if (!(std::fabs(d) < kLimit)) {
    return fail("invalid value for \"{}\": {} is out of range for a 32-bit float", path, j.dump());
  }
  out = static_cast<float>(d);
  return {};
}

Result<void> read(const json& j, const std::string& path, std::optional<float>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!j.is_number()) return wrong(path, "a number or null", j);
  float v = 0;
  if (auto r = read(j, path, v); !r) return r;
  out = v;
  return {};
}

Result<void> read(const json& j, const std::string& path, std::size_t& out) {
  if (!j.is_number_unsigned()) return wrong(path, "an unsigned integer", j);
  out = j.get<std::uint64_t>();
  return {};
}

Result<void> read(const json& j, const std::string& path, uint8_t& out) {
  if (!j.is_number_unsigned() || j.get<std::uint64_t>() > 255) {
    return wrong(path, "an integer from 0 to 255", j);
  }
  out = static_cast<uint8_t>(j.get<std::uint64_t>());
  return {};
}

Result<void> read(const json& j, const std::string& path, std::string& out) {
  if (!j.is_string()) return wrong(path, "a string", j);
  out = j.get<std::string>();
  return {};
}

Result<void> read(const json& j, const std::string& path, std::vector<uint8_t>& out) {
  if (!j.is_array()) return wrong(path, "a list of integers from 0 to 255", j);
  std::vector<uint8_t> values;
  values.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    uint8_t v = 0;
    if (auto r = read(j[i], fmt::format("{}[{}]", path, i), v); !r) return r;
    values.push_back(v);
  }
  out = std::move(values);
  return {};
}

Result<void> read(const json& j, const std::string& path, StreamTransport& out) {
  if (j == "unicast") {
    out = StreamTransport::Unicast;
  } else if (j == "multicast") {
    out = StreamTransport::Multicast;
  } else {
    return wrong(path, "\"unicast\" or \"multicast\"", j);
  }
  return {};
}

template <ConfigRecord T>
Result<void> read(const json& j, const std::string& path, T& out) {
  if (!j.is_object()) return wrong(path, "an object", j);
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    std::string expected;
    T::visit(out, [&](std::string_view k, auto&) {
      known = known || k == key;
      expected += expected.empty() ? "" : ", ";
      expected += k;
    });
    if (!known) {
      return fail("unknown key \"{}\" (expected one of: {})", join(path, key), expected);
    }
  }
  Result<void> result;
  T::visit(out, [&](std::string_view key, auto& field) {
    if (!result) return;
    auto it = j.find(std::string(key));
    if (it != j.end()) result = read(*it, join(path, key), field);
  });
  return result;
}

// The writer: every key in visit order, two spaces of indent per level, floats in their
// shortest round-trip digits, so that parse_json gives back an equal configuration.
struct JsonWriter {
  std::string out;
  std::optional<Error> error;

  void write(const std::string&, bool v, int) { out += v ? "true" : "false"; }
  void write(const std::string& path, float v, int) {
    if (!std::isfinite(v)) {
      if (!error) {
        error = Error::format("\"{}\" is {}, which JSON cannot hold", path, float_debug(v));
      }
      out += "null";
      return;
    }
    out += float_debug(v);
  }
  void write(const std::string& path, const std::optional<float>& v, int indent) {
    if (v) {
      write(path, *v, indent);
    } else {
      out += "null";
    }
  }
  void write(const std::string&, std::size_t v, int) { out += fmt::format("{}", v); }
  void write(const std::string&, uint8_t v, int) { out += fmt::format("{}", v); }
  void write(const std::string& path, const std::string& v, int) {
    try {
      out += json(v).dump();
    } catch (const json::exception&) {
      if (!error) error = Error::format("\"{}\" is not valid UTF-8 text", path);
      out += "null";
    }
  }
  void write(const std::string&, const std::vector<uint8_t>& v, int) {
    out += fmt::format("[{}]", fmt::join(v, ", "));
  }
  void write(const std::string&, StreamTransport v, int) {
    out += v == StreamTransport::Multicast ? "\"multicast\"" : "\"unicast\"";
  }
  template <ConfigRecord T>
  void write(const std::string& path, const T& record, int indent) {
    out += "{";
    bool first = true;
    T::visit(record, [&](std::string_view key, const auto& value) {
      out += first ? "\n" : ",\n";
      first = false;
      out.append(static_cast<size_t>(indent + 2), ' ');
      out += fmt::format("\"{}\": ", key);
      write(join(path, key), value, indent + 2);
    });
    out += "\n";
    out.append(static_cast<size_t>(indent), ' ');
    out += "}";
  }
};

}  // namespace

Result<void> HalvexConfig::set_by_key(std::string_view key, std::string_view value) {
  if (key.empty() || key.front() == '.' || key.back() == '.' ||
      key.find("..") != std::string_view::npos) {
    return fail(
        "invalid configuration key \"{}\" (expected a dotted path such as "
        "sdl.target_addr)",
        key);
  }
  // The value as JSON if it reads as JSON (numbers, true/false, null, lists, quoted texts), else
  // as a text: --set sdl.target_addr=127.0.0.1:1234 needs no quotes.
  json parsed = json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) parsed = std::string(value);
  // {"a": {"b": value}} for "a.b", read over this configuration: only the one key changes, with
  // the file reader's checks (unknown key, type, range).
  json patch = std::move(parsed);
  std::string_view rest = key;
  std::vector<std::string_view> parts;
  for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
    parts.push_back(rest.substr(0, dot));
  }
  parts.push_back(rest);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    json outer = json::object();
    outer[std::string(*it)] = std::move(patch);
    patch = std::move(outer);
  }
  HalvexConfig changed = *this;
  if (auto r = read(patch, "", changed); !r) return fail(std::move(r.error()));
  *this = std::move(changed);
  return {};
}

Result<std::string> HalvexConfig::to_json() const {
  JsonWriter writer;
  writer.write("", *this, 0);
  if (writer.error) {
    return fail(std::move(*writer.error).context("cannot write the configuration as JSON"));
  }
  writer.out += "\n";
  return std::move(writer.out);
}

std::string key_default_text(const KeyInfo& key) {
  const HalvexConfig defaults;
  JsonWriter writer;
  for_each_key([&](const KeyInfo& k, auto field, auto) {
    if (k.name == key.name) writer.write(std::string(k.path), field(defaults), 0);
  });
  return std::move(writer.out);
}

Result<HalvexConfig> HalvexConfig::parse_json(std::string_view text) {
  StrictDomBuilder builder;
  bool ok = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false);
  if (!ok || builder.error()) {
    if (builder.error()) return fail(std::move(*builder.error()));
    return fail("invalid JSON");
  }
  HalvexConfig config;
  if (auto r = read(builder.root(), "", config); !r) return fail(std::move(r.error()));
  return config;
}

}  // namespace orvane::config
