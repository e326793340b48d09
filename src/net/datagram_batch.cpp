/*
 * Keeps slot i as one stride of payload bytes, one stride of control bytes and entry i of each
 * side vector, tied together by the kernel's message header. A receive cycle runs prepare(), the
 * system call, the setting of size_, then read_control_messages(), which decodes the control bytes
 * into per-slot vectors. The accessors check the slot index against size_ and combine the kernel's
 * lengths with that decoded data to cut a slot into datagrams.
 */
#include "net/datagram_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "support/check.h"

namespace orvane::net {

std::optional<DatagramBatch::Sizes> DatagramBatch::sizes(size_t capacity, size_t datagram_capacity,
                                                         bool receive_offload) {
  Sizes s{};
  s.slot = receive_offload ? std::max(datagram_capacity, kOffloadSlotBytes) : datagram_capacity;
  // The builtins return true when a product wraps, so wrapped sizes never leave this function.
  // With offload, 64 slots of 1,500 bytes become 65,536-byte slots: 4,194,304 storage bytes and
  // 8,192 control bytes.
  if (__builtin_mul_overflow(capacity, s.slot, &s.storage) ||
      __builtin_mul_overflow(capacity, kControlBytes, &s.control)) {
    return std::nullopt;
  }
  // The kernel takes each slot's length as an iovec and reports lengths as unsigned int.
  if (s.slot > std::numeric_limits<unsigned int>::max()) return std::nullopt;
  return s;
}

Result<DatagramBatch> DatagramBatch::create(size_t capacity, size_t datagram_capacity,
                                            bool receive_offload) {
  if (capacity == 0 || datagram_capacity == 0) {
    return fail(
        "a datagram batch needs at least one slot of at least one byte (got {} slots of {} "
        "bytes)",
        capacity, datagram_capacity);
  }
  auto s = sizes(capacity, datagram_capacity, receive_offload);
  if (!s) {
    return fail("a datagram batch of {} slots of {} bytes does not fit in memory", capacity,
                datagram_capacity);
  }
  return DatagramBatch(capacity, datagram_capacity, receive_offload, *s);
}

DatagramBatch::DatagramBatch(size_t capacity, size_t datagram_capacity, bool receive_offload)
    : DatagramBatch(capacity, datagram_capacity, receive_offload, [&] {
        // Runs before the delegated constructor, so bad sizes are caught before anything is
        // allocated from them.
        auto s = sizes(capacity, datagram_capacity, receive_offload);
        ORVANE_CHECK(capacity > 0 && datagram_capacity > 0, "DatagramBatch sizes must be non-zero");
        ORVANE_CHECK(s.has_value(), "DatagramBatch sizes overflow");
        return *s;
      }()) {}

DatagramBatch::DatagramBatch(size_t capacity, size_t datagram_capacity, bool receive_offload,
                             Sizes s)
    : datagram_capacity_(datagram_capacity),
      slot_bytes_(s.slot),
      receive_offload_(receive_offload),
      // Not written here: an offload batch is megabytes long, and only the pages datagrams land
      // in need to become resident. Nothing is read beyond what the kernel wrote.
      storage_(std::make_unique_for_overwrite<std::byte[]>(s.storage)),
      control_(std::make_unique<std::byte[]>(s.control)),
      iov_(capacity),
      names_(capacity),
      headers_(capacity),
      segment_sizes_(capacity, 0),
      kernel_times_(capacity),
      destinations_(capacity, 0) {
  // Slot addresses are set once, since prepare() leaves the iov_ entries alone. They point into
  // heap memory, so they stay right when the batch is moved.
  for (size_t i = 0; i < capacity; ++i) {
    iov_[i].iov_base = storage_.get() + i * slot_bytes_;
    iov_[i].iov_len = slot_bytes_;
  }
  prepare();
}

// Also empties the batch, so a receive that fails or finds nothing leaves size() at 0. The kernel
// replaces the name and control lengths with what it used; left that way, longer control data in a
// later receive would be cut.
void DatagramBatch::prepare() {
  size_ = 0;
  for (size_t i = 0; i < headers_.size(); ++i) {
    msghdr& h = headers_[i].msg_hdr;
    h.msg_name = &names_[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    h.msg_control = control_.get() + i * kControlBytes;
    h.msg_controllen = kControlBytes;
    h.msg_flags = 0;
    headers_[i].msg_len = 0;
  }
}

// Needs size_ set already, because only filled slots are visited. Each slot's results are cleared
// first: they may date from an earlier receive, and the new datagram may lack that message.
void DatagramBatch::read_control_messages() {
  for (size_t i = 0; i < size_; ++i) {
    segment_sizes_[i] = 0;
    kernel_times_[i].reset();
    destinations_[i] = 0;
    msghdr& h = headers_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        // Copied out because a control message's payload is not guaranteed to be aligned for its
        // type.
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        auto since_epoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        kernel_times_[i] = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        destinations_[i] = ntohl(info.ipi_addr.s_addr);
      } else if (receive_offload_ && c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        segment_sizes_[i] = size > 0 ? static_cast<uint32_t>(size) : 0;
      }
    }
  }
}

