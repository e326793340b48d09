/* Every function of liborvane.so's C interface, called from a C11 program that sees only the
 * public header and the shared library, against the emulators on loopback:
 *
 *   c_interface_e2e <halvex-sim> <pointstream-sim> <work dir> [emulator rate]
 *
 * The emulator streams at the given fraction of real time (1 by default; less where this
 * program runs emulated itself and cannot keep up with the sensor's real rate).
 *
 * 1. Configuration: every setter, a JSON file, the failure values.
 * 2. The sensor client against halvex-sim with an IPv6 command address ([::1]): subscribed
 *    before start, SDL requests passed by value (PointCloud reaches Applied over IPv6), frames
 *    copied out and recorded, the queries, a one-frame peak dump, the calibration refusals.
 *    Then a socket failure injected into the client's stream socket: the client must stop
 *    running within 200 ms and say why.
 * 3. Recording and playback of the frames taken in 2.
 * 4. The UDP sender and receiver, unicast and multicast (interface 127.0.0.1).
 * 5. The point-stream client against pointstream-sim, unicast.
 * Exits 0 when every check passed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "c_check.h"
#include "orvane/orvane.h"

/* The emulator's rate as a fraction of real time. */
static const char* emulator_rate = "1";

/* A UDP port on the loopback address of `family` that is free right now. */
static int free_udp_port(int family) {
  /* The port stays zero from the memset, so the kernel picks an unused one at bind. The socket is
     closed before the number is returned, so nothing holds the port until the caller, or a process
     it starts, binds it. */
  int fd = socket(family, SOCK_DGRAM, 0);
  struct sockaddr_storage addr;
  socklen_t len = family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  memset(&addr, 0, sizeof addr);
  if (family == AF_INET6) {
    struct sockaddr_in6* a = (struct sockaddr_in6*)&addr;
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
  } else {
    struct sockaddr_in* a = (struct sockaddr_in*)&addr;
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  /* On success getsockname overwrites addr with the bound address, and that is where the port
     returned below comes from. */
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, len) != 0 ||
      getsockname(fd, (struct sockaddr*)&addr, &len) != 0) {
    perror("free_udp_port");
    /* Without a port no later check means anything, so the program ends with 2, which sets it
       apart from the 1 that main returns for failed checks. */
    exit(2);
  }
  close(fd);
  return family == AF_INET6 ? ntohs(((struct sockaddr_in6*)&addr)->sin6_port)
                            : ntohs(((struct sockaddr_in*)&addr)->sin_port);
}

/* argv[0] must be a path, since execv does not search PATH, and the list must end with NULL. The
   caller has to pass the returned pid to stop_process, which also reaps the child. */
static pid_t spawn(const char* const* argv) {
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], (char* const*)argv);
    perror("execv");
    /* Reached only if execv failed. _exit skips the atexit handlers and the stdio buffers that the
       child copied from this process, so nothing runs or prints twice. */
    _exit(127);
  }
  return pid;
}

/* Sends SIGTERM and waits without a time limit of its own. The result is true only if the child
   exits by itself with status 0, so a child that the signal kills counts as a failure. */
static int stop_process(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* The descriptor of this process's UDP socket bound to 127.0.0.1:port, or -1. */
static int socket_bound_to(int port) {
  /* The client library runs inside this process, so its sockets can be found by trying descriptor
     numbers. 0 to 2 are the standard streams. Numbers that are closed or belong to files make
     getsockname fail and are passed over. */
  for (int fd = 3; fd < 1024; ++fd) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd, (struct sockaddr*)&addr, &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port) {
      /* TCP and UDP ports are counted separately, so a TCP socket may have the same number. The
         type check keeps it from being taken for the stream socket. */
      int type = 0;
      socklen_t type_len = sizeof type;
      if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_DGRAM) {
        return fd;
      }
    }
  }
  return -1;
}

/* Makes the next read of `fd` fail with ECONNREFUSED, as a real socket error: with IP_RECVERR
 * the socket keeps the ICMP "port unreachable" that a datagram to a closed loopback port brings
 * back, and its next read reports it. */
