// Frames as ROS 2 messages: the PointCloud2 conversion, the CDR bytes on the wire (against a
// layout computed here from the ROS 2 type contract, not from our own reader), topic naming,
// loss counting, the checked cloud view, diagnostics, and a publish/subscribe round trip.
//
// Cyclone DDS is confined to loopback by tests/data/cyclonedds_loopback.xml, set before any
// participant exists; each run uses a domain and namespace of its own.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <dds/ddsi/ddsi_serdata.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dds/diagnostics.h"
#include "dds/fleet_publisher.h"
#include "dds/merged_point_cloud.h"
#include "dds/network.h"
#include "dds/point_cloud.h"
#include "dds/publisher.h"
#include "dds/subscriber.h"
#include "frame/test_frame.h"
#include "support/alloc_counter.h"

namespace orvane::dds {
namespace {

using frame::DropReason;
using frame::OrvaneFrameWrapper;
using frame::PointDataWrapper;

// Runs during static initialisation, before gtest starts the first test. The final 1 lets setenv
// replace a value inherited from the shell. The bool only gives the initialiser something to
// store.
const bool kLoopbackOnly = [] {
  setenv("CYCLONEDDS_URI", "file://" ORVANE_TEST_DATA_DIR "/cyclonedds_loopback.xml", 1);
  return true;
}();

// Gives 1 to 200: process 4321 gets 1 + 121 = 122. Domain 0, the ROS 2 default, is avoided, and
// the tests that add 1 or 2 still end at 202 at most.
uint32_t test_domain() { return 1 + static_cast<uint32_t>(getpid()) % 200; }
// Two runs whose process ids differ by a multiple of 200 share a domain, so the process id in the
// namespace is what keeps their topics apart.
std::string test_namespace(std::string_view what) {
  return fmt::format("/dds_test_{}_{}", getpid(), what);
}

// The time encodes both indices, so (elevation 3, azimuth 7) gives 7003 and a swap of the two
// shows. An invalid point keeps real coordinates here, which means that the NaNs expected later
// have to come from the builder. Note that the index setter takes azimuth first, the reverse of
// this function.
PointDataWrapper point(uint32_t elevation, uint32_t azimuth, bool valid, float x = 1.0f) {
  PointDataWrapper p;
  p.nanosecs_since_frame = 1000 * azimuth + elevation;
  EXPECT_TRUE(p.set_point_index_components(azimuth, elevation));
  p.x = x;
  p.y = 2.0f;
  p.z = 3.0f;
  p.radial_vel = -0.5f;
  p.snr_linear = 42.0f;
  p.calibrated_reflectance = 0.25f;
  p.drop_reason = valid ? DropReason::SUCCESS : static_cast<DropReason>(21);
  return p;
}

// The stamp is fixed and shared by the frames built here, so tests can expect literal seconds and
// nanoseconds.
OrvaneFrameWrapper frame_of(std::vector<PointDataWrapper> points) {
  OrvaneFrameWrapper f;
  f.header.timestamp_seconds = 1'700'000'000;
  f.header.timestamp_nanoseconds = 123'456'789;
  f.points = std::move(points);
  return f;
}

// Field `name` of point `i` of a built message, read through the checked view.
double field_value(const sensor_msgs_msg_dds__PointCloud2_& m, std::string_view name, uint64_t i) {
  // Each read goes through CloudView::of, so a layout it refuses fails the test at that point. A
  // double holds the 32-bit floats and integers of these fields exactly, which is why callers may
  // compare with EXPECT_EQ.
  auto view = CloudView::of(m);
  EXPECT_TRUE(view) << view.error().chain();
  auto f = view->field(name);
  EXPECT_TRUE(f) << name;
  return view->value(*f, i);
}

// --- PointCloud2 conversion -----------------------------------------------------------------

TEST(PointCloud, ShapeFollowsTheFrame) {
  // A 2 x 3 grid listed column by column, so the organised cloud has to reorder it.
  std::vector<PointDataWrapper> grid;
  // The point at elevation 6, azimuth 11 is the one invalid point. It keeps the grid complete but
  // makes the cloud not dense, and it is the one that valid_only removes.
  for (uint32_t az = 10; az < 13; ++az) {
    for (uint32_t el = 5; el < 7; ++el) grid.push_back(point(el, az, !(el == 6 && az == 11)));
  }
  auto missing_cell = grid;
  missing_cell.pop_back();
  // Replacing (6, 12) with a second (5, 10) leaves six points over two elevations and three
  // azimuths. The count alone still fits 2 x 3, so the builder has to notice the doubled cell.
  auto shared_cell = grid;  // six points, but two in one cell and one cell empty
  shared_cell.back() = point(5, 10, true);
  std::vector<PointDataWrapper> all_valid;
  for (const auto& p : grid) {
    all_valid.push_back(p);
    all_valid.back().drop_reason = DropReason::SUCCESS;
  }
  // Rows have to be counted from the elevations present: 0, 2 and 4 make three rows, where the
  // index range 0 to 4 would suggest five.
  std::vector<PointDataWrapper> every_other_line;  // as the sensor samples: lines 0, 2, 4
  for (uint32_t el = 0; el < 6; el += 2) {
    for (uint32_t az = 100; az < 102; ++az) every_other_line.push_back(point(el, az, true));
  }
  std::vector<PointDataWrapper> one_line;  // one elevation: a row, never "organised" as 1 x N
  for (uint32_t az = 0; az < 4; ++az) one_line.push_back(point(3, az, true));

  // An organised cloud has elevations as height and azimuths as width. The unorganised ones have
  // height 1 and the point count as width, so the empty frame is 1 x 0 and still dense.
  struct Case {
    const char* name;
    std::vector<PointDataWrapper> points;
    bool valid_only;
    uint32_t height, width;
    bool dense;
  } cases[] = {
      {"full grid", grid, false, 2, 3, false},
      {"full grid, all valid", all_valid, false, 2, 3, true},
      {"grid of every other line", every_other_line, false, 3, 2, true},
      {"grid with a missing cell", missing_cell, false, 1, 5, false},
      {"two points in one cell", shared_cell, false, 1, 6, false},
      {"valid only", grid, true, 1, 5, true},
      {"one elevation line", one_line, false, 1, 4, true},
      {"empty frame", {}, false, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointCloudBuilder builder({"lidar", c.valid_only});
    const auto& m = builder.build(frame_of(c.points));
    EXPECT_EQ(m.height, c.height);
    EXPECT_EQ(m.width, c.width);
    EXPECT_EQ(m.is_dense, c.dense);
    EXPECT_EQ(m.point_step, kPointStep);
    // The steps carry no row padding: three columns give a row_step of three point steps, and data
    // is exactly height times that.
    EXPECT_EQ(m.row_step, c.width * kPointStep);
    EXPECT_EQ(m.data._length, c.height * c.width * kPointStep);
    EXPECT_STREQ(m.header.frame_id, "lidar");
    EXPECT_EQ(m.header.stamp.sec, 1'700'000'000);
    EXPECT_EQ(m.header.stamp.nanosec, 123'456'789u);
    ASSERT_EQ(m.fields._length, kPointFields.size());
  }
}

TEST(PointCloud, EveryFieldOfEveryPointLandsInItsCell) {
  // x is elevation * 100 + azimuth, so each point carries its own place: (5, 11) has x = 511. A
  // point written to the wrong cell therefore shows, although y and z are the same throughout.
  std::vector<PointDataWrapper> points;
  for (uint32_t az = 10; az < 13; ++az) {
    for (uint32_t el = 5; el < 7; ++el) {
      points.push_back(point(el, az, !(el == 6 && az == 11), static_cast<float>(el * 100 + az)));
    }
  }
  PointCloudBuilder builder;
  auto f = frame_of(points);
  const auto& m = builder.build(f);
  // The cell formula below holds only for an organised cloud, so the test stops here if the
  // builder fell back to one row.
  ASSERT_EQ(m.height, 2u);
  EXPECT_STREQ(m.header.frame_id, "orvane");
  // The input runs column by column, the cloud row by row: the second point, (6, 10), belongs in
  // cell (6 - 5) * 3 + 0 = 3.
  for (const auto& p : points) {
    // Row = elevation - 5, column = azimuth - 10.
    const uint64_t i = (p.elevation_index() - 5) * 3 + (p.azimuth_index() - 10);
    SCOPED_TRACE(i);
    // An invalid point loses only its coordinates. Its intensity, velocity, time and indices stay
    // readable, and status gives the drop reason, 21 here, in place of the 1 of a valid point.
    if (p.is_valid()) {
      EXPECT_EQ(field_value(m, "x", i), p.x);
      EXPECT_EQ(field_value(m, "y", i), 2.0);
      EXPECT_EQ(field_value(m, "z", i), 3.0);
    } else {
      EXPECT_TRUE(std::isnan(field_value(m, "x", i)));
      EXPECT_TRUE(std::isnan(field_value(m, "y", i)));
      EXPECT_TRUE(std::isnan(field_value(m, "z", i)));
    }
    EXPECT_EQ(field_value(m, "intensity", i), 0.25);
    EXPECT_EQ(field_value(m, "radial_velocity", i), -0.5);
    EXPECT_EQ(field_value(m, "snr", i), 42.0);
    EXPECT_EQ(field_value(m, "t", i), p.nanosecs_since_frame);
    EXPECT_EQ(field_value(m, "ring", i), p.elevation_index());
    EXPECT_EQ(field_value(m, "azimuth_index", i), p.azimuth_index());
    EXPECT_EQ(field_value(m, "status", i), p.is_valid() ? 1.0 : 21.0);
  }
}

TEST(PointCloud, RebuildingFramesOfOneSizeAllocatesNothing) {
  auto big = frame::create_test_frame({.elevations = 32, .azimuths = 720, .drop_center = true});
  ASSERT_TRUE(big);
  auto small = frame::create_test_frame({.elevations = 16, .azimuths = 90});
  ASSERT_TRUE(small);
  PointCloudBuilder builder;
  EXPECT_EQ(builder.build(*big).height, 32u);  // first frame: buffers grow
  // Created after the first large build, so the growth of the buffers is left out. Alternating the
  // two sizes shows that shrinking to 90 columns keeps the memory that the next large frame needs.
  testing::AllocationCounter allocations;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(builder.build(*big).width, 720u);
    EXPECT_EQ(builder.build(*small).width, 90u);
  }
  EXPECT_EQ(allocations.count(), 0u);
}

// Nanoseconds must end up in 0 to 999'999'999: a full 1'000'000'000 carries into the seconds, and
// -1 borrows one, turning 5 s into 4 s. Seconds beyond int32 clamp to the nearest time the message
// can hold instead of wrapping.
TEST(PointCloud, StampsAreNormalisedRosTimes) {
  struct Case {
    int64_t s, ns;
    int32_t sec;
    uint32_t nanosec;
  } cases[] = {
      {5, 999'999'999, 5, 999'999'999},
      {5, 1'000'000'000, 6, 0},
      {5, -1, 4, 999'999'999},
      {int64_t{1} << 40, 0, INT32_MAX, 999'999'999},
      {-(int64_t{1} << 40), 0, INT32_MIN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} s {} ns", c.s, c.ns));
    auto t = ros_time(c.s, c.ns);
    EXPECT_EQ(t.sec, c.sec);
    EXPECT_EQ(t.nanosec, c.nanosec);
  }
}

// --- CDR on the wire ------------------------------------------------------------------------

// Plain little-endian CDR (XCDR1) as the ROS 2 contract defines it: primitives aligned to their
// size relative to the start of the payload, strings as a uint32 length that counts the
// terminating NUL, then the characters and the NUL; sequences as a uint32 count, then elements.
class CdrWriter {
 public:
  void u8(uint8_t v) { bytes_.push_back(v); }
  void u16(uint16_t v) { raw(v); }
  void u32(uint32_t v) { raw(v); }
  void i32(int32_t v) { raw(v); }
  void f32(float v) { raw(v); }
  void f64(double v) { raw(v); }
  // "lidar" is written as the length 6, five letters and a NUL. The string may end off a 4-byte
  // boundary; the next number pads for itself.
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size() + 1));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0);
  }
  // Pads relative to this writer's first byte. The tests use a second writer for a point's record
  // for that reason, as its alignment must not depend on where the record falls in the payload.
  void align(std::size_t n) {
    while (bytes_.size() % n != 0) bytes_.push_back(0);
  }
  // Mutable, so that tests can append a finished record as raw bytes without alignment between
  // them.
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  template <typename T>
  void raw(T v) {
    align(sizeof v);
    uint8_t b[sizeof v];
    // Copies the host's byte order, so the expected bytes are little-endian only on a
    // little-endian machine.
    std::memcpy(b, &v, sizeof v);
    bytes_.insert(bytes_.end(), b, b + sizeof v);
  }
  std::vector<uint8_t> bytes_;
};

