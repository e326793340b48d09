/*
 * Turns address text into endpoints and endpoints into sockets, reporting failures as Result
 * values. Text is split into host and port, then either parsed as a number or looked up by name.
 * bind_first tries the resulting endpoints in order, and an OwnedFd carries each descriptor so
 * that an early return closes it. make_async_socket is the last step, where ownership passes from
 * the OwnedFd to an Asio socket.
 */
#include "net/socket_util.h"

#include <fcntl.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace orvane::net::detail {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then store -1. Otherwise the
  // descriptor held so far is closed before the new one is taken over.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Set back to -1 so that a second reset, or the destructor after it, does not close a number the
  // system may have reused.
  fd_ = -1;
}

// The error number is a parameter, so a caller can save errno before calls that may change it.
Error os_error(std::string_view what, int err) {
  return Error::format("{}: {} (os error {})", what, std::strerror(err), err).with_os_code(err);
}

namespace {

// The host is stored without its brackets, in the form address parsing and name lookup take.
struct HostPort {
  std::string host;
  uint16_t port;
};

// Splits "host:port" / "[v6]:port" at the last colon; the port must be a decimal 0..65535.
Result<HostPort> split_host_port(std::string_view text) {
  // The last colon separates the port even in "[::1]:80". For "::1:80" the host would be "::1",
  // which is refused below for lacking brackets.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail("invalid socket address {:?}: expected host:port", text);
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    // The minimum of 3 characters refuses "[]", leaving at least one character between the
    // brackets.
    if (host.size() < 3 || host.back() != ']') {
      return fail("invalid socket address {:?}: unbalanced brackets", text);
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("invalid socket address {:?}: an IPv6 address needs brackets", text);
  }
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // All three tests are needed: "host:" has no digits, 65536 does not fit and sets ec, and "80x"
  // parses as 80 but stops before the end.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return fail("invalid socket address {:?}: bad port {:?}", text, port_text);
  }
  return HostPort{std::string(host), port};
}

}  // namespace

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

Result<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text) {
  auto hp = split_host_port(text);
  if (!hp) return fail(std::move(hp.error()));
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(hp->host, ec);
  if (ec) return fail("invalid socket address {:?}: {:?} is not an IP address", text, hp->host);
  // A bracketed host must be IPv6 and a bare one IPv4, as in the usual "ip:port" forms.
  bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed != address.is_v6()) return fail("invalid socket address {:?}", text);
  return asio::ip::udp::endpoint(address, hp->port);
}

Result<asio::ip::address_v4> parse_ipv4(std::string_view text) {
  asio::error_code ec;
  asio::ip::address_v4 address = asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return fail("invalid IPv4 address {:?}", text);
  return address;
}

Result<std::vector<asio::ip::udp::endpoint>> resolve(std::string_view text) {
  // Trying the numeric form first means a plain address returns at once, without a lookup.
  if (auto numeric = parse_socket_addr(text)) return std::vector{*numeric};
  auto hp = split_host_port(text);
  if (!hp) return fail(std::move(hp.error()));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  // No service name is passed, so the returned addresses carry no port; the parsed one is filled
  // in below.
  int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    return fail("cannot resolve {:?}: {}", text,
                rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  // Frees the list on every return from here on, including the one for an empty result.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  std::vector<asio::ip::udp::endpoint> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    asio::ip::udp::endpoint ep;
    // Copies the address family along with the address, and the family tells the endpoint whether
    // it is IPv4 or IPv6. The port is set afterwards because this copy overwrites it.
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.port(hp->port);
    out.push_back(ep);
  }
  if (out.empty()) return fail("cannot resolve {:?}: no IP address", text);
  return out;
}

Result<OwnedFd> open_udp_socket(const asio::ip::udp::endpoint& family_of) {
  int family = family_of.address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(os_error("cannot create UDP socket", errno));
  return OwnedFd(fd);
}

Result<void> bind_to(int fd, const asio::ip::udp::endpoint& endpoint) {
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    // Saved first because formatting the message may change errno.
    int err = errno;
    return fail(os_error(fmt::format("cannot bind to {}", endpoint_text(endpoint)), err));
  }
  return {};
}

Result<OwnedFd> bind_first(std::string_view text,
                           const std::vector<asio::ip::udp::endpoint>& candidates) {
  // This error is returned only if there are no candidates; each failed attempt replaces it.
  Error last(fmt::format("no address to bind for {:?}", text));
  for (const auto& ep : candidates) {
    // Each attempt gets a new socket of the candidate's own family. A socket that fails to bind is
    // closed when this variable goes out of scope, before the next attempt.
    auto fd = open_udp_socket(ep);
    if (!fd) {
      last = std::move(fd.error());
      continue;
    }
    if (auto bound = bind_to(fd->get(), ep); !bound) {
      last = std::move(bound.error());
      continue;
    }
    return std::move(*fd);
  }
  return fail(std::move(last));
}

Result<asio::ip::udp::endpoint> local_endpoint_of(int fd) {
  asio::ip::udp::endpoint ep;
  // getsockname reads this as the available room and replaces it with the actual length, which
  // resize() then applies.
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(fd, ep.data(), &len) != 0) {
    return fail(os_error("cannot read the local address", errno));
  }
  ep.resize(len);
  return ep;
}

Result<std::unique_ptr<asio::ip::udp::socket>> make_async_socket(
    OwnedFd& owned, const asio::any_io_executor& executor) {
  const int fd = owned.get();
  // Asio must be told the protocol when it adopts a descriptor, so it is derived from the address
  // the socket is bound to.
  auto local = local_endpoint_of(fd);
  if (!local) return fail(std::move(local.error()));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(os_error("cannot make the socket non-blocking", errno));
  }
  auto socket = std::make_unique<asio::ip::udp::socket>(executor);
  asio::error_code ec;
  socket->assign(local->protocol(), fd, ec);
  if (ec) {
    (void)::fcntl(fd, F_SETFL, flags);
    return fail("cannot register the socket with the runtime: {}", ec.message());
  }
  // Released only after assign() has succeeded. Earlier, a failure would leak the descriptor;
  // without it, both objects would close the same one.
  owned.release();
  // The descriptor is already non-blocking; this only tells Asio so.
  socket->non_blocking(true, ec);
  return socket;
}

}  // namespace orvane::net::detail
