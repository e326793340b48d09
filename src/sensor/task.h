// TaskHandle: the owner's grip on a task spawned on the runtime.
//
// spawn_task() starts an awaitable on its own strand of the given executor with a cancellation
// slot bound to it. abort() emits a terminal cancellation on that strand, so it never races the
// task's own steps; the task ends at its next suspension point. A task that ends by an
// exception (a bug) logs it at error level. Dropping a TaskHandle does not stop the task.
//
// Threads: every member may be called from any thread; join() blocks the calling thread and must
// not be called on a runtime worker of the task's executor. The runtime must outlive the task.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace orvane::sensor {

class TaskHandle {
 public:
  // No task: abort() does nothing, is_finished() and join() report true.
  TaskHandle() = default;
  // Cancels the task; idempotent; harmless after the task ended.
  void abort() const;
  bool is_finished() const;
  // Blocks until the task ended or the timeout passed; true when it ended.
  bool join(std::chrono::milliseconds timeout = std::chrono::milliseconds::max()) const;

  struct State;

 private:
  friend TaskHandle spawn_task(const asio::any_io_executor&, asio::awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` on a new strand of `executor`. `name` appears in the log if the task fails.
TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                      std::string name);

}  // namespace orvane::sensor
