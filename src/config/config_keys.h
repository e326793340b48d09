// The table of configuration keys: every key of HalvexConfig once, with what the C setters, the
// Python properties, their documentation and the README's reference are made from.
//
// A row is X(name, field, kind, bounds, description):
//   name         the key's name in the C setter halvex_config_set_<name> and the Python
//                property <name> / method set_<name>
//   field        the member of HalvexConfig; its text is the dotted name the JSON file and
//                --set use ("receiver.batch_size")
//   kind         how the C and Python faces store a value (KeyKind below)
//   bounds       the values validate() accepts (Bounds below); cross-key rules (a maximum not
//                below its minimum) stay in the sections' validate()
//   description  one line for the documentation
// The rows are in the order of the JSON file, which is the order of the records' visit().
// Adding a key: its field (with its default) in the section's header, one row here, and its
// declaration in include/orvane/orvane.h, src/capi/exports.txt, the Python stub and the README's
// configuration reference, which a test checks against this table.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/halvex_config.h"

namespace orvane::config {

enum class KeyKind {
  Value,               // a number or a flag, stored as given
  Text,                // text; the C setter ignores a null or non-UTF-8 text
  Path,                // text naming a folder; Python takes str or os.PathLike
  Optional,            // a number or unset: setting stores it, Python's None clears it
  OptionalZeroClears,  // as Optional, and 0 clears it in both setters
  Negated,             // a flag the faces name by its opposite
  ByteList,            // integers 0 to 255; the C setter takes the first 128
  Transport,           // StreamTransport
};

// The accepted values of a number: each side inclusive or exclusive; infinite where open.
struct Bounds {
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
  bool min_exclusive = false;
  bool max_exclusive = false;

