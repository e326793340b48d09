// Helpers of the emulator tests: a loopback capture socket drained by its own thread, and
// running the emulator programs as child processes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/udp_socket.h"

extern char** environ;

namespace orvane::sim::testing {

// Receives every datagram sent to 127.0.0.1:<port()> into memory until destroyed.
class Capture {
 public:
  // Unicast on 127.0.0.1, or, with a group (host byte order), joined to that multicast group on
  // interface 127.0.0.1.
  explicit Capture(uint32_t group = 0) {
    auto s = UdpSocket::bind(Endpoint{group != 0 ? group : 0x7F000001u, 0});
    if (!s) return;
    socket_ = std::move(*s);
    if (group != 0) {
      ip_mreq m{};
      m.imr_multiaddr.s_addr = htonl(group);
      m.imr_interface.s_addr = htonl(0x7F000001);
      ::setsockopt(socket_.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    int size = 4 * 1024 * 1024;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    port_ = socket_.local().value_or(Endpoint{}).port;
    thread_ = std::thread([this] { run(); });
  }
  ~Capture() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  std::vector<std::vector<uint8_t>> datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return datagrams_.size();
  }
  // Waits until at least n datagrams arrived.
  bool wait_for(size_t n, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  void run() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) continue;
      std::lock_guard lock(mutex_);
      datagrams_.emplace_back(buffer.begin(), buffer.begin() + n);
    }
  }

  UdpSocket socket_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> datagrams_;
  std::thread thread_;
};

// A child process running one of the emulator programs.
class Child {
 public:
  // Runs args[0] with the arguments; standard output goes to `stdout_path` when given.
  explicit Child(std::vector<std::string> args, const std::string& stdout_path = "") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdout_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit code, or nothing when the process did not exit normally within the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace orvane::sim::testing
