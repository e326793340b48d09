// ReplaySource: a capture walked for a replay. Hands out its datagrams in file order with the
// time each had, moved on by the capture's length (and a millisecond) on every pass of a loop,
// and, at a rate, when each is due on the steady clock: the part of replaying that the
// synchronous replay and the receiver's replay task share.
//
// Threads: one caller at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "capture/pcapng.h"
#include "support/error.h"

namespace orvane::capture {

class ReplaySource {
 public:
  // `rate` 0: as fast as possible (nothing is due); 1: the capture's pace. Fails as
  // CaptureReader::open does, and for a negative rate.
  static Result<ReplaySource> open(std::filesystem::path file, double rate, bool loop);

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
  ReplaySource(std::filesystem::path file, CaptureReader reader, double rate, bool loop)
      : file_(std::move(file)), reader_(std::move(reader)), rate_(rate), loop_(loop) {}

  std::filesystem::path file_;
  CaptureReader reader_;
  double rate_;
  bool loop_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::optional<int64_t> first_ns_;
  int64_t last_ns_ = 0;
  int64_t offset_ns_ = 0;
  uint64_t passes_ = 0;
  bool pass_started_ = false;  // this pass has given a datagram
  CapturedDatagram current_;
};

}  // namespace orvane::capture
