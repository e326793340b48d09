// Soak: sensor clients against sensor emulators at the sensor's real rate for a long run, each
// client with a caller thread that takes every frame. Every interval it prints the datagram
// drops (UDP gaps and backpressure), the frames taken and dropped, the process's CPU share (and
// each client's, with several) and its resident memory; at the end a summary per client and in
// total, with the resident-memory growth after the first minute. Exits non-zero when a datagram
// or frame was dropped or memory grew 1 MiB (per sensor) or more.
//
//   build-rel/bench/soak [--seconds 600] [--interval 10] [--fps 10] [--sensors 1]
//
// The emulators (one per sensor, each on its own ports) run in one child process forked before
// any thread exists, so the CPU shares and resident memory are the clients' and their callers'
// alone. A client's share is the CPU time of its runtime's threads and of its caller thread
// (the threads that appeared when it was created and started). Loopback only.
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/halvex_client_handle.h"
#include "pipeline/dsp/point_lanes.h"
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

// The thread ids of this process.
std::set<long> thread_ids() {
  std::set<long> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ids.insert(std::strtol(e->d_name, nullptr, 10));
    }
    closedir(dir);
  }
  return ids;
}

// User + system CPU time of one thread of this process, seconds (0 once it has ended).
double thread_cpu_seconds(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  // After the name: state (field 3) … utime (14), stime (15).
  const char* p = text.c_str() + paren + 2;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The child: one emulator per stream port, streaming until the parent closes the pipe; then
// reports what each sent on `report_fd`.
[[noreturn]] void run_emulators(const sim::HalvexSimConfig& base,
                                const std::vector<uint16_t>& stream_ports, int stop_fd,
                                int ready_fd) {
  std::vector<std::unique_ptr<sim::HalvexSim>> sims;
  for (uint16_t port : stream_ports) {
    sim::HalvexSimConfig config = base;
    config.stream_to = "127.0.0.1:" + std::to_string(port);
    auto sim = sim::HalvexSim::start(config);
    if (!sim) {
      std::fprintf(stderr, "emulator: %s\n", sim.error().chain().c_str());
      _exit(1);
    }
    sims.push_back(std::move(*sim));
  }
  for (const auto& sim : sims) {
    uint16_t port = sim->control_endpoint().port;
    (void)!write(ready_fd, &port, sizeof port);
  }
  char c;
  while (read(stop_fd, &c, 1) > 0) {
  }
  for (const auto& sim : sims) sim->stop();
  for (const auto& sim : sims) {
    auto r = sim->report();
    uint64_t figures[4] = {r.peaks.sent, r.heartbeats.sent, r.pointcloud_frames,
                           r.peaks.lost + r.heartbeats.lost};
    (void)!write(ready_fd, figures, sizeof figures);
  }
  _exit(0);
}

// One sensor's client, the caller thread that takes its frames, and the threads they run on.
struct Sensor {
  std::unique_ptr<client::HalvexClientHandle> handle;
  std::set<long> threads;
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> stop{false};
  std::thread caller;
  double last_cpu = 0;

  double cpu_seconds() const {
    double total = 0;
    for (long tid : threads) total += thread_cpu_seconds(tid);
    return total;
  }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 600, interval = 10;
  float fps = 10;
  int sensors = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--seconds")
      seconds = std::strtod(argv[i + 1], nullptr);
    else if (a == "--interval")
      interval = std::strtod(argv[i + 1], nullptr);
    else if (a == "--fps")
      fps = std::strtof(argv[i + 1], nullptr);
    else if (a == "--sensors")
      sensors = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: soak [--seconds S] [--interval S] [--fps F] [--sensors N]\n");
      return 2;
    }
  }
  if (sensors < 1 || sensors > 16) {
    std::fprintf(stderr, "--sensors: 1 … 16\n");
    return 2;
  }
  const size_t n = static_cast<size_t>(sensors);

  std::vector<uint16_t> stream_ports;
  for (size_t i = 0; i < n; ++i) stream_ports.push_back(free_port());
  sim::HalvexSimConfig sc;
  sc.control_addr = "127.0.0.1:0";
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
    run_emulators(sc, stream_ports, to_child[0], from_child[1]);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::vector<uint16_t> control_ports(n);
  for (uint16_t& port : control_ports) {
    if (read(from_child[0], &port, sizeof port) != sizeof port) {
      std::fprintf(stderr, "the emulators did not start\n");
      return 1;
    }
  }

  (void)log::init_with_directives("warn");
  std::vector<std::unique_ptr<Sensor>> clients;
  for (size_t i = 0; i < n; ++i) {
    auto sensor = std::make_unique<Sensor>();
    const std::set<long> before = thread_ids();
    config::HalvexConfig config;
    config.receiver.multicast = {"127.0.0.1:" + std::to_string(stream_ports[i]), "239.255.48.84",
                                 "127.0.0.1"};
    config.sdl.target_addr = "127.0.0.1:" + std::to_string(control_ports[i]);
    auto handle = client::HalvexClientHandle::create(config);
    if (!handle) {
      std::fprintf(stderr, "client: %s\n", handle.error().chain().c_str());
      _exit(1);  // earlier clients' callers still run; the emulators end with the pipe
    }
    if (auto started = (*handle)->start(); !started) {
      std::fprintf(stderr, "start: %s\n", started.error().chain().c_str());
      _exit(1);
    }
    sensor->handle = std::move(*handle);
    Sensor* s = sensor.get();
    std::atomic<long> caller_tid{0};
    sensor->caller = std::thread([s, &caller_tid] {
      caller_tid = static_cast<long>(syscall(SYS_gettid));
      while (!s->stop.load(std::memory_order_relaxed)) {
        if (s->handle->receive_frame_for(50ms)) s->frames.fetch_add(1, std::memory_order_relaxed);
      }
    });
    while (caller_tid.load() == 0) std::this_thread::sleep_for(1ms);
    for (long tid : thread_ids()) {
      if (!before.contains(tid)) sensor->threads.insert(tid);
    }
    sensor->last_cpu = sensor->cpu_seconds();
    clients.push_back(std::move(sensor));
  }

  std::printf("%zu sensor(s), vector arithmetic on %s\n", n, pipeline::simd_target_name());
  std::printf("%8s %10s %10s %10s %10s %8s %8s %10s %10s", "time_s", "dsp_recv", "udp_drops",
              "backpress", "frames", "dropped", "cpu_%", "rss_kib", "load1");
  if (n > 1) {
    for (size_t i = 0; i < n; ++i) std::printf(" %7s%zu", "cpu_%", i);
  }
  std::printf("\n");
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  double last_cpu = cpu_start;
  auto last_t = start;
  long rss_at_minute = -1, rss_max_after_minute = 0, rss_first = resident_kib();
  for (;;) {
    std::this_thread::sleep_until(last_t + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::duration<double>(interval)));
    auto now = std::chrono::steady_clock::now();
    const double t = std::chrono::duration<double>(now - start).count();
    const double span = std::chrono::duration<double>(now - last_t).count();
    const double cpu = process_cpu_seconds();
    const double share = (cpu - last_cpu) / span;
    last_cpu = cpu;
    last_t = now;
    const long rss = resident_kib();
    if (t >= 60 && rss_at_minute < 0) rss_at_minute = rss;
    if (rss_at_minute >= 0) rss_max_after_minute = std::max(rss_max_after_minute, rss);
    double load[1] = {0};
    getloadavg(load, 1);
    uint64_t received = 0, udp = 0, backpressure = 0, frames = 0, dropped = 0;
    for (const auto& c : clients) {
      const auto d = c->handle->client().drops_report();
      received += d.peaks_received;
      udp += d.peaks_udp_drops + d.heartbeat_udp_drops;
      backpressure += d.backpressure_drops;
      frames += c->frames;
      dropped += c->handle->frames_dropped();
    }
    std::printf("%8.0f %10llu %10llu %10llu %10llu %8llu %8.1f %10ld %10.2f", t,
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(udp),
                static_cast<unsigned long long>(backpressure),
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(dropped),
                100 * share, rss, load[0]);
    if (n > 1) {
      for (const auto& c : clients) {
        const double client_cpu = c->cpu_seconds();
        std::printf(" %8.1f", 100 * (client_cpu - c->last_cpu) / span);
        c->last_cpu = client_cpu;
      }
    }
    std::printf("\n");
    std::fflush(stdout);
    if (t >= seconds) break;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double total_share = (process_cpu_seconds() - cpu_start) / elapsed;

  // Per client: its drops and frames, and its threads' CPU over the whole run (taken before the
  // clients stop, while the threads still exist).
  struct Outcome {
    pipeline::HalvexReceiverDropsReport drops;
    uint64_t frames = 0, frames_dropped = 0;
    double cpu = 0;
  };
  std::vector<Outcome> outcomes;
  for (const auto& c : clients)
    outcomes.push_back({c->handle->client().drops_report(), c->frames, c->handle->frames_dropped(),
                        c->cpu_seconds()});
  for (const auto& c : clients) {
    c->stop = true;
    c->caller.join();
    c->handle.reset();
  }
  close(to_child[1]);
  std::vector<std::array<uint64_t, 4>> sent(n);
  for (auto& s : sent) (void)!read(from_child[0], s.data(), sizeof(uint64_t) * 4);
  waitpid(child, nullptr, 0);

  bool clean = true;
  uint64_t all_sent[4] = {}, received = 0, heartbeats = 0, udp = 0, backpressure = 0, frames = 0,
           frames_dropped = 0;
  for (size_t i = 0; i < n; ++i) {
    const Outcome& o = outcomes[i];
    const uint64_t u = o.drops.peaks_udp_drops + o.drops.heartbeat_udp_drops;
    const uint64_t datagram_drops = u + o.drops.backpressure_drops;
    clean = clean && datagram_drops == 0 && o.frames_dropped == 0;
    for (size_t k = 0; k < 4; ++k) all_sent[k] += sent[i][k];
    received += o.drops.peaks_received;
    heartbeats += o.drops.heartbeat_received;
    udp += u;
    backpressure += o.drops.backpressure_drops;
    frames += o.frames;
    frames_dropped += o.frames_dropped;
    if (n > 1) {
      std::printf(
          "client %zu: emulator sent %llu peaks datagrams; received %llu, datagram drops %llu "
          "(UDP %llu, backpressure %llu); frames taken %llu, dropped %llu; CPU %.2f %% of one "
          "core\n",
          i, static_cast<unsigned long long>(sent[i][0]),
          static_cast<unsigned long long>(o.drops.peaks_received),
          static_cast<unsigned long long>(datagram_drops), static_cast<unsigned long long>(u),
          static_cast<unsigned long long>(o.drops.backpressure_drops),
          static_cast<unsigned long long>(o.frames),
          static_cast<unsigned long long>(o.frames_dropped), 100 * o.cpu / elapsed);
    }
  }
  const long growth = rss_at_minute < 0 ? 0 : rss_max_after_minute - rss_at_minute;
  std::printf(
      "summary: %.0f s, %zu sensor(s); emulators sent %llu peaks and %llu heartbeat datagrams, "
      "%llu frames; clients received %llu + %llu, datagram drops %llu (UDP %llu, backpressure "
      "%llu); frames taken %llu, dropped %llu; CPU %.2f %% of one core (all clients and "
      "callers); resident %ld KiB at start, %ld KiB at 1 min, growth after the first minute %ld "
      "KiB\n",
      seconds, n, static_cast<unsigned long long>(all_sent[0]),
      static_cast<unsigned long long>(all_sent[1]), static_cast<unsigned long long>(all_sent[2]),
      static_cast<unsigned long long>(received), static_cast<unsigned long long>(heartbeats),
      static_cast<unsigned long long>(udp + backpressure), static_cast<unsigned long long>(udp),
      static_cast<unsigned long long>(backpressure), static_cast<unsigned long long>(frames),
      static_cast<unsigned long long>(frames_dropped), 100 * total_share, rss_first, rss_at_minute,
      growth);
  clean = clean && growth < 1024 * sensors;
  std::printf("%s\n", clean ? "PASS" : "FAIL");
  return clean ? 0 : 1;
}
