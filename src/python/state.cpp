// The state and SDL classes: SdlCommand, the sensor enumerations, SensorState with its member
// records, TimeSyncState and SyncQuality. Every object holds its own copy of the data.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pybind11/stl.h>

#include "protocol/sdl.h"
#include "python/common.h"
#include "sensor/sdl_status.h"
#include "sensor/sensor_state.h"
#include "sensor/time_sync.h"

namespace orvane::python {

namespace {

using protocol::DspFrameStartToggle;
using protocol::SdlCommand;
using protocol::SdlRampLength;
using protocol::SdlState;
using sensor::CalibrationState;
using sensor::CounterState;
using sensor::DeviceInfo;
using sensor::DspHeaderState;
using sensor::HealthState;
using sensor::SdlDeviceState;
using sensor::SdlStatus;
using sensor::SensorState;
using sensor::SyncQuality;
using sensor::TimeSyncState;

// The views point at string literals, so they stay valid for the whole run. A value outside the
// two directions gives an empty text, and the repr then shows nothing after the equals sign.
std::string_view toggle_name(DspFrameStartToggle t) {
  switch (t) {
    case DspFrameStartToggle::CW:
      return "CW";
    case DspFrameStartToggle::CCW:
      return "CCW";
  }
  return "";
}

// Used by getters that return an enumeration, so that Python sees a member of the declared enum
// class. Setters go the other way: they accept an EnumValue and read its value field.
template <typename E>
EnumValue<E> wrap(E e) {
  return {e};
}

// Lower-case text for the reprs. The unnamed namespace keeps it separate from the function of the
// same name in recording.cpp.
const char* bool_text(bool b) { return b ? "true" : "false"; }

// Writes an array in list form for the reprs, so the values 0.5 and 0.25 become "[0.5, 0.25]". The
// length is a template parameter because the calibration arrays differ in size.
template <size_t N>
std::string float_list(const std::array<float, N>& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

template <size_t N>
std::vector<float> to_list(const std::array<float, N>& values) {
  // The braces select the iterator-range constructor, since an iterator cannot be converted to a
  // float element. The values are copied, so the resulting Python list has no link to the
  // calibration record.
  return {values.begin(), values.end()};
}

// SdlCommand failures carry the core's message.
void check(const Result<void>& r) {
  // Turns a failed result into a ValueError and does nothing on success. configure() and the
  // property setters pass their results through here, which leaves the range and mode rules to the
  // core in one place.
  if (!r) raise_value_error(r.error().chain());
}

// Shows the formatted identifiers and not the separate version parts. The product id is not
// printed on its own; it can be read as a property.
std::string device_info_repr(const DeviceInfo& d) {
  return fmt::format("DeviceInfo(device_id={}, serial_number={}, fpga_version={}, mcu_version={})",
                     d.device_id_string(), d.serial_number, d.fpga_version_string(),
                     d.mcu_version_string());
}
// The labels are the Python property names and not the C++ field names, so frame_rate appears as
// frame_rate_fps and state as device_state. Enumerations are printed by name through the core's
// own naming functions.
std::string sdl_repr(const SdlDeviceState& s) {
  return fmt::format(
      "SdlDeviceState(device_state={}, sdl_status={}, frame_rate_fps={}, hfov_deg={}, "
      "hfov_center_deg={}, ramp_bandwidth_ghz={}, ramp_length={})",
      protocol::sdl_state_name(s.state), sensor::sdl_status_name(s.sdl_status), s.frame_rate,
      s.hfov, s.hfov_center, s.ramp_bandwidth, protocol::sdl_ramp_length_name(s.ramp_length));
}
// The three status words print in hexadecimal with a prefix, so 5 becomes 0x5, which suits bit
// fields. Temperatures are rounded to one decimal, so 41.26 shows as 41.3, while the properties
// return the full value. Arguments are matched to labels by position alone, so a new field must be
// added at the same place in both lists.
std::string health_repr(const HealthState& h) {
  return fmt::format(
      "HealthState(error_word={:#x}, hardware_health={:#x}, power_health={:#x}, "
      "velda_board_temp_c={:.1f}, norix_board_temp_c={:.1f}, pic_temp_c={:.1f}, "
      "soa_temp_c={:.1f}, adc_temp_c={:.1f}, fpga_temp_c={:.1f}, max_switch_resistance={}, "
      "min_switch_resistance={}, lo_power_mon={})",
      h.error_word, h.hardware_health, h.power_health, h.velda_board_temp_c, h.norix_board_temp_c,
      h.pic_temp_c, h.soa_temp_c, h.adc_temp_c, h.fpga_temp_c, h.max_switch_resistance,
      h.min_switch_resistance, h.lo_power_mon);
}
// The arguments must stay in the order of the labels. Exchanging two of the counters would still
// compile and would print them under the wrong names.
std::string counters_repr(const CounterState& c) {
  return fmt::format(
      "CounterState(total_frame_count={}, total_ramp_count={}, total_drops_count={}, "
      "any_drops_sticky={}, mcu_cycles_counter={})",
      c.total_frame_count, c.total_ramp_count, c.total_drops_count, bool_text(c.any_drops_sticky),
      c.mcu_cycles_counter);
}
// The scalar fields print directly and the three coefficient arrays go through float_list(), so
// the whole calibration can be read from one line of text.
std::string calibration_repr(const CalibrationState& c) {
  return fmt::format(
      "CalibrationState(encoder_azimuth_offset={}, doppler_calibration_mirror_bias={}, "
      "doppler_calibration_mirror_offset={}, chirp_bandwidth_hz={}, datum_delta_x_m={}, "
      "datum_delta_y_m={}, datum_delta_z_m={}, encoder_eccentricity_coeffs={}, "
      "reflectance_poly_coeffs={}, reflectance_channel_scales={})",
      c.encoder_azimuth_offset, c.doppler_calibration_mirror_bias,
      c.doppler_calibration_mirror_offset, c.chirp_bandwidth_hz, c.datum_delta_x_m,
      c.datum_delta_y_m, c.datum_delta_z_m, float_list(c.encoder_eccentricity_coeffs),
      float_list(c.reflectance_poly_coeffs), float_list(c.reflectance_channel_scales));
}
// The two time stamp parts are printed as separate integers without padding. With 12 seconds and 5
// nanoseconds the text shows 12 and 5, which must not be read as 12.5 seconds.
std::string dsp_header_repr(const DspHeaderState& d) {
  return fmt::format(
      "DspHeaderState(timestamp_seconds={}, timestamp_nanoseconds={}, frame_start_toggle={})",
      d.timestamp_seconds, d.timestamp_nanoseconds, toggle_name(d.frame_start_toggle));
}
// Built from the reprs of the six member records, the same functions that are bound as __repr__ on
// their classes. The nested text therefore equals what Python prints for the member alone, and a
// change to one of them shows up here as well.
std::string sensor_state_repr(const SensorState& s) {
  return fmt::format(
      "SensorState(device={}, sdl={}, health={}, counters={}, calibration={}, dsp_header={}, "
      "peaks_per_frame={}, last_heartbeat_frame={})",
      device_info_repr(s.device), sdl_repr(s.sdl), health_repr(s.health), counters_repr(s.counters),
      calibration_repr(s.calibration), dsp_header_repr(s.dsp_header), s.peaks_per_frame,
      s.last_heartbeat_frame);
}
// Prints the verdict by name together with the numbers behind it, whether or not the measurement
// is valid, so the valid field has to be read along with the offset.
std::string time_sync_repr(const TimeSyncState& t) {
  return fmt::format(
      "TimeSyncState(quality={}, valid={}, offset_ns={}, round_trip_ns={}, jitter_ns={}, "
      "sample_count={}, age_ms={})",
      sensor::sync_quality_name(t.quality), bool_text(t.valid), t.offset_ns, t.round_trip_ns,
      t.jitter_ns, t.sample_count, t.age_ms);
}

// Fetches a class that declare_state_classes() has already registered, so that members can be
// added to it. Creating a second py::class_ for the same C++ type would make pybind11 raise an
// error. The cast is not checked: T must be the type that was registered under this name.
template <typename T>
py::class_<T> get_class(py::module_& m, const char* name) {
  // Converting to py::object performs the attribute lookup, so a name that has not been declared
  // fails here with an AttributeError and not later during binding.
  py::object cls = m.attr(name);
  return py::reinterpret_borrow<py::class_<T>>(cls);
}

const char* const kSdlCommandDoc =
    "An SDL command: the operating state, frame rate, horizontal field of view (HFOV), HFOV "
    "centre and ramp bandwidth to request from the sensor.\n\n"
    "Construct it with the sensor's power-on defaults and override only the fields you need, "
    "then pass it to HalvexClient.send_sdl() or send_sdl_blocking().\n\n"
    "For a static line (linescan) use SdlCommand.linescan(): the beam parks at HFOV 0 degrees "
    "and the firmware fixes the line rate (900 lines per second). The per-field setters refuse "
    "to switch between swept and static-line mode; use configure() or linescan() for that. "
    "is_linescan reports the mode. A non-zero centre in linescan mode is rejected by send_sdl, "
    "since linescan beam steering is temporarily unsupported by the firmware.\n\n"
    "Out-of-range values and refused mode switches raise ValueError with the reason.";

const char* const kSdlStatusDoc =
    "The outcome of an SDL command, either reported by the sensor's heartbeat or detected on "
    "the client side. The sensor's raw message-status values are mapped onto it; its "
    "discriminants are contiguous and unrelated to the wire values. Members compare equal to "
    "their integer values; they cannot be ordered.";

// The promise of ordering depends on the ordered flag passed where the enum is declared, and on
// its numbers rising from worst to best.
const char* const kSyncQualityDoc =
    "The qualitative health of the host<->FPGA clock synchronisation, judged by the absolute "
    "clock difference between host and FPGA. Ordered worst to best (Unsynced < Poor < Fair < "
    "Good < Excellent), so comparisons such as `quality >= SyncQuality.Good` are meaningful; "
    "members also compare with integers.";

}  // namespace

// First of two steps: it registers the names of the classes and enums, and define_state_classes()
// adds the members. pybind11 writes signatures into the docstrings at binding time and falls back
// to raw C++ type names for types it does not know yet. Declaring everything first lets members
// refer to types in any order.
void declare_state_classes(py::module_& m) {
  // No constructor or property is bound yet, so the class cannot be used from Python until the
  // second step has run.
  py::class_<SdlCommand>(m, "SdlCommand", kSdlCommandDoc);
  declare_enum<DspFrameStartToggle>(m, "DspFrameStartToggle",
                                    "Enum for `dsp::frame_start_toggle` register",
                                    {{"CW", 0}, {"CCW", 1}});
  // Both command builders below pass V16_384us, so the other entries matter for values that are
  // read back, not for requests.
  declare_enum<SdlRampLength>(m, "SdlRampLength", "Enum for `sdl::set_ramp_length` register",
                              {{"Unknown", 0}, {"V8_192us", 1}, {"V16_384us", 2}});
  // The table covers 0 to 15 without a gap, reserved numbers included. It is the full set of
  // states that can be named; which of them a host may request is decided by the core when a
  // command is set.
  declare_enum<SdlState>(m, "SdlState", "Enum for `sdl::set_state` register",
                         {{"Unknown", 0},
                          {"ErrorFault", 1},
                          {"Boot", 2},
                          {"Initialization", 3},
                          {"Standby", 4},
                          {"WarmUp", 5},
                          {"Idle", 6},
                          {"PointCloud", 7},
                          {"CoolDown", 8},
                          {"DebugCalibration", 9},
                          {"Reserved", 10},
                          {"ReservedV11", 11},
                          {"ReservedV12", 12},
                          {"ReservedV13", 13},
                          {"ReservedV14", 14},
                          {"FirmwareUpdate", 15}});
  // The third item of each entry is the member's own documentation. These texts tell a user
  // whether the command was sent at all, and where the log has more detail, so they need to be
  // kept in step with the core's behaviour. The display text is separate and comes from the text
  // property added in define_state_classes().
  declare_enum<SdlStatus>(
      m, "SdlStatus", kSdlStatusDoc,
      {{"Unknown", 0,
        "Unrecognized or default wire status from the sensor heartbeat. Not returned by the "
        "send/poll API in normal operation."},
       {"Idle", 1,
        "No SDL command is currently in flight. Returned by `poll_sdl()` when called with "
        "nothing pending."},
       {"Pending", 2,
        "Command sent, awaiting sensor confirmation via heartbeat. Returned by `send_sdl()` on "
        "a successful UDP send, or by `poll_sdl()` while waiting for heartbeat confirmation. "
        "`send_sdl_blocking()` returns it when stop() from another thread ended its wait: the "
        "command was sent and its outcome is unknown."},
       {"Applied", 3, "Sensor confirmed the command was successfully applied."},
       {"BadFovCenterCombo", 4,
        "The FOV and center combination is not valid. May be rejected client-side before "
        "sending, or by the sensor. A sensor's refusal is logged at debug level under the "
        "target halvex_sdl::sdl_manager (init_orvane_logging(), ORVANE_LOG)."},
       {"InvalidParameter", 5,
        "A parameter value is out of range or otherwise invalid. May be rejected client-side "
        "before sending, or by the sensor. A client-side refusal logs the offending value at "
        "warn level under the target halvex_sdl::sdl_validation; a sensor's refusal is logged "
        "at debug level under halvex_sdl::sdl_manager (init_orvane_logging(), ORVANE_LOG)."},
       {"InvalidStateTransition", 6,
        "The requested state transition is not permitted from the current state."},
       {"MissingCalibration", 7,
        "Sensor cannot apply the command due to missing calibration data."},
       {"UnableToCalibrate", 8, "Sensor attempted calibration but was unable to complete it."},
       {"ParseError", 9, "Sensor could not parse the SDL message."},
       {"ApplicationError", 10, "Sensor parsed the command but failed to apply it."},
       {"FovFpsError", 11,
        "The FOV/FPS combination exceeds hardware performance limits. Command was not sent. "
        "The field of view, its limit and the frame rate are logged at warn level under the "
        "target halvex_sdl::sdl_validation (init_orvane_logging(), ORVANE_LOG)."},
       {"CommandBuildFailed", 12,
        "The SDL command could not be constructed from the supplied parameters. Logged at "
        "warn level under the target halvex_sdl::sdl_manager (init_orvane_logging(), "
        "ORVANE_LOG)."},
       {"PreviousCommandPending", 13,
        "A previous command is still awaiting confirmation; wait for it to resolve before "
        "sending another. Also returned while a background-noise calibration runs. Logged at "
        "warn level under the targets halvex_sdl::sdl_manager and halvex_client::halvex_client "
        "(init_orvane_logging(), ORVANE_LOG)."},
       {"SendFailed", 14,
        "The underlying UDP send failed. Check logs for detail: the socket error is logged at "
        "error level under the target halvex_sdl::sdl_manager; a client that was not started "
        "logs that at warn level under halvex_client::halvex_client. Call init_orvane_logging() "
        "once at start-up to see them (ORVANE_LOG sets the level)."},
       {"Timeout", 15,
        "No heartbeat confirmation arrived within the configured timeout window (sdl.timeout_sec, "
        "per command)."},
       {"MaxRetriesExceeded", 16,
        "Command was retransmitted the maximum number of times without confirmation. Each "
        "retry and the last readback are logged at debug level under the target "
        "halvex_sdl::sdl_manager (ORVANE_LOG=halvex_sdl=debug)."},
       {"StreamReset", 17, "Heartbeat frame counter jumped backwards — stream was reset."},
       {"MessageReadyForMcu", 18,
        "Sensor has received the message and it is ready for MCU processing."},
       {"ValidMessageParsed", 19,
        "Sensor parsed a valid SDL message but did not apply the requested change."},
       {"ObserverOnly", 20,
        "The client is in observer-only mode and cannot issue SDL commands; nothing was sent. "
        "A primary (non-observer) client owns the sensor. Logged at warn level under the "
        "target halvex_client::halvex_client."}});
  // This class is declared ahead of the records it contains. That works because its properties,
  // which return those records, are bound in the second step, when all of them are registered.
  py::class_<SensorState>(
      m, "SensorState",
      "Full sensor state snapshot from the most recent heartbeat, in physical units.");
  py::class_<SdlDeviceState>(m, "SdlDeviceState",
                             "SDL configuration confirmed by the sensor, in physical units.");
  py::class_<HealthState>(m, "HealthState", "Sensor health in physical units.");
  py::class_<CounterState>(m, "CounterState", "Frame and ramp counters.");
  py::class_<DeviceInfo>(m, "DeviceInfo", "Device identity and firmware versions.");
  py::class_<CalibrationState>(m, "CalibrationState", "Calibration data in physical units.");
  py::class_<DspHeaderState>(m, "DspHeaderState", "DSP header fields.");
  py::class_<TimeSyncState>(
      m, "TimeSyncState",
      "Host<->FPGA time-sync health: the quality verdict plus the measured offset, jitter and "
      "round trip. Read it with HalvexClient.time_sync_state().");
  // The numbers carry the ranking: Good is 3 and Fair is 2, so Good >= Fair holds. Any new level
  // has to be numbered by its place in the order, not appended at the end.
  declare_enum<SyncQuality>(
      m, "SyncQuality", kSyncQualityDoc,
      {{"Unsynced", 0, "No fresh measurement — link down, or never measured."},
       {"Poor", 1, "Off by more than 1 ms; timestamps are unreliable."},
       {"Fair", 2, "Within 1 ms but worse than 100 µs; usable, but watch for drift."},
       {"Good", 3, "Within 100 µs but worse than 1 µs of the host; trustworthy."},
       {"Excellent", 4, "Within 1 µs of the host — sub-microsecond alignment."}},
      /*ordered=*/true);
}

// Second step of the registration. It looks up each class by name in the module, so
// declare_state_classes() must have run on the same module before.
void define_state_classes(py::module_& m) {
  // The enum is handled as a plain Python object here, not as a py::class_, so pybind11's property
  // helpers are not available for it.
  py::object status = m.attr("SdlStatus");
  // Calls Python's built-in property with a getter, no setter, no deleter and a docstring, which
  // makes text read-only. The property object passes the enum member to the getter itself, so the
  // function needs no is_method mark.
  status.attr("text") =
      py::module_::import("builtins")
          .attr("property")(py::cpp_function([](EnumValue<SdlStatus> s) {
                              return std::string(sensor::sdl_status_text(s.value));
                            }),
                            py::none(), py::none(),
                            "The status's display text, such as \"Timed out — no heartbeat "
                            "response\".");

  // SdlCommand ------------------------------------------------------------------------------
  auto cmd = get_class<SdlCommand>(m, "SdlCommand");
  // The default values come from the C++ default constructor; nothing is set on the Python side.
  cmd.def(py::init<>(), "Construct an SdlCommand with sensor power-on defaults.");
  // A static method that returns a new command, so it does not depend on the state of an existing
  // one. The centre is optional and counts as 0 degrees when left out.
  cmd.def_static(
      "linescan",
      [](EnumValue<SdlState> req_state, float ramp_bandwidth_ghz,
         std::optional<float> hfov_center_deg) {
        // The core takes the centre before the bandwidth, while Python takes the bandwidth first
        // because the centre is optional. Both are floats, so the compiler would not notice if
        // they were exchanged.
        auto c = SdlCommand::linescan(req_state.value, SdlRampLength::V16_384us,
                                      hfov_center_deg.value_or(0.0f), ramp_bandwidth_ghz);
        // The result holds either a command or an error. It must be tested before it is
        // dereferenced, and the error text of the core becomes the ValueError.
        if (!c) raise_value_error(c.error().chain());
        return *c;
      },
      py::arg("req_state"), py::arg("ramp_bandwidth_ghz"), py::arg("hfov_center_deg") = py::none(),
      "A static-line command in one validated call: HFOV pinned to 0 degrees, the line rate "
      "fixed by the firmware (no frame-rate argument), ramp length 16.384 us. Raises "
      "ValueError for an invalid value.");
  // Hands all fields to the core in one call, so they are judged together. This is what allows a
  // change between swept and static-line mode, which the single setters refuse because it affects
  // several fields at once.
  cmd.def(
      "configure",
      [](SdlCommand& c, EnumValue<SdlState> req_state, float frame_rate_fps, float hfov_deg,
         float hfov_center_deg, float ramp_bandwidth_ghz) {
        // The ramp length is not a Python argument; the fixed value is inserted here as the second
        // parameter. The four floats after it follow the order of the Python arguments.
        check(c.configure(req_state.value, SdlRampLength::V16_384us, frame_rate_fps, hfov_deg,
                          hfov_center_deg, ramp_bandwidth_ghz));
      },
      py::arg("req_state"), py::arg("frame_rate_fps"), py::arg("hfov_deg"),
      py::arg("hfov_center_deg"), py::arg("ramp_bandwidth_ghz"),
      "Set every requested field at once (ramp length fixed at 16.384 us). With hfov_deg 0 the "
      "command becomes a static line and frame_rate_fps is ignored; otherwise frame_rate_fps "
      "must lie in [1.0, 20.0]. Raises ValueError and leaves the command unchanged on error.");
  // The setter is built by hand as a cpp_function in order to name its argument. is_method makes
  // pybind11 count self as the first parameter, so that py::arg("state") names the value; it has
  // to stand before the argument name. The setters below follow the same pattern.
  cmd.def_property(
      "req_state", [](const SdlCommand& c) { return wrap(c.state()); },
      py::cpp_function(
          [](SdlCommand& c, EnumValue<SdlState> state) { check(c.set_req_state(state.value)); },
          py::is_method(cmd), py::arg("state")),
      "Requested operating state (SdlState); the host may request Standby, WarmUp, Idle, "
      "PointCloud and CoolDown.");
  // Which values are accepted depends on the mode of the command, not just on the number. The
  // setter therefore leaves the decision to the core and reports a refusal as a ValueError.
  cmd.def_property(
      "frame_rate_fps", [](const SdlCommand& c) { return c.frame_rate_fps(); },
      py::cpp_function([](SdlCommand& c, float fps) { check(c.set_frame_rate_fps(fps)); },
                       py::is_method(cmd), py::arg("fps")),
      "Frame rate, 1.0 to 20.0 frames per second in steps of 0.5. Reads 900.0 in linescan "
      "mode, where setting it fails.");
  // Going from a swept angle to 0, or from 0 to a swept angle, would change the mode and is
  // refused here even though both values lie within the range.
  cmd.def_property(
      "hfov_deg", [](const SdlCommand& c) { return c.hfov_deg(); },
      py::cpp_function([](SdlCommand& c, float deg) { check(c.set_hfov_deg(deg)); },
                       py::is_method(cmd), py::arg("deg")),
      "Horizontal field of view, 0.0 to 120.0 degrees in steps of 0.1. Cannot switch between "
      "swept and linescan mode (use configure()).");
  // Acceptance here does not mean that the command can be sent: a centre of 10 degrees lies within
  // the range of this property, but send_sdl() turns it down.
  cmd.def_property(
      "hfov_center_deg", [](const SdlCommand& c) { return c.hfov_center_deg(); },
      py::cpp_function([](SdlCommand& c, float deg) { check(c.set_hfov_center_deg(deg)); },
                       py::is_method(cmd), py::arg("deg")),
      "HFOV centre, -60.0 to 60.0 degrees in steps of 0.1; must currently be 0 for send_sdl to "
      "accept it.");
  cmd.def_property(
      "ramp_bandwidth_ghz", [](const SdlCommand& c) { return c.ramp_bandwidth_ghz(); },
      py::cpp_function([](SdlCommand& c, float ghz) { check(c.set_ramp_bandwidth_ghz(ghz)); },
                       py::is_method(cmd), py::arg("ghz")),
      "Ramp bandwidth, 0.5 to 10.0 GHz in steps of 0.1.");
  // There is no setter, in line with configure() and linescan(), which both insert the same fixed
  // length.
  cmd.def_property_readonly(
      "ramp_length", [](const SdlCommand& c) { return wrap(c.ramp_length()); },
      "Ramp length (read-only). Firmware-fixed at 16.384 µs, so it is not settable.");
  cmd.def_property_readonly(
      "is_linescan", [](const SdlCommand& c) { return c.is_linescan(); },
      "True when this command is a static line (HFOV pinned to 0°).");
  // Uses the core's own text for a command, so Python and C++ output agree. The records below have
  // their reprs written in this file instead.
  cmd.def("__repr__", [](const SdlCommand& c) { return c.to_string(); });

  // State records -------------------------------------------------------------------------------
  auto device = get_class<DeviceInfo>(m, "DeviceInfo");
  device.def_property_readonly(
      "serial_number", [](const DeviceInfo& d) { return d.serial_number; },
      "Serial number of the device.");
  // Returns the bare number from inside the wrapper type, for which no Python class is declared
  // here.
  device.def_property_readonly(
      "product_id", [](const DeviceInfo& d) { return d.product_id.value; },
      "Product id byte: 1 to 4 the maker's device kinds, 250 to 254 simulators, 0 unknown.");
  // The separate parts are the ones to use for comparing versions. The formatted strings sort as
  // text, which puts v1.10.0 before v1.9.0, while the tuples (1, 10, 0) and (1, 9, 0) compare
  // correctly.
  device.def_property_readonly(
      "fpga_version_major", [](const DeviceInfo& d) { return d.fpga_version_major; },
      "FPGA firmware version, major part.");
  device.def_property_readonly(
      "fpga_version_minor", [](const DeviceInfo& d) { return d.fpga_version_minor; },
      "FPGA firmware version, minor part.");
  device.def_property_readonly(
      "fpga_version_patch", [](const DeviceInfo& d) { return d.fpga_version_patch; },
      "FPGA firmware version, patch part.");
  device.def_property_readonly(
      "mcu_version_major", [](const DeviceInfo& d) { return d.mcu_version_major; },
      "MCU firmware version, major part.");
  device.def_property_readonly(
      "mcu_version_minor", [](const DeviceInfo& d) { return d.mcu_version_minor; },
      "MCU firmware version, minor part.");
  device.def_property_readonly(
      "mcu_version_patch", [](const DeviceInfo& d) { return d.mcu_version_patch; },
      "MCU firmware version, patch part.");
  // Built from the record on each read by the core function that the repr also uses, so both show
  // the same identifier.
  device.def_property_readonly(
      "device_id", [](const DeviceInfo& d) { return d.device_id_string(); },
      "Formatted device ID, e.g. HVX-30-005.");
  device.def_property_readonly(
      "fpga_version", [](const DeviceInfo& d) { return d.fpga_version_string(); },
      "Formatted FPGA version, e.g. v1.2.3.");
  device.def_property_readonly(
      "mcu_version", [](const DeviceInfo& d) { return d.mcu_version_string(); },
      "Formatted MCU version, e.g. v1.2.3.");
  device.def("__repr__", &device_info_repr);

  auto sdl = get_class<SdlDeviceState>(m, "SdlDeviceState");
  // Wrapped so that the result can be compared with SdlState members and also passed on as the
  // req_state of a command.
  sdl.def_property_readonly(
      "device_state", [](const SdlDeviceState& s) { return wrap(s.state); },
      "Operating state confirmed by the sensor (SdlState).");
  sdl.def_property_readonly(
      "sdl_status", [](const SdlDeviceState& s) { return wrap(s.sdl_status); },
      "Status of the last SDL message the sensor processed (SdlStatus).");
  // Carries the same Python name as the property of SdlCommand, although the C++ field is called
  // frame_rate. Requested and confirmed values can so be compared attribute by attribute.
  sdl.def_property_readonly(
      "frame_rate_fps", [](const SdlDeviceState& s) { return s.frame_rate; },
      "The confirmed line rate in frames per second; in static-line mode (hfov_deg 0) the "
      "firmware-fixed linescan line rate, 900, not a swept-mode frame rate.");
  sdl.def_property_readonly(
      "hfov_deg", [](const SdlDeviceState& s) { return s.hfov; },
      "Horizontal field of view, degrees.");
  sdl.def_property_readonly(
      "hfov_center_deg", [](const SdlDeviceState& s) { return s.hfov_center; },
      "HFOV centre, degrees.");
  sdl.def_property_readonly(
      "ramp_bandwidth_ghz", [](const SdlDeviceState& s) { return s.ramp_bandwidth; },
      "Ramp bandwidth, GHz.");
  sdl.def_property_readonly(
      "ramp_length", [](const SdlDeviceState& s) { return wrap(s.ramp_length); },
      "Ramp length (SdlRampLength).");
  sdl.def("__repr__", &sdl_repr);

  auto health = get_class<HealthState>(m, "HealthState");
  // Returned as a plain integer, so single bits can be tested with the usual operators; the repr
  // shows the same number in hexadecimal.
  health.def_property_readonly(
      "error_word", [](const HealthState& h) { return h.error_word; },
      "The sensor's error word (bit field; 0 when no error is flagged).");
  health.def_property_readonly(
      "hardware_health", [](const HealthState& h) { return h.hardware_health; },
      "Hardware health word (bit field).");
  health.def_property_readonly(
      "power_health", [](const HealthState& h) { return h.power_health; },
      "Power health word (bit field).");
  // The temperature properties return the stored value without the rounding to one decimal that
  // the repr applies, so they are the ones to use for limits and logging.
  health.def_property_readonly(
      "velda_board_temp_c", [](const HealthState& h) { return h.velda_board_temp_c; }, "°C");
  health.def_property_readonly(
      "norix_board_temp_c", [](const HealthState& h) { return h.norix_board_temp_c; }, "°C");
  health.def_property_readonly(
      "pic_temp_c", [](const HealthState& h) { return h.pic_temp_c; }, "°C");
  health.def_property_readonly(
      "soa_temp_c", [](const HealthState& h) { return h.soa_temp_c; }, "°C");
  health.def_property_readonly(
      "adc_temp_c", [](const HealthState& h) { return h.adc_temp_c; }, "°C");
  health.def_property_readonly(
      "fpga_temp_c", [](const HealthState& h) { return h.fpga_temp_c; }, "°C");
  health.def_property_readonly(
      "max_switch_resistance", [](const HealthState& h) { return h.max_switch_resistance; },
      "Raw value.");
  health.def_property_readonly(
      "min_switch_resistance", [](const HealthState& h) { return h.min_switch_resistance; },
      "Raw value.");
  health.def_property_readonly(
      "lo_power_mon", [](const HealthState& h) { return h.lo_power_mon; }, "Raw value.");
  health.def("__repr__", &health_repr);

  auto counters = get_class<CounterState>(m, "CounterState");
  // The record is a copy and does not advance by itself. To get a rate, take two snapshots and
  // subtract: 1200 frames after 1000 means 200 new frames between them.
  counters.def_property_readonly(
      "total_frame_count", [](const CounterState& c) { return c.total_frame_count; },
      "Frames the sensor has produced since boot.");
  counters.def_property_readonly(
      "total_ramp_count", [](const CounterState& c) { return c.total_ramp_count; },
      "Laser ramps the sensor has produced since boot.");
  counters.def_property_readonly(
      "total_drops_count", [](const CounterState& c) { return c.total_drops_count; },
      "Drops the sensor has counted since boot.");
  counters.def_property_readonly(
      "mcu_cycles_counter", [](const CounterState& c) { return c.mcu_cycles_counter; },
      "The MCU's cycle counter.");
  // Sticky means that it stays true after a single drop. To find out whether drops are still
  // happening, compare total_drops_count between two snapshots.
  counters.def_property_readonly(
      "any_drops_sticky", [](const CounterState& c) { return c.any_drops_sticky; },
      "True if any drops have occurred since sensor boot.");
  counters.def("__repr__", &counters_repr);

  auto calibration = get_class<CalibrationState>(m, "CalibrationState");
  // Given in encoder counts, not in degrees, so it cannot be added to an angle without conversion.
  calibration.def_property_readonly(
      "encoder_azimuth_offset", [](const CalibrationState& c) { return c.encoder_azimuth_offset; },
      "Encoder azimuth offset, encoder counts.");
  calibration.def_property_readonly(
      "doppler_calibration_mirror_bias",
      [](const CalibrationState& c) { return c.doppler_calibration_mirror_bias; },
      "Doppler calibration: mirror bias.");
  calibration.def_property_readonly(
      "doppler_calibration_mirror_offset",
      [](const CalibrationState& c) { return c.doppler_calibration_mirror_offset; },
      "Doppler calibration: mirror offset.");
  calibration.def_property_readonly(
      "chirp_bandwidth_hz", [](const CalibrationState& c) { return c.chirp_bandwidth_hz; },
      "Chirp bandwidth, Hz.");
  calibration.def_property_readonly(
      "datum_delta_x_m", [](const CalibrationState& c) { return c.datum_delta_x_m; },
      "Datum offset along x, m.");
  calibration.def_property_readonly(
      "datum_delta_y_m", [](const CalibrationState& c) { return c.datum_delta_y_m; },
      "Datum offset along y, m.");
  calibration.def_property_readonly(
      "datum_delta_z_m", [](const CalibrationState& c) { return c.datum_delta_z_m; },
      "Datum offset along z, m.");
  // Element i is the factor of the i-th power, so element 0 is the constant term and element 5
  // belongs to the fifth power. A new list is built on each read; code that evaluates the
  // polynomial often should keep the list in a variable.
  calibration.def_property_readonly(
      "encoder_eccentricity_coeffs",
      [](const CalibrationState& c) { return to_list(c.encoder_eccentricity_coeffs); },
      "Encoder eccentricity polynomial coefficients (6 values, constant term first).");
  calibration.def_property_readonly(
      "reflectance_poly_coeffs",
      [](const CalibrationState& c) { return to_list(c.reflectance_poly_coeffs); },
      "Reflectance polynomial coefficients (4 values).");
  // The list index is one less than the channel: element 0 belongs to channel 1 and element 6 to
  // channel 7. Channel 0 is the reference and has no entry, so indexing directly by channel number
  // would pick the wrong factor.
  calibration.def_property_readonly(
      "reflectance_channel_scales",
      [](const CalibrationState& c) { return to_list(c.reflectance_channel_scales); },
      "Reflectance channel scale factors for channels 1..=7 relative to channel 0.");
  calibration.def("__repr__", &calibration_repr);

  auto dsp = get_class<DspHeaderState>(m, "DspHeaderState");
  // The full time is this value plus the nanoseconds divided by 1e9: 12 and 500000000 make 12.5
  // seconds. Adding them as integer nanoseconds avoids the rounding of a float.
  dsp.def_property_readonly(
      "timestamp_seconds", [](const DspHeaderState& d) { return d.timestamp_seconds; },
      "Seconds part of the DSP header time stamp (sensor clock).");
  dsp.def_property_readonly(
      "timestamp_nanoseconds", [](const DspHeaderState& d) { return d.timestamp_nanoseconds; },
      "Sub-second nanoseconds remainder (0..999_999_999).");
  dsp.def_property_readonly(
      "frame_start_toggle", [](const DspHeaderState& d) { return wrap(d.frame_start_toggle); },
      "Mirror direction of the frame start (DspFrameStartToggle).");
  dsp.def("__repr__", &dsp_header_repr);

  auto snapshot = get_class<SensorState>(m, "SensorState");
  // The lambda returns the member by value, so each access creates a new Python object that stays
  // valid after the snapshot is gone. A binding to the member itself would return a reference tied
  // to the snapshot. The other five records are bound the same way.
  snapshot.def_property_readonly(
      "device", [](const SensorState& s) { return s.device; },
      "Device identity and firmware versions (DeviceInfo, a copy).");
  snapshot.def_property_readonly(
      "sdl", [](const SensorState& s) { return s.sdl; },
      "SDL configuration confirmed by the sensor (SdlDeviceState, a copy).");
  snapshot.def_property_readonly(
      "health", [](const SensorState& s) { return s.health; },
      "Sensor health (HealthState, a copy).");
  snapshot.def_property_readonly(
      "counters", [](const SensorState& s) { return s.counters; },
      "Frame and ramp counters (CounterState, a copy).");
  snapshot.def_property_readonly(
      "calibration", [](const SensorState& s) { return s.calibration; },
      "Calibration data (CalibrationState, a copy).");
  snapshot.def_property_readonly(
      "dsp_header", [](const SensorState& s) { return s.dsp_header; },
      "DSP header fields (DspHeaderState, a copy).");
  snapshot.def_property_readonly(
      "peaks_per_frame", [](const SensorState& s) { return s.peaks_per_frame; },
      "Peaks the host should expect per frame at the current settings.");
  // Identifies the heartbeat behind a snapshot: an unchanged number on two reads suggests that no
  // newer heartbeat has arrived, and 0 that the fields do not come from a sensor yet.
  snapshot.def_property_readonly(
      "last_heartbeat_frame", [](const SensorState& s) { return s.last_heartbeat_frame; },
      "Frame counter of the heartbeat this snapshot came from (0 before the first).");
  // Gives a starting point for changing a single setting: take the confirmed state as a command,
  // alter one field and send it.
  snapshot.def(
      "to_sdl_command",
      [](const SensorState& s) {
        // The conversion can fail because the sensor may report a state that a host is not allowed
        // to request. The result is tested before it is dereferenced, as in linescan().
        auto c = s.to_sdl_command();
        if (!c) raise_value_error(c.error().chain());
        return *c;
      },
      "The SdlCommand that requests the confirmed SDL state. Raises ValueError for a readback "
      "that is not a valid command.");
  snapshot.def("__repr__", &sensor_state_repr);

  auto sync = get_class<TimeSyncState>(m, "TimeSyncState");
  // Returned as a SyncQuality member, which supports ordering, so a caller can require a minimum
  // such as Good instead of listing the accepted levels.
  sync.def_property_readonly(
      "quality", [](const TimeSyncState& t) { return wrap(t.quality); },
      "The verdict (SyncQuality).");
  sync.def_property_readonly(
      "valid", [](const TimeSyncState& t) { return t.valid; },
      "True when the latest measurement is fresh (within the manager's stale window).");
  // The sign follows host minus FPGA: a host time of 1000 and an FPGA time of 400 give 600, so the
  // FPGA is behind. Adding the offset to an FPGA time stamp yields host time.
  sync.def_property_readonly(
      "offset_ns", [](const TimeSyncState& t) { return t.offset_ns; },
      "Most recent host−FPGA clock difference, nanoseconds (>0 ⇒ the FPGA clock is behind).");
  sync.def_property_readonly(
      "round_trip_ns", [](const TimeSyncState& t) { return t.round_trip_ns; },
      "Round-trip of the kept read for the latest measurement, nanoseconds.");
  sync.def_property_readonly(
      "jitter_ns", [](const TimeSyncState& t) { return t.jitter_ns; },
      "Standard deviation of the offset over the rolling window, nanoseconds.");
  // Tells how much weight the jitter deserves, since a standard deviation over a handful of
  // samples says little.
  sync.def_property_readonly(
      "sample_count", [](const TimeSyncState& t) { return t.sample_count; },
      "Number of measurements currently in the rolling window.");
  sync.def_property_readonly(
      "age_ms", [](const TimeSyncState& t) { return t.age_ms; },
      "Milliseconds since the last fresh measurement (very large when never measured).");
  // Bound directly to the free function, which takes the record by const reference as its first
  // argument; pybind11 passes self there.
  sync.def("__repr__", &time_sync_repr);
}

}  // namespace orvane::python
