/*
 * Copies whole frames between plain values and Cap'n Proto messages, and prints a summary of them.
 * Reading goes from framed bytes through the shared guarded reader into update_from_proto(), which
 * fills header, config and points in that order. Writing first computes the exact message size,
 * then lets to_proto_builder() lay the message out directly in the caller's buffer, with an
 * ordinary allocated message as the fallback. The size formula and the layout must therefore
 * change together. Config text is checked as UTF-8 whenever it is set or read.
 */
#include "frame/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <capnp/serialize.h>
#include <fmt/format.h>

namespace orvane::frame {
namespace {

// The most elements one Cap'n Proto list can hold.
constexpr std::size_t kMaxListElements = (std::size_t{1} << 29) - 1;
constexpr std::size_t kSamplePoints = 5;

void store_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Words of the single-segment message to_proto_builder lays out for a frame: root pointer,
// OrvaneFrame (3 pointers), OrvaneHeader (2 + 5), Timestamp (2), four versions (1 each),
// OrvaneSdlConfig (1 pointer), the text with its NUL, the list tag and 6 words per point.
std::size_t message_words(std::size_t text_bytes, std::size_t n_points) {
  return 1 + 3 + 7 + 2 + 4 + 1 + (text_bytes + 1 + 7) / 8 + 1 + 6 * n_points;
}

}  // namespace

// Decodes each character and checks its value, since the bit patterns alone would admit forbidden
// encodings. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    // `min` is the smallest code point that needs this length. E2 82 AC decodes to 0x20AC, above
    // 0x800, and passes; C0 AF decodes to 0x2F, below 0x80, and is rejected as overlong.
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      // A continuation byte without a lead byte, or a byte from 0xF8 up.
      return false;
    }
    // Must come before the loop, which would otherwise read past the end of a character that is
    // cut off.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Besides overlong forms this rejects values above the Unicode range and the surrogates, which
    // UTF-8 may not encode.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += len;
  }
  return true;
}

Result<void> OrvaneSdlConfigWrapper::set_full_config(std::string text) {
  // On failure the previous text stays in place.
  if (!is_valid_utf8(text)) return fail("full_config is not valid UTF-8");
  full_config_ = std::move(text);
  return {};
}

Result<void> OrvaneSdlConfigWrapper::update_from_buffer(std::span<const std::uint8_t> bytes) {
  return detail::update_from_buffer(*this, bytes);
}

Result<void> OrvaneSdlConfigWrapper::update_from_proto(Proto::Reader reader) {
  return detail::guarded([&]() -> Result<void> {
    const capnp::Text::Reader text = reader.getFullConfig();
    const std::string_view view(text.begin(), text.size());
    // Cap'n Proto does not check that text is UTF-8, so it is done here, before the assignment: a
    // rejected text leaves the old one unchanged.
    if (!is_valid_utf8(view)) return fail("full_config is not valid UTF-8");
    full_config_.assign(view);
    return {};
  });
}

Result<void> OrvaneSdlConfigWrapper::to_proto_builder(Proto::Builder builder) const {
  return detail::guarded([&]() -> Result<void> {
    // A text of the same length (the usual case when a frame is rebuilt into the same message) is
    // overwritten in place rather than abandoned inside the message.
    if (builder.hasFullConfig()) {
      capnp::Text::Builder existing = builder.getFullConfig();
      if (existing.size() == full_config_.size()) {
        std::memcpy(existing.begin(), full_config_.data(), full_config_.size());
        return {};
      }
    }
    // The length is passed explicitly, so a NUL inside the text does not cut it short.
    builder.setFullConfig(capnp::Text::Reader(full_config_.data(), full_config_.size()));
    return {};
  });
}

Result<std::size_t> OrvaneSdlConfigWrapper::serialize_to_buffer(std::span<std::uint8_t> out) const {
  return detail::serialize_to_buffer(*this, out);
}

std::size_t OrvaneFrameWrapper::n_valid_points() const {
  return static_cast<std::size_t>(
      std::count_if(points.begin(), points.end(), [](const auto& p) { return p.is_valid(); }));
}

std::string OrvaneFrameWrapper::info() const {
  std::string s;
  auto out = std::back_inserter(s);
  fmt::format_to(out, "Frame {}:\n", header.frame_index);
  fmt::format_to(out, "  Device: {}\n", device_id());
  fmt::format_to(out, "  Points: {}\n", points.size());
  // The nanoseconds are padded to nine digits, as 12 s and 5 ns would otherwise print as 12.5
  // instead of 12.000000005.
  fmt::format_to(out, "  Timestamp: {}.{:09}\n", header.timestamp_seconds,
                 header.timestamp_nanoseconds);
  fmt::format_to(out, "  Proto version: {}\n", header.proto_version.to_verbose_string());
  fmt::format_to(out, "  API version: {}\n", header.api_version.to_verbose_string());
  fmt::format_to(out, "  Firmware version: {}\n", header.firmware_version.to_verbose_string());
  fmt::format_to(out, "  HDL version: {}\n", header.hdl_version.to_verbose_string());
  fmt::format_to(out, "  Sample points:\n");
  for (std::size_t i = 0; i < std::min(points.size(), kSamplePoints); ++i) {
    const PointDataWrapper& p = points[i];
    fmt::format_to(out,
                   "    Point {}: {} ({:.3f}, {:.3f}, {:.3f}), SNR: {:.2f}, Radial vel: {:.2f}\n",
                   i, p.nanosecs_since_frame, p.x, p.y, p.z, p.snr_linear, p.radial_vel);
  }
  return s;
}

