// What publishing frames on DDS costs beyond the client itself, measured side by side in one run.
//
//   dds_bench [--seconds 10] [--rounds 2] [--reliable] [--cyclone-config FILE]
//
// The sensor emulator streams at real time (10 frames per second) in a child process; this
// process runs the client and takes every frame. Each round has three phases of --seconds:
//   client     frames taken and dropped: the client alone
//   publish-1  every frame also published as a PointCloud2, one subscriber process matched
//   publish-3  the same with three subscriber processes
// For each phase it prints this process's CPU as a share of one core (client + publisher, not
// the emulator or the subscribers), the CPU time of the publish call per frame (conversion and
// the write, on the calling thread), the frames each subscriber received and lost, and the
// latency from the frame's completion (the moment the client handed it over, the sample's
// source time stamp) to the subscriber taking it: median and 99th percentile (the worst of the
// subscribers), and the sensor datagrams the client lost in the phase (a loaded machine shows
// there first).
//
// Cyclone DDS runs with the loopback-only configuration of tests/data (interface lo, no
// multicast, peers 127.0.0.1, 62,000-byte fragments), whatever CYCLONEDDS_URI says; another
// configuration file may be given with --cyclone-config (it must keep to loopback too).
// Children are forked before any thread exists. SIGINT, SIGTERM and SIGHUP end the children and
// the program (status 128 + the signal).
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "stop_signals.h"

#include "client/halvex_client_handle.h"
#include "dds/publisher.h"
#include "dds/subscriber.h"
#include "sim/halvex_sim.h"
#include "sim/udp_socket.h"
#include "support/logging.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

constexpr uint32_t kDomain = 7;
constexpr const char* kNamespace = "/dds_bench";
constexpr int kMaxSubscribers = 3;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint16_t free_port() {
  auto s = sim::UdpSocket::bind(sim::Endpoint{0x7f000001, 0});
  if (!s) return 0;
  return s->local()->port;
}

void write_all(int fd, const void* p, size_t n) { (void)!write(fd, p, n); }
bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The emulator child: streams until its parent closes the pipe.
[[noreturn]] void run_emulator(const sim::HalvexSimConfig& config, int stop_fd, int ready_fd) {
  auto sim = sim::HalvexSim::start(config);
  if (!sim) {
    std::fprintf(stderr, "emulator: %s\n", sim.error().chain().c_str());
    _exit(1);
  }
  uint16_t port = (*sim)->control_endpoint().port;
  write_all(ready_fd, &port, sizeof port);
  char c;
  while (read(stop_fd, &c, 1) > 0) {
  }
  (*sim)->stop();
  _exit(0);
}

struct SubscriberReport {
  uint64_t received = 0, lost = 0;
  double median_ms = 0, p99_ms = 0;
};

// A subscriber child: on each 's' byte it subscribes until the next byte, then reports.
[[noreturn]] void run_subscriber(bool reliable, int command_fd, int report_fd) {
  char c;
  while (read_all(command_fd, &c, 1)) {
    auto sub = dds::CloudSubscriber::create({kDomain, kNamespace, reliable});
    if (!sub) {
      std::fprintf(stderr, "subscriber: %s\n", sub.error().chain().c_str());
      _exit(1);
    }
    std::vector<double> latency_ms;
    dds::FrameLossCounter losses;
    int ready = 1;
    write_all(report_fd, &ready, sizeof ready);
    // Take until the parent says stop (a byte on the command pipe).
    for (;;) {
      auto taken = (*sub)->take(50ms, [&](const dds::ReceivedCloud& r) {
        latency_ms.push_back(static_cast<double>(r.received_ns - r.source_ns) / 1e6);
        const auto& s = r.message->header.stamp;
        losses.add(int64_t{s.sec} * 1'000'000'000 + s.nanosec);
      });
      if (!taken) _exit(1);
      timeval tv{0, 0};
      fd_set set;
      FD_ZERO(&set);
      FD_SET(command_fd, &set);
      if (select(command_fd + 1, &set, nullptr, nullptr, &tv) > 0) break;
    }
    if (!read_all(command_fd, &c, 1)) _exit(0);
    SubscriberReport rep;
    rep.received = losses.received();
    rep.lost = losses.lost();
    std::sort(latency_ms.begin(), latency_ms.end());
    if (!latency_ms.empty()) {
      auto at = [&](double q) {
        auto i = static_cast<size_t>(std::ceil(q * static_cast<double>(latency_ms.size()))) - 1;
        return latency_ms[std::min(i, latency_ms.size() - 1)];
      };
      rep.median_ms = at(0.5);
      rep.p99_ms = at(0.99);
    }
    sub->reset();
    write_all(report_fd, &rep, sizeof rep);
  }
  _exit(0);
}

struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
};

