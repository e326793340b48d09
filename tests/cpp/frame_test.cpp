/*
 * Checks the frame wrappers against the message bytes they write and read, and against the
 * separate capnp command-line tool. Frames from test_frame or distinct_frame are serialised, then
 * compared byte by byte at known offsets, read back into a wrapper, or patched first at a place
 * found through data_offset. Other tests build messages by hand, to cover shapes the wrappers do
 * not write themselves. The later parts cover text output, point index packing and the geometry of
 * generated frames, and the CapnpTool fixture runs the tool through files in a scratch folder.
 */
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "frame/frame.h"
#include "frame/header.h"
#include "frame/point.h"
#include "frame/point_group.h"
#include "frame/test_frame.h"
#include "support/alloc_counter.h"

namespace orvane::frame {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Degrees to radians by multiplying; the tests divide by it to turn asin and atan2 results into
// degrees.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Googletest's fatal assertions need a function returning void, so a failure is recorded here and
// an empty frame returned. The streamed error() is evaluated only when the expectation fails, so a
// successful result is not asked for its error.
OrvaneFrameWrapper test_frame(const TestFrameOptions& options = {}) {
  auto frame = create_test_frame(options);
  EXPECT_TRUE(frame.has_value()) << frame.error().chain();
  return frame ? std::move(*frame) : OrvaneFrameWrapper{};
}

// A small frame in which every field holds a distinct, recognisable value.
OrvaneFrameWrapper distinct_frame() {
  // The numbers below are repeated as literals in the layout tests and in the capnp tool's
  // expected text, so a change here has to be made there too.
  OrvaneFrameWrapper f;
  f.header.timestamp_seconds = 1'700'000'123;
  f.header.timestamp_nanoseconds = 456'789'012;
  f.header.frame_index = 4242;
  f.header.message_type = MessageType::ORVANE_FRAME;
  f.header.device_number = 42;
  f.header.device_type = kDeviceTypeHvx;
  f.header.proto_version = kProtoVersion;
  f.header.api_version = kApiVersion;
  // The order is kind, tag, major, minor, patch: this one is 1.4.2, and its kind and tag share one
  // byte on the wire, 3 * 16 + 4 = 52.
  f.header.firmware_version = {kVersionKindFirmware, kReleaseTagRc, 1, 4, 2};
  f.header.hdl_version = {kVersionKindHdl, kReleaseTagAlpha, 3, 0, 9};
  // The text holds a two-byte and a three-byte UTF-8 character, so a reader or writer that handles
  // only ASCII would show up.
  EXPECT_TRUE(f.config.set_full_config("mode=scan; \xC2\xB5s=5 \xE2\x9C\x93").has_value());
  for (std::uint32_t i = 0; i < 3; ++i) {
    PointDataWrapper p;
    p.nanosecs_since_frame = 1000 + i;
    // Azimuth goes above the low 12 bits and elevation into them: point 0 gets 100 * 4096 + 7 =
    // 409607, point 1 gets 101 * 4096 + 8 = 413704.
    EXPECT_TRUE(p.set_point_index_components(100 + i, 7 + i).has_value());
    // This and the other fractions are exact in binary, so the tests can compare floats for
    // equality.
    p.x = 1.5f + static_cast<float>(i);
    p.y = -2.25f;
    p.z = 0.125f;
    p.radial_vel = -3.5f;
    p.snr_linear = 12.75f;
    p.calibrated_reflectance = 0.5f;
    p.noise_mean_estimate = 2.0f;
    p.min_ramp_snr = 6.25f;
    // The middle point differs from its neighbours, so reading a reason from the wrong element is
    // noticed.
    p.drop_reason = i == 1 ? DropReason::REJECTED : DropReason::SUCCESS;
    f.points.push_back(p);
  }
  return f;
}

// Serialises a wrapper into a generous 64 KiB buffer and cuts it to the length reported. A failure
// is recorded and gives an empty result.
template <typename W>
Bytes serialize(const W& w) {
  Bytes buf(1 << 16);
  auto n = w.serialize_to_buffer(buf);
  EXPECT_TRUE(n.has_value()) << n.error().chain();
  buf.resize(n ? *n : 0);
  return buf;
}

// Unlike serialize, sizes the buffer by serialized_size() and requires it to be filled completely,
// so every caller also checks that the size is exact and not merely an upper bound.
Bytes serialize_frame(const OrvaneFrameWrapper& f) {
  Bytes buf(f.serialized_size());
  auto n = f.serialize_to_buffer(buf);
  EXPECT_TRUE(n.has_value()) << n.error().chain();
  EXPECT_EQ(n.value_or(0), buf.size());
  return buf;
}

// Copies instead of casting, since the address may not suit a 32-bit load. The bytes are taken in
// host order, which matches the little-endian wire format on a little-endian host.
std::uint32_t le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A reader over `buf` itself, so that raw pointers into the message are pointers into `buf`.
capnp::FlatArrayMessageReader reader_over(const Bytes& buf) {
  // The reader borrows the bytes: buf must outlive it and must not be resized meanwhile, though
  // single bytes may be patched. The division drops a trailing partial word.
  return capnp::FlatArrayMessageReader(
      kj::arrayPtr(reinterpret_cast<const capnp::word*>(buf.data()), buf.size() / 8));
}

// Byte offset in `buf` of the data section of a struct read from reader_over(buf).
template <typename Reader>
std::size_t data_offset(const Bytes& buf, Reader r) {
  // The generic struct view exposes the raw data section. The result counts from the start of buf,
  // segment table included, so it can index buf directly.
  auto data = capnp::AnyStruct::Reader(r).getDataSection();
  return static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(data.begin()) - buf.data());
}

// ---- Wire layout ---------------------------------------------------------------------------

