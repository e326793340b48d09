// pointstream-sim: a point-stream device emulator. Sends one PointGroup per UDP datagram to
// --to until --duration has passed or SIGINT/SIGTERM arrives, then writes --report.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/pointstream_sim.h"
#include "sim/report.h"
#include "support/logging.h"

// Turns command-line options into a simulator config, starts the simulator, then waits in a loop
// until it reports itself finished or a stop signal arrives. The simulator is stopped before its
// report is read, and the report is written last. Exit status is 2 for bad log directives or a bad
// scene, 1 when the start or the report write fails, and 0 after either a finished run or a
// signal.
int main(int argc, char** argv) {
  orvane::sim::PointStreamSimConfig config;
  std::string report_path, scene = "room", log_directives = "info";

  CLI::App app{
      "pointstream-sim: emulates a device that streams finished points. Every datagram holds "
      "one PointGroup (4 blocks x 8 channels) with sequence_number counting groups and "
      "frame_index naming frames; points come from a ground-truth scene. Multicast groups are "
      "sent through --multicast-interface (loopback by default).",
      "pointstream-sim"};
  app.get_formatter()->column_width(36);
  app.add_option("--to", config.to, "ADDR:PORT destination: a unicast address or multicast group")
      ->required();
  // capture_default_str copies the bound variable's current value into the help text, so a default
  // has to be set before its option is registered.
  app.add_option("--multicast-interface", config.multicast_interface,
                 "IPv4 interface multicast groups are sent through")
      ->capture_default_str();
  app.add_option("--groups-per-frame", config.groups_per_frame, "PointGroups per frame")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--rate", config.groups_per_second,
                 "PointGroups per second (0: as fast as possible)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--duration", config.duration_s,
                 "Exit 0 after this many seconds (0: until a signal)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--noise", config.noise_fraction,
                 "Fraction of valid points replaced by isolated noise points")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--loss", config.loss, "Probability a datagram is not sent")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--duplicate", config.duplicate, "Probability a datagram is sent twice")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--scene", scene, "room or wall:METRES")->capture_default_str();
  app.add_option("--hfov", config.hfov_deg, "Horizontal field of view, degrees")
      ->capture_default_str();
  app.add_option("--device-number", config.device_number, "device_number in headers")
      ->capture_default_str();
  app.add_option("--seed", config.seed, "Seed of the noise and fault generator")
      ->capture_default_str();
  app.add_option("--report", report_path, "Write a JSON report of what was sent at exit");
  app.add_option("--log", log_directives, "Log directives, e.g. debug")->capture_default_str();
  // This macro returns from main itself on a parse error or after --help, so nothing below runs in
  // those cases.
  CLI11_PARSE(app, argc, argv);

  if (auto r = orvane::log::init_with_directives(log_directives); !r) {
    std::fprintf(stderr, "pointstream-sim: %s\n", r.error().chain().c_str());
    return 2;
  }
  auto parsed = orvane::sim::Scene::parse(scene);
  if (!parsed) {
    std::fprintf(stderr, "pointstream-sim: %s\n", parsed.error().chain().c_str());
    return 2;
  }
  config.scene = *parsed;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the signal mask of their creator, so blocking must come before start(); a
  // thread left unblocked could take SIGINT and end the process with no report. The mask is never
  // lifted, so a second Ctrl-C during shutdown stays pending and cannot cut the report short.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto sim = orvane::sim::PointStreamSim::start(config);
  if (!sim) {
    std::fprintf(stderr, "%s\n", sim.error().chain().c_str());
    return 1;
  }
  while (!(*sim)->finished()) {
    // 50,000,000 ns is 50 ms: finished() is checked about 20 times a second, while a signal ends
    // the wait at once.
    timespec wait{0, 50'000'000};
    int sig = sigtimedwait(&signals, nullptr, &wait);
    // On timeout sigtimedwait returns -1, which matches neither signal, so the loop goes round
    // again.
    if (sig == SIGINT || sig == SIGTERM) {
      std::fprintf(stderr, "pointstream-sim: %s, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
  }
  (*sim)->stop();
  // Without --report the path stays empty and no report is built.
  if (!report_path.empty()) {
    auto text = orvane::sim::report_json((*sim)->report());
    if (auto r = orvane::sim::write_text_file(report_path, text); !r) {
      std::fprintf(stderr, "pointstream-sim: %s\n", r.error().chain().c_str());
      return 1;
    }
  }
  return 0;
}
