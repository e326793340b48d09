/* Quick start in C: connect to a Halvex sensor, start the point cloud, record frames to a file
 * and play the file back.
 *
 *   quickstart_c SENSOR_ADDR:PORT STREAM_BIND_ADDR:PORT [FRAMES [OUT.orvn]]
 *
 * Both addresses are required, so the example never talks to a sensor nobody named. On the
 * sensor's own network they are usually the sensor's command port and 0.0.0.0:5678.
 * ORVANE_INTERFACE_ADDR sets the multicast interface (default 127.0.0.1, for the emulator).
 * OUT.orvn (default quickstart.orvn) is this example's own output: a recording left there by an
 * earlier run is replaced.
 *
 *   build/tools/halvex-sim --control 127.0.0.1:11234 --stream-port 15678 &
 *   ORVANE_INTERFACE_ADDR=127.0.0.1 build/examples/quickstart_c 127.0.0.1:11234 127.0.0.1:15678
 *
 * Build against the library:  cc quickstart.c -I include -L build -lorvane -o quickstart_c
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <orvane/orvane.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s SENSOR_ADDR:PORT STREAM_BIND_ADDR:PORT [FRAMES [OUT.orvn]]\n",
            argv[0]);
    return 2;
  }
  const char* sensor_addr = argv[1];
  const char* bind_addr = argv[2];
  int frames_wanted = argc > 3 ? atoi(argv[3]) : 10;
  const char* out_path = argc > 4 ? argv[4] : "quickstart.orvn";
  const char* interface_addr = getenv("ORVANE_INTERFACE_ADDR");
  if (interface_addr == NULL) interface_addr = "127.0.0.1";

  orvane_log_init_c(); /* log lines on standard error; ORVANE_LOG=debug for more */

  /* The recorder never overwrites a file: replace this example's output of an earlier run. */
  if (remove(out_path) != 0 && errno != ENOENT) {
    fprintf(stderr, "quickstart: cannot replace %s: %s\n", out_path, strerror(errno));
    return 1;
  }

  /* 1. Configuration: defaults, then where the sensor is and where its stream arrives. */
  HalvexConfig* config = halvex_config_new();
  halvex_config_set_fpga_target_addr(config, sensor_addr);
  halvex_config_set_bind_addr(config, bind_addr);
  halvex_config_set_interface_addr(config, interface_addr);

  /* 2. The client: start it and wait for the sensor's first heartbeat. */
  HalvexClient* client = halvex_client_new(config);
  halvex_config_free(config); /* the client keeps its own copy */
  if (client == NULL || !halvex_client_start(client) || !halvex_client_wait_for_heartbeat(client)) {
    fprintf(stderr, "quickstart: no sensor at %s (see the log above)\n", sensor_addr);
    halvex_client_free(client);
    return 1;
  }
  SensorState state;
  halvex_client_get_sensor_state(client, &state);
  printf("sensor: serial %u, FPGA v%u.%u.%u, state %u\n", (unsigned)state.device.serial_number,
         state.device.fpga_version_major, state.device.fpga_version_minor,
         state.device.fpga_version_patch, state.sdl.state);

  /* 3. Start the point cloud with the sensor's current settings. */
  SdlRequest request;
  if (sensor_state_to_sdl_command(&state, &request) != 0) {
    fprintf(stderr, "quickstart: the sensor's settings are not a complete command\n");
    halvex_client_free(client);
    return 1;
  }
  request.state = HALVEX_SDL_STATE_POINT_CLOUD;
  SdlStatus status = halvex_client_send_sdl_blocking(client, request); /* by value */
  if (status != HALVEX_SDL_STATUS_APPLIED) {
    fprintf(stderr, "quickstart: PointCloud not applied (SdlStatus %u)\n", status);
    halvex_client_free(client);
    return 1;
  }

  /* 4. Take frames (serialised OrvaneFrame messages) and record them. */
  OrvaneRecorder* recorder = orvane_recorder_create(out_path, false, 0, 0, 0, 0, 0, 0, 16);
  if (recorder == NULL) {
    fprintf(stderr, "quickstart: cannot create %s (see the log above)\n", out_path);
    halvex_client_free(client);
    return 1;
  }
  size_t capacity = 16u << 20;
  uint8_t* buffer = malloc(capacity);
  int frames = 0, idle_ms = 0;
  /* The client ends on its own when a termination signal (Ctrl+C) arrives or its stream socket
   * fails: halvex_client_is_running turns false, and halvex_client_last_error says why. */
  while (frames < frames_wanted && idle_ms < 5000 && halvex_client_is_running(client)) {
    int64_t n = halvex_client_copy_latest_into(client, buffer, capacity);
    if (n <= 0) {
      sleep_ms(10);
      idle_ms += 10;
      continue;
    }
    idle_ms = 0;
    if (orvane_recorder_record_frame(&recorder, buffer, (size_t)n) < 0) break;
    printf("frame %d: %lld bytes\n", ++frames, (long long)n);
  }
  free(buffer);
  halvex_client_free(client); /* stops the client */
  int finalized = orvane_recorder_finalize(recorder);

  /* 5. Play the file back. */
  OrvanePlayback* playback = orvane_playback_create(true);
  int played = 0;
  if (orvane_playback_open_file(&playback, out_path)) {
    while (orvane_playback_next_frame(&playback) == 1) ++played;
  }
  orvane_playback_free(playback);
  printf("recorded %d frames to %s, played back %d\n", frames, out_path, played);
  return finalized == 1 && frames == frames_wanted && played == frames ? 0 : 1;
}