std::span<const std::byte> DatagramBatch::data(size_t i) const {
  ORVANE_CHECK(i < size_, "DatagramBatch index out of range");
  return {storage_.get() + i * slot_bytes_, headers_[i].msg_len};
}

std::span<std::byte> DatagramBatch::mutable_data(size_t i) {
  ORVANE_CHECK(i < size_, "DatagramBatch index out of range");
  return {storage_.get() + i * slot_bytes_, headers_[i].msg_len};
}

size_t DatagramBatch::datagram_count(size_t i) const {
  ORVANE_CHECK(i < size_, "DatagramBatch index out of range");
  const size_t segment = segment_sizes_[i];
  const size_t length = headers_[i].msg_len;
  if (segment == 0 || length <= segment) return 1;
  // Rounds up, as the last datagram of a run may be shorter: 3,000 bytes in segments of 1,200 give
  // 4,199 / 1,200 = 3.
  return (length + segment - 1) / segment;
}

std::span<const std::byte> DatagramBatch::datagram(size_t i, size_t j) const {
  ORVANE_CHECK(j < datagram_count(i), "DatagramBatch datagram index out of range");
  auto slot = data(i);
  const size_t segment = segment_sizes_[i] == 0 ? slot.size() : segment_sizes_[i];
  const size_t offset = j * segment;
  // In that 3,000-byte run with a capacity of 1,500, j = 2 starts at 2,400 and min(1,200, 600,
  // 1,500) yields the 600-byte tail.
  const size_t length = std::min({segment, slot.size() - offset, datagram_capacity_});
  return slot.subspan(offset, length);
}

// Covers only the kernel's cut at the slot's length; a datagram that datagram() shortens to
// datagram_capacity_ does not show up here.
bool DatagramBatch::truncated(size_t i) const {
  ORVANE_CHECK(i < size_, "DatagramBatch index out of range");
  return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

asio::ip::udp::endpoint DatagramBatch::source(size_t i) const {
  ORVANE_CHECK(i < size_, "DatagramBatch index out of range");
  asio::ip::udp::endpoint ep;
  size_t len = std::min<size_t>(headers_[i].msg_hdr.msg_namelen, ep.capacity());
  std::memcpy(ep.data(), &names_[i], len);
  ep.resize(len);
  return ep;
}

std::optional<std::chrono::system_clock::time_point> DatagramBatch::kernel_time(size_t i) const {
  ORVANE_CHECK(i < size_, "DatagramBatch index out of range");
  return kernel_times_[i];
}

std::optional<asio::ip::address_v4> DatagramBatch::destination(size_t i) const {
  ORVANE_CHECK(i < size_, "DatagramBatch index out of range");
  if (destinations_[i] == 0) return std::nullopt;
  return asio::ip::address_v4(destinations_[i]);
}

}  // namespace orvane::net
