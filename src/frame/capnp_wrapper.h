// The interface of the in-memory message models ("wrappers") and the framing they share.
//
// A wrapper owns plain copies of one Cap'n Proto struct's fields. It reads a parsed struct
// (update_from_proto), writes itself into a builder (to_proto_builder), parses a whole message
// from bytes (update_from_buffer) and serialises itself as a whole message into a caller's
// buffer (serialize_to_buffer). Bytes are always in standard stream framing: a segment table
// (segment count - 1, then each segment's size in words, all unsigned 32-bit little-endian,
// padded to 8 bytes) followed by the segments.
//
// None of these operations throws on bad input, whether the reader comes from
// update_from_buffer or from the caller's own message: malformed bytes, a pointer of the wrong
// kind, an exceeded reader limit or an enumeration value that is not in the schema come back as an
// Error carrying the Cap'n Proto library's message. After a failed read the wrapper may be
// partly updated; the caller discards or overwrites it.
//
// Threads: wrappers are plain values; one thread at a time may touch a given wrapper.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include <capnp/message.h>
#include <kj/function.h>

#include "support/error.h"

namespace orvane::frame {

// Limits of every reader that parses bytes. They are Cap'n Proto's standard limits: they bound
// the work and memory a hostile message can cost.
inline constexpr std::uint64_t kTraversalLimitWords = 8 * 1024 * 1024;
inline constexpr int kNestingLimit = 64;
inline constexpr std::size_t kMaxSegments = 512;

// The first segment of a message built by the generic serialiser, in words.
inline constexpr unsigned kFirstSegmentWords = 1024;

template <typename W>
concept CapnpWrapper = requires(W& w, const W& cw, typename W::Proto::Reader reader,
                                typename W::Proto::Builder builder,
                                std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  { w.update_from_buffer(in) } -> std::same_as<Result<void>>;
  { w.update_from_proto(reader) } -> std::same_as<Result<void>>;
  { cw.to_proto_builder(builder) } -> std::same_as<Result<void>>;
  { cw.serialize_to_buffer(out) } -> std::same_as<Result<std::size_t>>;
};

// Validates the stream framing of `bytes` and returns the length of the framed message in
// bytes (segment table included). Bytes after the message are not looked at.
Result<std::size_t> framed_message_size(std::span<const std::uint8_t> bytes);

namespace detail {

// Parses `bytes` as one framed message with the limits above and calls `read` with the reader.
// Everything `read` does runs inside the guard, so a corrupt pointer met while reading fields
// also becomes an Error. `bytes` need not be aligned (an unaligned buffer is copied once).
Result<void> read_framed(std::span<const std::uint8_t> bytes,
                         kj::FunctionParam<Result<void>(capnp::MessageReader&)> read);

// Runs `build` inside the same guard (Cap'n Proto throws, for example, for lists it cannot
// represent).
Result<void> guarded(kj::FunctionParam<Result<void>()> build);

// Writes a built message in stream framing to the start of `out` and returns its length.
// Fails with "Buffer too small" and leaves `out` untouched when it does not fit.
Result<std::size_t> write_framed(capnp::MessageBuilder& message, std::span<std::uint8_t> out);

template <typename W>
Result<void> update_from_buffer(W& wrapper, std::span<const std::uint8_t> bytes) {
  return read_framed(bytes, [&](capnp::MessageReader& message) {
    return wrapper.update_from_proto(message.getRoot<typename W::Proto>());
  });
}

// Builds a fresh message (first segment kFirstSegmentWords, later segments growing) with the
// wrapper as root and writes it to `out`.
template <typename W>
Result<std::size_t> serialize_to_buffer(const W& wrapper, std::span<std::uint8_t> out) {
  capnp::MallocMessageBuilder message(kFirstSegmentWords);
  if (auto r =
          guarded([&] { return wrapper.to_proto_builder(message.initRoot<typename W::Proto>()); });
      !r) {
    return fail(std::move(r.error()));
  }
  return write_framed(message, out);
}

}  // namespace detail
}  // namespace orvane::frame
