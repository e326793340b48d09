/*
 * Checks the capture writer, reader and recorder against each other and against outside evidence:
 * capture bytes built by hand and the output of tshark. The format tests make datagrams with
 * payload_of(), encode them in memory, then drain a CaptureReader through read_all() and compare
 * times, addresses, payloads and counters. The recorder tests work on disk in a directory of their
 * own: they offer datagrams, call finish(), and only then compare its statistics with what the
 * files hold. Where tshark is needed and not installed, the test fails instead of being skipped.
 */
#include "capture/pcapng.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_description.h"
#include "capture/capture_recorder.h"

namespace orvane::capture {
namespace {

using Bytes = std::vector<uint8_t>;

// The two endpoints differ in both address and port, so a reader that swapped source and
// destination would fail every comparison with them.
constexpr Endpoint kSensor{0x7F000001, 51000};  // 127.0.0.1:51000
constexpr Endpoint kHost{0x7F000002, 9000};     // 127.0.0.2:9000

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, the pattern
// repeats only after 256 bytes, and a payload read from a shifted offset does not match. Zero for
// `n` gives an empty payload.
Bytes payload_of(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

struct Sent {
  // Nanoseconds since the Unix epoch; the tshark test sees the same value printed as seconds with
  // nine decimals.
  int64_t time_ns;
  Bytes payload;
};

// Our own capture of the given datagrams, sensor to host.
Bytes capture_of(const std::vector<Sent>& sent, std::vector<std::string> comments = {}) {
  Bytes out;
  // The order is fixed by pcapng: the section header tells a reader the byte order, and the
  // interface block must precede the packets that refer to it.
  PcapngEncoder::section_header(out, "orvane test", "Linux", comments);
  PcapngEncoder::interface_description(out, "stream");
  for (const Sent& s : sent) {
    // EXPECT and not ASSERT, because an ASSERT macro returns without a value and so cannot stand
    // in a function that returns Bytes.
    EXPECT_TRUE(PcapngEncoder::datagram(out, s.time_ns, kSensor, kHost, s.payload));
  }
  return out;
}

// Reads until the end or the first error; an error also fails the calling test, so this is only
// for captures expected to be whole. `payloads` must not be null, is appended to, and runs
// parallel to the returned list.
std::vector<CapturedDatagram> read_all(CaptureReader& reader, std::vector<Bytes>* payloads) {
  std::vector<CapturedDatagram> out;
  for (;;) {
    auto r = reader.next();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
    // Two different endings: no result at all is an error, while a result holding no datagram is
    // the regular end of the capture.
    if (!r || !*r) return out;
    out.push_back(**r);
    // The bytes are copied before the next call to next(), so later comparisons do not depend on
    // what the reader does with its buffer.
    payloads->emplace_back((*r)->payload.begin(), (*r)->payload.end());
  }
}

TEST(Pcapng, WhatIsWrittenReadsBackUnchanged) {
  // The lengths cover payloads with and without a remainder modulo four, which matters for block
  // padding (147 and 280), as well as the empty one, a single byte and the largest allowed. The
  // stamp ending in 456'789 would lose its last digits if times were kept in microseconds.
  const std::vector<Sent> sent = {{1'700'000'000'123'456'789, payload_of(147, 1)},
                                  {1'700'000'000'223'456'789, payload_of(280, 2)},
                                  {1'700'000'001'000'000'001, payload_of(0, 3)},
                                  {1'700'000'002'000'000'000, payload_of(1, 4)},
                                  {1'700'000'003'000'000'000, payload_of(kMaxUdpPayload, 5)}};
  // A comment longer than one option can hold is kept as several options, in order.
  const std::string long_comment(70'000, 'x');
  Bytes file = capture_of(sent, {"{\"capture\":1}", long_comment});
  auto reader = CaptureReader::from_bytes(file);
  ASSERT_TRUE(reader) << reader.error().chain();
  std::vector<Bytes> payloads;
  auto got = read_all(*reader, &payloads);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].time_ns, sent[i].time_ns) << i;
    EXPECT_EQ(got[i].source, kSensor);
    EXPECT_EQ(got[i].destination, kHost);
    EXPECT_EQ(payloads[i], sent[i].payload) << i;
  }
  // A pcapng option has a 16-bit length, so it holds at most 65'535 bytes. The 70'000 characters
  // therefore take two options, which with the short comment makes three; joining the last two in
  // order must give the long one back.
  ASSERT_EQ(reader->section_comments().size(), 3u);
  EXPECT_EQ(reader->section_comments()[0], "{\"capture\":1}");
  EXPECT_EQ(reader->section_comments()[1] + reader->section_comments()[2], long_comment);
  EXPECT_EQ(reader->stats().datagrams, sent.size());
  EXPECT_EQ(reader->format(), "pcapng");

