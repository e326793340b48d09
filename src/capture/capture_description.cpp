/*
 * Turns a capture's description into JSON text and reads it back. describe() nests the sensor
 * state and the client configuration in one object, with null for whichever is absent.
 * read_description() checks the format key first, then takes the fields apart again: the
 * configuration becomes JSON text and the sensor becomes flat lines.
 */
#include "capture/capture_description.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace orvane::capture {
namespace {

using nlohmann::ordered_json;

// ordered_json keeps insertion order, so the order of these assignments is the order in the stored
// text and in the summary lines.
ordered_json sensor_json(const sensor::SensorStateRawV1& raw) {
  const auto s = sensor::SensorState::from_raw(raw);
  const auto& c = s.calibration;
  ordered_json j;
  j["device_id"] = s.device.device_id_string();
  j["product_id"] = s.device.product_id.value;
  j["serial_number"] = s.device.serial_number;
  j["fpga_version"] = s.device.fpga_version_string();
  j["mcu_version"] = s.device.mcu_version_string();
  j["sdl"] = s.sdl.to_string();
  j["peaks_per_frame"] = s.peaks_per_frame;
  j["heartbeat_frame_counter"] = raw.heartbeat_frame_counter;
  j["calibration"] = {
      {"encoder_azimuth_offset", c.encoder_azimuth_offset},
      {"doppler_calibration_mirror_bias", c.doppler_calibration_mirror_bias},
      {"doppler_calibration_mirror_offset", c.doppler_calibration_mirror_offset},
      {"chirp_bandwidth_hz", c.chirp_bandwidth_hz},
      {"datum_delta_m", {c.datum_delta_x_m, c.datum_delta_y_m, c.datum_delta_z_m}},
      {"encoder_eccentricity_coeffs", c.encoder_eccentricity_coeffs},
      {"reflectance_poly_coeffs", c.reflectance_poly_coeffs},
      {"reflectance_channel_scales", c.reflectance_channel_scales},
  };
  return j;
}

// "key: value" lines of a JSON object, nested objects as "outer.inner".
void flatten(const ordered_json& j, const std::string& prefix, std::string& out) {
  for (const auto& [key, value] : j.items()) {
    const std::string name = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object()) {
      flatten(value, name, out);
    } else {
      // Strings go out without quotes and everything else as compact JSON, arrays included, for
      // example "calibration.datum_delta_m: [0.5,0.0,1.5]".
      out += name + ": " + (value.is_string() ? value.get<std::string>() : value.dump()) + "\n";
    }
  }
}

}  // namespace

std::string utc_text(int64_t unix_ns, bool iso) {
  // Integer division drops the part below a second: 1'500'000'000 gives 1, printed with `iso` as
  // 1970-01-01T00:00:01Z.
  std::time_t s = static_cast<std::time_t>(unix_ns / 1'000'000'000);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

Result<std::string> describe(const CaptureDescription& d) {
  ordered_json config(nullptr);
  if (!d.config_json.empty()) {
    try {
      // Parsed so that it nests as JSON instead of as an escaped string; text that does not parse
      // fails the whole description.
      config = ordered_json::parse(d.config_json);
    } catch (const ordered_json::exception& e) {
      return fail("the configuration to keep in the capture is not JSON: {}", e.what());
    }
  }
  ordered_json j;
  j["format"] = kDescriptionFormat;
  j["version"] = 1;
  j["application"] = d.application;
  j["started"] = utc_text(d.started_unix_ns, true);
  j["started_unix_ns"] = d.started_unix_ns;
  j["sensor"] = d.sensor ? sensor_json(*d.sensor) : ordered_json(nullptr);
  j["config"] = std::move(config);
  // Replace invalid UTF-8 rather than fail: texts come from our own formatting.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<ReadDescription> read_description(const std::string& comment) {
  // Parses without exceptions: text that is not JSON comes back as discarded and gets the same
  // refusal as JSON without our format key.
  ordered_json j = ordered_json::parse(comment, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("format") ||
      j["format"] != kDescriptionFormat) {
    return fail("not an orvane capture description");
  }
  ReadDescription d;
  try {
    // A missing key gives the default, but a key of the wrong type throws, for example a number
    // under "application".
    d.application = j.value("application", "");
    d.started_unix_ns = j.value("started_unix_ns", int64_t{0});
    if (j.contains("config") && j["config"].is_object()) d.config_json = j["config"].dump(2);
    if (j.contains("sensor") && j["sensor"].is_object()) flatten(j["sensor"], "", d.sensor_summary);
  } catch (const ordered_json::exception& e) {
    return fail("capture description has a field of the wrong type: {}", e.what());
  }
  return d;
}

}  // namespace orvane::capture
