/*
 * Checks the LAS export from both ends: the frames fed into it and the bytes that come out.
 * Synthetic frames with recognisable values go through create, add_frame and finish, then the
 * finished file is read back at fixed byte offsets and compared with the points that went in. Time
 * and intensity conversions are also checked on their own against known numbers. The last test
 * covers the reading side, where for_each_frame hands a visitor the frames of a recording or a
 * replayed capture together with their positions.
 */
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export/frame_source.h"
#include "export/las_writer.h"
#include "frame/test_frame.h"
#include "recording/recorder.h"
#include "recording_test_util.h"

namespace orvane::exporter {
namespace {

using recording::test_util::read_file;
using recording::test_util::TempDir;

// Copies with memcpy because LAS fields sit at unaligned offsets, such as the doubles at 131. The
// bytes are taken in host order, so the little-endian file reads correctly on a little-endian
// host. There is no bounds check: the caller must know that the offset plus the size lies inside
// the buffer.
template <typename T>
T at(const std::vector<uint8_t>& b, size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// Fixed-width LAS text is padded with NULs, so the result stops at the first one. A field filled
// to its full width has none; find then gives npos and substr keeps the whole field.
std::string text_at(const std::vector<uint8_t>& b, size_t offset, size_t size) {
  std::string s(reinterpret_cast<const char*>(b.data() + offset), size);
  return s.substr(0, s.find('\0'));
}

// Builds 32 x 720 = 23,040 points. The time stamp is a parameter because the expected GPS time of
// a point depends on the frame it came from.
frame::OrvaneFrameWrapper test_frame(int64_t seconds, int32_t nanoseconds, bool drop_center) {
  auto f = frame::create_test_frame({.timestamp_seconds = seconds,
                                     .timestamp_nanoseconds = nanoseconds,
                                     .frame_index = 7,
                                     .elevations = 32,
                                     .azimuths = 720,
                                     .range = 10.0f,
                                     .drop_center = drop_center});
  EXPECT_TRUE(f);
  // Spread the values the record carries, so a swapped or shifted field shows.
  for (size_t i = 0; i < f->points.size(); ++i) {
    auto& p = f->points[i];
    // The periods 97, 31 and 50 share no factor, so a combination of these three values would
    // repeat only after 150,350 points, more than a frame holds. Velocities run from -12 to 12 in
    // quarters, which float stores exactly, so they can be compared for equality later.
    p.radial_vel = static_cast<float>(i % 97) * 0.25f - 12.0f;
    p.snr_linear = static_cast<float>(i % 31) + 0.5f;
    p.calibrated_reflectance = static_cast<float>(i % 50) - 30.0f;
    p.nanosecs_since_frame = static_cast<uint32_t>(i * 1000);
  }
  return *f;
}

// A point record as a LAS reader decodes it.
struct Decoded {
  double x, y, z;
  uint16_t intensity;
  uint8_t returns;
  double gps_time;
  float radial_velocity, snr;
};

// Stored coordinates are 32-bit integers; the real value is integer * scale + offset, with the
// scales at 131 and the offsets at 155 in the header. The standard fields take 30 bytes, and the
// two floats after them are the extra bytes.
Decoded decode(const std::vector<uint8_t>& b, size_t offset) {
  return {at<int32_t>(b, offset) * at<double>(b, 131) + at<double>(b, 155),
          at<int32_t>(b, offset + 4) * at<double>(b, 139) + at<double>(b, 163),
          at<int32_t>(b, offset + 8) * at<double>(b, 147) + at<double>(b, 171),
          at<uint16_t>(b, offset + 12),
          at<uint8_t>(b, offset + 14),
          at<double>(b, offset + 22),
          at<float>(b, offset + 30),
          at<float>(b, offset + 34)};
}

// Three frames of 23,040 points (more than the writer's buffer holds) with invalid centres, one
// valid point without a position: the header, the VLRs and every record read back as written.
TEST(LasWriter, FileReadsBackFieldByField) {
  TempDir dir;
  const auto path = dir / "all.las";
  std::vector<frame::OrvaneFrameWrapper> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(test_frame(1'700'000'000 + i, 250'000'000, true));
  // Both points must be valid before they are spoiled below. Otherwise they would count as invalid
  // and not as unrepresentable, and the count of 2 would not hold.
  ASSERT_TRUE(frames[1].points[0].is_valid() && frames[2].points[5].is_valid());
  frames[1].points[0].x = std::numeric_limits<float>::quiet_NaN();
  frames[2].points[5].y = 3e5f;  // beyond 2^31 steps of 0.1 mm

  auto writer = LasWriter::create(path, false, "orvane test");
  ASSERT_TRUE(writer) << writer.error().chain();
  for (const auto& f : frames) ASSERT_TRUE(writer->add_frame(f));
  EXPECT_FALSE(std::filesystem::exists(path)) << "the file appears only when finished";
  auto counts = writer->finish();
  ASSERT_TRUE(counts) << counts.error().chain();

  // Both lists hold pointers into frames, which must not be resized or altered from here on. They
  // run in parallel: owner[i] is the frame whose header gives the base time of expected[i].
  std::vector<const frame::PointDataWrapper*> expected;
  std::vector<const frame::OrvaneFrameWrapper*> owner;
  uint64_t invalid = 0;
  for (const auto& f : frames) {
    for (const auto& p : f.points) {
      if (!p.is_valid()) {
        ++invalid;
      } else if (std::isfinite(p.x) && std::abs(p.y) < 1e5f) {
        expected.push_back(&p);
        owner.push_back(&f);
      }
    }
  }
  // Without a dropped point the comparison of invalid counts would prove nothing.
  ASSERT_GT(invalid, 0u);
  EXPECT_EQ(counts->frames, 3u);
  EXPECT_EQ(counts->points, expected.size());
  EXPECT_EQ(counts->invalid_points, invalid);
  EXPECT_EQ(counts->unrepresentable, 2u);

  const auto b = read_file(path);
  const size_t wkt_length = std::strlen(kLasSensorFrameWkt) + 1;
  // 375 bytes of header, a 54-byte VLR header with the WKT and its NUL, then another 54-byte VLR
  // header with two 192-byte descriptors. The first point record follows directly.
  const size_t point_offset = 375 + 54 + wkt_length + 54 + 2 * 192;
  ASSERT_EQ(b.size(), point_offset + expected.size() * 38);
  EXPECT_EQ(text_at(b, 0, 4), "LASF");
  EXPECT_EQ(at<uint16_t>(b, 6), 1 | 16) << "adjusted standard GPS time, WKT";
  EXPECT_EQ(at<uint8_t>(b, 24), 1);
  EXPECT_EQ(at<uint8_t>(b, 25), 4);
  EXPECT_EQ(text_at(b, 26, 32), "SIM-001");
  EXPECT_EQ(text_at(b, 58, 32), "orvane test");
  EXPECT_EQ(at<uint16_t>(b, 94), 375);
  EXPECT_EQ(at<uint32_t>(b, 96), point_offset);
  EXPECT_EQ(at<uint32_t>(b, 100), 2u);
  EXPECT_EQ(at<uint8_t>(b, 104), 6);
  EXPECT_EQ(at<uint16_t>(b, 105), 38);
  // The old 32-bit counts stay zero for point format 6; the 64-bit counts at 247 and 255 carry the
  // numbers instead.
  for (size_t o = 107; o < 131; o += 4) EXPECT_EQ(at<uint32_t>(b, o), 0u) << "legacy count " << o;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(at<double>(b, 131 + 8 * i), 0.0001);
    EXPECT_EQ(at<double>(b, 155 + 8 * i), 0.0);
  }
  // No waveform data and no extended VLRs: their start offsets and the count are zero.
  EXPECT_EQ(at<uint64_t>(b, 227), 0u);
  EXPECT_EQ(at<uint64_t>(b, 235), 0u);
  EXPECT_EQ(at<uint32_t>(b, 243), 0u);
  EXPECT_EQ(at<uint64_t>(b, 247), expected.size());
  // Each point is a first return, so the first of the fifteen per-return counts equals the total
  // and the other fourteen are zero.
  EXPECT_EQ(at<uint64_t>(b, 255), expected.size());
  for (size_t o = 263; o < 375; o += 8) EXPECT_EQ(at<uint64_t>(b, o), 0u) << "return " << o;

  // VLRs: the WKT, then the extra bytes' two descriptors.
  EXPECT_EQ(text_at(b, 377, 16), "LASF_Projection");
  // The first VLR starts at 375, with its record id 18 bytes in, its data length 20 bytes in and
  // its data 54 bytes in, at 429.
  EXPECT_EQ(at<uint16_t>(b, 393), 2112);
  EXPECT_EQ(at<uint16_t>(b, 395), wkt_length);
  EXPECT_EQ(text_at(b, 429, wkt_length), kLasSensorFrameWkt);
  const size_t eb = 429 + wkt_length;
  EXPECT_EQ(text_at(b, eb + 2, 16), "LASF_Spec");
  EXPECT_EQ(at<uint16_t>(b, eb + 18), 4);
  EXPECT_EQ(at<uint16_t>(b, eb + 20), 384);
  const char* names[] = {"radial_velocity", "snr"};
  for (size_t i = 0; i < 2; ++i) {
    const size_t d = eb + 54 + 192 * i;
    EXPECT_EQ(at<uint8_t>(b, d + 2), 9) << "float";
    EXPECT_EQ(at<uint8_t>(b, d + 3), 0) << "no options";
    EXPECT_EQ(text_at(b, d + 4, 32), names[i]);
  }

  // The starting values lie outside what a 32-bit integer can reach at this scale (about
  // ±214,748), so the first point replaces them. The bounds come from decoded coordinates, not the
  // source floats, because the header is compared with them exactly.
  double lo[3] = {1e9, 1e9, 1e9}, hi[3] = {-1e9, -1e9, -1e9};
  // Remembers earlier failures, so that a wrong header field does not end the loop at its first
  // point.
  const bool failed_before = HasFailure();
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = *expected[i];
    const auto d = decode(b, point_offset + 38 * i);
    // Rounding to a 0.0001 step can move a coordinate by half a step, 0.00005; the rest is slack
    // for floating-point arithmetic.
    EXPECT_NEAR(d.x, p.x, 0.00005 + 1e-6);
    EXPECT_NEAR(d.y, p.y, 0.00005 + 1e-6);
    EXPECT_NEAR(d.z, p.z, 0.00005 + 1e-6);
    EXPECT_EQ(d.intensity, las_intensity(p.calibrated_reflectance));
    // Return number 1 in the low four bits, one return in total in the high four.
    EXPECT_EQ(d.returns, 0x11);
    const auto& h = owner[i]->header;
    EXPECT_EQ(d.gps_time, las_gps_time(h.timestamp_seconds,
                                       int64_t{h.timestamp_nanoseconds} + p.nanosecs_since_frame));
    EXPECT_EQ(d.radial_velocity, p.radial_vel);
    EXPECT_EQ(d.snr, p.snr_linear);
    const double xyz[3] = {d.x, d.y, d.z};
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], xyz[k]);
      hi[k] = std::max(hi[k], xyz[k]);
    }
    if (HasFailure() && !failed_before) break;  // one point's report is enough
  }
  for (size_t k = 0; k < 3; ++k) {
    // The header stores maximum then minimum for each axis, so the stride is 16 bytes: x at 179
    // and 187, y at 195 and 203.
    EXPECT_EQ(at<double>(b, 179 + 16 * k), hi[k]) << "max " << k;
    EXPECT_EQ(at<double>(b, 187 + 16 * k), lo[k]) << "min " << k;
  }
}

