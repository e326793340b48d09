/*
 * Exercises the datagram layer from its CRC up to the request builders, mostly by encoding bytes,
 * parsing them and comparing the result with literal wire bytes or exact error texts. The helpers
 * datagram() and parse_error() build input and flatten a parse result into a string, so tables can
 * list accepted and refused datagrams alike. Wire layouts are pinned with hand-written
 * little-endian bytes, because an encode and parse round trip alone would miss a mistake made the
 * same way on both sides. Random inputs use fixed seeds, so a failing buffer comes back on the
 * next run.
 */
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/crc.h"
#include "protocol/packet.h"
#include "protocol/registers.h"
#include "protocol/sdl.h"
#include "support/alloc_counter.h"

namespace orvane::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// The result is 13 bytes longer than the payload: one opcode byte, ten header bytes, the payload,
// then a two-byte CRC. The encoder writes the frame, so a test that expects a refusal gets it for
// the opcode or the size.
Bytes datagram(uint8_t opcode, size_t payload_size, uint8_t fill = 0) {
  Bytes payload(payload_size, fill);
  return encode_datagram(opcode, PacketHeader{}, payload);
}

// Success becomes the text "(parsed)", which lets one string comparison cover both outcomes and
// makes an unexpected success readable in the failure output.
std::string parse_error(const Bytes& d) {
  auto p = HalvexUdpPacket::parse(d);
  return p ? "(parsed)" : p.error().message();
}

// ---- Framing -----------------------------------------------------------------------------------

TEST(Crc16Arc, CheckValueAndRegisterReadVector) {
  std::string check = "123456789";
  // 0xBB3D is the published check value of CRC-16/ARC for the digits 1 to 9. The register starts
  // at zero and has no final inversion, which is why the empty input below gives 0.
  EXPECT_EQ(crc16_arc({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xBB3D);
  EXPECT_EQ(crc16_arc({}), 0);

  // Reads as opcode 01, sequence 00 00, a zero byte, width 20 00 (32 bits), 01, address E0 24
  // (0x24E0), word count 01 00, then the CRC 6E A5. Multi-byte fields are little-endian, so the
  // trailer is 0xA56E.
  Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x01, 0xE0, 0x24, 0x01, 0x00, 0x6E, 0xA5};
  EXPECT_EQ(build_register_read(registers::kPushDestIp, 0), expected);
  auto parsed = HalvexUdpPacket::parse(expected);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->crc, 0xA56E);
  EXPECT_EQ(parsed->header, (PacketHeader{0, 0, 32, 1, 0x24E0, 1}));
  EXPECT_TRUE(std::holds_alternative<ReadRequest>(parsed->payload));
}

