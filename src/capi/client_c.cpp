// C face of the sensor client: argument checks, translation between the C records and the C++
// ones, and forwarding to the client handle.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <span>
#include <type_traits>

#include "capi/client_handle.h"
#include "capi/config_handle.h"
#include "capi/points_out.h"
#include "capi/text_arg.h"
#include "client/halvex_client_handle.h"
#include "frame/capnp_wrapper.h"
#include "orvane/orvane.h"
#include "support/logging.h"

namespace {

// constinit makes the compiler reject any run-time initialisation, so the logger is ready even if
// a C caller gets here before other static objects are constructed.
constinit orvane::log::Logger kLog("halvex_client::cbind::client_cpp");

using orvane::protocol::SdlCommand;
using orvane::protocol::SdlRampLength;
using orvane::protocol::SdlState;
using CoreSdlStatus = orvane::sensor::SdlStatus;

// Gives an enum's number in its exact underlying type. Inside the braced lists below, a C field
// too narrow for that type is then a compile error instead of a silent truncation.
template <typename E>
constexpr auto raw(E e) {
  return static_cast<std::underlying_type_t<E>>(e);
}

// The record layouts are part of the interface: C callers compile against the header, so a
// change here is an ABI change. These pin the sizes and the offsets of every member group.
static_assert(sizeof(::SdlRequest) == 24 && offsetof(::SdlRequest, hfov_deg) == 4 &&
              offsetof(::SdlRequest, ramp_bandwidth_ghz) == 16 &&
              offsetof(::SdlRequest, ramp_length) == 20);
static_assert(sizeof(::SdlDeviceState) == 24 && offsetof(::SdlDeviceState, frame_rate) == 4 &&
              offsetof(::SdlDeviceState, ramp_length) == 20);
// The six temperatures share bytes 16 to 39, and the two switch resistances share bytes 40 to 43.
static_assert(sizeof(::HealthState) == 48 && offsetof(::HealthState, hardware_health) == 8 &&
              offsetof(::HealthState, power_health) == 12 &&
              offsetof(::HealthState, velda_board_temp_c) == 16 &&
              offsetof(::HealthState, max_switch_resistance) == 40 &&
              offsetof(::HealthState, lo_power_mon) == 44);
static_assert(sizeof(::CounterState) == 32 && offsetof(::CounterState, total_drops_count) == 16 &&
              offsetof(::CounterState, any_drops_sticky) == 20 &&
              offsetof(::CounterState, mcu_cycles_counter) == 24);
static_assert(sizeof(::DeviceInfo) == 12 && offsetof(::DeviceInfo, product_id) == 4 &&
              offsetof(::DeviceInfo, mcu_version_patch) == 10);
// Seven scalars fill bytes 0 to 27. The arrays start at 28, 52 and 68, which leaves them at most
// 24, 16 and 28 bytes; to_c copies them by these C sizes.
static_assert(sizeof(::CalibrationState) == 96 &&
              offsetof(::CalibrationState, doppler_calibration_mirror_bias) == 4 &&
              offsetof(::CalibrationState, encoder_eccentricity_coeffs) == 28 &&
              offsetof(::CalibrationState, reflectance_poly_coeffs) == 52 &&
              offsetof(::CalibrationState, reflectance_channel_scales) == 68);
static_assert(sizeof(::DspHeaderState) == 16 &&
              offsetof(::DspHeaderState, timestamp_nanoseconds) == 8 &&
              offsetof(::DspHeaderState, frame_start_toggle) == 12);
// The members add up as 24 + 48 = 72, + 32 = 104, + 12 = 116, + 96 = 212. The DSP header then
// starts at 216, not 212, because of alignment, so four padding bytes sit before it.
static_assert(offsetof(::SensorState, health) == 24 && offsetof(::SensorState, counters) == 72 &&
              offsetof(::SensorState, device) == 104 &&
              offsetof(::SensorState, calibration) == 116 &&
              offsetof(::SensorState, dsp_header) == 216 &&
              offsetof(::SensorState, peaks_per_frame) == 232 &&
              offsetof(::SensorState, last_heartbeat_frame) == 240 && sizeof(::SensorState) == 248);
// quality and valid occupy the first two bytes, and padding follows up to offset_ns at 8.
static_assert(sizeof(::TimeSyncState) == 48 && offsetof(::TimeSyncState, valid) == 1 &&
              offsetof(::TimeSyncState, offset_ns) == 8 &&
              offsetof(::TimeSyncState, sample_count) == 32 &&
              offsetof(::TimeSyncState, age_ms) == 40);

// The command an SDL request asks for, or the status that refuses it.
std::expected<SdlCommand, CoreSdlStatus> command_from_request(const ::SdlRequest& request) {
  // This test comes first so that a number above 15, such as 16, reports InvalidParameter; a
  // smaller one outside Standby to CoolDown reports InvalidStateTransition.
  if (request.state > 15) return std::unexpected(CoreSdlStatus::InvalidParameter);
  if (request.state < raw(SdlState::Standby) || request.state > raw(SdlState::CoolDown)) {
    return std::unexpected(CoreSdlStatus::InvalidStateTransition);
  }
  // The state is cast to the enum only after the range checks above. The remaining values are
  // judged by configure; its detailed reason goes to the log, while the caller sees just
  // CommandBuildFailed.
  SdlCommand command;
  // The ramp length is fixed by the firmware; the request's field is ignored.
  auto configured = command.configure(
      static_cast<SdlState>(request.state), SdlRampLength::V16_384us, request.frame_rate_fps,
      request.hfov_deg, request.hfov_center_deg, request.ramp_bandwidth_ghz);
  if (!configured) {
    kLog.warn("SDL request refused: {:#}", configured.error());
    return std::unexpected(CoreSdlStatus::CommandBuildFailed);
  }
  return command;
}

// Both SDL sends: the request is checked and converted before the client is looked at, so a
// malformed request reports its own status even without a client.
template <typename Send>
::SdlStatus send_request(HalvexClient* client, const ::SdlRequest& request, Send send) {
  auto command = command_from_request(request);
  if (!command) return raw(command.error());
  if (client == nullptr) return raw(CoreSdlStatus::SendFailed);
  // The core status crosses to C as its plain number, so the C header's status values have to
  // agree with the CoreSdlStatus enumerators.
  return raw(send(*client->handle, *command));
}

::SensorState to_c(const orvane::sensor::SensorState& s) {
  ::SensorState out{};
  // These braced lists match values to the C members by position. Swapping two members of the same
  // type on either side still compiles but delivers the values under the wrong names, so change
  // the header and this list together.
  out.sdl = {raw(s.sdl.state),  raw(s.sdl.sdl_status), s.sdl.frame_rate,      s.sdl.hfov,
             s.sdl.hfov_center, s.sdl.ramp_bandwidth,  raw(s.sdl.ramp_length)};
  const auto& h = s.health;
  out.health = {h.error_word,
                h.hardware_health,
                h.power_health,
                h.velda_board_temp_c,
                h.norix_board_temp_c,
                h.pic_temp_c,
                h.soa_temp_c,
                h.adc_temp_c,
                h.fpga_temp_c,
                h.max_switch_resistance,
                h.min_switch_resistance,
                h.lo_power_mon};
  const auto& c = s.counters;
  out.counters = {c.total_frame_count, c.total_ramp_count, c.total_drops_count, c.any_drops_sticky,
                  c.mcu_cycles_counter};
  const auto& d = s.device;
  out.device = {d.serial_number,      d.product_id.value,   d.fpga_version_major,
                d.fpga_version_minor, d.fpga_version_patch, d.mcu_version_major,
                d.mcu_version_minor,  d.mcu_version_patch};
  const auto& k = s.calibration;
  out.calibration.encoder_azimuth_offset = k.encoder_azimuth_offset;
  out.calibration.doppler_calibration_mirror_bias = k.doppler_calibration_mirror_bias;
  out.calibration.doppler_calibration_mirror_offset = k.doppler_calibration_mirror_offset;
  out.calibration.chirp_bandwidth_hz = k.chirp_bandwidth_hz;
  out.calibration.datum_delta_x_m = k.datum_delta_x_m;
  out.calibration.datum_delta_y_m = k.datum_delta_y_m;
  out.calibration.datum_delta_z_m = k.datum_delta_z_m;
  // The size of the C array sets the byte count here and in the two copies below. Each source
  // array must hold at least that many bytes and have the same element type, since memcpy converts
  // nothing.
  std::memcpy(out.calibration.encoder_eccentricity_coeffs, k.encoder_eccentricity_coeffs.data(),
              sizeof out.calibration.encoder_eccentricity_coeffs);
  std::memcpy(out.calibration.reflectance_poly_coeffs, k.reflectance_poly_coeffs.data(),
              sizeof out.calibration.reflectance_poly_coeffs);
  std::memcpy(out.calibration.reflectance_channel_scales, k.reflectance_channel_scales.data(),
              sizeof out.calibration.reflectance_channel_scales);
  out.dsp_header = {s.dsp_header.timestamp_seconds, s.dsp_header.timestamp_nanoseconds,
                    raw(s.dsp_header.frame_start_toggle)};
  out.peaks_per_frame = s.peaks_per_frame;
  out.last_heartbeat_frame = s.last_heartbeat_frame;
  return out;
}

}  // namespace

