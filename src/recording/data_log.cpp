#include "recording/data_log.h"

#include <cstring>

#include <fmt/format.h>

namespace orvane::recording {
namespace {

// Little-endian field access on byte arrays; independent of the host's byte order.
template <typename T>
void put(uint8_t* out, T value) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
}

template <typename T>
T get(const uint8_t* in) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | (static_cast<U>(in[i]) << (8 * i)));
  return static_cast<T>(u);
}

}  // namespace

std::array<uint8_t, kDataLogPrefixSize> DataLogPrefix::encode() const {
  std::array<uint8_t, kDataLogPrefixSize> out{};
  std::memcpy(out.data(), magic.data(), magic.size());
  put(out.data() + 4, file_header_size);
  return out;
}

DataLogPrefix DataLogPrefix::decode(std::span<const uint8_t, kDataLogPrefixSize> bytes) {
  DataLogPrefix p;
  std::memcpy(p.magic.data(), bytes.data(), p.magic.size());
  p.file_header_size = get<uint32_t>(bytes.data() + 4);
  return p;
}

std::string DataLogPrefix::debug_string() const {
  return fmt::format("DataLogPrefix {{ magic: [{}, {}, {}, {}], file_header_size: {} }}", magic[0],
                     magic[1], magic[2], magic[3], file_header_size);
}

std::array<uint8_t, kDataLogHeaderSize> DataLogHeader::encode() const {
  std::array<uint8_t, kDataLogHeaderSize> out{};
  put(out.data() + 0, created_seconds);
  put(out.data() + 8, created_nanoseconds);
  put(out.data() + 12, api_version);
  put(out.data() + 16, frame_header_size);
  put(out.data() + 20, total_frames);
  return out;
}

DataLogHeader DataLogHeader::decode(std::span<const uint8_t, kDataLogHeaderSize> bytes) {
  const uint8_t* b = bytes.data();
  DataLogHeader h;
  h.created_seconds = get<uint64_t>(b + 0);
  h.created_nanoseconds = get<uint32_t>(b + 8);
  h.api_version = get<uint32_t>(b + 12);
  h.frame_header_size = get<uint32_t>(b + 16);
  h.total_frames = get<uint64_t>(b + 20);
  return h;
}

std::array<uint8_t, kFrameLogHeaderSize> FrameLogHeader::encode() const {
  std::array<uint8_t, kFrameLogHeaderSize> out{};
  put(out.data() + 0, timestamp_seconds);
  put(out.data() + 8, timestamp_nanoseconds);
  put(out.data() + 12, message_version);
  put(out.data() + 16, frame_index_log);
  put(out.data() + 20, data_size);
  put(out.data() + 24, message_type);
  return out;
}

FrameLogHeader FrameLogHeader::decode(std::span<const uint8_t, kFrameLogHeaderSize> bytes) {
  const uint8_t* b = bytes.data();
  FrameLogHeader h;
  h.timestamp_seconds = get<int64_t>(b + 0);
  h.timestamp_nanoseconds = get<int32_t>(b + 8);
  h.message_version = get<uint32_t>(b + 12);
  h.frame_index_log = get<uint32_t>(b + 16);
  h.data_size = get<uint32_t>(b + 20);
  h.message_type = get<uint16_t>(b + 24);
  return h;
}

uint64_t FrameLogHeader::timestamp_ns() const {
  return static_cast<uint64_t>(timestamp_seconds) * 1'000'000'000u +
         static_cast<uint64_t>(static_cast<int64_t>(timestamp_nanoseconds));
}

frame::OrvaneVersionWrapper unpack_version(uint32_t packed) {
  frame::OrvaneVersionWrapper v;
  v.major = static_cast<uint8_t>(packed >> 24);
  v.minor = static_cast<uint8_t>(packed >> 16);
  v.patch = static_cast<uint8_t>(packed >> 8);
  const auto kind = static_cast<uint8_t>(packed & 0x0F);
  v.version_kind = kind < 5 ? kind : 0;
  const auto tag = static_cast<uint8_t>((packed >> 4) & 0x0F);
  v.release_tag = (tag & 0x08) == 0 ? tag : 0;
  return v;
}

}  // namespace orvane::recording