// The table-driven CRC against the plain bit-by-bit definition, on lengths around every
// multiple of the eight-byte stride, unaligned starts, and every datagram size of the stream.
TEST(Crc16Arc, MatchesTheBitwiseDefinitionOnRandomBuffers) {
  // Reference version: low bit first with the reflected polynomial 0xA001, starting from zero. The
  // single byte 0x01 goes through 0xA001, 0xF001, 0xD801 and so on to 0xC0C1 after eight shifts.
  auto bitwise = [](std::span<const uint8_t> data) {
    uint16_t crc = 0;
    for (uint8_t b : data) {
      crc ^= b;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
  };
  std::mt19937_64 rng(7);
  // Large enough for the worst slice: offset 7 plus length 1089 ends at byte 1096.
  Bytes buffer(1100);
  for (int round = 0; round < 2000; ++round) {
    for (auto& b : buffer) b = static_cast<uint8_t>(rng());
    const size_t offset = rng() % 8;
    // The first 600 rounds walk the lengths 0 to 299 twice, so short inputs and each remainder
    // after the eight-byte steps are certain to occur. Later rounds draw lengths up to 1089 at
    // random.
    const size_t length = round < 600 ? static_cast<size_t>(round) % 300 : rng() % 1090;
    std::span<const uint8_t> data(buffer.data() + offset, length);
    // The span starts at the chosen offset inside the buffer, so word loads in the fast version
    // also meet unaligned addresses. ASSERT stops at the first mismatch, whose length and offset
    // are enough to reproduce it.
    ASSERT_EQ(crc16_arc(data), bitwise(data)) << "length " << length << ", offset " << offset;
  }
  Bytes ones(64, 0xFF);
  EXPECT_EQ(crc16_arc(ones), bitwise(ones));
}

TEST(HalvexUdpPacket, RejectsShortInvalidAndMissizedDatagrams) {
  struct Case {
    Bytes datagram;
    std::string message;
  };
  // The rows also fix the order of the checks. Twelve bytes of 0x04 begin with a valid opcode and
  // still report the size, so the 13-byte minimum comes first; opcode 127 with four payload bytes
  // reports the opcode. Fixed-size messages are tried one byte short, one byte long or far too
  // short, since the payload length must match exactly.
  std::vector<Case> cases = {
      {Bytes(12, 4), "Packet too small: expected at least 13 bytes, got 12"},
      {Bytes{}, "Packet too small: expected at least 13 bytes, got 0"},
      {datagram(14, 0), "Invalid opcode: 0x0e"},
      {datagram(43, 0), "Invalid opcode: 0x2b"},
      {datagram(47, 0), "Invalid opcode: 0x2f"},
      {datagram(127, 4), "Invalid opcode: 0x7f"},
      {datagram(255, 0), "Invalid opcode: 0xff"},
      {datagram(4, 146), "Payload size mismatch for PeaksMessage: expected 147 bytes, got 146"},
      {datagram(4, 148), "Payload size mismatch for PeaksMessage: expected 147 bytes, got 148"},
      {datagram(5, 279), "Payload size mismatch for HeartbeatMessage: expected 280 bytes, got 279"},
      {datagram(6, 0), "Payload size mismatch for SdlCommand: expected 9 bytes, got 0"},
      {datagram(7, 26), "Payload size mismatch for McuBootimageWrite: expected 27 bytes, got 26"},
      {datagram(10, 28),
       "Payload size mismatch for McuBootimageHostread: expected 27 bytes, got 28"},
      {datagram(11, 68), "Payload size mismatch for QspiMailboxWrite: expected 69 bytes, got 68"},
      {datagram(12, 1),
       "Payload size mismatch for DebugConfigMailboxWrite: expected 39 bytes, got 1"},
      {datagram(13, 23), "Payload size mismatch for HalvexWhoami: expected 22 bytes, got 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(parse_error(c.datagram), c.message);
  }
  // 11 bytes before the payload, 279 of payload and 2 of CRC make 292. One more payload byte is
  // accepted below, which shows that the length alone caused the refusal in the table.
  EXPECT_EQ(datagram(5, 279).size(), 292u);
  EXPECT_EQ(parse_error(datagram(5, 280)), "(parsed)");
}

TEST(HalvexUdpPacket, RawAndUnnamedOpcodesKeepTheirBytes) {
  // These opcodes have no fixed payload size, so both an empty and a five-byte payload must parse.
  // The list spells out uint8_t because a plain braced list of integers would deduce int.
  for (uint8_t op : std::initializer_list<uint8_t>{0, 1, 2, 3, 8, 9, 44, 45, 46, 128, 137, 173}) {
    SCOPED_TRACE(op);
    auto empty = HalvexUdpPacket::parse(datagram(op, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->to_bytes(), datagram(op, 0));
    auto p = HalvexUdpPacket::parse(datagram(op, 5, 0xAB));
    ASSERT_TRUE(p);
    // Opcodes 1 to 3 have their own raw alternatives in the variant; the remaining ones in the
    // list share OtherMessage.
    if (op >= 1 && op <= 3) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The visitor is instantiated for each alternative of the variant, including records
            // such as SdlCommand whose bytes are a fixed array. The compile-time branch keeps the
            // comparison with a vector out of those instantiations, where it would not compile.
            if constexpr (std::is_same_v<T, ReadRequest> || std::is_same_v<T, WriteRequest> ||
                          std::is_same_v<T, ResponseMessage>) {
              EXPECT_EQ(v.bytes, Bytes(5, 0xAB));
            } else {
              ADD_FAILURE() << "wrong variant";
            }
          },
          p->payload);
    } else {
      ASSERT_TRUE(std::holds_alternative<OtherMessage>(p->payload));
      // OtherMessage carries the opcode beside the bytes, because its type alone does not tell
      // which message arrived.
      EXPECT_EQ(std::get<OtherMessage>(p->payload), (OtherMessage{op, Bytes(5, 0xAB)}));
    }
  }
}

