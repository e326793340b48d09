// Queue invariants: `slots` has exactly `capacity` entries and never reallocates; the `count`
// frames queued start at `head`. A full queue rejects the newest frame (counted in `dropped`).
// `subscriber_alive` turns false once, when the FrameSubscription goes away; after that send()
// returns false and the pipeline forgets the sender, which releases the queued frames.
#include "pipeline/frame_subscription.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/logging.h"

namespace orvane::pipeline {

namespace {
constinit log::Logger kLog("halvex_pipeline::subscription");
}

namespace detail {

struct SubscriptionQueue {
  SubscriptionQueue(size_t capacity, std::function<void()> hook)
      : slots(capacity), on_ready(std::move(hook)) {}

  std::mutex mutex;
  std::condition_variable ready;
  std::vector<SharedFrame> slots;
  size_t head = 0;
  size_t count = 0;
  bool subscriber_alive = true;
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> received{0};
  log::Throttle full_warnings;
  const std::function<void()> on_ready;  // set at creation, never changed

  // Takes the oldest frame; the mutex is held.
  SharedFrame pop_locked() {
    SharedFrame f = std::move(slots[head]);
    head = (head + 1) % slots.size();
    --count;
    received.fetch_add(1, std::memory_order_relaxed);
    return f;
  }
};

}  // namespace detail

Result<std::pair<SubscriberSender, FrameSubscription>> SubscriberSender::new_buffered(
    size_t capacity, std::function<void()> on_ready) {
  if (capacity == 0) return fail("Buffered capacity must be > 0");
  auto queue = std::make_shared<detail::SubscriptionQueue>(capacity, std::move(on_ready));
  return std::pair<SubscriberSender, FrameSubscription>(SubscriberSender(queue),
                                                        FrameSubscription(queue));
}

bool SubscriberSender::connected() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->subscriber_alive;
}

bool SubscriberSender::send(const SharedFrame& frame) {
  detail::SubscriptionQueue& q = *queue_;
  bool queued = false;
  {
    std::lock_guard lock(q.mutex);
    if (!q.subscriber_alive) return false;
    if (q.count < q.slots.size()) {
      q.slots[(q.head + q.count) % q.slots.size()] = frame;
      ++q.count;
      q.ready.notify_one();
      queued = true;
    }
  }
  if (!queued) {
    q.dropped.fetch_add(1, std::memory_order_relaxed);
    q.full_warnings.warn(kLog, "FrameSubscription: buffer full, dropping frame");
  } else if (q.on_ready) {
    q.on_ready();
  }
  return true;
}

FrameSubscription& FrameSubscription::operator=(FrameSubscription&& other) noexcept {
  if (this != &other) {
    detach();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

FrameSubscription::~FrameSubscription() { detach(); }

void FrameSubscription::detach() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->subscriber_alive = false;
}

std::optional<SharedFrame> FrameSubscription::try_recv() {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  if (queue_->count == 0) return std::nullopt;
  return queue_->pop_locked();
}

std::optional<SharedFrame> FrameSubscription::recv_for(std::chrono::milliseconds timeout) {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  if (!queue_->ready.wait_for(lock, timeout, [&] { return queue_->count > 0; })) {
    return std::nullopt;
  }
  return queue_->pop_locked();
}

uint64_t FrameSubscription::frames_dropped() const {
  return queue_ ? queue_->dropped.load(std::memory_order_relaxed) : 0;
}

uint64_t FrameSubscription::frames_received() const {
  return queue_ ? queue_->received.load(std::memory_order_relaxed) : 0;
}

}  // namespace orvane::pipeline
