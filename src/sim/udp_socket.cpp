/*
 * Opens, configures and sends on UDP sockets, and converts between text, host-order addresses and
 * the kernel's address structures. Endpoint keeps an IPv4 address in host byte order and swaps
 * bytes only at the conversion; SocketAddress stores the kernel structure itself, for either
 * family. A UdpSocket owns its descriptor from creation to destruction. Sending to a multicast
 * Endpoint needs a successful set_multicast() first. send_batch() packs datagrams into few system
 * calls, falls back to send_to() where segmentation is refused, and leaves the indices of unsent
 * datagrams in failures_ until the next batch.
 */
#include "sim/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace orvane::sim {
namespace {

Error os_error(std::string_view what) {
  // Read first, because the formatting calls may overwrite errno.
  int e = errno;
  return Error::format("{}: {} (os error {})", what, std::strerror(e), e);
}

}  // namespace

sockaddr_in Endpoint::to_sockaddr() const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}

Endpoint Endpoint::from_sockaddr(const sockaddr_in& a) {
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

std::string Endpoint::to_string() const {
  // The first octet is the top byte: 0x7F000001 prints as 127.0.0.1.
  return fmt::format("{}.{}.{}.{}:{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
                     port);
}

// Splits at the last colon. Without a colon the port stays 0, if the caller allows that; a
// trailing colon with nothing after it is an error in either case.
Result<Endpoint> parse_endpoint(std::string_view text, bool port_optional) {
  std::string_view host = text;
  uint16_t port = 0;
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    std::string_view p = text.substr(colon + 1);
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // from_chars reports values above 65535 through ec and stops at the first non-digit, so the
    // end check is what rejects "80x".
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size()) {
      return fail("invalid port in '{}': expected a number 0 … 65535", text);
    }
  } else if (!port_optional) {
    return fail("invalid address '{}': expected IPv4 address and port, e.g. 127.0.0.1:1234", text);
  }
  in_addr a{};
  // The copy supplies the terminating zero that a string_view lacks. inet_pton takes plain dotted
  // addresses, so host names fail here.
  if (inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) {
    return fail("invalid IPv4 address '{}'", host);
  }
  return Endpoint{ntohl(a.s_addr), port};
}

uint16_t SocketAddress::port() const {
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

std::optional<uint32_t> SocketAddress::ipv4() const {
  if (!is_v6()) return ntohl(reinterpret_cast<const sockaddr_in&>(storage).sin_addr.s_addr);
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return 0x7F000001u;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    uint32_t v4;
    // The last four of the sixteen bytes hold the IPv4 address in network order; memcpy avoids an
    // unaligned read.
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return ntohl(v4);
  }
  return std::nullopt;
}

bool SocketAddress::is_loopback() const {
  if (!is_v6()) return (ipv4().value_or(0) >> 24) == 127;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && (*ipv4() >> 24) == 127);
}

std::string SocketAddress::to_string() const {
  if (!is_v6()) return Endpoint{*ipv4(), port()}.to_string();
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, text, sizeof text);
  // Brackets separate the address's own colons from the port, in the form parse_socket_address()
  // reads back.
  return fmt::format("[{}]:{}", text, port());
}

