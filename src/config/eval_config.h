// Evaluation mode: timing and drop statistics.
#pragma once

#include <string>
#include <string_view>

namespace orvane::config {

struct EvalConfig {
  static constexpr std::string_view kTypeName = "EvalConfig";

  // Switches the stream receiver's timing trackers on.
  bool enabled = false;
  // Directory meant for evaluation reports. Carried in the configuration; the client writes
  // nothing there.
  std::string report_dir = "./reports";

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("enabled", self.enabled);
    f("report_dir", self.report_dir);
  }
  friend bool operator==(const EvalConfig&, const EvalConfig&) = default;
};

}  // namespace orvane::config
