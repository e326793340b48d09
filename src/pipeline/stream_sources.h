// StreamSources: which senders the stream receiver takes datagrams from.
//
// The sensor's protocol has no sender check: whatever reaches the stream port is read. With
// receiver.accept_from set, only the senders it lists are taken and every other datagram is
// rejected (dropped and counted). Without it, where the client knows the sensor's address (it
// commands the sensor at sdl.target_addr), datagrams from other hosts are still taken but
// counted as from an unexpected source, so that a second sender on the port shows in the
// counters.
//
// Threads: immutable after create(); any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "support/error.h"

namespace orvane::pipeline {

class StreamSources {
 public:
  enum class Verdict { kExpected, kUnexpected, kRejected };

  // `accept_from`: the setting (comma-separated "ip", "ip:port", "[ipv6]:port" or "sensor");
  // `sensor_addr`: the sensor's command endpoint "ip:port", when the client knows it. Fails
  // for an entry that is not an address, and for "sensor" without a sensor address.
  static Result<StreamSources> create(std::string_view accept_from,
                                      std::optional<std::string_view> sensor_addr);

  // Whether check() can say anything but kExpected (else the receiver skips it).
  bool active() const { return filtering_ || sensor_host_.has_value(); }
  bool filtering() const { return filtering_; }
  Verdict check(const asio::ip::udp::endpoint& source) const;

 private:
  struct Entry {
    asio::ip::address address;
    std::optional<uint16_t> port;  // any port when absent
  };
  bool filtering_ = false;
  std::vector<Entry> accepted_;
  std::optional<asio::ip::address> sensor_host_;
};

}  // namespace orvane::pipeline
