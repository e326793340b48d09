// UdpReceiver: one UDP socket bound to a unicast address or joined to an IPv4 multicast group.
//
// Addresses are text: "ip:port" (or "host:port" for a unicast bind, resolved; the first
// address that binds is used) for the bind address, a bare IPv4 address for the group and
// the local interface that joins it ("0.0.0.0" lets the operating system choose).
//
// The socket is in one of two modes. A new receiver is in sync mode: a blocking socket,
// read with receive(). convert_to_async() switches it for good to async mode: non-blocking
// and registered with an Asio executor, read with receive_into_async() or by draining
// try_receive_batch() after wait_readable_async(). Calling an operation of the other mode
// fails with "Socket is in async mode" or "Socket is in sync mode. Call convert_to_async
// first". try_receive_batch() and wait_readable() work in both modes.
//
// A multicast receiver sets address and port reuse (several receivers on one host may bind
// the group's port and each gets every datagram), asks for a 2 MiB kernel receive buffer,
// and leaves its group when destroyed.
//
// Threads: a receiver is used by one thread or task at a time. In async mode it must be
// destroyed before the io_context behind its executor, and not while an operation of it is
// pending on another thread. Receive errors are returned as values; nothing here throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "config/multicast_receiver_config.h"
#include "net/datagram_batch.h"
#include "net/socket_util.h"
#include "support/error.h"

namespace orvane::net {

struct UnicastReceiverConfig {
  std::string bind_addr;
};

using MulticastReceiverConfig = config::MulticastReceiverConfig;

using UdpReceiverConfig = std::variant<UnicastReceiverConfig, MulticastReceiverConfig>;

// The kernel receive buffer a receiver asked for and what it got (SO_RCVBUF readings; Linux
// reports twice the usable size, so a request granted in full reads back as 2 x requested).
struct ReceiveBufferSize {
  size_t before;     // size before the request
  size_t requested;  // max(wanted, before)
  size_t granted;    // size read back after the request
  bool capped() const { return granted < 2 * requested; }
};

// Requests a kernel receive buffer of at least `bytes` on a socket and logs the outcome: a
// warning that names net.core.rmem_max when the kernel capped it, else an info line. A capped
// buffer is not an error; only failing socket calls are.
Result<ReceiveBufferSize> request_receive_buffer(int fd, size_t bytes);

// The receive-buffer size multicast receivers ask for.
inline constexpr size_t kMulticastReceiveBufferBytes = 2 * 1024 * 1024;

class UdpReceiver {
 public:
  static Result<UdpReceiver> create(const UdpReceiverConfig& config);
  static Result<UdpReceiver> unicast(std::string_view bind_addr);
  static Result<UdpReceiver> multicast(const MulticastReceiverConfig& config);

  UdpReceiver(UdpReceiver&& other) noexcept = default;
  UdpReceiver& operator=(UdpReceiver&& other) noexcept = default;
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  // Leaves the multicast group (ignoring errors); the socket's owner then closes it.
  ~UdpReceiver();

  bool is_async() const { return async_ != nullptr; }

  // Makes the socket non-blocking and registers it with `executor`; logs "Converted receiver
  // to async mode". Does nothing on an async receiver.
  Result<void> convert_to_async(const asio::any_io_executor& executor);

  // Sync mode: blocks until one datagram arrives and copies it into `buffer`; returns its
  // length (a longer datagram is cut to the buffer's length). EINTR is retried.
  Result<size_t> receive(std::span<std::byte> buffer);

  // Async mode: suspends the calling coroutine until one datagram arrives, copies it into
  // `buffer` and returns its length (cut like receive()). `buffer` must outlive the wait.
  asio::awaitable<Result<size_t>> receive_into_async(std::span<std::byte> buffer);

  // Async mode: suspends until the socket has a datagram to read (or an error to report).
  // Pair it with try_receive_batch(), draining until it returns 0 before waiting again.
  asio::awaitable<Result<void>> wait_readable_async();

  // Either mode, never blocks: receives as many waiting datagrams as fit into `batch` (one
  // recvmmsg call) and returns their number; 0 when none is waiting. The batch's previous
  // contents are replaced. A failed read is returned with its errno as the error's os_code(),
  // EINTR included: the caller decides what to retry (and counts it).
  Result<size_t> try_receive_batch(DatagramBatch& batch);

  // Either mode: waits up to `timeout` for a datagram to be readable without reading it.
  Result<bool> wait_readable(std::chrono::milliseconds timeout);

  // Stamps every datagram with the kernel's receive time (SO_TIMESTAMPNS), readable from
  // DatagramBatch::kernel_time().
  Result<void> enable_kernel_timestamps();

  // Tells every datagram's IPv4 destination address (IP_PKTINFO), readable from
  // DatagramBatch::destination(): on a socket bound to the wildcard address, which group or
  // address of this host a datagram was sent to.
  Result<void> enable_destination_addresses();

  // Lets the kernel hand over a run of equal-sized datagrams from one sender as one buffer
  // (UDP generic receive offload, Linux 5.0 and later): a sender that segments its runs (the
  // emulators do) or a network card that coalesces them then costs the kernel one receive per
  // run instead of one per datagram. Read such a socket only into a DatagramBatch made with
  // receive offload, which splits the runs again; fails where the kernel lacks the option.
  Result<void> enable_receive_offload();

  Result<asio::ip::udp::endpoint> local_endpoint() const;
  int native_handle() const { return async_ ? async_->native_handle() : fd_.get(); }
  bool is_multicast() const { return membership_.has_value(); }

 private:
  struct Membership {
    uint32_t group;  // IPv4 addresses in host byte order
    uint32_t interface;
  };

  UdpReceiver(detail::OwnedFd fd, std::optional<Membership> membership);

  // The socket's one owner: fd_ in sync mode, async_ (fd_ left empty) in async mode.
  detail::OwnedFd fd_;
  std::optional<Membership> membership_;
  std::unique_ptr<asio::ip::udp::socket> async_;
};

}  // namespace orvane::net
