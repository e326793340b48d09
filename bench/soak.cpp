// Soak: sensor clients against sensor emulators at the sensor's real rate for a long run, each
// client with a caller thread that takes every frame; with --faults the emulators inject faults
// on a schedule. Every interval it prints a line: frames, the longest wait for a frame, the
// datagrams the clients counted dropped and duplicated, the process's CPU share (and each
// client's), resident memory and open file descriptors. At the end it stops the emulators, lets
// the datagrams in flight arrive, and checks per sensor:
//  - frames kept flowing: no wait for a frame longer than the stall (with --faults) + 1.5 s;
//  - the client's counters match what its emulator reports it did, exactly: datagrams the client
//    counted dropped = datagrams the emulator lost on purpose, duplicates = duplicated, received
//    = sent once (duplicates counted once) less the first datagram of each stream, which only
//    starts the count; the emulator streams only to a client that has commanded it, so every
//    datagram it sent was sent to a bound socket; a datagram held back for reordering when the
//    emulator stopped was never sent. Nothing may be dropped for backpressure, and no frame by
//    the subscription;
// and over the whole process: resident memory and open file descriptors flat after the first
// minute (the largest later sample at most 1 MiB per sensor, and 0 descriptors, above the
// sample at the end of the first minute); CPU steady (every interval after the first minute
// within 50 % of the median of those intervals). It prints a table and exits 1 with a line per
// failed check, 0 when all pass.
//
// With --merge the clients run as one fleet (src/fleet) on one shared runtime and a single
// caller thread takes the merged clouds instead of each client's frames; it also prints the
// merged clouds, how many held every sensor, the merge latency (p50, p99, largest) and each
// sensor's merge counters, and checks without faults: every sensor's frames merged with none
// late or dropped, no cloud dropped or without a sensor, the p99 merge latency within one frame
// period.
//
//   build/bench/soak [--duration S] [--sensors N] [--faults [--fault-period S]
//                    [--restart-period S]] [--interval S] [--fps F] [--merge [--threads N]]
//                    [--log DIRECTIVES]
//
// The emulators (one per sensor, each on its own ports) run in one child process forked before
// any thread exists, so the CPU shares, memory and descriptors are the clients' and their
// callers' alone. SIGINT and SIGTERM (also SIGHUP) stop the emulators and the clients and print
// what ran; the exit status is then 128 + the signal (130, 143, 129). Loopback only.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/halvex_client_handle.h"
#include "fleet/fleet.h"
#include "pipeline/dsp/point_lanes.h"
#include "sim/halvex_sim.h"
#include "sim/udp_socket.h"
#include "support/logging.h"

#include "stop_signals.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: soak [--duration S] [--sensors N] [--faults [--fault-period S] [--restart-period S]]\n"
    "            [--interval S] [--fps F] [--merge [--threads N]] [--log DIRECTIVES]\n"
    "\n"
    "Runs N sensor clients (1 to 16, default 1) against N emulators at the sensor's real rate\n"
    "for S seconds (default 600; --seconds is the same), prints a line every --interval seconds\n"
    "(default 60) and a table at the end, and checks that frames kept flowing, that each\n"
    "client's loss and duplicate counters match what its emulator did, that resident memory and\n"
    "open file descriptors stay flat after the first minute and that CPU stays steady. Exits 0\n"
    "when every check passes, 1 otherwise, 2 on bad options, 128 + the signal on SIGINT, SIGTERM\n"
    "or SIGHUP (after stopping everything and printing what ran).\n"
    "\n"
    "--faults: the emulators inject faults on a schedule. Every --fault-period seconds (default\n"
    "60, at least 20): a burst of 500 lost peaks datagrams at a tenth of the period, 2 %\n"
    "reordering and 0.1 % duplicates from a fifth of it for 10 s (at most 30 % of the period),\n"
    "a 2-s stall at 60 %. Every --restart-period seconds (default 600, a multiple of the fault\n"
    "period; 0: none): an emulator restart at 80 % and a heartbeat frame counter reset at 90 % of\n"
    "its last fault period. A two-minute run that sees every fault kind:\n"
    "  soak --faults --duration 120 --fault-period 20 --restart-period 60\n"
    "\n"
    "--merge: the clients run as one fleet on one runtime, their frames merged into clouds in\n"
    "one parent frame; one caller takes the clouds. Adds the merge latency (p50, p99, largest)\n"
    "and each sensor's merge counters, and checks (without faults) that every frame was merged,\n"
    "no cloud went out without a sensor and the p99 latency is within one frame period.\n"
    "--threads N: the fleet's runtime workers (default: one per four sensors).\n"
    "\n"
    "--log: the clients' log directives (default \"error\"; \"warn\" shows every fault they\n"
    "notice, thinned).\n";

