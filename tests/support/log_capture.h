// Captures log records in tests: the logger is installed once by the test main; a LogCapture
// adds a sink for its lifetime and collects "<target>: <message>" lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far as "LEVEL target: message".
  std::vector<std::string> lines() const;
  // True when some record's message contains `text`.
  bool contains(std::string_view text) const;
  size_t count(std::string_view text) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace orvane::testing
