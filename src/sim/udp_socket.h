// Plain POSIX UDP sockets for the emulators: IPv4 endpoint text, a bound socket, batched sends
// with sendmmsg, and the multicast send options. (The emulators need per-datagram destinations
// and multicast interface control that the library's own UDP layer does not offer.)
//
// Threads: a socket is used by one thread at a time, except that close happens only after the
// threads using it have been joined.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace orvane::sim {

struct Endpoint {
  uint32_t ip = 0;  // host byte order
  uint16_t port = 0;
  bool is_loopback() const { return (ip >> 24) == 127; }
  bool is_multicast() const { return (ip >> 28) == 0xE; }
  sockaddr_in to_sockaddr() const;
  static Endpoint from_sockaddr(const sockaddr_in& a);
  std::string to_string() const;  // "a.b.c.d:port"
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "a.b.c.d:port" (numeric IPv4 only) or a bare "a.b.c.d" when `port_optional` (port 0).
Result<Endpoint> parse_endpoint(std::string_view text, bool port_optional = false);

// A socket address of either family: what the control socket binds, receives from and answers.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  bool is_v6() const { return storage.ss_family == AF_INET6; }
  uint16_t port() const;
  bool is_loopback() const;
  // The IPv4 address (host byte order) the sender stands for: its own, the one inside an
  // IPv4-mapped IPv6 address, 127.0.0.1 for ::1; nothing for any other IPv6 address.
  std::optional<uint32_t> ipv4() const;
  std::string to_string() const;  // "a.b.c.d:port" or "[v6]:port"
  static SocketAddress from(const Endpoint& e);
};

// "a.b.c.d:port" or "[v6]:port" (numeric).
Result<SocketAddress> parse_socket_address(std::string_view text);

class UdpSocket {
 public:
  UdpSocket() = default;
  // A UDP socket bound to `local` (port 0: any free port), close-on-exec.
  static Result<UdpSocket> bind(const Endpoint& local);
  // The same for an address of either family.
  static Result<UdpSocket> bind(const SocketAddress& local);
  UdpSocket(UdpSocket&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), gso_(o.gso_), multicast_set_(o.multicast_set_) {}
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  int fd() const { return fd_; }
  Result<Endpoint> local() const;
  Result<SocketAddress> local_address() const;
  // Multicast sends leave through `interface_ip` with the time-to-live, looped back locally.
  // Returns false, and changes nothing, where the system's sockets do not offer the outgoing
  // multicast interface option (ENOPROTOOPT: qemu's user mode up to 7.2 does not implement it).
  // Until this has returned true the socket refuses multicast destinations: without the option
  // the kernel would send them out of the default route's interface, not `interface_ip`.
  Result<bool> set_multicast(uint32_t interface_ip, uint8_t ttl);
  Result<void> set_nonblocking();

  // Sends one datagram; returns false on an error (errno kept; ENOPROTOOPT for a multicast
  // destination before set_multicast).
  bool send_to(std::span<const uint8_t> bytes, const Endpoint& to) const;
  bool send_to(std::span<const uint8_t> bytes, const SocketAddress& to) const;
  // Sends every datagram to `to` with as few sendmmsg calls as possible, runs of equal size as
  // one segmentation-offloaded message each where the kernel supports it; returns how many the
  // kernel accepted (a message it refuses is skipped, its datagrams counted out).
  size_t send_batch(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to);
  // Indices of the datagrams the last send_batch could not send.
  const std::vector<size_t>& last_failures() const { return failures_; }

 private:
  static constexpr size_t kMaxSegments = 64;  // datagrams per offloaded message
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };

  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool gso_ = true;             // segmentation offload works here (until the kernel says otherwise)
  bool multicast_set_ = false;  // set_multicast chose the interface multicast leaves through
  std::vector<mmsghdr> headers_;
  std::vector<iovec> iov_;
  std::vector<Control> control_;
  std::vector<size_t> first_;  // per message: index of its first datagram; then the total
  std::vector<size_t> failures_;
};

}  // namespace orvane::sim