  // The size of each packet block is what datagram_block_bytes() says.
  Bytes one;
  // `one` gets a packet block without any header before it, so its size is the size of the block.
  PcapngEncoder::datagram(one, 0, kSensor, kHost, payload_of(147, 0));
  EXPECT_EQ(one.size(), PcapngEncoder::datagram_block_bytes(147));
  // Both refusals sit just past a limit: one byte more than the largest UDP payload, and a time
  // one nanosecond before zero.
  EXPECT_FALSE(PcapngEncoder::datagram(one, 0, kSensor, kHost, payload_of(kMaxUdpPayload + 1, 0)));
  EXPECT_FALSE(PcapngEncoder::datagram(one, -1, kSensor, kHost, payload_of(1, 0)));
}

// What a shell command prints on standard output.
std::string output_of(const std::string& command) {
  std::string out;
  // If the shell cannot be started the result is empty, and the command's exit status is not
  // looked at. A failing command thus shows up in the callers as output that differs from what
  // they expect.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(Pcapng, TsharkReadsAddressesPortsTimesAndBytes) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_FAIL() << "tshark is not installed (scripts/setup installs it)";
  }
  const std::vector<Sent> sent = {{1'700'000'000'123'456'789, payload_of(147, 1)},
                                  {1'700'000'000'500'000'000, payload_of(280, 2)}};
  const auto path = std::filesystem::temp_directory_path() /
                    ("orvane_capture_test_" + std::to_string(::getpid()) + ".pcapng");
  {
    Bytes file = capture_of(sent);
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before tshark opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
  }
  std::string cmd = "tshark -r " + path.string() +
                    " -T fields -E separator=, -e ip.src -e udp.srcport -e ip.dst -e udp.dstport "
                    "-e udp.length -e frame.time_epoch -e data.data 2>/dev/null";
  std::string out = output_of(cmd);
  std::filesystem::remove(path);
  auto hex = [](const Bytes& b) {
    std::string s;
    for (uint8_t v : b) s += fmt::format("{:02x}", v);
    return s;
  };
  // The udp.length column includes the 8-byte UDP header: 147 + 8 = 155 and 280 + 8 = 288.
  const std::string expected =
      "127.0.0.1,51000,127.0.0.2,9000,155,1700000000.123456789," + hex(sent[0].payload) + "\n" +
      "127.0.0.1,51000,127.0.0.2,9000,288,1700000000.500000000," + hex(sent[1].payload) + "\n";
  EXPECT_EQ(out, expected);
}

// Hand-made captures in the forms other tools write them.
struct Writer {
  // Byte order of the capture file's own fields, which u16() and u32() follow. Packet headers
  // inside the frames are in network order whatever the file uses, so they go through be16().
  bool big_endian = false;
  Bytes out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    // Swaps only when the wanted order differs from the machine's. On a little-endian machine with
    // big_endian set, true != false swaps and the value 1 is stored as 00 01; with it unset, the
    // bytes go out as they are.
    if (big_endian != (std::endian::native == std::endian::big)) v = std::byteswap(v);
    auto* p = reinterpret_cast<uint8_t*>(&v);
    out.insert(out.end(), p, p + 2);
  }
  void u32(uint32_t v) {
    if (big_endian != (std::endian::native == std::endian::big)) v = std::byteswap(v);
    auto* p = reinterpret_cast<uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
  }
  void be16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void bytes(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
  // Pads relative to the start of `out`, so a block body needs its own Writer: there offset 0 is a
  // 32-bit boundary, as it will be in the file.
  void pad() {
    while (out.size() % 4) out.push_back(0);
  }
};

