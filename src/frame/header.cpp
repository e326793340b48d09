/*
 * Converts versions and message headers between their wrapper structs and Cap'n Proto messages,
 * and renders versions and device identities as text. The buffer methods hand over to templates in
 * detail, while the proto methods move the fields one by one. A version is coded the same way
 * standing alone or nested in a header, because read_version and write_version serve both cases.
 * Reading treats unknown codes in two ways: an unknown message type fails, whereas unknown device,
 * version kind and release tag codes become 0.
 */
#include "frame/header.h"

#include <array>

#include <fmt/format.h>

namespace orvane::frame {
namespace {

// Indexed by version_kind code, so the order must follow the kVersionKind constants.
constexpr std::array<std::string_view, 5> kVersionKindNames = {"Unknown", "Proto", "API",
                                                               "Firmware", "HDL"};
// Indexed by release_tag code. Codes 0 and 5 both give an empty suffix, so kProtoVersion, which
// has tag 5, prints as plain 0.2.2.
constexpr std::array<std::string_view, 8> kReleaseTagSuffixes = {
    "", "-dev", "-alpha", "-beta", "-rc", "", "-deprecated", "-legacy"};
constexpr std::uint16_t kMaxMessageType = 3;

void read_version(OrvaneVersionWrapper& v, proto::OrvaneVersion::Reader r) {
  v.major = r.getMajor();
  v.minor = r.getMinor();
  v.patch = r.getPatch();
  v.set_release_info(r.getReleaseInfo());
}

void write_version(const OrvaneVersionWrapper& v, proto::OrvaneVersion::Builder b) {
  b.setMajor(v.major);
  b.setMinor(v.minor);
  b.setPatch(v.patch);
  b.setReleaseInfo(v.release_info());
}

}  // namespace

std::string_view version_kind_name(std::uint8_t version_kind) {
  return version_kind < kVersionKindNames.size() ? kVersionKindNames[version_kind]
                                                 : kVersionKindNames[0];
}

std::string_view release_tag_suffix(std::uint8_t release_tag) {
  return release_tag < kReleaseTagSuffixes.size() ? kReleaseTagSuffixes[release_tag] : "";
}

// The two halves are judged separately, so an unknown one does not spoil the other. 0x34 gives
// kind 3 and tag 4; 0x3C has bit 3 set and gives kind 3 with tag 0; 0x54 gives kind 0 with tag 4.
// A code replaced by 0 is not kept: the version read from 0x3C is written back as 0x30.
void OrvaneVersionWrapper::set_release_info(std::uint8_t byte) {
  release_tag = (byte & 0x08) == 0 ? static_cast<std::uint8_t>(byte & 0x0F) : 0;
  version_kind = byte < 0x50 ? static_cast<std::uint8_t>(byte >> 4) : 0;
}

std::string OrvaneVersionWrapper::to_string() const {
  return fmt::format("{}.{}.{}{}", major, minor, patch, release_tag_suffix(release_tag));
}

std::string OrvaneVersionWrapper::to_verbose_string() const {
  return fmt::format("{} ({})", to_string(), version_kind_name(version_kind));
}

Result<void> OrvaneVersionWrapper::update_from_buffer(std::span<const std::uint8_t> bytes) {
  return detail::update_from_buffer(*this, bytes);
}

Result<void> OrvaneVersionWrapper::update_from_proto(Proto::Reader reader) {
  read_version(*this, reader);
  return {};
}

Result<void> OrvaneVersionWrapper::to_proto_builder(Proto::Builder builder) const {
  write_version(*this, builder);
  return {};
}

Result<std::size_t> OrvaneVersionWrapper::serialize_to_buffer(std::span<std::uint8_t> out) const {
  return detail::serialize_to_buffer(*this, out);
}

std::string_view device_type_code(std::int8_t device_type) {
  switch (device_type) {
    case kDeviceTypeSim:
      return "SIM";
    case kDeviceTypeTwk:
      return "TWK";
    case kDeviceTypeKvb:
      return "KVB";
    case kDeviceTypeHvx:
      return "HVX";
    default:
      return "???";
  }
}

// The width of three is a minimum: number 7 becomes 007, while 1234 is printed whole.
std::string device_id_text(std::int8_t device_type, std::uint16_t device_number) {
  return fmt::format("{}-{:03}", device_type_code(device_type), device_number);
}

Result<void> OrvaneHeaderWrapper::update_from_buffer(std::span<const std::uint8_t> bytes) {
  return detail::update_from_buffer(*this, bytes);
}

Result<void> OrvaneHeaderWrapper::update_from_proto(Proto::Reader reader) {
  return detail::guarded([&]() -> Result<void> {
    // A Cap'n Proto enum field can carry a number the schema does not define, so the raw value is
    // checked before it is stored. With this check first, a refused type leaves the wrapper
    // unchanged.
    const auto type = static_cast<std::uint16_t>(reader.getMessageType());
    if (type > kMaxMessageType) {
      return fail(
          Error::format("Enum value or union discriminant {} was not present in the schema.", type)
              .context("reading message_type"));
    }
    message_type = static_cast<MessageType>(type);
    const std::int8_t device = reader.getDeviceType();
    device_type =
        device >= kDeviceTypeSim && device <= kDeviceTypeHvx ? device : kDeviceTypeUnknown;
    frame_index = reader.getFrameIndex();
    device_number = reader.getDeviceNumber();
    const auto timestamp = reader.getTimestamp();
    timestamp_seconds = timestamp.getSeconds();
    timestamp_nanoseconds = timestamp.getNanoseconds();
    read_version(proto_version, reader.getProtoVersion());
    read_version(api_version, reader.getApiVersion());
    read_version(firmware_version, reader.getFirmwareVersion());
    read_version(hdl_version, reader.getHdlVersion());
    return {};
  });
}

Result<void> OrvaneHeaderWrapper::to_proto_builder(Proto::Builder builder) const {
  return detail::guarded([&]() -> Result<void> {
    builder.setMessageType(message_type);
    builder.setDeviceType(device_type);
    builder.setFrameIndex(frame_index);
    builder.setDeviceNumber(device_number);
    // get* rather than init*: rebuilding into the same message overwrites in place instead of
    // abandoning the old structs inside the message.
    auto timestamp = builder.getTimestamp();
    timestamp.setSeconds(timestamp_seconds);
    timestamp.setNanoseconds(timestamp_nanoseconds);
    // On a fresh message these getters allocate the nested struct, so no separate init call is
    // needed.
    write_version(proto_version, builder.getProtoVersion());
    write_version(api_version, builder.getApiVersion());
    write_version(firmware_version, builder.getFirmwareVersion());
    write_version(hdl_version, builder.getHdlVersion());
    return {};
  });
}

Result<std::size_t> OrvaneHeaderWrapper::serialize_to_buffer(std::span<std::uint8_t> out) const {
  return detail::serialize_to_buffer(*this, out);
}

}  // namespace orvane::frame
