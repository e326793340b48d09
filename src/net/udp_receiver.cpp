/*
 * Opens, reads and tears down a UDP socket, returning failures as Result values. Creation turns
 * address text into endpoints, then sets up and binds a socket, which a multicast receiver also
 * joins to its group; convert_to_async() can later hand the descriptor from fd_ to async_. Calls
 * made through native_handle() follow the current owner, while receive() and the two coroutines
 * check the mode first. Batch reads drive a DatagramBatch through its private steps and fill in
 * its size and clock readings.
 */
#include "net/udp_receiver.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "net/socket_util.h"
#include "support/logging.h"

namespace orvane::net {
namespace {

constinit log::Logger kLog("udp_base::udp_receiver");

constexpr const char* kAsyncModeError = "Socket is in async mode";
constexpr const char* kSyncModeError = "Socket is in sync mode. Call convert_to_async first";

using detail::os_error;

Result<int> read_rcvbuf(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0) {
    return fail(os_error("cannot read SO_RCVBUF", errno));
  }
  return value;
}

Result<void> set_flag(int fd, int level, int name, const char* what) {
  int one = 1;
  if (::setsockopt(fd, level, name, &one, sizeof one) != 0) return fail(os_error(what, errno));
  return {};
}

// Takes host-order addresses and converts them to network order. The join and the destructor's
// leave both build their request here from the same pair, so the leave names the membership that
// was made.
ip_mreq membership_request(uint32_t group, uint32_t interface) {
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(group);
  mreq.imr_interface.s_addr = htonl(interface);
  return mreq;
}

}  // namespace

Result<ReceiveBufferSize> request_receive_buffer(int fd, size_t bytes) {
  auto before = read_rcvbuf(fd);
  if (!before) return fail(std::move(before.error()));
  ReceiveBufferSize size{};
  size.before = static_cast<size_t>(*before);
  // Asks for no less than the socket already reports: with 8 MiB before and 2 MiB wanted, the
  // request is 8 MiB.
  size.requested = size.before <= bytes ? bytes : size.before;
  // SO_RCVBUF takes an int; the kernel caps it at net.core.rmem_max anyway.
  int request = static_cast<int>(std::min<size_t>(size.requested, INT32_MAX / 2));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &request, sizeof request) != 0) {
    return fail(os_error("cannot set SO_RCVBUF", errno));
  }
  auto granted = read_rcvbuf(fd);
  if (!granted) return fail(std::move(granted.error()));
  size.granted = static_cast<size_t>(*granted);
  // For a 2 MiB request the threshold is a reading of 4,194,304: a read-back of 425,984 logs the
  // warning, 4,194,304 the info line.
  if (size.capped()) {
    kLog.warn(
        "OS capped the UDP receive buffer: granted {} bytes for a {} byte request. A small "
        "buffer makes burst packet loss more likely under scheduling hiccups; raise "
        "net.core.rmem_max on Linux (kern.ipc.maxsockbuf on macOS) to allow the full request.",
        size.granted, size.requested);
  } else {
    kLog.info("Kernel receive buffer size increased from {} -> {} (requested {})", size.before,
              size.granted, size.requested);
  }
  return size;
}

UdpReceiver::UdpReceiver(detail::OwnedFd fd, std::optional<Membership> membership)
    : fd_(std::move(fd)), membership_(membership) {}

UdpReceiver::~UdpReceiver() {
  // The defaulted move copies membership_ but empties the descriptor's owner, so the fd test is
  // what stops a moved-from receiver from trying to leave the group.
  const int fd = native_handle();
  if (fd < 0 || !membership_) return;  // moved from, or not multicast
  // Leaving is a courtesy to the network (the kernel also leaves when the socket closes), so
  // a failure here changes nothing.
  ip_mreq mreq = membership_request(membership_->group, membership_->interface);
  (void)::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
}

Result<UdpReceiver> UdpReceiver::create(const UdpReceiverConfig& config) {
  if (const auto* unicast_config = std::get_if<UnicastReceiverConfig>(&config)) {
    return unicast(unicast_config->bind_addr);
  }
  return multicast(std::get<MulticastReceiverConfig>(config));
}

Result<UdpReceiver> UdpReceiver::unicast(std::string_view bind_addr) {
  kLog.info("Starting unicast receiver");
  kLog.info("Binding to {}", bind_addr);
  auto candidates = detail::resolve(bind_addr);
  if (!candidates) return fail(std::move(candidates.error()));
  auto fd = detail::bind_first(bind_addr, *candidates);
  if (!fd) return fail(std::move(fd.error()));
  return UdpReceiver(std::move(*fd), std::nullopt);
}

