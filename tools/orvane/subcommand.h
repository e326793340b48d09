// One subcommand of the orvane tool. Each family file registers its subcommands: their options on
// the tool's CLI11 app and what running them does. main() parses the command line and runs the
// subcommand chosen.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "support/error.h"

namespace CLI {
class App;
}

namespace orvane::cli {

struct Subcommand {
  Subcommand(CLI::App* app, std::function<Result<void>()> work) : cmd(app), run(std::move(work)) {}

  CLI::App* cmd;  // owned by the tool's app; parsed() tells whether it was chosen
  // Completes the options from values CLI11 keeps as text, after parsing; a failure is a
  // command-line error. Empty when there is nothing to complete.
  std::function<Result<void>()> prepare;
  // The subcommand's work. It owns the storage the options were parsed into.
  std::function<Result<void>()> run;
  // The log filter when neither --log nor ORVANE_LOG gives one; empty: the tool's default.
  std::string_view default_log;
};

// Adds one subcommand, with its options, to the tool's app.
using RegisterSubcommand = Subcommand (*)(CLI::App& app);

}  // namespace orvane::cli