TEST(FrameLayout, PointDataFieldsSitAtTheirDataOffsets) {
  // Point 1 of the distinct frame, so the values that depend on i are 1001, azimuth 101, elevation
  // 8 and x = 2.5.
  PointDataWrapper p = distinct_frame().points[1];
  const Bytes buf = serialize(p);
  // One segment: 8-byte table, root pointer, then the 48-byte data section.
  ASSERT_EQ(buf.size(), 8u + 8u + 48u);
  // Skips the 8-byte segment table and the 8-byte root pointer.
  const std::uint8_t* d = buf.data() + 16;
  auto f32 = [&](std::size_t off) {
    float v;
    std::memcpy(&v, d + off, 4);
    return v;
  };
  EXPECT_EQ(le32(d + 0), 1001u);
  // Both index parts share one word, with elevation in the low 12 bits.
  EXPECT_EQ(le32(d + 4), (101u << 12) | 8u);
  EXPECT_EQ(f32(8), 2.5f);
  EXPECT_EQ(f32(12), -2.25f);
  EXPECT_EQ(f32(16), 0.125f);
  EXPECT_EQ(f32(20), -3.5f);
  EXPECT_EQ(f32(24), 12.75f);
  EXPECT_EQ(f32(28), 0.5f);
  EXPECT_EQ(f32(32), 2.0f);
  EXPECT_EQ(f32(36), 6.25f);
  // A 16-bit little-endian value put together from two bytes; 21 is the rejected reason of this
  // point.
  EXPECT_EQ(d[40] | (d[41] << 8), 21);
  // The fields end at byte 42 and the section is rounded up to whole words, which leaves six zero
  // bytes.
  EXPECT_TRUE(std::all_of(d + 42, d + 48, [](std::uint8_t b) { return b == 0; }));
  // Root pointer: struct, 6 data words, no pointers.
  EXPECT_EQ(le32(buf.data() + 8 + 4), 6u);
}

TEST(FrameLayout, HeaderFieldsSitAtTheirDataOffsets) {
  OrvaneHeaderWrapper h = distinct_frame().header;
  // Replaced by the negative device type to show that it is stored as one signed byte, 0xFF,
  // without spilling into the next.
  h.device_type = kDeviceTypeSim;
  const Bytes buf = serialize(h);
  const std::uint8_t* d = buf.data() + 16;
  EXPECT_EQ(le32(buf.data() + 8 + 4), 2u | (5u << 16));  // 2 data words, 5 pointers
  EXPECT_EQ(d[0] | (d[1] << 8), 2);                      // message_type OrvaneFrame
  EXPECT_EQ(d[2], 0xFF);                                 // device_type -1
  EXPECT_EQ(d[3], 0);
  EXPECT_EQ(le32(d + 4), 4242u);
  EXPECT_EQ(d[8] | (d[9] << 8), 42);
  EXPECT_TRUE(std::all_of(d + 10, d + 16, [](std::uint8_t b) { return b == 0; }));

  auto reader = reader_over(buf);
  auto root = reader.getRoot<proto::OrvaneHeader>();
  // The timestamp and the versions are structs of their own behind pointers, so their places are
  // looked up instead of assumed.
  const std::uint8_t* ts = buf.data() + data_offset(buf, root.getTimestamp());
  std::int64_t seconds;
  std::memcpy(&seconds, ts, 8);
  EXPECT_EQ(seconds, 1'700'000'123);
  EXPECT_EQ(le32(ts + 8), 456'789'012u);
  const std::uint8_t* fw = buf.data() + data_offset(buf, root.getFirmwareVersion());
  EXPECT_EQ(fw[0], 1);
  EXPECT_EQ(fw[1], 4);
  EXPECT_EQ(fw[2], 2);
  // Kind in the high four bits, tag in the low four: 52.
  EXPECT_EQ(fw[3], 3 * 16 + 4);  // version_kind Firmware, release_tag rc
}

TEST(FrameLayout, HeaderWithOneDataWordReadsDeviceNumberZero) {
  // An older producer's header: one data word, no pointers. The word after it holds 0xFFFF
  // where device_number would be, so a reader that strays past the section would see it.
  const std::uint64_t words[] = {
      0x0000000300000000ull,  // segment table: 1 segment of 3 words
      0x0000000100000000ull,  // root: struct, offset 0, 1 data word, 0 pointers
      0x0000000700FD0002ull,  // message_type 2, device_type -3 (unknown), frame_index 7
      0x000000000000FFFFull,
  };
  Bytes buf(sizeof words);
  std::memcpy(buf.data(), words, sizeof words);
  OrvaneHeaderWrapper h;
  // Preset to values the message does not carry, so the zeros expected below must come from the
  // read and not from a fresh wrapper.
  h.device_number = 99;
  h.timestamp_seconds = 5;
  ASSERT_TRUE(h.update_from_buffer(buf).has_value());
  EXPECT_EQ(h.device_number, 0);
  EXPECT_EQ(h.frame_index, 7u);
  EXPECT_EQ(h.message_type, MessageType::ORVANE_FRAME);
  // Byte 0xFD is -3 as a signed byte, a type the wrapper does not know, and it is folded into the
  // unknown value instead of being refused.
  EXPECT_EQ(h.device_type, kDeviceTypeUnknown);
  // The message has no pointers, so the nested structs read as their defaults and overwrite the
  // preset 5.
  EXPECT_EQ(h.timestamp_seconds, 0);
  EXPECT_EQ(h.proto_version, OrvaneVersionWrapper{});
}

TEST(FrameLayout, ShortPointElementsReadMissingFieldsAsZero) {
  // A list whose elements carry only the first two data words (nanosecs, point_index, x, y).
  capnp::MallocMessageBuilder message;
  // A bare root with no data words and three pointers, of which the last is the points list.
  // Header and config stay null.
  auto root = message.initRoot<capnp::AnyPointer>().initAsAnyStruct(0, 3);
  // Two data words, no pointers, two elements: each point is 16 bytes long instead of the present
  // 48.
  auto points = root.getPointerSection()[2].initAsListOfAnyStruct(2, 0, 2);
  for (unsigned i = 0; i < 2; ++i) {
    auto data = points[i].getDataSection();
    // The last value is the bit pattern of 2.0f, which lands in y.
    const std::uint32_t fields[4] = {10 + i, 20 + i, 0x3F800000 /* 1.0f */, 0x40000000};
    std::memcpy(data.begin(), fields, sizeof fields);
  }
  const auto flat = capnp::messageToFlatArray(message);
  const auto bytes = flat.asBytes();
  // The receiving frame starts with three points and a filled header, so the test also shows that
  // a shorter list and an absent header replace old content.
  OrvaneFrameWrapper f = test_frame({.elevations = 1, .azimuths = 3});
  ASSERT_TRUE(f.update_from_buffer({bytes.begin(), bytes.size()}).has_value());
  ASSERT_EQ(f.points.size(), 2u);
  EXPECT_EQ(f.points[1].nanosecs_since_frame, 11u);
  EXPECT_EQ(f.points[1].point_index, 21u);
  EXPECT_EQ(f.points[1].x, 1.0f);
  EXPECT_EQ(f.points[1].y, 2.0f);
  EXPECT_EQ(f.points[1].z, 0.0f);
  EXPECT_EQ(f.points[1].drop_reason, DropReason::UNSET);
  EXPECT_EQ(f.header, OrvaneHeaderWrapper{});  // absent header reads as all zero
  EXPECT_EQ(f.config.full_config(), "");
}

// ---- Reading rules for out-of-range bytes ---------------------------------------------------

enum class Where { kHeaderData, kProtoVersion, kPoint2 };

// One overwrite of a valid frame: the bytes go to the given offset inside the data section of the
// struct that where selects.
struct PatchCase {
  const char* name;
  Where where;
  std::size_t offset;  // within the struct's data section
  std::vector<std::uint8_t> bytes;
  const char* error;  // substring of the error chain, or nullptr when the read succeeds
};

TEST(FrameReading, OutOfRangeValues) {
  // The cases sit on both sides of each boundary. A message_type or drop_reason outside the schema
  // fails the whole read, while unknown device types and version bytes are tolerated. The value
  // 0x0101 shows that both bytes of drop_reason count: the low byte alone would be 1, but the
  // error names 257.
  const PatchCase cases[] = {
      {"message_type 3 is Heartbeat", Where::kHeaderData, 0, {3, 0}, nullptr},
      {"message_type 4 is not in the schema", Where::kHeaderData, 0, {4, 0}, "message_type"},
      {"device_type 7 reads as unknown", Where::kHeaderData, 2, {7}, nullptr},
      {"device_type -2 reads as unknown", Where::kHeaderData, 2, {0xFE}, nullptr},
      {"device_type -1 is SIM", Where::kHeaderData, 2, {0xFF}, nullptr},
      {"version byte 0x42", Where::kProtoVersion, 3, {0x42}, nullptr},
      {"version byte 0x5A", Where::kProtoVersion, 3, {0x5A}, nullptr},
      {"version byte 0x4F", Where::kProtoVersion, 3, {0x4F}, nullptr},
      {"drop_reason 21", Where::kPoint2, 40, {21, 0}, nullptr},
      {"drop_reason 22", Where::kPoint2, 40, {22, 0}, "drop_reason of point 2"},
      {"drop_reason 0x0101", Where::kPoint2, 40, {1, 1}, "257 was not present in the schema"},
  };
  // Five points, so the patched point 2 has neighbours on both sides.
  const OrvaneFrameWrapper original = test_frame({.elevations = 1, .azimuths = 5});
  const Bytes clean = serialize_frame(original);
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case patches a fresh copy, so earlier damage does not carry over.
    Bytes buf = clean;
    std::size_t at = 0;
    {
      // The reader is needed only to find the struct. It walks the still valid bytes, before the
      // patch is applied.
      auto reader = reader_over(buf);
      auto root = reader.getRoot<proto::OrvaneFrame>();
      switch (c.where) {
        case Where::kHeaderData:
          at = data_offset(buf, root.getHeader());
          break;
        case Where::kProtoVersion:
          at = data_offset(buf, root.getHeader().getProtoVersion());
          break;
        case Where::kPoint2:
          at = data_offset(buf, root.getPoints()[2]);
          break;
      }
    }
    std::copy(c.bytes.begin(), c.bytes.end(), buf.begin() + static_cast<long>(at + c.offset));

    OrvaneFrameWrapper f;
    auto r = f.update_from_buffer(buf);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value());
      // The detail is looked for in the whole chain, since the outermost message is the same for
      // each failure, as the next check shows.
      EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
      EXPECT_EQ(r.error().message(), "cannot read OrvaneFrame message");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(f.points.size(), 5u);
  }
}