Result<UdpReceiver> UdpReceiver::multicast(const MulticastReceiverConfig& config) {
  // All three addresses are checked before a socket exists, so a bad configuration fails without
  // opening one.
  auto group = detail::parse_ipv4(config.group_addr);
  if (!group) return fail(std::move(group.error()).context("invalid multicast group address"));
  if (!group->is_multicast()) {
    return fail("{} is not a multicast group address (224.0.0.0/4)", config.group_addr);
  }
  auto interface = detail::parse_ipv4(config.interface_addr);
  if (!interface) {
    return fail(std::move(interface.error()).context("invalid multicast interface address"));
  }
  auto bind = detail::parse_socket_addr(config.bind_addr);
  if (!bind) return fail(std::move(bind.error()));
  if (!bind->address().is_v4()) return fail("Multicast requires IPv4 address");

  kLog.info("Starting multicast receiver: group {} on interface {}, bound to {}", config.group_addr,
            config.interface_addr, config.bind_addr);
  // Every early return below closes the socket through `fd`.
  auto fd = detail::open_udp_socket(*bind);
  if (!fd) return fail(std::move(fd.error()));
  // Both reuse flags have to be on before bind_to(), since bind is where a port conflict is
  // decided.
  if (auto r = set_flag(fd->get(), SOL_SOCKET, SO_REUSEADDR, "cannot set SO_REUSEADDR"); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = set_flag(fd->get(), SOL_SOCKET, SO_REUSEPORT, "cannot set SO_REUSEPORT"); !r) {
    return fail(std::move(r.error()));
  }
  // Sized before the bind and join, so that no group traffic queues under the old limit. A capped
  // grant still passes; only a failed socket call ends creation.
  if (auto r = request_receive_buffer(fd->get(), kMulticastReceiveBufferBytes); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = detail::bind_to(fd->get(), *bind); !r) return fail(std::move(r.error()));
  ip_mreq mreq = membership_request(group->to_uint(), interface->to_uint());
  if (::setsockopt(fd->get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    const int err = errno;  // before the message is formatted (see UdpSender::multicast)
    return fail(os_error(fmt::format("cannot join multicast group {} on interface {}",
                                     config.group_addr, config.interface_addr),
                         err));
  }
  return UdpReceiver(std::move(*fd), Membership{group->to_uint(), interface->to_uint()});
}

Result<void> UdpReceiver::convert_to_async(const asio::any_io_executor& executor) {
  if (async_) return {};
  // fd_ is passed by reference: success moves the descriptor into the new socket and empties fd_,
  // while failure leaves it in place, so the receiver stays usable in sync mode.
  auto socket = detail::make_async_socket(fd_, executor);
  if (!socket) return fail(std::move(socket.error()));
  async_ = std::move(*socket);
  kLog.info("Converted receiver to async mode");
  return {};
}

Result<size_t> UdpReceiver::receive(std::span<std::byte> buffer) {
  if (async_) return fail(kAsyncModeError);
  for (;;) {
    ssize_t n = ::recv(native_handle(), buffer.data(), buffer.size(), 0);
    // 0 is a valid result, an empty datagram and not an end of stream.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os_error("receive failed", errno));
  }
}

asio::awaitable<Result<size_t>> UdpReceiver::receive_into_async(std::span<std::byte> buffer) {
  if (!async_) co_return fail(kSyncModeError);
  // as_tuple delivers the error code as a value instead of an exception, so a failed or cancelled
  // receive can be returned as a Result.
  auto [ec, n] = co_await async_->async_receive(asio::buffer(buffer.data(), buffer.size()),
                                                asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("receive failed: {}", ec.message());
  co_return n;
}

asio::awaitable<Result<void>> UdpReceiver::wait_readable_async() {
  if (!async_) co_return fail(kSyncModeError);
  auto [ec] = co_await async_->async_wait(asio::socket_base::wait_read,
                                          asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("waiting for the socket failed: {}", ec.message());
  co_return Result<void>{};
}

Result<size_t> UdpReceiver::try_receive_batch(DatagramBatch& batch) {
  batch.prepare();
  // MSG_DONTWAIT keeps a sync-mode socket, which is blocking, from waiting here. Slots are filled
  // from 0 upward, so the returned count is also the bound for valid slot indexes.
  int n = ::recvmmsg(native_handle(), batch.headers_.data(),
                     static_cast<unsigned>(batch.capacity()), MSG_DONTWAIT, nullptr);
  if (n >= 0) {
    // The clocks are read before the control messages are decoded, which keeps decoding time out
    // of the receive times. size_ has to be set before read_control_messages(), which loops up to
    // it.
    batch.received_wall_ = std::chrono::system_clock::now();
    batch.received_steady_ = std::chrono::steady_clock::now();
    batch.size_ = static_cast<size_t>(n);
    batch.read_control_messages();
    return batch.size_;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return fail(os_error("receive failed", errno));
}

Result<bool> UdpReceiver::wait_readable(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on each pass so that a signal does not restart the full wait: with a 100 ms
    // timeout interrupted after 30 ms, the next poll gets about 70. The clamp to 0 below matters
    // because poll takes a negative timeout as "wait forever".
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{native_handle(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    // rc is 0 on timeout. A pending socket error also makes it positive, so true can mean that the
    // next read will report an error.
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) return fail(os_error("poll failed", errno));
  }
}

Result<void> UdpReceiver::enable_kernel_timestamps() {
  return set_flag(native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, "cannot set SO_TIMESTAMPNS");
}

Result<void> UdpReceiver::enable_destination_addresses() {
  return set_flag(native_handle(), IPPROTO_IP, IP_PKTINFO, "cannot set IP_PKTINFO");
}

// From here on one slot can hold several datagrams. A batch made without receive offload ignores
// the UDP_GRO message, so datagram_count() would give 1 for a whole run.
Result<void> UdpReceiver::enable_receive_offload() {
  return set_flag(native_handle(), SOL_UDP, UDP_GRO, "cannot set UDP_GRO");
}

Result<asio::ip::udp::endpoint> UdpReceiver::local_endpoint() const {
  return detail::local_endpoint_of(native_handle());
}

}  // namespace orvane::net