constexpr double kGapMarginSeconds = 1.5;  // beyond the stall: a frame period, recovery, load
constexpr double kCpuBand = 0.5;           // ± share of the median interval

struct Options {
  double duration = 600, interval = 60, fault_period = 60, restart_period = 600;
  std::string log = "error";
  float fps = 10;
  int sensors = 1;
  bool faults = false;
  bool merge = false;
  int threads = 0;  // the fleet's runtime workers (0: its default)
};

// 0: parsed; otherwise the exit status (0 after --help).
int parse(int argc, char** argv, Options& o, bool& help) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      help = true;
      return 0;
    }
    if (a == "--faults") {
      o.faults = true;
      continue;
    }
    if (a == "--merge") {
      o.merge = true;
      continue;
    }
    if (a == "--log" && i + 1 < argc) {
      o.log = argv[++i];
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "soak: %s needs a value\n%s", argv[i], kUsage);
      return 2;
    }
    char* end = nullptr;
    const double v = std::strtod(argv[i + 1], &end);
    if (end == argv[i + 1] || *end != '\0' || !std::isfinite(v)) {
      std::fprintf(stderr, "soak: %s: not a number: '%s'\n", argv[i], argv[i + 1]);
      return 2;
    }
    ++i;
    if (a == "--duration" || a == "--seconds")
      o.duration = v;
    else if (a == "--interval")
      o.interval = v;
    else if (a == "--fps")
      o.fps = static_cast<float>(v);
    else if (a == "--sensors")
      o.sensors = static_cast<int>(v);
    else if (a == "--threads")
      o.threads = static_cast<int>(v);
    else if (a == "--fault-period")
      o.fault_period = v;
    else if (a == "--restart-period")
      o.restart_period = v;
    else {
      std::fprintf(stderr, "soak: unknown option %s\n%s", argv[i - 1], kUsage);
      return 2;
    }
  }
  if (o.sensors < 1 || o.sensors > 16) {
    std::fprintf(stderr, "soak: --sensors: 1 to 16\n");
    return 2;
  }
  if (!(o.duration > 0) || !(o.interval > 0)) {
    std::fprintf(stderr, "soak: --duration and --interval must be positive\n");
    return 2;
  }
  if (o.faults) {
    const double periods = o.restart_period / o.fault_period;
    if (!(o.fault_period >= 20) || o.restart_period < 0 ||
        std::abs(periods - std::round(periods)) > 1e-9) {
      std::fprintf(stderr,
                   "soak: --fault-period must be at least 20 s and --restart-period a multiple "
                   "of it (or 0)\n");
      return 2;
    }
  }
  return 0;
}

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

// Open file descriptors of this process, not counting the one that lists them.
long open_fds() {
  long n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    --n;
  }
  return n;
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

// What one emulator reports it did, passed from the child as plain bytes.
struct StreamFigures {
  uint64_t generated = 0, sent = 0, lost = 0, duplicated = 0, reordered = 0, discarded = 0,
           no_destination = 0, send_errors = 0;
};
struct EmulatorFigures {
  StreamFigures peaks, heartbeats;
  uint64_t frames = 0, bursts = 0, stalls = 0, restarts = 0, counter_resets = 0;
};

StreamFigures figures_of(const sim::StreamCounters& c) {
  return {c.generated, c.sent,      c.lost,           c.duplicated,
          c.reordered, c.discarded, c.no_destination, c.send_errors};
}