// Returns a client that the caller owns and must release with halvex_client_free, or null with the
// reason logged. The config is only read and stays the caller's to free. Like the other entry
// points it is noexcept: an exception that escapes ends the process through std::terminate instead
// of unwinding into C frames.
extern "C" HalvexClient* halvex_client_new(const HalvexConfig* config) noexcept {
  if (config == nullptr) {
    kLog.error("halvex_client_new: null config");
    return nullptr;
  }
  auto handle = orvane::client::HalvexClientHandle::create(config->config);
  if (!handle) {
    kLog.error("halvex_client_new: {:#}", handle.error());
    return nullptr;
  }
  return new HalvexClient{std::move(*handle)};
}

extern "C" HalvexClient* halvex_client_new_from_capture(const HalvexConfig* config,
                                                        const char* path, double rate, bool loop,
                                                        bool restamp) noexcept {
  if (config == nullptr) {
    kLog.error("halvex_client_new_from_capture: null config");
    return nullptr;
  }
  auto file = orvane::capi::text_arg(kLog, "halvex_client_new_from_capture", "path", path);
  if (!file) return nullptr;
  auto handle = orvane::client::HalvexClientHandle::create_from_capture(
      config->config, std::filesystem::path(std::string(*file)),
      {.rate = rate, .loop = loop, .restamp = restamp});
  if (!handle) {
    kLog.error("halvex_client_new_from_capture: {:#}", handle.error());
    return nullptr;
  }
  return new HalvexClient{std::move(*handle)};
}

