// HalvexConfig: the single configuration record of a sensor client.
//
// Built with defaults and changed field by field, or read from a JSON file. A configuration is
// validated as a whole before a client is created from it; the client keeps its own copy
// (copying copies every section). Plain data: no thread safety of its own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/bounds_config.h"
#include "config/debug_form.h"
#include "config/dsp_config.h"
#include "config/elevation_interp_config.h"
#include "config/eval_config.h"
#include "config/frame_assembler_config.h"
#include "config/motion_config.h"
#include "config/pose_config.h"
#include "config/rd_outlier_config.h"
#include "config/receiver_config.h"
#include "config/sdl_config.h"
#include "config/spatial_filter_config.h"
#include "config/stream_transport.h"
#include "support/error.h"

namespace orvane::config {

struct HalvexConfig {
  static constexpr std::string_view kTypeName = "HalvexConfig";

  ReceiverConfig receiver;
  DspConfig dsp;
  RdOutlierConfig rd_outlier;
  BoundsConfig bounds;
  SpatialOutlierConfig spatial_filter;
  ElevationInterpConfig elevation_interp;
  FrameAssemblerConfig frame_assembler;
  MotionConfig motion;
  EvalConfig eval;
  SdlConfig sdl;
  // Receive and process the stream, but send nothing to the sensor.
  bool observer_only = false;
  StreamTransport stream_transport = StreamTransport::Unicast;
  // The sensor's pose in the parent frame, and both frames' names (pose_config.h).
  PoseConfig pose;
  std::string frame_id = "orvane";
  std::string parent_frame_id = "base_link";

  // Reads the file, parses it strictly (parse_json) and validates it. Every failure is also
  // logged at error level with its whole context chain. File errors carry the context
  // "Failed to read config file: <path>" or "Failed to parse config file: <path>"; a validation
  // error is returned as validate() gives it.
  static Result<HalvexConfig> from_json(const std::filesystem::path& path);

  // Parses JSON text without validating it. One object whose keys are the section names; each
  // section an object of its keys (multicast inside receiver, peak_combine inside dsp). Every
  // key may be omitted and keeps its default; optional floats accept null; stream_transport is
  // "unicast" or "multicast". An unknown key, a key given twice, a value of the wrong type or
  // out of its type's range is an error naming the key by its dotted path.
  static Result<HalvexConfig> parse_json(std::string_view text);

  // Sets one key, named by its dotted path as in the JSON file ("sdl.target_addr",
  // "receiver.multicast.interface_addr"), from a value written as in JSON ("2.5", "true",
  // "[3, 7]", "null", "\"text\""); a value that does not read as JSON is taken as a text, so
  // addresses need no quotes. The same checks as the file reader apply (unknown key, type,
  // range); nothing changes on failure. Does not validate the whole (call validate()).
  Result<void> set_by_key(std::string_view key, std::string_view value);

  // Every key as JSON text (the sections in the order above, two spaces of indent per level)
  // that parse_json reads back as an equal configuration. Fails, naming the key, for a float
  // JSON cannot hold (NaN, infinity) and for text that is not valid UTF-8.
  Result<std::string> to_json() const;

  // The first failing rule, in order: receiver, dsp (with peak_combine), rd_outlier,
  // spatial_filter, elevation_interp, motion, sdl, pose, frame_id, parent_frame_id (two
  // different names). Warns (without failing) when peak_combine's
  // cluster_min_size cannot be reached, and when an observer keeps the sensor's time stamps.
  Result<void> validate() const;

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("receiver", self.receiver);
    f("dsp", self.dsp);
    f("rd_outlier", self.rd_outlier);
    f("bounds", self.bounds);
    f("spatial_filter", self.spatial_filter);
    f("elevation_interp", self.elevation_interp);
    f("frame_assembler", self.frame_assembler);
    f("motion", self.motion);
    f("eval", self.eval);
    f("sdl", self.sdl);
    f("observer_only", self.observer_only);
    f("stream_transport", self.stream_transport);
    f("pose", self.pose);
    f("frame_id", self.frame_id);
    f("parent_frame_id", self.parent_frame_id);
  }
  friend bool operator==(const HalvexConfig&, const HalvexConfig&) = default;
};

}  // namespace orvane::config

// "{}" prints the debug form of the whole configuration.
template <>
struct fmt::formatter<orvane::config::HalvexConfig> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvane::config::HalvexConfig& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane::config::debug_string(c), ctx);
  }
};
