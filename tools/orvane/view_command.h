// orvane view: a live 3-D viewer in the browser. The tool serves a page (view_server.h) and
// streams frames to every connected page, from a sensor, the built-in emulator or a recording;
// with several configurations, from one client per sensor, their frames merged into clouds in
// the common parent frame (fleet/fleet.h).
//
// The frames are taken and encoded on the calling thread; the server's own thread sends them.
// A slow page loses frames (counted per page), never the client.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sensor_commands.h"
#include "subcommand.h"
#include "support/error.h"

namespace orvane::cli {

struct ViewOptions {
  SensorOptions sensor;  // a sensor (the default source)
  // Every --config given; with two or more, one client per file on one runtime (a fleet) and the
  // merged clouds shown instead of one sensor's frames.
  std::vector<std::filesystem::path> configs;
  std::optional<double> merge_wait_ms;             // the fleet's wait for a set's missing frames
  std::optional<std::filesystem::path> recording;  // or a recording, with playback controls
  bool demo = false;                               // or the built-in emulator
  std::string listen = "127.0.0.1:8080";
  bool open = false;                 // open the page in the desktop's browser
  std::optional<double> duration_s;  // stop after this long (Ctrl+C otherwise)
};

Result<void> run_view(const ViewOptions& options);

Subcommand register_view(CLI::App& app);

}  // namespace orvane::cli