// The parent's ends of the pipes to earlier children: a later child closes its copies, so that
// each child sees the end of its command pipe when the parent closes it.
std::vector<int> g_parent_ends;

// The children, for the signal thread to end (all are forked before it starts).
std::vector<pid_t> g_children;

Child fork_child(const std::function<void(int, int)>& body) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    for (int fd : g_parent_ends) close(fd);
    close(to_child[1]);
    close(from_child[0]);
    body(to_child[0], from_child[1]);
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  g_parent_ends.push_back(to_child[1]);
  g_parent_ends.push_back(from_child[0]);
  g_children.push_back(pid);
  return {pid, to_child[1], from_child[0]};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int rounds = 2;
  bool reliable = false;
  std::string cyclone_config = ORVANE_DDS_LOOPBACK_CONFIG;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--reliable") {
      reliable = true;
    } else if (a == "--cyclone-config" && i + 1 < argc) {
      cyclone_config = argv[++i];
    } else {
      const bool help = a == "--help" || a == "-h";
      std::fprintf(help ? stdout : stderr,
                   "usage: dds_bench [--seconds S] [--rounds N] [--reliable] "
                   "[--cyclone-config FILE]\n\n"
                   "Publishing the client's frames on DDS (Cyclone, loopback only) against the "
                   "client alone:\nS seconds per phase (default 10), N rounds (default 2); "
                   "see bench/README.md.\n");
      return help ? 0 : 2;
    }
  }
  // The children keep the signals blocked and are ended by the signal thread.
  bench::block_stop_signals();
  setenv("CYCLONEDDS_URI", ("file://" + cyclone_config).c_str(), 1);

  const uint16_t stream_port = free_port();
  sim::HalvexSimConfig sc;
  sc.control_addr = "127.0.0.1:0";
  sc.stream_to = "127.0.0.1:" + std::to_string(stream_port);
  sc.initial_state = protocol::SdlState::PointCloud;
  sc.fps = 10;
  sc.rate = 1;
  Child emulator = fork_child([&](int in, int out) { run_emulator(sc, in, out); });
  std::vector<Child> subscribers;
  for (int i = 0; i < kMaxSubscribers; ++i) {
    subscribers.push_back(fork_child([&](int in, int out) { run_subscriber(reliable, in, out); }));
  }
  bench::watch_stop_signals([](int) {
    for (pid_t pid : g_children) kill(pid, SIGKILL);
    for (pid_t pid : g_children) waitpid(pid, nullptr, 0);
  });
  uint16_t control_port = 0;
  if (!read_all(emulator.from, &control_port, sizeof control_port)) {
    std::fprintf(stderr, "the emulator did not start\n");
    return 1;
  }

  // The client's own counters are printed per phase; its warnings would interleave the table.
  (void)log::init_with_directives("error");
  config::HalvexConfig config;
  config.receiver.multicast = {"127.0.0.1:" + std::to_string(stream_port), "239.255.48.84",
                               "127.0.0.1"};
  config.sdl.target_addr = "127.0.0.1:" + std::to_string(control_port);
  config.frame_assembler.filter_invalid_points = false;  // as orvane publish runs it
  auto handle = client::HalvexClientHandle::create(config);
  if (!handle || !(*handle)->start()) {
    std::fprintf(stderr, "the client did not start\n");
    return 1;
  }
  auto& h = **handle;
  // Settle: the first frames, time sync.
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    (void)h.receive_frame_for(50ms);
  }

  std::printf("%s, %.0f s per phase, Cyclone configuration %s, load average at start %.2f\n",
              reliable ? "reliable" : "best effort", seconds, cyclone_config.c_str(), [] {
                double l[1] = {0};
                getloadavg(l, 1);
                return l[0];
              }());
  std::printf("%-10s %7s %8s %10s %12s %14s %10s %10s %9s\n", "phase", "frames", "points", "cpu_%",
              "publish_ms", "subs rcv/lost", "lat_med", "lat_p99", "dgram_lost");
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int subs : {0, 1, 3}) {
      std::unique_ptr<dds::FramePublisher> publisher;
      if (subs > 0) {
        auto p = dds::FramePublisher::create({kDomain, kNamespace, reliable, {}});
        if (!p) {
          std::fprintf(stderr, "%s\n", p.error().chain().c_str());
          return 1;
        }
        publisher = std::move(*p);
        for (int i = 0; i < subs; ++i) {
          char c = 's';
          write_all(subscribers[i].to, &c, 1);
          int ready = 0;
          read_all(subscribers[i].from, &ready, sizeof ready);
        }
        for (int i = 0; i < 500 && publisher->subscribers() < static_cast<uint32_t>(subs); ++i) {
          std::this_thread::sleep_for(10ms);
        }
      }
      while (h.try_receive_frame()) {
      }
      const uint64_t dropped_before = h.frames_dropped();
      auto datagrams_lost = [&h] {
        auto d = h.client().drops_report();
        return d.peaks_udp_drops + d.heartbeat_udp_drops + d.backpressure_drops;
      };
      const uint64_t lost_before = datagrams_lost();
      uint64_t frames = 0, points = 0;
      double publish_cpu = 0;
      const double cpu0 = process_cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      const auto end = t0 + std::chrono::duration<double>(seconds);
      while (std::chrono::steady_clock::now() < end) {
        auto f = h.receive_frame_for(50ms);
        if (!f || !*f) continue;
        const int64_t completed = dds::wall_clock_ns();
        ++frames;
        points += (*f)->n_points();
        if (publisher) {
          const double c0 = thread_cpu_seconds();
          if (!publisher->publish(**f, completed)) ++failures;
          publish_cpu += thread_cpu_seconds() - c0;
        }
      }
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = process_cpu_seconds() - cpu0;
      // Stop the subscribers (after a moment for the last frame to arrive) and collect.
      std::this_thread::sleep_for(200ms);
      uint64_t received = 0, lost = 0;
      double med = 0, p99 = 0;
      for (int i = 0; i < subs; ++i) {
        char c = 'x';
        write_all(subscribers[i].to, &c, 1);
        SubscriberReport rep;
        read_all(subscribers[i].from, &rep, sizeof rep);
        received += rep.received;
        lost += rep.lost;
        med = std::max(med, rep.median_ms);
        p99 = std::max(p99, rep.p99_ms);
      }
      publisher.reset();
      const uint64_t dropped = h.frames_dropped() - dropped_before;
      const uint64_t datagrams = datagrams_lost() - lost_before;
      std::printf(
          "%-10s %7llu %8llu %10.2f %12.3f %8llu/%-5llu %10.2f %10.2f %9llu%s\n",
          subs == 0 ? "client" : (subs == 1 ? "publish-1" : "publish-3"),
          static_cast<unsigned long long>(frames),
          static_cast<unsigned long long>(frames ? points / frames : 0), 100.0 * cpu / wall,
          frames ? 1e3 * publish_cpu / static_cast<double>(frames) : 0,
          static_cast<unsigned long long>(received), static_cast<unsigned long long>(lost), med,
          p99, static_cast<unsigned long long>(datagrams),
          dropped > 0 ? fmt::format("  ({} frames dropped by the client)", dropped).c_str() : "");
      std::fflush(stdout);
    }
  }
  handle->reset();
  for (auto& s : subscribers) {
    close(s.to);
    waitpid(s.pid, nullptr, 0);
  }
  close(emulator.to);
  waitpid(emulator.pid, nullptr, 0);
  if (failures > 0) std::printf("%d publish failures\n", failures);
  return failures > 0 ? 1 : 0;
}
