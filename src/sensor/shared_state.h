// SharedState<T>: one value shared between a task that replaces it and readers that copy it,
// behind a reader-writer lock. The sensor-state snapshot, the time-sync state and the
// comms-health record are shared this way between the client and its tasks.
//
// Threads: any thread. Readers take the shared lock only to copy; writers take the exclusive
// lock only to replace or update in place. Never hold the lock across a wait.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvane::sensor {

template <typename T>
class SharedState {
 public:
  SharedState() = default;
  explicit SharedState(T initial) : value_(std::move(initial)) {}
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  T load() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void store(T v) {
    std::unique_lock lock(mu_);
    value_ = std::move(v);
  }
  // Runs f(const T&) under the shared lock and returns its result (for reading one field).
  template <typename F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(value_);
  }
  // Runs f(T&) under the exclusive lock.
  template <typename F>
  auto update(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace orvane::sensor
