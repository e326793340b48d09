// Frame subscriptions: how finished frames leave the pipeline.
//
// A subscription is a bounded queue of shared frames between the pipeline task (which holds the
// SubscriberSender) and a caller (which holds the FrameSubscription). Every subscriber receives
// the same immutable frame object; nothing is copied per subscriber.
//
// When the queue is full, send() drops the new frame for that subscriber only, counts it in
// frames_dropped() and logs a thinned warning; the frames already queued stay (a never-read
// subscription keeps its first N frames). When the FrameSubscription has been destroyed, send()
// reports it so the pipeline removes the subscriber.
//
// A subscription may carry a ready hook: send() calls it, after the mutex is released, each time
// it queues a frame, on the thread that sends (the pipeline task on a runtime worker). It must
// not block; something that takes frames without a thread of its own (the fleet's merger) posts
// its work from there.
//
// Threads: SubscriberSender is used by the pipeline task; FrameSubscription by one caller thread
// at a time. They share the queue under its mutex; the counters are atomics readable from any
// thread. recv_for() blocks its caller (never call it on a runtime worker).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "frame/frame.h"
#include "support/error.h"

namespace orvane::pipeline {

using SharedFrame = std::shared_ptr<const frame::OrvaneFrameWrapper>;

namespace detail {
struct SubscriptionQueue;
}

class FrameSubscription {
 public:
  FrameSubscription(FrameSubscription&&) noexcept = default;
  FrameSubscription& operator=(FrameSubscription&&) noexcept;
  FrameSubscription(const FrameSubscription&) = delete;
  FrameSubscription& operator=(const FrameSubscription&) = delete;
  // Detaches from the queue: the pipeline removes the sender at its next publication.
  ~FrameSubscription();

  // The oldest queued frame, if any; never blocks.
  std::optional<SharedFrame> try_recv();
  // The oldest queued frame, waiting up to `timeout` for one.
  std::optional<SharedFrame> recv_for(std::chrono::milliseconds timeout);

  // Frames that met a full queue.
  uint64_t frames_dropped() const;
  // Frames returned by try_recv / recv_for.
  uint64_t frames_received() const;

 private:
  friend class SubscriberSender;
  explicit FrameSubscription(std::shared_ptr<detail::SubscriptionQueue> queue)
      : queue_(std::move(queue)) {}
  void detach();

  std::shared_ptr<detail::SubscriptionQueue> queue_;
};

class SubscriberSender {
 public:
  // A sender and its subscription sharing a queue of `capacity` frames; fails with "Buffered
  // capacity must be > 0" for 0. `on_ready`, when given, is the ready hook (above).
  static Result<std::pair<SubscriberSender, FrameSubscription>> new_buffered(
      size_t capacity, std::function<void()> on_ready = {});

  // Offers a frame without waiting. True: keep this subscriber (the frame was queued, or
  // dropped and counted because the queue was full). False: the subscription is gone.
  bool send(const SharedFrame& frame);
  // False once the subscription is gone. Any thread.
  bool connected() const;

 private:
  explicit SubscriberSender(std::shared_ptr<detail::SubscriptionQueue> queue)
      : queue_(std::move(queue)) {}

  std::shared_ptr<detail::SubscriptionQueue> queue_;
};

}  // namespace orvane::pipeline
