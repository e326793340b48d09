// Cadence and cost of the sensor emulator: runs tools/halvex-sim as its own process at rate 1.0
// (PointCloud, 10 fps, 45°), receives its stream on loopback, and reports
//  - ramps per second of streaming time: per frame, ramps over the time from the frame's first
//    to its last ramp, by arrival time (the ramp cadence, 1 / 16.384 µs = 61,035 per second);
//  - ramps per second of wall time over a 2-second window (turnarounds included: 57,920 at
//    10 fps);
//  - the emulator's CPU time (user + system, from wait4) over its wall time.
//
//   build/bench/sim_cadence [seconds]   (the measuring window, default 2)
//
// SIGINT, SIGTERM and SIGHUP end the emulator and the program (status 128 + the signal).
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "sim/udp_socket.h"
#include "stop_signals.h"

extern char** environ;

namespace {

constexpr const char* kUsage =
    "usage: sim_cadence [SECONDS]\n"
    "\n"
    "Runs halvex-sim at the sensor's real rate, receives its stream on loopback and prints the\n"
    "ramp cadence and the emulator's CPU share over a window of SECONDS (default 2).\n";

std::atomic<pid_t> g_emulator{-1};
std::atomic<bool> g_interrupted{false};  // the signal thread is ending the emulator and the program

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  double window_s = 2.0;
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    char* end = nullptr;
    window_s = std::strtod(argv[1], &end);
    if (argc > 2 || *end != '\0' || !(window_s > 0) || !std::isfinite(window_s)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  orvane::bench::block_stop_signals();
  orvane::bench::watch_stop_signals([](int) {
    g_interrupted = true;
    const pid_t pid = g_emulator.load();
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  });
  const double warmup_s = 0.3;
  auto socket = orvane::sim::UdpSocket::bind(orvane::sim::Endpoint{0x7F000001, 0});
  if (!socket) return 1;
  int size = 4 * 1024 * 1024;
  setsockopt(socket->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const std::string to = "127.0.0.1:" + std::to_string(socket->local()->port);
  const std::string duration = std::to_string(warmup_s + window_s + 0.3);

  std::vector<std::string> args{
      HALVEX_SIM_PATH, "--control", "127.0.0.1:0", "--state", "pointcloud", "--stream-to", to,
      "--rate",        "1",         "--duration",  duration,  "--log",      "warn"};
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  pid_t pid = -1;
  const auto started = Clock::now();
  // The emulator takes the signals itself (its default handling writes nothing here).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int spawned = posix_spawn(&pid, argv_c[0], nullptr, &attr, argv_c.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return 1;
  g_emulator = pid;

  // Receive until the emulator exits; note each datagram's arrival.
  constexpr int kBatch = 64;
  std::vector<std::array<uint8_t, 512>> bufs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  struct Arrival {
    double t;
    uint8_t opcode;
    uint16_t ramp;
  };
  std::vector<Arrival> arrivals;
  arrivals.reserve(400'000);
  int status = 0;
  rusage usage{};
  pid_t done = 0;
  while (done == 0) {
    pollfd p{socket->fd(), POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(socket->fd(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      const double t = std::chrono::duration<double>(Clock::now() - started).count();
      for (int i = 0; i < n; ++i) {
        auto packet = orvane::protocol::HalvexUdpPacket::parse({bufs[i].data(), msgs[i].msg_len});
        if (!packet) continue;
        uint16_t ramp = 0;
        if (auto* b = std::get_if<orvane::protocol::PeaksMessage>(&packet->payload))
          ramp = b->ramp_count();
        arrivals.push_back({t, packet->opcode, ramp});
      }
    }
    done = wait4(pid, &status, WNOHANG, &usage);
  }
  // Interrupted: the signal thread reaps the emulator and exits; there is nothing to report.
  while (g_interrupted) std::this_thread::sleep_for(std::chrono::seconds(1));
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;

  // Ramps in the window (a heartbeat carries ramp 0).
  const double t0 = arrivals.empty() ? 0 : arrivals.front().t + warmup_s;
  size_t ramps = 0, heartbeats = 0;
  for (const auto& a : arrivals) {
    if (a.t < t0 || a.t >= t0 + window_s) continue;
    ++ramps;
    if (a.opcode == 5) ++heartbeats;
  }
  // Per complete frame: ramps 1 … last over their arrival span.
  std::vector<double> sweep_rates;
  size_t first = 0;
  for (size_t i = 1; i <= arrivals.size(); ++i) {
    if (i == arrivals.size() || arrivals[i].opcode == 5) {
      if (arrivals[first].opcode == 5 && i - first > 1000 && i < arrivals.size()) {
        const double span = arrivals[i - 1].t - arrivals[first + 1].t;
        sweep_rates.push_back(static_cast<double>(arrivals[i - 1].ramp - arrivals[first + 1].ramp) /
                              span);
      }
      first = i;
    }
  }
  std::sort(sweep_rates.begin(), sweep_rates.end());
  const double median = sweep_rates.empty() ? 0 : sweep_rates[sweep_rates.size() / 2];
  std::printf("frames measured: %zu, heartbeats in window: %zu\n", sweep_rates.size(), heartbeats);
  std::printf("ramps per second of streaming time (median per frame): %.0f (%.2f%% of 61,035)\n",
              median, 100.0 * median / 61035.15625);
  std::printf("ramps per second of wall time over %.1f s: %.0f (%.2f%% of 57,920 at 10 fps)\n",
              window_s, static_cast<double>(ramps) / window_s,
              100.0 * static_cast<double>(ramps) / window_s / 57920.0);
  std::printf("emulator CPU: %.3f s over %.3f s wall = %.1f%% of one core\n", cpu, wall,
              100.0 * cpu / wall);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
