// Socket helpers shared by the UDP receiver and sender: address text parsing and resolution,
// an owned file descriptor, and errno formatting. Internal to orvane_net; the receiver and
// sender headers include it because each of them holds an OwnedFd.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "support/error.h"

namespace orvane::net::detail {

// Owns one file descriptor and closes it on destruction.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// "<what>: <strerror> (os error <n>)".
Error os_error(std::string_view what, int err);

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const asio::ip::udp::endpoint& endpoint);

// Parses "a.b.c.d:port" or "[v6]:port" (numbers only, no names).
Result<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);

// Parses a bare IPv4 address ("239.255.48.84").
Result<asio::ip::address_v4> parse_ipv4(std::string_view text);

// Resolves "host:port" (a numeric address as above, or a host name such as "localhost") to
// every matching UDP endpoint, in resolver order. Blocks while a name is looked up.
Result<std::vector<asio::ip::udp::endpoint>> resolve(std::string_view text);

// Creates a blocking UDP socket (close-on-exec) of the endpoint's family.
Result<OwnedFd> open_udp_socket(const asio::ip::udp::endpoint& family_of);

// Binds fd to the endpoint.
Result<void> bind_to(int fd, const asio::ip::udp::endpoint& endpoint);

// Creates a UDP socket bound to the first of `candidates` that binds; the error names the
// last failure.
Result<OwnedFd> bind_first(std::string_view text,
                           const std::vector<asio::ip::udp::endpoint>& candidates);

// The address the socket is bound to.
Result<asio::ip::udp::endpoint> local_endpoint_of(int fd);

// Makes `fd` non-blocking and registers it with `executor`. On success the returned socket
// owns the descriptor and `fd` is left empty; on failure `fd` keeps it, blocking and
// unregistered.
Result<std::unique_ptr<asio::ip::udp::socket>> make_async_socket(
    OwnedFd& fd, const asio::any_io_executor& executor);

}  // namespace orvane::net::detail
