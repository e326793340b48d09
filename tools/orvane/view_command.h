// orvane view: a live 3-D viewer in the browser. The tool serves a page (view_server.h) and
// streams frames to every connected page, from a sensor, the built-in emulator or a recording.
//
// The frames are taken and encoded on the calling thread; the server's own thread sends them.
// A slow page loses frames (counted per page), never the client.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sensor_commands.h"
#include "subcommand.h"
#include "support/error.h"

namespace orvane::cli {

struct ViewOptions {
  SensorOptions sensor;                            // a sensor (the default source)
  std::optional<std::filesystem::path> recording;  // or a recording, with playback controls
  bool demo = false;                               // or the built-in emulator
  std::string listen = "127.0.0.1:8080";
  bool open = false;                 // open the page in the desktop's browser
  std::optional<double> duration_s;  // stop after this long (Ctrl+C otherwise)
};

Result<void> run_view(const ViewOptions& options);

Subcommand register_view(CLI::App& app);

}  // namespace orvane::cli