static int inject_socket_error(int fd) {
  /* Returns 1 once the datagram has left and 0 if the option or the send fails. The error itself
     turns up later, in whoever reads fd next. */
  int on = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) return 0;
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  /* free_udp_port has already closed its socket, so nobody listens on the port it returns and the
     datagram is answered with "port unreachable". */
  to.sin_port = htons((uint16_t)free_udp_port(AF_INET));
  return sendto(fd, "x", 1, 0, (struct sockaddr*)&to, sizeof to) == 1;
}

/* ---- 1. Configuration ------------------------------------------------------------------- */

static void every_setter(HalvexConfig* config) {
  static const uint8_t missing[] = {3};
  /* No value is read back here: the section passes if every call returns, for a null configuration
     as well as for a real one. A new setter in the public header belongs in this list. */
  halvex_config_set_bind_addr(config, "127.0.0.1:0");
  halvex_config_set_group_addr(config, "239.255.48.84");
  halvex_config_set_interface_addr(config, "127.0.0.1");
  halvex_config_set_batch_size(config, 32);
  halvex_config_set_recv_buffer_size(config, 2048);
  halvex_config_set_receiver_channel_capacity(config, 256);
  halvex_config_set_use_msg_timestamp(config, false);
  halvex_config_set_vel_corr_factor(config, 1.0f);
  halvex_config_set_bandwidth_hz(config, 6.0e9f);
  halvex_config_set_elevation_fov_deg(config, 30.0f);
  halvex_config_set_peak_combine_twin_only(config, false);
  halvex_config_set_peak_combine_cluster_min_size(config, 1);
  halvex_config_set_peak_combine_beat_thresh_hz(config, 0.0f);
  halvex_config_set_peak_combine_beat_outlier_removal(config, true);
  halvex_config_set_peak_combine_snr_pre_threshold_enabled(config, false);
  halvex_config_set_peak_combine_snr_pre_threshold_max_db(config, 12.0f);
  halvex_config_set_peak_combine_snr_pre_threshold_min_db(config, 9.0f);
  halvex_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz(config, 1.0e-6f);
  halvex_config_set_rd_outlier_range_thresh_min_m(config, 0.2f);
  halvex_config_set_rd_outlier_range_thresh_max_m(config, 0.5f);
  halvex_config_set_rd_outlier_doppler_thresh_min_mps(config, 0.2f);
  halvex_config_set_rd_outlier_doppler_thresh_max_mps(config, 0.5f);
  halvex_config_set_rd_outlier_ref_range_m(config, 100.0f);
  halvex_config_set_range_min(config, 0.0f);
  halvex_config_set_range_max(config, 1000.0f);
  halvex_config_set_doppler_min(config, -100.0f);
  halvex_config_set_doppler_max(config, 100.0f);
  halvex_config_set_azimuth_deg_min(config, -180.0f);
  halvex_config_set_azimuth_deg_max(config, 180.0f);
  halvex_config_set_elevation_deg_min(config, -90.0f);
  halvex_config_set_elevation_deg_max(config, 90.0f);
  halvex_config_set_spatial_filter_enabled(config, false);
  halvex_config_set_spatial_min_valid_neighbors(config, 1);
  halvex_config_set_spatial_point_cluster_size(config, 1);
  halvex_config_set_spatial_support_threshold(config, 0.5f);
  halvex_config_set_interp_range_threshold(config, 0.5f);
  halvex_config_set_interp_doppler_threshold(config, 0.5f);
  halvex_config_set_missing_elevations(config, missing, 0); /* empty: no interpolation */
  halvex_config_set_keep_invalid_points(config, true);
  halvex_config_set_eval_mode(config, false);
  halvex_config_set_report_dir(config, "/tmp");
  halvex_config_set_fpga_target_addr(config, "127.0.0.1:1");
  halvex_config_set_sdl_timeout_sec(config, 2.0f);
  halvex_config_set_sdl_max_retries(config, 3);
  halvex_config_set_observer_only(config, false);
  halvex_config_set_stream_transport(config, HALVEX_STREAM_TRANSPORT_UNICAST);
}

