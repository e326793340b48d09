// HalvexReceiver: receives the sensor's data stream (peaks blocks and heartbeats) on its UDP
// socket, accounts for lost and repeated datagrams per stream, and hands decoded messages to the
// pipeline in batches over a bounded channel.
//
// The channel holds `channel_capacity` batches. Queuing never waits for the consumer. A batch
// that meets a full channel is held back, and the loop stops reading the socket while it holds
// it, so that a consumer kept off the CPU for a few milliseconds (a loaded host) is covered by
// the socket's receive buffer (megabytes) instead of losing batches the moment its channel
// (about 5 ms of stream by default) fills. Handling of datagrams already read pauses too. The
// held batch is offered again after each short rest; once it has waited 50 ms, or the socket's
// buffer is three quarters full, it is discarded whole and its messages are counted as backpressure
// drops, and reading resumes (every batch that then meets the full channel is discarded at
// once, until the channel takes one again). A heartbeat always
// flushes the current batch and travels in a fresh batch of two messages: its sensor-state
// snapshot, then its embedded peaks block. A batch is also flushed when it is full and, early,
// after the frame's last ramp.
//
// Sequence accounting is per stream (peaks, heartbeats). A datagram that arrives within 64
// numbers behind the newest is late (taken back off the drop count) or a duplicate. A jump the
// sender could not have made in the time since the previous datagram (at least 1024 peaks or
// 64 heartbeats, in less than half the time the sensor needs to send them) is a restart of the
// sender: logged, not counted as dropped.
//
// Threads: the receiving task runs on a strand of the runtime and owns the socket, buffers and
// sequence state. The client runs it on the pipeline task's strand: the two take turns on one
// worker, a batch is taken by the pipeline right after the read that filled it without waking
// another thread, and while the pipeline works the socket's buffer holds what arrives (which
// also keeps a pipeline starved of CPU from overflowing the channel). The counters and timing
// trackers are shared atomics readable from any thread. stop() cancels the task and waits until
// it has ended: the socket is closed when it returns. Destroying the receiver cancels the task
// without waiting (it ends at its next wait, on the runtime) and logs the summary; the runtime
// must still exist then.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "config/receiver_config.h"
#include "pipeline/receiver_message.h"
#include "support/error.h"
#include "support/timing.h"

namespace orvane::pipeline {

using ReceiverChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, ReceiverBatch)>;

struct HalvexReceiverDropsReport {
  uint64_t peaks_received = 0;
  uint64_t peaks_udp_drops = 0;
  uint64_t peaks_duplicates = 0;
  uint64_t backpressure_drops = 0;
  uint64_t heartbeat_received = 0;
  uint64_t heartbeat_udp_drops = 0;
  uint64_t heartbeat_duplicates = 0;
  float peaks_drop_ratio = 0.0f;  // drops / (received + drops); 0 when nothing was received
  float heartbeat_drop_ratio = 0.0f;
  // Reads that failed for a moment (EINTR, ENOBUFS, ENOMEM) and were retried.
  uint64_t transient_receive_errors = 0;

  void log_summary() const;
};

class HalvexReceiver {
 public:
  // Validates the configuration and creates the counters and timing trackers.
  static Result<std::unique_ptr<HalvexReceiver>> create(const config::ReceiverConfig& config,
                                                        bool track_timing);
  HalvexReceiver(const HalvexReceiver&) = delete;
  HalvexReceiver& operator=(const HalvexReceiver&) = delete;
  // Logs "HalvexReceiver shutting down" and the drops summary, and cancels the task (without
  // waiting for it: see stop()).
  ~HalvexReceiver();

  // Cancels the task and blocks until it has ended and its socket is closed; a new socket can
  // then bind the same address at once. Harmless without a task or after it ended. Blocks the
  // calling thread: never call it on a worker of the task's runtime (the task needs one to end).
  void stop();

  // Opens the socket (multicast receiver: bind address, group, interface) and spawns the
  // receiving task on `executor` with the sending end of the channel. A previous task is
  // cancelled. Socket errors are returned with the addresses tried and, where a setting is the
  // likely cause (no local interface has the configured address), the key to change.
  Result<void> start_receiver_task(const asio::any_io_executor& executor,
                                   std::shared_ptr<ReceiverChannel> sender);
  // The same on the consumer's strand: the task and the consumer then take turns on one
  // thread, a batch is handed over without a wake-up of another worker, and the task rests
  // longer between reads (8 ms instead of 4: the consumer drains the channel whenever it fills).
  Result<void> start_receiver_task(const asio::strand<asio::any_io_executor>& strand,
                                   std::shared_ptr<ReceiverChannel> sender);

  HalvexReceiverDropsReport generate_drops_report() const;

  // The error that ended the receiving task, if one did. A read that fails for a moment (EINTR,
  // ENOBUFS, ENOMEM) is retried and counted (transient_receive_errors); any other socket error
  // ends the task: it is logged at error level with its whole chain, kept here, and the channel
  // is closed so that the pipeline ends too. Any thread.
  std::optional<Error> failure() const;

  // The address the socket is bound to (after start; useful with port 0).
  std::optional<asio::ip::udp::endpoint> local_endpoint() const { return local_endpoint_; }
  const TimingTracker& peaks_timing() const;
  const TimingTracker& heartbeat_timing() const;

  // State shared with the receiving task (counters, trackers, configuration).
  struct Shared;

 private:
  explicit HalvexReceiver(std::shared_ptr<Shared> shared);
  Result<void> start(const asio::strand<asio::any_io_executor>& strand,
                     std::shared_ptr<ReceiverChannel> sender, bool consumer_on_strand);
  void cancel_task();

  // Set by the task's completion, after its frame (socket, buffers) is gone.
  struct TaskEnd;

  std::shared_ptr<Shared> shared_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::shared_ptr<asio::cancellation_signal> cancel_;
  std::shared_ptr<TaskEnd> task_end_;
  std::optional<asio::ip::udp::endpoint> local_endpoint_;
};

}  // namespace orvane::pipeline
