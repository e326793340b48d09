// DatagramBatch: reusable storage for receiving many datagrams with one system call
// (UdpReceiver::try_receive_batch, which uses recvmmsg).
//
// A batch owns `capacity` slots of `datagram_capacity` bytes each, allocated once in the
// constructor; receiving into it again overwrites the previous contents and allocates nothing.
// A datagram longer than a slot is cut to the slot's length and flagged truncated().
//
// With receive offload (UdpReceiver::enable_receive_offload), the kernel may hand over a run of
// equal-sized datagrams from one sender as a single buffer, which saves it most of its
// per-datagram work. A batch made for that has slots large enough for the largest such run
// (kOffloadSlotBytes); datagram_count(i) and datagram(i, j) split slot i back into its
// datagrams, each cut to `datagram_capacity` as without offload.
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

#include "support/error.h"

namespace orvane::net {

class DatagramBatch {
 public:
  // The largest buffer the kernel hands over for one run of datagrams (a UDP payload's limit).
  static constexpr size_t kOffloadSlotBytes = 65'536;

  // Both sizes must be at least 1, and the batch's bytes (capacity × slot length) must fit in
  // memory's address range (a programming error otherwise: sizes from outside go through
  // create()). With `receive_offload` the slots are kOffloadSlotBytes long (or
  // `datagram_capacity` if larger); their memory is only touched where datagrams land.
  DatagramBatch(size_t capacity, size_t datagram_capacity, bool receive_offload = false);
  // The same for sizes that come from settings: a size of 0, or a product of sizes that does not
  // fit in size_t (it would wrap to a small allocation the kernel then writes past), is an
  // error naming the sizes.
  static Result<DatagramBatch> create(size_t capacity, size_t datagram_capacity,
                                      bool receive_offload = false);
  DatagramBatch(DatagramBatch&&) noexcept = default;
  DatagramBatch& operator=(DatagramBatch&&) noexcept = default;
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  size_t capacity() const { return headers_.size(); }
  size_t datagram_capacity() const { return datagram_capacity_; }

  // Slots filled by the last receive, and each one's bytes (cut to the slot's length). Without
  // receive offload every slot is one datagram.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::byte> data(size_t i) const;
  std::span<std::byte> mutable_data(size_t i);
  // True when slot i's datagram (or run) was longer than the slot and lost its tail.
  bool truncated(size_t i) const;
  // The datagrams in slot i: the run's length in segments, or 1 (an empty datagram too).
  size_t datagram_count(size_t i) const;
  // Datagram j of slot i (j < datagram_count(i)), cut to datagram_capacity().
  std::span<const std::byte> datagram(size_t i, size_t j) const;
  // The sender's address (of every datagram in the slot).
  asio::ip::udp::endpoint source(size_t i) const;
  // The kernel's receive time of slot i (wall clock; the datagrams of a run share it), present
  // when the receiver has enable_kernel_timestamps() on.
  std::optional<std::chrono::system_clock::time_point> kernel_time(size_t i) const;
  // The IPv4 address slot i was sent to (the multicast group, or this host's address), present
  // when the receiver has enable_destination_addresses() on.
  std::optional<asio::ip::address_v4> destination(size_t i) const;

  // Clock readings taken right after the system call that filled this batch returned.
  std::chrono::system_clock::time_point received_wall() const { return received_wall_; }
  std::chrono::steady_clock::time_point received_steady() const { return received_steady_; }

 private:
  friend class UdpReceiver;

  // Room for an SCM_TIMESTAMPNS, a UDP_GRO and an IP_PKTINFO control message, with slack.
  static constexpr size_t kControlBytes = 128;

  // The bytes of each slot and of the storage and control buffers; nullopt where a product
  // overflows.
  struct Sizes {
    size_t slot, storage, control;
  };
  static std::optional<Sizes> sizes(size_t capacity, size_t datagram_capacity,
                                    bool receive_offload);
  DatagramBatch(size_t capacity, size_t datagram_capacity, bool receive_offload, Sizes sizes);

  // Restores the header fields the kernel overwrites, before each recvmmsg.
  void prepare();
  // Reads each filled slot's time stamp and segment size from its control messages, after a
  // recvmmsg.
  void read_control_messages();

  size_t datagram_capacity_;
  size_t slot_bytes_;
  bool receive_offload_;
  size_t size_ = 0;
  std::unique_ptr<std::byte[]> storage_;
  std::unique_ptr<std::byte[]> control_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> names_;
  std::vector<mmsghdr> headers_;
  // Per slot: the kernel's segment size of an offloaded run, 0 for a single datagram.
  std::vector<uint32_t> segment_sizes_;
  // Per slot: the kernel's receive time, where it gave one.
  std::vector<std::optional<std::chrono::system_clock::time_point>> kernel_times_;
  // Per slot: the datagram's IPv4 destination (host byte order), 0 where the kernel gave none.
  std::vector<uint32_t> destinations_;
  std::chrono::system_clock::time_point received_wall_{};
  std::chrono::steady_clock::time_point received_steady_{};
};

}  // namespace orvane::net