// An IPv4 + UDP packet; `flags_fragment` is the IPv4 flags and fragment offset field.
Bytes ipv4_udp(const Bytes& payload, uint8_t protocol = 17, uint16_t flags_fragment = 0) {
  Writer w;
  w.u8(0x45);
  w.u8(0);
  // Total length: 20 bytes of IPv4 header (0x45 means version 4 and five 32-bit words), 8 of UDP
  // header and the payload, so 175 for a payload of 147.
  w.be16(static_cast<uint16_t>(28 + payload.size()));
  w.be16(0);
  w.be16(flags_fragment);
  w.u8(64);
  // Only this number changes for another protocol; the bytes after the IPv4 header keep the UDP
  // layout. A reader must go by this field to skip the packet.
  w.u8(protocol);
  // The header checksum stays zero, and the test expects such packets to be read all the same.
  w.be16(0);
  w.be16(0x7F00), w.be16(0x0001);
  w.be16(0x7F00), w.be16(0x0002);
  w.be16(kSensor.port);
  w.be16(kHost.port);
  w.be16(static_cast<uint16_t>(8 + payload.size()));
  w.be16(0);
  w.bytes(payload);
  return w.out;
}

Bytes ethernet(const Bytes& ip, bool vlan) {
  Writer w;
  // Twelve arbitrary bytes stand for the two MAC addresses.
  w.bytes(Bytes(12, 0xAB));
  // The tag puts four bytes before the real EtherType, moving it from offset 12 to 16 and the IP
  // packet from 14 to 18.
  if (vlan) {
    w.be16(0x8100);
    w.be16(42);
  }
  w.be16(0x0800);
  w.bytes(ip);
  return w.out;
}

