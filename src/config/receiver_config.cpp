/*
 * Checks three size limits in turn and returns the first failure; the limits are inclusive, so a
 * batch size of 2 passes and 1 fails. There are no upper bounds here.
 */
#include "config/receiver_config.h"

namespace orvane::config {

Result<void> ReceiverConfig::validate() const {
  if (batch_size < 2) {
    return fail("batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got {}",
                batch_size);
  }
  if (recv_buffer_size < kMinRecvBufferSize) {
    return fail("recv_buffer_size must be at least {} bytes, got {}", kMinRecvBufferSize,
                recv_buffer_size);
  }
  if (channel_capacity == 0) {
    return fail(
        "channel_capacity must be at least 1 (a channel of capacity 0 cannot be created), got {}",
        channel_capacity);
  }
  return {};
}

}  // namespace orvane::config
