/* The flat C interface of the Halvex host library (liborvane.so).
 *
 * Objects are opaque pointers owned by the caller and released by their family's free
 * function. Failures return null, false, -1 (or -2 for a null argument where a function
 * distinguishes it) and are logged with the function's name as prefix. Null arguments never
 * crash. Buffers handed to C are released with free_buffer. A fatal error inside a function
 * ends the process rather than unwinding into the caller.
 *
 * Record and result types carry the names of the interface's tables (SdlRequest, SensorState,
 * TimeSyncState, SdlStatus, StreamTransport); records are passed by value where a function takes
 * the record and by pointer where it fills one in. The library exports exactly the functions
 * declared here. Some are extensions beyond the interface's tables, marked as such below:
 * halvex_client_last_error, halvex_client_receive_into, halvex_client_receive_points, the
 * ego-motion functions (halvex_client_get_ego_motion, halvex_client_copy_motion_points,
 * halvex_client_set_angular_velocity, orvane_ego_motion_estimate), the fleet family
 * (orvane_fleet_) and orvane_version. */
#ifndef ORVANE_ORVANE_H
#define ORVANE_ORVANE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ORVANE_API __attribute__((visibility("default")))
#else
#define ORVANE_API
#endif

/* Seen from C++, no function of this interface throws: a fatal error ends the process. */
#ifdef __cplusplus
#define ORVANE_NOEXCEPT noexcept
#else
#define ORVANE_NOEXCEPT
#endif

#ifdef __cplusplus
#define ORVANE_INT_ENUM : int
#else
#define ORVANE_INT_ENUM
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Logging ------------------------------------------------------------------------------ */

/* Installs the process-wide logger: one line per record on standard error, default level
 * info, overridden by the directives in the environment variable ORVANE_LOG (for example
 * "warn,halvex_receiver=debug"). Call it once, early; a later call logs a warning and leaves
 * the installed logger as it is. Nothing is logged before the first call. */
ORVANE_API void orvane_log_init_c(void) ORVANE_NOEXCEPT;

/* Extension: the library's version, "MAJOR.MINOR.PATCH"; a static text, never null. */
ORVANE_API const char* orvane_version(void) ORVANE_NOEXCEPT;

/* ---- Client configuration (halvex_config_) -------------------------------------------- */
/* A sensor client's configuration. Created with every default by halvex_config_new or read
 * from a JSON file by halvex_config_from_json; released with halvex_config_free. Setters change
 * one key each and do not validate: validation happens in halvex_config_from_json and when a
 * client is created from the configuration. Every function accepts a null configuration and
 * then does nothing. Texts are NUL-terminated UTF-8 and are copied; a null or non-UTF-8 text
 * leaves its key unchanged. Not thread-safe: one caller at a time per configuration. */
typedef struct HalvexConfig HalvexConfig;

/* StreamTransport: the value of halvex_config_set_stream_transport. Passed as an int; seen from
 * C++ the type is fixed to int so that any value a C caller passes stays a valid one. */
typedef enum StreamTransport ORVANE_INT_ENUM {
  /* The sensor sends its stream to the host that last sent it a command (the default). */
  HALVEX_STREAM_TRANSPORT_UNICAST = 0,
  /* The sensor sends its stream to receiver.multicast.group_addr; several clients can share it. */
  HALVEX_STREAM_TRANSPORT_MULTICAST = 1
} StreamTransport;

/* A configuration holding every default; never null. */
ORVANE_API HalvexConfig* halvex_config_new(void) ORVANE_NOEXCEPT;
/* Reads, parses and validates a JSON configuration file. Unknown or repeated keys are errors.
 * Returns null (and logs why) when path is null or not UTF-8, or the file cannot be read,
 * parsed or validated. */
ORVANE_API HalvexConfig* halvex_config_from_json(const char* path) ORVANE_NOEXCEPT;
/* Releases a configuration; null is ignored. */
ORVANE_API void halvex_config_free(HalvexConfig* config) ORVANE_NOEXCEPT;