  bool any() const {
    return min != -std::numeric_limits<double>::infinity() ||
           max != std::numeric_limits<double>::infinity();
  }
};

inline constexpr Bounds kAny{};
inline constexpr Bounds kPositive{.min = 0, .min_exclusive = true};
inline constexpr Bounds kPoseOffset{.min = -kMaxPoseOffsetM, .max = kMaxPoseOffsetM};
inline constexpr Bounds kPoseAngle{.min = -kMaxPoseAngleDeg, .max = kMaxPoseAngleDeg};

// The most elevation indices the C setter copies.
inline constexpr std::size_t kMaxMissingElevations = 128;

// clang-format off
#define ORVANE_CONFIG_KEYS(X)                                                                     \
  X(bind_addr, receiver.multicast.bind_addr, Text, kAny,                                          \
    "\"ip:port\" the stream socket binds")                                                        \
  X(group_addr, receiver.multicast.group_addr, Text, kAny,                                        \
    "multicast group the receiver joins")                                                         \
  X(interface_addr, receiver.multicast.interface_addr, Text, kAny,                                \
    "this host's interface for the group (\"0.0.0.0\": any)")                                     \
  X(batch_size, receiver.batch_size, Value, (Bounds{.min = 2, .max = kMaxBatchSize}),            \
    "messages per batch handed to the pipeline (a heartbeat and its peaks block)")                \
  X(recv_buffer_size, receiver.recv_buffer_size, Value,                                           \
    (Bounds{.min = kMinRecvBufferSize, .max = kMaxRecvBufferSize}),                               \
    "bytes each datagram is read into; a longer datagram is cut to this length")                  \
  X(receiver_channel_capacity, receiver.channel_capacity, Value,                                  \
    (Bounds{.min = 1, .max = kMaxChannelCapacity}),                                               \
    "batches queued between receiver and pipeline; a batch that meets a full queue is dropped "    \
    "(batch_size x channel_capacity at most 262144)")   \
  X(use_msg_timestamp, receiver.use_msg_timestamp, Value, kAny,                                   \
    "stamp frames with the sensor's clock (else the host's)")                                     \
  X(accept_from, receiver.accept_from, Text, kAny,                                                \
    "take the stream only from these senders, comma-separated: \"ip\", \"ip:port\" or "          \
    "\"sensor\" (the host of sdl.target_addr); empty: from any sender")                           \
  X(vel_corr_factor, dsp.vel_corr_factor, Value, kAny,                                            \
    "multiplies the mirror-motion velocity correction")                                           \
  X(bandwidth_hz, dsp.bandwidth_hz, Optional, (Bounds{.min = 5.0e8, .max = 1.0e10}),              \
    "chirp bandwidth override, Hz; unset: the bandwidth the sensor reports")                      \
  X(elevation_fov_deg, dsp.elevation_fov_deg, Value,                                              \
    (Bounds{.min = 0, .max = 180, .min_exclusive = true, .max_exclusive = true}),                 \
    "vertical field of view, degrees")                                                            \
  X(peak_combine_twin_only, dsp.peak_combine.twin_only, Value, kAny,                              \
    "pair only literal twins, skipping the neighbourhood algorithm")                              \
  X(peak_combine_cluster_min_size, dsp.peak_combine.cluster_min_size, Value,                      \
    (Bounds{.max = kMaxClusterMinSize}),                                                          \
    "minimum inlier count of the peak combiner (above 14 warns: no channel can reach it)")        \
  X(peak_combine_beat_thresh_hz, dsp.peak_combine.beat_thresh_hz, OptionalZeroClears, kPositive, \
    "static beat-frequency threshold, Hz; unset: derived per block")                              \
  X(peak_combine_beat_outlier_removal, dsp.peak_combine.beat_outlier_removal, Value, kAny,        \
    "beat outlier removal on or off")                                                             \
  X(peak_combine_snr_pre_threshold_enabled, dsp.peak_combine.snr_pre_threshold_enabled, Value,    \
    kAny, "per-peak SNR gate max(max_db - |f| * slope, min_db) on or off")                        \
  X(peak_combine_snr_pre_threshold_max_db, dsp.peak_combine.snr_pre_threshold_max_db, Value,      \
    kAny, "SNR gate at zero beat frequency, dB (finite, not below min_db)")                       \
  X(peak_combine_snr_pre_threshold_min_db, dsp.peak_combine.snr_pre_threshold_min_db, Value,      \
    kAny, "SNR gate floor, dB (finite)")                                                          \
  X(peak_combine_snr_pre_threshold_slope_db_per_hz,                                               \
    dsp.peak_combine.snr_pre_threshold_slope_db_per_hz, Value, (Bounds{.min = 0}),                \
    "SNR gate decrease per Hz of beat frequency, dB")                                             \
  X(rd_outlier_range_thresh_min_m, rd_outlier.range_thresh_min_m, Value, kPositive,               \
    "range tolerance at range 0, m")                                                              \
  X(rd_outlier_range_thresh_max_m, rd_outlier.range_thresh_max_m, Value, kPositive,               \
    "range tolerance at the reference range, m (not below the minimum)")                          \
  X(rd_outlier_doppler_thresh_min_mps, rd_outlier.doppler_thresh_min_mps, Value, kPositive,       \
    "Doppler tolerance at range 0, m/s")                                                          \
  X(rd_outlier_doppler_thresh_max_mps, rd_outlier.doppler_thresh_max_mps, Value, kPositive,       \
    "Doppler tolerance at the reference range, m/s (not below the minimum)")                      \
  X(rd_outlier_ref_range_m, rd_outlier.ref_range_m, Value, kPositive,                             \
    "range at which the tolerances reach their maximum, m")                                       \
  X(range_min, bounds.range_min, Optional, kAny, "nearest range kept, m; unset: no bound")        \
  X(range_max, bounds.range_max, Optional, kAny, "farthest range kept, m; unset: no bound")       \
  X(doppler_min, bounds.doppler_min, Optional, kAny,                                              \
    "lowest radial velocity kept, m/s; unset: no bound")                                          \
  X(doppler_max, bounds.doppler_max, Optional, kAny,                                              \
    "highest radial velocity kept, m/s; unset: no bound")                                         \
  X(azimuth_deg_min, bounds.azimuth_deg_min, Optional, kAny,                                      \
    "smallest azimuth kept, degrees; unset: no bound")                                            \
  X(azimuth_deg_max, bounds.azimuth_deg_max, Optional, kAny,                                      \
    "largest azimuth kept, degrees; unset: no bound")                                             \
  X(elevation_deg_min, bounds.elevation_deg_min, Optional, kAny,                                  \
    "smallest elevation kept, degrees; unset: no bound")                                          \
  X(elevation_deg_max, bounds.elevation_deg_max, Optional, kAny,                                  \
    "largest elevation kept, degrees; unset: no bound")                                           \
  X(spatial_filter_enabled, spatial_filter.enabled, Value, kAny,                                  \
    "spatial outlier filter on or off")                                                           \
  X(spatial_min_valid_neighbors, spatial_filter.min_valid_neighbors, Value, (Bounds{.max = 14}),  \
    "neighbours a point needs within the range/Doppler tolerances (bounded while enabled)")       \
  X(spatial_point_cluster_size, spatial_filter.point_cluster_size, Value, (Bounds{.max = 14}),    \
    "points a cluster needs to be kept (bounded while enabled)")                                  \
  X(spatial_support_threshold, spatial_filter.support_threshold, Value, (Bounds{.min = 0}),       \
    "support a point needs from its neighbours")                                                  \
  X(interp_range_threshold, elevation_interp.range_threshold, Value, kAny,                        \
    "range difference up to which lines above and below are interpolated, m")                     \
  X(interp_doppler_threshold, elevation_interp.doppler_threshold, Value, kAny,                    \
    "radial velocity difference up to which lines are interpolated, m/s")                         \
  X(missing_elevations, elevation_interp.missing_elevations, ByteList, kAny,                      \
    "elevation indices to interpolate (even, not 0 or 254); a non-empty list enables it")         \
  X(keep_invalid_points, frame_assembler.filter_invalid_points, Negated, kAny,                    \
    "remove invalid points from frames (C and Python set keep_invalid_points, its opposite)")         \
  X(motion_enabled, motion.enabled, Value, kAny,                                                 \
    "estimate the sensor's ego velocity and label points static or moving, per frame taken")     \
  X(motion_moving_threshold_mps, motion.moving_threshold_mps, Value, kPositive,                   \
    "radial velocity over ground above which a point moves, m/s (plus the estimate's uncertainty)")\
  X(motion_min_points, motion.min_points, Value,                                                  \
    (Bounds{.min = 3, .max = kMaxMotionMinPoints}),                                               \
    "valid points a frame needs for an ego-velocity estimate")                                    \
  X(eval_mode, eval.enabled, Value, kAny, "timing and drop statistics of the stream receiver")    \
  X(report_dir, eval.report_dir, Path, kAny,                                                      \
    "folder meant for evaluation reports (the client writes nothing there)")                      \
  X(fpga_target_addr, sdl.target_addr, Text, kAny,                                                \
    "the sensor's command endpoint, \"ip:port\" (IPv6 in brackets)")                              \
  X(sdl_timeout_sec, sdl.timeout_sec, Value,                                                      \
    (Bounds{.min = 0, .max = kMaxSdlTimeoutSec, .min_exclusive = true}),                          \
    "confirmation timeout of one SDL command, s")                                                 \
  X(sdl_max_retries, sdl.max_retries, Value, kAny, "retries of an unconfirmed SDL command")       \
  X(observer_only, observer_only, Value, kAny,                                                    \
    "receive and process the stream but send nothing to the sensor")                              \
  X(stream_transport, stream_transport, Transport, kAny,                                          \
    "where the sensor pushes its stream: \"unicast\" (to the last commanding host) or "           \
    "\"multicast\" (to receiver.multicast.group_addr)")                                    \
  X(pose_x, pose.x, Value, kPoseOffset, "the sensor's position in the parent frame: x, m")      \
  X(pose_y, pose.y, Value, kPoseOffset, "the sensor's position in the parent frame: y, m")      \
  X(pose_z, pose.z, Value, kPoseOffset, "the sensor's position in the parent frame: z, m")      \
  X(pose_roll_deg, pose.roll_deg, Value, kPoseAngle,                                              \
    "the sensor's roll in the parent frame, degrees (about the fixed x axis, applied first)")     \
  X(pose_pitch_deg, pose.pitch_deg, Value, kPoseAngle,                                            \
    "the sensor's pitch in the parent frame, degrees (about the fixed y axis, applied second)")   \
  X(pose_yaw_deg, pose.yaw_deg, Value, kPoseAngle,                                                \
    "the sensor's yaw in the parent frame, degrees (about the fixed z axis, applied last)")       \
  X(frame_id, frame_id, Text, kAny,                                                               \
    "the sensor's frame name in published and recorded messages (letters, digits, \"_-./\")")    \
  X(parent_frame_id, parent_frame_id, Text, kAny,                                                 \
    "the frame the pose places the sensor in (not frame_id)")
// clang-format on

struct KeyInfo {
  std::string_view name;  // C and Python
  std::string_view path;  // JSON and --set
  KeyKind kind;
  Bounds bounds;
  std::string_view description;
};

inline constexpr KeyInfo kConfigKeys[] = {
#define ORVANE_CONFIG_KEY_INFO(name, field, kind, bounds, description) \
  KeyInfo{#name, #field, KeyKind::kind, bounds, description},
    ORVANE_CONFIG_KEYS(ORVANE_CONFIG_KEY_INFO)
#undef ORVANE_CONFIG_KEY_INFO
};

// Calls f(info, field, kind) for every key in table order, where field(config) is the key's
// member of a HalvexConfig (const or not, as the configuration is) and kind the row's KeyKind as
// a std::integral_constant, for code that picks types by kind.
template <typename F>
void for_each_key(F&& f) {
  std::size_t i = 0;
#define ORVANE_CONFIG_KEY_FIELD(name, field, kind, bounds, description) \
  f(                                                                    \
      kConfigKeys[i++], [](auto& c) -> auto& { return c.field; },       \
      std::integral_constant<KeyKind, KeyKind::kind>{});
  ORVANE_CONFIG_KEYS(ORVANE_CONFIG_KEY_FIELD)
#undef ORVANE_CONFIG_KEY_FIELD
}

// For the documentation: the value's type ("unsigned integer"), the bounds ("above 0, below
// 180"; empty without bounds), the default as the JSON writer writes it, and the docstring of
// the Python property: "<path>: <description>. <type>, <bounds>; default <default>."
std::string key_type_text(const KeyInfo& key);
std::string key_bounds_text(const KeyInfo& key);
std::string key_default_text(const KeyInfo& key);
std::string key_doc(const KeyInfo& key);

}  // namespace orvane::config
