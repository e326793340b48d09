// ShutdownHandler: turns SIGINT, SIGTERM, SIGHUP and SIGQUIT into a shared "running" flag that
// long-running loops poll.
//
// create() registers the four signals (in that order) before it returns and waits for them in a
// task on the executor. The first signal logs its line at info level and clears the flag;
// later signals of these kinds are swallowed (they no longer terminate the process) until that
// io_context is stopped and destroyed, or release() is called, which ends the task and restores
// the default dispositions.
//
// Copies share the flag. running() and request_shutdown() may be called from any thread.
#pragma once

#include <atomic>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace orvane {

class ShutdownHandler {
 public:
  static ShutdownHandler create(const asio::any_io_executor& executor);

  // True until a signal arrives or request_shutdown() is called.
  bool running() const { return running_->load(std::memory_order_seq_cst); }

  // Clears the flag as a signal would, without logging (used by an orderly stop).
  void request_shutdown() { running_->store(false, std::memory_order_seq_cst); }

  // Stops watching for signals (their default dispositions return once the registration is
  // gone). The flag keeps its value. Any thread; idempotent. Used when the owner stops, so that
  // a stopped client does not keep swallowing Ctrl+C.
  void release();
  // release(), then blocks until the signal task has ended and the registration is gone, so that
  // the default dispositions are back when it returns. Never call it on a worker of the
  // executor given to create() (the release runs there).
  void release_and_wait();

 private:
  struct Watch;
  ShutdownHandler(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<Watch> watch)
      : running_(std::move(flag)), watch_(std::move(watch)) {}
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace orvane