static HalvexConfig* configuration(const char* work_dir) {
  every_setter(NULL); /* a null configuration is ignored by every setter */
  halvex_config_free(NULL);
  check(halvex_config_from_json(NULL) == NULL, "halvex_config_from_json(NULL)");

  /* The same path is written twice, and both contents hold a valid timeout_sec. They differ only
     in the "unknown" key, so the refusal of the first can be put down to that key. */
  char path[600];
  snprintf(path, sizeof path, "%s/sensor.json", work_dir);
  FILE* f = fopen(path, "w");
  fputs("{\"sdl\": {\"timeout_sec\": 2.5}, \"unknown\": 1}", f);
  fclose(f);
  check(halvex_config_from_json(path) == NULL, "a JSON file with an unknown key is refused");
  /* Mode "w" empties the file, so nothing of the refused text is left in front of the valid one. */
  f = fopen(path, "w");
  fputs("{\"sdl\": {\"timeout_sec\": 2.5}}", f);
  fclose(f);
  HalvexConfig* from_file = halvex_config_from_json(path);
  check(from_file != NULL, "halvex_config_from_json reads a valid file");
  halvex_config_free(from_file);

  HalvexConfig* every = halvex_config_new();
  every_setter(every);
  halvex_config_free(every);

  /* The client's: loopback addresses (the rest are set where the emulator is known). */
  HalvexConfig* config = halvex_config_new();
  halvex_config_set_group_addr(config, "239.255.48.84");
  halvex_config_set_interface_addr(config, "127.0.0.1");
  halvex_config_set_keep_invalid_points(config, true);
  halvex_config_set_receiver_channel_capacity(config, 256);
  /* The caller owns the result. sensor_client still adds the bind and command addresses, and main
     frees it afterwards. */
  return config;
}

/* ---- 2. The sensor client ---------------------------------------------------------------- */

typedef struct Frames {
  /* Each entry below count is a malloc'ed copy of one frame, with its size at the same index in
     length. sensor_client fills them, recording only reads them, and main frees them. */
  uint8_t* bytes[3];
  int64_t length[3];
  int count;
} Frames;