TEST(FrameReading, DecodedValuesOfPatchedBytes) {
  // Overwrites one byte of a valid frame and returns the header read back, so the checks below see
  // decoded values and not just success.
  auto read_patched = [](Where where, std::size_t offset, std::uint8_t byte) {
    const Bytes clean = serialize_frame(test_frame({.elevations = 1, .azimuths = 3}));
    Bytes buf = clean;
    auto reader = reader_over(buf);
    auto root = reader.getRoot<proto::OrvaneFrame>();
    const std::size_t at = where == Where::kHeaderData
                               ? data_offset(buf, root.getHeader())
                               : data_offset(buf, root.getHeader().getProtoVersion());
    buf[at + offset] = byte;
    OrvaneFrameWrapper f;
    EXPECT_TRUE(f.update_from_buffer(buf).has_value());
    return f.header;
  };
  auto h = read_patched(Where::kHeaderData, 2, 7);
  EXPECT_EQ(h.device_type, kDeviceTypeUnknown);
  // The question marks are escaped because two of them followed by a dash form a trigraph in older
  // C++ and could turn into a tilde.
  EXPECT_EQ(h.device_id(), "\?\?\?-001");

  auto v = read_patched(Where::kProtoVersion, 3, 0x42).proto_version;
  EXPECT_EQ(v.version_kind, kVersionKindHdl);
  EXPECT_EQ(v.release_tag, kReleaseTagAlpha);
  // High four bits 4 give HDL and low four bits 2 give alpha, while 0.2.2 comes from the untouched
  // bytes beside them.
  EXPECT_EQ(v.to_verbose_string(), "0.2.2-alpha (HDL)");

  v = read_patched(Where::kProtoVersion, 3, 0x5A).proto_version;
  // Kind 5 is out of range and tag 10 has bit 3 set, so each half falls back to zero on its own.
  EXPECT_EQ(v.version_kind, 0);
  EXPECT_EQ(v.release_tag, 0);

  v = read_patched(Where::kProtoVersion, 3, 0x4F).proto_version;  // bit 3 set: no tag
  EXPECT_EQ(v.version_kind, kVersionKindHdl);
  EXPECT_EQ(v.release_tag, 0);
}

TEST(FrameReading, DropReasonAboveRangeKeepsThePointsBeforeIt) {
  Bytes buf = serialize_frame(test_frame({.elevations = 1, .azimuths = 6}));
  {
    auto reader = reader_over(buf);
    // Byte 40 of a point's data section is the low byte of drop_reason, and 22 is the first value
    // past the schema's last.
    buf[data_offset(buf, reader.getRoot<proto::OrvaneFrame>().getPoints()[4]) + 40] = 22;
  }
  OrvaneFrameWrapper f;
  ASSERT_FALSE(f.update_from_buffer(buf).has_value());
  // Points 0 to 3 were stored before the fourth index failed. A failed read therefore changes the
  // wrapper; callers must not expect the old contents to remain.
  EXPECT_EQ(f.points.size(), 4u);
}

// ---- Round trips and serialisation ----------------------------------------------------------

TEST(FrameSerialization, RoundTripKeepsEveryField) {
  // The sizes differ on purpose: three points, the full default frame, and two ways of having
  // none, one with a blank header and one with a filled one.
  const OrvaneFrameWrapper cases[] = {distinct_frame(), test_frame(), OrvaneFrameWrapper{},
                                      test_frame({.elevations = 0})};
  for (const auto& original : cases) {
    SCOPED_TRACE(original.points.size());
    const Bytes buf = serialize_frame(original);
    OrvaneFrameWrapper back = test_frame({.elevations = 2, .azimuths = 2});  // stale content
    ASSERT_TRUE(back.update_from_buffer(buf).has_value());
    EXPECT_EQ(back, original);
  }
}

