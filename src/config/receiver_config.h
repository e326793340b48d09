// Settings of the sensor stream receiver: the socket it listens on, how messages are batched and
// how many batches may wait for the pipeline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/multicast_receiver_config.h"
#include "support/error.h"

namespace orvane::config {

// A datagram this long holds the largest message of the stream: 13 bytes of framing and the
// 280-byte heartbeat payload.
inline constexpr std::size_t kMinRecvBufferSize = 293;

struct ReceiverConfig {
  static constexpr std::string_view kTypeName = "ReceiverConfig";

  // The sensor network's interface by default (unlike a bare MulticastReceiverConfig).
  MulticastReceiverConfig multicast{.interface_addr = "192.168.1.100"};
  // Messages per batch handed to the pipeline; at least 2 (a heartbeat and its peaks block).
  std::size_t batch_size = 32;
  // Bytes each datagram is read into; a longer datagram is cut to this length.
  std::size_t recv_buffer_size = 4096;
  // Batches the channel to the pipeline holds; a batch that meets a full channel is dropped.
  std::size_t channel_capacity = 10;
  // Keep the sensor's time stamps; when false, peaks blocks are stamped with the host clock.
  bool use_msg_timestamp = true;

  // The first failing rule: batch_size < 2, recv_buffer_size < 293, channel_capacity = 0.
  Result<void> validate() const;

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("multicast", self.multicast);
    f("batch_size", self.batch_size);
    f("recv_buffer_size", self.recv_buffer_size);
    f("channel_capacity", self.channel_capacity);
    f("use_msg_timestamp", self.use_msg_timestamp);
  }
  friend bool operator==(const ReceiverConfig&, const ReceiverConfig&) = default;
};

}  // namespace orvane::config
