// DatagramTap: sees every datagram the stream receiver reads from its socket, as it was read,
// before any check or parsing (a capture of the raw stream).
//
// on_datagram() runs on the receiving task for each datagram and must not wait: copy what is
// needed and return. The bytes are valid only during the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include <asio/ip/udp.hpp>

namespace orvane::pipeline {

class DatagramTap {
 public:
  virtual ~DatagramTap() = default;
  // `arrival`: the kernel's receive time (or the host clock right after the read where the
  // kernel gives none); `destination`: the address the datagram was sent to (the group, or this
  // host's address) with the socket's port, or the socket's bound address where the kernel does
  // not say.
  virtual void on_datagram(std::chrono::system_clock::time_point arrival,
                           const asio::ip::udp::endpoint& source,
                           const asio::ip::udp::endpoint& destination,
                           std::span<const uint8_t> bytes) = 0;
};

}  // namespace orvane::pipeline
