#include "support/logging.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace orvane::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "error" || l == "err" || l == "critical") return Level::error;
  if (l == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Parses "level,target=level,..."; unparsable entries are returned in `bad`.
std::vector<Directive> parse_directives(std::string_view text, std::vector<std::string>& bad) {
  std::vector<Directive> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    // Splits at the first '=', so "a=b=info" leaves "b=info" as the level; that does not parse and
    // the whole entry goes to `bad`.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(entry)) {
        out.push_back({"", *l});
      } else {
        bad.emplace_back(entry);
      }
      continue;
    }
    std::string_view target = trim(entry.substr(0, eq));
    auto l = parse_level(trim(entry.substr(eq + 1)));
    if (target.empty() || !l) {
      bad.emplace_back(entry);
      continue;
    }
    out.push_back({std::string(target), *l});
  }
  return out;
}

// The longest directive target that is the target itself or one of its "::" ancestors wins;
// otherwise the last bare level; otherwise info.
Level level_for(const std::vector<Directive>& directives, std::string_view target) {
  Level fallback = Level::info;
  std::optional<Level> matched;
  size_t best = 0;
  for (const Directive& d : directives) {
    if (d.target.empty()) {
      fallback = d.level;
      continue;
    }
    // The "::" test keeps directive "a" from matching target "ab::c", while "a::b" matches it, its
    // size 4 exceeding 1 + 2.
    bool match = target == d.target ||
                 (target.size() > d.target.size() + 2 && target.starts_with(d.target) &&
                  target.substr(d.target.size(), 2) == "::");
    // With >= a repeated target takes its last level: "a=warn,a=debug" gives debug.
    if (match && d.target.size() >= best) {
      best = d.target.size();
      matched = d.level;
    }
  }
  return matched.value_or(fallback);
}

// Prints the level as TRACE, DEBUG, INFO, WARN or ERROR, padded to five columns.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                  "ERROR", "ERROR", "  OFF"};
    // spdlog numbers its levels 0 to 6; err and critical, 4 and 5, both print as ERROR.
    std::string_view name = kNames[static_cast<size_t>(msg.level) % 7];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

struct Registry {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
  std::mutex mu;  // guards loggers and directives
  // Logger caches raw pointers to these, so entries are never removed and level changes are made
  // in place.
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::vector<Directive> directives;
};

// Set once by init() and never freed: loggers handed out stay valid for the whole process,
// also while static destructors run.
std::atomic<Registry*> g_registry{nullptr};

Result<void> install(std::string_view directives, std::string_view origin) {
  auto reg = std::make_unique<Registry>();
  std::vector<std::string> bad;
  reg->directives = parse_directives(directives, bad);
  // All loggers share this one sink, so sinks added or removed later also take effect for loggers
  // that already exist.
  reg->sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag is registered before the pattern is set, because setting the pattern compiles it and
  // %* must be known by then.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  err->set_formatter(std::move(formatter));
  reg->sink->add_sink(err);

  Registry* expected = nullptr;
  // Only the first caller swaps its registry in; a later one fails here and the unique_ptr frees
  // its copy.
  if (!g_registry.compare_exchange_strong(expected, reg.get(), std::memory_order_acq_rel)) {
    return fail("Logging has already been initialized. Call init_logging() only once.");
  }
  reg.release();
  static constinit Logger kLog("orvane::logging");
  // Reported only now because kLog finds no logger until the registry is published.
  for (const std::string& b : bad) {
    kLog.warn("Ignoring invalid log directive '{}' from {}", b, origin);
  }
  return {};
}

}  // namespace

Result<void> init() {
  const char* env = std::getenv(kEnvVar);
  return install(env != nullptr ? env : "", kEnvVar);
}

std::vector<std::string> invalid_directives(std::string_view directives) {
  std::vector<std::string> bad;
  (void)parse_directives(directives, bad);
  return bad;
}

Result<void> init_with_directives(std::string_view directives) {
  return install(directives, "the caller");
}

bool initialized() { return g_registry.load(std::memory_order_acquire) != nullptr; }

Result<void> set_directives(std::string_view directives) {
  Registry* reg = g_registry.load(std::memory_order_acquire);
  if (reg == nullptr) return {};
  std::vector<std::string> bad;
  auto parsed = parse_directives(directives, bad);
  {
    // One lock covers the swap and the loop, so a logger created concurrently is either in the map
    // and updated here or starts from the new list.
    std::lock_guard lock(reg->mu);
    reg->directives = std::move(parsed);
    for (auto& [name, logger] : reg->loggers) {
      // Level::off casts to 5, spdlog's critical, which lies above error, so records from trace to
      // error are all held back.
      logger->set_level(static_cast<spdlog::level::level_enum>(level_for(reg->directives, name)));
    }
  }
  if (!bad.empty()) return fail("invalid log directive '{}'", bad.front());
  return {};
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (Registry* reg = g_registry.load(std::memory_order_acquire))
    reg->sink->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  if (Registry* reg = g_registry.load(std::memory_order_acquire)) reg->sink->remove_sink(sink);
}

namespace detail {
spdlog::logger* logger_for(const char* target) {
  Registry* reg = g_registry.load(std::memory_order_acquire);
  if (reg == nullptr) return nullptr;
  // Held from lookup to insertion, so two threads asking for the same new target get one logger.
  std::lock_guard lock(reg->mu);
  auto it = reg->loggers.find(target);
  if (it != reg->loggers.end()) return it->second.get();
  auto logger = std::make_shared<spdlog::logger>(target, reg->sink);
  logger->set_level(static_cast<spdlog::level::level_enum>(level_for(reg->directives, target)));
  // Warnings and errors reach the terminal at once even when the process dies right after.
  logger->flush_on(spdlog::level::warn);
  spdlog::logger* raw = logger.get();
  reg->loggers.emplace(target, std::move(logger));
  return raw;
}
}  // namespace detail

std::optional<uint64_t> Throttle::admit(std::chrono::steady_clock::time_point now) {
  // The plain load keeps admitted_ from counting on, and in time wrapping, once the burst is used
  // up.
  if (admitted_.load(std::memory_order_relaxed) < burst_) {
    if (admitted_.fetch_add(1, std::memory_order_relaxed) < burst_) return 0;
  }
  int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t next = next_ns_.load(std::memory_order_relaxed);
  // Of several threads that find the interval over, one wins the exchange and the rest count as
  // suppressed. With a 1 s interval, an admission at 10.0 s sets next_ns_ to 11.0 s; events at
  // 10.2 s and 10.5 s are held back, and one at 11.3 s returns 2.
  if (now_ns >= next &&
      next_ns_.compare_exchange_strong(next, now_ns + interval_ns_, std::memory_order_relaxed)) {
    return suppressed_.exchange(0, std::memory_order_relaxed);
  }
  suppressed_.fetch_add(1, std::memory_order_relaxed);
  total_suppressed_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void log_task_exception(const Logger& log, std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log.error("{} ended by an exception: {}", what, ex.what());
  } catch (...) {
    log.error("{} ended by an unknown exception", what);
  }
}

}  // namespace orvane::log
