// C face of the client configuration: argument checks, then one field change each. Setters do
// not validate; validation happens when a configuration is read from JSON or a client is
// created from it.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "capi/config_handle.h"
#include "capi/text_arg.h"
#include "orvane/orvane.h"
#include "support/logging.h"

namespace {

constinit orvane::log::Logger kLog("orvane::capi");

constexpr size_t kMaxMissingElevations = 128;

using orvane::capi::is_utf8;

// Runs `change` on the configuration unless it is null.
template <typename F>
void update(HalvexConfig* config, F&& change) {
  if (config != nullptr) change(config->config);
}

// A text a setter may copy: present and UTF-8.
bool usable_text(const char* text) { return text != nullptr && is_utf8(text); }

}  // namespace

extern "C" HalvexConfig* halvex_config_new(void) noexcept { return new HalvexConfig{}; }

extern "C" HalvexConfig* halvex_config_from_json(const char* path) noexcept {
  if (path == nullptr) {
    kLog.error("halvex_config_from_json: null path pointer");
    return nullptr;
  }
  if (!is_utf8(path)) {
    kLog.error("halvex_config_from_json: path contains invalid UTF-8");
    return nullptr;
  }
  auto config = orvane::config::HalvexConfig::from_json(path);
  if (!config) {
    kLog.error("halvex_config_from_json failed: {}", config.error());
    return nullptr;
  }
  return new HalvexConfig{std::move(*config)};
}

extern "C" void halvex_config_free(HalvexConfig* config) noexcept { delete config; }

#define ORVANE_TEXT_SETTER(name, field)                                        \
  extern "C" void name(HalvexConfig* config, const char* value) noexcept {     \
    if (usable_text(value)) update(config, [&](auto& c) { c.field = value; }); \
  }
#define ORVANE_VALUE_SETTER(name, type, field)                      \
  extern "C" void name(HalvexConfig* config, type value) noexcept { \
    update(config, [&](auto& c) { c.field = value; });              \
  }

ORVANE_TEXT_SETTER(halvex_config_set_bind_addr, receiver.multicast.bind_addr)
ORVANE_TEXT_SETTER(halvex_config_set_group_addr, receiver.multicast.group_addr)
ORVANE_TEXT_SETTER(halvex_config_set_interface_addr, receiver.multicast.interface_addr)
ORVANE_VALUE_SETTER(halvex_config_set_batch_size, size_t, receiver.batch_size)
ORVANE_VALUE_SETTER(halvex_config_set_recv_buffer_size, size_t, receiver.recv_buffer_size)
ORVANE_VALUE_SETTER(halvex_config_set_receiver_channel_capacity, size_t, receiver.channel_capacity)
ORVANE_VALUE_SETTER(halvex_config_set_use_msg_timestamp, bool, receiver.use_msg_timestamp)

ORVANE_VALUE_SETTER(halvex_config_set_vel_corr_factor, float, dsp.vel_corr_factor)
ORVANE_VALUE_SETTER(halvex_config_set_bandwidth_hz, float, dsp.bandwidth_hz)
ORVANE_VALUE_SETTER(halvex_config_set_elevation_fov_deg, float, dsp.elevation_fov_deg)
ORVANE_VALUE_SETTER(halvex_config_set_peak_combine_twin_only, bool, dsp.peak_combine.twin_only)
ORVANE_VALUE_SETTER(halvex_config_set_peak_combine_cluster_min_size, size_t,
                    dsp.peak_combine.cluster_min_size)
ORVANE_VALUE_SETTER(halvex_config_set_peak_combine_beat_outlier_removal, bool,
                    dsp.peak_combine.beat_outlier_removal)
ORVANE_VALUE_SETTER(halvex_config_set_peak_combine_snr_pre_threshold_enabled, bool,
                    dsp.peak_combine.snr_pre_threshold_enabled)
ORVANE_VALUE_SETTER(halvex_config_set_peak_combine_snr_pre_threshold_max_db, float,
                    dsp.peak_combine.snr_pre_threshold_max_db)
ORVANE_VALUE_SETTER(halvex_config_set_peak_combine_snr_pre_threshold_min_db, float,
                    dsp.peak_combine.snr_pre_threshold_min_db)
ORVANE_VALUE_SETTER(halvex_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz, float,
                    dsp.peak_combine.snr_pre_threshold_slope_db_per_hz)

extern "C" void halvex_config_set_peak_combine_beat_thresh_hz(HalvexConfig* config,
                                                              float value) noexcept {
  update(config, [&](auto& c) {
    if (value == 0.0f) {
      c.dsp.peak_combine.beat_thresh_hz.reset();  // back to dynamic derivation
    } else {
      c.dsp.peak_combine.beat_thresh_hz = value;
    }
  });
}

