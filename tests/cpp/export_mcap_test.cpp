// The MCAP writer checked by a reader written here from the format's record layout: magic,
// record sequence, chunk records and their CRCs after decompression, message indexes and chunk
// indexes pointing at the records they name, statistics, summary offsets and CRCs; chunks
// bounded by their size. And the bag's messages are the bytes the DDS publisher sends, and our
// serialiser writes what Cyclone DDS's own writes for the same sample.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <dds/ddsi/ddsi_cdrstream.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "dds/merged_point_cloud.h"
#include "dds/publisher.h"
#include "dds/ros_cdr.h"
#include "export/mcap_frames.h"
#include "export/mcap_writer.h"
#include "frame/test_frame.h"

namespace orvane::exporter {
namespace {

const bool kLoopbackOnly = [] {
  setenv("CYCLONEDDS_URI", "file://" ORVANE_TEST_DATA_DIR "/cyclonedds_loopback.xml", 1);
  return true;
}();

std::filesystem::path temp_path(std::string_view name) {
  return std::filesystem::temp_directory_path() / fmt::format("export_test_{}_{}", getpid(), name);
}

std::vector<uint8_t> read_all(const std::filesystem::path& p) {
  std::vector<uint8_t> v(std::filesystem::file_size(p));
  FILE* f = std::fopen(p.c_str(), "rb");
  EXPECT_EQ(std::fread(v.data(), 1, v.size(), f), v.size());
  std::fclose(f);
  return v;
}

// Little-endian reads from a byte range.
struct Bytes {
  const uint8_t* p;
  std::size_t n;
  template <typename T>
  T at(std::size_t o) const {
    EXPECT_LE(o + sizeof(T), n);
    T v;
    std::memcpy(&v, p + o, sizeof v);
    return v;
  }
  std::string str(std::size_t& o) const {
    auto len = at<uint32_t>(o);
    std::string s(reinterpret_cast<const char*>(p + o + 4), len);
    o += 4 + len;
    return s;
  }
};

struct Record {
  uint8_t opcode;
  std::size_t offset, body;  // where the record and its content start
  uint64_t length;
};

std::vector<Record> records(Bytes b, std::size_t from, std::size_t to) {
  std::vector<Record> out;
  for (std::size_t o = from; o < to;) {
    Record r{b.p[o], o, o + 9, b.at<uint64_t>(o + 1)};
    out.push_back(r);
    o = r.body + r.length;
    EXPECT_LE(o, to);
  }
  return out;
}

constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

TEST(McapWriter, Crc32IsTheZlibCrc) {
  const std::string_view check = "123456789";
  EXPECT_EQ(crc32({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
  // Continued over pieces (the writer's running CRCs), odd lengths through the 8-byte loop.
  std::vector<uint8_t> v(1001);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_EQ(crc32(std::span(v).subspan(13), crc32(std::span(v).first(13))), crc32(v));
}

TEST(McapWriter, RecordsIndexesAndCrcsAreConsistent) {
  const auto path = temp_path("layout.mcap");
  McapOptions options{.library = "orvane test", .chunk_size = 1000};
  auto w = McapWriter::create(path, false, options);
  ASSERT_TRUE(w) << w.error().chain();
  auto schema = (*w)->add_schema("pkg/msg/A", "ros2msg", "int32 a\n");
  ASSERT_TRUE(schema);
  auto a = (*w)->add_channel(*schema, "/a", "cdr", {{"k", "v"}});
  auto b = (*w)->add_channel(*schema, "/b", "cdr", {});
  ASSERT_TRUE(a && b);
  // 300-byte messages on two channels: a chunk closes after four.
  std::map<uint64_t, uint16_t> sent;  // log time -> channel
  for (uint64_t i = 0; i < 10; ++i) {
    std::vector<uint8_t> data(300, static_cast<uint8_t>(i));
    const uint16_t ch = i % 3 == 0 ? *b : *a;
    sent[1000 + i] = ch;
    ASSERT_TRUE((*w)->write_message(ch, 1000 + i, 50 + i, data));
  }
  ASSERT_TRUE((*w)->finish());
  EXPECT_FALSE((*w)->write_message(*a, 1, 1, {}));  // closed

  const auto file = read_all(path);
  std::filesystem::remove(path);
  Bytes f{file.data(), file.size()};
  ASSERT_GT(file.size(), 16u);
  EXPECT_EQ(std::memcmp(file.data(), kMagic, 8), 0);
  EXPECT_EQ(std::memcmp(file.data() + file.size() - 8, kMagic, 8), 0);
  // Footer: the last record before the end magic.
  const std::size_t footer = file.size() - 8 - 29;
  ASSERT_EQ(file[footer], 0x02);
  const auto summary_start = f.at<uint64_t>(footer + 9);
  const auto summary_offsets = f.at<uint64_t>(footer + 17);
  EXPECT_EQ(f.at<uint32_t>(footer + 25),
            crc32(std::span(file).subspan(summary_start, footer + 25 - summary_start)));

  // Data section: Header, Schema, 2 Channels, then Chunk + MessageIndex runs, DataEnd.
  auto data = records(f, 8, summary_start);
  ASSERT_GE(data.size(), 5u);
  EXPECT_EQ(data[0].opcode, 0x01);
  std::size_t o = data[0].body;
  EXPECT_EQ(f.str(o), "ros2");
  EXPECT_EQ(f.str(o), "orvane test");
  EXPECT_EQ(data[1].opcode, 0x03);
  EXPECT_EQ(data[2].opcode, 0x04);
  EXPECT_EQ(data[3].opcode, 0x04);
  const Record& end = data.back();
  ASSERT_EQ(end.opcode, 0x0F);
  EXPECT_EQ(f.at<uint32_t>(end.body), crc32(std::span(file).first(end.offset)));

  std::map<uint64_t, uint16_t> found;  // log time -> channel, from the chunks
  std::vector<std::size_t> chunk_offsets;
  for (const auto& r : data) {
    if (r.opcode != 0x06) continue;
    chunk_offsets.push_back(r.offset);
    const auto start = f.at<uint64_t>(r.body), stop = f.at<uint64_t>(r.body + 8);
    const auto size = f.at<uint64_t>(r.body + 16);
    const auto crc = f.at<uint32_t>(r.body + 24);
    std::size_t p = r.body + 28;
    EXPECT_EQ(f.str(p), "zstd");
    const auto compressed = f.at<uint64_t>(p);
    std::vector<uint8_t> raw(size);
    ASSERT_EQ(ZSTD_decompress(raw.data(), size, file.data() + p + 8, compressed), size);
    EXPECT_EQ(crc32(raw), crc);
    // A chunk ends at the first message that takes it to its size.
    EXPECT_LT(size, options.chunk_size + 300 + 31);
    Bytes c{raw.data(), raw.size()};
    for (const auto& m : records(c, 0, raw.size())) {
      ASSERT_EQ(m.opcode, 0x05);
      const auto t = c.at<uint64_t>(m.body + 6);
      EXPECT_GE(t, start);
      EXPECT_LE(t, stop);
      EXPECT_EQ(c.at<uint64_t>(m.body + 14), t - 950);  // publish time
      found[t] = c.at<uint16_t>(m.body);
    }
  }
  EXPECT_EQ(found, sent);
  EXPECT_EQ(chunk_offsets.size(), 3u);

  // Summary: groups found through the summary offsets, the chunk indexes pointing at chunks
  // and message indexes.
  auto summary = records(f, summary_start, summary_offsets);
  std::map<uint8_t, int> kinds;
  for (const auto& r : summary) ++kinds[r.opcode];
  EXPECT_EQ(kinds, (std::map<uint8_t, int>{{0x03, 1}, {0x04, 2}, {0x08, 3}, {0x0B, 1}}));
  for (const auto& r : records(f, summary_offsets, footer)) {
    ASSERT_EQ(r.opcode, 0x0E);
    const auto group = f.at<uint8_t>(r.body);
    const auto start = f.at<uint64_t>(r.body + 1), length = f.at<uint64_t>(r.body + 9);
    for (const auto& g : records(f, start, start + length)) EXPECT_EQ(g.opcode, group);
  }
  std::size_t chunk = 0;
  for (const auto& r : summary) {
    if (r.opcode == 0x0B) {
      EXPECT_EQ(f.at<uint64_t>(r.body), 10u);      // messages
      EXPECT_EQ(f.at<uint16_t>(r.body + 8), 1u);   // schemas
      EXPECT_EQ(f.at<uint32_t>(r.body + 10), 2u);  // channels
      EXPECT_EQ(f.at<uint32_t>(r.body + 22), 3u);  // chunks
      EXPECT_EQ(f.at<uint64_t>(r.body + 26), 1000u);
      EXPECT_EQ(f.at<uint64_t>(r.body + 34), 1009u);
    }
    if (r.opcode != 0x08) continue;
    const auto chunk_start = f.at<uint64_t>(r.body + 16);
    ASSERT_LT(chunk, chunk_offsets.size());
    EXPECT_EQ(chunk_start, chunk_offsets[chunk++]);
    EXPECT_EQ(file[chunk_start], 0x06);
    EXPECT_EQ(f.at<uint64_t>(r.body + 24), 9 + f.at<uint64_t>(chunk_start + 1));  // length
    const auto map_bytes = f.at<uint32_t>(r.body + 32);
    for (std::size_t e = 0; e < map_bytes; e += 10) {
      const auto channel = f.at<uint16_t>(r.body + 36 + e);
      const auto index = f.at<uint64_t>(r.body + 38 + e);
      ASSERT_EQ(file[index], 0x07);
      EXPECT_EQ(f.at<uint16_t>(index + 9), channel);
      // Each entry's offset is a message of that channel at that log time.
      const auto entries = f.at<uint32_t>(index + 11);
      for (std::size_t k = 0; k < entries; k += 16) {
        EXPECT_EQ(sent[f.at<uint64_t>(index + 15 + k)], channel);
      }
    }
  }
  EXPECT_EQ(chunk, chunk_offsets.size());
}

TEST(McapWriter, KeepsExistingFilesAndLeavesNothingWhenAbandoned) {
  const auto path = temp_path("keep.mcap");
  ASSERT_TRUE(write_file(path, "mine", false));
  auto refused = McapWriter::create(path, false, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("already exists"), std::string::npos);
  {
    auto w = McapWriter::create(path, true, {});
    ASSERT_TRUE(w);
    // Destroyed without finish(): the old file stays, no temporary is left.
  }
  EXPECT_EQ(read_all(path).size(), 4u);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    entries += e.path().filename().string().starts_with(path.filename().string()) ? 1 : 0;
  }
  EXPECT_EQ(entries, 1u);
  std::filesystem::remove(path);
}

// --- One serialiser ---------------------------------------------------------------------------

// Cyclone DDS's own serialisation of a sample (its generated type's ops), with the header.
std::vector<uint8_t> cyclone_cdr(const void* sample, const dds_topic_descriptor_t& type) {
  dds_ostream_t os;
  dds_ostream_init(&os, 0, 1);
  dds_stream_write(&os, static_cast<const char*>(sample), type.m_ops);
  std::vector<uint8_t> out(4 + os.m_index);
  std::memcpy(out.data(), dds::kCdrLittleEndianHeader, 4);
  std::memcpy(out.data() + 4, os.m_buffer, os.m_index);
  dds_ostream_fini(&os);
  return out;
}

TEST(RosCdr, OurBytesAreCycloneDdsBytes) {
  auto frame = frame::create_test_frame({.elevations = 4, .azimuths = 9, .drop_center = true});
  ASSERT_TRUE(frame);
  dds::PointCloudBuilder cloud({"lidar", false});
  dds::DiagnosticArrayBuilder diag("lidar");
  std::vector<dds::DiagnosticStatus> statuses = {
      {dds::DiagnosticLevel::Warn, "orvane: a", "m", "id", {{"k", "v"}, {"key2", ""}}},
      {dds::DiagnosticLevel::Ok, "b", "", "", {}}};
  dds::StaticTransformBuilder tf("base_link", "lidar",
                                 config::to_transform({1.5f, -2, 3, 10, 20, 30}));
  dds::CdrBuffer ours;
  const auto& c = cloud.build(*frame);
  auto bytes = serialize(c, ours);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            cyclone_cdr(&c, sensor_msgs_msg_dds__PointCloud2__desc));
  const auto& d = diag.build(statuses, {5, 6});
  bytes = serialize(d, ours);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            cyclone_cdr(&d, diagnostic_msgs_msg_dds__DiagnosticArray__desc));
  const auto& t = tf.build({7, 8});
  bytes = serialize(t, ours);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            cyclone_cdr(&t, tf2_msgs_msg_dds__TFMessage__desc));
  // Several sensors' transforms in one message, and a merged cloud.
  dds::StaticTransformBuilder several(
      {{"base_link", "front", config::to_transform({1, 0, 0, 0, 0, 0})},
       {"base_link", "rear_left", config::to_transform({-1, 0.5f, 0, 5, -3, 170})}});
  const auto& ts = several.build({9, 10});
  ASSERT_EQ(ts.transforms._length, 2u);
  bytes = serialize(ts, ours);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            cyclone_cdr(&ts, tf2_msgs_msg_dds__TFMessage__desc));
  fleet::MergedCloud mc;
  mc.frame_id = "base_link";
  mc.x = mc.y = mc.z = mc.intensity = mc.radial_velocity = mc.snr = {1, 2, 3};
  mc.time_offset_ns = {0, 1, 2};
  mc.sensor = {0, 1, 1};
  dds::MergedCloudBuilder merged;
  const auto& m = merged.build(mc);
  bytes = serialize(m, ours);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            cyclone_cdr(&m, sensor_msgs_msg_dds__PointCloud2__desc));
}

