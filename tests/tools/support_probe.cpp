#include <csignal>
// Child process for the support tests.
//   support_probe signals  installs the logger and a ShutdownHandler, prints "ready", and exits 0
//                          once a signal has cleared the running flag (3 when it never does).
//   support_probe log      installs the logger from ORVANE_LOG and logs one record per level.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include <asio/io_context.hpp>

#include "support/logging.h"
#include "support/shutdown_handler.h"

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (!orvane::log::init()) return 2;
  if (mode == "log") {
    static constinit orvane::log::Logger a("probe::alpha");
    static constinit orvane::log::Logger b("probe::beta::inner");
    for (auto* l : {&a, &b}) {
      l->trace("trace record");
      l->debug("debug record");
      l->info("info record");
      l->warn("warn record");
      l->error("error record");
    }
    return 0;
  }
  if (mode == "signals") {
    asio::io_context io;
    auto handler = orvane::ShutdownHandler::create(io.get_executor());
    std::thread runtime([&io] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    std::printf("ready\n");
    std::fflush(stdout);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handler.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool stopped = !handler.running();
    // A second signal is swallowed while the handler's task is alive.
    if (stopped) std::raise(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.stop();
    runtime.join();
    return stopped ? 0 : 3;
  }
  return 1;
}