SocketAddress SocketAddress::from(const Endpoint& e) {
  SocketAddress a;
  sockaddr_in v4 = e.to_sockaddr();
  std::memcpy(&a.storage, &v4, sizeof v4);
  // The length must match the family's structure, not the larger storage, as it is handed to the
  // kernel as is.
  a.length = sizeof v4;
  return a;
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  if (!text.starts_with('[')) {
    auto e = parse_endpoint(text);
    if (!e) return fail(std::move(e.error()));
    return SocketAddress::from(*e);
  }
  // In "[::1]:1234" the match is at 4, so the address is the three characters from 1 and the port
  // starts at 6.
  const size_t close = text.find("]:");
  if (close == std::string_view::npos) {
    return fail("invalid address '{}': expected [IPv6 address]:port, e.g. [::1]:1234", text);
  }
  std::string_view p = text.substr(close + 2);
  uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || ptr != p.data() + p.size()) {
    return fail("invalid port in '{}': expected a number 0 … 65535", text);
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  if (inet_pton(AF_INET6, std::string(text.substr(1, close - 1)).c_str(), &v6.sin6_addr) != 1) {
    return fail("invalid IPv6 address in '{}'", text);
  }
  SocketAddress a;
  std::memcpy(&a.storage, &v6, sizeof v6);
  a.length = sizeof v6;
  return a;
}

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
  int fd = ::socket(local.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error("cannot create UDP socket"));
  // Takes ownership at once, so the error returns below close the descriptor.
  UdpSocket s(fd);
  // This has to happen before bind(), after which the option can no longer be changed.
  if (local.is_v6()) {
    // Only IPv6: an IPv6 control address is meant as given.
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
    return fail(os_error(fmt::format("cannot bind {}", local.to_string())));
  }
  return s;
}

Result<SocketAddress> UdpSocket::local_address() const {
  SocketAddress a;
  // In: the room available. Out: the size of the address actually written, which tells later calls
  // how much to pass.
  a.length = sizeof a.storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) {
    return fail(os_error("getsockname"));
  }
  return a;
}

bool UdpSocket::send_to(std::span<const uint8_t> bytes, const SocketAddress& to) const {
  ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to.storage), to.length);
  // A failed call returns −1 and so compares unequal; errno then still tells the reason.
  return n == static_cast<ssize_t>(bytes.size());
}

Result<UdpSocket> UdpSocket::bind(const Endpoint& local) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error("cannot create UDP socket"));
  UdpSocket s(fd);
  sockaddr_in a = local.to_sockaddr();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return fail(os_error(fmt::format("cannot bind {}", local.to_string())));
  }
  return s;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving −1 behind keeps the moved-from object from closing the descriptor a second time.
    fd_ = std::exchange(o.fd_, -1);
    // Both flags describe the descriptor and move with it. The batch buffers are rebuilt by each
    // send_batch() and stay behind.
    gso_ = o.gso_;
    multicast_set_ = o.multicast_set_;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Endpoint> UdpSocket::local() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return fail(os_error("getsockname"));
  }
  return Endpoint::from_sockaddr(a);
}

// Distinguishes three outcomes: true when multicast is ready, false when the socket does not
// support the interface option, and an error for other failures.
Result<bool> UdpSocket::set_multicast(uint32_t interface_ip, uint8_t ttl) {
  in_addr iface{};
  iface.s_addr = htonl(interface_ip);
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) {
    if (errno == ENOPROTOOPT) return false;
    return fail(os_error("cannot set the multicast interface"));
  }
  // Loopback is on so that receivers on this same host get the datagrams too.
  unsigned char t = ttl, loop = 1;
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) != 0 ||
      ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return fail(os_error("cannot set multicast options"));
  }
  // Set only after all three options succeed, since both Endpoint send paths take it as
  // permission.
  multicast_set_ = true;
  return true;
}

Result<void> UdpSocket::set_nonblocking() {
  // The current flags are read first so that setting one does not clear the others.
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(os_error("cannot make the socket non-blocking"));
  }
  return {};
}

bool UdpSocket::send_to(std::span<const uint8_t> bytes, const Endpoint& to) const {
  if (to.is_multicast() && !multicast_set_) {
    // No system call has run, so errno is filled in here for callers that look at it after a false
    // return.
    errno = ENOPROTOOPT;
    return false;
  }
  sockaddr_in a = to.to_sockaddr();
  ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return n == static_cast<ssize_t>(bytes.size());
}

