// The orvane subcommands that work on captures of the sensor's stream (pcapng files): replay,
// and what `info` says of a capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "subcommand.h"
#include "support/error.h"

namespace orvane::cli {

// Whether the file starts as a pcapng or pcap file does (false for what cannot be read).
bool is_capture_file(const std::filesystem::path& file);

// What the capture holds: who wrote it and when, the sensor and its settings at the start, the
// datagrams by kind, their time span and rate, and what the reader passed over.
Result<void> run_capture_info(const std::filesystem::path& file);

struct ReplayOptions {
  std::filesystem::path file;
  std::optional<std::filesystem::path> config;  // instead of the configuration kept in the capture
  std::vector<std::string> set;                 // KEY=VALUE, applied after it
  double rate = 0;                              // 0 as fast as possible, 1 the capture's pace
  bool loop = false;
  bool restamp = false;
  std::optional<uint64_t> frames;            // stop after this many frames
  std::optional<std::filesystem::path> out;  // record the frames (.orvn or .bin)
};
// Replays a capture through the pipeline with the configuration it was taken with (or the one
// given), and prints what came out; with `out`, records the frames. A damaged capture ends the
// replay with an error naming the byte offset, after every frame before it was handled.
Result<void> run_replay(const ReplayOptions& options);

Subcommand register_replay(CLI::App& app);

}  // namespace orvane::cli
