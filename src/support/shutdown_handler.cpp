#include "support/shutdown_handler.h"

#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "support/logging.h"

namespace orvane {

struct ShutdownHandler::Watch {
  Watch(asio::strand<asio::any_io_executor> s, std::shared_ptr<asio::signal_set> set)
      : strand(std::move(s)), signals(std::move(set)) {}
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::signal_set> signals;
  std::atomic<bool> released{false};
  // Set by the signal task's completion.
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;  // guarded by mutex
};

namespace {

constinit log::Logger kLog("shutdown_handler");

const char* signal_text(int signal) {
  switch (signal) {
    case SIGINT:
      return "\nReceived SIGINT (Ctrl+C)";
    case SIGTERM:
      return "\nReceived SIGTERM (kill/systemctl stop)";
    case SIGHUP:
      return "\nReceived SIGHUP (terminal hangup)";
    case SIGQUIT:
      return "\nReceived SIGQUIT (Ctrl+\\)";
    default:
      return "\nReceived an unexpected signal";
  }
}

asio::awaitable<void> wait_for_signals(std::shared_ptr<asio::signal_set> signals,
                                       std::shared_ptr<std::atomic<bool>> running) {
  auto [ec, signal] =
      co_await signals->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the runtime is shutting down
  kLog.info("{}", signal_text(signal));
  running->store(false, std::memory_order_seq_cst);
  // Keep the registration so that further signals are consumed rather than terminating the
  // process while the owner shuts down in order.
  for (;;) {
    auto [ec2, again] =
        co_await signals->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
    kLog.debug("Ignoring signal {} during shutdown", again);
  }
}

}  // namespace

ShutdownHandler ShutdownHandler::create(const asio::any_io_executor& executor) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // Register before returning, so that a signal arriving right after create() is already ours.
  // The signal set lives on a strand: the waiting task and release() both touch it there.
  auto strand = asio::make_strand(executor);
  auto signals = std::make_shared<asio::signal_set>(strand);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    asio::error_code ec;
    signals->add(s, ec);
    if (ec) {
      kLog.warn("Failed to register handler for signal {}: {}", s, ec.message());
      return ShutdownHandler(std::move(flag), nullptr);
    }
  }
  auto watch = std::make_shared<Watch>(strand, signals);
  asio::co_spawn(strand, wait_for_signals(std::move(signals), flag), [watch](std::exception_ptr) {
    std::lock_guard lock(watch->mutex);
    watch->ended = true;
    watch->ended_cv.notify_all();
  });
  return ShutdownHandler(std::move(flag), std::move(watch));
}

void ShutdownHandler::release() {
  if (!watch_ || watch_->released.exchange(true)) return;
  asio::post(watch_->strand, [signals = watch_->signals] {
    asio::error_code ignored;
    signals->clear(ignored);   // restores the default dispositions
    signals->cancel(ignored);  // ends the waiting task
  });
}

void ShutdownHandler::release_and_wait() {
  release();
  if (!watch_) return;
  std::unique_lock lock(watch_->mutex);
  watch_->ended_cv.wait(lock, [&] { return watch_->ended; });
}

}  // namespace orvane
