// The orvane tool's export, picture and recording-scan code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/test_frame.h"
#include "frame_export.h"
#include "recording/recorder.h"
#include "recording_commands.h"
#include "render.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;

// These tests write frames and recordings to disk and read them back, sample rendered pixels at
// positions the renderer itself reports, and run small tables of text through the parsers. A test
// that writes files successfully first makes a TempDir, whose destructor deletes the directory
// even when an ASSERT leaves the test early. Export tests compare each file with the frame from
// small_frame, while render tests place points at known coordinates so that the expected pixels
// can be worked out by hand.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test processes running in parallel apart, and the counter separates
    // instances within one process.
    path_ =
        fs::temp_directory_path() / fmt::format("orvane-cli-test-{}-{}", ::getpid(), counter_++);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Binary mode keeps line endings and point bytes unaltered. A file that cannot be opened yields an
// empty string, so the caller's comparison fails instead of an exception being thrown.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// drop_center is there to make some points invalid; without them the valid-only exports would
// equal the full ones.
frame::OrvaneFrameWrapper small_frame() {
  auto f = frame::create_test_frame({.timestamp_seconds = 1'700'000'000,
                                     .frame_index = 7,
                                     .elevations = 16,
                                     .azimuths = 40,
                                     .drop_center = true});
  EXPECT_TRUE(f.has_value());
  return *f;
}

// The binary point records of a PLY or PCD file: the bytes after the header's last line.
std::vector<float> binary_floats(const std::string& file, std::string_view header_end,
                                 size_t n_points) {
  auto pos = file.find(header_end);
  EXPECT_NE(pos, std::string::npos);
  pos += header_end.size();
  // A record is twelve 4-byte fields, hence 48 bytes. Exact equality catches both missing records
  // and stray trailing bytes.
  EXPECT_EQ(file.size() - pos, n_points * 48);
  std::vector<float> out(n_points * 12);
  // memcpy is used because the data follows a text header of arbitrary length and may be unaligned
  // for float. Taking the smaller size leaves zeros at the end for a short file and cuts off a
  // long one.
  std::memcpy(out.data(), file.data() + pos, std::min(file.size() - pos, out.size() * 4));
  return out;
}

TEST(CliExport, PlyAndPcdCarryEveryPointWithItsCoordinates) {
  TempDir dir;
  auto f = small_frame();
  size_t valid = f.n_valid_points();
  ASSERT_LT(valid, f.n_points());
  struct Case {
    ExportFormat format;
    bool valid_only;
    std::string_view header_end;
    std::string_view count_line;
  };
  for (const Case& c : {Case{ExportFormat::Ply, false, "end_header\n", "element vertex {}\n"},
                        Case{ExportFormat::Ply, true, "end_header\n", "element vertex {}\n"},
                        Case{ExportFormat::Pcd, false, "DATA binary\n", "POINTS {}\n"},
                        Case{ExportFormat::Pcd, true, "DATA binary\n", "POINTS {}\n"}}) {
    SCOPED_TRACE(fmt::format("{} valid_only={}", extension(c.format), c.valid_only));
    auto path = dir.path() / export_file_name(3, c.format);
    ASSERT_TRUE(export_frame(f, c.format, path, c.valid_only, /*replace=*/true));
    std::string text = read_file(path);
    size_t n = c.valid_only ? valid : f.n_points();
    EXPECT_NE(text.find(fmt::format(fmt::runtime(c.count_line), n)), std::string::npos);
    auto floats = binary_floats(text, c.header_end, n);
    // Records in frame order, x y z first, drop_reason last (as a 32-bit value).
    size_t k = 0;
    for (const auto& p : f.points) {
      if (c.valid_only && !p.is_valid()) continue;
      ASSERT_LT(k, n);
      EXPECT_EQ(floats[k * 12 + 0], p.x);
      EXPECT_EQ(floats[k * 12 + 1], p.y);
      EXPECT_EQ(floats[k * 12 + 2], p.z);
      EXPECT_EQ(floats[k * 12 + 3], p.radial_vel);
      uint32_t drop = 0;
      std::memcpy(&drop, &floats[k * 12 + 11], 4);
      EXPECT_EQ(drop, static_cast<uint32_t>(p.drop_reason));
      ++k;
    }
    EXPECT_EQ(k, n);
  }
  EXPECT_EQ(export_file_name(3, ExportFormat::Ply), "frame_000003.ply");
}