TEST(HalvexUdpPacket, FixedPayloadsRoundTripByteForByte) {
  std::mt19937 rng(7);
  for (uint8_t op : std::initializer_list<uint8_t>{4, 5, 6, 7, 10, 11, 12, 13}) {
    SCOPED_TRACE(op);
    // The expected length comes from the same function the codec offers to callers; the literal
    // sizes, such as 147 for opcode 4, are pinned in the rejection table above.
    size_t size = fixed_payload_size(static_cast<Opcode>(op));
    Bytes payload(size);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    // The six values differ from one another and fill both bytes of the wide fields, so a field
    // that is dropped, narrowed or exchanged on one side of the codec shows up in the comparison.
    PacketHeader h{0xBEEF, 0x5A, 0x1234, 0x77, 0xCAFE, 0x0102};  // carried, never interpreted
    Bytes d = encode_datagram(op, h, payload);
    ASSERT_EQ(d.size(), 13 + size);
    auto p = HalvexUdpPacket::parse(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header, h);
    EXPECT_EQ(p->to_bytes(), d);

    // A wrong trailer still parses and is kept as received.
    d[d.size() - 1] ^= 0xFF;
    auto bad_crc = HalvexUdpPacket::parse(d);
    ASSERT_TRUE(bad_crc);
    // The flipped byte is the high half of the little-endian trailer. Parsing reports the received
    // CRC instead of checking it, so a caller that cares about corruption has to compare it with
    // crc16_arc over the preceding bytes.
    EXPECT_EQ(bad_crc->crc, load_le<uint16_t>(&d[d.size() - 2]));
  }
}

TEST(HalvexUdpPacket, FixedPayloadsParseWithoutHeapAllocation) {
  // The datagrams are built before the counter starts, since filling these vectors allocates and
  // would hide what the parser does.
  Bytes peaks = datagram(4, 147, 3), heartbeat = datagram(5, 280, 9), sdl = datagram(6, 9, 1);
  size_t parsed = 0;
  testing::AllocationCounter allocations;
  // Iterating over pointers avoids copying the vectors into the initializer list, which would
  // allocate inside the measured region.
  for (const Bytes* d : {&peaks, &heartbeat, &sdl}) parsed += HalvexUdpPacket::parse(*d) ? 1 : 0;
  EXPECT_EQ(allocations.count(), 0u);
  // Guards the zero above: three refused datagrams could also come back without allocating, and
  // would prove nothing about the payload path.
  EXPECT_EQ(parsed, 3u);
}

TEST(HalvexUdpPacket, ArbitraryBytesNeverCrashOrThrow) {
  // Truncated, oversized and garbage datagrams around every opcode's boundaries, plus noise.
  std::mt19937 rng(42);
  size_t parsed = 0;
  for (int i = 0; i < 50'000; ++i) {
    // A third of the lengths are 0 to 599. The others sit one below, at or one above a fixed
    // datagram size, for instance 159, 160 or 161 when opcode 4 is drawn. The smallest is 12, so
    // the subtraction cannot wrap.
    size_t len = (i % 3 == 0)
                     ? rng() % 600
                     : 13 + fixed_payload_size(static_cast<Opcode>(rng() % 14)) + (rng() % 3) - 1;
    Bytes d(len);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    // Even rounds get an opcode from 0 to 13, drawn separately from the one used for the length,
    // so matching and mismatched pairs both occur. Odd rounds keep a random first byte.
    if (!d.empty() && i % 2 == 0) d[0] = static_cast<uint8_t>(rng() % 14);
    // Starts as a failure, so an exception during parsing leaves p empty and the checks below are
    // skipped for that round.
    Result<HalvexUdpPacket> p = fail("unset");
    EXPECT_NO_THROW(p = HalvexUdpPacket::parse(d));
    if (p) {
      ++parsed;
      Bytes back = p->to_bytes();
      ASSERT_EQ(back.size(), d.size());
      // The two trailer bytes are left out, because random input seldom ends in a matching CRC.
      // Stepping back by two is valid here: a datagram that parsed has at least 13 bytes.
      EXPECT_TRUE(std::equal(d.begin(), d.end() - 2, back.begin()));
    }
  }
  // Without this bound the loop could pass while refusing nearly everything, and the comparison of
  // re-encoded bytes would hardly run.
  EXPECT_GT(parsed, 1000u);
}

// ---- Payload records ---------------------------------------------------------------------------

