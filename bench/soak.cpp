// Soak: the sensor client against the sensor emulator at the sensor's real rate for a long run,
// with a caller that takes every frame. Every interval it prints the datagram drops (UDP gaps
// and backpressure), the frames taken and dropped, the client process's CPU share and its
// resident memory; at the end a summary with the resident-memory growth after the first
// minute. Exits non-zero when a datagram or frame was dropped or memory grew 1 MiB or more.
//
//   build-rel/bench/soak [--seconds 600] [--interval 10] [--fps 10]
//
// The emulator runs in a child process (forked before any thread exists), so the CPU share and
// resident memory are the client's and its caller's alone. Loopback only.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "client/halvex_client_handle.h"
#include "sim/halvex_sim.h"
#include "sim/udp_socket.h"
#include "support/logging.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// VmRSS of this process, KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

uint16_t free_port() {
  auto s = sim::UdpSocket::bind(sim::Endpoint{0x7f000001, 0});
  if (!s) return 0;
  return s->local()->port;
}

// The child: streams until its parent closes the pipe, then reports what it sent on `report_fd`.
[[noreturn]] void run_emulator(const sim::HalvexSimConfig& config, int stop_fd, int ready_fd) {
  auto sim = sim::HalvexSim::start(config);
  if (!sim) {
    std::fprintf(stderr, "emulator: %s\n", sim.error().chain().c_str());
    _exit(1);
  }
  uint16_t port = (*sim)->control_endpoint().port;
  (void)!write(ready_fd, &port, sizeof port);
  char c;
  while (read(stop_fd, &c, 1) > 0) {
  }
  (*sim)->stop();
  auto r = (*sim)->report();
  uint64_t figures[4] = {r.peaks.sent, r.heartbeats.sent, r.pointcloud_frames,
                         r.peaks.lost + r.heartbeats.lost};
  (void)!write(ready_fd, figures, sizeof figures);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 600, interval = 10;
  float fps = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--seconds")
      seconds = std::strtod(argv[i + 1], nullptr);
    else if (a == "--interval")
      interval = std::strtod(argv[i + 1], nullptr);
    else if (a == "--fps")
      fps = std::strtof(argv[i + 1], nullptr);
    else {
      std::fprintf(stderr, "usage: soak [--seconds S] [--interval S] [--fps F]\n");
      return 2;
    }
  }

  const uint16_t stream_port = free_port();
  sim::HalvexSimConfig sc;
  sc.control_addr = "127.0.0.1:0";
  sc.stream_to = "127.0.0.1:" + std::to_string(stream_port);
  sc.initial_state = protocol::SdlState::PointCloud;
  sc.fps = fps;
  sc.rate = 1;

  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(to_child[1]);
    close(from_child[0]);
    run_emulator(sc, to_child[0], from_child[1]);
  }
  close(to_child[0]);
  close(from_child[1]);
  uint16_t control_port = 0;
  if (read(from_child[0], &control_port, sizeof control_port) != sizeof control_port) {
    std::fprintf(stderr, "the emulator did not start\n");
    return 1;
  }

  (void)log::init_with_directives("warn");
  config::HalvexConfig config;
  config.receiver.multicast = {"127.0.0.1:" + std::to_string(stream_port), "239.255.48.84",
                               "127.0.0.1"};
  config.sdl.target_addr = "127.0.0.1:" + std::to_string(control_port);
  auto handle = client::HalvexClientHandle::create(config);
  if (!handle) {
    std::fprintf(stderr, "client: %s\n", handle.error().chain().c_str());
    return 1;
  }
  if (auto started = (*handle)->start(); !started) {
    std::fprintf(stderr, "start: %s\n", started.error().chain().c_str());
    return 1;
  }

  std::printf("%8s %10s %10s %10s %10s %8s %8s %10s %10s\n", "time_s", "dsp_recv", "udp_drops",
              "backpress", "frames", "dropped", "cpu_%", "rss_kib", "load1");
  const auto start = std::chrono::steady_clock::now();
  double last_cpu = process_cpu_seconds();
  auto last_t = start;
  auto next_report = start + std::chrono::duration<double>(interval);
  uint64_t frames = 0;
  long rss_at_minute = -1, rss_max_after_minute = 0, rss_first = resident_kib();
  for (;;) {
    if ((*handle)->receive_frame_for(50ms)) ++frames;
    auto now = std::chrono::steady_clock::now();
    if (now < next_report) continue;
    next_report += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval));
    const double t = std::chrono::duration<double>(now - start).count();
    const double cpu = process_cpu_seconds();
    const double share = (cpu - last_cpu) / std::chrono::duration<double>(now - last_t).count();
    last_cpu = cpu;
    last_t = now;
    const long rss = resident_kib();
    if (t >= 60 && rss_at_minute < 0) rss_at_minute = rss;
    if (rss_at_minute >= 0) rss_max_after_minute = std::max(rss_max_after_minute, rss);
    double load[1] = {0};
    getloadavg(load, 1);
    const auto d = (*handle)->client().drops_report();
    std::printf("%8.0f %10llu %10llu %10llu %10llu %8llu %8.1f %10ld %10.2f\n", t,
                static_cast<unsigned long long>(d.dsp_received),
                static_cast<unsigned long long>(d.dsp_udp_drops + d.heartbeat_udp_drops),
                static_cast<unsigned long long>(d.backpressure_drops),
                static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>((*handle)->frames_dropped()), 100 * share, rss,
                load[0]);
    std::fflush(stdout);
    if (t >= seconds) break;
  }

  const auto d = (*handle)->client().drops_report();
  const uint64_t frames_dropped = (*handle)->frames_dropped();
  handle->reset();
  close(to_child[1]);
  uint64_t sent[4] = {};
  (void)!read(from_child[0], sent, sizeof sent);
  waitpid(child, nullptr, 0);

  const uint64_t datagram_drops = d.dsp_udp_drops + d.heartbeat_udp_drops + d.backpressure_drops;
  const long growth = rss_at_minute < 0 ? 0 : rss_max_after_minute - rss_at_minute;
  std::printf(
      "summary: %.0f s; emulator sent %llu peaks and %llu heartbeat datagrams, %llu frames; "
      "client received %llu + %llu, datagram drops %llu (UDP %llu, backpressure %llu); frames "
      "taken %llu, dropped %llu; resident %ld KiB at start, %ld KiB at 1 min, growth after the "
      "first minute %ld KiB\n",
      seconds, static_cast<unsigned long long>(sent[0]), static_cast<unsigned long long>(sent[1]),
      static_cast<unsigned long long>(sent[2]), static_cast<unsigned long long>(d.dsp_received),
      static_cast<unsigned long long>(d.heartbeat_received),
      static_cast<unsigned long long>(datagram_drops),
      static_cast<unsigned long long>(d.dsp_udp_drops + d.heartbeat_udp_drops),
      static_cast<unsigned long long>(d.backpressure_drops),
      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(frames_dropped),
      rss_first, rss_at_minute, growth);
  const bool clean = datagram_drops == 0 && frames_dropped == 0 && growth < 1024;
  std::printf("%s\n", clean ? "PASS" : "FAIL");
  return clean ? 0 : 1;
}