TEST(LasWriter, EmptyExportIsAValidFileAndNothingReplacesWithoutBeingAsked) {
  TempDir dir;
  const auto path = dir / "empty.las";
  {
    // The inner scope destroys this writer before the directory is checked, although it has
    // already accepted a frame.
    auto abandoned = LasWriter::create(path, false, "orvane test");
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->add_frame(test_frame(1'700'000'000, 0, false)));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a writer never finished leaves nothing";

  auto writer = LasWriter::create(path, false, "orvane test");
  ASSERT_TRUE(writer);
  auto f = test_frame(1'700'000'000, 0, false);
  // An UNSET drop reason makes a point invalid, so the frame is accepted but contributes no
  // record.
  for (auto& p : f.points) p.drop_reason = frame::DropReason::UNSET;
  ASSERT_TRUE(writer->add_frame(f));
  auto counts = writer->finish();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->points, 0u);
  EXPECT_EQ(counts->invalid_points, f.points.size());
  EXPECT_FALSE(writer->finish()) << "finish() is called once";
  const auto b = read_file(path);
  // The file ends where the point data would begin. The bounds must then read zero, not the
  // starting values of a min/max search.
  EXPECT_EQ(b.size(), at<uint32_t>(b, 96));
  EXPECT_EQ(at<uint64_t>(b, 247), 0u);
  for (size_t o = 179; o < 227; o += 8) EXPECT_EQ(at<double>(b, o), 0.0);

  auto again = LasWriter::create(path, false, "orvane test");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            fmt::format("cannot write {}: it already exists", path.string()));
  EXPECT_TRUE(LasWriter::create(path, true, "orvane test"));
}

// A carry can cross a leap second: 1,483,228,799 s plus 1.25 s lands in the second where the
// offset becomes 18. The seconds must be carried before the offset is looked up; with the 17 of
// the second before, the result would be one second short.
TEST(LasConversions, IntensityTimeAndLeapSeconds) {
  struct IntensityCase {
    float db;
    uint16_t intensity;
  };
  // The cases fit (dB + 128) * 256, rounded and clamped to 16 bits: 0 dB gives 32768 and -1 dB
  // gives 127 * 256 = 32512. At 128 dB the product is 65536, one too many, so it clamps to 65535.
  // NaN gives 0.
  for (const auto& c : {IntensityCase{0.0f, 32768},
                        {-128.0f, 0},
                        {-200.0f, 0},
                        {127.99f, 65533},
                        {128.0f, 65535},
                        {500.0f, 65535},
                        {1.0f / 256, 32769},
                        {-1.0f, 32512},
                        {-std::numeric_limits<float>::infinity(), 0},
                        {std::numeric_limits<float>::quiet_NaN(), 0}}) {
    EXPECT_EQ(las_intensity(c.db), c.intensity) << c.db;
  }

  struct LeapCase {
    int64_t unix_seconds;
    int offset;
  };
  // Neighbouring seconds on each side of a leap second pin the exact switch, from 0 to 1 and from
  // 17 to 18. Times before the GPS epoch give 0.
  for (const auto& c : {LeapCase{315964800, 0},
                        {362793599, 0},
                        {362793600, 1},
                        {1483228799, 17},
                        {1483228800, 18},
                        {1900000000, 18},
                        {0, 0}}) {
    EXPECT_EQ(gps_utc_offset(c.unix_seconds), c.offset) << c.unix_seconds;
  }

  // 2017-01-01 00:00:00 UTC is GPS second 1,167,264,018 (18 leap seconds since 1980).
  EXPECT_EQ(las_gps_time(1483228800, 0), 167264018.0);
  EXPECT_EQ(las_gps_time(1483228800, 500'000'000), 167264018.5);
  // Nanoseconds past a second carry into the seconds (frame time stamp + point offset).
  EXPECT_EQ(las_gps_time(1483228799, 1'250'000'000), 167264018.25);
  // The GPS epoch itself.
  EXPECT_EQ(las_gps_time(315964800, 0), -1e9);
}

// The frames an export reads: a recording's positions in a range, and a capture's replay with
// the configuration it keeps.
TEST(FrameSource, RecordingRangesAndCaptures) {
  TempDir dir;
  const auto rec = dir / "five.orvn";
  {
    recording::RecorderConfig rc;
    rc.output_path = rec;
    auto recorder = recording::OrvaneRecorder::create(rc);
    ASSERT_TRUE(recorder);
    for (int i = 0; i < 5; ++i) {
      auto f = test_frame(1'700'000'000 + i, 0, false);
      // Indexes start at 100 so that they differ from positions, and the visitor can tell the two
      // apart.
      f.header.frame_index = static_cast<uint32_t>(100 + i);
      ASSERT_TRUE(recorder->record_frame(f));
    }
    ASSERT_TRUE(recorder->finalize());
  }
  // Ranges include the first position and exclude the last. An empty end reads to the end of the
  // recording, an end past it is cut off, and a start past it gives no frames and no error.
  struct Case {
    FrameRange range;
    std::vector<uint64_t> positions;
  };
  for (const auto& c : {Case{{}, {0, 1, 2, 3, 4}}, Case{{1, 3}, {1, 2}}, Case{{3, {}}, {3, 4}},
                        Case{{4, 9}, {4}}, Case{{7, {}}, {}}}) {
    std::vector<uint64_t> seen;
    auto r = for_each_frame(rec, {.frames = c.range, .capture_config = {}, .keep_going = {}},
                            [&](const frame::OrvaneFrameWrapper& f, uint64_t position) {
                              EXPECT_EQ(f.header.frame_index, 100 + position);
                              seen.push_back(position);
                              return Result<void>{};
                            });
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(seen, c.positions);
    EXPECT_FALSE(r->capture);
  }
  // The visitor's error ends the reading and comes back as it is.
  auto stopped = for_each_frame(rec, {}, [](const frame::OrvaneFrameWrapper&, uint64_t) {
    return Result<void>(fail("disk full"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "disk full");
  EXPECT_EQ(for_each_frame(dir / "missing.orvn", {}, {}).error().message(),
            (dir / "missing.orvn").string() + ": no such file");

  const auto capture = std::filesystem::path(ORVANE_TEST_DATA_DIR) / "room_linescan.pcapng";
  ASSERT_TRUE(is_capture_file(capture));
  EXPECT_FALSE(is_capture_file(rec));
  uint64_t frames = 0, valid = 0;
  auto replayed =
      for_each_frame(capture, {.frames = {2, 6}, .capture_config = {}, .keep_going = {}},
                     [&](const frame::OrvaneFrameWrapper& f, uint64_t position) {
                       // Positions count from the start of the capture, not of the range, so the
                       // first is 2. The check must come before the increment.
                       EXPECT_EQ(position, 2 + frames);
                       ++frames;
                       valid += f.n_valid_points();
                       return Result<void>{};
                     });
  ASSERT_TRUE(replayed) << replayed.error().chain();
  EXPECT_TRUE(replayed->capture);
  // The range {2, 6} gives positions 2 to 5, so the capture must hold at least six frames.
  EXPECT_EQ(frames, 4u);
  EXPECT_GT(valid, 0u);
  EXPECT_FALSE(replayed->damage);
}

}  // namespace
}  // namespace orvane::exporter