static void sensor_client(const char* halvex_sim, const char* work_dir, HalvexConfig* config,
                          Frames* frames) {
  /* Null pointers never crash. */
  SdlRequest request = {HALVEX_SDL_STATE_POINT_CLOUD, 45.0f, 0.0f, 10.0f, 6.0f, 0};
  /* The calls below build on each other: the null checks come first, then one client goes through
     before start, streaming, back to Idle, stop, restart, failure and a last restart. Moving a
     step changes the state that the later checks expect. */
  SensorState state;
  TimeSyncState sync;
  char text[512];
  check(halvex_client_new(NULL) == NULL, "halvex_client_new(NULL)");
  check(!halvex_client_start(NULL) && !halvex_client_is_running(NULL), "start/is_running(NULL)");
  halvex_client_stop(NULL);
  halvex_client_free(NULL);
  check(halvex_client_copy_latest_into(NULL, NULL, 0) == -1, "copy_latest_into(NULL)");
  check(halvex_client_receive_into(NULL, NULL, 0, 0) == -1, "receive_into(NULL)");
  check(halvex_client_last_error(NULL, text, sizeof text) == -1, "last_error(NULL)");
  check(!halvex_client_get_sensor_state(NULL, &state), "get_sensor_state(NULL)");
  check(!halvex_client_get_time_sync_state(NULL, &sync), "get_time_sync_state(NULL)");
  check(!halvex_client_wait_for_heartbeat(NULL), "wait_for_heartbeat(NULL)");
  /* This request is a valid one, so the missing client decides the status. The next two checks
     also pass NULL but get a different status, which shows that the request is looked at before
     the client. */
  check(halvex_client_send_sdl(NULL, request) == HALVEX_SDL_STATUS_SEND_FAILED, "send_sdl(NULL)");
  check(halvex_client_poll_sdl(NULL) == HALVEX_SDL_STATUS_SEND_FAILED, "poll_sdl(NULL)");
  check(!halvex_client_start_peak_dump(NULL, "x.csv", 1, 0, false), "start_peak_dump(NULL)");
  halvex_client_stop_peak_dump(NULL);
  check(!halvex_client_is_peak_dumping(NULL), "is_peak_dumping(NULL)");
  check(!halvex_client_ensure_idle_for_calibration(NULL), "ensure_idle_for_calibration(NULL)");
  check(!halvex_client_refine_background_noise(NULL, false), "refine_background_noise(NULL)");
  check(!halvex_client_apply_default_background_noise(NULL), "apply_default(NULL)");
  check(sensor_state_to_sdl_command(NULL, &request) == 1, "sensor_state_to_sdl_command(NULL)");
  /* Requests are checked before anything else, by value. */
  SdlRequest bad = {99, 45.0f, 0.0f, 10.0f, 6.0f, 0};
  check(halvex_client_send_sdl(NULL, bad) == HALVEX_SDL_STATUS_INVALID_PARAMETER,
        "send_sdl(state 99) = InvalidParameter");
  /* Only the state changes, from a number that is no known state to one that is known but may not
     be requested, hence a different status for the same other fields. */
  bad.state = HALVEX_SDL_STATE_BOOT;
  check(halvex_client_send_sdl_blocking(NULL, bad) == HALVEX_SDL_STATUS_INVALID_STATE_TRANSITION,
        "send_sdl_blocking(state 2) = InvalidStateTransition");

  /* The emulator takes commands on [::1]; its stream (IPv4) goes to our port. */
  int control_port = free_udp_port(AF_INET6);
  int stream_port = free_udp_port(AF_INET);
  char control[64], stream[64], bind[64];
  snprintf(control, sizeof control, "[::1]:%d", control_port);
  snprintf(stream, sizeof stream, "127.0.0.1:%d", stream_port);
  /* The client binds exactly the address the emulator streams to. socket_bound_to later finds the
     client's stream socket by this same port. */
  snprintf(bind, sizeof bind, "127.0.0.1:%d", stream_port);
  /* The emulator starts in idle, so the PointCloud request further down has to bring about a real
     change of state. */
  const char* argv[] = {halvex_sim, "--control", control,  "--stream-to", stream,
                        "--state",  "idle",      "--rate", emulator_rate, NULL};
  pid_t sim = spawn(argv);
  /* Both addresses must be in the configuration before halvex_client_new is given it. */
  halvex_config_set_bind_addr(config, bind);
  halvex_config_set_fpga_target_addr(config, control);

  HalvexClient* client = halvex_client_new(config);
  check(client != NULL, "halvex_client_new with an IPv6 command address");
  /* The emulator is already running at this point, so it has to be stopped and reaped before
     leaving. frames keeps a count of 0. */
  if (!client) {
    stop_process(sim);
    return;
  }
  /* Before start: no frame, no error, a state that says "no heartbeat yet". */
  uint8_t* buffer = malloc(8u << 20);
  const size_t capacity = 8u << 20;
  /* This call does two jobs: it checks the empty result, and it makes the subscription through
     which the loop below gets its frames. Without it that loop would no longer test a subscription
     older than the start. */
  check(halvex_client_copy_latest_into(client, buffer, capacity) == 0,
        "copy_latest_into before start: no frame (and the subscription is made)");
  check(halvex_client_last_error(client, text, sizeof text) == 0 && text[0] == '\0',
        "no error before start");
  check(halvex_client_get_sensor_state(client, &state) && state.last_heartbeat_frame == 0 &&
            state.sdl.state == HALVEX_SDL_STATE_UNKNOWN && state.peaks_per_frame == 0,
        "sensor state before the first heartbeat: last_heartbeat_frame 0, state Unknown");
  /* The same request is applied after the start, so here the only reason for SendFailed is that
     the client is not running yet. */
  check(halvex_client_send_sdl(client, request) == HALVEX_SDL_STATUS_SEND_FAILED,
        "send_sdl before start = SendFailed");

  check(halvex_client_start(client), "halvex_client_start");
  check(halvex_client_is_running(client), "halvex_client_is_running");
  /* The request below is sent only once the sensor has been heard from; before that its state is
     still Unknown. */
  check(halvex_client_wait_for_heartbeat(client), "halvex_client_wait_for_heartbeat");
  SdlStatus status = halvex_client_send_sdl_blocking(client, request);
  check(status == HALVEX_SDL_STATUS_APPLIED, "send_sdl_blocking(PointCloud) over IPv6 = %u",
        status);
  /* This Idle is the status of the command channel, not the sensor's state, which is PointCloud by
     now. */
  check(halvex_client_poll_sdl(client) == HALVEX_SDL_STATUS_IDLE,
        "poll_sdl with nothing in flight");
  check(halvex_client_get_sensor_state(client, &state) &&
            state.sdl.state == HALVEX_SDL_STATE_POINT_CLOUD && state.peaks_per_frame > 0,
        "sensor state reports PointCloud");
  SdlRequest again;
  /* 45.0f has an exact float value, so it can be compared with ==. The command built here is kept
     in `again` and reused below to send the sensor back to Idle with the same settings. */
  check(sensor_state_to_sdl_command(&state, &again) == 0 &&
            again.state == HALVEX_SDL_STATE_POINT_CLOUD && again.hfov_deg == 45.0f,
        "sensor_state_to_sdl_command reproduces the request");

  /* Frames: the subscription made before start receives them. */
  double end = now_s() + 10.0;
  /* The first frame is taken with the waiting call and the other two by polling, so both ways of
     reading are used on one subscription. A negative result ends the loop, and the deadline ends
     it if frames stop coming; the count check below then fails. */
  while (frames->count < 3 && now_s() < end) {
    int64_t n = frames->count == 0 ? halvex_client_receive_into(client, buffer, capacity, 500)
                                   : halvex_client_copy_latest_into(client, buffer, capacity);
    if (n < 0) break;
    /* Zero means that no new frame is there yet, which is no error. The short sleep keeps the
       polling from taking a whole processor. */
    if (n == 0) {
      sleep_ms(5);
      continue;
    }
    /* The next call overwrites buffer, so each frame needs its own copy, cut to its n bytes
       instead of the full 8 MiB. */
    frames->bytes[frames->count] = malloc((size_t)n);
    memcpy(frames->bytes[frames->count], buffer, (size_t)n);
    /* count goes up last, once bytes and length are both set, so every entry below it is complete. */
    frames->length[frames->count++] = n;
  }
  check(frames->count == 3, "3 frames taken (receive_into, then copy_latest_into)");
  check(halvex_client_get_time_sync_state(client, &sync), "get_time_sync_state");

  char dump[600];
  snprintf(dump, sizeof dump, "%s/peaks.csv", work_dir);
  /* A file left by an earlier run would satisfy the size check below even if this dump wrote
     nothing. */
  unlink(dump);
  check(halvex_client_start_peak_dump(client, dump, 1, 0, false), "a one-frame peak dump starts");
  end = now_s() + 5.0;
  while (halvex_client_is_peak_dumping(client) && now_s() < end) sleep_ms(20);
  /* The loop ends when the dump finishes its one frame or after 5 seconds. Stopping in both cases
     means that no dump is still running when the file is examined. */
  halvex_client_stop_peak_dump(client);
  struct stat st;
  check(stat(dump, &st) == 0 && st.st_size > 0, "the peak dump wrote its file");

  /* Calibration refuses while the sensor streams. */
  check(!halvex_client_apply_default_background_noise(client),
        "the default mask is refused while the sensor is in PointCloud");
  check(!halvex_client_refine_background_noise(client, false),
        "refinement is refused while the sensor is in PointCloud");
  /* Back to Idle with the same settings, sent without waiting and then polled. */
  again.state = HALVEX_SDL_STATE_IDLE;
  /* Unlike the blocking call above, this one returns while the command is still in flight, so its
     outcome has to be fetched with poll_sdl. */
  status = halvex_client_send_sdl(client, again);
  check(status == HALVEX_SDL_STATUS_PENDING, "send_sdl(Idle) = Pending (%u)", status);
  end = now_s() + 10.0;
  /* The poll comes before the deadline test, so status holds the newest answer when the loop ends.
     A timeout therefore leaves Pending in it, and the next check reports that value. */
  while ((status = halvex_client_poll_sdl(client)) == HALVEX_SDL_STATUS_PENDING && now_s() < end) {
    sleep_ms(10);
  }
  check(status == HALVEX_SDL_STATUS_APPLIED, "poll_sdl reaches Applied (%u)", status);
  /* Succeeds now because the Idle command was applied just before. The two refusals above needed
     the opposite state. */
  check(halvex_client_ensure_idle_for_calibration(client), "ensure_idle_for_calibration");

  /* A socket failure ends the client within 200 ms, and the caller learns why. */
  halvex_client_stop(client);
  check(!halvex_client_is_running(client), "stopped");
  /* The stopped run's socket closes as its task ends, just after stop returns. */
  end = now_s() + 2.0;
  while (socket_bound_to(stream_port) >= 0 && now_s() < end) sleep_ms(5);
  /* The old socket must be gone before the restart. Otherwise the search below could return the
     stopped run's descriptor, and the error would go into a socket that nobody reads any more. */
  check(socket_bound_to(stream_port) < 0, "the stopped run's stream socket is closed");
  check(halvex_client_start(client), "started again");
  int fd = socket_bound_to(stream_port);
  check(fd >= 0 && inject_socket_error(fd), "socket failure injected into the stream socket");
  /* The clock starts once the injection has returned. is_running is read about once a millisecond,
     so the measured time can exceed the real one by roughly that much. */
  const double injected = now_s();
  while (halvex_client_is_running(client) && now_s() - injected < 2.0) sleep_ms(1);
  const double took_ms = (now_s() - injected) * 1000.0;
  /* 200 ms at the sensor's pace; a program slowed so much that its emulator runs slower gets as
   * many times longer. */
  const double bound_ms = 200.0 / atof(emulator_rate);
  /* At rate 1 the bound is 200 / 1 = 200 ms; at rate 0.25 it is 200 / 0.25 = 800 ms. A client that
     never stops leaves the loop after 2 seconds and fails on the first condition. */
  check(!halvex_client_is_running(client) && took_ms < bound_ms,
        "is_running turns false %.0f ms after the failure (bound %.0f ms)", took_ms, bound_ms);
  /* "Connection refused" is the system's text for ECONNREFUSED, the error injected above, so the
     check ties the message to this failure and not to some other one. */
  int64_t length = halvex_client_last_error(client, text, sizeof text);
  check(length > 0 && strstr(text, "Connection refused") != NULL &&
            strstr(text, "stream receiver") != NULL,
        "last_error: \"%s\"", text);
  char tiny[8];
  /* Eight bytes hold seven characters and the closing NUL, hence strlen 7, while the return value
     is still the length of the whole text. A caller can compare the two to see that the text was
     cut. */
  check(halvex_client_last_error(client, tiny, sizeof tiny) == length && strlen(tiny) == 7,
        "last_error cuts the text to the buffer and returns its full length");
  /* Frames received before the failure can still be read after it. They are taken out first so
     that the next call finds none and has to report the ended client. */
  while (halvex_client_copy_latest_into(client, buffer, capacity) > 0) {
  }
  check(halvex_client_receive_into(client, buffer, capacity, 100) == -1,
        "receive_into on the ended client, with no frame waiting, = -1");
  /* The && order matters: the error text is read only after the new run is up, and a length of 0
     shows that the old message is gone. */
  check(halvex_client_start(client) && halvex_client_is_running(client) &&
            halvex_client_last_error(client, text, sizeof text) == 0,
        "a new start runs again and clears the error");

  /* The client is freed while it is running, with no stop before it, and ahead of the emulator so
     that it does not lose its sensor first. */
  halvex_client_free(client);
  free(buffer);
  check(stop_process(sim), "halvex-sim exited cleanly");
}