TEST(PeaksMessage, AccessorsReadTheWireOffsets) {
  PeaksMessage m;
  // Each byte holds its own offset, which stays unique because the record has 147 bytes. A
  // little-endian read therefore spells out where it came from: 0x0D0C means bytes 12 and 13.
  for (size_t i = 0; i < m.bytes.size(); ++i) m.bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(m.timestamp().nanoseconds_raw, 0x03020100u);
  EXPECT_EQ(m.timestamp().seconds_raw, 0x0B0A090807060504u);
  EXPECT_EQ(m.ramp_count(), 0x0D0C);
  EXPECT_EQ(m.laser_waveform_segment(), 14);
  EXPECT_EQ(m.mirror_encoder_count_latched(), 0x100F);
  EXPECT_EQ(m.switch_setting(), 17);
  EXPECT_EQ(m.frame_start_toggle(), 18);
  PeakRecord last = m.peak(7);  // offset 19 + 112 = 131
  EXPECT_EQ(last.noise_mean_estimate, 0x8483);
  EXPECT_EQ(last.frequency_bin, 0x8685);
  EXPECT_EQ(last.left_bin_power, 0x8A898887u);
  EXPECT_EQ(last.center_bin_power, 0x8E8D8C8Bu);
  EXPECT_EQ(last.right_bin_power, 0x9291908Fu);

  // The encoder count is signed, so minus one must fill both of its bytes, 15 and 16, with ones.
  m.set_mirror_encoder_count_latched(-1);
  EXPECT_EQ(m.bytes[15], 0xFF);
  EXPECT_EQ(m.bytes[16], 0xFF);
  PeakRecord r{768, 2048, 1, 0, 3};  // a record without a usable peak is still a record
  m.set_peak(3, r);
  EXPECT_EQ(m.peak(3), r);
  // A peak record takes 16 bytes, so record 3 starts at 19 + 48 = 67. Its frequency bin follows
  // the two-byte noise estimate, and 2048 is 0x0800, stored as 00 08.
  EXPECT_EQ(m.bytes[19 + 48 + 2], 0x00);
  EXPECT_EQ(m.bytes[19 + 48 + 3], 0x08);
}

