/* Drives the configuration family of liborvane.so from plain C11: the public header must
 * compile as C, and every function must link and accept the calls a C program makes. */
#include <stdint.h>
#include <stdio.h>

#include "orvane/orvane.h"

/* Calls every setter with `config`, which may be null. */
static void call_every_setter(HalvexConfig* config) {
  static const uint8_t kMissing[] = {2, 4, 252};
  halvex_config_set_bind_addr(config, "127.0.0.1:15678");
  halvex_config_set_group_addr(config, "127.0.0.2");
  halvex_config_set_interface_addr(config, "127.0.0.1");
  halvex_config_set_batch_size(config, 16);
  halvex_config_set_recv_buffer_size(config, 2048);
  halvex_config_set_receiver_channel_capacity(config, 3);
  halvex_config_set_use_msg_timestamp(config, false);
  halvex_config_set_vel_corr_factor(config, 0.5f);
  halvex_config_set_bandwidth_hz(config, 1.0e9f);
  halvex_config_set_elevation_fov_deg(config, 20.0f);
  halvex_config_set_peak_combine_twin_only(config, true);
  halvex_config_set_peak_combine_cluster_min_size(config, 2);
  halvex_config_set_peak_combine_beat_thresh_hz(config, 1.0e5f);
  halvex_config_set_peak_combine_beat_outlier_removal(config, false);
  halvex_config_set_peak_combine_snr_pre_threshold_enabled(config, false);
  halvex_config_set_peak_combine_snr_pre_threshold_max_db(config, 12.0f);
  halvex_config_set_peak_combine_snr_pre_threshold_min_db(config, 9.0f);
  halvex_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz(config, 1.0e-6f);
  halvex_config_set_rd_outlier_range_thresh_min_m(config, 0.2f);
  halvex_config_set_rd_outlier_range_thresh_max_m(config, 0.5f);
  halvex_config_set_rd_outlier_doppler_thresh_min_mps(config, 0.1f);
  halvex_config_set_rd_outlier_doppler_thresh_max_mps(config, 0.3f);
  halvex_config_set_rd_outlier_ref_range_m(config, 100.0f);
  halvex_config_set_range_min(config, 1.0f);
  halvex_config_set_range_max(config, 100.0f);
  halvex_config_set_doppler_min(config, -10.0f);
  halvex_config_set_doppler_max(config, 10.0f);
  halvex_config_set_azimuth_deg_min(config, -45.0f);
  halvex_config_set_azimuth_deg_max(config, 45.0f);
  halvex_config_set_elevation_deg_min(config, -10.0f);
  halvex_config_set_elevation_deg_max(config, 10.0f);
  halvex_config_set_spatial_filter_enabled(config, true);
  halvex_config_set_spatial_min_valid_neighbors(config, 2);
  halvex_config_set_spatial_point_cluster_size(config, 2);
  halvex_config_set_spatial_support_threshold(config, 0.5f);
  halvex_config_set_interp_range_threshold(config, 3.0f);
  halvex_config_set_interp_doppler_threshold(config, 0.2f);
  halvex_config_set_missing_elevations(config, kMissing, sizeof kMissing);
  halvex_config_set_keep_invalid_points(config, true);
  halvex_config_set_motion_enabled(config, false);
  halvex_config_set_motion_moving_threshold_mps(config, 0.4f);
  halvex_config_set_motion_min_points(config, 80);
  halvex_config_set_eval_mode(config, true);
  halvex_config_set_report_dir(config, "/tmp/halvex-c-reports");
  halvex_config_set_fpga_target_addr(config, "127.0.0.1:11234");
  halvex_config_set_sdl_timeout_sec(config, 2.0f);
  halvex_config_set_sdl_max_retries(config, 3);
  halvex_config_set_observer_only(config, true);
  halvex_config_set_stream_transport(config, HALVEX_STREAM_TRANSPORT_MULTICAST);
}

/* Returns 0 when every step behaves, else the number of the first step that did not. The
 * configuration built by the setters is handed back through `out` (the caller frees it). */
int orvane_test_config_c_scenario(const char* good_path, const char* bad_path, HalvexConfig** out) {
  HalvexConfig* config = NULL;
  *out = NULL;

  call_every_setter(NULL);
  halvex_config_free(NULL);
  if (halvex_config_from_json(NULL) != NULL) return 1;
  if (halvex_config_from_json(bad_path) != NULL) return 2;

  config = halvex_config_from_json(good_path);
  if (config == NULL) return 3;
  halvex_config_free(config);

  config = halvex_config_new();
  if (config == NULL) return 4;
  call_every_setter(config);
  *out = config;
  return 0;
}
