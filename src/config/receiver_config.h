// Settings of the sensor stream receiver: the socket it listens on, how messages are batched and
// how many batches may wait for the pipeline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/multicast_receiver_config.h"
#include "support/error.h"

namespace orvane::config {

// A datagram this long holds the largest message of the stream: 13 bytes of framing and the
// 280-byte heartbeat payload.
inline constexpr std::size_t kMinRecvBufferSize = 293;
// The longest UDP datagram: a larger buffer could never fill.
inline constexpr std::size_t kMaxRecvBufferSize = 65'535;
// Messages per batch: a frame at the sensor's slowest rate is a few thousand ramps, and a batch
// larger than that only delays the pipeline.
inline constexpr std::size_t kMaxBatchSize = 4096;
// Batches the channel may hold.
inline constexpr std::size_t kMaxChannelCapacity = 4096;
// Messages the channel may hold in all (batch_size × channel_capacity): each is a few hundred
// bytes, so a stalled pipeline holds at most about a hundred megabytes.
inline constexpr std::size_t kMaxQueuedMessages = 262'144;

struct ReceiverConfig {
  static constexpr std::string_view kTypeName = "ReceiverConfig";

  // The sensor network's interface by default (unlike a bare MulticastReceiverConfig).
  MulticastReceiverConfig multicast{.interface_addr = "192.168.1.100"};
  // Messages per batch handed to the pipeline; 2 (a heartbeat and its peaks block) to
  // kMaxBatchSize.
  std::size_t batch_size = 32;
  // Bytes each datagram is read into (kMinRecvBufferSize to kMaxRecvBufferSize); a longer
  // datagram is cut to this length.
  std::size_t recv_buffer_size = 4096;
  // Batches the channel to the pipeline holds (1 to kMaxChannelCapacity); a batch that meets a
  // full channel is dropped.
  std::size_t channel_capacity = 10;
  // Keep the sensor's time stamps; when false, peaks blocks are stamped with the host clock.
  bool use_msg_timestamp = true;
  // Senders the stream is taken from: comma-separated entries, each an IP address (any port),
  // a socket address "ip:port" or "[ipv6]:port", or the word "sensor" (the host of
  // sdl.target_addr). Datagrams from anyone else are dropped and counted. Empty (the default):
  // the stream is taken from any sender, as the sensor's protocol has it.
  std::string accept_from{};

  // The first failing rule: batch_size below 2 or above kMaxBatchSize, recv_buffer_size below
  // 293 or above kMaxRecvBufferSize, channel_capacity 0 or above kMaxChannelCapacity, the two
  // together above kMaxQueuedMessages, an accept_from entry that is neither an address nor
  // "sensor".
  Result<void> validate() const;

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("multicast", self.multicast);
    f("batch_size", self.batch_size);
    f("recv_buffer_size", self.recv_buffer_size);
    f("channel_capacity", self.channel_capacity);
    f("use_msg_timestamp", self.use_msg_timestamp);
    f("accept_from", self.accept_from);
  }
  friend bool operator==(const ReceiverConfig&, const ReceiverConfig&) = default;
};

// The entries of an accept_from text, trimmed of spaces; empty entries are left out.
std::vector<std::string> accept_from_entries(std::string_view text);

}  // namespace orvane::config
