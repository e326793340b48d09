/* The sensor client through the C interface only, against the halvex-sim program on loopback.
 *
 *   client_c_e2e <halvex-sim> <work dir> <reference mask file> [emulator rate]
 *
 * Phase 1 (an emulator with its window open): heartbeat, PointCloud, ten frames parsed as
 * OrvaneFrame messages with the sensor's point count, time synchronisation, a two-frame peak
 * dump, and the factory background-noise mask, which must land in the emulator's mask RAMs byte
 * for byte (the emulator writes them to a file when it exits). Phase 2 (an emulator with its
 * window covered): a refinement runs to completion and changes the masks. Every client is freed
 * and must leave no thread behind. Exits 0 when every check passed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <math.h>
#include <netinet/in.h>
#include <pthread.h>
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

#define MASK_BYTES (8 * 4096)

/* The emulator's rate as a fraction of real time (below 1 in a ThreadSanitizer build, whose
 * client cannot keep up with the sensor's real rate). */
static const char* emulator_rate = "1";

/* A UDP port on 127.0.0.1 that is free right now. */
static int free_udp_port(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      getsockname(fd, (struct sockaddr*)&addr, &len) != 0) {
    perror("free_udp_port");
    exit(2);
  }
  close(fd);
  return ntohs(addr.sin_port);
}

static void* nothing(void* arg) { return arg; }

/* ThreadSanitizer's runtime starts a helper thread of its own with the program's first thread,
 * and keeps it: one thread started and joined at the outset makes the counts below compare our
 * threads only. */
static void start_runtime_helpers(void) {
  pthread_t t;
  if (pthread_create(&t, NULL, nothing, NULL) == 0) pthread_join(t, NULL);
}

static int thread_count(void) {
  DIR* dir = opendir("/proc/self/task");
  int n = 0;
  struct dirent* entry;
  while (dir && (entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] != '.') ++n;
  }
  if (dir) closedir(dir);
  return n;
}

/* The thread count once it has come down to `expected`, or after a second. A joined thread can
 * still be listed for a moment: the join returns when the thread clears its id, before the
 * system has removed it (under qemu's user mode, which clears the id for the thread before
 * ending it, for milliseconds). A thread left running stays listed. */
static int settled_thread_count(int expected) {
  double end = now_s() + 1.0;
  int n;
  while ((n = thread_count()) > expected && now_s() < end) sleep_ms(5);
  return n;
}

typedef struct Emulator {
  pid_t pid;
  int control_port;
  int stream_port;
  char mask_file[512];
} Emulator;

static Emulator start_emulator(const char* program, const char* work_dir, const char* name,
                               int window_covered) {
  Emulator e;
  e.control_port = free_udp_port();
  e.stream_port = free_udp_port();
  snprintf(e.mask_file, sizeof e.mask_file, "%s/%s-masks.bin", work_dir, name);
  unlink(e.mask_file);
  char control[64], stream[64];
  snprintf(control, sizeof control, "127.0.0.1:%d", e.control_port);
  snprintf(stream, sizeof stream, "127.0.0.1:%d", e.stream_port);
  e.pid = fork();
  if (e.pid == 0) {
    const char* argv[16];
    int n = 0;
    argv[n++] = program;
    argv[n++] = "--control";
    argv[n++] = control;
    argv[n++] = "--stream-to";
    argv[n++] = stream;
    argv[n++] = "--state";
    argv[n++] = "idle";
    argv[n++] = "--mask-dump";
    argv[n++] = e.mask_file;
    argv[n++] = "--rate";
    argv[n++] = emulator_rate;
    if (window_covered) argv[n++] = "--window-covered";
    argv[n] = NULL;
    execv(program, (char* const*)argv);
    perror("execv halvex-sim");
    _exit(127);
  }
  return e;
}