/* ---- 3. Recording and playback ----------------------------------------------------------- */

static void recording(const char* work_dir, const Frames* frames) {
  char path[600];
  snprintf(path, sizeof path, "%s/run.orvn", work_dir);
  unlink(path);
  /* Only the path is missing in this call, and that alone must give no recorder. */
  check(orvane_recorder_create(NULL, false, 0, 0, 0, 0, 0, 0, 4) == NULL, "recorder_create(NULL)");
  OrvaneRecorder* recorder = orvane_recorder_create(path, false, 0, 0, 0, 0, 0, 0, 16);
  check(recorder != NULL, "orvane_recorder_create");
  if (!recorder) return;
  for (int i = 0; i < frames->count; ++i) {
    /* Recording takes the address of the handle, whereas finalize below takes the handle itself.
       After finalize, recorder must not be used again. */
    check(orvane_recorder_record_frame(&recorder, frames->bytes[i], (size_t)frames->length[i]) == 0,
          "record frame %d", i);
  }
  /* The refused call must leave no trace: frames_recorded just below still has to equal the number
     of frames passed in, 3 after a full section 2. */
  check(orvane_recorder_record_frame(&recorder, NULL, 0) == -2, "record_frame(NULL data) = -2");
  check(orvane_recorder_frames_recorded(&recorder) == frames->count, "frames_recorded");
  check(orvane_recorder_split_count(&recorder) == 1, "split_count");
  check(orvane_recorder_finalize(recorder) == 1, "orvane_recorder_finalize");

  OrvanePlayback* playback = orvane_playback_create(false);
  check(playback != NULL && !orvane_playback_is_file_open(&playback), "orvane_playback_create");
  check(orvane_playback_open_file(&playback, path) && orvane_playback_is_file_open(&playback),
        "orvane_playback_open_file");
  /* Static because 8 MiB would use up a usual thread stack on its own. */
  static uint8_t buffer[8u << 20];
  int read = 0, same = 0;
  uint64_t index = 0, stamp = 0;
  /* next_frame moves on by one and current_frame copies out what it reached. `read` counts every
     frame in the file, `same` only those equal to the frame recorded at that position. */
  while (orvane_playback_next_frame(&playback) == 1) {
    int64_t n = orvane_playback_current_frame(&playback, buffer, sizeof buffer);
    /* The first test keeps the index inside frames if the file holds more than was recorded, and
       memcmp runs only once the lengths agree. */
    if (read < frames->count && n == frames->length[read] &&
        memcmp(buffer, frames->bytes[read], (size_t)n) == 0) {
      ++same;
    }
    ++read;
  }
  check(read == frames->count && same == read, "%d frames played back, %d byte for byte", read,
        same);
  /* The index counts from 0 and stays on the last frame after the end is reached: with 3 frames
     read it is 2. */
  check(orvane_playback_current_frame_index(&playback, &index) && index == (uint64_t)read - 1,
        "current_frame_index");
  check(orvane_playback_current_frame_timestamp(&playback, &stamp) && stamp > 0,
        "current_frame_timestamp");
  check(orvane_playback_reset(&playback) && orvane_playback_next_frame(&playback) == 1,
        "reset and read again");
  /* What is passed is a valid pointer to a handle that is null, not a null pointer. */
  OrvanePlayback* none = NULL;
  check(orvane_playback_next_frame(&none) == -2, "next_frame(null handle) = -2");
  orvane_playback_free(playback);
  orvane_playback_free(NULL);
}

