// Versions, device identity and the message header shared by frames and point groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame/capnp_wrapper.h"
#include "schema/header.capnp.h"

namespace orvane::frame {

using MessageType = proto::MessageType;

// version_kind codes (high four bits of a version's byte 3).
inline constexpr std::uint8_t kVersionKindUnknown = 0;
inline constexpr std::uint8_t kVersionKindProto = 1;
inline constexpr std::uint8_t kVersionKindApi = 2;
inline constexpr std::uint8_t kVersionKindFirmware = 3;
inline constexpr std::uint8_t kVersionKindHdl = 4;

// release_tag codes (low four bits of a version's byte 3).
inline constexpr std::uint8_t kReleaseTagNone = 0;
inline constexpr std::uint8_t kReleaseTagDev = 1;
inline constexpr std::uint8_t kReleaseTagAlpha = 2;
inline constexpr std::uint8_t kReleaseTagBeta = 3;
inline constexpr std::uint8_t kReleaseTagRc = 4;
inline constexpr std::uint8_t kReleaseTagRelease = 5;
inline constexpr std::uint8_t kReleaseTagDeprecated = 6;
inline constexpr std::uint8_t kReleaseTagLegacy = 7;

// "Unknown", "Proto", "API", "Firmware", "HDL"; "Unknown" for any other code.
std::string_view version_kind_name(std::uint8_t version_kind);
// "", "-dev", "-alpha", "-beta", "-rc", "", "-deprecated", "-legacy"; "" for any other code.
std::string_view release_tag_suffix(std::uint8_t release_tag);

struct OrvaneVersionWrapper {
  using Proto = proto::OrvaneVersion;

  std::uint8_t version_kind = kVersionKindUnknown;
  std::uint8_t release_tag = kReleaseTagNone;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;

  // Byte 3 on the wire: version_kind * 16 + release_tag (each kept to four bits).
  constexpr std::uint8_t release_info() const {
    return static_cast<std::uint8_t>(((version_kind & 0x0F) << 4) | (release_tag & 0x0F));
  }
  // Unpacks a received byte 3: release_tag is the low four bits when bit 3 is clear (else 0),
  // version_kind the high four bits when the byte is below 0x50 (else 0).
  void set_release_info(std::uint8_t byte);

  // "1.4.2-rc".
  std::string to_string() const;
  // "1.4.2-rc (Firmware)".
  std::string to_verbose_string() const;

  Result<void> update_from_buffer(std::span<const std::uint8_t> bytes);
  Result<void> update_from_proto(Proto::Reader reader);
  Result<void> to_proto_builder(Proto::Builder builder) const;
  Result<std::size_t> serialize_to_buffer(std::span<std::uint8_t> out) const;

  friend bool operator==(const OrvaneVersionWrapper&, const OrvaneVersionWrapper&) = default;
};

// The schema version this library writes (0.2.2, kind Proto) and the library's own version
// (0.15.0, kind API); both with release tag 5.
inline constexpr OrvaneVersionWrapper kProtoVersion{kVersionKindProto, kReleaseTagRelease, 0, 2, 2};
inline constexpr OrvaneVersionWrapper kApiVersion{kVersionKindApi, kReleaseTagRelease, 0, 15, 0};

// device_type codes.
inline constexpr std::int8_t kDeviceTypeSim = -1;  // synthetic or simulated data
inline constexpr std::int8_t kDeviceTypeUnknown = 0;
inline constexpr std::int8_t kDeviceTypeTwk = 1;
inline constexpr std::int8_t kDeviceTypeKvb = 2;
inline constexpr std::int8_t kDeviceTypeHvx = 3;

// "SIM", "???", "TWK", "KVB", "HVX"; "???" for a code outside -1 ... 3.
std::string_view device_type_code(std::int8_t device_type);
// "SIM-001": the device type's code, a hyphen and the number in at least three digits.
std::string device_id_text(std::int8_t device_type, std::uint16_t device_number);

struct OrvaneHeaderWrapper {
  using Proto = proto::OrvaneHeader;

  std::int64_t timestamp_seconds = 0;
  std::int32_t timestamp_nanoseconds = 0;
  std::uint32_t frame_index = 0;
  MessageType message_type = MessageType::UNKNOWN;
  std::uint16_t device_number = 0;
  OrvaneVersionWrapper proto_version;
  OrvaneVersionWrapper api_version;
  OrvaneVersionWrapper firmware_version;
  OrvaneVersionWrapper hdl_version;
  std::int8_t device_type = kDeviceTypeUnknown;

  std::string device_id() const { return device_id_text(device_type, device_number); }

  // Reading fails for a message_type above 3; a device_type outside -1 ... 3 reads as 0.
  Result<void> update_from_buffer(std::span<const std::uint8_t> bytes);
  Result<void> update_from_proto(Proto::Reader reader);
  Result<void> to_proto_builder(Proto::Builder builder) const;
  Result<std::size_t> serialize_to_buffer(std::span<std::uint8_t> out) const;

  friend bool operator==(const OrvaneHeaderWrapper&, const OrvaneHeaderWrapper&) = default;
};

}  // namespace orvane::frame
