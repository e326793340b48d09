// orvane: the command-line tool of the Halvex host library. One program, one subcommand per
// task: see a live sensor (or the built-in emulator), command it, and work with recordings.
//
// Every failure ends with one line "orvane: error: ..." on standard error and a non-zero exit
// status: 1 when the work failed, 2 when the command line was wrong.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "capture_commands.h"
#include "dds_commands.h"
#include "recording_commands.h"
#include "sensor_commands.h"
#include "subcommand.h"
#include "support/logging.h"
#include "terminal.h"
#ifdef ORVANE_HAVE_VIEWER
#include "view_command.h"
#endif

namespace {

using namespace orvane::cli;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Warnings and errors of the library, except the configuration reader's error record: the tool
// reports that error itself, as its one error line.
constexpr std::string_view kDefaultLog = "warn,halvex_client::halvex_config=off";

// Writes the tool's one error line, after anything the command printed, and returns `status`.
int exit_with_error(int status, std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "orvane: error: %.*s\n", static_cast<int>(message.size()), message.data());
  return status;
}

int report(const orvane::Result<void>& r) {
  return r ? 0 : exit_with_error(kFailed, r.error().chain());
}

// Every subcommand, in the order the help lists them.
constexpr RegisterSubcommand kSubcommands[] = {
    register_demo,       register_stream,    register_capture, register_state,     register_sdl,
    register_info,       register_play,      register_replay,  register_export,    register_render,
    register_dump_peaks, register_calibrate, register_publish, register_subscribe,
#ifdef ORVANE_HAVE_VIEWER
    register_view,
#endif
};

}  // namespace

int main(int argc, char** argv) try {
  CLI::App app{
      "orvane: command-line tool of the Halvex FMCW LiDAR host library.\n"
      "Start with 'orvane demo' (no sensor needed: it runs the built-in emulator on loopback).",
      "orvane"};
  app.get_formatter()->column_width(34);
  app.require_subcommand(1);
  app.set_version_flag("--version", "orvane " ORVANE_VERSION);
  std::string log_directives;
  app.add_option("--log", log_directives,
                 "Log filter such as 'info' or 'warn,halvex_receiver=debug' (default: the "
                 "ORVANE_LOG environment variable, else warn)")
      ->type_name("DIRECTIVES")
      ->check(
          [](const std::string& v) {
            const auto bad = orvane::log::invalid_directives(v);
            return bad.empty() ? std::string()
                               : fmt::format(
                                     "invalid log directive '{}' (a level: trace, debug, "
                                     "info, warn, error or off, optionally TARGET=LEVEL)",
                                     bad.front());
          },
          "DIRECTIVES");

  std::vector<Subcommand> subcommands;
  for (RegisterSubcommand add : kSubcommands) subcommands.push_back(add(app));

  // A first argument that is neither an option nor a subcommand gets its own message.
  if (argc > 1 && argv[1][0] != '-') {
    std::string_view first = argv[1];
    bool known = false;
    std::string names;
    for (const auto* sub : app.get_subcommands({})) {
      known = known || sub->get_name() == first;
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    if (!known) {
      return exit_with_error(
          kUsage, fmt::format("unknown subcommand '{}' (expected one of: {})", first, names));
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string sub;
    for (const auto* s : app.get_subcommands()) sub = " " + s->get_name();
    return exit_with_error(kUsage, fmt::format("{} (see 'orvane{} --help')", e.what(), sub));
  }

  const auto chosen =
      std::ranges::find_if(subcommands, [](const Subcommand& s) { return s.cmd->parsed(); });
  const char* env = std::getenv(orvane::log::kEnvVar);
  const std::string_view default_log = chosen != subcommands.end() && !chosen->default_log.empty()
                                           ? chosen->default_log
                                           : kDefaultLog;
  // The environment's directives come after the default's level (its first entry), so that
  // targets they do not name, and entries that do not parse (warned of and ignored), keep the
  // tool's level rather than the library's info.
  const std::string env_log =
      env != nullptr && *env != '\0'
          ? fmt::format("{},{}", default_log.substr(0, default_log.find(',')), env)
          : std::string();
  auto log_init =
      orvane::log::init_with_directives(!log_directives.empty() ? std::string_view(log_directives)
                                        : !env_log.empty()      ? std::string_view(env_log)
                                                                : default_log);
  if (!log_init) return exit_with_error(kUsage, log_init.error().chain());
  install_interrupt_handler();

  if (chosen == subcommands.end()) return kUsage;
  if (chosen->prepare) {
    if (auto r = chosen->prepare(); !r) return exit_with_error(kUsage, r.error().chain());
  }
  return report(chosen->run());
} catch (const std::exception& e) {
  return exit_with_error(kFailed, fmt::format("internal error: {}", e.what()));
}