/* ---- 4. UDP sender and receiver ---------------------------------------------------------- */

/* Whether this system's sockets can choose the interface multicast leaves through. qemu's user
 * mode (7.2, which runs the arm64 build of this program) answers ENOPROTOOPT: the multicast
 * sender cannot be made there, so the send to the group is skipped, saying so. */
static int multicast_interface_settable(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct in_addr loopback;
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  /* Only ENOPROTOOPT counts as refused. With any other error the answer stays "settable", so the
     sender check in udp fails visibly instead of the test being skipped. errno is read before
     close, which could change it. */
  int refused = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0 &&
                errno == ENOPROTOOPT;
  close(fd);
  return !refused;
}

static void udp(void) {
  int port = free_udp_port(AF_INET);
  char bind[64];
  snprintf(bind, sizeof bind, "127.0.0.1:%d", port);
  /* The receiver is bound before anything is sent. The system then queues the datagram on its
     socket, so one thread can send first and call the blocking receive_c afterwards. */
  OrvaneUdpReceiver* receiver = new_unicast_receiver_c(bind);
  OrvaneUdpSender* sender = new_unicast_sender_c("127.0.0.1:0", bind);
  check(receiver != NULL && sender != NULL, "unicast receiver and sender");
  const uint8_t hello[] = {1, 2, 3, 4};
  check(send_c(&sender, hello, sizeof hello), "send_c");
  OrvaneReceivedDatagram got = receive_c(receiver);
  check(got.success && got.len == sizeof hello && memcmp(got.data, hello, sizeof hello) == 0,
        "receive_c returns the datagram");
  /* The received bytes belong to the caller and go back through free_buffer with the length they
     came with, not through free(). */
  free_buffer(got.data, got.len);
  free_sender(sender);
  free_receiver(receiver);

  int group_port = free_udp_port(AF_INET);
  char group_bind[64], group[64];
  snprintf(group_bind, sizeof group_bind, "0.0.0.0:%d", group_port);
  snprintf(group, sizeof group, "239.255.48.85:%d", group_port);
  OrvaneUdpReceiver* member = new_multicast_receiver_c(group_bind, "239.255.48.85", "127.0.0.1");
  check(member != NULL, "multicast receiver on 127.0.0.1");
  if (multicast_interface_settable()) {
    OrvaneUdpSender* caster = new_multicast_sender_c("127.0.0.1:0", group, 0);
    check(caster != NULL, "multicast sender on 127.0.0.1");
    check(send_c(&caster, hello, sizeof hello), "send_c to the group");
    got = receive_c(member);
    check(got.success && got.len == sizeof hello, "receive_c from the group");
    free_buffer(got.data, got.len);
    free_sender(caster);
  } else {
    /* Even where the send is skipped something is checked: making the sender must fail with NULL
       rather than hand out one that cannot choose its interface. */
    check(new_multicast_sender_c("127.0.0.1:0", group, 0) == NULL,
          "no multicast sender where IP_MULTICAST_IF is refused");
    fprintf(stderr, "skipped: the send to the group (this system refuses IP_MULTICAST_IF)\n");
  }
  free_receiver(member);
  check(new_unicast_receiver_c(NULL) == NULL, "new_unicast_receiver_c(NULL)");
  OrvaneUdpSender* no_sender = NULL;
  check(!send_c(&no_sender, hello, sizeof hello), "send_c(null handle)");
}