extern "C" bool halvex_client_source_finished(const HalvexClient* client) noexcept {
  return client != nullptr && client->handle->client().source_finished();
}

// Destroys the handle along with the wrapper; null is allowed. The pointer is dead afterwards, so
// no other call may still be using it and it must not be freed twice.
extern "C" void halvex_client_free(HalvexClient* client) noexcept { delete client; }

// A null client returns false silently, while a failed start also leaves its reason in the log.
// The other bool calls that forward an operation follow the same pattern.
extern "C" bool halvex_client_start(HalvexClient* client) noexcept {
  if (client == nullptr) return false;
  if (auto started = client->handle->start(); !started) {
    kLog.error("halvex_client_start: {:#}", started.error());
    return false;
  }
  return true;
}

extern "C" void halvex_client_stop(HalvexClient* client) noexcept {
  if (client != nullptr) client->handle->stop();
}

extern "C" bool halvex_client_is_running(const HalvexClient* client) noexcept {
  return client != nullptr && client->handle->is_running();
}

// Returns the written size, 0 when there is no frame, or -1 for a null argument or a failed
// serialisation. A stopped client is not told apart from an idle one here: both give 0 if no frame
// is available. capacity must be the real size of buffer, because it is the only bound the
// serialiser gets.
extern "C" int64_t halvex_client_copy_latest_into(HalvexClient* client, uint8_t* buffer,
                                                  size_t capacity) noexcept {
  if (client == nullptr || buffer == nullptr) return -1;
  auto frame = client->handle->try_receive_frame();
  if (!frame) return 0;
  auto written = (*frame)->serialize_to_buffer(std::span(buffer, capacity));
  if (!written) {
    kLog.warn("halvex_client_copy_latest_into: serialize failed: {:#}", written.error());
    return -1;
  }
  return static_cast<int64_t>(*written);
}

// Fills the caller's record with a converted copy. On false, out is left untouched, so its old
// contents must not be taken for fresh state.
extern "C" bool halvex_client_get_sensor_state(const HalvexClient* client,
                                               ::SensorState* out) noexcept {
  if (client == nullptr || out == nullptr) return false;
  *out = to_c(client->handle->sensor_state());
  return true;
}

extern "C" bool halvex_client_get_time_sync_state(const HalvexClient* client,
                                                  ::TimeSyncState* out) noexcept {
  if (client == nullptr || out == nullptr) return false;
  // One snapshot is taken and all fields come from it, rather than calling the handle once per
  // field. The list is positional, as in to_c.
  const auto s = client->handle->time_sync_state();
  *out = {raw(s.quality), s.valid,        s.offset_ns, s.round_trip_ns,
          s.jitter_ns,    s.sample_count, s.age_ms};
  return true;
}

