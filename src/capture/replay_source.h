// ReplaySource: a capture walked for a replay. Hands out its datagrams in file order with the
// time each had and, at a rate, when each is due on the steady clock: the part of replaying that
// the synchronous replay and the receiver's replay task share.
//
// A capture split into files (run.000.pcapng, run.001.pcapng, ..., as the capture recorder
// splits them) is replayed as one when the first file is named: the files that follow it in
// that numbering are read in turn.
//
// Looping replays whole frames, so that the seam looks like the next frame of a running sensor
// rather than a restart: every pass runs from the capture's first heartbeat up to (not
// including) its last, and each later pass is moved on by what that span covers: its time (the
// pass's datagrams are due, and stamped, that much later), the heartbeats' frame and ramp
// counters, and the time stamps the sensor put in its peaks blocks and heartbeats (the CRC is
// written anew). A capture with fewer than two heartbeats loops whole, as it is.
//
// Threads: one caller at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "capture/pcapng.h"
#include "support/error.h"

namespace orvane::capture {

class ReplaySource {
 public:
  // `rate` 0: as fast as possible (nothing is due); 1: the capture's pace. Fails as
  // CaptureReader::open does (with loop, also for damage found while looking for the capture's
  // heartbeats), and for a negative rate.
  static Result<ReplaySource> open(std::filesystem::path file, double rate, bool loop);
  // `file` and the files of its split series after it (just `file` when its name is not
  // NAME.NNN.pcapng or no next file exists).
  static std::vector<std::filesystem::path> split_series(const std::filesystem::path& file);

  struct Item {
    const CapturedDatagram* datagram;  // valid until the next call
    int64_t at_ns;                     // its time, moved on by the passes before
    // When it is due at the rate (nothing as fast as possible).
    std::optional<std::chrono::steady_clock::time_point> due;
    bool new_pass;  // the first datagram of a pass after the first
  };
  // The next datagram; nothing at the end (never with loop, unless the capture holds none), or
  // the error of damage in the file. The clock of `due` starts at the first call.
  Result<std::optional<Item>> next();

  uint64_t passes() const { return passes_; }  // complete passes so far
  const CaptureReadStats& stats() const { return reader_.stats(); }

 private:
  // A datagram's place: the file of the series and the byte offset of its record there.
  struct Position {
    size_t file = 0;
    uint64_t offset = 0;
    auto operator<=>(const Position&) const = default;
  };
  // Where a looped pass starts and ends, and what each pass moves on.
  struct Seam {
    Position first;       // the first heartbeat's record
    Position last;        // the last heartbeat's record (not replayed)
    int64_t span_ns = 0;  // time from the first heartbeat to the last
    uint64_t frames = 0;  // their frame counters' difference
    uint64_t ramps = 0;   // their ramp counters' difference
  };
  ReplaySource(std::vector<std::filesystem::path> files, CaptureReader reader, double rate,
               bool loop, std::optional<Seam> seam)
      : files_(std::move(files)),
        reader_(std::move(reader)),
        rate_(rate),
        loop_(loop),
        seam_(seam) {}
  // Rewrites a copy of a datagram of pass `passes_` as the seam says.
  void move_on(const CapturedDatagram& d);

  std::vector<std::filesystem::path> files_;  // the series, in order
  size_t file_ = 0;                           // the one reader_ reads
  CaptureReader reader_;
  double rate_;
  bool loop_;
  std::optional<Seam> seam_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::optional<int64_t> first_ns_;
  int64_t last_ns_ = 0;
  int64_t offset_ns_ = 0;
  uint64_t passes_ = 0;
  bool pass_started_ = false;  // this pass has given a datagram
  CapturedDatagram current_;
  std::vector<uint8_t> moved_;  // the rewritten datagram of a later pass
};

}  // namespace orvane::capture
