// Ending a benchmark program by SIGINT, SIGTERM or SIGHUP when it has children or a sensor
// client (whose runtime takes those signals for a flag of its own and would keep the program
// running).
//
// block_stop_signals() blocks the three signals in the calling thread; call it first in main,
// before any thread or child process exists, so that every thread and child inherits the mask
// and the signals stay pending until taken. watch_stop_signals() then starts a thread that takes
// the first of them, runs `on_signal` (which ends the children, prints what ran, ...), prints
// "interrupted by SIG…" and exits the process with 128 + the signal. A child that should see the
// signals itself unblocks them after fork (or through posix_spawnattr_setsigmask).
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace orvane::bench {

inline sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

inline void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

inline const char* stop_signal_name(int s) {
  switch (s) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

inline void watch_stop_signals(std::function<void(int)> on_signal) {
  std::thread([on_signal = std::move(on_signal)] {
    const sigset_t set = stop_signal_set();
    int s = 0;
    while (sigwait(&set, &s) != 0) {
    }
    if (on_signal) on_signal(s);
    std::printf("interrupted by %s\n", stop_signal_name(s));
    std::fflush(stdout);
    std::_Exit(128 + s);
  }).detach();
}

}  // namespace orvane::bench
