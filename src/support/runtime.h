// Runtime: the multi-threaded asynchronous runtime that a sensor client's handle and a
// point-stream client's face each own. An Asio io_context run by worker threads, one per
// processor core unless told otherwise.
//
// The owner creates the runtime before its client and destroys it after the client: destroying
// the runtime stops the context and joins its workers, and every task spawned on it must have
// ended by then (the clients' destructors wait for their tasks).
//
// Threads: executor() may be called from any thread. The destructor must not run on one of the
// runtime's own workers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "support/error.h"

namespace orvane {

class Runtime {
 public:
  // `threads` 0 means one per processor core (std::thread::hardware_concurrency, at least 1).
  // Fails when a worker thread cannot be started.
  static Result<std::unique_ptr<Runtime>> create(std::size_t threads = 0);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t thread_count() const { return workers_.size(); }

 private:
  Runtime() : guard_(asio::make_work_guard(context_)) {}
  void shut_down();

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace orvane
