// Terminal helpers of the orvane tool: Ctrl+C as a flag, a one-line status that rewrites itself
// on a terminal, and a progress bar.
//
// Threads: interrupted() may be read from any thread; the rest belongs to the main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace orvane::cli {

// Routes SIGINT and SIGTERM to a flag (the first one only; a second Ctrl+C ends the process the
// usual way, so a stuck program can always be stopped).
void install_interrupt_handler();
bool interrupted();

// True when standard error is a terminal (live status and progress are drawn only there).
bool stderr_is_terminal();

// A line on standard error that each show() overwrites; finish() ends it with a newline. Off a
// terminal nothing is drawn.
class StatusLine {
 public:
  explicit StatusLine(bool enabled = stderr_is_terminal()) : enabled_(enabled) {}
  ~StatusLine() { finish(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void show(const std::string& text);
  // Writes `line` and a newline to `out` without mixing it into the status line: a drawn status
  // line is cleared first and redrawn by the next show().
  void print_above(std::FILE* out, const std::string& line);
  void finish();
  bool enabled() const { return enabled_; }

 private:
  bool enabled_;
  bool drawn_ = false;
  size_t width_ = 0;
};

// "[##########          ]  12/30" with the bar `width` characters wide.
std::string progress_bar(uint64_t done, uint64_t total, int width = 30);

}  // namespace orvane::cli
