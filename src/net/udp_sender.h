// UdpSender: one UDP socket that sends datagrams to a unicast target or an IPv4 multicast
// group.
//
// A unicast sender binds "host:port" text (resolved; the first address that binds is used)
// and sends to the target "host:port". A "connection refused" report on a unicast send (the
// kernel's note that an earlier datagram found no listener) is not an error: UDP has no
// connection, and the datagram in hand was handed over all the same.
//
// A multicast sender binds an "ip:port" IPv4 address and sends to the "group:port" address
// with the configured time-to-live. Its outgoing interface is `interface_addr`, or, when that
// is empty, the bound address if it names one (so a sender bound to 127.0.0.1 stays on
// loopback); with neither, the routing table decides.
//
// Modes as for UdpReceiver: sync (blocking send()) until convert_to_async(), then async
// (send_async()); the other mode's call fails with "Socket is in async mode" or "Socket is in
// sync mode. Call convert_to_async first".
//
// Threads: a sender is used by one thread or task at a time. In async mode it must be
// destroyed before the io_context behind its executor. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "net/socket_util.h"
#include "support/error.h"

namespace orvane::net {

struct UnicastSenderConfig {
  std::string bind_addr;
  std::string target_addr;
};

struct MulticastSenderConfig {
  std::string bind_addr;
  std::string group_addr;        // "group:port"
  uint32_t ttl = 1;              // 0 keeps datagrams on this host; at most 255
  std::string interface_addr{};  // bare IPv4 address; empty: the bound address (see above)
};

using UdpSenderConfig = std::variant<UnicastSenderConfig, MulticastSenderConfig>;

class UdpSender {
 public:
  static Result<UdpSender> create(const UdpSenderConfig& config);
  static Result<UdpSender> unicast(std::string_view bind_addr, std::string_view target_addr);
  static Result<UdpSender> multicast(const MulticastSenderConfig& config);

  UdpSender(UdpSender&& other) noexcept = default;
  UdpSender& operator=(UdpSender&& other) noexcept = default;
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  bool is_async() const { return async_ != nullptr; }
  // Makes the socket non-blocking and registers it with `executor`. Does nothing when async.
  Result<void> convert_to_async(const asio::any_io_executor& executor);

  // Sync mode: sends `bytes` as one datagram; returns the number of bytes sent.
  Result<size_t> send(std::span<const std::byte> bytes);
  // Async mode: the same, suspending the coroutine while the socket is full. `bytes` must
  // outlive the call.
  asio::awaitable<Result<size_t>> send_async(std::span<const std::byte> bytes);

  const asio::ip::udp::endpoint& destination() const { return destination_; }
  bool is_multicast() const { return multicast_; }
  Result<asio::ip::udp::endpoint> local_endpoint() const;
  int native_handle() const { return async_ ? async_->native_handle() : fd_.get(); }

 private:
  UdpSender(detail::OwnedFd fd, asio::ip::udp::endpoint destination, bool multicast);
  Result<size_t> finish_send(size_t length, int err) const;

  // The socket's one owner: fd_ in sync mode, async_ (fd_ left empty) in async mode.
  detail::OwnedFd fd_;
  asio::ip::udp::endpoint destination_;
  bool multicast_ = false;
  std::unique_ptr<asio::ip::udp::socket> async_;
};

}  // namespace orvane::net