TEST(CliExport, CsvHasAHeaderAndOneExactRowPerPoint) {
  TempDir dir;
  auto f = small_frame();
  auto path = dir.path() / "f.csv";
  ASSERT_TRUE(export_frame(f, ExportFormat::Csv, path, false, false));
  std::istringstream in(read_file(path));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line,
            "x,y,z,radial_vel,snr_linear,calibrated_reflectance,noise_mean_estimate,min_ramp_snr,"
            "nanosecs_since_frame,azimuth_index,elevation_index,drop_reason");
  size_t rows = 0;
  while (std::getline(in, line)) {
    const auto& p = f.points[rows];
    // Shortest round-trip text: reading it back gives the same float.
    std::istringstream cells(line);
    std::string cell;
    std::getline(cells, cell, ',');
    EXPECT_EQ(std::stof(cell), p.x);
    std::getline(cells, cell, ',');
    EXPECT_EQ(std::stof(cell), p.y);
    ++rows;
  }
  EXPECT_EQ(rows, f.n_points());
}

TEST(CliExport, UnwritablePathIsAnErrorNamingIt) {
  auto r = export_frame(small_frame(), ExportFormat::Ply, "/nonexistent-dir/x.ply", false, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot write /nonexistent-dir/x.ply: No such file or directory");
  EXPECT_EQ(parse_export_format("PCD"), ExportFormat::Pcd);
  EXPECT_EQ(parse_export_format("LAS"), ExportFormat::Las);
  EXPECT_EQ(parse_export_format("xyz"), std::nullopt);
}

TEST(CliRender, VelocityColoursDivergeFromWhite) {
  EXPECT_EQ(velocity_colour(0.0f, 2.0f), (Rgb{255, 255, 255}));
  // Positive radial velocity means moving away and is red; negative is blue. The second argument
  // is the speed at which the colour saturates.
  Rgb away = velocity_colour(2.0f, 2.0f), toward = velocity_colour(-2.0f, 2.0f);
  EXPECT_GT(away.r, 150);
  EXPECT_LT(away.b, 80);
  EXPECT_GT(toward.b, 150);
  EXPECT_LT(toward.r, 80);
  EXPECT_EQ(velocity_colour(50.0f, 2.0f), away);  // saturates
  // NaN gets the neutral colour of a static point.
  EXPECT_EQ(velocity_colour(std::nanf(""), 2.0f), (Rgb{255, 255, 255}));
  EXPECT_NE(range_colour(0.0f), range_colour(1.0f));
}

// A static wall 20 m ahead (y from -8 to 8) and a small cluster 12 m ahead moving away.
frame::OrvaneFrameWrapper wall_and_mover() {
  frame::OrvaneFrameWrapper f;
  f.header.frame_index = 3;
  auto add = [&](float x, float y, float v, uint32_t az, uint32_t el) {
    frame::PointDataWrapper p;
    p.x = x;
    p.y = y;
    p.z = 0;
    p.radial_vel = v;
    p.drop_reason = frame::DropReason::SUCCESS;
    EXPECT_TRUE(p.set_point_index_components(az, el));
    f.points.push_back(p);
  };
  for (int i = 0; i <= 160; ++i)
    add(20.0f, -8.0f + 0.1f * static_cast<float>(i), 0.0f, i, 2 * (i % 4));
  for (int i = 0; i < 20; ++i)
    add(12.0f + 0.05f * static_cast<float>(i % 5), 0.05f * static_cast<float>(i / 5), 2.0f, 200 + i,
        0);
  frame::PointDataWrapper invalid;  // never drawn
  invalid.x = 5;
  f.points.push_back(invalid);
  return f;
}

TEST(CliRender, WallIsWhiteAndTheMovingClusterRed) {
  auto f = wall_and_mover();
  Rendering r = render_frame(f);
  // 161 wall points plus 20 in the cluster; the invalid one is not counted.
  EXPECT_EQ(r.points_drawn, 181u);
  auto [wx, wy] = r.birdseye_pixel(20.0, 0.0);
  EXPECT_EQ(r.image.at(wx, wy), (Rgb{255, 255, 255}));
  // The cluster has a point exactly here: i = 12 gives x = 12 + 0.05 * 2 and y = 0.05 * 2.
  auto [mx, my] = r.birdseye_pixel(12.1, 0.1);
  Rgb m = r.image.at(mx, my);
  EXPECT_GT(m.r, 150);
  EXPECT_LT(m.g, 100);
  // Forward is up, left is left.
  auto [fx, fy] = r.birdseye_pixel(20.0, 0.0);
  auto [nx, ny] = r.birdseye_pixel(12.0, 5.0);
  // Image rows grow downwards, so the farther point has the smaller y; the point at positive y
  // lies to the left and has the smaller x.
  EXPECT_LT(fy, ny);
  EXPECT_LT(nx, fx);
  // The invalid point at (5, 0) is not drawn.
  auto [ix, iy] = r.birdseye_pixel(5.0, 0.0);
  EXPECT_NE(r.image.at(ix, iy), (Rgb{255, 255, 255}));
  // The range image is filled where points are, in different colours for 12 m and 20 m.
  size_t coloured = 0;
  for (int y = r.range_panel.y; y < r.range_panel.y + r.range_panel.height; ++y) {
    for (int x = r.range_panel.x; x < r.range_panel.x + r.range_panel.width; ++x) {
      if (r.image.at(x, y) != Rgb{12, 13, 17}) ++coloured;
    }
  }
  // Each wall column holds one of four rows: a quarter of the panel, plus the cluster.
  EXPECT_GE(coloured, static_cast<size_t>(r.range_panel.width * r.range_panel.height / 4));
  // The nearest valid point is (12, 0). Had the invalid point at 5 m counted, the minimum would be
  // lower.
  EXPECT_FLOAT_EQ(r.range_min_m, 12.0f);
  // The farthest points are the wall's ends, about 21.54 m away.
  EXPECT_NEAR(r.range_max_m, std::hypot(20.0f, 8.0f), 1e-3);
}

TEST(CliRender, GroundIsDimmedSoWallsStandOut) {
  frame::OrvaneFrameWrapper f;
  auto add = [&](float x, float y, float z) {
    frame::PointDataWrapper p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.drop_reason = frame::DropReason::SUCCESS;
    f.points.push_back(p);
  };
  for (int i = 0; i < 400; ++i)
    add(5.0f + 0.025f * static_cast<float>(i), -3.0f + 0.015f * static_cast<float>(i),
        -1.5f);  // floor
  for (int i = 0; i < 400; ++i)
    add(20.0f, -5.0f + 0.025f * static_cast<float>(i),
        -1.5f + 0.01f * static_cast<float>(i));  // wall
  Rendering r = render_frame(f);
  ASSERT_TRUE(r.ground_below_m);
  EXPECT_NEAR(*r.ground_below_m, -1.2f, 1e-4);
  auto [fx, fy] = r.birdseye_pixel(10.0, 0.0);
  Rgb floor = r.image.at(fx, fy);
  EXPECT_LT(floor.r, 120);
  EXPECT_GT(floor.r, 12);
  auto [wx, wy] = r.birdseye_pixel(20.0, 0.0);
  EXPECT_EQ(r.image.at(wx, wy), (Rgb{255, 255, 255}));
  // A flat frame has no ground band.
  EXPECT_FALSE(render_frame(wall_and_mover()).ground_below_m);
}

TEST(CliRender, EmptyFrameStillMakesAPicture) {
  TempDir dir;
  auto path = dir.path() / "empty.png";
  ASSERT_TRUE(render_frame_png(frame::create_default_frame(), path, false));
  EXPECT_EQ(read_file(path).substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto bad = render_frame_png(frame::create_default_frame(), dir.path() / "no" / "x.png", false);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("cannot write"), std::string::npos);
}

TEST(CliRecording, FrameRangesParse) {
  struct Case {
    std::string_view text;
    uint64_t first;
    std::optional<uint64_t> end;
  };
  // The end is exclusive: a lone "6" becomes 6 to 7, a missing start means 0 and a missing end
  // leaves the range open.
  for (const Case& c :
       {Case{"2:5", 2, 5}, Case{"3:", 3, std::nullopt}, Case{":4", 0, 4}, Case{"6", 6, 7}}) {
    SCOPED_TRACE(c.text);
    auto r = parse_frame_range(c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, c.first);
    EXPECT_EQ(r->end, c.end);
  }
  // Empty and reversed ranges are rejected along with malformed text, so "5:5" is an error and not
  // a range of zero frames.
  for (std::string_view bad : {"", "a:b", "5:5", "7:2", "-1:3", "1:2:3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_frame_range(bad));
  }
}

TEST(CliRecording, RecordsAreCountedUpToADamagedTail) {
  TempDir dir;
  auto path = dir.path() / "r.orvn";
  {
    recording::RecorderConfig c;
    c.output_path = path;
    auto rec = recording::OrvaneRecorder::create(c);
    ASSERT_TRUE(rec);
    for (uint32_t i = 0; i < 4; ++i) {
      auto f = frame::create_test_frame({.frame_index = i, .elevations = 4, .azimuths = 10});
      ASSERT_TRUE(rec->record_frame(*f));
    }
    ASSERT_TRUE(rec->finalize());
  }
  // 99 stands for an error, so a failed scan cannot pass as a correct count.
  EXPECT_EQ(count_frame_records(path).value_or(99), 4u);
  fs::resize_file(path, fs::file_size(path) - 5);  // the last message is cut short
  // A cut-off last record still gives a successful result covering the three intact ones, whereas
  // a missing file is an error.
  EXPECT_EQ(count_frame_records(path).value_or(99), 3u);
  EXPECT_FALSE(count_frame_records(dir.path() / "missing.orvn"));
}

}  // namespace
}  // namespace orvane::cli