// The bag's point cloud of a frame and what a DDS reader takes from the publisher for it.
TEST(McapFrames, CloudsAreTheBytesThePublisherSends) {
  const uint32_t domain = 1 + static_cast<uint32_t>(getpid()) % 200;
  const std::string ns = fmt::format("/export_test_{}", getpid());
  auto publisher = dds::FramePublisher::create({domain, ns, true, {"lidar", false}});
  ASSERT_TRUE(publisher) << publisher.error().chain();
  auto participant = dds::create_participant(domain, false);
  ASSERT_TRUE(participant);
  const std::string topic_name = "rt" + ns + "/points";
  dds_entity_t topic = dds_create_topic(participant->get(), &sensor_msgs_msg_dds__PointCloud2__desc,
                                        topic_name.c_str(), nullptr, nullptr);
  dds_entity_t reader =
      dds_create_reader(participant->get(), topic, dds::reader_qos(true).get(), nullptr);
  ASSERT_GT(reader, 0);
  for (int i = 0; i < 500 && (*publisher)->subscribers() == 0; ++i) usleep(10'000);
  ASSERT_EQ((*publisher)->subscribers(), 1u);

  auto frame = frame::create_test_frame({.elevations = 6, .azimuths = 20, .drop_center = true});
  ASSERT_TRUE(frame);
  ASSERT_TRUE((*publisher)->publish(*frame, dds::wall_clock_ns()));
  ddsi_serdata* d = nullptr;
  dds_sample_info_t info;
  for (int i = 0; i < 200 && d == nullptr; ++i) {
    if (dds_takecdr(reader, &d, 1, &info, DDS_ANY_STATE) != 1) {
      d = nullptr;
      usleep(10'000);
    }
  }
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> wire(ddsi_serdata_size(d));
  ddsi_serdata_to_ser(d, 0, wire.size(), wire.data());
  ddsi_serdata_unref(d);

  const auto path = temp_path("frames.mcap");
  McapFrameOptions options;
  options.ns = ns;
  options.frame_id = "lidar";
  auto w = McapFrameWriter::create(path, false, options);
  ASSERT_TRUE(w) << w.error().chain();
  ASSERT_TRUE((*w)->write_frame(*frame, 123));
  ASSERT_TRUE((*w)->finish());
  const auto file = read_all(path);
  std::filesystem::remove(path);
  // The one chunk holds /tf_static's message, then the cloud's (then the ego velocity's, when
  // the frame gives an estimate).
  Bytes f{file.data(), file.size()};
  std::vector<uint8_t> cloud;
  for (const auto& r : records(f, 8, file.size() - 8)) {
    if (r.opcode != 0x06) continue;
    std::size_t p = r.body + 28;
    f.str(p);
    std::vector<uint8_t> raw(f.at<uint64_t>(r.body + 16));
    ASSERT_EQ(ZSTD_decompress(raw.data(), raw.size(), file.data() + p + 8, f.at<uint64_t>(p)),
              raw.size());
    auto messages = records({raw.data(), raw.size()}, 0, raw.size());
    ASSERT_GE(messages.size(), 2u);
    cloud.assign(raw.begin() + messages[1].body + 22,
                 raw.begin() + messages[1].body + messages[1].length);
    break;
  }
  // The wire pads to four bytes and says how many in the options' low bits.
  ASSERT_GE(wire.size(), 4u);
  wire.resize(wire.size() - (wire[3] & 3));
  EXPECT_EQ(cloud, wire);
  EXPECT_GT(cloud.size(), 120 * 36u) << "a cloud of 120 points";
}

}  // namespace
}  // namespace orvane::exporter