// The serialised sample as Cyclone puts it on the wire (encapsulation header, then the payload):
// written once and taken back as serialised data by a reader in the same participant.
std::vector<uint8_t> serialize(const void* sample, const dds_topic_descriptor_t* type) {
  // Topic, reader and writer are created under the participant, and Cyclone deletes children with
  // their parent, so only the participant needs an owner.
  Entity participant(dds_create_participant(test_domain(), nullptr, nullptr));
  EXPECT_TRUE(participant);
  const std::string name = "rt" + test_namespace("cdr") + "/points";
  dds_entity_t topic = dds_create_topic(participant.get(), type, name.c_str(), nullptr, nullptr);
  Qos qos = reader_qos(true);
  // The reader exists before the write below, so it is there to be given the sample.
  dds_entity_t reader = dds_create_reader(participant.get(), topic, qos.get(), nullptr);
  dds_entity_t writer =
      dds_create_writer(participant.get(), topic, writer_qos(true).get(), nullptr);
  EXPECT_GT(reader, 0);
  EXPECT_GT(writer, 0);
  EXPECT_EQ(dds_write(writer, sample), DDS_RETCODE_OK);
  ddsi_serdata* d = nullptr;
  dds_sample_info_t info;
  // Polls for up to 100 x 10 ms, about a second. The pointer is reset after any take that did not
  // return one sample, because the loop and the check below treat a non-null pointer as success.
  for (int i = 0; i < 100 && d == nullptr; ++i) {
    if (dds_takecdr(reader, &d, 1, &info, DDS_ANY_STATE) != 1) {
      d = nullptr;
      usleep(10'000);
    }
  }
  std::vector<uint8_t> out;
  // Returns an empty vector on failure; the callers' size assertions then stop the test before
  // they index into it.
  if (d == nullptr) {
    ADD_FAILURE() << "the sample did not come back";
    return out;
  }
  // The size includes the 4-byte encapsulation header, so callers find the payload from offset 4.
  // The take handed over a reference to the sample, which has to be released once the bytes are
  // copied.
  out.resize(ddsi_serdata_size(d));
  ddsi_serdata_to_ser(d, 0, out.size(), out.data());
  ddsi_serdata_unref(d);
  return out;
}

TEST(PointCloudCdr, TwoPointCloudMatchesTheRos2Layout) {
  // One valid point above an invalid one in the same column: an organised 2 x 1 cloud.
  auto frame = frame_of({point(3, 7, true), point(4, 7, false)});
  PointCloudBuilder builder({"lidar", false});
  const auto& message = builder.build(frame);
  std::vector<uint8_t> wire = serialize(&message, &sensor_msgs_msg_dds__PointCloud2__desc);

  CdrWriter w;
  w.i32(1'700'000'000);  // header.stamp.sec
  w.u32(123'456'789);    // header.stamp.nanosec
  w.str("lidar");        // header.frame_id
  w.u32(2);              // height
  w.u32(1);              // width
  w.u32(10);             // fields
  // Name, then offset and datatype. The codes are those of PointField: 7 for a 32-bit float, 6, 4
  // and 2 for unsigned integers of 32, 16 and 8 bits. They match the calls that write the record
  // below.
  const std::pair<const char*, std::pair<uint32_t, uint8_t>> fields[] = {
      {"x", {0, 7}},
      {"y", {4, 7}},
      {"z", {8, 7}},
      {"intensity", {12, 7}},
      {"radial_velocity", {16, 7}},
      {"snr", {20, 7}},
      {"t", {24, 6}},
      {"ring", {28, 4}},
      {"azimuth_index", {30, 4}},
      {"status", {32, 2}},
  };
  // The entry for "x" takes 20 bytes: length 4, the letter and NUL 2, padding 2, offset 4,
  // datatype 1, padding 3, count 4. Longer names change the padding, so the table exercises the
  // alignment too.
  for (const auto& [name, f] : fields) {
    w.str(name);
    w.u32(f.first);  // offset
    w.u8(f.second);  // datatype
    w.u32(1);        // count
  }
  w.u8(0);    // is_bigendian
  // status ends at 32 + 1 = 33 and the record is padded to 36, so that the floats of the next
  // point stay aligned. One column makes the row as long as a point.
  w.u32(36);  // point_step
  w.u32(36);  // row_step
  w.u32(72);  // data: two points of 36 bytes
  for (int row = 0; row < 2; ++row) {
    const bool valid = row == 0;
    CdrWriter p;  // one point's record (its own alignment starts at the record)
    // The comparison is by bytes, so the builder has to write this very bit pattern and not just
    // some NaN.
    const float nan = std::nanf("");
    p.f32(valid ? 1.0f : nan);
    p.f32(valid ? 2.0f : nan);
    p.f32(valid ? 3.0f : nan);
    p.f32(0.25f);                           // intensity
    p.f32(-0.5f);                           // radial_velocity
    p.f32(42.0f);                           // snr
    p.u32(7000 + 3 + row);                  // t
    p.u16(static_cast<uint16_t>(3 + row));  // ring
    p.u16(7);                               // azimuth_index
    p.u8(valid ? 1 : 21);                   // status
    p.align(4);                             // three padding bytes
    // data is a sequence of bytes, which has no alignment of its own, so the records go in as they
    // are.
    w.bytes().insert(w.bytes().end(), p.bytes().begin(), p.bytes().end());
  }
  w.u8(0);  // is_dense: an invalid point is kept
  std::vector<uint8_t> payload = w.bytes();

  ASSERT_GE(wire.size(), 4u);
  // Encapsulation: CDR_LE (XCDR1, little-endian), the representation ROS 2 reads.
  EXPECT_EQ(wire[0], 0x00);
  // Byte 1 tells the encoding apart: with big-endian or XCDR2 data here, the payload comparison
  // below would not mean anything.
  EXPECT_EQ(wire[1], 0x01);
  // The payload, then at most three bytes of padding to a 4-byte boundary, which the two option
  // bytes' low bits count.
  const std::size_t padding = wire[3] & 0x03;
  // Checks the exact length first, so that bytes beyond the expected payload cannot go unnoticed.
  ASSERT_EQ(wire.size(), 4 + payload.size() + padding);
  EXPECT_THAT(std::vector<uint8_t>(wire.begin() + 4, wire.begin() + 4 + payload.size()),
              ::testing::ElementsAreArray(payload));
  // A few bytes checked literally, so the writer above is pinned too: the stamp, the length
  // of "lidar" with its NUL, and the padding before height.
  const uint8_t head[] = {0x00, 0xF1, 0x53, 0x65, 0x15, 0xCD, 0x5B, 0x07, 0x06, 0x00, 0x00,
                          0x00, 'l',  'i',  'd',  'a',  'r',  0x00, 0x00, 0x00, 0x02, 0x00};
  // Worked by hand: 1'700'000'000 is 0x6553F100 and 123'456'789 is 0x075BCD15, low byte first.
  // Header and string end at 4 + 4 + 4 + 6 = 18, so two zeros bring height to offset 20. The 22
  // bytes stop in the middle of it.
  EXPECT_EQ(std::memcmp(wire.data() + 4, head, sizeof head), 0);
}

TEST(MergedCloud, RecordsFollowTheLayoutWithEachPointsSensor) {
  fleet::MergedCloud c;
  // One count of nanoseconds, which the message has to split into 1'700'000'000 s and 250'000'000
  // ns.
  c.stamp_ns = 1'700'000'000'250'000'000;
  c.frame_id = "base_link";
  // The eight vectors are parallel columns: entry i of each belongs to point i. They must stay
  // equally long, which is why the shrinking at the end of the test touches all of them.
  c.x = {1, 2, 3};
  c.y = {-1, -2, -3};
  c.z = {0.5f, 0.25f, 0.125f};
  c.intensity = {10, 20, 30};
  c.radial_velocity = {-0.5f, 0, 0.5f};
  c.snr = {100, 200, 300};
  c.time_offset_ns = {0, 1000, 60'000'000};
  // The third point comes from sensor 3, not 1, so a builder that numbered sensors by order of
  // appearance would fail.
  c.sensor = {0, 0, 3};
  MergedCloudBuilder builder;
  const auto& m = builder.build(c);
  std::vector<uint8_t> wire = serialize(&m, &sensor_msgs_msg_dds__PointCloud2__desc);

  CdrWriter w;
  w.i32(1'700'000'000);  // header.stamp.sec
  w.u32(250'000'000);    // header.stamp.nanosec
  w.str("base_link");    // header.frame_id
  w.u32(1);              // height
  w.u32(3);              // width
  w.u32(8);              // fields
  const std::pair<const char*, std::pair<uint32_t, uint8_t>> fields[] = {
      {"x", {0, 7}},
      {"y", {4, 7}},
      {"z", {8, 7}},
      {"intensity", {12, 7}},
      {"radial_velocity", {16, 7}},
      {"snr", {20, 7}},
      {"t", {24, 6}},
      {"sensor", {28, 4}},
  };
  for (const auto& [name, f] : fields) {
    w.str(name);
    w.u32(f.first);
    w.u8(f.second);
    w.u32(1);
  }
  w.u8(0);    // is_bigendian
  // sensor ends at 28 + 2 = 30 and the record is padded to 32. The three points form one row, so
  // row_step and the data length are both 3 x 32 = 96.
  w.u32(32);  // point_step
  w.u32(96);  // row_step
  w.u32(96);  // data: three points of 32 bytes
  for (std::size_t i = 0; i < 3; ++i) {
    CdrWriter p;
    // The order of this list is the record's layout and has to follow the offsets in the table
    // above.
    for (float v : {c.x[i], c.y[i], c.z[i], c.intensity[i], c.radial_velocity[i], c.snr[i]}) {
      p.f32(v);
    }
    p.u32(c.time_offset_ns[i]);
    p.u16(c.sensor[i]);
    p.align(4);  // two padding bytes
    w.bytes().insert(w.bytes().end(), p.bytes().begin(), p.bytes().end());
  }
  w.u8(1);  // is_dense: merged clouds hold valid points only
  const std::vector<uint8_t>& payload = w.bytes();
  // Only a lower bound, since up to three bytes of padding may follow the payload.
  ASSERT_GE(wire.size(), 4 + payload.size());
  EXPECT_THAT(std::vector<uint8_t>(wire.begin() + 4, wire.begin() + 4 + payload.size()),
              ::testing::ElementsAreArray(payload));

  // A smaller cloud after it reuses the buffer and says its own size.
  c.x.resize(1), c.y.resize(1), c.z.resize(1), c.intensity.resize(1);
  c.radial_velocity.resize(1), c.snr.resize(1), c.time_offset_ns.resize(1), c.sensor.resize(1);
  // One point of 32 bytes: the length must follow the new cloud, not the 96 bytes that the earlier
  // one left in the buffer.
  EXPECT_EQ(builder.build(c).data._length, 32u);
  EXPECT_EQ(builder.build(c).width, 1u);
}

// A frame seen from a sensor moving with `v`: a grid of directions over ±20° × ±10° at 10 m,
// every point static, its radial velocity −d · v.
OrvaneFrameWrapper moving_sensor_frame(const motion::Vec3& v) {
  std::vector<PointDataWrapper> points;
  // Azimuth is the outer loop, so point i has azimuth index i / 20 and elevation index i % 20,
  // over 60 x 20 = 1200 points. The motion test relies on this order to find its cells.
  for (uint32_t a = 0; a < 60; ++a) {
    for (uint32_t e = 0; e < 20; ++e) {
      // Dividing by 59 and 19, one less than the counts, makes the first and last lines fall
      // exactly on the limits: a = 0 gives -20 degrees and a = 59 gives +20.
      const double az = (-20.0 + 40.0 * a / 59) * M_PI / 180,
                   el = (-10.0 + 20.0 * e / 19) * M_PI / 180;
      const double d[3] = {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
      PointDataWrapper p = point(e, a, true);
      p.x = static_cast<float>(10 * d[0]);
      p.y = static_cast<float>(10 * d[1]);
      p.z = static_cast<float>(10 * d[2]);
      // Driving towards a static point makes it approach, hence the minus sign: with v = (3, 0.5,
      // 0), a point straight ahead would read -3.
      p.radial_vel = static_cast<float>(-(d[0] * v[0] + d[1] * v[1] + d[2] * v[2]));
      points.push_back(p);
    }
  }
  return frame_of(std::move(points));
}

TEST(PointCloud, MotionFieldsExtendTheRecordAfterTheDefaultFields) {
  // The first point moves 2 m/s away from the sensor, the last is invalid.
  OrvaneFrameWrapper f = moving_sensor_frame({3, 0.5, 0});
  // Added to what a static point would show, the 2 m/s is exactly the velocity over ground that
  // the cloud should report for this point.
  f.points[0].radial_vel += 2.0f;
  f.points.back().drop_reason = static_cast<DropReason>(21);
  motion::MotionResult result;
  // The estimate has to come after the two edits above, because it is made from the same points
  // that the cloud is then built from.
  motion::EgoMotionEstimator().estimate(f.points, std::nullopt, result);
  ASSERT_TRUE(result.ego.valid());

  // Two builders, because a builder reuses its buffer: a second build on the same one would
  // overwrite the cloud that is being compared.
  PointCloudBuilder plain({"lidar", false});
  PointCloudBuilder extended({"lidar", false, true});
  const auto& m = extended.build(f, &result);
  EXPECT_EQ(m.point_step, kMotionPointStep);
  EXPECT_EQ(m.row_step, m.width * kMotionPointStep);
  ASSERT_EQ(m.fields._length, kPointFields.size() + 2);
  // The new fields follow the ten default ones, so they are entries 10 and 11. The velocity starts
  // at 36, where the default record ends, and the flag right after its four bytes at 40.
  EXPECT_STREQ(m.fields._buffer[10].name, "velocity_over_ground");
  EXPECT_EQ(m.fields._buffer[10].offset, 36u);
  EXPECT_EQ(m.fields._buffer[10].datatype, 7);
  EXPECT_STREQ(m.fields._buffer[11].name, "moving");
  EXPECT_EQ(m.fields._buffer[11].offset, 40u);
  EXPECT_EQ(m.fields._buffer[11].datatype, 2);
  // Organised by elevation rows: point (a, e) sits at row e, column a.
  auto at = [&](std::size_t i) { return uint64_t{i % 20} * 60 + i / 20; };
  EXPECT_NEAR(field_value(m, "velocity_over_ground", at(0)), 2.0, 1e-3);
  EXPECT_EQ(field_value(m, "moving", at(0)), 1);
  EXPECT_NEAR(field_value(m, "velocity_over_ground", at(500)), 0.0, 1e-3);
  EXPECT_EQ(field_value(m, "moving", at(500)), 0);
  // The invalid point has no velocity to judge, so it reads NaN and unknown, which a subscriber
  // can tell from a static point.
  EXPECT_TRUE(std::isnan(field_value(m, "velocity_over_ground", at(f.points.size() - 1))));
  EXPECT_EQ(field_value(m, "moving", at(f.points.size() - 1)), kMovingUnknown);
  // The default fields are the plain cloud's, record by record.
  const auto& p = plain.build(f);
  for (uint64_t i = 0; i < f.points.size(); ++i) {
    // Compares only the first kPointStep bytes of each longer record. memcmp also handles the
    // invalid point, whose NaN coordinates would never compare equal as floats.
    ASSERT_EQ(std::memcmp(m.data._buffer + i * kMotionPointStep, p.data._buffer + i * kPointStep,
                          kPointStep),
              0);
  }
  // Without a result (or with one of another frame), the motion fields say unknown.
  const auto& none = extended.build(f, nullptr);
  EXPECT_TRUE(std::isnan(field_value(none, "velocity_over_ground", 0)));
  EXPECT_EQ(field_value(none, "moving", 0), kMovingUnknown);
}

TEST(EgoVelocity, TwistMatchesTheRos2Layout) {
  motion::EgoMotion ego;
  ego.status = motion::EgoMotionStatus::Valid;
  ego.velocity = {7.0, 1.0, -0.25};
  // Nine different values, so a transposed or shifted matrix cannot pass.
  for (int k = 0; k < 9; ++k) ego.covariance[k] = 1e-6 * (k + 1);
  const auto twist = ego_velocity_message(ego, ros_time(1'700'000'000, 42), "lidar");
  std::vector<uint8_t> wire =
      serialize(&twist, &geometry_msgs_msg_dds__TwistWithCovarianceStamped__desc);

  CdrWriter w;
  w.i32(1'700'000'000);
  w.u32(42);
  w.str("lidar");
  // The string ends at offset 18 and doubles align to 8, so six zeros come first and the velocity
  // starts at 24.
  for (double v : {7.0, 1.0, -0.25, 0.0, 0.0, 0.0}) w.f64(v);  // linear, then angular
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) {
      // The 3 x 3 covariance fills the upper left of the 6 x 6 matrix: row 1, column 2 holds entry
      // 5, or 6e-6. The angular diagonal holds kUnobservedVariance, since a zero there would claim
      // a rotation rate known exactly.
      w.f64(r < 3 && c < 3 ? 1e-6 * (r * 3 + c + 1) : r == c && r >= 3 ? kUnobservedVariance : 0.0);
    }
  }
  ASSERT_GE(wire.size(), 4u + w.bytes().size());
  EXPECT_EQ(wire[1], 0x01);  // CDR_LE
  EXPECT_THAT(std::vector<uint8_t>(wire.begin() + 4, wire.begin() + 4 + w.bytes().size()),
              ::testing::ElementsAreArray(w.bytes()));
}

// --- Names, views, counters -----------------------------------------------------------------

TEST(RosNames, NamespaceAndTopic) {
  // The root namespace may be written as "/" or left empty. The refused ones break a rule each: no
  // leading slash, an empty part, a trailing slash, a part that starts with a digit, and a hyphen
  // or space. The leading "rt" is the prefix ROS 2 gives topics in DDS.
  struct Case {
    const char* ns;
    const char* topic;  // nullptr: refused
  } cases[] = {
      {"/orvane", "rt/orvane/points"},
      {"/robot1/front_lidar", "rt/robot1/front_lidar/points"},
      {"/", "rt/points"},
      {"", "rt/points"},
      {"orvane", nullptr},
      {"/a//b", nullptr},
      {"/a/", nullptr},
      {"/2front", nullptr},
      {"/front-lidar", nullptr},
      {"/a b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    auto r = ros_topic_name(c.ns, kPointsTopic);
    if (c.topic == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr("invalid namespace"));
    } else {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, c.topic);
    }
  }
}

TEST(MergeDiagnostics, AMissingSensorAndADroppedCloudWarn) {
  MergeDiagnostics d;
  const std::vector<std::string> names{"front", "rear"};
  std::vector<fleet::SensorMergeStats> sensors(2);
  sensors[0].frames_merged = sensors[1].frames_merged = 10;
  MergeSnapshot m;
  m.merges = m.clouds_published = m.clouds_complete = 10;
  // One status a sensor, in the order of the names, then one for the merge as a whole. The
  // counters are running totals and update() judges their growth since the call before, so the
  // order of the calls matters.
  auto s = d.update(names, sensors, m);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "orvane front: merge");
  EXPECT_EQ(s[1].name, "orvane rear: merge");
  EXPECT_EQ(s[2].name, "orvane: merge");
  for (const auto& x : s) EXPECT_EQ(x.level, DiagnosticLevel::Ok) << x.name;

  // The rear sensor missed three clouds, and one cloud met a full queue.
  sensors[0].frames_merged = 13;
  // Thirteen merges, of which the rear sensor was in ten. Only the sensor that was missing warns;
  // the front one stays OK.
  sensors[1].merges_without = 3;
  m.merges = m.clouds_published = 13;
  m.clouds_dropped = 1;
  s = d.update(names, sensors, m);
  EXPECT_EQ(s[0].level, DiagnosticLevel::Ok);
  EXPECT_EQ(s[1].level, DiagnosticLevel::Warn);
  EXPECT_EQ(s[1].message, "3 clouds without it, 0 frames late in the last period");
  EXPECT_THAT(s[1].values,
              ::testing::Contains(std::pair<std::string, std::string>("merges_without", "3")));
  EXPECT_EQ(s[2].level, DiagnosticLevel::Warn);
  // Nothing new: OK again, the totals kept.
  s = d.update(names, sensors, m);
  for (const auto& x : s) EXPECT_EQ(x.level, DiagnosticLevel::Ok) << x.name;
  // A status of a single client gets the sensor's name put in after "orvane", so several sensors
  // can share one diagnostics list.
  EXPECT_THAT(for_sensor({{DiagnosticLevel::Ok, "orvane: stream", "", "", {}}}, "rear")[0].name,
              ::testing::Eq("orvane rear: stream"));
}

TEST(FrameLossCounter, CountsGapsFromStamps) {
  constexpr int64_t kP = 100'000'000;  // 10 fps
  // The expected loss is the sum of the holes: in the burst case, 3 to 6 and 10 to 13 are missing,
  // 4 + 4 = 8. A gap before the period is known still counts once later stamps reveal it. A jump
  // back to 0 is a new start, so only frame 12 is lost there.
  struct Case {
    const char* name;
    std::vector<int64_t> frames;  // stamps in periods
    uint64_t lost;
  } cases[] = {
      {"every frame", {0, 1, 2, 3, 4}, 0},
      {"two missing", {0, 1, 4, 5}, 2},
      {"gap before the period is known", {0, 3, 4, 5}, 2},
      {"a slow reader taking bursts", {0, 1, 2, 7, 8, 9, 14, 15}, 8},
      {"a replay starting over", {10, 11, 13, 0, 1, 2}, 1},
      {"one frame", {7}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameLossCounter counter;
    // Odd frames come 1000 ns late, so the counter has to round to whole periods and cannot rely
    // on exact multiples.
    for (int64_t f : c.frames) counter.add(1'700'000'000'000'000'000 + f * kP + (f % 2) * 1000);
    EXPECT_EQ(counter.received(), c.frames.size());
    EXPECT_EQ(counter.lost(), c.lost);
  }
}

TEST(CloudView, RefusesLayoutsThatReachOutsideTheData) {
  auto frame = frame_of({point(3, 7, true), point(4, 7, true)});
  PointCloudBuilder builder;
  // The copy is shallow: its pointers still lead to the builder's buffers, so the builder has to
  // outlive it.
  const auto good = builder.build(frame);  // a copy whose fields we may break
  ASSERT_TRUE(CloudView::of(good));
  std::vector<sensor_msgs_msg_dds__PointField_> fields(good.fields._buffer,
                                                       good.fields._buffer + good.fields._length);
  // The good cloud is 2 rows of one 36-byte point, 72 bytes in all. One byte less leaves 71, a
  // third row needs 3 x 36 = 108, and the last field, a single byte moved to offset 36, would end
  // at 37.
  struct Case {
    const char* name;
    void (*breakit)(sensor_msgs_msg_dds__PointCloud2_&,
                    std::vector<sensor_msgs_msg_dds__PointField_>&);
    const char* message;
  } cases[] = {
      {"short data", [](auto& m, auto&) { m.data._length -= 1; }, "data holds 71 bytes"},
      {"row_step below width x point_step", [](auto& m, auto&) { m.row_step = 35; },
       "row_step 35 is shorter"},
      {"more rows than data", [](auto& m, auto&) { m.height = 3; }, "needs 108"},
      {"field beyond the point", [](auto&, auto& f) { f[9].offset = 36; }, "ends beyond"},
      {"unknown datatype", [](auto&, auto& f) { f[0].datatype = 9; }, "unknown datatype 9"},
      {"big-endian", [](auto& m, auto&) { m.is_bigendian = true; }, "big-endian"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = good;
    auto f = fields;
    // Points the message at this case's own copy of the field table. Without it, breaking a field
    // would write nothing the view sees, or would spoil the table for the cases after it.
    m.fields._buffer = f.data();
    c.breakit(m, f);
    auto view = CloudView::of(m);
    ASSERT_FALSE(view);
    EXPECT_THAT(view.error().message(), ::testing::HasSubstr(c.message));
  }
}

// --- Diagnostics ----------------------------------------------------------------------------

TEST(ClientDiagnostics, LevelsFollowTheClientsHealth) {
  auto heartbeat = [](uint64_t counter) {
    sensor::SensorStateRawV1 raw;
    raw.heartbeat_frame_counter = counter;
    raw.sdl.bytes[1] = static_cast<uint8_t>(protocol::SdlState::PointCloud);
    return raw;
  };
  // A missing counter means that no heartbeat has arrived at all. Sync and link start out healthy,
  // so each step below has to spoil just what it tests.
  auto snapshot = [&](double t, std::optional<uint64_t> counter) {
    ClientSnapshot s;
    if (counter) {
      s.raw = heartbeat(*counter);
      s.state = sensor::SensorState::from_raw(*s.raw);
    }
    s.sync.quality = sensor::SyncQuality::Good;
    s.comms = sensor::CommsHealth{20, 20, sensor::CommsStatus::Healthy};
    s.seconds = t;
    return s;
  };
  // Looks a status up by name, so the checks do not depend on its position. A missing name is
  // recorded as a failure, and the Ok returned then only lets the test go on.
  auto level = [](const std::vector<DiagnosticStatus>& v, std::string_view name) {
    for (const auto& s : v) {
      if (s.name == name) return s.level;
    }
    ADD_FAILURE() << "no status " << name;
    return DiagnosticLevel::Ok;
  };

  // One object sees the whole sequence. It compares each snapshot with earlier ones, so times must
  // rise and drop counts must be running totals, and moving a step changes what the later ones
  // mean.
  ClientDiagnostics d;
  auto v = d.update(snapshot(0, std::nullopt));
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(level(v, "orvane: sensor"), DiagnosticLevel::Stale);  // no heartbeat yet

  v = d.update(snapshot(1, 10));
  EXPECT_EQ(level(v, "orvane: sensor"), DiagnosticLevel::Ok);
  EXPECT_EQ(level(v, "orvane: stream"), DiagnosticLevel::Ok);
  EXPECT_EQ(level(v, "orvane: time sync"), DiagnosticLevel::Ok);
  EXPECT_EQ(level(v, "orvane: link"), DiagnosticLevel::Ok);

  auto s = snapshot(2, 20);
  // The total rises from 0 to 3 within this period; it is the rise and not the total that warns,
  // as the next step shows.
  s.drops.peaks_udp_drops = 3;
  s.sync.quality = sensor::SyncQuality::Poor;
  s.comms->status = sensor::CommsStatus::Down;
  v = d.update(s);
  EXPECT_EQ(level(v, "orvane: stream"), DiagnosticLevel::Warn);  // 3 datagrams lost just now
  EXPECT_EQ(level(v, "orvane: time sync"), DiagnosticLevel::Warn);
  EXPECT_EQ(level(v, "orvane: link"), DiagnosticLevel::Error);

  s = snapshot(3, 20);
  s.drops.peaks_udp_drops = 3;  // no new loss
  v = d.update(s);
  EXPECT_EQ(level(v, "orvane: stream"), DiagnosticLevel::Ok);
  EXPECT_EQ(level(v, "orvane: sensor"), DiagnosticLevel::Ok);  // same heartbeat for 1 s

  // Counter 20 was first seen at 2 s. It is still fresh at 3 s but stale at 4.5 s, because the age
  // runs from the last change of the counter and not from the last update.
  s = snapshot(4.5, 20);
  s.drops.peaks_udp_drops = 3;
  v = d.update(s);
  EXPECT_EQ(level(v, "orvane: sensor"), DiagnosticLevel::Stale);  // silent for 2.5 s

  // Junk on the stream port warns while it comes, and every count shows among the values.
  s = snapshot(5, 21);
  s.drops.peaks_udp_drops = 3;
  s.drops.malformed = 40;
  s.drops.rejected_source = 2;
  s.drops.implausible_heartbeats = 1;
  s.drops.unexpected_source = 7;
  s.drops.suppressed_warnings = 35;
  v = d.update(s);
  EXPECT_EQ(level(v, "orvane: stream"), DiagnosticLevel::Warn);
  const auto stream = std::find_if(
      v.begin(), v.end(), [](const DiagnosticStatus& st) { return st.name == "orvane: stream"; });
  ASSERT_NE(stream, v.end());
  // The 43 is 40 malformed, 2 from a rejected source and 1 implausible heartbeat. The 7 from an
  // unexpected source and the 35 suppressed warnings are reported as values but not added in.
  EXPECT_EQ(stream->message, "43 malformed or foreign datagrams in the last period");
  std::map<std::string, std::string> values(stream->values.begin(), stream->values.end());
  EXPECT_EQ(values["datagrams_malformed"], "40");
  EXPECT_EQ(values["datagrams_rejected_source"], "2");
  EXPECT_EQ(values["datagrams_unexpected_source"], "7");
  EXPECT_EQ(values["heartbeats_held_back"], "1");
  EXPECT_EQ(values["warnings_suppressed"], "35");
  v = d.update(s);
  EXPECT_EQ(level(v, "orvane: stream"), DiagnosticLevel::Ok);  // nothing new
}

// --- Over DDS -------------------------------------------------------------------------------

TEST(PublishSubscribe, ACloudAndItsTimesArriveIntact) {
  const std::string ns = test_namespace("roundtrip");
  auto subscriber = CloudSubscriber::create({test_domain(), ns, true});
  ASSERT_TRUE(subscriber) << subscriber.error().chain();
  auto publisher = FramePublisher::create({test_domain(), ns, true, {"lidar", false}});
  ASSERT_TRUE(publisher) << publisher.error().chain();
  EXPECT_EQ((*publisher)->points_topic(), "rt" + ns + "/points");
  // Discovery takes a moment, and a cloud published before the reader is matched may never reach
  // it. Waits up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && (*publisher)->subscribers() == 0; ++i) usleep(10'000);
  ASSERT_EQ((*publisher)->subscribers(), 1u);

  auto f = frame::create_test_frame({.timestamp_seconds = 1'700'000'000,
                                     .timestamp_nanoseconds = 5,
                                     .elevations = 8,
                                     .azimuths = 30,
                                     .drop_center = true});
  ASSERT_TRUE(f);
  // Taken before publishing and passed along, so the subscriber must return this exact time as the
  // source time, and its own receive time cannot be earlier on the same clock.
  const int64_t completed = wall_clock_ns();
  ASSERT_TRUE((*publisher)->publish(*f, completed));
  EXPECT_EQ((*publisher)->frames_published(), 1u);

  int received = 0;
  // Stops at the first cloud, or after about 5 s. A take that times out without data is not an
  // error, so the loop just tries again.
  for (int i = 0; i < 50 && received == 0; ++i) {
    auto taken = (*subscriber)->take(std::chrono::milliseconds(100), [&](const ReceivedCloud& c) {
      ++received;
      EXPECT_EQ(c.source_ns, completed);
      EXPECT_GE(c.received_ns, completed);
      const auto& m = *c.message;
      EXPECT_STREQ(m.header.frame_id, "lidar");
      EXPECT_EQ(m.header.stamp.sec, 1'700'000'000);
      EXPECT_EQ(m.header.stamp.nanosec, 5u);
      EXPECT_EQ(m.height, 8u);
      EXPECT_EQ(m.width, 30u);
      EXPECT_FALSE(m.is_dense);
      // Building the same frame locally with the same options gives the expected bytes, which
      // shows that transport changes nothing, the NaNs of the dropped centre included.
      PointCloudBuilder local({"lidar", false});
      const auto& expected = local.build(*f);
      ASSERT_EQ(m.data._length, expected.data._length);
      EXPECT_EQ(std::memcmp(m.data._buffer, expected.data._buffer, m.data._length), 0);
    });
    ASSERT_TRUE(taken) << taken.error().chain();
  }
  EXPECT_EQ(received, 1);
}

TEST(PublishSubscribe, SensorsInTwoNamespacesAndTheirDiagnosticsStayApart) {
  const std::string front = test_namespace("front"), rear = test_namespace("rear");
  auto subscriber = CloudSubscriber::create({test_domain(), front, true});
  ASSERT_TRUE(subscriber);
  auto front_pub = FramePublisher::create({test_domain(), front, true, {"front", false}});
  auto rear_pub = FramePublisher::create({test_domain(), rear, true, {"rear", false}});
  ASSERT_TRUE(front_pub && rear_pub);
  // A plain reader of the front sensor's diagnostics.
  Entity participant(dds_create_participant(test_domain(), nullptr, nullptr));
  const std::string diag_name = "rt" + front + "/diagnostics";
  dds_entity_t topic =
      dds_create_topic(participant.get(), &diagnostic_msgs_msg_dds__DiagnosticArray__desc,
                       diag_name.c_str(), nullptr, nullptr);
  dds_entity_t reader =
      dds_create_reader(participant.get(), topic, reader_qos(true).get(), nullptr);
  ASSERT_GT(reader, 0);
  // Waits until the front publisher has its reader and the rear one has none. The exact counts are
  // asserted after the loops, because a loop also ends when its time runs out.
  for (int i = 0; i < 500 && ((*front_pub)->subscribers() == 0 || (*rear_pub)->subscribers() != 0);
       ++i) {
    usleep(10'000);
  }
  // The diagnostics topic is matched separately from the points topic, so it needs a wait of its
  // own before something is published on it.
  for (int i = 0; i < 500 && dds_get_matched_publications(reader, nullptr, 0) <= 0; ++i) {
    usleep(10'000);
  }
  ASSERT_EQ((*front_pub)->subscribers(), 1u);
  EXPECT_EQ((*rear_pub)->subscribers(), 0u);

  auto f = frame::create_test_frame({.elevations = 4, .azimuths = 10});
  ASSERT_TRUE(f);
  // The rear cloud goes out first: if the namespaces leaked into each other, it would be likely to
  // arrive before the front one and spoil the list below.
  ASSERT_TRUE((*rear_pub)->publish(*f, wall_clock_ns()));
  ASSERT_TRUE((*front_pub)->publish(*f, wall_clock_ns()));
  ClientDiagnostics diagnostics;
  ClientSnapshot snapshot;
  snapshot.frames_published = 1;
  // 5'000'000'123 ns has to arrive as 5 s and 123 ns, as checked below.
  ASSERT_TRUE((*front_pub)->publish_diagnostics(diagnostics.update(snapshot), 5'000'000'123));

  std::vector<std::string> frame_ids;
  for (int i = 0; i < 20 && frame_ids.empty(); ++i) {
    ASSERT_TRUE((*subscriber)->take(std::chrono::milliseconds(50), [&](const ReceivedCloud& c) {
      frame_ids.emplace_back(c.message->header.frame_id);
    }));
  }
  EXPECT_THAT(frame_ids, ::testing::ElementsAre("front"));

  // A null pointer asks Cyclone to lend its own memory for the sample. It has to go back through
  // dds_return_loan, and the message must not be read after that.
  void* samples[1] = {nullptr};
  dds_sample_info_t info;
  int n = 0;
  for (int i = 0; i < 100 && n <= 0; ++i) {
    n = dds_take(reader, samples, &info, 1, 1);
    if (n <= 0) usleep(10'000);
  }
  ASSERT_EQ(n, 1);
  const auto& array = *static_cast<diagnostic_msgs_msg_dds__DiagnosticArray_*>(samples[0]);
  EXPECT_EQ(array.header.stamp.sec, 5);
  EXPECT_EQ(array.header.stamp.nanosec, 123u);
  ASSERT_EQ(array.status._length, 4u);
  EXPECT_STREQ(array.status._buffer[0].name, "orvane: sensor");
  // The snapshot holds no heartbeat, so the sensor is stale even though a frame was published.
  EXPECT_EQ(array.status._buffer[0].level, static_cast<uint8_t>(DiagnosticLevel::Stale));
  EXPECT_STREQ(array.status._buffer[2].name, "orvane: stream");
  bool published_seen = false;
  // Looks the value up by key, so other values can be added to the status without breaking the
  // test.
  for (uint32_t k = 0; k < array.status._buffer[2].values._length; ++k) {
    const auto& kv = array.status._buffer[2].values._buffer[k];
    if (std::string_view(kv.key) == "frames_published") {
      EXPECT_STREQ(kv.value, "1");
      published_seen = true;
    }
  }
  EXPECT_TRUE(published_seen);
  dds_return_loan(reader, samples, n);
}

TEST(PublishSubscribe, FleetTopicsAndStaticTransformsReachLateJoiners) {
  const std::string ns = test_namespace("fleet");
  FleetPublisherOptions o;
  o.domain = test_domain();
  o.ns = ns;
  o.reliable = true;
  o.motion.reset();
  // Position x, y, z, then three angles in degrees. Only the last, the turn about z, is used here.
  o.sensors = {{"lidar_a", "base_link", {1, 2, 3, 0, 0, 90}},
               {"lidar_b", "base_link", {-1, 0, 0.5f, 0, 0, 180}}};
  auto publisher = FleetPublisher::create(o);
  ASSERT_TRUE(publisher) << publisher.error().chain();
  EXPECT_EQ((*publisher)->points_topic(), "rt" + ns + "/points");
  EXPECT_EQ((*publisher)->sensor(1).points_topic(), "rt" + ns + "/lidar_b/points");
  EXPECT_TRUE((*publisher)->sensor(1).diagnostics_topic().empty());

  // Joins after /tf_static was written: transient local hands it the one message.
  Entity participant(dds_create_participant(test_domain(), nullptr, nullptr));
  dds_entity_t topic = dds_create_topic(participant.get(), &tf2_msgs_msg_dds__TFMessage__desc,
                                        "rt/tf_static", nullptr, nullptr);
  // Both ends have to offer the same durability for a late reader to be served: with a volatile
  // reader, the transforms written before it joined would not be delivered.
  dds_entity_t reader = dds_create_reader(participant.get(), topic, static_qos().get(), nullptr);
  ASSERT_GT(reader, 0);
  void* samples[1] = {nullptr};
  dds_sample_info_t info;
  int n = 0;
  for (int i = 0; i < 300 && n <= 0; ++i) {
    n = dds_take(reader, samples, &info, 1, 1);
    if (n <= 0) usleep(10'000);
  }
  ASSERT_EQ(n, 1);
  const auto& tf = *static_cast<tf2_msgs_msg_dds__TFMessage_*>(samples[0]);
  ASSERT_EQ(tf.transforms._length, 2u);
  EXPECT_STREQ(tf.transforms._buffer[0].header.frame_id, "base_link");
  EXPECT_STREQ(tf.transforms._buffer[0].child_frame_id, "lidar_a");
  EXPECT_STREQ(tf.transforms._buffer[1].child_frame_id, "lidar_b");
  // Two checks that the mounting poses reach the message: the 3 is the z of lidar_a, and a turn of
  // 180 degrees about z gives the quaternion component sin(180 / 2) = 1.
  EXPECT_EQ(tf.transforms._buffer[0].transform.translation.z, 3.0);
  EXPECT_NEAR(tf.transforms._buffer[1].transform.rotation.z, 1.0, 1e-12);  // half a turn
  dds_return_loan(reader, samples, n);

  auto merged = CloudSubscriber::create({test_domain(), ns, true});
  auto own = CloudSubscriber::create({test_domain(), ns + "/lidar_b", true});
  ASSERT_TRUE(merged && own);
  // Two writers need a match here, the merged topic's and that of sensor 1, and either could be
  // found first.
  for (int i = 0;
       i < 500 && ((*publisher)->subscribers() == 0 || (*publisher)->sensor(1).subscribers() == 0);
       ++i) {
    usleep(10'000);
  }
  auto f = frame::create_test_frame({.elevations = 4, .azimuths = 10});
  ASSERT_TRUE(f);
  // Goes out on the topic of sensor 1 alone. It does not count as a merged cloud, so
  // clouds_published() below is still 1 after both.
  ASSERT_TRUE((*publisher)->sensor(1).publish(*f, wall_clock_ns()));
  fleet::MergedCloud c;
  c.frame_id = "base_link";
  c.x = c.y = c.z = c.intensity = c.radial_velocity = c.snr = {1, 2};
  c.time_offset_ns = {0, 5};
  c.sensor = {0, 1};
  ASSERT_TRUE((*publisher)->publish_merged(c, wall_clock_ns()));
  EXPECT_EQ((*publisher)->clouds_published(), 1u);

  std::vector<std::string> merged_ids, own_ids;
  std::vector<double> sensors;
  // Takes from both readers in turn until each has delivered something, since the two topics give
  // no order between them.
  for (int i = 0; i < 50 && (merged_ids.empty() || own_ids.empty()); ++i) {
    ASSERT_TRUE((*merged)->take(std::chrono::milliseconds(20), [&](const ReceivedCloud& r) {
      merged_ids.emplace_back(r.message->header.frame_id);
      auto view = CloudView::of(*r.message);
      ASSERT_TRUE(view);
      auto field = view->field("sensor");
      ASSERT_TRUE(field);
      for (uint64_t k = 0; k < view->points(); ++k) sensors.push_back(view->value(*field, k));
    }));
    ASSERT_TRUE((*own)->take(std::chrono::milliseconds(20), [&](const ReceivedCloud& r) {
      own_ids.emplace_back(r.message->header.frame_id);
    }));
  }
  // One cloud each, under its own frame: base_link for the merged one, the sensor's name for the
  // other. The sensor column comes back as 0 and 1, one for each of the two points.
  EXPECT_THAT(merged_ids, ::testing::ElementsAre("base_link"));
  EXPECT_THAT(sensors, ::testing::ElementsAre(0.0, 1.0));
  EXPECT_THAT(own_ids, ::testing::ElementsAre("lidar_b"));
}

TEST(PublishSubscribe, FleetSensorNamesMustNameTopics) {
  // A sensor's frame id becomes part of its topic names, so it has to follow the naming rules of
  // topics. The slash and the frame that is its own parent have messages of their own.
  struct Case {
    const char* frame_id;
    const char* parent;
    const char* error;
  } cases[] = {
      {"front-left", "base_link", "cannot name the sensor's topics"},
      {"2front", "base_link", "cannot name the sensor's topics"},
      {"car/front", "base_link", "may not hold '/'"},
      {"base_link", "base_link", "cannot be its own parent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_id);
    FleetPublisherOptions o;
    o.domain = test_domain();
    o.ns = test_namespace("names");
    // The first sensor is well formed, so the error has to point at index 1, the entry that is
    // wrong.
    o.sensors = {{"front", "base_link", {}}, {c.frame_id, c.parent, {}}};
    auto p = FleetPublisher::create(o);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().chain(), ::testing::HasSubstr(c.error));
    EXPECT_THAT(p.error().chain(), ::testing::HasSubstr("sensor 1"));
  }
}

TEST(PublishSubscribe, EgoVelocityArrivesOnItsTopicWhenThereIsAnEstimate) {
  const std::string ns = test_namespace("ego");
  auto publisher = FramePublisher::create({test_domain(), ns, true, {"lidar", false}});
  ASSERT_TRUE(publisher) << publisher.error().chain();
  EXPECT_EQ((*publisher)->ego_velocity_topic(), "rt" + ns + "/ego_velocity");
  // A plain reader of the twist topic, as any ROS 2 node would have.
  Entity participant(dds_create_participant(test_domain(), nullptr, nullptr));
  dds_entity_t topic =
      dds_create_topic(participant.get(), &geometry_msgs_msg_dds__TwistWithCovarianceStamped__desc,
                       (*publisher)->ego_velocity_topic().c_str(), nullptr, nullptr);
  dds_entity_t reader =
      dds_create_reader(participant.get(), topic, reader_qos(true).get(), nullptr);
  ASSERT_GT(reader, 0);
  // Waits for the reader to see the twist writer. Without this, the check that nothing came for
  // the small frame could pass merely because the two had not met.
  for (int i = 0; i < 500 && dds_get_matched_publications(reader, nullptr, 0) <= 0; ++i) {
    usleep(10'000);
  }

  // A frame too small for an estimate publishes its cloud but no twist; a moving one both.
  auto small = frame::create_test_frame({.elevations = 2, .azimuths = 10});
  ASSERT_TRUE(small);
  ASSERT_TRUE((*publisher)->publish(*small, wall_clock_ns()));
  // 2 x 10 points are too few for an estimate. That is not a failure of publish(): the cloud still
  // goes out and only this counter tells that the twist was held back.
  EXPECT_EQ((*publisher)->twists_withheld(), 1u);
  const OrvaneFrameWrapper moving = moving_sensor_frame({3, 0.5, 0});
  ASSERT_TRUE((*publisher)->publish(moving, wall_clock_ns()));
  EXPECT_EQ((*publisher)->twists_published(), 1u);

  void* samples[1] = {nullptr};
  dds_sample_info_t info;
  int n = 0;
  for (int i = 0; i < 200 && n <= 0; ++i) {
    n = dds_take(reader, samples, &info, 1, 1);
    if (n <= 0) usleep(10'000);
  }
  ASSERT_EQ(n, 1);
  const auto& t = *static_cast<geometry_msgs_msg_dds__TwistWithCovarianceStamped_*>(samples[0]);
  EXPECT_STREQ(t.header.frame_id, "lidar");
  EXPECT_EQ(t.header.stamp.sec, 1'700'000'000);
  EXPECT_EQ(t.header.stamp.nanosec, 123'456'789u);
  // The frame was made for v = (3, 0.5, 0), so the estimate has to give that velocity back, and
  // the stamp above is the frame's own, not the time of publishing.
  EXPECT_NEAR(t.twist.twist.linear.x, 3.0, 1e-3);
  EXPECT_NEAR(t.twist.twist.linear.y, 0.5, 1e-3);
  EXPECT_NEAR(t.twist.twist.linear.z, 0.0, 1e-3);
  // Entry 0 is the variance of x, passed on unchanged from the estimate. Entry 35 is the last of
  // the 6 x 6 diagonal, a rotation that is not observed.
  EXPECT_EQ(t.twist.covariance[0], (*publisher)->last_motion()->ego.covariance[0]);
  EXPECT_EQ(t.twist.covariance[35], kUnobservedVariance);
  dds_return_loan(reader, samples, n);
  // Had the small frame sent a twist as well, a second sample would be waiting here.
  n = dds_take(reader, samples, &info, 1, 1);
  EXPECT_EQ(n, 0);  // nothing for the small frame
}

TEST(PublishSubscribe, BadSettingsAreErrors) {
  EXPECT_THAT(FramePublisher::create({test_domain(), "no_slash", false, {}}).error().message(),
              ::testing::HasSubstr("invalid namespace 'no_slash'"));
  // With the standard port mapping, domain 233 would need port 7400 + 250 * 233 = 65650, above the
  // largest port, 65535.
  EXPECT_THAT(CloudSubscriber::create({233, "/x", false}).error().message(),
              ::testing::HasSubstr("out of range"));
}

// The network choice: environment and request in, scope, configuration and the user's line out.
TEST(NetworkChoice, EnvironmentAndRequestDecideInOrder) {
  using S = NetworkScope;
  // An empty string cannot stand for unset, because the second row tests variables that are set
  // but empty; those have to count as unset.
  const std::string none = "\x01";  // marks an unset variable in the table
  // The rows fix the order of precedence. CYCLONEDDS_URI wins over everything, then
  // ROS_LOCALHOST_ONLY=1, then the discovery range, and the --network request decides only when
  // none of them does. ROS_LOCALHOST_ONLY=0 counts as no wish at all. When the environment
  // overrides the request, the summary says so.
  struct Case {
    std::string uri, localhost_only, range;
    bool network;
    S scope;
    std::string summary;
  } cases[] = {
      {none, none, none, false, S::Loopback,
       "loopback only (127.0.0.1, no multicast); --network or CYCLONEDDS_URI to publish on the "
       "network"},
      {"", "", "", false, S::Loopback,
       "loopback only (127.0.0.1, no multicast); --network or CYCLONEDDS_URI to publish on the "
       "network"},
      {none, none, none, true, S::Network,
       "the network (Cyclone DDS defaults: multicast discovery on the default interface), as "
       "--network asks"},
      {"file:///etc/dds.xml", "1", "OFF", false, S::Configured, "as CYCLONEDDS_URI configures it"},
      {"<CycloneDDS/>", none, none, true, S::Configured, "as CYCLONEDDS_URI configures it"},
      {none, "1", none, true, S::Loopback,
       "loopback only (127.0.0.1, no multicast), as ROS_LOCALHOST_ONLY=1 asks (over --network)"},
      {none, "1", "SUBNET", false, S::Loopback,
       "loopback only (127.0.0.1, no multicast), as ROS_LOCALHOST_ONLY=1 asks"},
      {none, "0", none, false, S::Loopback,
       "loopback only (127.0.0.1, no multicast); --network or CYCLONEDDS_URI to publish on the "
       "network"},
      {none, "0", none, true, S::Network,
       "the network (Cyclone DDS defaults: multicast discovery on the default interface), as "
       "--network asks"},
      {none, none, "LOCALHOST", true, S::Loopback,
       "loopback only (127.0.0.1, no multicast), as ROS_AUTOMATIC_DISCOVERY_RANGE=LOCALHOST asks "
       "(over --network)"},
      {none, none, "OFF", false, S::ThisProcess,
       "this process only (discovery off), as ROS_AUTOMATIC_DISCOVERY_RANGE=OFF asks"},
      {none, none, "SUBNET", false, S::Network,
       "the network (Cyclone DDS defaults: multicast discovery on the default interface), as "
       "ROS_AUTOMATIC_DISCOVERY_RANGE=SUBNET asks"},
      {none, none, "SYSTEM_DEFAULT", false, S::Network,
       "the network (Cyclone DDS defaults: multicast discovery on the default interface), as "
       "ROS_AUTOMATIC_DISCOVERY_RANGE=SYSTEM_DEFAULT asks"},
  };
  auto opt = [&](const std::string& v) {
    return v == none ? std::nullopt : std::optional<std::string>(v);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("uri '{}' localhost_only '{}' range '{}' network {}", c.uri,
                             c.localhost_only, c.range, c.network));
    auto choice = choose_network({opt(c.uri), opt(c.localhost_only), opt(c.range)}, c.network);
    ASSERT_TRUE(choice) << choice.error().chain();
    EXPECT_EQ(choice->scope, c.scope);
    EXPECT_EQ(network_summary(*choice, "--network", "publish"), c.summary);
    // Only the two scopes set up here carry XML of their own. For the others it must be empty, or
    // it would override the user's file or Cyclone's defaults.
    switch (c.scope) {
      case S::Loopback:
        EXPECT_EQ(choice->config_xml, loopback_config_xml());
        break;
      case S::ThisProcess:
        EXPECT_EQ(choice->config_xml, this_process_config_xml());
        break;
      case S::Configured:
      case S::Network:
        EXPECT_EQ(choice->config_xml, "");  // Cyclone configures the domain itself
        break;
    }
  }
}

TEST(NetworkChoice, UnknownRosValuesAreErrors) {
  // Values are matched to the letter: "true" and the lower-case "localhost" are errors, not
  // guesses, and asking for the network does not get past them. The message quotes the value so
  // the user can find it.
  auto localhost = choose_network({std::nullopt, "true", std::nullopt}, true);
  ASSERT_FALSE(localhost);
  EXPECT_EQ(localhost.error().message(), "ROS_LOCALHOST_ONLY 'true' is neither 0 nor 1");
  auto range = choose_network({std::nullopt, std::nullopt, "localhost"}, false);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().message(),
            "ROS_AUTOMATIC_DISCOVERY_RANGE 'localhost' is not one of OFF, LOCALHOST, SUBNET, "
            "SYSTEM_DEFAULT");
}

TEST(NetworkChoice, LoopbackConfigurationKeepsDiscoveryOnThisHost) {
  const std::string xml = loopback_config_xml();
  EXPECT_THAT(xml, ::testing::HasSubstr("<NetworkInterface address=\"127.0.0.1\"/>"));
  EXPECT_THAT(xml, ::testing::HasSubstr("<AllowMulticast>false</AllowMulticast>"));
  EXPECT_THAT(xml, ::testing::HasSubstr("<Peers><Peer address=\"127.0.0.1\"/></Peers>"));
  EXPECT_THAT(xml, ::testing::HasSubstr("<MaxAutoParticipantIndex>32</MaxAutoParticipantIndex>"));
  EXPECT_THAT(this_process_config_xml(),
              ::testing::HasSubstr("<AllowMulticast>false</AllowMulticast>"));
  // The space after "<Peer" matters: it looks for a single peer entry and would not be set off by
  // an empty "<Peers>" element.
  EXPECT_THAT(this_process_config_xml(), ::testing::Not(::testing::HasSubstr("<Peer ")));
}

// Cyclone accepts both configurations of ours (participants join), and a domain of the process
// keeps the configuration it was created with: a participant asking for another is refused
// while the domain lives. (tests/python/test_cli_dds.py checks the loopback one between
// processes.)
TEST(NetworkChoice, OwnConfigurationsCreateWorkingDomains) {
  for (NetworkScope scope : {NetworkScope::Loopback, NetworkScope::ThisProcess}) {
    SCOPED_TRACE(static_cast<int>(scope));
    // The environment is passed in by hand, with no URI, because the process has CYCLONEDDS_URI
    // set and reading it would give the Configured scope instead.
    auto choice = choose_network(
        {std::nullopt, std::nullopt, scope == NetworkScope::Loopback ? "LOCALHOST" : "OFF"}, false);
    ASSERT_TRUE(choice);
    // A domain of its own: the process's other tests run theirs as CYCLONEDDS_URI says.
    const uint32_t domain =
        test_domain() + 1 + static_cast<uint32_t>(scope == NetworkScope::ThisProcess);
    auto first = create_participant(domain, *choice);
    ASSERT_TRUE(first) << first.error().chain();
    // A second participant that asks for the same configuration may join the live domain; only the
    // differing request below is refused.
    auto second = create_participant(domain, *choice);
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(second->network().scope, scope);
    // An empty environment with the network requested gives the Network scope, which differs from
    // both scopes of the loop.
    auto other = create_participant(domain, *choose_network({}, true));
    ASSERT_FALSE(other);
    EXPECT_THAT(other.error().message(),
                ::testing::HasSubstr(fmt::format("DDS domain {} is already in use", domain)));
  }
  // Every participant gone, the domain went with them: it can be made again, differently.
  const uint32_t domain = test_domain() + 1;
  // The same domain number ran as loopback in the first round of the loop, whose participants
  // ended with that round, and is now made with discovery off.
  auto again =
      create_participant(domain, *choose_network({std::nullopt, std::nullopt, "OFF"}, false));
  EXPECT_TRUE(again) << again.error().chain();
}

}  // namespace
}  // namespace orvane::dds
