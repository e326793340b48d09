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
  return fmt::format("{}.{}.{}.{}:{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
                     port);
}

Result<Endpoint> parse_endpoint(std::string_view text, bool port_optional) {
  std::string_view host = text;
  uint16_t port = 0;
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    std::string_view p = text.substr(colon + 1);
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size()) {
      return fail("invalid port in '{}': expected a number 0 … 65535", text);
    }
  } else if (!port_optional) {
    return fail("invalid address '{}': expected IPv4 address and port, e.g. 127.0.0.1:1234", text);
  }
  in_addr a{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) {
    return fail("invalid IPv4 address '{}'", host);
  }
  return Endpoint{ntohl(a.s_addr), port};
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
    fd_ = std::exchange(o.fd_, -1);
    gso_ = o.gso_;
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

Result<void> UdpSocket::set_multicast(uint32_t interface_ip, uint8_t ttl) {
  in_addr iface{};
  iface.s_addr = htonl(interface_ip);
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) {
    return fail(os_error("cannot set the multicast interface"));
  }
  unsigned char t = ttl, loop = 1;
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) != 0 ||
      ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return fail(os_error("cannot set multicast options"));
  }
  return {};
}

Result<void> UdpSocket::set_nonblocking() {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(os_error("cannot make the socket non-blocking"));
  }
  return {};
}

bool UdpSocket::send_to(std::span<const uint8_t> bytes, const Endpoint& to) const {
  sockaddr_in a = to.to_sockaddr();
  ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return n == static_cast<ssize_t>(bytes.size());
}

size_t UdpSocket::send_batch(std::span<const std::span<const uint8_t>> datagrams,
                             const Endpoint& to) {
  failures_.clear();
  if (datagrams.empty()) return 0;
  sockaddr_in a = to.to_sockaddr();
  headers_.clear();
  iov_.resize(datagrams.size());
  first_.clear();
  // Runs of equal-sized datagrams go out as one message each that the kernel cuts into
  // datagrams of that size (UDP segmentation offload): one pass through the send path per run
  // instead of per datagram. The receiver sees the same datagrams either way.
  const size_t max_run = gso_ ? kMaxSegments : 1;
  control_.resize(datagrams.size());
  for (size_t i = 0; i < datagrams.size();) {
    size_t run = 1;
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
      auto& space = control_[headers_.size()];
      std::memset(space.bytes, 0, sizeof space.bytes);
      h.msg_hdr.msg_control = space.bytes;
      h.msg_hdr.msg_controllen = sizeof space.bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto segment = static_cast<uint16_t>(datagrams[i].size());
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    headers_.push_back(h);
    first_.push_back(i);
    i += run;
  }
  first_.push_back(datagrams.size());
  size_t done = 0, accepted = 0;
  while (done < headers_.size()) {
    const auto chunk = static_cast<unsigned>(std::min<size_t>(headers_.size() - done, 1024));
    int n = ::sendmmsg(fd_, &headers_[done], chunk, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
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
    for (int m = 0; m < n; ++m) accepted += first_[done + m + 1] - first_[done + m];
    done += static_cast<size_t>(n);
  }
  return accepted;
}

}  // namespace orvane::sim