TEST(FrameSerialization, BufferTooSmallLeavesTheBufferUntouched) {
  for (const OrvaneFrameWrapper& f : {distinct_frame(), OrvaneFrameWrapper{}}) {
    const std::size_t size = f.serialized_size();
    // A buffer of exactly the reported size has to be enough, and one byte less has to be refused.
    Bytes exact(size, 0xAB);
    auto n = f.serialize_to_buffer(exact);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, size);

    // The fill value makes a stray write visible: the size must be checked before the first byte
    // is stored.
    Bytes short_by_one(size - 1, 0xAB);
    auto r = f.serialize_to_buffer(short_by_one);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Buffer too small");
    EXPECT_TRUE(std::all_of(short_by_one.begin(), short_by_one.end(),
                            [](std::uint8_t b) { return b == 0xAB; }));
  }
  // The generic serialiser of the other wrappers behaves the same.
  const PointGroupWrapper group;
  const Bytes full = serialize(group);
  Bytes short_by_one(full.size() - 1, 0xAB);
  auto r = group.serialize_to_buffer(short_by_one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Buffer too small");
}

TEST(FrameSerialization, SteadyStateSerialiseAndParseDoNotAllocate) {
  const OrvaneFrameWrapper f = test_frame();
  Bytes buf(f.serialized_size());
  OrvaneFrameWrapper back;
  // A warm-up round, so that one-time growth is over before the counting starts.
  ASSERT_TRUE(f.serialize_to_buffer(buf).has_value());
  ASSERT_TRUE(back.update_from_buffer(buf).has_value());  // grows the points vector once

  std::size_t probe_allocations = 0;
  {
    // The count is copied out and asserted after the counter's scope, which keeps the assertion's
    // own work out of it. Without this probe, a counter that saw nothing would let the zero below
    // pass.
    orvane::testing::AllocationCounter counter;
    // The counter sees allocations. Through a volatile pointer, so that the compiler cannot
    // drop the new/delete pair.
    int* volatile probe = new int(1);
    probe_allocations = counter.count();
    delete probe;
  }
  ASSERT_EQ(probe_allocations, 1u);

  std::size_t steady_allocations = 0;
  {
    orvane::testing::AllocationCounter counter;
    for (int i = 0; i < 3; ++i) {
      // Several rounds, so that an allocation made only on a later pass would be counted as well.
      ASSERT_TRUE(f.serialize_to_buffer(buf).has_value());
      ASSERT_TRUE(back.update_from_buffer(buf).has_value());
    }
    steady_allocations = counter.count();
  }
  EXPECT_EQ(steady_allocations, 0u);
  // Shows that the counted rounds did the full work and did not gain their zero by doing less.
  EXPECT_EQ(back, f);
}

TEST(FrameSerialization, UnalignedBuffersGiveTheSameBytes) {
  const OrvaneFrameWrapper f = distinct_frame();
  const Bytes aligned = serialize_frame(f);
  Bytes storage(aligned.size() + 3, 0);
  // The vector's storage is aligned for 8-byte words, so starting 3 bytes in breaks that alignment
  // for every word of the message.
  std::span<std::uint8_t> unaligned(storage.data() + 3, aligned.size());
  auto n = f.serialize_to_buffer(unaligned);
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(std::equal(aligned.begin(), aligned.end(), unaligned.begin()));

  OrvaneFrameWrapper back;
  // The same misaligned bytes are read too, since parsing has to cope with word alignment just as
  // writing does.
  ASSERT_TRUE(back.update_from_buffer(unaligned).has_value());
  EXPECT_EQ(back, f);
}

TEST(FrameSerialization, ReadsMultiSegmentMessages) {
  // Producers that build with a small first segment send frames in several segments.
  const OrvaneFrameWrapper f = test_frame({.elevations = 4, .azimuths = 100});
  // Segments start at 64 words and, with the fixed strategy, do not grow by themselves. The 400
  // points need 400 * 6 = 2400 words, and a list may not be split across segments, so it gets a
  // larger one of its own, reached by a far pointer.
  capnp::MallocMessageBuilder message(64, capnp::AllocationStrategy::FIXED_SIZE);
  ASSERT_TRUE(f.to_proto_builder(message.initRoot<proto::OrvaneFrame>()).has_value());
  // Guards the setup: with a single segment the rest would pass without testing anything new.
  ASSERT_GT(message.getSegmentsForOutput().size(), 1u);
  const auto flat = capnp::messageToFlatArray(message);
  const auto bytes = flat.asBytes();
  OrvaneFrameWrapper back;
  ASSERT_TRUE(back.update_from_buffer({bytes.begin(), bytes.size()}).has_value());
  EXPECT_EQ(back, f);
}

TEST(FrameSerialization, RebuildingReusesAPointsListOfTheSameLength) {
  OrvaneFrameWrapper f = test_frame({.elevations = 2, .azimuths = 10});
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<proto::OrvaneFrame>();
  ASSERT_TRUE(f.to_proto_builder(root).has_value());
  // The address of the first point's data identifies the list's storage, and the word count below
  // shows growth of the message.
  const auto* list_data = capnp::AnyStruct::Builder(root.getPoints()[0]).getDataSection().begin();
  const auto words = capnp::computeSerializedSizeInWords(message);

  // A changed value proves that the second build really wrote into the reused list.
  for (auto& p : f.points) p.radial_vel = 1.25f;
  ASSERT_TRUE(f.to_proto_builder(root).has_value());
  EXPECT_EQ(capnp::AnyStruct::Builder(root.getPoints()[0]).getDataSection().begin(), list_data);
  EXPECT_EQ(capnp::computeSerializedSizeInWords(message), words);  // nothing abandoned
  EXPECT_EQ(root.getPoints()[19].getRadialVel(), 1.25f);

  // One point fewer no longer fits the existing length, so a new list is made at another address.
  // A message builder does not reclaim the old space, which is why reuse matters for repeated
  // builds.
  f.points.pop_back();
  ASSERT_TRUE(f.to_proto_builder(root).has_value());
  EXPECT_EQ(root.getPoints().size(), 19u);
  EXPECT_NE(capnp::AnyStruct::Builder(root.getPoints()[0]).getDataSection().begin(), list_data);
}