TEST(Pcapng, ReadsWhatOtherToolsWrite) {
  const Bytes a = payload_of(147, 9);
  const Bytes b = payload_of(280, 11);

  // Classic pcap, microseconds, Ethernet with and without a VLAN tag, one TCP packet and one
  // fragment among them (skipped and counted).
  Writer pcap;
  pcap.u32(0xA1B2C3D4);
  pcap.u16(2), pcap.u16(4);
  pcap.u32(0), pcap.u32(0), pcap.u32(65535), pcap.u32(1);
  auto record = [&](uint32_t s, uint32_t us, const Bytes& frame) {
    pcap.u32(s), pcap.u32(us);
    // Captured length and original length are equal, so no frame counts as truncated.
    pcap.u32(static_cast<uint32_t>(frame.size())), pcap.u32(static_cast<uint32_t>(frame.size()));
    pcap.bytes(frame);
  };
  // Only the first and last records should come through: 100 s and 250000 us become
  // 100'250'000'000 ns. The second has protocol 6, TCP. The third has the more-fragments flag,
  // 0x2000, and is to be skipped although its UDP header is present.
  record(100, 250000, ethernet(ipv4_udp(a), false));
  record(100, 300000, ethernet(ipv4_udp(a, 6), false));
  record(100, 350000, ethernet(ipv4_udp(a, 17, 0x2000), false));
  record(101, 0, ethernet(ipv4_udp(b), true));

  // pcapng in big-endian byte order, microsecond stamps, Linux cooked v2 frames.
  Writer ng{true, {}};
  // The total length is written both before and after the body, and its 12 extra bytes are the
  // type and the two length fields. The 8-byte body of the name resolution block gives 20. A body
  // must already be padded to a multiple of four.
  auto block = [&](uint32_t type, const Bytes& body) {
    ng.u32(type);
    ng.u32(static_cast<uint32_t>(12 + body.size()));
    ng.bytes(body);
    ng.u32(static_cast<uint32_t>(12 + body.size()));
  };
  {
    Writer shb{true, {}};
    // The magic number shows a reader the byte order of the section; the section length of all
    // ones means that it is not specified.
    shb.u32(0x1A2B3C4D), shb.u16(1), shb.u16(0), shb.u32(0xFFFFFFFF), shb.u32(0xFFFFFFFF);
    shb.u16(0), shb.u16(0);
    block(0x0A0D0D0A, shb.out);
    Writer idb{true, {}};
    idb.u16(276), idb.u16(0), idb.u32(0);
    // Option 9 is the time resolution, and the value 6 means units of 10^-6 s, so the stamp
    // 6'000'001 must be read as 6'000'001'000 ns. Its single byte is padded to four before the
    // end-of-options marker.
    idb.u16(9), idb.u16(1), idb.u8(6), idb.pad();
    idb.u16(0), idb.u16(0);
    block(1, idb.out);
    block(4, Bytes(8, 0));  // a name resolution block: not a packet
    for (const auto& [t, p] :
         {std::pair{uint64_t{5'000'000}, a}, std::pair{uint64_t{6'000'001}, b}}) {
      // The cooked v2 header is 20 bytes long and starts with the protocol type, 0x0800 for IPv4;
      // the other fields can stay zero here.
      Bytes frame(20, 0);
      frame[0] = 0x08, frame[1] = 0x00;
      Bytes ip = ipv4_udp(p);
      frame.insert(frame.end(), ip.begin(), ip.end());
      Writer epb{true, {}};
      // Interface 0 is the one declared above. The 64-bit stamp is split into two words with the
      // high one first, in either byte order.
      epb.u32(0), epb.u32(static_cast<uint32_t>(t >> 32)), epb.u32(static_cast<uint32_t>(t));
      epb.u32(static_cast<uint32_t>(frame.size())), epb.u32(static_cast<uint32_t>(frame.size()));
      epb.bytes(frame);
      // The length fields keep the unpadded size: with payload `a` the frame has 20 + 28 + 147 =
      // 195 bytes, and one zero byte follows it.
      epb.pad();
      block(6, epb.out);
    }
  }

  struct Case {
    const char* name;
    Bytes file;
    std::vector<int64_t> times;
    std::vector<Bytes> payloads;
    CaptureReadStats stats;
  };
  // The four pcap records divide into two datagrams, one packet that is not UDP and one fragment.
  // Classic pcap has no sections, yet the whole file is counted as one.
  const Case cases[] = {
      {"pcap, Ethernet",
       pcap.out,
       {100'250'000'000, 101'000'000'000},
       {a, b},
       {.datagrams = 2, .not_ipv4_udp = 1, .fragments = 1, .sections = 1}},
      {"big-endian pcapng, cooked v2",
       ng.out,
       {5'000'000'000, 6'000'001'000},
       {a, b},
       {.datagrams = 2, .other_blocks = 1, .sections = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = CaptureReader::from_bytes(c.file);
    ASSERT_TRUE(reader) << reader.error().chain();
    std::vector<Bytes> payloads;
    auto got = read_all(*reader, &payloads);
    ASSERT_EQ(got.size(), c.times.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].time_ns, c.times[i]);
      EXPECT_EQ(got[i].source, kSensor);
      EXPECT_EQ(got[i].destination, kHost);
    }
    EXPECT_EQ(payloads, c.payloads);
    const auto& s = reader->stats();
    EXPECT_EQ(s.datagrams, c.stats.datagrams);
    EXPECT_EQ(s.not_ipv4_udp, c.stats.not_ipv4_udp);
    EXPECT_EQ(s.fragments, c.stats.fragments);
    EXPECT_EQ(s.other_blocks, c.stats.other_blocks);
    EXPECT_EQ(s.sections, c.stats.sections);
  }
}