TEST(HeartbeatMessage, FieldsSitAtTheirOffsetsAndEmbedAPeaksBlock) {
  HeartbeatMessage hb;
  hb.set_serial_number(0x01020304);
  hb.set_product_id(7);
  hb.set_fpga_version({1, 2, 3});
  hb.set_mcu_version({4, 5, 6});
  hb.set_error_word(0x1122334455667788ull);
  hb.set_pic_temp(-16);
  hb.set_fpga_temp(38'000);
  hb.set_chirp_bandwidth(6000);
  hb.set_datum_delta_z(-3);
  hb.set_encoder_eccentricity_coeff(5, 1.5f);
  hb.set_reflectance_channel_scale(6, -1000);
  hb.set_total_frame_count(99);
  hb.set_mcu_cycles_counter(0xAABBCCDD);
  SdlCommand readback;
  readback.set_msg_status(3);
  hb.set_sdl_readback(readback);
  PeaksMessage embedded;
  embedded.set_ramp_count(5791);
  embedded.set_frame_start_toggle(1);
  // The heartbeat itself is never given a timestamp or a toggle here; its accessors below must
  // find both inside the embedded block.
  embedded.set_timestamp({5, 1'700'000'000});
  hb.set_embedded_peaks(embedded);

  struct Expect {
    size_t offset;
    Bytes bytes;
  };
  // Negative numbers are two's complement: -16 gives F0 FF and -1000 gives 18 FC. Array slots
  // follow from their index: coefficient 5 is at 62 + 5 * 4 = 82 and channel scale 6 at 94 + 6 * 2
  // = 106. The block at 42 is a default SDL command with status 3. The embedded peaks start at
  // 133, and their ramp count 5791 (0x169F) sits 12 bytes further on.
  for (const Expect& e : std::vector<Expect>{{0, {4, 3, 2, 1}},
                                             {4, {7, 1, 2, 3, 4, 5, 6}},
                                             {11, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
                                             {28, {0xF0, 0xFF}},
                                             {40, {0x70, 0x94}},
                                             {42, {0, 20, 0xC2, 1, 0, 0, 60, 2, 3}},
                                             {57, {0x70, 0x17}},
                                             {61, {0xFD}},
                                             {82, {0, 0, 0xC0, 0x3F}},
                                             {106, {0x18, 0xFC}},
                                             {108, {99, 0, 0, 0, 0, 0, 0, 0}},
                                             {129, {0xDD, 0xCC, 0xBB, 0xAA}},
                                             {133 + 12, {0x9F, 0x16}}}) {
    SCOPED_TRACE(e.offset);
    EXPECT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), hb.bytes.begin() + e.offset));
  }
  EXPECT_EQ(hb.embedded_peaks(), embedded);
  EXPECT_EQ(hb.timestamp(), (Timestamp{5, 1'700'000'000}));
  EXPECT_EQ(hb.frame_start_toggle(), 1);
  EXPECT_EQ(hb.sdl_readback().status(), SdlMsgStatus::SDLSuccessfullyApplied);
  // The raw temperature is in steps of 0.0077 kelvin: 38000 * 0.0077 = 292.6 K, which is 19.45
  // degrees Celsius.
  EXPECT_NEAR(hb.fpga_temp() * 0.0077 - 273.15, 19.45, 0.01);

  auto parsed = HalvexUdpPacket::parse(encode_record(Opcode::HeartbeatMessage, hb, 12));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<HeartbeatMessage>(parsed->payload), hb);
  EXPECT_EQ(parsed->header.sequence_id, 12);
}

TEST(Timestamp, ClampsAndConvertsWallClock) {
  // The accessors limit what the raw fields may hold: nanoseconds stop at 999,999,999 and seconds
  // at the largest signed 64-bit value, so out-of-range wire data cannot overflow a signed time.
  Timestamp t{1'500'000'000, UINT64_MAX};
  EXPECT_EQ(t.nanoseconds(), 999'999'999u);
  EXPECT_EQ(t.seconds(), 9'223'372'036'854'775'807ull);
  EXPECT_EQ(Timestamp{}.seconds() + Timestamp{}.nanoseconds(), 0u);

  using namespace std::chrono;
  auto when = system_clock::time_point(seconds(1'700'000'000) + nanoseconds(123));
  EXPECT_EQ(Timestamp::from_systemtime(when), (Timestamp{123, 1'700'000'000}));
  EXPECT_EQ(Timestamp::from_systemtime(when).to_systemtime(), when);
  // The seconds field is unsigned, so a time before 1970 becomes the zero timestamp instead of
  // wrapping to a huge value.
  EXPECT_EQ(Timestamp::from_systemtime(system_clock::time_point(-seconds(5))), Timestamp{});
}

// ---- SDL command -------------------------------------------------------------------------------

SdlCommand linescan_command() {
  auto c = SdlCommand::linescan(SdlState::Idle, SdlRampLength::V16_384us, 0.0f, 6.0f);
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns a command.
  EXPECT_TRUE(c);
  return *c;
}

TEST(SdlCommand, SettersConvertValidateAndLeaveFailuresUnchanged) {
  struct Case {
    std::string name;
    bool linescan;
    std::function<Result<void>(SdlCommand&)> apply;
    std::string error;  // empty: succeeds
    std::function<bool(const SdlCommand&)> check;
  };
  // Wire units are half frames per second, tenths of a degree and tenths of a GHz, rounded to
  // nearest: 12.26 fps becomes 24.52 and then 25, and 0.5 GHz becomes 5. An HFOV of 0.04 rounds to
  // 0, the linescan value, so it is refused in swept mode but accepted where the HFOV already is
  // zero. NaN has to fail the range test as well. Rows that expect an error have no check
  // function, since the loop compares the whole command instead.
  std::vector<Case> cases = {
      {"fps 12.26", false, [](auto& c) { return c.set_frame_rate_fps(12.26f); }, "",
       [](auto& c) { return c.req_frame_rate() == 25; }},
      {"fps 20", false, [](auto& c) { return c.set_frame_rate_fps(20.0f); }, "",
       [](auto& c) { return c.req_frame_rate() == 40; }},
      {"fps 20.1", false, [](auto& c) { return c.set_frame_rate_fps(20.1f); },
       "frame_rate 20.1 fps out of valid range [1, 20]", nullptr},
      {"fps NaN", false, [](auto& c) { return c.set_frame_rate_fps(NAN); },
       "frame_rate nan fps out of valid range [1, 20]", nullptr},
      {"fps in linescan", true, [](auto& c) { return c.set_frame_rate_fps(10.0f); },
       "set_frame_rate_fps(10) is invalid in linescan mode (HFOV = 0°): the line rate is "
       "firmware-fixed at 900 fps — use configure() to leave linescan",
       nullptr},
      {"hfov 0.04 enters", false, [](auto& c) { return c.set_hfov_deg(0.04f); },
       "set_hfov_deg(0.04) would enter linescan mode (HFOV = 0°); HFOV and the frame-rate "
       "sentinel must change together — use configure() to switch modes",
       nullptr},
      {"hfov 45 leaves", true, [](auto& c) { return c.set_hfov_deg(45.0f); },
       "set_hfov_deg(45) would leave linescan mode (HFOV = 0°); HFOV and the frame-rate sentinel "
       "must change together — use configure() to switch modes",
       nullptr},
      {"hfov 120.0", false, [](auto& c) { return c.set_hfov_deg(120.0f); }, "",
       [](auto& c) { return c.req_hfov() == 1200; }},
      {"hfov 130", false, [](auto& c) { return c.set_hfov_deg(130.0f); },
       "hfov 130 deg out of valid range [0, 120]", nullptr},
      {"hfov 0.04 in linescan", true, [](auto& c) { return c.set_hfov_deg(0.04f); }, "",
       [](auto& c) { return c.req_hfov() == 0; }},
      {"centre -60", false, [](auto& c) { return c.set_hfov_center_deg(-60.0f); }, "",
       [](auto& c) { return c.req_hfov_center() == -600; }},
      {"centre 60.5", false, [](auto& c) { return c.set_hfov_center_deg(60.5f); },
       "hfov_center 60.5 deg out of valid range [-60, 60]", nullptr},
      {"bandwidth 0.5", false, [](auto& c) { return c.set_ramp_bandwidth_ghz(0.5f); }, "",
       [](auto& c) { return c.req_ramp_bandwidth() == 5; }},
      {"bandwidth 0.4", false, [](auto& c) { return c.set_ramp_bandwidth_ghz(0.4f); },
       "ramp_bandwidth 0.4 GHz out of valid range [0.5, 10]", nullptr},
      {"state PointCloud", false, [](auto& c) { return c.set_req_state(SdlState::PointCloud); }, "",
       [](auto& c) { return c.req_state() == 7; }},
      {"state Boot", false, [](auto& c) { return c.set_req_state(SdlState::Boot); },
       "req_state Boot is not a valid host-requestable state", nullptr},
      {"state DebugCalibration", false,
       [](auto& c) { return c.set_req_state(SdlState::DebugCalibration); },
       "req_state DebugCalibration is not a valid host-requestable state", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SdlCommand c = tc.linescan ? linescan_command() : SdlCommand{};
    // Copied before the call, so a setter that wrote its field before validating would be caught
    // by the comparison below.
    SdlCommand before = c;
    auto r = tc.apply(c);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(tc.check(c));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
      EXPECT_EQ(c, before);
    }
  }
}

TEST(SdlCommand, ConfigureChecksInOrderAndBuildsLinescan) {
  struct Case {
    std::string name;
    uint8_t msg_status;
    SdlState state;
    SdlRampLength ramp;
    float fps, hfov, center, bandwidth;
    std::string error;
  };
  const auto PC = SdlState::PointCloud;
  const auto L16 = SdlRampLength::V16_384us;
  // The early rows hold several bad arguments at once, and each next row repairs the one just
  // reported. That fixes the order: HFOV, centre, bandwidth, ramp length, message status, state,
  // frame rate. The last row shows that linescan skips the rate check.
  std::vector<Case> cases = {
      {"hfov first", 10, SdlState::Boot, SdlRampLength::Unknown, 99, 121, 61, 11,
       "hfov 121 deg out of valid range [0, 120]"},
      {"centre second", 10, SdlState::Boot, SdlRampLength::Unknown, 99, 45, 61, 11,
       "hfov_center 61 deg out of valid range [-60, 60]"},
      {"bandwidth third", 10, SdlState::Boot, SdlRampLength::Unknown, 99, 45, 0, 11,
       "ramp_bandwidth 11 GHz out of valid range [0.5, 10]"},
      {"ramp length", 10, SdlState::Boot, SdlRampLength::Unknown, 99, 45, 0, 6,
       "ramp_length Unknown is not valid, must be V8_192us or V16_384us"},
      {"status applied", 3, SdlState::Boot, L16, 99, 45, 0, 6,
       "msg_status SDLSuccessfullyApplied is not a valid host-writable value, must be "
       "MessageReadyForMCU"},
      {"status undefined", 10, SdlState::Boot, L16, 99, 45, 0, 6,
       "msg_status 10 is not a recognized value"},
      {"state", 1, SdlState::Boot, L16, 99, 45, 0, 6,
       "req_state Boot is not a valid host-requestable state"},
      {"frame rate", 1, PC, L16, 99, 45, 0, 6, "frame_rate 99 fps out of valid range [1, 20]"},
      {"swept", 1, PC, SdlRampLength::V8_192us, 12.5f, 30.05f, -12.34f, 2.25f, ""},
      {"linescan ignores the rate", 1, PC, L16, 99, 0.0f, 0, 6, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SdlCommand c;
    // configure() takes no status argument and validates the one already in the command, so the
    // row's value has to be stored first.
    c.set_msg_status(tc.msg_status);
    SdlCommand before = c;
    auto r = c.configure(tc.state, tc.ramp, tc.fps, tc.hfov, tc.center, tc.bandwidth);
    if (!tc.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
      EXPECT_EQ(c, before);
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  SdlCommand swept;
  ASSERT_TRUE(swept.configure(PC, SdlRampLength::V8_192us, 12.5f, 30.05f, -12.34f, 2.25f));
  // The values round half away from zero: 30.05 degrees is 300.5 tenths, stored as 301 (45, 1),
  // and 2.25 GHz is 22.5, stored as 23. The centre -12.34 becomes -123, or 0xFF85. The rate 12.5
  // fps is 25 half frames.
  EXPECT_EQ(swept.bytes, (std::array<uint8_t, 9>{7, 25, 45, 1, 0x85, 0xFF, 23, 1, 1}));
  SdlCommand ls;
  ASSERT_TRUE(ls.configure(PC, L16, 99, 0.0f, 0, 6));
  EXPECT_TRUE(ls.is_linescan());
  // 170 is the sentinel for the fixed line rate, not a count of half frames; the display test
  // below prints it as 900 fps.
  EXPECT_EQ(ls.req_frame_rate(), 170);
  EXPECT_EQ(linescan_command().req_hfov(), 0);
}

TEST(SdlCommand, DisplayForm) {
  struct Case {
    std::array<uint8_t, 9> bytes;
    std::string text;
  };
  // Bytes are assigned directly, so values the setters would refuse also reach the formatter.
  // Unrecognised state and ramp bytes print as Unknown, and the undefined status 12 falls back to
  // the name of the reset state. Tenths are shown as stored: 23 prints as 2.3 GHz.
  std::vector<Case> cases = {
      {SdlCommand{}.bytes,
       "SdlCommand { req_state: Unknown, req_frame_rate: 10 fps, req_hfov: 45 deg, "
       "req_hfov_center: 0 deg, req_ramp_bandwidth: 6 GHz, req_ramp_length: 16.384 μs, "
       "msg_status: MessageReadyForMCU }"},
      {{7, 25, 0xB0, 0x04, 0x85, 0xFF, 23, 1, 3},
       "SdlCommand { req_state: PointCloud, req_frame_rate: 12.5 fps, req_hfov: 120 deg, "
       "req_hfov_center: -12.3 deg, req_ramp_bandwidth: 2.3 GHz, req_ramp_length: 8.192 μs, "
       "msg_status: SDLSuccessfullyApplied }"},
      {{200, 170, 0, 0, 1, 0, 1, 9, 12},
       "SdlCommand { req_state: Unknown, req_frame_rate: 900 fps, req_hfov: 0 deg, "
       "req_hfov_center: 0.1 deg, req_ramp_bandwidth: 0.1 GHz, req_ramp_length: Unknown, "
       "msg_status: UnknownStateInitialStateAfterReset }"},
  };
  for (const Case& tc : cases) {
    SdlCommand c;
    c.bytes = tc.bytes;
    EXPECT_EQ(fmt::format("{}", c), tc.text);
  }
  SdlCommand unknown;
  unknown.set_req_state_byte(200);
  // The byte setter stores 255 for a state it does not recognise, whereas bytes copied in
  // directly, as in the table above, keep their value.
  EXPECT_EQ(unknown.req_state(), 255);
  EXPECT_EQ(unknown.state(), SdlState::Unknown);
}

TEST(SdlEnumerations, WireBytesMapToNamesAndFallbacks) {
  EXPECT_EQ(sdl_state_name(SdlState::FirmwareUpdate), "FirmwareUpdate");
  EXPECT_EQ(sdl_state_from_byte(16), std::nullopt);
  // The two kinds of lookup differ for undefined bytes: ramp lengths turn into Unknown, while
  // states and statuses return an empty optional that the caller has to handle.
  EXPECT_EQ(sdl_ramp_length_from_byte(3), SdlRampLength::Unknown);
  EXPECT_EQ(sdl_ramp_length_display(SdlRampLength::V8_192us), "8.192 μs");
  for (uint8_t b = 9; b <= 13; ++b) EXPECT_EQ(sdl_msg_status_from_byte(b), std::nullopt);
  EXPECT_EQ(sdl_msg_status_from_byte(16), std::nullopt);
  EXPECT_EQ(sdl_msg_status_from_byte(14), SdlMsgStatus::OtherSDLParsingError);
  EXPECT_EQ(sdl_msg_status_name(SdlMsgStatus::UnableToCalibrate), "UnableToCalibrate");
}

// ---- Register and RAM requests -----------------------------------------------------------------

TEST(RequestBuilders, HeadersPayloadsAndErrors) {
  auto w = build_register_write(registers::kPushDestIp, Bytes{0x04, 0x03, 0x02, 0x01}, 9);
  ASSERT_TRUE(w);
  auto p = HalvexUdpPacket::parse(*w);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->opcode, 2);
  EXPECT_EQ(p->header, (PacketHeader{9, 0, 32, 1, 0x24E0, 1}));
  EXPECT_EQ(std::get<WriteRequest>(p->payload).bytes, (Bytes{0x04, 0x03, 0x02, 0x01}));
  // The CRC covers everything before the trailer, opcode and header included, hence the size minus
  // two.
  EXPECT_EQ(p->crc, crc16_arc({w->data(), w->size() - 2}));

  auto short_value = build_register_write(registers::kPushDestIp, Bytes{1, 2, 3}, 0);
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error().message(),
            "build_register_write: value is 3 bytes but register is 32-bit (4 bytes)");

  RegisterDef twelve{"twelve", "test", 1, 0x10, 12, true, true};
  auto masked = build_register_write(twelve, Bytes{0xFF, 0xFF}, 0);
  ASSERT_TRUE(masked);
  // The payload begins at byte 11. The register is 12 bits wide, so the value FF FF is cut to
  // 0x0FFF and the upper four bits of the second byte are cleared.
  EXPECT_EQ((*masked)[11], 0xFF);
  EXPECT_EQ((*masked)[12], 0x0F);
  auto mp = HalvexUdpPacket::parse(*masked);
  // Shows that masking happens before the CRC is computed; the other order would leave a trailer
  // for bytes that are not sent.
  EXPECT_EQ(mp->crc, crc16_arc({masked->data(), masked->size() - 2}));

  EXPECT_EQ(registers::kSetSysTime.byte_len(), 12u);
  EXPECT_EQ(registers::kInternalSysTime.qualified_name(), "system_time::internal_sys_time");

  const RamDef& ram = rams::kWhiteningFilterWeights[7];
  EXPECT_EQ(ram.ram_number, 22);
  auto full = build_ram_write(ram, 0, Bytes(4096, 0x11), 3);
  ASSERT_TRUE(full);
  auto fp = HalvexUdpPacket::parse(*full);
  ASSERT_TRUE(fp);
  // Words of this RAM are 8 bits wide, so 4096 bytes are also 4096 words. With wider words the
  // count in the header is the byte count divided by the word size.
  EXPECT_EQ(fp->header, (PacketHeader{3, 0, 8, 22, 0, 4096}));
  EXPECT_EQ(full->size(), 13u + 4096u);

  // One word more than the 16-bit count can express. It has to be refused, because truncation
  // would announce zero words.
  auto overflow = build_ram_write(ram, 0, Bytes(65536, 0), 0);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "build_ram_write: word count 65536 overflows u16");

  RamDef wide{"wide", "test", 16, 16, 30, true, true};
  auto ragged = build_ram_write(wide, 0, Bytes(5, 0), 0);
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().message(),
            "build_ram_write: words length 5 is not a multiple of word_bytes 2");

  // A width of zero makes the word size zero too. The builder must not divide by it, and sends a
  // count of 0 instead.
  RamDef zero_width{"zero", "test", 16, 0, 31, true, true};
  auto zero = build_ram_write(zero_width, 2, Bytes(3, 1), 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(HalvexUdpPacket::parse(*zero)->header.word_count, 0);

  auto read = build_ram_read(wide, 4, 8, 77);
  EXPECT_EQ(HalvexUdpPacket::parse(read)->header, (PacketHeader{77, 0, 16, 30, 4, 8}));
  // A read puts its word count in the header and has no payload, so asking for eight words still
  // takes 13 bytes.
  EXPECT_EQ(read.size(), 13u);
}

}  // namespace
}  // namespace orvane::protocol
