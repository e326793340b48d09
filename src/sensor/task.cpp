/*
 * Runs an awaitable on its own strand and lets its owner cancel it, poll it or wait for it. The
 * handle and the completion handler share one State: abort() posts a cancellation to the strand,
 * and the handler logs how the task ended, then sets the done flag that is_finished() and join()
 * read under the mutex.
 */
#include "sensor/task.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>

#include "support/logging.h"

namespace orvane::sensor {

namespace {
constinit log::Logger kLog("halvex_client::task");
}  // namespace

struct TaskHandle::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  // Emitting is not thread-safe against the task's use of the slot, hence the strand.
  asio::cancellation_signal cancel;  // emitted on the strand only
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;  // guarded by mu
};

void TaskHandle::abort() const {
  if (!state_) return;
  // The captured pointer keeps State alive until the posted handler runs, even if the last handle
  // is dropped first.
  asio::post(state_->strand, [s = state_] { s->cancel.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

bool TaskHandle::join(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  // An unbounded wait is handled apart because adding the maximum duration to the current time
  // would overflow inside wait_for().
  if (timeout == std::chrono::milliseconds::max()) {
    state_->done_cv.wait(lock, [&] { return state_->done; });
    return true;
  }
  return state_->done_cv.wait_for(lock, timeout, [&] { return state_->done; });
}

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                      std::string name) {
  auto state = std::make_shared<TaskHandle::State>(asio::make_strand(executor));
  // The completion handler holds its own reference to State, so the signal and its slot outlive
  // the task even when no handle is left.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     state->cancel.slot(), [state, name = std::move(name)](std::exception_ptr e) {
                       if (e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const asio::system_error& ex) {
                           // An aborted task ends at its next wait with operation_aborted: that
                           // is how abort() works, not a failure.
                           if (ex.code() == asio::error::operation_aborted) {
                             kLog.debug("task {} aborted", name);
                           } else {
                             kLog.error("task {} failed: {}", name, ex.what());
                           }
                         } catch (const std::exception& ex) {
                           kLog.error("task {} failed: {}", name, ex.what());
                         } catch (...) {
                           kLog.error("task {} failed", name);
                         }
                       }
                       // Setting the flag after the logging means that once join() returns true,
                       // the outcome has already been logged.
                       std::lock_guard lock(state->mu);
                       state->done = true;
                       state->done_cv.notify_all();
                     }));
  return TaskHandle(std::move(state));
}

}  // namespace orvane::sensor
