/*
 * Turns SIGINT and SIGTERM into a flag that loops poll, and keeps a status line on standard error
 * that is rewritten in place. StatusLine remembers the width it last drew, so that show() and
 * print_above() can blank what is left of the old text.
 */
#include "terminal.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace orvane::cli {
namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int sig) {
  g_interrupted.store(true);
  // Back to the default action: a second signal ends the process.
  ::signal(sig, SIG_DFL);
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction sa {};
  // sa_flags stays 0, without SA_RESTART, so an interrupted blocking call can return and let its
  // caller see the flag.
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_interrupted.load(); }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void StatusLine::show(const std::string& text) {
  if (!enabled_) return;
  std::string line = "\r" + text;
  // Spaces erase the old tail: after 10 characters, a text of 7 gets 3.
  if (text.size() < width_) line.append(width_ - text.size(), ' ');
  width_ = text.size();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void StatusLine::print_above(std::FILE* out, const std::string& line) {
  if (enabled_ && drawn_) {
    std::fputs(("\r" + std::string(width_, ' ') + "\r").c_str(), stderr);
    std::fflush(stderr);
    drawn_ = false;
    width_ = 0;
  }
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
}

void StatusLine::finish() {
  if (enabled_ && drawn_) {
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  drawn_ = false;
  width_ = 0;
}

std::string progress_bar(uint64_t done, uint64_t total, int width) {
  // Rounds down and never overfills: 12 of 30 at width 20 gives 12 * 20 / 30 = 8 marks. A total of
  // 0 gives an empty bar.
  uint64_t filled = total == 0 ? 0 : std::min<uint64_t>(done, total) * width / total;
  return fmt::format("[{}{}] {:>{}}/{}", std::string(filled, '#'),
                     std::string(static_cast<size_t>(width) - filled, ' '), done,
                     fmt::format("{}", total).size(), total);
}

}  // namespace orvane::cli
