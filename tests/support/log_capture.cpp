/*
 * Keeps formatted log records in memory through a sink registered for the object's lifetime, and
 * searches them on a copied snapshot.
 */
#include "support/log_capture.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "support/logging.h"

namespace orvane::testing {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  // Guards `lines` against concurrent readers, since base_sink's own mutex is held only around the
  // sink's calls.
  mutable std::mutex read_mu;

  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The record only views its text, so an owned copy is made, before read_mu is taken.
    std::string line = fmt::format("{} {}: {}", spdlog::level::to_string_view(msg.level),
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()));
    std::lock_guard lock(read_mu);
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }
LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->read_mu);
  return sink_->lines;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

// Counts records, not occurrences: a line holding the text twice adds 1. The level and target
// prefix is searched too.
size_t LogCapture::count(std::string_view text) const {
  size_t n = 0;
  for (const std::string& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace orvane::testing
