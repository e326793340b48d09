/*
 * Builds UDP sockets that are already bound and tied to one destination, then sends single
 * datagrams through them. The factories finish address checks, binding and socket options before
 * they construct a sender, which starts out blocking. async_ decides the mode: send() calls the
 * kernel directly while it is null, and send_async() goes through Asio once convert_to_async() has
 * filled it. Both hand errno values to finish_send(), so the same kernel error gives the same
 * result in either mode.
 */
#include "net/udp_sender.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "net/socket_util.h"
#include "support/logging.h"

namespace orvane::net {
namespace {

constinit log::Logger kLog("udp_base::udp_sender");

constexpr const char* kAsyncModeError = "Socket is in async mode";
constexpr const char* kSyncModeError = "Socket is in sync mode. Call convert_to_async first";

using detail::os_error;

}  // namespace

UdpSender::UdpSender(detail::OwnedFd fd, asio::ip::udp::endpoint destination, bool multicast)
    : fd_(std::move(fd)), destination_(destination), multicast_(multicast) {}

Result<UdpSender> UdpSender::create(const UdpSenderConfig& config) {
  if (const auto* unicast_config = std::get_if<UnicastSenderConfig>(&config)) {
    return unicast(unicast_config->bind_addr, unicast_config->target_addr);
  }
  // Relies on the variant having just two alternatives. A third one would need its own branch,
  // because std::get throws when it doesn't find the type asked for.
  return multicast(std::get<MulticastSenderConfig>(config));
}

Result<UdpSender> UdpSender::unicast(std::string_view bind_addr, std::string_view target_addr) {
  auto local = detail::resolve(bind_addr);
  if (!local) return fail(std::move(local.error()));
  auto fd = detail::bind_first(bind_addr, *local);
  if (!fd) return fail(std::move(fd.error()));
  // The bind text may resolve to several addresses, so the socket itself is asked which one it
  // got. Its family then selects the target below.
  auto bound = detail::local_endpoint_of(fd->get());
  if (!bound) return fail(std::move(bound.error()));

  auto targets = detail::resolve(target_addr);
  if (!targets) return fail(std::move(targets.error()));
  // The first target of the bound socket's family: an IPv4 socket cannot send to IPv6.
  for (const auto& target : *targets) {
    if (target.address().is_v6() == bound->address().is_v6()) {
      kLog.debug("Unicast sender bound to {} sending to {}", detail::endpoint_text(*bound),
                 detail::endpoint_text(target));
      return UdpSender(std::move(*fd), target, false);
    }
  }
  return fail("target {:?} has no address of the bound socket's family ({})", target_addr,
              detail::endpoint_text(*bound));
}

Result<UdpSender> UdpSender::multicast(const MulticastSenderConfig& config) {
  auto group = detail::parse_socket_addr(config.group_addr);
  if (!group) return fail(std::move(group.error()));
  if (!group->address().is_v4()) return fail("Multicast requires IPv4 address");
  auto bind = detail::parse_socket_addr(config.bind_addr);
  if (!bind) return fail(std::move(bind.error()));
  if (!bind->address().is_v4()) return fail("Multicast requires IPv4 address");
  // ttl is unsigned, so only the upper end needs a check: 255 passes, 256 fails before a socket is
  // opened.
  if (config.ttl > 255)
    return fail("multicast time-to-live must be at most 255, got {}", config.ttl);

  // to_v4() throws on an IPv6 address, so the is_v4() check on bind has to stay ahead of this
  // line.
  asio::ip::address_v4 interface = bind->address().to_v4();
  if (!config.interface_addr.empty()) {
    auto parsed = detail::parse_ipv4(config.interface_addr);
    if (!parsed) {
      return fail(std::move(parsed.error()).context("invalid multicast interface address"));
    }
    interface = *parsed;
  }

  auto fd = detail::open_udp_socket(*bind);
  if (!fd) return fail(std::move(fd.error()));
  if (auto r = detail::bind_to(fd->get(), *bind); !r) return fail(std::move(r.error()));
  int ttl = static_cast<int>(config.ttl);
  if (::setsockopt(fd->get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return fail(os_error("cannot set the multicast time-to-live", errno));
  }
  if (!interface.is_unspecified()) {
    in_addr out{htonl(interface.to_uint())};
    if (::setsockopt(fd->get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) {
      // errno first: formatting the address goes through Asio, which clears errno, and the
      // order in which arguments are evaluated differs between compilers and architectures
      // (on arm64 the message said "Success").
      const int err = errno;
      return fail(os_error(
          fmt::format("cannot send multicast on interface {}", interface.to_string()), err));
    }
  }
  kLog.debug("Multicast sender bound to {} sending to {} (ttl {}, interface {})", config.bind_addr,
             config.group_addr, config.ttl, interface.to_string());
  return UdpSender(std::move(*fd), *group, true);
}

Result<void> UdpSender::convert_to_async(const asio::any_io_executor& executor) {
  if (async_) return {};
  auto socket = detail::make_async_socket(fd_, executor);
  if (!socket) return fail(std::move(socket.error()));
  // Reached only on success, so after a failure async_ is still null and is_async() stays false.
  async_ = std::move(*socket);
  kLog.info("Converted sender to async mode");
  return {};
}

Result<size_t> UdpSender::finish_send(size_t length, int err) const {
  // A refusal on a unicast socket is reported as success with the full length: 100 bytes passed in
  // give 100 back. On a multicast socket the same error is a failure.
  if (err == ECONNREFUSED && !multicast_) {
    kLog.debug("No listener at {} for an earlier datagram; this one was sent",
               detail::endpoint_text(destination_));
    return length;
  }
  return fail(os_error(fmt::format("send to {} failed", detail::endpoint_text(destination_)), err));
}

Result<size_t> UdpSender::send(std::span<const std::byte> bytes) {
  if (async_) return fail(kAsyncModeError);
  for (;;) {
    ssize_t n = ::sendto(native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                         destination_.data(), static_cast<socklen_t>(destination_.size()));
    if (n >= 0) return static_cast<size_t>(n);
    // A signal that interrupts the call leads to another try. Any other errno is passed on by
    // value, so later logging or formatting can't change it.
    if (errno != EINTR) return finish_send(bytes.size(), errno);
  }
}

asio::awaitable<Result<size_t>> UdpSender::send_async(std::span<const std::byte> bytes) {
  if (!async_) co_return fail(kSyncModeError);
  auto [ec, n] =
      co_await async_->async_send_to(asio::buffer(bytes.data(), bytes.size()), destination_,
                                     asio::experimental::as_tuple(asio::use_awaitable));
  if (!ec) co_return n;
  // Only system-category codes are errno values that finish_send() can compare with ECONNREFUSED.
  // Codes from other categories have their own numbering and are reported by message.
  if (ec.category() == asio::system_category()) co_return finish_send(bytes.size(), ec.value());
  co_return fail("send to {} failed: {}", detail::endpoint_text(destination_), ec.message());
}

Result<asio::ip::udp::endpoint> UdpSender::local_endpoint() const {
  return detail::local_endpoint_of(native_handle());
}

}  // namespace orvane::net
