// DatagramBatch: reusable storage for receiving many datagrams with one system call
// (UdpReceiver::try_receive_batch, which uses recvmmsg).
//
// A batch owns `capacity` slots of `datagram_capacity` bytes each, allocated once in the
// constructor; receiving into it again overwrites the previous contents and allocates nothing.
// A datagram longer than a slot is cut to the slot's length and flagged truncated().
//
// Threads: a batch is used by one thread or task at a time. Spans returned by data() stay
// valid until the next receive into the batch or its destruction.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

namespace orvane::net {

class DatagramBatch {
 public:
  // Both sizes must be at least 1 (a programming error otherwise).
  DatagramBatch(size_t capacity, size_t datagram_capacity);
  DatagramBatch(DatagramBatch&&) noexcept = default;
  DatagramBatch& operator=(DatagramBatch&&) noexcept = default;
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  size_t capacity() const { return headers_.size(); }
  size_t datagram_capacity() const { return datagram_capacity_; }

  // Datagrams filled by the last receive, and each one's bytes (cut to datagram_capacity()).
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::byte> data(size_t i) const;
  std::span<std::byte> mutable_data(size_t i);
  // True when datagram i was longer than its slot and lost its tail.
  bool truncated(size_t i) const;
  // The sender's address.
  asio::ip::udp::endpoint source(size_t i) const;
  // The kernel's receive time of datagram i (wall clock), present when the receiver has
  // enable_kernel_timestamps() on.
  std::optional<std::chrono::system_clock::time_point> kernel_time(size_t i) const;

  // Clock readings taken right after the system call that filled this batch returned.
  std::chrono::system_clock::time_point received_wall() const { return received_wall_; }
  std::chrono::steady_clock::time_point received_steady() const { return received_steady_; }

 private:
  friend class UdpReceiver;

  // Room for one SCM_TIMESTAMPNS control message with some slack.
  static constexpr size_t kControlBytes = 64;

  // Restores the header fields the kernel overwrites, before each recvmmsg.
  void prepare();

  size_t datagram_capacity_;
  size_t size_ = 0;
  std::unique_ptr<std::byte[]> storage_;
  std::unique_ptr<std::byte[]> control_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> names_;
  std::vector<mmsghdr> headers_;
  std::chrono::system_clock::time_point received_wall_{};
  std::chrono::steady_clock::time_point received_steady_{};
};

}  // namespace orvane::net
