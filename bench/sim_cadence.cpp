// Cadence and cost of the sensor emulator: runs tools/halvex-sim as its own process at rate 1.0
// (PointCloud, 10 fps, 45°), receives its stream on loopback, and reports
//  - ramps per second of streaming time: per frame, ramps over the time from the frame's first
//    to its last ramp, by arrival time (the ramp cadence, 1 / 16.384 µs = 61,035 per second);
//  - ramps per second of wall time over a 2-second window (turnarounds included: 57,920 at
//    10 fps);
//  - the emulator's CPU time (user + system, from wait4) over its wall time.
//
//   build-sim/bench/sim_cadence [seconds]
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "sim/udp_socket.h"

extern char** environ;

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const double window_s = argc > 1 ? std::stod(argv[1]) : 2.0;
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
  if (posix_spawn(&pid, argv_c[0], nullptr, nullptr, argv_c.data(), environ) != 0) return 1;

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
