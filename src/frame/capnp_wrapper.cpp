// Framing and the guard that turns Cap'n Proto exceptions into errors.
#include "frame/capnp_wrapper.h"

#include <cstring>
#include <new>

#include <capnp/serialize.h>
#include <kj/array.h>
#include <kj/exception.h>

namespace orvane::frame {
namespace {

// memcpy allows any alignment. The value is read in host byte order, which matches the framing on
// little-endian machines.
std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

Error from_kj(const kj::Exception& e) { return Error(e.getDescription().cStr()); }

}  // namespace

// For three segments of 10, 5 and 1 words the count field holds 2, the table takes 4 + 3 × 4 = 16
// bytes (2 words), and the message is 18 words or 144 bytes.
Result<std::size_t> framed_message_size(std::span<const std::uint8_t> bytes) {
  // The checks of a standard stream reader, done before Cap'n Proto sees the bytes so that no
  // count in the table can overflow or index past the buffer.
  if (bytes.size() < 8) return fail("Message ends prematurely in segment table.");
  // Widened before adding 1, so a stored 0xFFFFFFFF becomes 2^32 and is rejected instead of
  // wrapping to 0.
  const std::uint64_t segment_count = std::uint64_t{load_u32(bytes.data())} + 1;
  if (segment_count > kMaxSegments) return fail("Message has too many segments.");
  const std::uint64_t table_words = segment_count / 2 + 1;
  if (bytes.size() < table_words * 8) return fail("Message ends prematurely in segment table.");
  // Cannot overflow: at most 512 sizes below 2^32 are added to a small table.
  std::uint64_t total_words = table_words;
  for (std::uint64_t i = 0; i < segment_count; ++i) {
    total_words += load_u32(bytes.data() + 4 + 4 * i);
  }
  if (load_u32(bytes.data() + 4) == 0) return fail("Message did not contain a root pointer.");
  if (bytes.size() / 8 < total_words) return fail("Message ends prematurely.");
  return total_words * 8;
}

namespace detail {

// An Error returned by `build` passes through unchanged. Guards may nest, as when a frame reads
// its header and config; the innermost one catches first.
Result<void> guarded(kj::FunctionParam<Result<void>()> build) {
  try {
    return build();
  } catch (const kj::Exception& e) {
    return fail(from_kj(e));
  } catch (const std::bad_alloc&) {
    return fail("Out of memory");
  }
}

Result<void> read_framed(std::span<const std::uint8_t> bytes,
                         kj::FunctionParam<Result<void>(capnp::MessageReader&)> read) {
  auto size = framed_message_size(bytes);
  if (!size) return fail(std::move(size.error()));
  const std::size_t words = *size / 8;

  // Cap'n Proto reads words in place; an unaligned buffer is copied to an aligned one first.
  kj::Array<capnp::word> aligned;
  const capnp::word* begin = nullptr;
  // An aligned buffer is parsed in place, without a copy. Either way the reader is gone when this
  // function returns, so `read` must copy what it wants to keep.
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) == 0) {
    begin = reinterpret_cast<const capnp::word*>(bytes.data());
  } else {
    // This allocation happens outside guarded(), so it needs its own handler.
    try {
      aligned = kj::heapArray<capnp::word>(words);
    } catch (const std::bad_alloc&) {
      return fail("Out of memory");
    }
    std::memcpy(aligned.begin(), bytes.data(), words * 8);
    begin = aligned.begin();
  }

  capnp::ReaderOptions options;
  options.traversalLimitInWords = kTraversalLimitWords;
  options.nestingLimit = kNestingLimit;
  // The reader is constructed inside the guard too, because its constructor can throw as well.
  return guarded([&]() -> Result<void> {
    capnp::FlatArrayMessageReader message(kj::arrayPtr(begin, words), options);
    return read(message);
  });
}

Result<std::size_t> write_framed(capnp::MessageBuilder& message, std::span<std::uint8_t> out) {
  auto segments = message.getSegmentsForOutput();
  const std::size_t table_bytes = (segments.size() / 2 + 1) * 8;
  std::size_t total = table_bytes;
  for (const auto& segment : segments) total += segment.size() * sizeof(capnp::word);
  // Checked before the first write, which is what keeps `out` untouched on failure. Two segments
  // of 1024 and 100 words need 16 + 8992 = 9008 bytes.
  if (total > out.size()) return fail("Buffer too small");

  std::uint8_t* p = out.data();
  // With an even number of segments the table ends in 4 bytes of padding, which nothing below
  // writes.
  std::memset(p, 0, table_bytes);
  store_u32(p, static_cast<std::uint32_t>(segments.size() - 1));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    store_u32(p + 4 + 4 * i, static_cast<std::uint32_t>(segments[i].size()));
  }
  p += table_bytes;
  for (const auto& segment : segments) {
    const std::size_t n = segment.size() * sizeof(capnp::word);
    std::memcpy(p, segment.begin(), n);
    p += n;
  }
  return total;
}

}  // namespace detail
}  // namespace orvane::frame
