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
// What is not part of the stream is counted and dropped: a datagram that does not parse (too
// short, an unknown opcode, the wrong size for its opcode, longer than recv_buffer_size), and,
// with receiver.accept_from set, one from a sender it does not list (StreamSources). Datagrams
// whose CRC trailer does not match their bytes, and (without accept_from, where the sensor's
// address is known) datagrams from another host, are counted but kept: the sensor's protocol
// does not check either. A heartbeat that does not continue the sequence in progress is held
// back until a second one confirms it (HeartbeatGate); a confirmed heartbeat whose frame counter
// went back is a restart of the sensor, and the heartbeat stream's sequence accounting starts
// over with it.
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
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "config/receiver_config.h"
#include "pipeline/datagram_tap.h"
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
  // Datagrams dropped because they do not parse (too short, unknown opcode, wrong size, cut)
  // or are messages of another kind than peaks and heartbeats (requests, responses).
  uint64_t malformed = 0;
  // Stream datagrams whose CRC trailer does not match (kept).
  uint64_t crc_mismatches = 0;
  // Datagrams dropped because receiver.accept_from does not list their sender.
  uint64_t rejected_source = 0;
  // Datagrams from a host other than the sensor's, taken (receiver.accept_from unset).
  uint64_t unexpected_source = 0;
  // Heartbeats held back for not continuing the sequence (forged, damaged, or the first of a
  // restart), and restarts of the sensor confirmed by a second heartbeat.
  uint64_t implausible_heartbeats = 0;
  uint64_t sensor_restarts = 0;
  // Warnings of the receiver left out by thinning.
  uint64_t suppressed_warnings = 0;

  void log_summary() const;
};

// How a capture is replayed in place of the socket: `rate` 0 as fast as possible, 1 at the
// capture's own pace, 2 twice as fast; `loop` starts over at the end; `restamp` stamps every peak
// with the host clock at replay instead of the times it had (the sensor's, or the capture's
// arrival times moved on with each pass of a loop).
struct ReplayOptions {
  double rate = 0;
  bool loop = false;
  bool restamp = false;
};

class HalvexReceiver {
 public:
  // Validates the configuration and creates the counters and timing trackers. `sensor_addr`:
  // the sensor's command endpoint ("ip:port") where the caller knows it; it stands for
  // "sensor" in receiver.accept_from, and without accept_from, datagrams from other hosts are
  // counted as from an unexpected source.
  static Result<std::unique_ptr<HalvexReceiver>> create(
      const config::ReceiverConfig& config, bool track_timing,
      std::optional<std::string> sensor_addr = std::nullopt);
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

  // Replays the capture `file` (pcapng or pcap) into the channel instead of reading a socket,
  // on the consumer's strand: every datagram goes through the same checks and handling as one
  // read live, paced as `options` say. Nothing is dropped for a full channel: the replay waits
  // for the consumer. A capture that cannot be read, or damage in it, ends the task as a socket
  // error does (failure()), after every datagram before the damage; the end of the capture
  // sets replay_finished() once the consumer has taken every batch.
  Result<void> start_replay_task(const asio::strand<asio::any_io_executor>& strand,
                                 std::shared_ptr<ReceiverChannel> sender,
                                 std::filesystem::path file, ReplayOptions options);
  // The replay reached the end of its capture and the consumer took all it sent. Any thread.
  bool replay_finished() const;

  HalvexReceiverDropsReport generate_drops_report() const;

  // Every datagram read from the socket from now on also goes to `tap` (null: none), before
  // any check. Any thread; the tap may be replaced or removed while the task runs (a datagram
  // being handed over still reaches the tap it was read for).
  void set_tap(std::shared_ptr<DatagramTap> tap);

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

// The receiver's handling of the stream (parsing, sequence accounting per stream, batching,
// peaks stamped with their arrival time unless the configuration keeps the sensor's) applied to
// datagrams the caller hands over, without a socket or a runtime: how a capture is replayed.
// Batches go to `on_batch` on the caller's thread as they are flushed; none is ever dropped, so
// the same datagrams with the same arrival times always give the same batches.
//
// Threads: one caller at a time.
class ReceiverFeed {
 public:
  using BatchHandler = std::function<void(ReceiverBatch&&)>;
  // `sensor_addr` as HalvexReceiver::create takes it: the sensor's address, for
  // receiver.accept_from's "sensor" and the unexpected-source count.
  static Result<std::unique_ptr<ReceiverFeed>> create(
      const config::ReceiverConfig& config, BatchHandler on_batch,
      std::optional<std::string> sensor_addr = std::nullopt);
  ReceiverFeed(const ReceiverFeed&) = delete;
  ReceiverFeed& operator=(const ReceiverFeed&) = delete;
  ~ReceiverFeed();

  // Handles one datagram from `source` that arrived at `arrival` (host wall clock): checked
  // against the accepted sources and the receive buffer's size as the live receiver checks it.
  void feed(std::span<const uint8_t> datagram, std::chrono::system_clock::time_point arrival,
            const asio::ip::udp::endpoint& source);
  // Hands over the batch in progress.
  void flush();
  // Both streams' sequence accounting starts over: the next datagram of each only sets the
  // reference (a looped replay begins again).
  void restart_sequences();
  // The counters, as HalvexReceiver::generate_drops_report() gives them.
  HalvexReceiverDropsReport report() const;

 private:
  struct State;
  explicit ReceiverFeed(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvane::pipeline