TEST(PointGroup, RoundTripAndFailingPoint) {
  PointGroupWrapper g;
  g.header = distinct_frame().header;
  g.header.message_type = MessageType::POINT_GROUP;
  g.sequence_number = 77;
  g.group_word1 = 0xDEADBEEF;
  g.group_word2 = 5;
  for (std::size_t b = 0; b < kBlocksPerGroup; ++b) {
    for (std::size_t c = 0; c < kPointsPerBlock; ++c) {
      auto& p = g.blocks[b].points[c];
      // The value spells out the position: block 2, point 5 holds 25. A member mapped to the wrong
      // message field would show another number.
      p.x = static_cast<float>(b * 10 + c);
      p.drop_reason = DropReason::SUCCESS;
    }
  }
  Bytes buf = serialize(g);
  PointGroupWrapper back;
  ASSERT_TRUE(back.update_from_buffer(buf).has_value());
  EXPECT_EQ(back, g);

  {
    // Members land in the message fields of the same name and position.
    auto reader = reader_over(buf);
    auto root = reader.getRoot<proto::PointGroup>();
    EXPECT_EQ(root.getGroupHeader().getSequenceNumber(), 77u);
    EXPECT_EQ(root.getGroupHeader().getGroupWord1(), 0xDEADBEEFu);
    EXPECT_EQ(root.getGroupHeader().getGroupWord2(), 5u);
    EXPECT_EQ(root.getBlock0().getPoint1().getX(), 1.0f);
    EXPECT_EQ(root.getBlock1().getPoint0().getX(), 10.0f);
    EXPECT_EQ(root.getBlock2().getPoint5().getX(), 25.0f);
    EXPECT_EQ(root.getBlock3().getPoint7().getX(), 37.0f);
  }
  {
    auto reader = reader_over(buf);
    // Damages one reason deep inside the group to see whether the error names the path to it.
    buf[data_offset(buf, reader.getRoot<proto::PointGroup>().getBlock2().getPoint5()) + 40] = 22;
  }
  // Reads into a wrapper that already holds a good group; success must not be inferred from its
  // old contents.
  auto r = back.update_from_buffer(buf);
  ASSERT_FALSE(r.has_value());
  // The chain runs from the outer step to the inner one: block, then point, then field.
  EXPECT_NE(r.error().chain().find("reading block 2: reading point 5: reading drop_reason"),
            std::string::npos)
      << r.error().chain();
}

// ---- Config text ------------------------------------------------------------------------------

TEST(FrameConfig, Utf8) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The NUL case needs an explicit length, as a plain literal would end at the zero byte. Of the
  // refused ones, C0 80 spells U+0000 in two bytes, ED A0 80 is the surrogate U+D800, and F4 90 80
  // 80 is U+110000, just past the last code point.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii with NUL", std::string("a\0b", 3), true},
      {"two, three and four bytes", "\xC2\xB5 \xE2\x9C\x93 \xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"overlong NUL", "\xC0\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x9C", false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    OrvaneSdlConfigWrapper config;
    // Preset so that a refused text can be seen to leave the former one in place.
    ASSERT_TRUE(config.set_full_config("before").has_value());
    EXPECT_EQ(config.set_full_config(c.text).has_value(), c.valid);
    EXPECT_EQ(config.full_config(), c.valid ? c.text : "before");

    // A message from another producer carrying the text.
    capnp::MallocMessageBuilder message;
    // Cap'n Proto's text type does not check its encoding, so bad bytes do reach the wire and the
    // reader has to refuse them itself.
    message.initRoot<proto::OrvaneFrame>().initConfig().setFullConfig(
        capnp::Text::Reader(c.text.data(), c.text.size()));
    const auto flat = capnp::messageToFlatArray(message);
    OrvaneFrameWrapper f;
    auto r = f.update_from_buffer({flat.asBytes().begin(), flat.asBytes().size()});
    EXPECT_EQ(r.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(f.config.full_config(), c.text);
    }
  }
}

// ---- Malformed and hostile bytes ------------------------------------------------------------

TEST(FrameParsing, MalformedFramingFails) {
  // The first four bytes hold the segment count minus one, and the following ones the segment
  // sizes in words. All ones therefore wraps to a count of 0 in 32 bits, and a size of 0xFFFFFFFF
  // words goes far beyond the 16 bytes given.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"seven bytes", Bytes(7, 0)},
      {"zero-size first segment", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"513 segments",
       [] {
         // 2400 bytes are enough for the whole table of 513 segments, 4 + 513 * 4 = 2056, so the
         // table itself is not cut short.
         Bytes b(8 * 300, 0);
         b[0] = 0x00;
         b[1] = 0x02;  // 512 + 1 segments
         return b;
       }()},
      {"segment count wraps", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}},
      {"segment larger than the buffer",
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    OrvaneFrameWrapper f;
    EXPECT_FALSE(f.update_from_buffer(bytes).has_value());
    // The size function has to refuse the same inputs as the parser, or a caller could wait for or
    // skip a bogus length.
    EXPECT_FALSE(framed_message_size(bytes).has_value());
  }
}

TEST(FrameParsing, EveryTruncationFails) {
  const Bytes full = serialize_frame(distinct_frame());
  // Covers every shorter length from zero up. The segment table states the full size, so a cut
  // anywhere has to be noticed.
  for (std::size_t len = 0; len < full.size(); ++len) {
    OrvaneFrameWrapper f;
    auto r = f.update_from_buffer(std::span(full.data(), len));
    EXPECT_FALSE(r.has_value()) << "length " << len;
  }
  // Bytes after the message are not part of it.
  Bytes padded = full;
  // 13 extra bytes are not a whole number of words, so the tail cannot pass for more message
  // words.
  padded.resize(full.size() + 13, 0x5C);
  OrvaneFrameWrapper f;
  ASSERT_TRUE(f.update_from_buffer(padded).has_value());
  EXPECT_EQ(f, distinct_frame());
  // The size of the message alone, without the padding: the place where a following message would
  // start.
  EXPECT_EQ(framed_message_size(padded).value(), full.size());
}

