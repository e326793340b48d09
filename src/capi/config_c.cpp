// C face of the client configuration: argument checks, then one field change each. The setters
// are made from the table of configuration keys (config/config_keys.h): one function
// halvex_config_set_<name> a row, its argument type following the row's kind and field. A row
// whose type disagrees with the declaration in orvane.h does not compile. Setters do not
// validate; validation happens when a configuration is read from JSON or a client is created
// from it.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "capi/config_handle.h"
#include "capi/text_arg.h"
#include "config/config_keys.h"
#include "orvane/orvane.h"
#include "support/logging.h"

namespace {

constinit orvane::log::Logger kLog("halvex_client::cbind::config_cpp");

using orvane::capi::is_utf8;
using orvane::config::KeyKind;

// The argument a C setter takes for a key of this kind and field type.
template <KeyKind kind, typename Field>
struct CArgument {
  using type = Field;
};
template <typename Field>
struct CArgument<KeyKind::Text, Field> {
  using type = const char*;
};
template <typename Field>
struct CArgument<KeyKind::Path, Field> {
  using type = const char*;
};
template <typename Field>
struct CArgument<KeyKind::Optional, Field> {
  using type = float;
};
template <typename Field>
struct CArgument<KeyKind::OptionalZeroClears, Field> {
  using type = float;
};
template <typename Field>
struct CArgument<KeyKind::Transport, Field> {
  using type = ::StreamTransport;
};

template <typename Access>
using FieldOf = std::remove_cvref_t<decltype(std::declval<Access>()(
    std::declval<orvane::config::HalvexConfig&>()))>;

// Stores a C setter's argument in the key's field of a configuration (null: nothing happens).
template <KeyKind kind, typename Access, typename Value>
void store(const char* function, HalvexConfig* config, Access field, Value value) {
  if (config == nullptr) return;
  auto& target = field(config->config);
  if constexpr (kind == KeyKind::Text || kind == KeyKind::Path) {
    if (value != nullptr && is_utf8(value)) target = value;
  } else if constexpr (kind == KeyKind::OptionalZeroClears) {
    if (value == 0.0f) {
      target.reset();  // back to the derived value
    } else {
      target = value;
    }
  } else if constexpr (kind == KeyKind::Negated) {
    target = !value;
  } else if constexpr (kind == KeyKind::Transport) {
    switch (static_cast<int>(value)) {
      case HALVEX_STREAM_TRANSPORT_UNICAST:
        target = orvane::config::StreamTransport::Unicast;
        break;
      case HALVEX_STREAM_TRANSPORT_MULTICAST:
        target = orvane::config::StreamTransport::Multicast;
        break;
      default:
        kLog.warn(
            "{}: unknown transport {} (expected 0 for unicast or 1 for multicast); "
            "stream_transport left unchanged",
            function, static_cast<int>(value));
    }
  } else {
    target = value;
  }
}

// A list setter: the first kMaxMissingElevations values; a null list changes nothing.
template <typename Access>
void store_list(HalvexConfig* config, Access field, const uint8_t* values, size_t count) {
  if (config == nullptr || values == nullptr) return;
  field(config->config)
      .assign(values, values + std::min(count, orvane::config::kMaxMissingElevations));
}

}  // namespace

extern "C" HalvexConfig* halvex_config_new(void) noexcept { return new HalvexConfig{}; }

extern "C" HalvexConfig* halvex_config_from_json(const char* path) noexcept {
  if (path == nullptr) {
    kLog.error("halvex_config_from_json: null path pointer");
    return nullptr;
  }
  if (!is_utf8(path)) {
    kLog.error("halvex_config_from_json: path contains invalid UTF-8");
    return nullptr;
  }
  auto config = orvane::config::HalvexConfig::from_json(path);
  if (!config) {
    kLog.error("halvex_config_from_json failed: {}", config.error());
    return nullptr;
  }
  return new HalvexConfig{std::move(*config)};
}

extern "C" void halvex_config_free(HalvexConfig* config) noexcept { delete config; }

#define ORVANE_FIELD(field) \
  [](auto& c) -> auto& { return c.field; }
#define ORVANE_C_SETTER(name, field, kind, bounds, description) ORVANE_C_SETTER_##kind(name, field)
#define ORVANE_C_SETTER_ONE(name, field, kind)                                                 \
  extern "C" void halvex_config_set_##name(                                                    \
      HalvexConfig* config,                                                                    \
      CArgument<KeyKind::kind, FieldOf<decltype(ORVANE_FIELD(field))>>::type value) noexcept { \
    store<KeyKind::kind>(__func__, config, ORVANE_FIELD(field), value);                        \
  }
#define ORVANE_C_SETTER_Value(name, field) ORVANE_C_SETTER_ONE(name, field, Value)
#define ORVANE_C_SETTER_Text(name, field) ORVANE_C_SETTER_ONE(name, field, Text)
#define ORVANE_C_SETTER_Path(name, field) ORVANE_C_SETTER_ONE(name, field, Path)
#define ORVANE_C_SETTER_Optional(name, field) ORVANE_C_SETTER_ONE(name, field, Optional)
#define ORVANE_C_SETTER_OptionalZeroClears(name, field) \
  ORVANE_C_SETTER_ONE(name, field, OptionalZeroClears)
#define ORVANE_C_SETTER_Negated(name, field) ORVANE_C_SETTER_ONE(name, field, Negated)
#define ORVANE_C_SETTER_Transport(name, field) ORVANE_C_SETTER_ONE(name, field, Transport)
#define ORVANE_C_SETTER_ByteList(name, field)                                           \
  extern "C" void halvex_config_set_##name(HalvexConfig* config, const uint8_t* values, \
                                           size_t count) noexcept {                     \
    store_list(config, ORVANE_FIELD(field), values, count);                             \
  }

ORVANE_CONFIG_KEYS(ORVANE_C_SETTER)
