// The process-wide logger.
//
// Every record goes to one shared standard-error sink as one line: UTC time, level, target,
// message. A target is a component path in lower case with "::" separators
// ("halvex_receiver::halvex_receiver"). The default maximum level is info; the environment
// variable ORVANE_LOG overrides it with comma-separated directives, each either a level or
// target=level ("warn,halvex_receiver=debug"). A directive's target matches itself and every
// target below it ("halvex_receiver" matches "halvex_receiver::halvex_receiver"); the longest
// match wins. Levels: trace, debug, info, warn, error, off.
//
// Nothing is written before init(). init() succeeds once per process; a second call fails and
// leaves the first logger in force.
//
// Threads: every function here may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "support/error.h"

namespace spdlog::sinks {
class sink;
}

namespace orvane::log {

enum class Level : uint8_t { trace, debug, info, warn, error, off };

inline constexpr const char* kEnvVar = "ORVANE_LOG";

// Installs the logger with the directives of ORVANE_LOG (or info when it is unset).
Result<void> init();
// Installs the logger with the given directives instead of the environment (tests, tools).
Result<void> init_with_directives(std::string_view directives);
bool initialized();

// The entries of `directives` that are not filter directives (none: every entry is one).
std::vector<std::string> invalid_directives(std::string_view directives);

// Replaces the directives of the installed logger; existing targets pick up their new levels.
// Entries that do not parse are ignored and reported in the result's error (the valid ones
// still apply). Does nothing before init().
Result<void> set_directives(std::string_view directives);

// Extra sinks beside standard error (tests capture records with these).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

namespace detail {
spdlog::logger* logger_for(const char* target);  // nullptr before init()
}

// A named log target. Declare instances `constinit` at namespace scope (no dynamic
// initialisation, so usable from any static constructor); it binds to the process-wide logger
// on first use after init().
class Logger {
 public:
  explicit constexpr Logger(const char* target) : target_(target) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const char* target() const { return target_; }

  bool enabled(Level level) const {
    spdlog::logger* l = get();
    return l != nullptr && l->should_log(static_cast<spdlog::level::level_enum>(level));
  }

  template <typename... Args>
  void log(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    spdlog::logger* l = get();
    auto lvl = static_cast<spdlog::level::level_enum>(level);
    if (l != nullptr && l->should_log(lvl)) l->log(lvl, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::trace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::error, f, std::forward<Args>(args)...);
  }

 private:
  spdlog::logger* get() const {
    spdlog::logger* l = cached_.load(std::memory_order_acquire);
    if (l != nullptr) return l;
    l = detail::logger_for(target_);
    if (l != nullptr) cached_.store(l, std::memory_order_release);
    return l;
  }

  const char* target_;
  mutable std::atomic<spdlog::logger*> cached_{nullptr};
};

// Thins a repeated warning: admits the first `burst` events, then at most one per `interval`.
// admit() returns the number of events suppressed since the last admitted one when the caller
// should log now, and nullopt when it should stay silent. Lock-free; any thread.
class Throttle {
 public:
  explicit Throttle(std::chrono::milliseconds interval = std::chrono::seconds(1),
                    uint32_t burst = 5)
      : interval_ns_(std::chrono::nanoseconds(interval).count()), burst_(burst) {}

  std::optional<uint64_t> admit(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Logs a warning to `logger` when admit() lets it through, followed, when warnings were held
  // back since the last one logged, by the line "(<n> similar warnings suppressed)". The
  // arguments are evaluated even when the warning is held back: pass cheap ones.
  template <typename... Args>
  void warn(const Logger& logger, fmt::format_string<Args...> f, Args&&... args) {
    auto suppressed = admit();
    if (!suppressed) return;
    logger.warn(f, std::forward<Args>(args)...);
    if (*suppressed > 0) logger.warn("({} similar warnings suppressed)", *suppressed);
  }

  uint64_t total_suppressed() const { return total_suppressed_.load(std::memory_order_relaxed); }

 private:
  int64_t interval_ns_;
  uint32_t burst_;
  std::atomic<uint32_t> admitted_{0};
  std::atomic<int64_t> next_ns_{0};
  std::atomic<uint64_t> suppressed_{0};
  std::atomic<uint64_t> total_suppressed_{0};
};

// Logs, at error level, the exception that ended a task ("<what> ended by an exception: ..."),
// if `e` holds one: for the completion handlers of spawned tasks.
void log_task_exception(const Logger& log, std::string_view what, std::exception_ptr e);

}  // namespace orvane::log