TEST(FrameParsing, PointersOfTheWrongKindAndAmplifiedListsFail) {
  // One hand-made message: the words of its only segment, without the segment table, and the part
  // of the error that must appear.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> segment;
    const char* error;
  };
  // In a pointer word the low two bits give the kind, 0 for struct and 1 for list. A list keeps
  // its element size code in bits 32 to 34 and its count from bit 35 up. The first word of most
  // cases is a root with three pointers, the third being the points. A list of elements without
  // data costs no bytes, so a few words can claim millions of points: 9 million trip the traversal
  // limit, while 5 million stay under it and need the separate refusal.
  const Case cases[] = {
      {"root is a list",
       {0x0000000000000001ull | (2ull << 32) | (1ull << 35), 0},
       "non-struct pointer"},
      {"points is a struct",
       {0x0003000000000000ull, 0, 0, 0x0000000100000000ull, 0},
       "non-list pointer"},
      {"points is a bit list",
       {0x0003000000000000ull, 0, 0, 0x0000000100000001ull | (8ull << 35), 0},
       "bit list"},
      {"points claims 9 million empty structs",
       {0x0003000000000000ull, 0, 0, 0x0000000000000001ull | (9'000'000ull << 35)},
       "traversal limit"},
      {"points announces 5 million data-less elements (void list)",
       {0x0003000000000000ull, 0, 0, 0x0000000000000001ull | (5'000'000ull << 35)},
       "carry no data"},
      {"points is a list of zero-size structs",
       {0x0003000000000000ull, 0, 0, 0x0000000000000001ull | (7ull << 32) | (0ull << 35),
        (3ull << 2)},
       "carry no data"},
      {"header points outside the segment",
       {0x0003000000000000ull, 0x0005000200000100ull, 0, 0},
       "out-of-bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The segment table: the low half is zero for one segment and the high half is its length in
    // words.
    std::vector<std::uint64_t> words = {std::uint64_t{c.segment.size()} << 32};
    words.insert(words.end(), c.segment.begin(), c.segment.end());
    Bytes buf(words.size() * 8);
    std::memcpy(buf.data(), words.data(), buf.size());
    OrvaneFrameWrapper f;
    auto r = f.update_from_buffer(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();

    // Read through the caller's own reader: still an error value, never an exception (only
    // getRoot, the caller's call, may throw for a root of the wrong kind).
    auto reader = reader_over(buf);
    // Kept outside the try block because the reader obtained there is still needed after it.
    std::optional<proto::OrvaneFrame::Reader> root;
    try {
      root = reader.getRoot<proto::OrvaneFrame>();
    } catch (const kj::Exception&) {
      // A root of the wrong kind already stops at getRoot, so nothing is left to hand to
      // update_from_proto.
      continue;
    }
    EXPECT_FALSE(f.update_from_proto(*root).has_value());
  }
}

TEST(FrameParsing, CorruptedBytesNeverCrash) {
  // Random corruption of a valid frame: every outcome is a value or an error. (The fuzz target
  // explores this far further; this keeps a quick check in the ordinary test run.)
  const Bytes clean = serialize_frame(distinct_frame());
  // A fixed seed, and a generator whose sequence the standard defines, make a failing round
  // repeatable.
  std::mt19937 rng(1234);
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes buf = clean;
    // One to four bytes are replaced. A replacement may equal the old byte, so a round can leave
    // the frame unchanged, and both outcomes are acceptable.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) buf[rng() % buf.size()] = static_cast<std::uint8_t>(rng());
    OrvaneFrameWrapper f;
    if (auto r = f.update_from_buffer(buf); !r) {
      ++failures;
      continue;
    }
    // Whatever was accepted must also be consistent enough to be written again in the size it
    // reports.
    Bytes again(f.serialized_size());
    EXPECT_TRUE(f.serialize_to_buffer(again).has_value());
  }
  // If no round failed, the corruption would not be reaching anything that is checked.
  EXPECT_GT(failures, 0);
}

// ---- Versions, device IDs, summary ------------------------------------------------------------

TEST(FrameText, VersionsAndDeviceIds) {
  EXPECT_EQ(kProtoVersion.to_verbose_string(), "0.2.2 (Proto)");
  EXPECT_EQ(kApiVersion.to_verbose_string(), "0.15.0 (API)");
  // Tag 0 and tag 5 print no suffix, and neither does 9, which lies outside the named range.
  const std::pair<std::uint8_t, const char*> tags[] = {
      {0, "1.4.2"},    {1, "1.4.2-dev"}, {2, "1.4.2-alpha"},      {3, "1.4.2-beta"},
      {4, "1.4.2-rc"}, {5, "1.4.2"},     {6, "1.4.2-deprecated"}, {7, "1.4.2-legacy"},
      {9, "1.4.2"}};
  for (const auto& [tag, text] : tags) {
    EXPECT_EQ((OrvaneVersionWrapper{kVersionKindFirmware, tag, 1, 4, 2}.to_string()), text);
  }
  EXPECT_EQ((OrvaneVersionWrapper{kVersionKindFirmware, 4, 1, 4, 2}.to_verbose_string()),
            "1.4.2-rc (Firmware)");
  EXPECT_EQ(version_kind_name(9), "Unknown");

  EXPECT_EQ(device_id_text(kDeviceTypeSim, 1), "SIM-001");
  EXPECT_EQ(device_id_text(kDeviceTypeHvx, 42), "HVX-042");
  // Numbers are padded to at least three digits but not cut, so the largest 16-bit number keeps
  // all five.
  EXPECT_EQ(device_id_text(kDeviceTypeTwk, 65535), "TWK-65535");
  EXPECT_EQ(device_id_text(kDeviceTypeKvb, 0), "KVB-000");
  EXPECT_EQ(device_id_text(9, 7), "\?\?\?-007");
  EXPECT_EQ(create_default_frame().device_id(), "\?\?\?-000");
}

TEST(FrameText, PrintInfo) {
  // One elevation line sits at -22.5 degrees and two azimuths at -45 and 45. At range 10, z is -10
  // * sin(22.5) = -3.827, the horizontal part is 9.239, and x is 9.239 * cos(45) = 6.533.
  OrvaneFrameWrapper f = test_frame({.timestamp_seconds = 12,
                                     .timestamp_nanoseconds = 5,
                                     .frame_index = 3,
                                     .elevations = 1,
                                     .azimuths = 2});
  // The third decimal checks the rounding to two places.
  f.points[1].radial_vel = -1.234f;
  const std::string expected =
      "Frame 3:\n"
      "  Device: SIM-001\n"
      "  Points: 2\n"
      "  Timestamp: 12.000000005\n"
      "  Proto version: 0.2.2 (Proto)\n"
      "  API version: 0.15.0 (API)\n"
      "  Firmware version: 0.0.0 (Unknown)\n"
      "  HDL version: 0.0.0 (Unknown)\n"
      "  Sample points:\n"
      "    Point 0: 0 (6.533, -6.533, -3.827), SNR: 10.00, Radial vel: 0.00\n"
      "    Point 1: 0 (6.533, 6.533, -3.827), SNR: 10.00, Radial vel: -1.23\n";
  EXPECT_EQ(f.info(), expected);
  ::testing::internal::CaptureStdout();
  // Printing must give exactly the text of info(), with nothing before or after it.
  f.print_info();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);

  // Only the first five points are listed.
  const std::string big = test_frame().info();
  EXPECT_NE(big.find("    Point 4: "), std::string::npos);
  EXPECT_EQ(big.find("    Point 5: "), std::string::npos);
}

