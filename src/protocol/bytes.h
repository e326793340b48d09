// Little-endian loads and stores for the sensor's wire records.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace orvane::protocol {

template <typename T>
requires std::integral<T> || std::floating_point<T> T load_le(const uint8_t* p) {
  if constexpr (std::floating_point<T>) {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    return std::bit_cast<T>(load_le<Bits>(p));
  } else {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
    return v;
  }
}

template <typename T>
requires std::integral<T> || std::floating_point<T>
void store_le(uint8_t* p, T v) {
  if constexpr (std::floating_point<T>) {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    store_le<Bits>(p, std::bit_cast<Bits>(v));
  } else {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
    std::memcpy(p, &v, sizeof v);
  }
}

}  // namespace orvane::protocol

// Declares a getter `name()` and a setter `set_name(v)` for a little-endian field of type `type`
// at byte `offset` of the record's `bytes` array.
#define ORVANE_LE_FIELD(type, name, offset)                                                \
  type name() const { return ::orvane::protocol::load_le<type>(bytes.data() + (offset)); } \
  void set_##name(type v) { ::orvane::protocol::store_le<type>(bytes.data() + (offset), v); }
