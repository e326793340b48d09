// A small multi-threaded runtime for the sensor-control tests: an io_context run by two
// threads, and run() to await a coroutine from the test thread with a time limit.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

namespace orvane::testing {

class TestRuntime {
 public:
  explicit TestRuntime(int threads = 2) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx.run(); });
  }
  ~TestRuntime() { stop(); }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  void stop() {
    guard_.reset();
    ctx.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  asio::any_io_executor executor() { return ctx.get_executor(); }

  // A strand of the runtime. A coroutine that awaits two operations at once (a reply or the
  // actor's end, a read or its deadline) must run on one, as the library's tasks do: the two
  // complete on the runtime's threads and cancel each other.
  asio::strand<asio::io_context::executor_type> strand() { return asio::make_strand(ctx); }

  // Runs `a` on a strand of the runtime and blocks until it finished (failing the test after
  // `timeout`).
  template <typename T>
  T run(asio::awaitable<T> a, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto fut = asio::co_spawn(strand(), std::move(a), asio::use_future);
    if (fut.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return fut.get();
  }

  asio::io_context ctx;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace orvane::testing
