/*
 * Converts the prefix, file header and frame header of a data log between structs and fixed-size
 * little-endian byte arrays. Each header has one table of byte offsets and members, and encode and
 * decode walk that same table, so the two directions cannot disagree about the layout. The tables
 * are checked against the sizes in data_log.h at compile time. Decoding takes the bytes as they
 * come and judges none of them; checks such as has_valid_magic are left to the caller.
 */
#include "recording/data_log.h"

#include <cstring>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

namespace orvane::recording {
namespace {

// Little-endian field access on byte arrays; independent of the host's byte order. Byte arrays
// (the magic) are copied as they are.
template <typename T>
void put(uint8_t* out, const T& value) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    // Going through the unsigned type of the same width keeps the bit pattern of negative values:
    // an int32_t of -2 becomes 0xFFFFFFFE and is stored as FE FF FF FF.
    auto u = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
  } else {
    std::memcpy(out, value.data(), value.size());
  }
}

template <typename T>
void get(const uint8_t* in, T& value) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      // The byte is widened to U before the shift, because a plain uint8_t promotes only to int
      // and cannot be shifted by the 56 bits a 64-bit field needs.
      u = static_cast<U>(u | (static_cast<U>(in[i]) << (8 * i)));
    }
    value = static_cast<T>(u);
  } else {
    std::memcpy(value.data(), in, value.size());
  }
}

// One field of a header: its byte offset and the member it holds, whose size it takes.
template <typename Header, typename T>
struct Field {
  static constexpr size_t kSize = sizeof(T);
  size_t offset;
  T Header::*member;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <typename Header, typename T>
Field(size_t, T Header::*) -> Field<Header, T>;

// Each header's fields in file order. Encoding and decoding both walk these tables.
constexpr auto kPrefixFields = std::tuple{
    Field{0, &DataLogPrefix::magic},
    Field{4, &DataLogPrefix::file_header_size},
};

// total_frames starts at byte 20, where a struct would normally be padded to 24, so the struct
// cannot be copied to the file as one block.
constexpr auto kDataLogHeaderFields = std::tuple{
    Field{0, &DataLogHeader::created_seconds}, Field{8, &DataLogHeader::created_nanoseconds},
    Field{12, &DataLogHeader::api_version},    Field{16, &DataLogHeader::frame_header_size},
    Field{20, &DataLogHeader::total_frames},
};

constexpr auto kFrameLogHeaderFields = std::tuple{
    Field{0, &FrameLogHeader::timestamp_seconds}, Field{8, &FrameLogHeader::timestamp_nanoseconds},
    Field{12, &FrameLogHeader::message_version},  Field{16, &FrameLogHeader::frame_index_log},
    Field{20, &FrameLogHeader::data_size},        Field{24, &FrameLogHeader::message_type},
};

// True when the fields lie back to back from offset 0 and end exactly at `size`.
template <typename Fields>
constexpr bool tiles(const Fields& fields, size_t size) {
  size_t next = 0;
  bool packed = true;
  // The comma fold runs left to right, so each offset is compared with the end of the fields
  // before it. For the prefix, next goes 0, 4, 8 and matches its size of 8; a gap, an overlap or a
  // swapped entry clears packed.
  std::apply(
      [&](const auto&... f) { ((packed = packed && f.offset == next, next += f.kSize), ...); },
      fields);
  return packed && next == size;
}

// A new header member needs its own table entry as well as a larger size constant, since these
// checks see only the tables.
static_assert(tiles(kPrefixFields, kDataLogPrefixSize));
static_assert(tiles(kDataLogHeaderFields, kDataLogHeaderSize));
static_assert(tiles(kFrameLogHeaderFields, kFrameLogHeaderSize));

template <size_t N, typename Header, typename Fields>
std::array<uint8_t, N> encode_fields(const Header& h, const Fields& fields) {
  std::array<uint8_t, N> out{};
  std::apply([&](const auto&... f) { (put(out.data() + f.offset, h.*f.member), ...); }, fields);
  return out;
}

template <typename Header, size_t N, typename Fields>
Header decode_fields(std::span<const uint8_t, N> bytes, const Fields& fields) {
  // The member defaults include the valid magic, so has_valid_magic tells something about the file
  // only because the table covers magic and overwrites it.
  Header h;
  std::apply([&](const auto&... f) { (get(bytes.data() + f.offset, h.*f.member), ...); }, fields);
  return h;
}

}  // namespace

std::array<uint8_t, kDataLogPrefixSize> DataLogPrefix::encode() const {
  return encode_fields<kDataLogPrefixSize>(*this, kPrefixFields);
}

DataLogPrefix DataLogPrefix::decode(std::span<const uint8_t, kDataLogPrefixSize> bytes) {
  return decode_fields<DataLogPrefix>(bytes, kPrefixFields);
}

std::string DataLogPrefix::debug_string() const {
  return fmt::format("DataLogPrefix {{ magic: [{}, {}, {}, {}], file_header_size: {} }}", magic[0],
                     magic[1], magic[2], magic[3], file_header_size);
}

std::array<uint8_t, kDataLogHeaderSize> DataLogHeader::encode() const {
  return encode_fields<kDataLogHeaderSize>(*this, kDataLogHeaderFields);
}

DataLogHeader DataLogHeader::decode(std::span<const uint8_t, kDataLogHeaderSize> bytes) {
  return decode_fields<DataLogHeader>(bytes, kDataLogHeaderFields);
}

std::array<uint8_t, kFrameLogHeaderSize> FrameLogHeader::encode() const {
  return encode_fields<kFrameLogHeaderSize>(*this, kFrameLogHeaderFields);
}

FrameLogHeader FrameLogHeader::decode(std::span<const uint8_t, kFrameLogHeaderSize> bytes) {
  return decode_fields<FrameLogHeader>(bytes, kFrameLogHeaderFields);
}

uint64_t FrameLogHeader::timestamp_ns() const {
  // Negative nanoseconds are sign-extended and therefore subtract: 2 seconds and -1 nanoseconds
  // give 1,999,999,999.
  return static_cast<uint64_t>(timestamp_seconds) * 1'000'000'000u +
         static_cast<uint64_t>(static_cast<int64_t>(timestamp_nanoseconds));
}

frame::OrvaneVersionWrapper unpack_version(uint32_t packed) {
  frame::OrvaneVersionWrapper v;
  v.major = static_cast<uint8_t>(packed >> 24);
  v.minor = static_cast<uint8_t>(packed >> 16);
  v.patch = static_cast<uint8_t>(packed >> 8);
  const auto kind = static_cast<uint8_t>(packed & 0x0F);
  // Out-of-range parts fall back to 0 one by one: 0x000F0095 still gives 0.15.0, but its kind 5
  // and its tag 9 both read as 0.
  v.version_kind = kind < 5 ? kind : 0;
  const auto tag = static_cast<uint8_t>((packed >> 4) & 0x0F);
  v.release_tag = (tag & 0x08) == 0 ? tag : 0;
  return v;
}

}  // namespace orvane::recording