// ---- Point index and test frames ------------------------------------------------------------

TEST(PointIndex, Components) {
  struct Case {
    std::uint32_t azimuth, elevation, expected;
  };
  // 5 and 4095 pack to 5 * 4096 + 4095 = 24575. The azimuth keeps 16 bits and wraps without an
  // error, so 65541 is stored as 5, whereas an elevation beyond 12 bits is refused.
  for (const Case& c : {Case{5, 4095, 24575}, Case{0, 0, 0}, Case{65535, 1, 0x0FFFF001},
                        Case{65536 + 5, 0, 5u << 12}}) {
    PointDataWrapper p;
    ASSERT_TRUE(p.set_point_index_components(c.azimuth, c.elevation).has_value());
    EXPECT_EQ(p.point_index, c.expected);
    EXPECT_EQ(p.azimuth_index(), c.azimuth % 65536);
    EXPECT_EQ(p.elevation_index(), c.elevation);
  }
  PointDataWrapper p;
  // A recognisable old value shows that a refused call changes nothing, not even the azimuth part.
  p.point_index = 77;
  auto r = p.set_point_index_components(1, 4096);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Elevation must be less than 4096");
  EXPECT_EQ(p.point_index, 77u);
}

// Turns the stored position back into angles: elevation from asin(z / range), azimuth from
// atan2(y, x). The tolerance allows for single-precision coordinates.
void expect_angles(const PointDataWrapper& p, double theta_deg, double phi_deg, double range) {
  EXPECT_NEAR(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), range, 1e-4);
  EXPECT_NEAR(std::asin(p.z / range) / kDeg, theta_deg, 1e-4);
  EXPECT_NEAR(std::atan2(p.y, p.x) / kDeg, phi_deg, 1e-4);
}