// Occupies the calling thread until the handle's wait returns. False covers both a null client and
// a failed wait; only the latter is logged.
extern "C" bool halvex_client_wait_for_heartbeat(HalvexClient* client) noexcept {
  if (client == nullptr) return false;
  if (auto seen = client->handle->wait_for_heartbeat(); !seen) {
    kLog.error("halvex_client_wait_for_heartbeat: {:#}", seen.error());
    return false;
  }
  return true;
}

// The request arrives by value, so the caller's copy is never modified. This and the blocking
// variant differ only in the handle method passed to send_request, which keeps their checks and
// status codes identical.
extern "C" ::SdlStatus halvex_client_send_sdl(HalvexClient* client, ::SdlRequest request) noexcept {
  return send_request(client, request,
                      [](auto& handle, const SdlCommand& c) { return handle.send_sdl(c); });
}

extern "C" ::SdlStatus halvex_client_send_sdl_blocking(HalvexClient* client,
                                                       ::SdlRequest request) noexcept {
  return send_request(client, request, [](auto& handle, const SdlCommand& c) {
    return handle.send_sdl_blocking(c);
  });
}

// A null client yields SendFailed, the same status the two sends use for it.
extern "C" ::SdlStatus halvex_client_poll_sdl(HalvexClient* client) noexcept {
  if (client == nullptr) return raw(CoreSdlStatus::SendFailed);
  return raw(client->handle->poll_sdl());
}

extern "C" bool halvex_client_start_peak_dump(HalvexClient* client, const char* path,
                                              uint64_t max_frames, uint64_t max_peaks,
                                              bool add_timestamp) noexcept {
  if (client == nullptr || path == nullptr) return false;
  // Checks the C string before use; a rejected path ends the call without starting a dump.
  auto text = orvane::capi::text_arg(kLog, "halvex_client_start_peak_dump", "path", path);
  if (!text) return false;
  // C has no optional, so 0 stands for "no limit given": 0 becomes nullopt and 500 becomes an
  // optional holding 500.
  auto limit = [](uint64_t v) { return v == 0 ? std::nullopt : std::optional<uint64_t>(v); };
  // The handle takes add_timestamp before the limits, whereas the C function takes it last. The
  // path is built from its own string copy of the text.
  auto started =
      client->handle->start_peak_dump(std::filesystem::path(std::string(*text)), add_timestamp,
                                      limit(max_frames), limit(max_peaks));
  if (!started) {
    kLog.error("halvex_client_start_peak_dump: {:#}", started.error());
    return false;
  }
  return true;
}

extern "C" void halvex_client_stop_peak_dump(HalvexClient* client) noexcept {
  if (client != nullptr) client->handle->stop_peak_dump();
}

extern "C" bool halvex_client_is_peak_dumping(const HalvexClient* client) noexcept {
  return client != nullptr && client->handle->is_peak_dumping();
}

extern "C" bool halvex_client_ensure_idle_for_calibration(HalvexClient* client) noexcept {
  if (client == nullptr) return false;
  if (auto idle = client->handle->ensure_idle_for_calibration(); !idle) {
    kLog.error("halvex_client_ensure_idle_for_calibration: {:#}", idle.error());
    return false;
  }
  return true;
}

// Optionally brings the sensor to idle, then runs the refinement. With ensure_idle_first false, no
// idle check is made here, and that precondition rests with the caller.
extern "C" bool halvex_client_refine_background_noise(HalvexClient* client,
                                                      bool ensure_idle_first) noexcept {
  if (client == nullptr) return false;
  if (ensure_idle_first) {
    // A failure to reach idle ends the call, so the refinement is not attempted in that case.
    if (auto idle = client->handle->ensure_idle_for_calibration(); !idle) {
      kLog.error("halvex_client_refine_background_noise: {:#}", idle.error());
      return false;
    }
  }
  auto refined = client->handle->refine_background_noise();
  if (!refined) {
    kLog.error("halvex_client_refine_background_noise: {:#}", refined.error());
    return false;
  }
  // The result's text goes only to the log; the C caller learns just success or failure.
  kLog.info("halvex_client_refine_background_noise: {}", *refined);
  return true;
}

// Same reporting as the refinement, but without an idle step: a caller that needs the sensor idle
// first calls halvex_client_ensure_idle_for_calibration itself.
extern "C" bool halvex_client_apply_default_background_noise(HalvexClient* client) noexcept {
  if (client == nullptr) return false;
  auto applied = client->handle->apply_default_background_noise();
  if (!applied) {
    kLog.error("halvex_client_apply_default_background_noise: {:#}", applied.error());
    return false;
  }
  kLog.info("halvex_client_apply_default_background_noise: {}", *applied);
  return true;
}