/* Ends the emulator (it writes its mask file on the way out); true when it exited cleanly. */
static int stop_emulator(Emulator* e) {
  kill(e->pid, SIGTERM);
  int status = 0;
  waitpid(e->pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static HalvexClient* new_client(const Emulator* e) {
  HalvexConfig* config = halvex_config_new();
  char bind[64], target[64];
  snprintf(bind, sizeof bind, "127.0.0.1:%d", e->stream_port);
  snprintf(target, sizeof target, "127.0.0.1:%d", e->control_port);
  halvex_config_set_bind_addr(config, bind);
  halvex_config_set_group_addr(config, "239.255.48.84");
  halvex_config_set_interface_addr(config, "127.0.0.1");
  halvex_config_set_fpga_target_addr(config, target);
  halvex_config_set_keep_invalid_points(config, true); /* every pair gives 8 points */
  halvex_config_set_receiver_channel_capacity(config, 256);
  HalvexClient* client = halvex_client_new(config);
  halvex_config_free(config);
  return client;
}

/* The number of points of one OrvaneFrame message in standard stream framing (one segment, as
 * the library writes them), or -1 when the bytes are not such a message. */
static long frame_point_count(const uint8_t* bytes, int64_t len) {
  if (len < 16) return -1;
  uint32_t segments_minus_one, words;
  memcpy(&segments_minus_one, bytes, 4);
  memcpy(&words, bytes + 4, 4);
  if (segments_minus_one != 0 || 8 + (int64_t)words * 8 != len) return -1;
  const uint8_t* seg = bytes + 8;
  uint64_t root;
  memcpy(&root, seg, 8);
  if ((root & 3) != 0) return -1; /* struct pointer */
  int32_t offset = (int32_t)(uint32_t)root >> 2;
  uint16_t data_words = (uint16_t)(root >> 32), ptr_count = (uint16_t)(root >> 48);
  if (ptr_count < 3) return -1;
  int64_t points_word = 1 + offset + data_words + 2; /* pointer 2: the points list */
  if (points_word < 0 || points_word >= words) return -1;
  uint64_t list;
  memcpy(&list, seg + points_word * 8, 8);
  if (list == 0) return 0;
  if ((list & 3) != 1 || ((list >> 32) & 7) != 7) return -1; /* list of structs */
  int64_t tag_word = points_word + 1 + ((int32_t)(uint32_t)list >> 2);
  if (tag_word < 0 || tag_word >= words) return -1;
  uint64_t tag;
  memcpy(&tag, seg + tag_word * 8, 8);
  return (long)((uint32_t)tag >> 2);
}

static long count_csv_rows(const char* path, long* ramps_seen) {
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[512];
  long rows = -1; /* the header */
  long last_ramp = -1;
  *ramps_seen = 0;
  while (fgets(line, sizeof line, f)) {
    ++rows;
    if (rows == 0) continue;
    /* ramp_count is the seventh column */
    char* p = line;
    for (int i = 0; i < 6 && p; ++i) p = strchr(p, ',') ? strchr(p, ',') + 1 : NULL;
    long ramp = p ? strtol(p, NULL, 10) : -1;
    if (ramp != last_ramp) ++*ramps_seen;
    last_ramp = ramp;
  }
  fclose(f);
  return rows;
}

static int read_file(const char* path, uint8_t* out, size_t len) {
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  size_t n = fread(out, 1, len, f);
  int extra = fgetc(f);
  fclose(f);
  return n == len && extra == EOF;
}

static int wait_sync_valid(HalvexClient* client, double limit_s) {
  double end = now_s() + limit_s;
  TimeSyncState sync;
  while (now_s() < end) {
    if (halvex_client_get_time_sync_state(client, &sync) && sync.valid) return 1;
    sleep_ms(50);
  }
  return 0;
}

static void phase_one(const char* program, const char* work_dir, const char* reference) {
  Emulator emu = start_emulator(program, work_dir, "open", 0);
  int threads_before = thread_count();
  HalvexClient* client = new_client(&emu);
  check(client != NULL, "halvex_client_new with loopback addresses");
  if (!client) return;
  check(halvex_client_start(client), "halvex_client_start");
  check(!halvex_client_start(client), "a second halvex_client_start is refused");
  check(halvex_client_wait_for_heartbeat(client), "halvex_client_wait_for_heartbeat");

  SdlRequest request = {HALVEX_SDL_STATE_POINT_CLOUD, 45.0f, 0.0f, 10.0f, 6.0f, 0};
  SdlStatus status = halvex_client_send_sdl_blocking(client, request);
  check(status == HALVEX_SDL_STATUS_APPLIED, "send_sdl_blocking(PointCloud) = %u (3 = Applied)",
        status);

  SensorState state;
  check(halvex_client_get_sensor_state(client, &state) && state.sdl.state == 7,
        "sensor state reports PointCloud");
  const long expected_points = (long)state.peaks_per_frame / 2 * 8;

  size_t capacity = 8u << 20;
  uint8_t* buffer = malloc(capacity);
  int frames = 0, exact = 0;
  double end = now_s() + 15.0;
  while (frames < 11 && now_s() < end) {
    int64_t n = halvex_client_copy_latest_into(client, buffer, capacity);
    if (n < 0) {
      check(0, "copy_latest_into returned %lld", (long long)n);
      break;
    }
    if (n == 0) {
      sleep_ms(5);
      continue;
    }
    long points = frame_point_count(buffer, n);
    check(points >= 0, "frame %d parses as an OrvaneFrame (%lld bytes, %ld points)", frames,
          (long long)n, points);
    /* The first frame may have started before the stream was joined. */
    if (frames > 0 && points == expected_points) ++exact;
    ++frames;
  }
  check(frames >= 11 && exact == frames - 1,
        "%d frames copied out; %d after the first hold %ld points (%u peaks per frame)", frames,
        exact, expected_points, state.peaks_per_frame);
  /* The ego motion of the last frame copied out: the emulator's sensor stands still. */
  EgoMotion ego;
  check(halvex_client_get_ego_motion(client, &ego) && ego.status == ORVANE_EGO_MOTION_VALID,
        "ego motion of the last frame is valid");
  check(
      fabs(ego.velocity[0]) < 0.05 && fabs(ego.velocity[1]) < 0.05 && fabs(ego.velocity[2]) < 0.05,
      "ego velocity (%.3f, %.3f, %.3f) m/s is about 0", ego.velocity[0], ego.velocity[1],
      ego.velocity[2]);
  float* over_ground = malloc(sizeof(float) * ego.points);
  uint8_t* labels = malloc(ego.points);
  check(halvex_client_copy_motion_points(client, over_ground, labels, ego.points) ==
            (int64_t)ego.points,
        "copy_motion_points fills one entry per point");
  long moving = 0;
  for (uint32_t i = 0; i < ego.points; ++i) moving += labels[i] == ORVANE_MOTION_MOVING;
  check(moving > 0 && moving < (long)ego.points / 4, "some points (the moving box) move: %ld of %u",
        moving, ego.points);
  free(over_ground);
  free(labels);
  uint8_t tiny[1];
  /* Wait for a frame, then offer it a one-byte buffer. */
  int64_t small = 0;
  end = now_s() + 2.0;
  while ((small = halvex_client_copy_latest_into(client, tiny, sizeof tiny)) == 0 &&
         now_s() < end) {
    sleep_ms(5);
  }
  check(small == -1, "copy_latest_into with a 1-byte buffer returns -1");
  free(buffer);

  check(wait_sync_valid(client, 10.0), "time-sync state becomes valid");

  char dump[600];
  snprintf(dump, sizeof dump, "%s/peaks.csv", work_dir);
  unlink(dump);
  check(!halvex_client_start_peak_dump(NULL, dump, 2, 0, false), "peak dump on a null client");
  check(halvex_client_start_peak_dump(client, dump, 2, 0, false), "peak dump of 2 frames starts");
  check(!halvex_client_start_peak_dump(client, dump, 2, 0, false), "a second dump is refused");
  end = now_s() + 10.0;
  while (halvex_client_is_peak_dumping(client) && now_s() < end) sleep_ms(20);
  long ramps = 0;
  long rows = count_csv_rows(dump, &ramps);
  check(rows == 8L * 2 * (long)state.peaks_per_frame && ramps == 2L * (long)state.peaks_per_frame,
        "peak dump: %ld rows for %ld ramps (2 frames of %u ramps, 8 rows each)", rows, ramps,
        state.peaks_per_frame);

  request.state = HALVEX_SDL_STATE_IDLE;
  status = halvex_client_send_sdl_blocking(client, request);
  check(status == HALVEX_SDL_STATUS_APPLIED, "send_sdl_blocking(Idle) = %u", status);
  sleep_ms(300); /* a heartbeat reports Idle */
  check(halvex_client_apply_default_background_noise(client), "default background-noise mask");

  halvex_client_free(client);
  int threads_after = settled_thread_count(threads_before);
  check(threads_after == threads_before,
        "halvex_client_free leaves no thread (%d before, %d after)", threads_before, threads_after);
  check(stop_emulator(&emu), "emulator exited cleanly");

  static uint8_t written[MASK_BYTES], expected[MASK_BYTES];
  check(read_file(emu.mask_file, written, MASK_BYTES) &&
            read_file(reference, expected, MASK_BYTES) &&
            memcmp(written, expected, MASK_BYTES) == 0,
        "the emulator's mask RAMs hold the factory mask byte for byte");
}

static void phase_two(const char* program, const char* work_dir, const char* reference) {
  Emulator emu = start_emulator(program, work_dir, "covered", 1);
  int threads_before = thread_count();
  HalvexClient* client = new_client(&emu);
  check(client != NULL && halvex_client_start(client), "client for the covered emulator starts");
  if (!client) return;
  check(halvex_client_wait_for_heartbeat(client), "heartbeat from the covered emulator");
  check(halvex_client_refine_background_noise(client, true), "refinement completes");
  SensorState state;
  check(halvex_client_get_sensor_state(client, &state) && state.sdl.state == 6,
        "the sensor is left in Idle");
  halvex_client_free(client);
  int threads_after = settled_thread_count(threads_before);
  check(threads_after == threads_before,
        "halvex_client_free leaves no thread (%d before, %d after)", threads_before, threads_after);
  check(stop_emulator(&emu), "covered emulator exited cleanly");
  static uint8_t written[MASK_BYTES], factory[MASK_BYTES];
  check(read_file(emu.mask_file, written, MASK_BYTES) &&
            read_file(reference, factory, MASK_BYTES) && memcmp(written, factory, MASK_BYTES) != 0,
        "the refined masks differ from the factory mask");
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: %s <halvex-sim> <work dir> <reference mask file> [emulator rate]\n",
            argv[0]);
    return 2;
  }
  if (argc == 5) emulator_rate = argv[4];
  orvane_log_init_c();
  start_runtime_helpers();
  mkdir(argv[2], 0755);

  /* Null pointers never crash. */
  SdlRequest request = {HALVEX_SDL_STATE_POINT_CLOUD, 45.0f, 0.0f, 10.0f, 6.0f, 0};
  check(halvex_client_new(NULL) == NULL, "halvex_client_new(NULL)");
  check(!halvex_client_start(NULL) && !halvex_client_is_running(NULL), "start/is_running(NULL)");
  halvex_client_stop(NULL);
  halvex_client_free(NULL);
  check(halvex_client_copy_latest_into(NULL, NULL, 0) == -1, "copy_latest_into(NULL)");
  check(!halvex_client_get_sensor_state(NULL, NULL), "get_sensor_state(NULL)");
  check(!halvex_client_get_time_sync_state(NULL, NULL), "get_time_sync_state(NULL)");
  check(!halvex_client_wait_for_heartbeat(NULL), "wait_for_heartbeat(NULL)");
  check(halvex_client_send_sdl(NULL, request) == HALVEX_SDL_STATUS_SEND_FAILED, "send_sdl(NULL)");
  check(halvex_client_send_sdl_blocking(NULL, request) == HALVEX_SDL_STATUS_SEND_FAILED,
        "send_sdl_blocking(NULL, request)");
  check(halvex_client_poll_sdl(NULL) == HALVEX_SDL_STATUS_SEND_FAILED, "poll_sdl(NULL)");
  halvex_client_stop_peak_dump(NULL);
  check(!halvex_client_is_peak_dumping(NULL), "is_peak_dumping(NULL)");
  check(!halvex_client_ensure_idle_for_calibration(NULL), "ensure_idle_for_calibration(NULL)");
  check(!halvex_client_refine_background_noise(NULL, false), "refine_background_noise(NULL)");
  check(!halvex_client_apply_default_background_noise(NULL), "apply_default(NULL)");
  check(sensor_state_to_sdl_command(NULL, &request) == 1, "sensor_state_to_sdl_command(NULL)");

  phase_one(argv[1], argv[2], argv[3]);
  phase_two(argv[1], argv[2], argv[3]);
  fprintf(stderr, failures == 0 ? "all checks passed\n" : "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
