// Settings of the frame assembler.
#pragma once

#include <string_view>

namespace orvane::config {

struct FrameAssemblerConfig {
  static constexpr std::string_view kTypeName = "FrameAssemblerConfig";

  // Remove invalid points from assembled frames (the "keep invalid points" setters store the
  // negation).
  bool filter_invalid_points = true;

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("filter_invalid_points", self.filter_invalid_points);
  }
  friend bool operator==(const FrameAssemblerConfig&, const FrameAssemblerConfig&) = default;
};

}  // namespace orvane::config