// Turns a reported state back into a request record, without needing a client. Returns 0 for
// success and 1 for failure, the reverse of the bool functions in this interface, and leaves
// request unwritten on failure.
extern "C" int32_t sensor_state_to_sdl_command(const ::SensorState* state,
                                               ::SdlRequest* request) noexcept {
  if (state == nullptr || request == nullptr) return 1;
  orvane::sensor::SdlDeviceState sdl;
  // These casts accept any number the C caller supplies, so no range has been checked yet when
  // to_sdl_command runs.
  sdl.state = static_cast<SdlState>(state->sdl.state);
  sdl.sdl_status = static_cast<CoreSdlStatus>(state->sdl.sdl_status);
  sdl.frame_rate = state->sdl.frame_rate;
  sdl.hfov = state->sdl.hfov;
  sdl.hfov_center = state->sdl.hfov_center;
  sdl.ramp_bandwidth = state->sdl.ramp_bandwidth;
  sdl.ramp_length = orvane::protocol::sdl_ramp_length_from_byte(state->sdl.ramp_length);
  // Success is required before request is filled. For a linescan command the rate field receives
  // kLinescanLineRate in place of frame_rate_fps().
  auto command = sdl.to_sdl_command();
  if (!command) {
    kLog.warn("sensor_state_to_sdl_command: {:#}", command.error());
    return 1;
  }
  *request = {raw(command->state()),
              command->hfov_deg(),
              command->hfov_center_deg(),
              command->is_linescan() ? SdlCommand::kLinescanLineRate : command->frame_rate_fps(),
              command->ramp_bandwidth_ghz(),
              raw(command->ramp_length())};
  return 0;
}

// Copies the error chain, cut to fit and always terminated when there is room for a byte, and
// returns its full length without the terminator. A text of 6 characters with capacity 4 stores 3
// plus the terminator and returns 6, so a result of at least capacity means truncation. A null
// buffer just asks for the length. No error gives 0, a null client -1.
extern "C" int64_t halvex_client_last_error(const HalvexClient* client, char* buffer,
                                            size_t capacity) noexcept {
  if (client == nullptr) return -1;
  auto error = client->handle->last_error();
  const std::string text = error ? error->chain() : std::string();
  if (buffer != nullptr && capacity > 0) {
    // capacity - 1 reserves the terminator's byte; the test above keeps it from wrapping around at
    // capacity 0.
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int64_t>(text.size());
}

// Like halvex_client_copy_latest_into, but with a timeout in milliseconds and with a stopped
// client reported separately.
extern "C" int64_t halvex_client_receive_into(HalvexClient* client, uint8_t* buffer,
                                              size_t capacity, uint32_t timeout_ms) noexcept {
  if (client == nullptr || buffer == nullptr) return -1;
  bool stopped = false;
  auto frame =
      client->handle->receive_frame_while_running(std::chrono::milliseconds(timeout_ms), stopped);
  // Without a frame, stopped decides the result: 0 is a plain timeout and the caller may try
  // again, -1 means the client stopped. Since -1 also stands for null arguments and failed
  // serialisation, it alone does not prove a stop.
  if (!frame) return stopped ? -1 : 0;
  auto written = (*frame)->serialize_to_buffer(std::span(buffer, capacity));
  if (!written) {
    kLog.warn("halvex_client_receive_into: serialize failed: {:#}", written.error());
    return -1;
  }
  return static_cast<int64_t>(*written);
}

extern "C" int64_t halvex_client_receive_points(HalvexClient* client, OrvanePoint* points,
                                                size_t capacity, bool parent_frame,
                                                uint32_t timeout_ms,
                                                OrvanePointsInfo* info) noexcept {
  if (client == nullptr || points == nullptr) return -1;
  if (!client->held) {
    bool stopped = false;
    auto frame =
        client->handle->receive_frame_while_running(std::chrono::milliseconds(timeout_ms), stopped);
    if (!frame) return stopped ? -1 : 0;
    client->held = std::move(*frame);
  }
  const orvane::frame::OrvaneFrameWrapper& f = **client->held;
  if (info != nullptr) *info = orvane::capi::points_info(f);
  if (f.n_points() > capacity) {
    kLog.warn(
        "halvex_client_receive_points: frame {} holds {} points, the array {}; kept for the next "
        "call",
        f.header.frame_index, f.n_points(), capacity);
    return -1;
  }
  const auto transform = parent_frame
                             ? orvane::config::to_transform(client->handle->client().config().pose)
                             : orvane::config::RigidTransform{};
  orvane::capi::write_points(f, transform, points);
  const auto n = static_cast<int64_t>(f.n_points());
  client->held.reset();
  return n;
}
