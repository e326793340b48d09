/*
 * Checks how raw heartbeat fields become the sensor state that callers read. A helper builds a
 * heartbeat around a nine-byte SDL readback, SensorStateRawV1 copies it in wire units, and
 * SensorState::from_raw converts that copy to physical units and enumerations. Further tests go
 * the other way, from decoded state back to a command, and pin the display, device-id and status
 * texts. Expected values are written out by hand instead of being computed, so a changed scale or
 * byte order shows up as a mismatch.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/sensor_state.h"
#include "support/log_capture.h"

namespace orvane::sensor {
namespace {

using protocol::HeartbeatMessage;

// A heartbeat whose SDL readback holds the given bytes (status last, as on the wire).
HeartbeatMessage heartbeat_with_sdl(uint8_t status, uint8_t state, uint8_t rate, uint16_t hfov,
                                    int16_t center = 0, uint8_t bandwidth = 60,
                                    uint8_t ramp_length = 2) {
  // Arguments are in wire units, so bytes that no valid command would carry can be injected. The
  // frame rate counts half frames per second (20 means 10 fps), angles are tenths of a degree
  // (1200 means 120°) and bandwidth is tenths of a GHz (60 means 6 GHz). The default ramp length
  // of 2 decodes to V16_384us.
  HeartbeatMessage hb;
  SdlCommand readback;
  readback.set_req_state_byte(state);
  readback.set_req_frame_rate(rate);
  readback.set_req_hfov(hfov);
  readback.set_req_hfov_center(center);
  readback.set_req_ramp_bandwidth(bandwidth);
  readback.set_req_ramp_length(ramp_length);
  readback.set_msg_status(status);
  hb.set_sdl_readback(readback);
  return hb;
}

// Takes the whole path from message to decoded state, passing the heartbeat's own frame count as
// the frame counter. Tests that need the raw stage, or a counter that differs from the message,
// call the two conversions themselves.
SensorState decode(const HeartbeatMessage& hb) {
  return SensorState::from_raw(SensorStateRawV1::from_heartbeat(hb, hb.total_frame_count()));
}

TEST(SensorState, DecodesTheSdlReadback) {
  struct Case {
    std::string name;
    HeartbeatMessage hb;
    SdlStatus status;
    SdlState state;
    float fps, hfov, center, bandwidth;
    SdlRampLength ramp;
    uint32_t peaks_per_frame;
    bool streaming;
  };
  // Rate byte 170 has two meanings, chosen by the field of view. With HFOV 0 it is the 900 fps
  // linescan rate and gives 64 peaks per frame, while with 45° it is a plain 85 fps and gives 384.
  // A zero rate must give zero peaks per frame, and undefined status, state or ramp bytes must
  // become Unknown without spoiling the other fields.
  std::vector<Case> cases = {
      {"applied point cloud", heartbeat_with_sdl(3, 7, 20, 1200), SdlStatus::Applied,
       SdlState::PointCloud, 10, 120, 0, 6, SdlRampLength::V16_384us, 5792, true},
      {"20 fps", heartbeat_with_sdl(1, 6, 40, 450, -125, 25, 1), SdlStatus::MessageReadyForMcu,
       SdlState::Idle, 20, 45, -12.5f, 2.5f, SdlRampLength::V8_192us, 2720, false},
      {"linescan", heartbeat_with_sdl(2, 7, 170, 0), SdlStatus::ValidMessageParsed,
       SdlState::PointCloud, 900, 0, 0, 6, SdlRampLength::V16_384us, 64, true},
      {"85 fps is not linescan", heartbeat_with_sdl(14, 4, 170, 450), SdlStatus::ParseError,
       SdlState::Standby, 85, 45, 0, 6, SdlRampLength::V16_384us, 384, false},
      {"zero rate", heartbeat_with_sdl(9, 0, 0, 450), SdlStatus::Unknown, SdlState::Unknown, 0, 45,
       0, 6, SdlRampLength::V16_384us, 0, false},
      {"status 200, ramp 3", heartbeat_with_sdl(200, 8, 20, 450, 0, 60, 3), SdlStatus::Unknown,
       SdlState::CoolDown, 10, 45, 0, 6, SdlRampLength::Unknown, 5792, false},
      {"rejected", heartbeat_with_sdl(6, 5, 20, 450), SdlStatus::InvalidStateTransition,
       SdlState::WarmUp, 10, 45, 0, 6, SdlRampLength::V16_384us, 5792, false},
      {"application error", heartbeat_with_sdl(15, 5, 20, 450), SdlStatus::ApplicationError,
       SdlState::WarmUp, 10, 45, 0, 6, SdlRampLength::V16_384us, 5792, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = SensorStateRawV1::from_heartbeat(c.hb, 0);
    SensorState s = SensorState::from_raw(raw);
    EXPECT_EQ(s.sdl.sdl_status, c.status);
    EXPECT_EQ(s.sdl.state, c.state);
    EXPECT_FLOAT_EQ(s.sdl.frame_rate, c.fps);
    EXPECT_FLOAT_EQ(s.sdl.hfov, c.hfov);
    EXPECT_FLOAT_EQ(s.sdl.hfov_center, c.center);
    EXPECT_FLOAT_EQ(s.sdl.ramp_bandwidth, c.bandwidth);
    EXPECT_EQ(s.sdl.ramp_length, c.ramp);
    EXPECT_EQ(s.peaks_per_frame, c.peaks_per_frame);
    // Streaming is asked of the raw stage. It follows the state byte here: status 2 and status 3
    // both count as streaming when the state is PointCloud, and the other states do not.
    EXPECT_EQ(raw.is_streaming(), c.streaming);
  }
}

TEST(SensorState, OutOfRangeEnumerationsLogOnceAndDecodeUnknown) {
  // The capture has to exist before the conversions run, or their log lines would be missed. Both
  // from_heartbeat and from_raw run under it, so a count of one also shows that just one of the
  // two stages reports a bad byte.
  testing::LogCapture capture;
  auto raw = SensorStateRawV1::from_heartbeat(heartbeat_with_sdl(3, 16, 20, 450, 0, 60, 7), 0);
  SdlDeviceState d = SdlDeviceState::from_raw(raw.sdl);
  EXPECT_EQ(d.state, SdlState::Unknown);
  EXPECT_EQ(d.ramp_length, SdlRampLength::Unknown);
  EXPECT_EQ(capture.count("orvane_types::sensor_state::sensor_state: Failed to parse SdlState "
                          "from raw value: 16"),
            1u);
  EXPECT_EQ(capture.count("Failed to parse SdlRampLength from raw value: 7"), 1u);
}

// Gives the fields distinctive values, so that two swapped fields or a narrowed type would be
// noticed. The error word sets both its top and bottom bit, and the ramp count of 2^40 does not
// fit in 32 bits.
TEST(SensorStateRawV1, CopiesEveryHeartbeatField) {
  HeartbeatMessage hb = heartbeat_with_sdl(3, 7, 20, 1200, -35, 60, 2);
  hb.set_serial_number(5);
  hb.set_product_id(4);
  hb.set_fpga_version({1, 3, 3});
  hb.set_mcu_version({2, 0, 11});
  hb.set_error_word(0x8000000000000001ull);
  hb.set_hardware_health(0xDEADBEEF);
  hb.set_power_health(0x81);
  hb.set_velda_board_temp(-16);
  hb.set_norix_board_temp(400);
  hb.set_pic_temp(8);
  hb.set_soa_temp(-1);
  hb.set_adc_temp(320);
  hb.set_max_switch_resistance(900);
  hb.set_min_switch_resistance(100);
  hb.set_lo_power_mon(4242);
  hb.set_fpga_temp(38'000);
  hb.set_encoder_azimuth_offset(-1234);
  hb.set_doppler_calibration_mirror_bias(-250);
  hb.set_doppler_calibration_mirror_offset(125);
  hb.set_chirp_bandwidth(6000);
  hb.set_datum_delta_x(12);
  hb.set_datum_delta_y(-7);
  hb.set_datum_delta_z(1);
  for (size_t i = 0; i < 6; ++i) hb.set_encoder_eccentricity_coeff(i, 0.5f * static_cast<float>(i));
  for (size_t i = 0; i < 4; ++i) hb.set_reflectance_poly_coeff(i, static_cast<int16_t>(100 * i));
  for (size_t i = 0; i < 7; ++i) hb.set_reflectance_channel_scale(i, static_cast<int16_t>(900 + i));
  hb.set_total_frame_count(777);
  hb.set_total_ramp_count(1ull << 40);
  hb.set_total_drops_count(3);
  hb.set_any_drops_sticky(2);
  hb.set_mcu_cycles_counter(99);
  protocol::PeaksMessage embedded;
  // The nanoseconds come first and are deliberately out of range at 1.5 billion. Decoding must
  // clamp them to 999,999,999 and leave the seconds at 1,700,000,000, rather than carry the excess
  // into the next second.
  embedded.set_timestamp({1'500'000'000, 1'700'000'000});
  embedded.set_frame_start_toggle(1);
  hb.set_embedded_peaks(embedded);

  auto raw = SensorStateRawV1::from_heartbeat(hb, 777);
  SensorState s = SensorState::from_raw(raw);
  EXPECT_EQ(s.device.serial_number, 5u);
  EXPECT_EQ(s.device.device_id_string(), "HVX-30-005");
  EXPECT_EQ(s.device.fpga_version_string(), "v1.3.3");
  EXPECT_EQ(s.device.mcu_version_string(), "v2.0.11");
  EXPECT_EQ(s.health.error_word, 0x8000000000000001ull);
  EXPECT_EQ(s.health.hardware_health, 0xDEADBEEFu);
  EXPECT_EQ(s.health.power_health, 0x81);
  // Board temperatures arrive in sixteenths of a degree, signed: -16 is -1 °C, 400 is 25 °C and -1
  // is -0.0625 °C.
  EXPECT_FLOAT_EQ(s.health.velda_board_temp_c, -1.0f);
  EXPECT_FLOAT_EQ(s.health.norix_board_temp_c, 25.0f);
  EXPECT_FLOAT_EQ(s.health.pic_temp_c, 0.5f);
  EXPECT_FLOAT_EQ(s.health.soa_temp_c, -0.0625f);
  EXPECT_FLOAT_EQ(s.health.adc_temp_c, 20.0f);
  // The FPGA reading has its own scale. A raw zero is -273.15 °C, as the defaults test asserts, so
  // 38,000 counts add 292.6 degrees, about 0.0077 per count.
  EXPECT_NEAR(s.health.fpga_temp_c, 19.45f, 0.001f);
  EXPECT_EQ(s.health.max_switch_resistance, 900);
  EXPECT_EQ(s.health.min_switch_resistance, 100);
  EXPECT_EQ(s.health.lo_power_mon, 4242);
  EXPECT_EQ(s.counters.total_frame_count, 777u);
  EXPECT_EQ(s.counters.total_ramp_count, 1ull << 40);
  EXPECT_EQ(s.counters.total_drops_count, 3u);
  EXPECT_TRUE(s.counters.any_drops_sticky);
  EXPECT_EQ(s.counters.mcu_cycles_counter, 99u);
  EXPECT_EQ(s.calibration.encoder_azimuth_offset, -1234);
  // Each calibration group has its own scale: the mirror terms are millionths (-250 gives
  // -0.00025), chirp bandwidth is in MHz, datum shifts are in millimetres and the reflectance
  // values are thousandths (906 gives 0.906). The eccentricity coefficients are already floats and
  // pass through unscaled.
  EXPECT_FLOAT_EQ(s.calibration.doppler_calibration_mirror_bias, -0.00025f);
  EXPECT_FLOAT_EQ(s.calibration.doppler_calibration_mirror_offset, 0.000125f);
  EXPECT_FLOAT_EQ(s.calibration.chirp_bandwidth_hz, 6e9f);
  EXPECT_FLOAT_EQ(s.calibration.datum_delta_x_m, 0.012f);
  EXPECT_FLOAT_EQ(s.calibration.datum_delta_y_m, -0.007f);
  EXPECT_FLOAT_EQ(s.calibration.datum_delta_z_m, 0.001f);
  EXPECT_FLOAT_EQ(s.calibration.encoder_eccentricity_coeffs[5], 2.5f);
  EXPECT_FLOAT_EQ(s.calibration.reflectance_poly_coeffs[3], 0.3f);
  EXPECT_FLOAT_EQ(s.calibration.reflectance_channel_scales[6], 0.906f);
  EXPECT_EQ(s.dsp_header.timestamp_seconds, 1'700'000'000);
  EXPECT_EQ(s.dsp_header.timestamp_nanoseconds, 999'999'999);
  EXPECT_EQ(s.dsp_header.frame_start_toggle, DspFrameStartToggle::CCW);
  EXPECT_EQ(s.last_heartbeat_frame, 777u);

  // A later heartbeat overwrites everything, including fields it leaves at zero.
  raw.update_from_heartbeat(heartbeat_with_sdl(1, 4, 20, 450), 778);
  EXPECT_EQ(raw.serial_number, 0u);
  EXPECT_EQ(raw.reflectance_poly_coeffs, (std::array<int16_t, 4>{}));
  // This heartbeat's own frame count was not set, so 778 can only have come from the argument. The
  // first half could not tell the two apart, because both were 777.
  EXPECT_EQ(raw.heartbeat_frame_counter, 778u);
}

// A raw state that has seen no heartbeat must still be usable. Its reflectance polynomial and
// channel scales therefore start at non-zero values, unlike a state updated from a heartbeat that
// carries zeros there.
TEST(SensorStateRawV1, DefaultsAndCommandMatching) {
  SensorStateRawV1 fresh;
  SensorState s = SensorState::from_raw(fresh);
  EXPECT_EQ(s.calibration.reflectance_poly_coeffs, (std::array<float, 4>{0, 0, 1, 0}));
  for (float scale : s.calibration.reflectance_channel_scales) EXPECT_FLOAT_EQ(scale, 1.0f);
  EXPECT_EQ(s.last_heartbeat_frame, 0u);
  EXPECT_FLOAT_EQ(s.health.fpga_temp_c, -273.15f);

  SdlCommand command;
  ASSERT_TRUE(command.configure(SdlState::PointCloud, SdlRampLength::V16_384us, 10, 120, 0, 6));
  // The readback matches whatever status the sensor reports; any other byte breaks it.
  EXPECT_TRUE(SensorStateRawV1::from_heartbeat(heartbeat_with_sdl(3, 7, 20, 1200), 1)
                  .matches_command(command));
  // One tenth of a degree, 1201 against 1200, is enough to break the match. The comparison is made
  // on exact wire values, with no tolerance for angles.
  EXPECT_FALSE(SensorStateRawV1::from_heartbeat(heartbeat_with_sdl(3, 7, 20, 1201), 1)
                   .matches_command(command));
  EXPECT_FALSE(SensorStateRawV1::from_heartbeat(heartbeat_with_sdl(3, 7, 20, 1200, 0, 60, 1), 1)
                   .matches_command(command));
}

TEST(SdlDeviceState, ConvertsBackToACommand) {
  auto command_of = [](const HeartbeatMessage& hb) { return decode(hb).to_sdl_command(); };
  auto swept = command_of(heartbeat_with_sdl(3, 7, 25, 1200, -600, 45, 1));
  ASSERT_TRUE(swept);
  // The multi-byte fields are little-endian: 1200 is 0x04B0 and -600 is 0xFDA8 in two's
  // complement. The last byte is 1 although the readback said 3, so the status the sensor reported
  // is not echoed into the new command.
  EXPECT_EQ(swept->bytes, (std::array<uint8_t, 9>{7, 25, 0xB0, 0x04, 0xA8, 0xFD, 45, 1, 1}));

  auto linescan = command_of(heartbeat_with_sdl(3, 7, 170, 0));
  ASSERT_TRUE(linescan);
  EXPECT_TRUE(linescan->is_linescan());

  // Each byte is legal alone, but HFOV 0 is accepted only together with the linescan rate. The
  // conversion must return an error here instead of a command that the sensor would refuse.
  auto half_formed = command_of(heartbeat_with_sdl(3, 7, 20, 0));
  ASSERT_FALSE(half_formed);
  EXPECT_EQ(half_formed.error().message(),
            "half-formed SDL readback: HFOV 0° without the linescan line rate (900 fps) is not a "
            "valid command");

  auto not_requestable = command_of(heartbeat_with_sdl(3, 2, 20, 450));
  ASSERT_FALSE(not_requestable);
  EXPECT_EQ(not_requestable.error().message(),
            "req_state Boot is not a valid host-requestable state");
}

// Prints from the raw readback, yet in physical units. Fractions appear only where needed, so rate
// byte 25 shows as 12.5 fps while 1200 shows as 120 deg.
TEST(SdlDeviceState, DisplayForm) {
  auto raw = SensorStateRawV1::from_heartbeat(heartbeat_with_sdl(3, 7, 25, 1200, -123, 60, 2), 0);
  EXPECT_EQ(raw.sdl.to_string(),
            "SdlDeviceState { state: PointCloud, frame_rate: 12.5 fps, hfov: 120 deg, "
            "hfov_center: -12.3 deg, ramp_bandwidth: 6 GHz, ramp_length: V16_384us, sdl_status: "
            "Applied }");
}

TEST(ProductId, DeviceIdTexts) {
  struct Case {
    uint8_t byte;
    uint32_t serial;
    uint8_t kept;
    std::string text;
  };
  // The serial number is padded to three digits but not cut, so 1234 stays whole. Simulator ids
  // leave the serial out. Product bytes outside the table are stored as 0 instead of being kept,
  // which is why byte 7 reads back as 0 and prints Unknown.
  for (const Case& c : std::vector<Case>{{1, 7, 1, "WXO-007"},
                                         {2, 42, 2, "TWK-042"},
                                         {3, 0, 3, "HVX-BT-000"},
                                         {4, 5, 4, "HVX-30-005"},
                                         {4, 1234, 4, "HVX-30-1234"},
                                         {250, 9, 250, "SIM-VIVADO"},
                                         {251, 9, 251, "SIM-VERILATOR"},
                                         {252, 9, 252, "SIM-XCELIUM"},
                                         {253, 9, 253, "SIM-ISAAC"},
                                         {254, 9, 254, "SIM-SW"},
                                         {7, 9, 0, "Unknown"},
                                         {255, 9, 0, "Unknown"},
                                         {0, 9, 0, "Unknown"}}) {
    SCOPED_TRACE(c.byte);
    DeviceInfo d;
    d.product_id = ProductId::from_byte(c.byte);
    d.serial_number = c.serial;
    EXPECT_EQ(d.product_id.value, c.kept);
    EXPECT_EQ(d.device_id_string(), c.text);
  }
}

// A status has two renderings: a short identifier, and a sentence for people that fmt also uses. A
// value outside the enumeration, here 21, must still give a name, because the status can come from
// a cast of a raw number.
TEST(SdlStatus, NamesAndTexts) {
  EXPECT_EQ(sdl_status_name(SdlStatus::Timeout), "Timeout");
  EXPECT_EQ(fmt::format("{}", SdlStatus::Timeout), "Timed out — no heartbeat response");
  EXPECT_EQ(fmt::format("{}", SdlStatus::Pending), "Sending...");
  EXPECT_EQ(sdl_status_text(SdlStatus::ObserverOnly),
            "Unavailable — client is in observer-only mode");
  EXPECT_EQ(sdl_status_name(static_cast<SdlStatus>(21)), "Unknown");
}

}  // namespace
}  // namespace orvane::sensor
