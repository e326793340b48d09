// Peak-dump channel, control slot and tee.
//
// Channel invariants (asio concurrent_channel of whole batches):
// - At most `capacity` batches wait. try_send() never waits: a full channel refuses the batch
//   and the tee adds its messages to `dropped` (the consumer sees the gap in the ramp counts).
// - The receiving end closes the asio channel; everything still queued is discarded and every
//   later try_send() reports Closed, after which the tee lets go of the sink.
// - The sending end never closes the asio channel (that would discard what is queued); it raises
//   `sender_closed` instead, and the receiver drains the queue before it treats the channel as
//   closed.
#include "pipeline/peak_dump_tee.h"

#include "support/logging.h"

namespace orvane::pipeline {
namespace {

constinit log::Logger kLog("halvex_pipeline::peak_dump_tee");

}  // namespace

PeakDumpSink::SendResult PeakDumpSink::try_send(const ReceiverBatch& batch) {
  if (!link_ || !link_->channel.is_open()) return SendResult::Closed;
  if (link_->channel.try_send(asio::error_code{}, ReceiverBatch(batch))) {
    return SendResult::Accepted;
  }
  return link_->channel.is_open() ? SendResult::Full : SendResult::Closed;
}

void PeakDumpSink::close() {
  if (link_) link_->sender_closed.store(true, std::memory_order_release);
}

void PeakDumpReceiver::close() {
  if (link_) link_->channel.close();
}

std::pair<PeakDumpSink, PeakDumpReceiver> make_peak_dump_channel(
    const asio::any_io_executor& executor, std::shared_ptr<void> keep_alive, size_t capacity) {
  auto link = std::make_shared<PeakDumpLink>(std::move(keep_alive), executor, capacity);
  return {PeakDumpSink(link), PeakDumpReceiver(link)};
}

void PeakDumpControl::install(PeakDumpSink sink) {
  std::optional<PeakDumpSink> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(waiting_, std::move(sink));
    changed_.store(true, std::memory_order_release);
  }
  // `replaced` (a sink the tee never took) is closed here, outside the lock.
}

void PeakDumpControl::clear() {
  std::optional<PeakDumpSink> dropped;
  std::lock_guard lock(mutex_);
  changed_.store(false, std::memory_order_release);
  dropped = std::exchange(waiting_, std::nullopt);
}

std::optional<PeakDumpSink> PeakDumpControl::take() {
  std::lock_guard lock(mutex_);
  changed_.store(false, std::memory_order_release);
  return std::exchange(waiting_, std::nullopt);
}

PeakDumpTee::~PeakDumpTee() {
  if (sink_) end_session();
}

void PeakDumpTee::end_session() {
  if (dropped_ == 0) {
    kLog.info("peak dump session ended: {} messages forwarded, none dropped", forwarded_);
  } else {
    kLog.warn("peak dump session ended: {} messages forwarded, {} DROPPED to backpressure",
              forwarded_, dropped_);
  }
  sink_.reset();  // closes the sending side
}

void PeakDumpTee::poll_control() {
  if (!control_ || !control_->changed()) return;
  std::optional<PeakDumpSink> next = control_->take();
  if (sink_) end_session();
  forwarded_ = 0;
  dropped_ = 0;
  warned_ = false;
  sink_ = std::move(next);
}

void PeakDumpTee::forward(const ReceiverBatch& batch) {
  poll_control();
  if (!sink_) return;
  switch (sink_->try_send(batch)) {
    case PeakDumpSink::SendResult::Accepted:
      forwarded_ += batch.size();
      warned_ = false;
      break;
    case PeakDumpSink::SendResult::Full:
      dropped_ += batch.size();
      if (!warned_) {
        warned_ = true;
        kLog.warn("peak-dump sink full; dropping batches until the writer catches up");
      }
      break;
    case PeakDumpSink::SendResult::Closed:
      end_session();
      break;
  }
}

}  // namespace orvane::pipeline
