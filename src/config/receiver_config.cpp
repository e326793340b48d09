/*
 * Checks the stream receiver's settings and splits its sender list into entries. Validation stops
 * at the first broken rule and takes the sizes before the sender list, which it reads through the
 * same splitter that other code can call, so both see the same entries. Addresses are only parsed
 * as numbers; no host name is looked up.
 */
#include "config/receiver_config.h"

#include <arpa/inet.h>

#include "config/sdl_config.h"

namespace orvane::config {
namespace {

// The 16 bytes hold an IPv6 address, the larger of the two forms. inet_pton returns 1 only when
// the text parsed, so its other results count as no address.
bool is_ip_addr(const std::string& text) {
  unsigned char addr[16];
  return inet_pton(AF_INET, text.c_str(), addr) == 1 ||
         inet_pton(AF_INET6, text.c_str(), addr) == 1;
}

}  // namespace

std::vector<std::string> accept_from_entries(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    // Without a comma, find gives npos and substr takes the rest of the text as the last entry.
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty()) entries.emplace_back(entry);
  }
  return entries;
}

Result<void> ReceiverConfig::validate() const {
  if (batch_size < 2) {
    return fail("batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got {}",
                batch_size);
  }
  if (batch_size > kMaxBatchSize) {
    return fail("receiver.batch_size must be at most {}, got {}", kMaxBatchSize, batch_size);
  }
  if (recv_buffer_size < kMinRecvBufferSize) {
    return fail("recv_buffer_size must be at least {} bytes, got {}", kMinRecvBufferSize,
                recv_buffer_size);
  }
  if (recv_buffer_size > kMaxRecvBufferSize) {
    return fail(
        "receiver.recv_buffer_size must be at most {} bytes (the largest UDP datagram), got {}",
        kMaxRecvBufferSize, recv_buffer_size);
  }
  if (channel_capacity == 0) {
    return fail(
        "channel_capacity must be at least 1 (a channel of capacity 0 cannot be created), got {}",
        channel_capacity);
  }
  if (channel_capacity > kMaxChannelCapacity) {
    return fail("receiver.channel_capacity must be at most {}, got {}", kMaxChannelCapacity,
                channel_capacity);
  }
  // The separate limits alone would let 4096 × 4096 messages through. At a batch_size of 4096 this
  // leaves a channel_capacity of at most 64.
  if (batch_size * channel_capacity > kMaxQueuedMessages) {  // both bounded: no overflow
    return fail(
        "receiver.batch_size × receiver.channel_capacity must be at most {} messages, got {} × {}",
        kMaxQueuedMessages, batch_size, channel_capacity);
  }
  for (const std::string& entry : accept_from_entries(accept_from)) {
    // "sensor" must match exactly, case included. An empty accept_from yields no entries and
    // passes.
    if (entry != "sensor" && !is_ip_addr(entry) && !is_socket_addr(entry)) {
      return fail(
          "receiver.accept_from: '{}' is neither an address (\"ip\", \"ip:port\") nor \"sensor\"",
          entry);
    }
  }
  return {};
}

}  // namespace orvane::config