TEST(TestFrame, DefaultFrame) {
  const OrvaneFrameWrapper f = test_frame();
  // 32 elevation lines of 720 azimuths each.
  ASSERT_EQ(f.points.size(), 23'040u);
  EXPECT_EQ(f.n_valid_points(), 23'040u);
  EXPECT_EQ(f.header.message_type, MessageType::ORVANE_FRAME);
  EXPECT_EQ(f.device_id(), "SIM-001");
  EXPECT_EQ(f.header.proto_version, kProtoVersion);
  EXPECT_EQ(f.header.api_version, kApiVersion);
  EXPECT_EQ(f.header.firmware_version, OrvaneVersionWrapper{});
  EXPECT_EQ(f.config.full_config(), "");

  // Points 0 and 719 are the two ends of the first line and the last point is the opposite corner,
  // which fixes the order: azimuth runs fastest, elevation rises line by line, and both ends are
  // included.
  expect_angles(f.points[0], -22.5, -45.0, 10.0);
  expect_angles(f.points[719], -22.5, 45.0, 10.0);
  expect_angles(f.points[23'039], 22.5, 45.0, 10.0);
  EXPECT_EQ(f.points[7].nanosecs_since_frame, 0u);
  // Time advances by 16384 ns after every eight points, so points 0 to 7 share a stamp. The
  // integer division below gives 23039 / 8 = 2879 steps.
  EXPECT_EQ(f.points[8].nanosecs_since_frame, 16'384u);
  EXPECT_EQ(f.points[23'039].nanosecs_since_frame, 16'384u * (23'039 / 8));
  const PointDataWrapper& p = f.points[3 * 720 + 700];
  EXPECT_EQ(p.azimuth_index(), 700u);
  EXPECT_EQ(p.elevation_index(), 3u);
  EXPECT_EQ(p.snr_linear, 10.0f);
  EXPECT_EQ(p.noise_mean_estimate, 1.0f);
  EXPECT_EQ(p.radial_vel, 0.0f);
  EXPECT_EQ(p.calibrated_reflectance, 0.0f);
  EXPECT_EQ(p.min_ramp_snr, 0.0f);
}

TEST(TestFrame, Options) {
  const OrvaneFrameWrapper one = test_frame({.timestamp_seconds = -3,
                                             .timestamp_nanoseconds = 9,
                                             .frame_index = 17,
                                             .elevations = 1,
                                             .azimuths = 1,
                                             .range = 2.5f});
  ASSERT_EQ(one.points.size(), 1u);
  // With a single line and a single azimuth the point sits at the start of both ranges, not in the
  // middle, and there is no spacing to derive from a count of one.
  expect_angles(one.points[0], -22.5, -45.0, 2.5);
  EXPECT_EQ(one.header.timestamp_seconds, -3);
  EXPECT_EQ(one.header.timestamp_nanoseconds, 9);
  EXPECT_EQ(one.header.frame_index, 17u);

  // A zero count in either direction is a valid request for an empty frame, not an error.
  EXPECT_TRUE(test_frame({.azimuths = 0}).points.empty());
  EXPECT_TRUE(test_frame({.elevations = 0}).points.empty());

  // 4096 lines is the largest count allowed, as the last index, 4095, still fits in 12 bits.
  const OrvaneFrameWrapper tall = test_frame({.elevations = 4096, .azimuths = 1});
  EXPECT_EQ(tall.points.back().elevation_index(), 4095u);

  // The elevation limit applies even with zero azimuths, when no point would be made at all.
  for (std::uint32_t azimuths : {0u, 1u, 720u}) {
    auto r = create_test_frame({.elevations = 4097, .azimuths = azimuths});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Elevation must be less than 4096");
  }
  // The elevation count is allowed here, but together they ask for 409,600,000 points, so the
  // total needs a limit of its own.
  auto huge = create_test_frame({.elevations = 4096, .azimuths = 100'000});
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().message().find("at most"), std::string::npos);
}

TEST(TestFrame, DropCenterMarksExactlyTheCentralQuarter) {
  const OrvaneFrameWrapper f = test_frame({.drop_center = true});
  std::size_t central = 0;
  for (const PointDataWrapper& p : f.points) {
    const double theta = std::asin(p.z / 10.0) / kDeg;
    const double phi = std::atan2(p.y, p.x) / kDeg;
    // A quarter of each half range: 22.5 / 4 = 5.625 and 45 / 4 = 11.25 degrees. No grid point
    // falls on these bounds, so float rounding does not change the count.
    const bool inside = std::abs(theta) < 5.625 && std::abs(phi) < 11.25;
    central += inside;
    EXPECT_EQ(p.drop_reason, inside ? DropReason::REJECTED : DropReason::SUCCESS);
    EXPECT_EQ(p.snr_linear, inside ? 0.0f : 10.0f);
  }
  // Lines lie 45 / 31 = 1.45 degrees apart, so four fit on each side of zero; azimuths lie 90 /
  // 719 = 0.125 degrees apart, which gives 90 on each side.
  EXPECT_EQ(central, 8u * 180u);  // 8 elevation lines x 180 azimuths
  EXPECT_EQ(f.n_valid_points(), f.points.size() - central);
}

// ---- An independent reader: the capnp tool ------------------------------------------------------

class CapnpTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp before dir_ is set, yet TearDown still runs.
    ASSERT_TRUE(fs::exists(ORVANE_CAPNP_TOOL)) << "no capnp tool at " << ORVANE_CAPNP_TOOL;
    // Named by process id alone, so tests of one process share the path; that works because they
    // run one after another and each removes it.
    dir_ = fs::temp_directory_path() / ("orvane_frame_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // An empty path means SetUp stopped early and there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs `capnp <verb> orvane_frame.capnp OrvaneFrame` with `input` on stdin; returns stdout.
  std::string run(const char* verb, std::span<const std::uint8_t> input) {
    const fs::path in = dir_ / "in", out = dir_ / "out";
    // The unnamed stream closes at the end of the statement, so the tool finds the complete input.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<long>(input.size()));
    // Paths are quoted to survive spaces in the shell. The verb is left bare so that "decode
    // --short" splits into a command and its option.
    const std::string cmd = std::string("'") + ORVANE_CAPNP_TOOL + "' " + verb + " -I'" +
                            ORVANE_SCHEMA_DIR + "' '" + ORVANE_SCHEMA_DIR +
                            "/orvane_frame.capnp' OrvaneFrame < '" + in.string() + "' > '" +
                            out.string() + "'";
    // Not fatal, as the function returns a value: after a failed run the caller still gets
    // whatever the output file holds.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

TEST_F(CapnpTool, DecodesOurFrames) {
  const Bytes buf = serialize_frame(distinct_frame());
  const std::string text = run("decode --short", buf);
  // Matching fragments keeps the test independent of the text between them. The releaseInfo
  // numbers are kind * 16 + tag: 21 is 1 and 5, 37 is 2 and 5, 52 is 3 and 4, 66 is 4 and 2.
  for (const char* expected :
       {"messageType = orvaneFrame", "deviceType = 3", "frameIndex = 4242", "deviceNumber = 42",
        "timestamp = (seconds = 1700000123, nanoseconds = 456789012)",
        "protoVersion = (major = 0, minor = 2, patch = 2, releaseInfo = 21)",
        "apiVersion = (major = 0, minor = 15, patch = 0, releaseInfo = 37)",
        "firmwareVersion = (major = 1, minor = 4, patch = 2, releaseInfo = 52)",
        "hdlVersion = (major = 3, minor = 0, patch = 9, releaseInfo = 66)",
        "fullConfig = \"mode=scan; \xC2\xB5s=5 \xE2\x9C\x93\"",
        "(nanosecsSinceFrame = 1000, pointIndex = 409607, x = 1.5, y = -2.25, z = 0.125, "
        "radialVel = -3.5, snrLinear = 12.75, calibratedReflectance = 0.5, "
        "noiseMeanEstimate = 2, minRampSnr = 6.25, dropReason = success)",
        "(nanosecsSinceFrame = 1001, pointIndex = 413704, x = 2.5,", "dropReason = rejected)",
        "(nanosecsSinceFrame = 1002, pointIndex = 417801, x = 3.5,"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing " << expected << " in\n" << text;
  }
}

TEST_F(CapnpTool, EncodedFramesParse) {
  // The opposite direction: bytes produced by the tool, not by the wrappers. Two versions and
  // nearly all of the second point are left out, so default values take part in the read as well.
  const std::string text =
      "(header = (messageType = orvaneFrame, deviceType = -1, frameIndex = 9, deviceNumber = 7,"
      " timestamp = (seconds = 1234, nanoseconds = 5678),"
      " protoVersion = (major = 0, minor = 2, patch = 2, releaseInfo = 21),"
      " hdlVersion = (major = 1, minor = 2, patch = 3, releaseInfo = 0x42)),"
      " config = (fullConfig = \"fov=90\"),"
      " points = [(nanosecsSinceFrame = 16384, pointIndex = 24575, x = 1.5, y = -2, z = 0.25,"
      " radialVel = 3, snrLinear = 11, calibratedReflectance = 0.5, noiseMeanEstimate = 1,"
      " minRampSnr = 4, dropReason = success), (dropReason = outlier)])";
  const std::string out =
      run("encode", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  OrvaneFrameWrapper f;
  // The tool's output arrives as a string of raw bytes and is viewed in place, without a copy.
  auto r = f.update_from_buffer({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(f.header.message_type, MessageType::ORVANE_FRAME);
  EXPECT_EQ(f.device_id(), "SIM-007");
  EXPECT_EQ(f.header.frame_index, 9u);
  EXPECT_EQ(f.header.timestamp_seconds, 1234);
  EXPECT_EQ(f.header.timestamp_nanoseconds, 5678);
  EXPECT_EQ(f.header.proto_version, kProtoVersion);
  // 0x42 splits into kind 4, HDL, and tag 2, alpha.
  EXPECT_EQ(f.header.hdl_version.to_verbose_string(), "1.2.3-alpha (HDL)");
  EXPECT_EQ(f.config.full_config(), "fov=90");
  ASSERT_EQ(f.points.size(), 2u);
  const PointDataWrapper& p = f.points[0];
  EXPECT_EQ(p.nanosecs_since_frame, 16384u);
  EXPECT_EQ(p.azimuth_index(), 5u);
  // 24575 = 5 * 4096 + 4095, so the largest elevation does not spill into the azimuth.
  EXPECT_EQ(p.elevation_index(), 4095u);
  EXPECT_EQ(p.x, 1.5f);
  EXPECT_EQ(p.y, -2.0f);
  EXPECT_EQ(p.z, 0.25f);
  EXPECT_EQ(p.radial_vel, 3.0f);
  EXPECT_EQ(p.snr_linear, 11.0f);
  EXPECT_EQ(p.calibrated_reflectance, 0.5f);
  EXPECT_EQ(p.noise_mean_estimate, 1.0f);
  EXPECT_EQ(p.min_ramp_snr, 4.0f);
  EXPECT_EQ(p.drop_reason, DropReason::SUCCESS);
  EXPECT_EQ(f.points[1].drop_reason, DropReason::OUTLIER);
  // The outlier is kept in the list but not counted as valid.
  EXPECT_EQ(f.n_valid_points(), 1u);
}

}  // namespace
}  // namespace orvane::frame