// The child: one emulator per stream port, streaming until the parent writes or closes the
// pipe; then reports what each did on `report_fd`. The termination signals stay blocked here
// (inherited): the parent stops the child, also when a signal stops the parent.
[[noreturn]] void run_emulators(const sim::HalvexSimConfig& base,
                                const std::vector<uint16_t>& stream_ports, int stop_fd,
                                int report_fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the parent
  if (getppid() == 1) _exit(1);
  std::vector<std::unique_ptr<sim::HalvexSim>> sims;
  for (size_t i = 0; i < stream_ports.size(); ++i) {
    sim::HalvexSimConfig config = base;
    config.stream_port = stream_ports[i];
    config.seed = base.seed + i;
    auto sim = sim::HalvexSim::start(config);
    if (!sim) {
      std::fprintf(stderr, "emulator: %s\n", sim.error().chain().c_str());
      _exit(1);
    }
    sims.push_back(std::move(*sim));
  }
  for (const auto& sim : sims) {
    uint16_t port = sim->control_endpoint().port;
    (void)!write(report_fd, &port, sizeof port);
  }
  char c;
  while (read(stop_fd, &c, 1) < 0 && errno == EINTR) {
  }
  for (const auto& sim : sims) sim->stop();
  for (const auto& sim : sims) {
    const sim::SimReport r = sim->report();
    EmulatorFigures f{
        figures_of(r.peaks), figures_of(r.heartbeats), r.frames, r.peaks.bursts, r.stalls,
        r.restarts,          r.heartbeat_backwards};
    (void)!write(report_fd, &f, sizeof f);
  }
  _exit(0);
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One sensor's client, the caller thread that takes its frames, and the threads they run on.
struct Sensor {
  std::unique_ptr<client::HalvexClientHandle> owned;  // the client, unless a fleet owns it
  client::HalvexClientHandle* handle = nullptr;
  std::set<long> threads;
  std::atomic<uint64_t> frames{0};
  std::atomic<int64_t> last_frame_ns{0};    // steady clock; 0 before the first frame
  std::atomic<int64_t> interval_gap_ns{0};  // longest wait between frames since last taken
  std::atomic<bool> stop{false};
  std::thread caller;
  double last_cpu = 0;
  int64_t max_gap_ns = 0;

  double cpu_seconds() const {
    double total = 0;
    for (long tid : threads) total += thread_cpu_seconds(tid);
    return total;
  }

  // One more frame taken: counted, and the wait since the one before kept if the longest.
  void count_frame() {
    frames.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = steady_ns();
    const int64_t last = last_frame_ns.exchange(now);
    if (last <= 0) return;
    int64_t seen = interval_gap_ns.load();
    while (now - last > seen && !interval_gap_ns.compare_exchange_weak(seen, now - last)) {
    }
  }

  // The longest wait for a frame in the interval ending now (a wait still under way counts).
  int64_t take_interval_gap(int64_t now) {
    int64_t gap = interval_gap_ns.exchange(0);
    const int64_t last = last_frame_ns.load();
    if (last > 0) gap = std::max(gap, now - last);
    max_gap_ns = std::max(max_gap_ns, gap);
    return gap;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool help = false;
  if (int status = parse(argc, argv, opt, help); status != 0 || help) {
    if (help) std::fputs(kUsage, stdout);
    return status;
  }
  const size_t n = static_cast<size_t>(opt.sensors);

  // The termination signals are taken by this thread with sigtimedwait, never by a handler: they
  // are blocked before any thread exists, so every thread (the clients' runtimes, which register
  // handlers of their own, and the emulators' child) inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<uint16_t> stream_ports;
  for (size_t i = 0; i < n; ++i) stream_ports.push_back(free_port());
  // No fixed destination: each emulator streams to its port at the address of the host that
  // last commanded it, so it sends nothing before its client is listening.
  sim::HalvexSimConfig sc;
  sc.control_addr = "127.0.0.1:0";
  sc.multicast_interface = "127.0.0.1";
  sc.initial_state = protocol::SdlState::PointCloud;
  sc.fps = opt.fps;
  sc.rate = 1;
  if (opt.faults) sc.schedule = sim::FaultSchedule::periodic(opt.fault_period, opt.restart_period);

  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  const pid_t child = fork();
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
      std::fprintf(stderr, "soak: the emulators did not start\n");
      waitpid(child, nullptr, 0);
      return 1;
    }
  }

  if (auto r = log::init_with_directives(opt.log); !r) {
    std::fprintf(stderr, "soak: --log: %s\n", r.error().chain().c_str());
  }
  std::vector<std::unique_ptr<Sensor>> clients;
  std::vector<config::HalvexConfig> configs;
  for (size_t i = 0; i < n; ++i) {
    config::HalvexConfig config;
    config.receiver.multicast = {"127.0.0.1:" + std::to_string(stream_ports[i]), "239.255.48.84",
                                 "127.0.0.1"};
    config.sdl.target_addr = "127.0.0.1:" + std::to_string(control_ports[i]);
    config.frame_id = "lidar_" + std::to_string(i);
    config.pose.y = static_cast<float>(i);
    configs.push_back(std::move(config));
  }
  // With --merge: the fleet, its single caller of merged clouds (as a Sensor without a client),
  // and every cloud's merge latency.
  std::unique_ptr<fleet::Fleet> fleet;
  Sensor merged;
  std::vector<int64_t> latencies;
  uint64_t complete_clouds = 0;
  if (opt.merge) {
    const std::set<long> before = thread_ids();
    fleet::FleetSettings settings;
    settings.threads = static_cast<size_t>(std::max(0, opt.threads));
    auto created = fleet::Fleet::create(configs, settings);
    if (!created) {
      std::fprintf(stderr, "soak: fleet: %s\n", created.error().chain().c_str());
      _exit(1);
    }
    fleet = std::move(*created);
    if (auto started = fleet->start(); !started) {
      std::fprintf(stderr, "soak: start: %s\n", started.error().chain().c_str());
      _exit(1);
    }
    latencies.reserve(static_cast<size_t>(opt.duration * opt.fps * 1.2) + 100);
    std::atomic<long> caller_tid{0};
    merged.caller = std::thread([&, s = &merged] {
      caller_tid = static_cast<long>(syscall(SYS_gettid));
      while (!s->stop.load(std::memory_order_relaxed)) {
        auto cloud = fleet->receive_for(50ms);
        if (!cloud) continue;
        if (latencies.size() < latencies.capacity()) latencies.push_back((*cloud)->latency_ns);
        complete_clouds += (*cloud)->sensors_present() == (*cloud)->sources.size();
        s->count_frame();
      }
    });
    while (caller_tid.load() == 0) std::this_thread::sleep_for(1ms);
    for (long tid : thread_ids()) {
      if (!before.contains(tid)) merged.threads.insert(tid);
    }
    merged.last_cpu = merged.cpu_seconds();
    for (size_t i = 0; i < n; ++i) {
      auto sensor = std::make_unique<Sensor>();
      sensor->handle = &fleet->client(i);
      clients.push_back(std::move(sensor));
    }
  }
  for (size_t i = 0; i < n && !opt.merge; ++i) {
    auto sensor = std::make_unique<Sensor>();
    const std::set<long> before = thread_ids();
    auto handle = client::HalvexClientHandle::create(configs[i]);
    if (!handle) {
      std::fprintf(stderr, "soak: client: %s\n", handle.error().chain().c_str());
      _exit(1);  // earlier clients' callers still run; the emulators end with the pipe
    }
    if (auto started = (*handle)->start(); !started) {
      std::fprintf(stderr, "soak: start: %s\n", started.error().chain().c_str());
      _exit(1);
    }
    sensor->owned = std::move(*handle);
    sensor->handle = sensor->owned.get();
    Sensor* s = sensor.get();
    std::atomic<long> caller_tid{0};
    sensor->caller = std::thread([s, &caller_tid] {
      caller_tid = static_cast<long>(syscall(SYS_gettid));
      while (!s->stop.load(std::memory_order_relaxed)) {
        if (!s->handle->receive_frame_for(50ms)) continue;
        s->count_frame();
      }
    });
    while (caller_tid.load() == 0) std::this_thread::sleep_for(1ms);
    for (long tid : thread_ids()) {
      if (!before.contains(tid)) sensor->threads.insert(tid);
    }
    sensor->last_cpu = sensor->cpu_seconds();
    clients.push_back(std::move(sensor));
  }

  std::printf(
      "%zu sensor(s), %s, vector arithmetic on %s%s\n", n,
      opt.faults ? "faults on a schedule" : "no faults", pipeline::simd_target_name(),
      opt.merge ? fmt::format(", merged by one fleet on {} runtime workers", fleet->thread_count())
                      .c_str()
                : "");
  if (opt.faults) {
    const auto& f = sc.schedule;
    std::printf(
        "every %.0f s: a burst of %u lost peaks datagrams at %.0f s, %.0f %% reordering and "
        "%.1f %% duplicates from %.0f s for %.0f s, a %.0f-s stall at %.0f s",
        f.fault_period_s, f.burst_length, f.burst_at_s, 100 * f.reorder, 100 * f.duplicate,
        f.reorder_at_s, f.reorder_for_s, f.stall_for_s, f.stall_at_s);
    if (f.restart_period_s > 0) {
      std::printf("; every %.0f s: a restart at %.0f s and a heartbeat counter reset at %.0f s",
                  f.restart_period_s, f.restart_at_s, f.counter_reset_at_s);
    }
    std::printf("\n");
  }
  std::printf("%8s %10s %8s %10s %8s %8s %8s %8s %10s %6s %7s", "time_s", "frames", "gap_s",
              "dsp_recv", "udp_drop", "dups", "backpr", "cpu_%", "rss_kib", "fds", "load1");
  if (n > 1 && !opt.merge) {
    for (size_t i = 0; i < n; ++i) std::printf(" %7s%zu", "cpu_%", i);
  }
  if (opt.merge) std::printf(" %8s", "merged");
  std::printf("\n");
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  double last_cpu = cpu_start;
  auto last_t = start;
  struct Sample {
    double t = 0, cpu_share = 0;
    long rss = 0, fds = 0;
  };
  std::vector<Sample> samples;
  const long rss_first = resident_kib(), fds_first = open_fds();
  int interrupted = 0;
  for (;;) {
    const auto due =
        start +
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
            std::min(opt.duration, opt.interval * static_cast<double>(samples.size() + 1))));
    for (;;) {
      const auto left = due - std::chrono::steady_clock::now();
      if (left <= 0s) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      const int s = sigtimedwait(&stop_signals, nullptr, &wait);
      if (s > 0) {
        interrupted = s;
        break;
      }
    }
    if (interrupted) break;
    const auto now = std::chrono::steady_clock::now();
    const double t = std::chrono::duration<double>(now - start).count();
    const double span = std::chrono::duration<double>(now - last_t).count();
    const double cpu = process_cpu_seconds();
    Sample sample{t, (cpu - last_cpu) / span, resident_kib(), open_fds()};
    samples.push_back(sample);
    last_cpu = cpu;
    last_t = now;
    double load[1] = {0};
    getloadavg(load, 1);
    uint64_t received = 0, udp = 0, dups = 0, backpressure = 0, frames = 0;
    int64_t gap = 0;
    const int64_t now_ns = steady_ns();
    if (fleet) {
      const fleet::FleetStats fs = fleet->stats();
      for (size_t i = 0; i < n; ++i) clients[i]->frames = fs.sensors[i].merge.frames_merged;
      gap = merged.take_interval_gap(now_ns);
    }
    for (const auto& c : clients) {
      const auto d = c->handle->client().drops_report();
      received += d.peaks_received;
      udp += d.peaks_udp_drops + d.heartbeat_udp_drops;
      dups += d.peaks_duplicates + d.heartbeat_duplicates;
      backpressure += d.backpressure_drops;
      frames += c->frames;
      if (!fleet) gap = std::max(gap, c->take_interval_gap(now_ns));
    }
    std::printf("%8.0f %10llu %8.2f %10llu %8llu %8llu %8llu %8.1f %10ld %6ld %7.2f", t,
                ull(frames), static_cast<double>(gap) * 1e-9, ull(received), ull(udp), ull(dups),
                ull(backpressure), 100 * sample.cpu_share, sample.rss, sample.fds, load[0]);
    if (fleet) std::printf(" %8llu", ull(merged.frames));
    if (n > 1 && !fleet) {
      for (const auto& c : clients) {
        const double client_cpu = c->cpu_seconds();
        std::printf(" %8.1f", 100 * (client_cpu - c->last_cpu) / span);
        c->last_cpu = client_cpu;
      }
    }
    std::printf("\n");
    std::fflush(stdout);
    if (t >= opt.duration) break;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double total_share = (process_cpu_seconds() - cpu_start) / elapsed;

  // Frames have flowed until now: the waits under way count.
  const int64_t end_ns = steady_ns();
  for (const auto& c : clients) c->take_interval_gap(end_ns);
  if (fleet) merged.take_interval_gap(end_ns);
  std::vector<double> client_cpu;
  for (const auto& c : clients) client_cpu.push_back(c->cpu_seconds());

  // Stop the emulators, then let what they sent arrive before the clients' counters are read.
  (void)!write(to_child[1], "s", 1);
  close(to_child[1]);
  std::vector<EmulatorFigures> emulated(n);
  bool reported = true;
  for (auto& e : emulated) {
    if (read(from_child[0], &e, sizeof e) != static_cast<ssize_t>(sizeof e)) reported = false;
  }
  int child_status = 0;
  waitpid(child, &child_status, 0);
  std::this_thread::sleep_for(300ms);
  struct Outcome {
    pipeline::HalvexReceiverDropsReport drops;
    uint64_t frames = 0, frames_dropped = 0;
  };
  std::vector<Outcome> outcomes;
  std::optional<fleet::FleetStats> fleet_stats;
  if (fleet) {
    fleet_stats = fleet->stats();
    for (size_t i = 0; i < n; ++i) {
      clients[i]->frames = fleet_stats->sensors[i].merge.frames_merged;
      clients[i]->max_gap_ns = merged.max_gap_ns;  // frames reach the caller only merged
    }
  }
  for (const auto& c : clients) outcomes.push_back({c->handle->client().drops_report(), c->frames});
  // The callers end first: the handle's frame queries wait for its lock, which a caller holds
  // while it waits for a frame.
  for (const auto& c : clients) c->stop = true;
  merged.stop = true;
  if (merged.caller.joinable()) merged.caller.join();
  for (size_t i = 0; i < n; ++i) {
    if (clients[i]->caller.joinable()) clients[i]->caller.join();
    outcomes[i].frames_dropped = fleet_stats ? fleet_stats->sensors[i].merge.frames_dropped
                                             : clients[i]->handle->frames_dropped();
    clients[i]->handle = nullptr;
    clients[i]->owned.reset();
  }
  fleet.reset();

  std::vector<std::string> failures;
  auto check = [&failures](bool ok, std::string line) {
    if (!ok) failures.push_back(std::move(line));
  };
  if (!reported) failures.push_back("the emulators did not report what they did");
  const double gap_limit = (opt.faults ? sc.schedule.stall_for_s : 0) + kGapMarginSeconds;

  std::printf(
      "\n%6s %8s %6s | %10s %10s %7s %7s %6s %6s %5s | %7s %7s %5s %5s %4s %4s | %5s %5s %5s "
      "%5s %6s\n",
      "sensor", "frames", "gap_s", "dsp_sent", "dsp_recv", "lost", "dropped", "dup", "dupc",
      "reord", "hb_sent", "hb_recv", "lost", "drop", "dup", "dupc", "burst", "stall", "rstrt",
      "reset", "cpu_%");
  for (size_t i = 0; i < n; ++i) {
    const Outcome& o = outcomes[i];
    const EmulatorFigures& e = emulated[i];
    const auto& d = o.drops;
    const double gap_s = static_cast<double>(clients[i]->max_gap_ns) * 1e-9;
    std::printf(
        "%6zu %8llu %6.2f | %10llu %10llu %7llu %7llu %6llu %6llu %5llu | %7llu %7llu %5llu "
        "%5llu %4llu %4llu | %5llu %5llu %5llu %5llu %6.2f\n",
        i, ull(o.frames), gap_s, ull(e.peaks.sent), ull(d.peaks_received), ull(e.peaks.lost),
        ull(d.peaks_udp_drops), ull(e.peaks.duplicated), ull(d.peaks_duplicates),
        ull(e.peaks.reordered), ull(e.heartbeats.sent), ull(d.heartbeat_received),
        ull(e.heartbeats.lost), ull(d.heartbeat_udp_drops), ull(e.heartbeats.duplicated),
        ull(d.heartbeat_duplicates), ull(e.bursts), ull(e.stalls), ull(e.restarts),
        ull(e.counter_resets), fleet ? 0.0 : 100 * client_cpu[i] / elapsed);
    if (!reported) continue;
    const std::string who = "sensor " + std::to_string(i) + ": ";
    check(o.frames > 0 && gap_s <= gap_limit,
          who + fmt::format("frames stopped flowing: {} frames, longest wait {:.2f} s (limit "
                            "{:.1f} s)",
                            o.frames, gap_s, gap_limit));
    struct Stream {
      const char* name;
      const StreamFigures& emulator;
      uint64_t received, drops, duplicates;
    };
    for (const Stream& s :
         {Stream{"peaks", e.peaks, d.peaks_received, d.peaks_udp_drops, d.peaks_duplicates},
          Stream{"heartbeat", e.heartbeats, d.heartbeat_received, d.heartbeat_udp_drops,
                 d.heartbeat_duplicates}}) {
      const StreamFigures& f = s.emulator;
      check(s.drops == f.lost,
            who + fmt::format("{} datagrams: the emulator lost {}, the client counted {} dropped",
                              s.name, f.lost, s.drops));
      check(s.duplicates == f.duplicated,
            who + fmt::format("{} datagrams: the emulator duplicated {}, the client counted {} "
                              "duplicates",
                              s.name, f.duplicated, s.duplicates));
      const uint64_t expected = f.sent > f.duplicated ? f.sent - f.duplicated - 1 : 0;
      check(s.received == expected,
            who + fmt::format("{} datagrams: the emulator sent {} once ({} with duplicates), the "
                              "client counted {} received (expected {}: all but the first)",
                              s.name, f.sent - f.duplicated, f.sent, s.received, expected));
    }
    check(d.backpressure_drops == 0,
          who + fmt::format("{} messages dropped for backpressure", d.backpressure_drops));
    check(o.frames_dropped == 0,
          who + fmt::format("{} frames dropped by the subscription", o.frames_dropped));
    if (opt.faults) {
      check(e.bursts > 0 && e.stalls > 0 && e.peaks.reordered > 0,
            who + fmt::format("the emulator injected too little: {} bursts, {} stalls, {} "
                              "reordered peaks datagrams",
                              e.bursts, e.stalls, e.peaks.reordered));
    }
  }

  if (fleet_stats) {
    const fleet::FleetStats& fs = *fleet_stats;
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&latencies](double q) {
      if (latencies.empty()) return 0.0;
      const size_t i = std::min(latencies.size() - 1,
                                static_cast<size_t>(q * static_cast<double>(latencies.size())));
      return static_cast<double>(latencies[i]) * 1e-6;
    };
    const double period_ms = static_cast<double>(fs.frame_period.count()) * 1e-6;
    std::printf(
        "\nmerged clouds: %llu (%llu with every sensor), %llu dropped (queue full); frame period "
        "%.1f ms, wait %.1f ms\nmerge latency: p50 %.3f ms, p99 %.3f ms, largest %.3f ms "
        "(target: within one frame period, %.1f ms)\n",
        ull(fs.merges), ull(complete_clouds), ull(fs.clouds_dropped), period_ms,
        static_cast<double>(fs.max_wait.count()) * 1e-6, pct(0.5), pct(0.99),
        latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) * 1e-6, period_ms);
    std::printf("%6s %10s %8s %8s %8s\n", "sensor", "merged", "late", "dropped", "without");
    for (size_t i = 0; i < n; ++i) {
      const auto& m = fs.sensors[i].merge;
      std::printf("%6zu %10llu %8llu %8llu %8llu\n", i, ull(m.frames_merged), ull(m.frames_late),
                  ull(m.frames_dropped), ull(m.merges_without));
      if (!opt.faults) {
        check(m.frames_late == 0 && m.frames_dropped == 0 && m.merges_without <= 2,
              fmt::format("sensor {}: merge: {} frames late, {} dropped, {} clouds without it", i,
                          m.frames_late, m.frames_dropped, m.merges_without));
      }
    }
    check(fs.clouds_dropped == 0, fmt::format("{} merged clouds dropped", fs.clouds_dropped));
    if (!opt.faults) check(pct(0.99) <= period_ms, "merge latency p99 beyond one frame period");
  }

  // Memory, descriptors and CPU after the first minute: the first sample at or after 60 s is
  // the reference.
  const auto first_minute =
      std::find_if(samples.begin(), samples.end(), [](const Sample& s) { return s.t >= 60; });
  long rss_ref = -1, rss_max = -1, fds_ref = -1, fds_max = -1;
  double cpu_median = 0, cpu_low = 0, cpu_high = 0;
  if (first_minute != samples.end()) {
    rss_ref = first_minute->rss;
    fds_ref = first_minute->fds;
    std::vector<double> shares;
    for (auto it = first_minute + 1; it != samples.end(); ++it) {
      rss_max = std::max(rss_max, it->rss);
      fds_max = std::max(fds_max, it->fds);
      shares.push_back(it->cpu_share);
    }
    if (!shares.empty()) {
      cpu_median = median(shares);
      cpu_low = *std::min_element(shares.begin(), shares.end());
      cpu_high = *std::max_element(shares.begin(), shares.end());
    }
  }
  const long rss_margin = 1024 * opt.sensors;
  std::printf(
      "\nresident memory: %ld KiB at start, %ld KiB at 1 min, at most %ld KiB after (margin %ld "
      "KiB)\nopen file descriptors: %ld at start, %ld at 1 min, at most %ld after (margin 0)\n"
      "CPU, all clients and callers: %.2f %% of one core over the run; intervals after the first "
      "minute %.2f to %.2f %%, median %.2f %% (band ±%.0f %%)\n",
      rss_first, rss_ref, rss_max, rss_margin, fds_first, fds_ref, fds_max, 100 * total_share,
      100 * cpu_low, 100 * cpu_high, 100 * cpu_median, 100 * kCpuBand);
  if (rss_max >= 0) {
    check(rss_max - rss_ref <= rss_margin,
          fmt::format("resident memory grew after the first minute: {} KiB to {} KiB", rss_ref,
                      rss_max));
    check(fds_max <= fds_ref, fmt::format("open file descriptors grew after the first minute: "
                                          "{} to {}",
                                          fds_ref, fds_max));
    check(cpu_low >= (1 - kCpuBand) * cpu_median && cpu_high <= (1 + kCpuBand) * cpu_median,
          fmt::format("CPU not steady: intervals from {:.2f} to {:.2f} % of one core against a "
                      "median of {:.2f} %",
                      100 * cpu_low, 100 * cpu_high, 100 * cpu_median));
  }
  if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) {
    failures.push_back("the emulators' process did not end cleanly");
  }

  std::printf("summary: %.0f s of %.0f, %zu sensor(s), %s\n", elapsed, opt.duration, n,
              opt.faults ? "faults on a schedule" : "no faults");
  for (const std::string& f : failures) std::printf("FAIL %s\n", f.c_str());
  if (interrupted) {
    std::printf("interrupted by %s after %.0f s: checks incomplete\n",
                bench::stop_signal_name(interrupted), elapsed);
    return 128 + interrupted;
  }
  std::printf("%s\n", failures.empty() ? "PASS" : "FAIL");
  return failures.empty() ? 0 : 1;
}