ORVANE_VALUE_SETTER(halvex_config_set_rd_outlier_range_thresh_min_m, float,
                    rd_outlier.range_thresh_min_m)
ORVANE_VALUE_SETTER(halvex_config_set_rd_outlier_range_thresh_max_m, float,
                    rd_outlier.range_thresh_max_m)
ORVANE_VALUE_SETTER(halvex_config_set_rd_outlier_doppler_thresh_min_mps, float,
                    rd_outlier.doppler_thresh_min_mps)
ORVANE_VALUE_SETTER(halvex_config_set_rd_outlier_doppler_thresh_max_mps, float,
                    rd_outlier.doppler_thresh_max_mps)
ORVANE_VALUE_SETTER(halvex_config_set_rd_outlier_ref_range_m, float, rd_outlier.ref_range_m)

ORVANE_VALUE_SETTER(halvex_config_set_range_min, float, bounds.range_min)
ORVANE_VALUE_SETTER(halvex_config_set_range_max, float, bounds.range_max)
ORVANE_VALUE_SETTER(halvex_config_set_doppler_min, float, bounds.doppler_min)
ORVANE_VALUE_SETTER(halvex_config_set_doppler_max, float, bounds.doppler_max)
ORVANE_VALUE_SETTER(halvex_config_set_azimuth_deg_min, float, bounds.azimuth_deg_min)
ORVANE_VALUE_SETTER(halvex_config_set_azimuth_deg_max, float, bounds.azimuth_deg_max)
ORVANE_VALUE_SETTER(halvex_config_set_elevation_deg_min, float, bounds.elevation_deg_min)
ORVANE_VALUE_SETTER(halvex_config_set_elevation_deg_max, float, bounds.elevation_deg_max)

ORVANE_VALUE_SETTER(halvex_config_set_spatial_filter_enabled, bool, spatial_filter.enabled)
ORVANE_VALUE_SETTER(halvex_config_set_spatial_min_valid_neighbors, uint8_t,
                    spatial_filter.min_valid_neighbors)
ORVANE_VALUE_SETTER(halvex_config_set_spatial_point_cluster_size, uint8_t,
                    spatial_filter.point_cluster_size)
ORVANE_VALUE_SETTER(halvex_config_set_spatial_support_threshold, float,
                    spatial_filter.support_threshold)

ORVANE_VALUE_SETTER(halvex_config_set_interp_range_threshold, float,
                    elevation_interp.range_threshold)
ORVANE_VALUE_SETTER(halvex_config_set_interp_doppler_threshold, float,
                    elevation_interp.doppler_threshold)

extern "C" void halvex_config_set_missing_elevations(HalvexConfig* config, const uint8_t* values,
                                                     size_t count) noexcept {
  if (values == nullptr) return;
  update(config, [&](auto& c) {
    c.elevation_interp.missing_elevations.assign(values,
                                                 values + std::min(count, kMaxMissingElevations));
  });
}

extern "C" void halvex_config_set_keep_invalid_points(HalvexConfig* config, bool value) noexcept {
  update(config, [&](auto& c) { c.frame_assembler.filter_invalid_points = !value; });
}

ORVANE_VALUE_SETTER(halvex_config_set_eval_mode, bool, eval.enabled)
ORVANE_TEXT_SETTER(halvex_config_set_report_dir, eval.report_dir)

ORVANE_TEXT_SETTER(halvex_config_set_fpga_target_addr, sdl.target_addr)
ORVANE_VALUE_SETTER(halvex_config_set_sdl_timeout_sec, float, sdl.timeout_sec)
ORVANE_VALUE_SETTER(halvex_config_set_sdl_max_retries, uint8_t, sdl.max_retries)

ORVANE_VALUE_SETTER(halvex_config_set_observer_only, bool, observer_only)

extern "C" void halvex_config_set_stream_transport(HalvexConfig* config,
                                                   ::StreamTransport transport) noexcept {
  if (config == nullptr) return;
  switch (static_cast<int>(transport)) {
    case HALVEX_STREAM_TRANSPORT_UNICAST:
      config->config.stream_transport = orvane::config::StreamTransport::Unicast;
      break;
    case HALVEX_STREAM_TRANSPORT_MULTICAST:
      config->config.stream_transport = orvane::config::StreamTransport::Multicast;
      break;
    default:
      kLog.warn(
          "halvex_config_set_stream_transport: unknown transport {} (expected 0 for unicast or 1 "
          "for multicast); stream_transport left unchanged",
          static_cast<int>(transport));
  }
}
