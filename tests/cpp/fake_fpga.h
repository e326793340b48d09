// FakeFpga: a scripted stand-in for the sensor's FPGA control port, on a loopback UDP socket
// with its own thread. Every datagram it receives is recorded (with its parsed form when it
// parses); the script decides what to answer and after which delay. Used by the sensor-control
// tests to check exactly what the host sent.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"

namespace orvane::testing {

class FakeFpga {
 public:
  using Clock = std::chrono::steady_clock;
  struct Received {
    std::vector<uint8_t> bytes;
    std::optional<protocol::HalvexUdpPacket> packet;
    Clock::time_point at;
  };
  struct Reply {
    std::vector<uint8_t> bytes;
    std::chrono::milliseconds delay{0};
  };
  using Script = std::function<std::vector<Reply>(const Received&)>;

  // Answers nothing.
  static Script silent() {
    return [](const Received&) { return std::vector<Reply>{}; };
  }
  // Answers every read request with `payload` (register reads and RAM reads alike).
  static Script answer_reads(std::vector<uint8_t> payload,
                             std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return [payload, delay](const Received& r) {
      std::vector<Reply> out;
      if (r.packet && r.packet->opcode == 1) {
        out.push_back({response(r.packet->header.sequence_id, payload), delay});
      }
      return out;
    };
  }

  // A ResponseMessage datagram.
  static std::vector<uint8_t> response(uint16_t sequence_id, std::vector<uint8_t> payload) {
    protocol::PacketHeader h;
    h.sequence_id = sequence_id;
    return protocol::encode_datagram(3, h, payload);
  }

  explicit FakeFpga(Script script = silent(), uint16_t port = 0) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeFpga() { close(); }
  FakeFpga(const FakeFpga&) = delete;
  FakeFpga& operator=(const FakeFpga&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void set_script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

  // Stops the thread and closes the socket: the port then refuses datagrams.
  void close() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  // Datagrams of one opcode.
  std::vector<Received> received(uint8_t opcode) const {
    std::vector<Received> out;
    for (auto& r : received()) {
      if (r.packet && r.packet->opcode == opcode) out.push_back(r);
    }
    return out;
  }
  // Waits until at least `n` datagrams arrived.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }

 private:
  struct Pending {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    sockaddr_in to;
  };

  void loop() {
    std::vector<uint8_t> buf(65536);
    std::vector<Pending> pending;
    while (!stop_.load()) {
      auto now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->due <= now) {
          ::sendto(fd_, it->bytes.data(), it->bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      int wait_ms = 5;
      for (auto& p : pending) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
        wait_ms = std::clamp(static_cast<int>(ms), 0, wait_ms);
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, wait_ms) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      Received r;
      r.at = Clock::now();
      r.bytes.assign(buf.begin(), buf.begin() + n);
      if (auto p = protocol::HalvexUdpPacket::parse(r.bytes)) r.packet = std::move(*p);
      std::vector<Reply> replies;
      {
        std::lock_guard lock(mu_);
        replies = script_(r);
        received_.push_back(r);
      }
      cv_.notify_all();
      for (auto& reply : replies) {
        pending.push_back({Clock::now() + reply.delay, std::move(reply.bytes), from});
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;                   // guarded by mu_
  std::vector<Received> received_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace orvane::testing
