/*
 * Runs one shared context on a fixed set of named threads. create() starts them, and each goes
 * back to run() after logging a std::exception that escaped a handler. shut_down(), which the
 * destructor also calls, stops the context and joins them.
 */
#include "support/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "support/logging.h"

namespace orvane {
namespace {

constinit log::Logger kLog("points_client::runtime");

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t threads) {
  // hardware_concurrency() may return 0 when the count is unknown, so at least one worker is
  // started.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      runtime->workers_.emplace_back([context = &runtime->context_] {
        ::pthread_setname_np(::pthread_self(), "orvane-points");
        // A handler that throws is a bug; the worker logs it and keeps serving the others.
        for (;;) {
          try {
            context->run();
            return;
          } catch (const std::exception& e) {
            kLog.error("Runtime worker caught an exception: {}", e.what());
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    runtime->shut_down();
    return fail("cannot start runtime worker thread {} of {}: {}", runtime->workers_.size() + 1,
                threads, e.what());
  }
  kLog.debug("Runtime started with {} worker threads", threads);
  return runtime;
}

Runtime::~Runtime() { shut_down(); }

// A repeated call finds no workers left to join. It must not run on a worker, since a thread
// cannot join itself.
void Runtime::shut_down() {
  guard_.reset();
  context_.stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

}  // namespace orvane