/* receiver */
ORVANE_API void halvex_config_set_bind_addr(HalvexConfig* config, const char* addr) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_group_addr(HalvexConfig* config,
                                             const char* addr) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_interface_addr(HalvexConfig* config,
                                                 const char* addr) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_batch_size(HalvexConfig* config, size_t v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_recv_buffer_size(HalvexConfig* config, size_t v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_receiver_channel_capacity(HalvexConfig* config,
                                                            size_t v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_use_msg_timestamp(HalvexConfig* config, bool v) ORVANE_NOEXCEPT;
/* Senders the stream is taken from, comma-separated ("192.168.1.128", "10.0.0.5:5000",
 * "sensor" for the host of sdl.target_addr); others are dropped and counted. "" (the default):
 * any sender. */
ORVANE_API void halvex_config_set_accept_from(HalvexConfig* config,
                                              const char* senders) ORVANE_NOEXCEPT;

/* dsp and dsp.peak_combine */
ORVANE_API void halvex_config_set_vel_corr_factor(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
/* Sets the bandwidth override in Hz (there is no way to clear it here). */
ORVANE_API void halvex_config_set_bandwidth_hz(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_elevation_fov_deg(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_peak_combine_twin_only(HalvexConfig* config,
                                                         bool v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_peak_combine_cluster_min_size(HalvexConfig* config,
                                                                size_t v) ORVANE_NOEXCEPT;
/* 0.0 clears the static threshold (it is then derived per block); any other value sets it. */
ORVANE_API void halvex_config_set_peak_combine_beat_thresh_hz(HalvexConfig* config,
                                                              float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_peak_combine_beat_outlier_removal(HalvexConfig* config,
                                                                    bool v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_peak_combine_snr_pre_threshold_enabled(HalvexConfig* config,
                                                                         bool v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_peak_combine_snr_pre_threshold_max_db(HalvexConfig* config,
                                                                        float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_peak_combine_snr_pre_threshold_min_db(HalvexConfig* config,
                                                                        float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz(
    HalvexConfig* config, float v) ORVANE_NOEXCEPT;

/* rd_outlier */
ORVANE_API void halvex_config_set_rd_outlier_range_thresh_min_m(HalvexConfig* config,
                                                                float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_rd_outlier_range_thresh_max_m(HalvexConfig* config,
                                                                float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_rd_outlier_doppler_thresh_min_mps(HalvexConfig* config,
                                                                    float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_rd_outlier_doppler_thresh_max_mps(HalvexConfig* config,
                                                                    float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_rd_outlier_ref_range_m(HalvexConfig* config,
                                                         float v) ORVANE_NOEXCEPT;

/* bounds: each call sets that bound (there is no way to clear one here); angles in degrees */
ORVANE_API void halvex_config_set_range_min(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_range_max(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_doppler_min(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_doppler_max(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_azimuth_deg_min(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_azimuth_deg_max(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_elevation_deg_min(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_elevation_deg_max(HalvexConfig* config, float v) ORVANE_NOEXCEPT;

/* spatial_filter */
ORVANE_API void halvex_config_set_spatial_filter_enabled(HalvexConfig* config,
                                                         bool v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_spatial_min_valid_neighbors(HalvexConfig* config,
                                                              uint8_t v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_spatial_point_cluster_size(HalvexConfig* config,
                                                             uint8_t v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_spatial_support_threshold(HalvexConfig* config,
                                                            float v) ORVANE_NOEXCEPT;

/* elevation_interp */
ORVANE_API void halvex_config_set_interp_range_threshold(HalvexConfig* config,
                                                         float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_interp_doppler_threshold(HalvexConfig* config,
                                                           float v) ORVANE_NOEXCEPT;
/* Replaces the list with the first min(count, 128) indices; a null list leaves it unchanged.
 * A non-empty list switches elevation interpolation on. */
ORVANE_API void halvex_config_set_missing_elevations(HalvexConfig* config, const uint8_t* indices,
                                                     size_t count) ORVANE_NOEXCEPT;

/* frame_assembler: true keeps invalid points in frames (filter_invalid_points = !v) */
ORVANE_API void halvex_config_set_keep_invalid_points(HalvexConfig* config, bool v) ORVANE_NOEXCEPT;

/* motion: the ego-velocity estimate and static/moving labels of every frame taken */
ORVANE_API void halvex_config_set_motion_enabled(HalvexConfig* config, bool v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_motion_moving_threshold_mps(HalvexConfig* config,
                                                              float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_motion_min_points(HalvexConfig* config, size_t v) ORVANE_NOEXCEPT;

/* eval */
ORVANE_API void halvex_config_set_eval_mode(HalvexConfig* config, bool v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_report_dir(HalvexConfig* config, const char* dir) ORVANE_NOEXCEPT;

/* sdl: the sensor's command endpoint "ip:port", confirmation timeout, retries */
ORVANE_API void halvex_config_set_fpga_target_addr(HalvexConfig* config,
                                                   const char* addr) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_sdl_timeout_sec(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_sdl_max_retries(HalvexConfig* config, uint8_t v) ORVANE_NOEXCEPT;

/* An observer receives the stream but sends nothing to the sensor. */
ORVANE_API void halvex_config_set_observer_only(HalvexConfig* config, bool v) ORVANE_NOEXCEPT;
/* Any value other than the two StreamTransport values leaves the key unchanged and is logged as
 * a warning. */
ORVANE_API void halvex_config_set_stream_transport(HalvexConfig* config,
                                                   StreamTransport transport) ORVANE_NOEXCEPT;

/* pose: the sensor's position (m) and roll, pitch, yaw (degrees; about the fixed x, y, z axes
 * in that order, as ROS applies them) in the parent frame, and both frames' names. Frames keep
 * the sensor's coordinates; what publishes or merges them applies the pose. */
ORVANE_API void halvex_config_set_pose_x(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_pose_y(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_pose_z(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_pose_roll_deg(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_pose_pitch_deg(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_pose_yaw_deg(HalvexConfig* config, float v) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_frame_id(HalvexConfig* config, const char* name) ORVANE_NOEXCEPT;
ORVANE_API void halvex_config_set_parent_frame_id(HalvexConfig* config,
                                                  const char* name) ORVANE_NOEXCEPT;

/* ---- Sensor client (halvex_client_) ------------------------------------------------------ */
/* One sensor: receives its stream, turns it into OrvaneFrames and, unless the configuration
 * makes the client an observer, commands and monitors the sensor (SDL commands, time
 * synchronisation, comms health, push destination). Each client owns a runtime of one worker
 * thread (the stream's receiving, point arithmetic and frame publication run in sequence, so
 * several sensors each get a thread of their own); halvex_client_free stops everything and
 * joins that thread.
 * Functions taking a client return their failure value for a null client (without logging,
 * unless noted). start/stop/free and the blocking calls are made by one thread at a time; the
 * queries may be called from any thread.
 *
 * Signals: from halvex_client_start until halvex_client_stop (or free), the client takes over
 * SIGINT, SIGTERM, SIGHUP and SIGQUIT: such a signal no longer ends the process but stops the
 * client's work, and halvex_client_is_running turns false. A C program notices by polling
 * halvex_client_is_running (for example in its frame loop) and then cleans up with
 * halvex_client_free; the previous dispositions come back once the client is stopped.
 *
 * Failures while running: when the stream socket fails (anything but a passing EINTR, ENOBUFS
 * or ENOMEM, which are retried and counted), the client ends on its own: the cause is logged at
 * error level with its whole chain, halvex_client_is_running turns false, and
 * halvex_client_last_error gives the text. */
typedef struct HalvexClient HalvexClient;

/* SdlStatus: the result of the SDL functions, one of the HALVEX_SDL_STATUS_ values. */
typedef uint8_t SdlStatus;

/* SdlRequest: the sensor state to reach and its settings. Passed by value to the send
 * functions. ramp_length is written on output (sensor_state_to_sdl_command) and ignored on
 * input: the firmware fixes it at 16.384 us. */
typedef struct SdlRequest {
  uint8_t state; /* SdlState: 4 Standby ... 8 CoolDown; 6 Idle, 7 PointCloud */
  float hfov_deg;
  float hfov_center_deg;
  float frame_rate_fps;
  float ramp_bandwidth_ghz;
  uint8_t ramp_length; /* SdlRampLength: 1 = 8.192 us, 2 = 16.384 us */
} SdlRequest;

/* Values of SdlStatus. */
enum {
  HALVEX_SDL_STATUS_UNKNOWN = 0,
  HALVEX_SDL_STATUS_IDLE = 1,
  HALVEX_SDL_STATUS_PENDING = 2,
  HALVEX_SDL_STATUS_APPLIED = 3,
  HALVEX_SDL_STATUS_BAD_FOV_CENTER_COMBO = 4,
  HALVEX_SDL_STATUS_INVALID_PARAMETER = 5,
  HALVEX_SDL_STATUS_INVALID_STATE_TRANSITION = 6,
  HALVEX_SDL_STATUS_MISSING_CALIBRATION = 7,
  HALVEX_SDL_STATUS_UNABLE_TO_CALIBRATE = 8,
  HALVEX_SDL_STATUS_PARSE_ERROR = 9,
  HALVEX_SDL_STATUS_APPLICATION_ERROR = 10,
  HALVEX_SDL_STATUS_FOV_FPS_ERROR = 11,
  HALVEX_SDL_STATUS_COMMAND_BUILD_FAILED = 12,
  HALVEX_SDL_STATUS_PREVIOUS_COMMAND_PENDING = 13,
  HALVEX_SDL_STATUS_SEND_FAILED = 14,
  HALVEX_SDL_STATUS_TIMEOUT = 15,
  HALVEX_SDL_STATUS_MAX_RETRIES_EXCEEDED = 16,
  HALVEX_SDL_STATUS_STREAM_RESET = 17,
  HALVEX_SDL_STATUS_MESSAGE_READY_FOR_MCU = 18,
  HALVEX_SDL_STATUS_VALID_MESSAGE_PARSED = 19,
  HALVEX_SDL_STATUS_OBSERVER_ONLY = 20
};

/* Values of SdlState. */
enum {
  HALVEX_SDL_STATE_UNKNOWN = 0,
  HALVEX_SDL_STATE_ERROR_FAULT = 1,
  HALVEX_SDL_STATE_BOOT = 2,
  HALVEX_SDL_STATE_INITIALIZATION = 3,
  HALVEX_SDL_STATE_STANDBY = 4,
  HALVEX_SDL_STATE_WARM_UP = 5,
  HALVEX_SDL_STATE_IDLE = 6,
  HALVEX_SDL_STATE_POINT_CLOUD = 7,
  HALVEX_SDL_STATE_COOL_DOWN = 8
};

/* SensorState: the sensor state of the latest heartbeat in physical units, with its member
 * records. See halvex_client_get_sensor_state for what it holds before the first heartbeat. */
typedef struct SdlDeviceState {
  uint8_t state;        /* SdlState */
  uint8_t sdl_status;   /* SdlStatus of the last SDL message the sensor processed */
  float frame_rate;     /* frames per second (900 lines per second in linescan) */
  float hfov;           /* degrees */
  float hfov_center;    /* degrees */
  float ramp_bandwidth; /* GHz */
  uint8_t ramp_length;  /* SdlRampLength */
} SdlDeviceState;

typedef struct HealthState {
  uint64_t error_word;
  uint32_t hardware_health;
  uint8_t power_health;
  float velda_board_temp_c;
  float norix_board_temp_c;
  float pic_temp_c;
  float soa_temp_c;
  float adc_temp_c;
  float fpga_temp_c;
  uint16_t max_switch_resistance;
  uint16_t min_switch_resistance;
  uint16_t lo_power_mon;
} HealthState;

typedef struct CounterState {
  uint64_t total_frame_count;
  uint64_t total_ramp_count;
  uint32_t total_drops_count;
  bool any_drops_sticky;
  uint32_t mcu_cycles_counter;
} CounterState;

typedef struct DeviceInfo {
  uint32_t serial_number;
  uint8_t product_id;
  uint8_t fpga_version_major;
  uint8_t fpga_version_minor;
  uint8_t fpga_version_patch;
  uint8_t mcu_version_major;
  uint8_t mcu_version_minor;
  uint8_t mcu_version_patch;
} DeviceInfo;

typedef struct CalibrationState {
  int16_t encoder_azimuth_offset;
  float doppler_calibration_mirror_bias;
  float doppler_calibration_mirror_offset;
  float chirp_bandwidth_hz;
  float datum_delta_x_m;
  float datum_delta_y_m;
  float datum_delta_z_m;
  float encoder_eccentricity_coeffs[6];
  float reflectance_poly_coeffs[4];
  float reflectance_channel_scales[7];
} CalibrationState;

typedef struct DspHeaderState {
  int64_t timestamp_seconds;
  int32_t timestamp_nanoseconds;
  uint8_t frame_start_toggle; /* 0 CW, 1 CCW */
} DspHeaderState;

typedef struct SensorState {
  SdlDeviceState sdl;
  HealthState health;
  CounterState counters;
  DeviceInfo device;
  CalibrationState calibration;
  DspHeaderState dsp_header;
  uint32_t peaks_per_frame;      /* peaks to expect per frame at these settings */
  uint64_t last_heartbeat_frame; /* the sensor's frame count in that heartbeat; 0 before the
                                    first heartbeat */
} SensorState;

/* Values of TimeSyncState.quality (SyncQuality). */
enum {
  HALVEX_SYNC_QUALITY_UNSYNCED = 0, /* no measurement, or the last is older than 5 s */
  HALVEX_SYNC_QUALITY_POOR = 1,     /* |offset| > 1 ms */
  HALVEX_SYNC_QUALITY_FAIR = 2,     /* up to 1 ms */
  HALVEX_SYNC_QUALITY_GOOD = 3,     /* up to 100 us */
  HALVEX_SYNC_QUALITY_EXCELLENT = 4 /* up to 1 us */
};

/* TimeSyncState: how well the sensor's clock follows the host's. */
typedef struct TimeSyncState {
  uint8_t quality; /* HALVEX_SYNC_QUALITY_ */
  bool valid;      /* a fresh measurement exists */
  int64_t offset_ns;
  int64_t round_trip_ns;
  int64_t jitter_ns;
  uint32_t sample_count;
  uint64_t age_ms; /* since the last measurement; UINT64_MAX: never */
} TimeSyncState;

/* A client on a copy of config (the caller still owns and frees config), or null: a null
 * config or a configuration that does not validate (the reason is logged). */
ORVANE_API HalvexClient* halvex_client_new(const HalvexConfig* config) ORVANE_NOEXCEPT;
/* Extension of the client family: a client whose stream comes from a capture of the sensor's
 * stream (a pcapng or pcap file, such as `orvane capture` writes) instead of a sensor. Each
 * start replays the file through the same receiver handling and pipeline, as an observer
 * (nothing is sent anywhere). rate: 0 as fast as possible (the replay waits for the pipeline,
 * nothing is dropped before the caller's frame buffer), 1 at the capture's own pace, 2 twice as
 * fast; loop: start over at the end; restamp: stamp frames with the host clock instead of the
 * times they had. Null for a null config or path, a path that is not UTF-8, a file that cannot
 * be opened or is not a capture, or a configuration that does not validate (logged). Every other
 * client function applies; halvex_client_source_finished tells when the capture has ended. */
ORVANE_API HalvexClient* halvex_client_new_from_capture(const HalvexConfig* config,
                                                        const char* path, double rate, bool loop,
                                                        bool restamp) ORVANE_NOEXCEPT;
/* True once a client made by halvex_client_new_from_capture has replayed its capture to the end
 * and published its last frame; false for any other client, before, and for null. */
ORVANE_API bool halvex_client_source_finished(const HalvexClient* client) ORVANE_NOEXCEPT;
/* Stops the client, logs its frame statistics and releases it; null is ignored. */
ORVANE_API void halvex_client_free(HalvexClient* client) ORVANE_NOEXCEPT;
/* Opens the stream socket and starts the pipeline (and, unless observer-only, the sensor
 * control tasks). False on failure, logged with its whole cause chain: for example "Client is
 * already running", or a bind or multicast-join failure naming the address and the
 * configuration key to change. From here on the client handles SIGINT, SIGTERM, SIGHUP and
 * SIGQUIT (see above). Frame subscriptions stay across a stop and a new start. */
ORVANE_API bool halvex_client_start(HalvexClient* client) ORVANE_NOEXCEPT;
/* Stops everything start started; the client may be started again. Null is ignored. */
ORVANE_API void halvex_client_stop(HalvexClient* client) ORVANE_NOEXCEPT;
/* True when started, not stopped, not ended by a stream failure (halvex_client_last_error),
 * and no termination signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) has arrived since. */
ORVANE_API bool halvex_client_is_running(const HalvexClient* client) ORVANE_NOEXCEPT;
/* Takes the next frame (the client keeps up to 4 for the caller; newer frames are dropped and
 * counted while 4 wait) and writes it into buffer as one Cap'n Proto OrvaneFrame message in
 * standard stream framing. Returns its length; 0 when no frame is waiting (also before start:
 * frames flow once the client runs); -1 for a null client or buffer, or when the frame does not
 * fit (logged; that frame is lost). Never blocks. */
ORVANE_API int64_t halvex_client_copy_latest_into(HalvexClient* client, uint8_t* buffer,
                                                  size_t capacity) ORVANE_NOEXCEPT;
/* Copies the latest heartbeat's state into *out; false if either pointer is null.
 * Before the first heartbeat it copies the decoding of an empty heartbeat: every field 0 (state
 * 0 Unknown, peaks_per_frame 0, last_heartbeat_frame 0) except fpga_temp_c (-273.15, the
 * decoding of temperature code 0), reflectance_poly_coeffs (0, 0, 1, 0) and
 * reflectance_channel_scales (1.0 each). last_heartbeat_frame == 0 therefore means "no
 * heartbeat yet", with one exception: the heartbeat of a sensor's very first frame after power-on
 * carries frame count 0 too. halvex_client_wait_for_heartbeat is the exact test. */
ORVANE_API bool halvex_client_get_sensor_state(const HalvexClient* client,
                                               SensorState* out) ORVANE_NOEXCEPT;
/* Copies the time-synchronisation state into *out; false if either pointer is null. */
ORVANE_API bool halvex_client_get_time_sync_state(const HalvexClient* client,
                                                  TimeSyncState* out) ORVANE_NOEXCEPT;
/* Blocks until a heartbeat has been seen (true) or 10 s passed (false, logged). */
ORVANE_API bool halvex_client_wait_for_heartbeat(HalvexClient* client) ORVANE_NOEXCEPT;
/* Sends an SDL request without waiting; returns an SdlStatus: Pending when accepted (advance it
 * with halvex_client_poll_sdl), InvalidParameter for a state above 15, InvalidStateTransition
 * for a state outside 4 ... 8, CommandBuildFailed for settings that cannot be encoded,
 * ObserverOnly for an observer, SendFailed for a null client or a client not started. */
ORVANE_API SdlStatus halvex_client_send_sdl(HalvexClient* client,
                                            SdlRequest request) ORVANE_NOEXCEPT;
/* As halvex_client_send_sdl, then waits for the outcome (Applied on success); the client's SDL
 * timeout bounds the wait (a PointCloud request, carried out as Idle then PointCloud, up to
 * about twice that). */
ORVANE_API SdlStatus halvex_client_send_sdl_blocking(HalvexClient* client,
                                                     SdlRequest request) ORVANE_NOEXCEPT;
/* Advances a pending SDL request: Pending while waiting, the final status once resolved, Idle
 * when nothing is in flight or the client has no SDL manager, Pending during a background-noise
 * calibration, SendFailed for a null client. */
ORVANE_API SdlStatus halvex_client_poll_sdl(HalvexClient* client) ORVANE_NOEXCEPT;
/* Starts a CSV dump of the raw peaks into path (missing directories are created; an existing
 * file is never overwritten), from one frame boundary to another, on its own writer thread.
 * max_frames / max_peaks: 0 means no limit. add_timestamp inserts a time stamp into the file
 * name. False when the client is not running, a dump or a calibration is in progress, or the
 * file cannot be created (logged). */
ORVANE_API bool halvex_client_start_peak_dump(HalvexClient* client, const char* path,
                                              uint64_t max_frames, uint64_t max_peaks,
                                              bool add_timestamp) ORVANE_NOEXCEPT;
/* Asks the running dump to end at the next frame boundary; returns at once. */
ORVANE_API void halvex_client_stop_peak_dump(HalvexClient* client) ORVANE_NOEXCEPT;
/* True while a dump is being written. */
ORVANE_API bool halvex_client_is_peak_dumping(const HalvexClient* client) ORVANE_NOEXCEPT;
/* Drives the sensor to Idle and waits for it; false on failure (logged). */
ORVANE_API bool halvex_client_ensure_idle_for_calibration(HalvexClient* client) ORVANE_NOEXCEPT;
/* Writes the sensor's factory background-noise mask, then refines it (up to 5 iterations) from
 * captures taken while the sensor's window is covered: about 10-20 s per iteration, the sensor
 * cycling between Idle and PointCloud and ending in Idle. The sensor must be Idle; with
 * ensure_idle_first it is first driven there (as halvex_client_ensure_idle_for_calibration).
 * Blocks; false on failure (logged). */
ORVANE_API bool halvex_client_refine_background_noise(HalvexClient* client,
                                                      bool ensure_idle_first) ORVANE_NOEXCEPT;
/* Writes the library's factory background-noise mask for the sensor's model to the sensor.
 * These masks are modelled, not measured on sensors: they are a starting point, and a warning
 * saying so is logged. Follow with halvex_client_refine_background_noise, with the sensor's
 * window covered, to measure the sensor's own. Must start from Idle. Blocks; false on failure
 * (logged). */
ORVANE_API bool halvex_client_apply_default_background_noise(HalvexClient* client) ORVANE_NOEXCEPT;
/* Fills *request with the SDL request that reproduces the settings in *state (frame rate 900
 * for a linescan). 0 on success; 1 when a pointer is null or the state cannot be expressed. */
ORVANE_API int32_t sensor_state_to_sdl_command(const SensorState* state,
                                               SdlRequest* request) ORVANE_NOEXCEPT;

/* -- Extensions of the client family -- */

/* Why the client last failed: the error that ended it while running (a stream socket failure,
 * with its whole cause chain), or else the error of the latest failed halvex_client_start.
 * Writes the text, cut to capacity - 1 bytes and NUL-terminated, into buffer (nothing is
 * written when buffer is null or capacity 0) and returns the full text's length in bytes: 0
 * when there is no error (a successful start clears it), -1 for a null client. */
ORVANE_API int64_t halvex_client_last_error(const HalvexClient* client, char* buffer,
                                            size_t capacity) ORVANE_NOEXCEPT;
/* As halvex_client_copy_latest_into, but waits up to timeout_ms for a frame when none is
 * waiting (blocks the calling thread). Returns the frame's length; 0 when the time ran out;
 * -1 for a null client or buffer, a frame that does not fit (logged; the frame is lost), or a
 * client that is not running and has no frame waiting (halvex_client_last_error says why, if
 * it failed). */
ORVANE_API int64_t halvex_client_receive_into(HalvexClient* client, uint8_t* buffer,
                                              size_t capacity, uint32_t timeout_ms) ORVANE_NOEXCEPT;

/* Ego motion (extension of the client family). With motion.enabled (the default), the client
 * estimates, for every frame the caller takes (halvex_client_copy_latest_into,
 * halvex_client_receive_into), the sensor's own linear velocity over ground from the radial
 * velocities of the frame's valid points, and labels each point static or moving. The frame
 * itself is unchanged; the results sit beside it until the next frame is taken.
 *
 * Sign conventions: a point's radial_vel is the rate of change of its range (positive when it
 * recedes). A static point at direction d seen from a sensor moving with velocity v measures
 * -d . v. Its velocity over ground is radial_vel + d . v (with an angular velocity w given,
 * d + t w x d in place of d, t the point's time since the frame's time stamp): the point's own
 * speed along its line of sight, positive away from the sensor, 0 for a static point. Rotation
 * alone changes no range, so it cannot be seen in one frame's Doppler; an IMU's rate
 * (halvex_client_set_angular_velocity) lets the estimate account for the turn of the sensor
 * frame during the frame. velocity is the sensor's velocity at the frame's time stamp, in the
 * sensor frame (x forward, y left, z up), m/s. */
typedef struct EgoMotion {
  uint8_t status;              /* ORVANE_EGO_MOTION_: VALID, or why there is no estimate */
  bool angular_velocity_used;  /* an angular velocity was given for this frame */
  uint32_t frame_index;        /* of the frame the result belongs to */
  uint32_t points;             /* points in that frame: the length of the per-point arrays */
  uint32_t points_used;        /* valid points with a usable direction */
  uint32_t inliers;            /* points consistent with the estimate */
  double inlier_share;         /* inliers / points_used */
  double velocity[3];          /* m/s; NaN unless VALID */
  double covariance[9];        /* row-major, (m/s)^2; NaN unless VALID */
  double residual_rms;         /* of the inliers' radial velocities, m/s */
  double reciprocal_condition; /* of the directions' normal matrix, 0 ... 1 (small: degenerate) */
} EgoMotion;

/* Values of EgoMotion.status. */
enum {
  ORVANE_EGO_MOTION_VALID = 0,
  ORVANE_EGO_MOTION_TOO_FEW_POINTS = 1, /* fewer valid points or inliers than motion.min_points */
  ORVANE_EGO_MOTION_DEGENERATE = 2,     /* directions too narrow to fix all three axes */
  ORVANE_EGO_MOTION_NO_CONSENSUS = 3    /* no velocity explains enough of the points */
};

/* Values of the per-point motion labels: MOVING when |velocity over ground| is at least
 * motion.moving_threshold_mps plus three standard deviations of the ego velocity along the
 * point's direction, STATIC when below the threshold minus them, UNKNOWN in between, for invalid
 * points and when the frame has no estimate. */
enum { ORVANE_MOTION_UNKNOWN = 0, ORVANE_MOTION_STATIC = 1, ORVANE_MOTION_MOVING = 2 };

/* Copies the ego motion of the last frame taken into *out. False for a null pointer, with
 * motion.enabled off, or before the first frame is taken. Any thread. */
ORVANE_API bool halvex_client_get_ego_motion(const HalvexClient* client,
                                             EgoMotion* out) ORVANE_NOEXCEPT;
/* Fills, for the last frame taken, velocity_over_ground (m/s, NaN where not estimated) and
 * labels (ORVANE_MOTION_ values), one entry per point in frame order, up to capacity entries
 * each; either array may be null. Returns the frame's number of points (more than capacity: the
 * arrays hold its first capacity points); -1 for a null client, motion off or no frame taken. */
ORVANE_API int64_t halvex_client_copy_motion_points(const HalvexClient* client,
                                                    float* velocity_over_ground, uint8_t* labels,
                                                    size_t capacity) ORVANE_NOEXCEPT;
/* Sets the angular velocity (rad/s, sensor frame: three values x, y, z, e.g. from an IMU) used
 * for every frame taken from now on; null clears it (no rotation assumed). False for a null
 * client or a value that is not finite (nothing changes then). */
ORVANE_API bool halvex_client_set_angular_velocity(HalvexClient* client,
                                                   const double* rad_per_s) ORVANE_NOEXCEPT;
/* The same estimate for any frame: one Cap'n Proto OrvaneFrame message in standard stream
 * framing (as halvex_client_copy_latest_into, orvane_playback_ and recordings hand them out),
 * with the motion settings of config (null: the defaults; motion.enabled is ignored) and an
 * optional angular velocity (null: none). Fills *out and the arrays as the two functions above
 * (either array may be null). Returns the frame's number of points, or -1 for a null buffer or
 * out, a buffer that is not a frame (logged), or a config whose motion settings do not validate
 * (logged). */
ORVANE_API int64_t orvane_ego_motion_estimate(const uint8_t* frame, size_t length,
                                              const HalvexConfig* config, const double* rad_per_s,
                                              EgoMotion* out, float* velocity_over_ground,
                                              uint8_t* labels, size_t capacity) ORVANE_NOEXCEPT;

/* Extension: one point as halvex_client_receive_points and orvane_fleet_receive_points hand it
 * out (32 bytes, the field order of a PointCloud2 with a sensor field). */
typedef struct OrvanePoint {
  float x, y, z;           /* metres: the sensor's coordinates, or the parent frame's */
  float intensity;         /* calibrated reflectance */
  float radial_velocity;   /* m/s along the measuring sensor's ray */
  float snr;               /* linear */
  uint32_t time_offset_ns; /* after the frame's (or merged cloud's) stamp */
  uint16_t sensor;         /* the fleet's index of the measuring sensor; 0 for a client's frame */
  uint16_t drop_reason;    /* DropReason: 1 valid; merged clouds hold valid points only */
} OrvanePoint;

/* Extension: what a frame or merged cloud handed out as points holds besides them. */
typedef struct OrvanePointsInfo {
  uint64_t point_count;     /* points in the frame or cloud (also when they did not fit) */
  int64_t stamp_ns;         /* its stamp, ns since the Unix epoch */
  uint64_t sequence;        /* a client's frame: its frame_index; a merged cloud: its number */
  uint32_t sensors_present; /* sensors with a frame in it (1 for a client's frame) */
  int64_t latency_ns;       /* a merged cloud: from the last frame's arrival to the cloud built */
} OrvanePointsInfo;

/* Extension of the client family: takes the next frame as halvex_client_receive_into does
 * (waiting up to timeout_ms) and writes its points, every one in the frame's order, into points
 * (capacity entries): with parent_frame, in the parent frame (the configuration's pose applied);
 * otherwise in the sensor's coordinates, as frames keep them. info, when not null, is filled in
 * for the frame. Returns the number of points written; 0 when the time ran out; -1 for a null
 * client or points, a client that is not running and has no frame waiting, or a frame larger
 * than capacity (logged; the frame is kept for the next call: info->point_count says how many
 * entries it needs). */
ORVANE_API int64_t halvex_client_receive_points(HalvexClient* client, OrvanePoint* points,
                                                size_t capacity, bool parent_frame,
                                                uint32_t timeout_ms,
                                                OrvanePointsInfo* info) ORVANE_NOEXCEPT;

/* ---- Several sensors, one picture (orvane_fleet_; extension) ---------------------------- */
/* One client per configuration, all on one runtime (one worker thread per four sensors), and
 * their frames merged into clouds in the common parent frame: each sensor's pose applied, the
 * frames whose stamps lie within one frame period together, each point marked with the index of
 * its sensor (the order of the configurations). A cloud waits for a late or silent sensor at most
 * merge_wait_ms after the first frame of its set arrived, then goes out without it (counted).
 * Merged clouds wait for the caller in a queue of 4; a cloud that meets a full queue is dropped
 * and counted. The configurations must name one parent_frame_id and different frame_ids. One
 * thread at a time; every function accepts a null fleet and returns its failure value. */
typedef struct OrvaneFleet OrvaneFleet;

/* Per sensor, since the fleet was made. */
typedef struct OrvaneFleetSensorStats {
  uint64_t frames_merged;
  uint64_t frames_late;    /* arrived after their set had gone out */
  uint64_t frames_dropped; /* a second frame of one moment, or the merge fell behind */
  uint64_t merges_without; /* merged clouds that went out without this sensor */
  bool running;
} OrvaneFleetSensorStats;

/* One sensor's part of the last merged cloud handed out. */
typedef struct OrvaneMergedSource {
  bool present;
  uint32_t frame_index;
  int64_t stamp_ns;
  uint32_t first_point; /* its points are [first_point, first_point + point_count) */
  uint32_t point_count;
} OrvaneMergedSource;

/* A fleet of `count` clients (1 to 64) on copies of configs[0 .. count-1] (the caller still
 * owns them). merge_wait_ms 0: 1.5 frame periods. Null for a null or empty list, a null entry,
 * a configuration that does not validate, shared frame_ids or different parent frames
 * (logged). */
ORVANE_API OrvaneFleet* orvane_fleet_new(const HalvexConfig* const* configs, size_t count,
                                         uint32_t merge_wait_ms) ORVANE_NOEXCEPT;
/* Stops every client and releases the fleet; null is ignored. */
ORVANE_API void orvane_fleet_free(OrvaneFleet* fleet) ORVANE_NOEXCEPT;
/* Starts every client (as halvex_client_start; signals likewise), waits up to 10 s for each
 * one's first heartbeat, and commands PointCloud to every one that is not an observer and not
 * there already. False on failure (logged), with every client stopped again. */
ORVANE_API bool orvane_fleet_start(OrvaneFleet* fleet) ORVANE_NOEXCEPT;
/* Stops every client; the fleet may be started again. */
ORVANE_API void orvane_fleet_stop(OrvaneFleet* fleet) ORVANE_NOEXCEPT;
/* The number of sensors; 0 for null. */
ORVANE_API size_t orvane_fleet_sensor_count(const OrvaneFleet* fleet) ORVANE_NOEXCEPT;
/* Takes the next merged cloud, waiting up to timeout_ms, and writes its points into points
 * (capacity entries). Returns the number written; 0 when the time ran out; -1 for a null fleet
 * or points, or a cloud larger than capacity (logged; it is kept for the next call:
 * info->point_count says how many entries it needs). info, when not null, is filled in. */
ORVANE_API int64_t orvane_fleet_receive_points(OrvaneFleet* fleet, OrvanePoint* points,
                                               size_t capacity, uint32_t timeout_ms,
                                               OrvanePointsInfo* info) ORVANE_NOEXCEPT;
/* Writes the per-sensor parts of the last cloud orvane_fleet_receive_points handed out into
 * sources (up to capacity, in sensor order) and returns the sensor count; 0 before the first
 * cloud or for null arguments. */
ORVANE_API size_t orvane_fleet_last_sources(const OrvaneFleet* fleet, OrvaneMergedSource* sources,
                                            size_t capacity) ORVANE_NOEXCEPT;
/* Copies sensor `index`'s counters into *out; false for a null argument or an index out of
 * range. */
ORVANE_API bool orvane_fleet_sensor_stats(const OrvaneFleet* fleet, size_t index,
                                          OrvaneFleetSensorStats* out) ORVANE_NOEXCEPT;
/* Merged clouds dropped because the caller's queue was full; 0 for null. */
ORVANE_API uint64_t orvane_fleet_clouds_dropped(const OrvaneFleet* fleet) ORVANE_NOEXCEPT;

/* ---- Frame recording (orvane_recorder_) ------------------------------------------------- */
/* Writes frames to data log files (.bin or .orvn), splitting into several files at per-file
 * limits and refusing frames at total limits. Single-threaded: one caller at a time. Files are
 * never overwritten: creation fails if the output name exists. */
typedef struct OrvaneRecorder OrvaneRecorder;

/* Creates a recorder and its first file. Every limit of 0 means "no limit"; the sizes are in
 * megabytes of 1,048,576 bytes; buffer_size_mb (1 to 64) bounds the largest frame message.
 * Returns null if output_path is null or not UTF-8, or the configuration is invalid (each
 * broken rule is logged), or the file cannot be created. Release with orvane_recorder_finalize. */
ORVANE_API OrvaneRecorder* orvane_recorder_create(
    const char* output_path, bool timestamp_filename, uint32_t frames_per_file,
    uint64_t duration_per_file, uint64_t size_per_file_mb, uint32_t max_total_frames,
    uint64_t max_total_duration, uint64_t max_total_size_mb,
    uint64_t buffer_size_mb) ORVANE_NOEXCEPT;

/* Records one serialised OrvaneFrame message (standard Cap'n Proto stream framing) of `len`
 * bytes. `recorder` is the address of the caller's handle variable. Returns 0 recorded, 1
 * recorded in a new file (split), 2 stop: a total limit is reached (the frame may or may not
 * have been written; further calls keep returning 2), -1 if the bytes do not parse or recording
 * failed, -2 if `recorder`, the handle or `data` is null. */
ORVANE_API int32_t orvane_recorder_record_frame(OrvaneRecorder* const* recorder,
                                                const uint8_t* data, size_t len) ORVANE_NOEXCEPT;

/* Flushes and closes the open file and frees the recorder. Returns 1 on success, 0 if closing
 * failed (the recorder is freed anyway), -1 if `recorder` is null. */
ORVANE_API int32_t orvane_recorder_finalize(OrvaneRecorder* recorder) ORVANE_NOEXCEPT;

/* Total frames recorded in all files, or -1 if `recorder` or the handle is null. */
ORVANE_API int32_t orvane_recorder_frames_recorded(OrvaneRecorder* const* recorder) ORVANE_NOEXCEPT;

/* Number of files created so far, or -1 if `recorder` or the handle is null. */
ORVANE_API int32_t orvane_recorder_split_count(OrvaneRecorder* const* recorder) ORVANE_NOEXCEPT;

/* ---- Frame playback (orvane_playback_) -------------------------------------------------- */
/* Reads data log files frame by frame. Single-threaded: one caller at a time. Every function
 * but create and free takes the address of the caller's handle variable. No pacing, no
 * looping: at end of file, rewind with orvane_playback_reset to play again. */
typedef struct OrvanePlayback OrvanePlayback;

/* A playback object with no file open. With filter_points, points whose drop_reason is not
 * Success (1) are removed from each frame as it is read. Null only if memory runs out. */
ORVANE_API OrvanePlayback* orvane_playback_create(bool filter_points) ORVANE_NOEXCEPT;

/* Frees the object; null is ignored. */
ORVANE_API void orvane_playback_free(OrvanePlayback* playback) ORVANE_NOEXCEPT;

/* Opens `path` and checks its prefix and header, replacing the open file. Returns false if
 * `path` is null or not UTF-8, the handle is null, or opening failed (the previous file then
 * stays open). */
ORVANE_API bool orvane_playback_open_file(OrvanePlayback* const* playback,
                                          const char* path) ORVANE_NOEXCEPT;

/* True if a file is open; false otherwise or for a null handle. */
ORVANE_API bool orvane_playback_is_file_open(OrvanePlayback* const* playback) ORVANE_NOEXCEPT;

/* Reads the next frame. Returns 1 a frame was read, 0 end of file, -1 any other read error
 * (logged; includes frames of another message type and damaged records), -2 null handle. */
ORVANE_API int32_t orvane_playback_next_frame(OrvanePlayback* const* playback) ORVANE_NOEXCEPT;

/* Serialises the current frame (standard Cap'n Proto stream framing) into `buffer` of
 * `capacity` bytes. Returns the number of bytes written, 0 if it does not fit or serialising
 * failed (nothing is written), -1 for a null handle or a null buffer. */
ORVANE_API int64_t orvane_playback_current_frame(OrvanePlayback* const* playback, uint8_t* buffer,
                                                 size_t capacity) ORVANE_NOEXCEPT;

/* Writes frames read - 1 (0 when nothing was read yet) to *index and returns true; false if a
 * pointer or the handle is null. */
ORVANE_API bool orvane_playback_current_frame_index(OrvanePlayback* const* playback,
                                                    uint64_t* index) ORVANE_NOEXCEPT;

/* Writes the current frame's time stamp in nanoseconds since the Unix epoch (seconds *
 * 1,000,000,000 + nanoseconds, from the frame's record header) to *timestamp_ns and returns
 * true; false if a pointer or the handle is null. */
ORVANE_API bool orvane_playback_current_frame_timestamp(OrvanePlayback* const* playback,
                                                        uint64_t* timestamp_ns) ORVANE_NOEXCEPT;

/* Rewinds to the first frame. Returns false if no file is open, seeking failed, or the handle
 * is null. */
ORVANE_API bool orvane_playback_reset(OrvanePlayback* const* playback) ORVANE_NOEXCEPT;

/* ---- UDP sender and receiver ------------------------------------------------------------ */
/* A generic UDP receiver and sender for applications that move their own datagrams. Addresses
 * are text: "ip:port" (or "host:port" for unicast) for bind and target addresses, "group:port"
 * for a multicast sender's destination, a bare IPv4 address for a group to join and for the
 * local interface ("0.0.0.0" lets the system choose). A handle is used by one thread at a
 * time. Constructors return null on a null or non-UTF-8 text, a bad address, or a failed bind
 * or group join; the cause is logged. */
typedef struct OrvaneUdpReceiver OrvaneUdpReceiver;
typedef struct OrvaneUdpSender OrvaneUdpSender;

/* One datagram returned by receive_c. On success, data holds len bytes owned by the caller
 * (release with free_buffer); an empty datagram has len 0 and a data pointer that must not be
 * freed (free_buffer ignores it). On failure data is null, len 0 and success false. */
typedef struct OrvaneReceivedDatagram {
  uint8_t* data;
  size_t len;
  bool success;
} OrvaneReceivedDatagram;

/* Binds a receiver to bind_addr. */
ORVANE_API OrvaneUdpReceiver* new_unicast_receiver_c(const char* bind_addr) ORVANE_NOEXCEPT;
/* Binds bind_addr with address and port reuse (several receivers may share the port), asks
 * for a 2 MiB kernel receive buffer and joins group_addr on interface_addr (all IPv4). */
ORVANE_API OrvaneUdpReceiver* new_multicast_receiver_c(const char* bind_addr,
                                                       const char* group_addr,
                                                       const char* interface_addr) ORVANE_NOEXCEPT;
/* Blocks the calling thread until one datagram arrives (no time-out) and returns a copy of it
 * (up to 65,535 bytes, so any UDP payload arrives whole). A null receiver or a receive error
 * returns the failure record. */
ORVANE_API OrvaneReceivedDatagram receive_c(OrvaneUdpReceiver* receiver) ORVANE_NOEXCEPT;
/* Releases a buffer returned by receive_c; does nothing if data is null or len is 0. */
ORVANE_API void free_buffer(uint8_t* data, size_t len) ORVANE_NOEXCEPT;
/* Leaves the multicast group if any, closes the socket and frees the receiver; null is
 * ignored. */
ORVANE_API void free_receiver(OrvaneUdpReceiver* receiver) ORVANE_NOEXCEPT;

/* Binds bind_addr and sends to target_addr. */
ORVANE_API OrvaneUdpSender* new_unicast_sender_c(const char* bind_addr,
                                                 const char* target_addr) ORVANE_NOEXCEPT;
/* Binds bind_addr (IPv4 "ip:port") and sends to group_addr ("group:port", IPv4) with the given
 * multicast time-to-live (0 means 5; at most 255). A specific bind address also selects the
 * outgoing interface: bind "127.0.0.1:0" to keep the datagrams on loopback. */
ORVANE_API OrvaneUdpSender* new_multicast_sender_c(const char* bind_addr, const char* group_addr,
                                                   uint32_t ttl) ORVANE_NOEXCEPT;
/* Sends len bytes from data as one datagram through *sender. Returns true when it was handed
 * to the network (a unicast send to a port nobody listens on counts as sent), false on error
 * or if sender or *sender is null (or data is null with len > 0). */
ORVANE_API bool send_c(OrvaneUdpSender* const* sender, const uint8_t* data,
                       size_t len) ORVANE_NOEXCEPT;
/* Closes the socket and frees the sender; null is ignored. */
ORVANE_API void free_sender(OrvaneUdpSender* sender) ORVANE_NOEXCEPT;

/* ---- Point-stream client ---------------------------------------------------------------- */
/* Receives a point-stream device's point groups (one Cap'n Proto PointGroup of 32 points per
 * datagram), optionally marks single-point noise (drop_reason 16), gathers the groups of each
 * frame into an OrvaneFrame and keeps the newest completed frame for the caller to take. The
 * first frame of the stream is partial and never published, so the first calls return nothing.
 * Each client runs on its own runtime (one worker thread per processor core): a constructor
 * returns both, and free_points_client releases both. Addresses are text as for the UDP
 * receiver. A client is polled by one thread at a time. */
typedef struct OrvanePointsClient OrvanePointsClient;
typedef struct OrvanePointsRuntime OrvanePointsRuntime;

/* A client and its runtime, returned by value; both null on failure (a null or non-UTF-8 text,
 * a bad address, an address in use, a failed group join or no runtime; the cause is logged). */
typedef struct OrvanePointsClientPair {
  OrvanePointsClient* client;
  OrvanePointsRuntime* runtime;
} OrvanePointsClientPair;

/* Joins group_addr on interface_addr (IPv4; "0.0.0.0" lets the system choose) with bind_addr
 * bound with address and port reuse. filter_points leaves every point whose drop_reason is not
 * 1 (valid) out of frames. disable_spn turns the single-point noise filter off; do not set it
 * with Halvex Dev Kit (Tarnwick) units. */
ORVANE_API OrvanePointsClientPair new_multicast_points_client_c(const char* bind_addr,
                                                                const char* group_addr,
                                                                const char* interface_addr,
                                                                bool filter_points,
                                                                bool disable_spn) ORVANE_NOEXCEPT;
/* As new_multicast_points_client_c, receiving on a unicast socket bound to bind_addr. */
ORVANE_API OrvanePointsClientPair new_unicast_points_client_c(const char* bind_addr,
                                                              bool filter_points,
                                                              bool disable_spn) ORVANE_NOEXCEPT;
/* Writes the newest frame not taken yet into buffer (capacity bytes) as one Cap'n Proto
 * OrvaneFrame message in standard stream framing and returns its length. Returns 0 when there
 * is no new frame, or when it does not fit (a warning is logged and the frame stays available
 * for a later call with a larger buffer); -1 when client or *client is null. Never blocks. */
ORVANE_API int64_t move_latest_into_c(OrvanePointsClient* const* client, uint8_t* buffer,
                                      size_t capacity) ORVANE_NOEXCEPT;
/* Stops the client's receiver task and frees the client, then the runtime; either may be null.
 * Free both with one call (client first is what this does); a runtime freed on its own stays
 * alive until its client is freed too. */
ORVANE_API void free_points_client(OrvanePointsClient* client,
                                   OrvanePointsRuntime* runtime) ORVANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_ORVANE_H */