// Works in two passes: build one message per run of datagrams, then submit the messages in chunks.
// Returns how many datagrams the kernel accepted; the others are in failures_ in ascending order.
size_t UdpSocket::send_batch(std::span<const std::span<const uint8_t>> datagrams,
                             const Endpoint& to) {
  failures_.clear();
  if (datagrams.empty()) return 0;
  if (to.is_multicast() && !multicast_set_) {
    for (size_t k = 0; k < datagrams.size(); ++k) failures_.push_back(k);
    return 0;
  }
  // All headers point at this one address, so it must live until the last send.
  sockaddr_in a = to.to_sockaddr();
  headers_.clear();
  // Sized before the loop because headers keep pointers into it; growing it later would leave them
  // dangling. The same holds for control_.
  iov_.resize(datagrams.size());
  first_.clear();
  // Runs of equal-sized datagrams go out as one message each that the kernel cuts into
  // datagrams of that size (UDP segmentation offload): one pass through the send path per run
  // instead of per datagram. The receiver sees the same datagrams either way.
  const size_t max_run = gso_ ? kMaxSegments : 1;
  control_.resize(datagrams.size());
  for (size_t i = 0; i < datagrams.size();) {
    size_t run = 1;
    // Only neighbours of equal size join, so order is kept. Sizes 100, 100, 100, 60, 100 form runs
    // of 3, 1 and 1 when segmentation is on and the limit allows three, and first_ becomes 0, 3,
    // 4, 5.
    while (run < max_run && i + run < datagrams.size() &&
           datagrams[i + run].size() == datagrams[i].size()) {
      ++run;
    }
    for (size_t k = 0; k < run; ++k) {
      iov_[i + k].iov_base = const_cast<uint8_t*>(datagrams[i + k].data());
      iov_[i + k].iov_len = datagrams[i + k].size();
    }
    mmsghdr h{};
    h.msg_hdr.msg_name = &a;
    h.msg_hdr.msg_namelen = sizeof a;
    h.msg_hdr.msg_iov = &iov_[i];
    h.msg_hdr.msg_iovlen = run;
    if (run > 1) {
      // headers_.size() is the index this message is about to get, so each message has its own
      // control space.
      auto& space = control_[headers_.size()];
      std::memset(space.bytes, 0, sizeof space.bytes);
      h.msg_hdr.msg_control = space.bytes;
      h.msg_hdr.msg_controllen = sizeof space.bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // The kernel cuts the joined payload at this size, which is why a run cannot mix sizes.
      const auto segment = static_cast<uint16_t>(datagrams[i].size());
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    headers_.push_back(h);
    first_.push_back(i);
    i += run;
  }
  // A closing entry, so that first_[m + 1] also ends the last message's range.
  first_.push_back(datagrams.size());
  size_t done = 0, accepted = 0;
  while (done < headers_.size()) {
    // Linux handles at most 1024 messages per call.
    const auto chunk = static_cast<unsigned>(std::min<size_t>(headers_.size() - done, 1024));
    // Returns a count if at least one message went out. An error on a later message therefore
    // shows up on the next pass, when that message is first in the chunk.
    int n = ::sendmmsg(fd_, &headers_[done], chunk, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // errno refers to the message at done, and just that one is dealt with before going on. On a
    // non-blocking socket a full buffer also lands here, and the datagrams count as failed rather
    // than being waited for.
    if (n <= 0) {
      const mmsghdr& h = headers_[done];
      if (h.msg_hdr.msg_iovlen > 1 && (errno == EINVAL || errno == EIO || errno == EOPNOTSUPP)) {
        // No segmentation offload here: send this run one datagram at a time, and every later
        // batch too.
        gso_ = false;
        for (size_t k = first_[done]; k < first_[done + 1]; ++k) {
          if (send_to(datagrams[k], to)) {
            ++accepted;
          } else {
            failures_.push_back(k);
          }
        }
      } else {
        // The kernel refused this message: skip its datagrams.
        for (size_t k = first_[done]; k < first_[done + 1]; ++k) failures_.push_back(k);
      }
      ++done;
      continue;
    }
    // A message counts for all its datagrams: with first_ 0, 3, 4, 5 and n = 2 this adds 3 + 1 =
    // 4.
    for (int m = 0; m < n; ++m) accepted += first_[done + m + 1] - first_[done + m];
    done += static_cast<size_t>(n);
  }
  return accepted;
}

}  // namespace orvane::sim