/* ---- 5. Point-stream client -------------------------------------------------------------- */

static void points(const char* pointstream_sim) {
  int port = free_udp_port(AF_INET);
  char bind[64];
  snprintf(bind, sizeof bind, "127.0.0.1:%d", port);
  /* The client exists before the emulator is started, so it is already listening when the first
     datagrams arrive. */
  OrvanePointsClientPair pair = new_unicast_points_client_c(bind, true, false);
  check(pair.client != NULL && pair.runtime != NULL, "new_unicast_points_client_c");
  const char* argv[] = {pointstream_sim, "--to", bind, "--duration", "3", NULL};
  pid_t sim = spawn(argv);
  static uint8_t buffer[8u << 20];
  int64_t n = 0;
  double end = now_s() + 5.0;
  /* Zero means no frame yet. The emulator is told to run for 3 seconds and the loop waits up to 5,
     which leaves room for a slow start. */
  while ((n = move_latest_into_c(&pair.client, buffer, sizeof buffer)) == 0 && now_s() < end) {
    sleep_ms(10);
  }
  check(n > 0, "move_latest_into_c returns a frame (%lld bytes)", (long long)n);
  OrvanePointsClient* none = NULL;
  check(move_latest_into_c(&none, buffer, sizeof buffer) == -1, "move_latest_into_c(null) = -1");
  /* Client and runtime were created as a pair and are given back together in one call. */
  free_points_client(pair.client, pair.runtime);
  free_points_client(NULL, NULL);
  /* The result is not checked, since the emulator may have ended by itself after its 3 seconds.
     The call still reaps it, so no zombie remains. */
  stop_process(sim);

  /* Only creating and freeing is tested for multicast: port 0 lets the system choose the port, and
     no emulator sends to this group. */
  OrvanePointsClientPair multicast =
      new_multicast_points_client_c("0.0.0.0:0", "239.255.48.86", "127.0.0.1", true, true);
  check(multicast.client != NULL && multicast.runtime != NULL, "new_multicast_points_client_c");
  free_points_client(multicast.client, multicast.runtime);
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: %s <halvex-sim> <pointstream-sim> <work dir> [emulator rate]\n",
            argv[0]);
    return 2;
  }
  if (argc == 5) emulator_rate = argv[4];
  orvane_log_init_c();
  alarm(150); /* a hang (a datagram that never comes to a blocking receive_c) fails the test */
  /* The result is ignored because the directory may already exist from an earlier run. If it
     cannot be created, the first fopen in it is where that shows. */
  mkdir(argv[3], 0755);
  const char* version = orvane_version();
  check(version != NULL && strchr(version, '.') != NULL, "orvane_version() = %s", version);

  HalvexConfig* config = configuration(argv[3]);
  /* A count of 0 with null pointers is a valid start: if sensor_client leaves early, the freeing
     loop below has nothing to do. */
  Frames frames = {{NULL, NULL, NULL}, {0, 0, 0}, 0};
  sensor_client(argv[1], argv[3], config, &frames);
  /* Freed only after sensor_client has returned, when the client made from it is gone. The frames
     have to live longer, because recording reads them next. */
  halvex_config_free(config);
  recording(argv[3], &frames);
  for (int i = 0; i < frames.count; ++i) free(frames.bytes[i]);
  udp();
  points(argv[2]);

  /* The first text has no conversion, so the extra argument is simply ignored there, which C
     allows. */
  fprintf(stderr, failures == 0 ? "all checks passed\n" : "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
