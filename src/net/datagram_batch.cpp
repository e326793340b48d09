#include "net/datagram_batch.h"

#include <cstring>

#include "support/check.h"

namespace orvane::net {

DatagramBatch::DatagramBatch(size_t capacity, size_t datagram_capacity)
    : datagram_capacity_(datagram_capacity),
      storage_(std::make_unique<std::byte[]>(capacity * datagram_capacity)),
      control_(std::make_unique<std::byte[]>(capacity * kControlBytes)),
      iov_(capacity),
      names_(capacity),
      headers_(capacity) {
  ORVANE_CHECK(capacity > 0 && datagram_capacity > 0, "DatagramBatch sizes must be non-zero");
  for (size_t i = 0; i < capacity; ++i) {
    iov_[i].iov_base = storage_.get() + i * datagram_capacity;
    iov_[i].iov_len = datagram_capacity;
  }
  prepare();
}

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

std::span<const std::byte> DatagramBatch::data(size_t i) const {
  ORVANE_CHECK(i < size_, "DatagramBatch index out of range");
  return {storage_.get() + i * datagram_capacity_, headers_[i].msg_len};
}

std::span<std::byte> DatagramBatch::mutable_data(size_t i) {
  ORVANE_CHECK(i < size_, "DatagramBatch index out of range");
  return {storage_.get() + i * datagram_capacity_, headers_[i].msg_len};
}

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
  // CMSG_NXTHDR takes a non-const header; the walk only reads.
  auto& h = const_cast<msghdr&>(headers_[i].msg_hdr);
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      auto since_epoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    }
  }
  return std::nullopt;
}

}  // namespace orvane::net