TEST(Pcapng, DamageEndsTheReadingAtItsOffsetAfterEveryDatagramBeforeIt) {
  std::vector<Sent> sent;
  for (int i = 0; i < 5; ++i) sent.push_back({1'000 + i, payload_of(147, static_cast<uint8_t>(i))});
  const Bytes good = capture_of(sent);
  const size_t block = PcapngEncoder::datagram_block_bytes(147);
  // Measured back from the end, as the file closes with five blocks of equal size; the length of
  // the headers need not be known.
  const size_t first_packet = good.size() - 5 * block;
  const size_t third = first_packet + 2 * block;

  // Ten bytes of the third block remain: its type, its length and two bytes of body. The reader
  // can thus learn the block's size but finds the file too short for it.
  Bytes cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(third + 10));
  Bytes bad_length = good;
  bad_length[third + 4] ^= 0x01;  // the length is no longer a multiple of four
  Bytes bad_trailer = good;
  // The block's last byte belongs to the trailing copy of the length. The leading one stays
  // plausible, so only comparing the two reveals the damage.
  bad_trailer[third + block - 1] ^= 0x40;

  struct Case {
    const char* name;
    Bytes file;
    std::string message;
  };
  const Case cases[] = {
      {"cut short", cut, "the file ends inside a block of"},
      {"impossible length", bad_length, "block of impossible length"},
      {"length fields differ", bad_trailer, "two length fields differ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = CaptureReader::from_bytes(c.file);
    ASSERT_TRUE(reader);
    int delivered = 0;
    // Left only through an error: a regular end of the capture trips the assertion below instead
    // of passing for a detected fault.
    for (;;) {
      auto r = reader->next();
      if (!r) {
        // The offset reported is where the damaged block starts, not the altered byte within it,
        // and so is the same in all three cases.
        EXPECT_NE(r.error().message().find(fmt::format("at byte {}", third)), std::string::npos)
            << r.error().message();
        EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
        break;
      }
      ASSERT_TRUE(*r) << "damage not seen";
      ++delivered;
    }
    EXPECT_EQ(delivered, 2);
  }

  // Nothing at all, too few bytes for a magic number, and enough bytes with a wrong one: each is
  // refused on creation, before any next().
  for (const Bytes& not_a_capture : {Bytes{}, Bytes{1, 2, 3}, Bytes(64, 0x55)}) {
    EXPECT_FALSE(CaptureReader::from_bytes(not_a_capture));
  }
  auto missing = CaptureReader::open("/nonexistent/run.pcapng");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// A fresh directory under the system's temporary one, removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "orvane_capture_XXXXXX").string();
    // mkdtemp() writes the unique name over the six X characters, hence the writable string, and
    // creates the directory, so test runs side by side do not share one.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::vector<Bytes> read_payloads(const std::filesystem::path& file,
                                 std::vector<std::string>* comments = nullptr) {
  auto reader = CaptureReader::open(file.string());
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().chain());
  // The failure is already recorded; returning here avoids using a reader that does not exist, and
  // leaves `comments` untouched.
  if (!reader) return {};
  std::vector<Bytes> payloads;
  read_all(*reader, &payloads);
  if (comments) *comments = reader->section_comments();
  return payloads;
}

TEST(CaptureRecorder, WritesEveryDatagramOfferedAndSplitsAtTheSizeLimit) {
  TempDir dir;
  struct Case {
    const char* name;
    uint64_t size_per_file;
    size_t datagrams;
  };
  // The payloads of the second case average 246.5 bytes, so 20'000 of them make 4'930'000 bytes
  // and cannot fit in four files of 1 MiB. A limit of 0 is expected to give a single file.
  for (const Case c : {Case{"one file", 0, 500}, Case{"split at 1 MiB", 1'048'576, 20'000}}) {
    SCOPED_TRACE(c.name);
    auto recorder =
        CaptureRecorder::create({.output_path = dir.path / (std::string(c.name) + ".pcapng"),
                                 .description = "{\"sensor\":\"test\"}",
                                 .application = "orvane test",
                                 .size_per_file = c.size_per_file});
    ASSERT_TRUE(recorder) << recorder.error().chain();
    std::vector<Bytes> sent;
    for (size_t i = 0; i < c.datagrams; ++i) {
      sent.push_back(payload_of(147 + i % 200, static_cast<uint8_t>(i)));
      // Paced now and then so that the writer takes several batches.
      while (!(*recorder)->offer(static_cast<int64_t>(i), kSensor, kHost, sent.back())) {
        // offer() does not wait for room, so the caller yields and tries the same datagram again
        // until it is taken. This is why the test can demand that nothing is missing.
        std::this_thread::yield();
      }
    }
    auto stats = (*recorder)->finish();
    ASSERT_TRUE(stats) << stats.error().chain();
    const auto files = (*recorder)->files();
    EXPECT_EQ(stats->files, files.size());
    EXPECT_EQ(stats->datagrams, c.datagrams);
    std::vector<Bytes> back;
    uint64_t bytes = 0;
    for (const auto& f : files) {
      std::vector<std::string> comments;
      auto part = read_payloads(f, &comments);
      EXPECT_FALSE(part.empty()) << f;
      // Every file of a split capture repeats the description, so each can be understood without
      // the first one.
      EXPECT_EQ(comments, std::vector<std::string>{"{\"sensor\":\"test\"}"}) << f;
      back.insert(back.end(), part.begin(), part.end());
      const auto size = std::filesystem::file_size(f);
      bytes += size;
      if (c.size_per_file) {
        EXPECT_LE(size, c.size_per_file) << f;
      }
    }
    // Joining the parts in the order of files() must restore the sequence offered, with nothing
    // lost, doubled or moved at a split.
    EXPECT_EQ(back, sent);
    EXPECT_EQ(bytes, stats->file_bytes);
    if (c.size_per_file) {
      EXPECT_GE(files.size(), 4u);
      EXPECT_EQ(files.front().filename(), "split at 1 MiB.000.pcapng");
    } else {
      EXPECT_EQ(files.size(), 1u);
    }
  }
}

TEST(CaptureRecorder, AFullQueueDropsAndCountsWithoutWaiting) {
  TempDir dir;
  auto recorder =
      CaptureRecorder::create({.output_path = dir.path / "full.pcapng",
                               .queue_bytes = PcapngEncoder::datagram_block_bytes(kMaxUdpPayload)});
  ASSERT_TRUE(recorder) << recorder.error().chain();
  const Bytes big = payload_of(60'000, 1);
  uint64_t accepted = 0;
  const uint64_t offered = 2'000;
  for (uint64_t i = 0; i < offered; ++i) {
    accepted += (*recorder)->offer(static_cast<int64_t>(i), kSensor, kHost, big) ? 1 : 0;
  }
  // A datagram too large to encode counts as refused, not as dropped. The sum of written and
  // dropped below therefore equals `offered` without it.
  EXPECT_FALSE((*recorder)->offer(0, kSensor, kHost, payload_of(kMaxUdpPayload + 1, 0)));
  auto stats = (*recorder)->finish();
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->dropped, 0u);
  EXPECT_EQ(stats->datagrams, accepted);
  EXPECT_EQ(stats->datagrams + stats->dropped, offered);
  EXPECT_EQ(stats->refused, 1u);
  EXPECT_EQ(read_payloads(dir.path / "full.pcapng").size(), accepted);
}

TEST(CaptureRecorder, NeverReplacesAFileNorFollowsALink) {
  TempDir dir;
  const auto existing = dir.path / "existing.pcapng";
  std::ofstream(existing) << "keep";
  const auto target = dir.path / "target";
  std::ofstream(target) << "keep";
  const auto link = dir.path / "link.pcapng";
  std::filesystem::create_symlink(target, link);
  // Creation must fail for both a regular file and a link. The link's target is checked afterwards
  // too, since opening through the link would have emptied it.
  for (const auto& path : {existing, link}) {
    auto recorder = CaptureRecorder::create({.output_path = path});
    EXPECT_FALSE(recorder) << path;
  }
  std::string text;
  std::ifstream(target) >> text;
  EXPECT_EQ(text, "keep");
  std::ifstream(existing) >> text;
  EXPECT_EQ(text, "keep");
}

TEST(CaptureDescription, KeepsTheConfigurationAndTheSensorsIdentity) {
  config::HalvexConfig config;
  config.receiver.batch_size = 48;
  auto config_json = config.to_json();
  ASSERT_TRUE(config_json);
  sensor::SensorStateRawV1 sensor;
  sensor.product_id = 2;
  sensor.serial_number = 17;
  sensor.fpga_version = {1, 3, 3};
  // Given in MHz but expected in the summary in Hz: 2500 becomes 2500000000.
  sensor.chirp_bandwidth_mhz = 2500;
  auto text = describe({.application = "orvane 9.9.9",
                        .started_unix_ns = 1'700'000'000'000'000'000,
                        .sensor = sensor,
                        .config_json = *config_json});
  ASSERT_TRUE(text) << text.error().chain();
  auto back = read_description(*text);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->application, "orvane 9.9.9");
  EXPECT_EQ(back->started_unix_ns, 1'700'000'000'000'000'000);
  auto config_back = config::HalvexConfig::parse_json(back->config_json);
  ASSERT_TRUE(config_back) << config_back.error().chain();
  EXPECT_EQ(config_back->receiver.batch_size, 48u);
  EXPECT_NE(back->sensor_summary.find("device_id: " + sensor::ProductId::device_id_string(2, 17)),
            std::string::npos)
      << back->sensor_summary;
  EXPECT_NE(back->sensor_summary.find("fpga_version: v1.3.3"), std::string::npos);
  EXPECT_NE(back->sensor_summary.find("calibration.chirp_bandwidth_hz: 2500000000"),
            std::string::npos)
      << back->sensor_summary;

  // A capture may carry comments from other programs, so text that is not JSON, an object naming
  // another format and JSON that is not an object must all be refused.
  for (const char* foreign : {"", "a comment", "{\"format\":\"other\"}", "[1,2]"}) {
    EXPECT_FALSE(read_description(foreign)) << foreign;
  }
}

// The Wireshark dissector (tools/wireshark/halvex.lua) under tshark, on the committed captures.
TEST(Dissector, DecodesEveryMessageUnderItsOwnNamesAndChecksTheCrc) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_FAIL() << "tshark is not installed (scripts/setup installs it)";
  }
  const std::string data = ORVANE_TEST_DATA_DIR;
  // The script is loaded for this run only. In the output, a field a message lacks leaves an empty
  // column, and repeated values are joined by commas, the same character as the separator; the
  // eight frequency bins 100 to 107 thus look like eight columns.
  const std::string tshark = "tshark -X lua_script:" + data + "/../../tools/wireshark/halvex.lua";

  // Hand-made control traffic: a register read and write of push_dest_ip, the response, an SDL
  // command, and a peaks block sent once with a good CRC and once with a bad one.
  EXPECT_EQ(
      output_of(tshark + " -r " + data + "/control_messages.pcapng -T fields -E separator=, " +
                "-e halvex.opcode -e halvex.sequence_id -e halvex.register -e halvex.value " +
                "-e halvex.sdl.req_state -e halvex.sdl.req_hfov -e halvex.ramp_count " +
                "-e halvex.laser_waveform_segment -e halvex.mirror_encoder_count_latched " +
                "-e halvex.peak.frequency_bin -e halvex.crc.status 2>/dev/null"),
      "1,0,network::push_dest_ip,,,,,,,,1\n"
      "2,1,network::push_dest_ip,0100007f,,,,,,,1\n"
      "3,1,,0100007f,,,,,,,1\n"
      "6,2,,,7,450,,,,,1\n"
      "4,9,,,,,17,1,-1,100,101,102,103,104,105,106,107,1\n"
      "4,10,,,,,17,1,-1,100,101,102,103,104,105,106,107,0\n");

  // The emulator's stream: every datagram is claimed, heartbeats show the sensor's identity and
  // state, and every CRC is right; the counts are what our own reader sees.
  const std::string room = data + "/room_linescan.pcapng";
  const std::string fields = output_of(
      tshark + " -r " + room + " -T fields -E separator=, -e halvex.opcode -e halvex.crc.status " +
      "-e halvex.heartbeat.product_id -e halvex.heartbeat.fpga_version -e halvex.sdl.req_hfov " +
      "2>/dev/null");
  size_t peaks = 0, heartbeats = 0, bad = 0, lines = 0;
  for (size_t at = 0; at < fields.size();) {
    // Without a final newline `end` is npos; substr() then stops at the end of the text, and the
    // next step ends the loop.
    size_t end = fields.find('\n', at);
    const std::string line = fields.substr(at, end - at);
    at = end == std::string::npos ? fields.size() : end + 1;
    ++lines;
    // Tests for a prefix: opcode 4 with CRC status 1. Heartbeats must match as a whole line, so a
    // wrong CRC, a wrong identity or a datagram the dissector did not claim lands in `bad`.
    if (line.rfind("4,1", 0) == 0)
      ++peaks;
    else if (line == "5,1,4,1.3.3,0")
      ++heartbeats;
    else
      ++bad;
  }
  auto reader = CaptureReader::open(room);
  ASSERT_TRUE(reader);
  std::vector<Bytes> payloads;
  auto all = read_all(*reader, &payloads);
  size_t ours_peaks = 0, ours_heartbeats = 0;
  // The first payload byte is the opcode; whatever is not 4 is taken for a heartbeat.
  for (const Bytes& p : payloads) (p[0] == 4 ? ours_peaks : ours_heartbeats) += 1;
  EXPECT_EQ(lines, all.size());
  EXPECT_EQ(bad, 0u) << fields.substr(0, 2000);
  EXPECT_EQ(peaks, ours_peaks);
  EXPECT_EQ(heartbeats, ours_heartbeats);
  // Without a minimum, the equalities above would also hold for a capture with no heartbeats, as 0
  // == 0.
  EXPECT_GT(heartbeats, 10u);
}

}  // namespace
}  // namespace orvane::capture
