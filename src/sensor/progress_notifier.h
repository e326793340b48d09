// ProgressNotifier: a single-permit wake-up. notify_one() stores one permit (a permit already
// stored absorbs further notifications, so a burst coalesces into one wake-up); wait() takes the
// permit, waiting for one if none is stored. The points pipeline raises it when a frame ends (or
// on a heartbeat with no frame end since the previous one) to pace the time synchronisation.
//
// Threads: notify_one() from any thread or task, never blocking. wait() from one task at a time;
// it may be cancelled (the permit then stays stored). Create and destroy it while the runtime
// behind `executor` exists.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace orvane::sensor {

class ProgressNotifier {
 public:
  explicit ProgressNotifier(const asio::any_io_executor& executor) : permit_(executor, 1) {}
  ProgressNotifier(const ProgressNotifier&) = delete;
  ProgressNotifier& operator=(const ProgressNotifier&) = delete;

  void notify_one() { permit_.try_send(asio::error_code{}, true); }
  // Takes a stored permit without waiting; true when there was one.
  bool try_acquire();
  bool try_take() { return try_acquire(); }
  // Completes once a permit is taken.
  asio::awaitable<void> wait();

 private:
  // (Asio 1.22 cannot instantiate a channel of void(error_code) alone; the flag is unused.)
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> permit_;
};

}  // namespace orvane::sensor
