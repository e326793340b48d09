// The peak-dump tee: hands a copy of every batch the pipeline receives to a sink installed from
// another thread (the peak-dump writer, or the background-noise capture), without ever making
// the pipeline wait.
//
// Three pieces:
// - A peak-dump channel: a bounded queue of whole batches (kPeakDumpChannelCapacity by default)
//   with one sending end (PeakDumpSink) and one receiving end (PeakDumpReceiver).
//   Full: try_send() refuses the batch (the tee counts its messages as dropped); nothing waits.
//   Receiver gone: try_send() reports Closed; what was queued is discarded.
//   Sender gone: the receiver still gets what was queued, then sees sender_closed().
// - PeakDumpControl: the slot through which the client installs a new sink (mutex plus an
//   atomic "changed" flag, so the pipeline looks at the mutex only after an install).
// - PeakDumpTee: owned by the pipeline task; picks up a newly installed sink at the start of
//   every batch, forwards the batch and logs a summary when a sink's session ends.
//
// Threads:
// - PeakDumpControl: any thread; install() and clear() take its mutex, the tee reads the flag
//   without it and takes the mutex only when the flag is set.
// - PeakDumpTee: the pipeline task only.
// - PeakDumpSink: one thread at a time (the tee's); PeakDumpReceiver: one thread at a time (the
//   writer's or the capture's). The channel between them is synchronised.
// - The channel uses the execution context of the executor it was created with; that context
//   must outlive both ends, or be kept alive by the `keep_alive` handed to
//   make_peak_dump_channel().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "pipeline/points_pipeline.h"
#include "pipeline/receiver_message.h"

namespace orvane::pipeline {

inline constexpr size_t kPeakDumpChannelCapacity = 2048;

using PeakDumpChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, ReceiverBatch)>;

// State shared by the two ends of one peak-dump channel.
struct PeakDumpLink {
  PeakDumpLink(std::shared_ptr<void> keep, const asio::any_io_executor& executor, size_t capacity)
      : keep_alive(std::move(keep)), channel(executor, capacity) {}
  // Declared before the channel so that it is released after it: the execution context the
  // channel was made on, when the ends themselves must keep it alive.
  std::shared_ptr<void> keep_alive;
  PeakDumpChannel channel;
  std::atomic<bool> sender_closed{false};
};

// The sending end. Move-only; destroying it (or close()) tells the receiver no more batches
// will come.
class PeakDumpSink {
 public:
  enum class SendResult { Accepted, Full, Closed };

  explicit PeakDumpSink(std::shared_ptr<PeakDumpLink> link) : link_(std::move(link)) {}
  PeakDumpSink(PeakDumpSink&&) noexcept = default;
  PeakDumpSink& operator=(PeakDumpSink&& other) noexcept {
    if (this != &other) {
      close();
      link_ = std::move(other.link_);
    }
    return *this;
  }
  ~PeakDumpSink() { close(); }

  // Queues a copy of `batch` if there is room right now; never waits.
  SendResult try_send(const ReceiverBatch& batch);
  // Marks the sending side closed (idempotent). Batches already queued stay receivable.
  void close();

 private:
  std::shared_ptr<PeakDumpLink> link_;
};

// The receiving end. Move-only; destroying it (or close()) closes the channel, so the sink's
// next try_send() reports Closed.
class PeakDumpReceiver {
 public:
  explicit PeakDumpReceiver(std::shared_ptr<PeakDumpLink> link) : link_(std::move(link)) {}
  PeakDumpReceiver(PeakDumpReceiver&&) noexcept = default;
  PeakDumpReceiver& operator=(PeakDumpReceiver&& other) noexcept {
    if (this != &other) {
      close();
      link_ = std::move(other.link_);
    }
    return *this;
  }
  ~PeakDumpReceiver() { close(); }

  // For async_receive() / try_receive() on the owner's thread or task.
  PeakDumpChannel& channel() { return link_->channel; }
  // True once the sink has been closed or destroyed. Batches it queued before may remain.
  bool sender_closed() const { return link_->sender_closed.load(std::memory_order_acquire); }
  // Closes the channel: queued batches are discarded and the sender sees Closed. Idempotent.
  void close();

 private:
  std::shared_ptr<PeakDumpLink> link_;
};

// A new channel of `capacity` batches on `executor`. `keep_alive` (optional) is held until both
// ends are gone; pass the owner of the executor's execution context when it might otherwise be
// destroyed first.
std::pair<PeakDumpSink, PeakDumpReceiver> make_peak_dump_channel(
    const asio::any_io_executor& executor, std::shared_ptr<void> keep_alive = nullptr,
    size_t capacity = kPeakDumpChannelCapacity);

// The slot between the client (installs and clears sinks) and the tee (takes them).
class PeakDumpControl {
 public:
  // Replaces any sink still waiting here (that one is closed) and raises the changed flag.
  void install(PeakDumpSink sink);
  // Lowers the changed flag and drops a sink still waiting here. A sink the tee already took
  // stays with the tee until its receiver goes away.
  void clear();

  // For the tee: whether install() ran since the last take().
  bool changed() const { return changed_.load(std::memory_order_acquire); }
  // For the tee: lowers the flag and takes the waiting sink (nothing if it was cleared).
  std::optional<PeakDumpSink> take();

 private:
  std::mutex mutex_;
  std::optional<PeakDumpSink> waiting_;  // under mutex_
  std::atomic<bool> changed_{false};
};

class PeakDumpTee final : public BatchTee {
 public:
  explicit PeakDumpTee(std::shared_ptr<PeakDumpControl> control) : control_(std::move(control)) {}
  PeakDumpTee(const PeakDumpTee&) = delete;
  PeakDumpTee& operator=(const PeakDumpTee&) = delete;
  // A sink still held is closed and its session summary logged.
  ~PeakDumpTee() override;

  // Takes a newly installed sink if the control's flag is set; the previous sink, if any, is
  // closed and its summary logged, and the counters start again.
  void poll_control();
  // poll_control(), then a non-waiting copy of `batch` to the sink if there is one. A full
  // channel drops the batch (one warning per episode); a closed one ends the sink's session.
  void forward(const ReceiverBatch& batch) override;

  bool has_sink() const { return sink_.has_value(); }
  // Messages of the current (or last) sink's session.
  uint64_t forwarded() const { return forwarded_; }
  uint64_t dropped() const { return dropped_; }

 private:
  void end_session();

  std::shared_ptr<PeakDumpControl> control_;
  std::optional<PeakDumpSink> sink_;
  uint64_t forwarded_ = 0;
  uint64_t dropped_ = 0;
  bool warned_ = false;
};

}  // namespace orvane::pipeline
