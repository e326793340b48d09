// ProgressNotifier: a single-permit wake-up from the points pipeline to whoever paces itself on
// the stream (time synchronisation waits on it between frames).
//
// notify_one() stores one permit when nobody waits (further notifications before the permit is
// taken are merged into it) or wakes one waiter. async_wait() completes at once when a permit
// is stored, taking it. Built on a concurrent channel of capacity 1, so it is safe from any
// thread and a waiter on any executor can be cancelled.
#pragma once

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace orvane::pipeline {

class ProgressNotifier {
 public:
  explicit ProgressNotifier(const asio::any_io_executor& executor) : permit_(executor, 1) {}

  // Any thread; never blocks.
  void notify_one() { permit_.try_send(asio::error_code{}, true); }

  // Completes with (error_code, bool) once a permit is available (taken) or the wait is
  // cancelled.
  template <typename CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return permit_.async_receive(std::forward<CompletionToken>(token));
  }

  // Takes a stored permit without waiting; false when none is stored.
  bool try_take() {
    return permit_.try_receive([](asio::error_code, bool) {});
  }

 private:
  // The bool carries nothing: this Asio version cannot build a channel without a payload.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> permit_;
};

}  // namespace orvane::pipeline