void OrvaneFrameWrapper::print_info() const {
  // The text is built first and written in one call, then flushed so that it shows at once even
  // when stdout is buffered.
  const std::string text = info();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The exact length serialize_to_buffer() needs: the 8-byte table of a single segment plus the
// segment. 10 bytes of text and 2 points give 8 + 8 × 33 = 272 bytes.
std::size_t OrvaneFrameWrapper::serialized_size() const {
  return 8 + 8 * message_words(config.full_config().size(), points.size());
}

Result<void> OrvaneFrameWrapper::update_from_buffer(std::span<const std::uint8_t> bytes) {
  return with_context(detail::update_from_buffer(*this, bytes), "cannot read OrvaneFrame message");
}

Result<void> OrvaneFrameWrapper::update_from_proto(Proto::Reader reader) {
  // The first part that fails ends the read, and the parts before it have already been replaced.
  return detail::guarded([&]() -> Result<void> {
    if (auto r = header.update_from_proto(reader.getHeader()); !r) return r;
    if (auto r = config.update_from_proto(reader.getConfig()); !r) return r;
    return detail::read_point_list(reader.getPoints(), points);
  });
}

Result<void> OrvaneFrameWrapper::to_proto_builder(Proto::Builder builder) const {
  return detail::guarded([&]() -> Result<void> {
    const std::size_t n = points.size();
    // Tested before the builder is touched and before `n` is narrowed to unsigned below.
    if (n > kMaxListElements) {
      return fail("A frame holds at most {} points, not {}", kMaxListElements, n);
    }
    if (auto r = header.to_proto_builder(builder.getHeader()); !r) return r;
    if (auto r = config.to_proto_builder(builder.getConfig()); !r) return r;
    // The points list is built last, so in a fresh message it ends the segment.
    auto list = builder.hasPoints() && builder.getPoints().size() == n
                    ? builder.getPoints()
                    : builder.initPoints(static_cast<unsigned>(n));
    detail::write_point_list(points, list);
    return {};
  });
}

Result<std::size_t> OrvaneFrameWrapper::serialize_to_buffer(std::span<std::uint8_t> out) const {
  const std::size_t words = message_words(config.full_config().size(), points.size());
  const std::size_t total = 8 + 8 * words;
  // Rejected before anything is written, so a buffer that is too small keeps its contents.
  if (total > out.size()) return fail("Buffer too small");
  if (points.size() > kMaxListElements) {
    return fail("A frame holds at most {} points, not {}", kMaxListElements, points.size());
  }

  // The message has one segment of exactly `words` words, so it is built right behind its
  // 8-byte segment table in the caller's buffer: no allocation and no second copy.
  std::uint8_t* segment = out.data() + 8;
  // The table is 8 bytes long, so the segment is aligned exactly when `out` is. An unaligned
  // buffer takes the general path, which builds elsewhere and copies.
  if (reinterpret_cast<std::uintptr_t>(segment) % alignof(capnp::word) == 0) {
    std::memset(segment, 0, words * 8);  // a builder's segments start zeroed
    const auto arena = kj::arrayPtr(reinterpret_cast<capnp::word*>(segment), words);
    bool exact = false;
    auto r = detail::guarded([&]() -> Result<void> {
      capnp::FlatMessageBuilder message(arena);
      if (auto b = to_proto_builder(message.initRoot<Proto>()); !b) return b;
      auto segments = message.getSegmentsForOutput();
      // The table written below claims one segment of `words` words, so the builder must have
      // filled exactly that. This is tested inside the lambda because the segment list belongs to
      // `message`.
      exact = segments.size() == 1 && segments[0].begin() == arena.begin() &&
              segments[0].size() == words;
      return {};
    });
    if (!r) return fail(std::move(r.error()));
    if (exact) {
      // A stored 0 means one segment, as the field holds the count minus 1. The table is written
      // once the segment is known to be complete.
      store_u32(out.data(), 0);
      store_u32(out.data() + 4, static_cast<std::uint32_t>(words));
      return total;
    }
    // Not reached while message_words matches the layout; the general path below still
    // produces a correct message if it ever does not.
  }

  // The first segment is sized for the whole message, up to a cap of 2^28 words that also keeps
  // the cast in range; anything beyond goes into further segments, which write_framed() handles.
  capnp::MallocMessageBuilder message(
      static_cast<unsigned>(std::min<std::size_t>(words, 1u << 28)));
  if (auto r = detail::guarded([&] { return to_proto_builder(message.initRoot<Proto>()); }); !r) {
    return fail(std::move(r.error()));
  }
  return detail::write_framed(message, out);
}

}  // namespace orvane::frame
