// Replaying a capture: the sensor's stream as it was received, run through the receiver's
// handling and the whole points pipeline with any configuration, on the caller's thread.
//
// As fast as possible (rate 0), a replay is deterministic: nothing waits on a clock, no queue
// drops (each batch is processed before the next datagram is handled, and frames are handed to
// the caller as they are assembled), and peaks are stamped with their capture time stamps just
// as the live receiver stamps them with the kernel's arrival times. The same capture and
// configuration therefore give the same frames, bit for bit, on every run. The receiver's loss,
// late and duplicate counts are what the live client counted from the same datagrams.
//
// Paced (rate > 0), datagrams are handed over at the capture's pace divided by the rate, in
// bursts of at least a millisecond. With `loop` the capture starts over at its end (each pass's
// time stamps moved on by the capture's length, and the sequence accounting started anew) until
// the handler or `keep_going` stops it. Frames carry the times they had live: the sensor's own
// time stamps (receiver.use_msg_timestamp, the default), which repeat on every pass of a loop,
// or the capture's arrival times, moved on with each pass. With `restamp`, every peak carries
// the host clock at replay instead, whatever use_msg_timestamp says.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "capture/capture_description.h"
#include "capture/pcapng.h"
#include "config/halvex_config.h"
#include "pipeline/frame_subscription.h"
#include "pipeline/halvex_receiver.h"
#include "pipeline/peak_sequencer.h"
#include "support/error.h"

namespace orvane::client {

// rate (0: as fast as possible; 1: the capture's own pace; 2: twice as fast), loop, restamp.
using ReplayOptions = pipeline::ReplayOptions;

struct ReplaySummary {
  uint64_t datagrams = 0;  // handed to the receiver, every pass together
  uint64_t frames = 0;     // handed to the caller
  uint64_t passes = 0;     // complete passes through the capture
  pipeline::HalvexReceiverDropsReport receiver;
  pipeline::PeakSequencerDropsReport sequencer;
  capture::CaptureReadStats read;  // of the last pass
  std::optional<Error> damage;     // the capture is damaged here; every frame before was delivered
  bool stopped = false;            // the handler or keep_going ended the replay
};

// Called with each frame; false ends the replay.
using ReplayFrameHandler = std::function<bool(const pipeline::SharedFrame&)>;

// Replays `file` (pcapng or pcap) through a pipeline made from `config` (validated first).
// `keep_going`, when given, is asked between datagrams and at least every 50 ms while a paced
// replay waits; false ends the replay. Fails when the file cannot be opened or is not a capture,
// or the configuration is invalid; damage later in the file is reported in the summary.
Result<ReplaySummary> replay_capture(const std::filesystem::path& file,
                                     const config::HalvexConfig& config,
                                     const ReplayOptions& options,
                                     const ReplayFrameHandler& on_frame,
                                     const std::function<bool()>& keep_going = {});

// A replay on a thread of its own, handing frames to a caller who takes them when it likes (the
// Python and C faces). The replay waits while `queue_frames` frames are untaken, so nothing is
// dropped and the frames are those replay_capture gives.
//
// Threads: next_frame() from one caller at a time; stop(), finished() and summary() from any.
class CaptureReplayer {
 public:
  // Opens the capture and validates the configuration here (the errors replay_capture gives
  // before it starts), then replays on the new thread.
  static Result<std::unique_ptr<CaptureReplayer>> start(const std::filesystem::path& file,
                                                        const config::HalvexConfig& config,
                                                        const ReplayOptions& options,
                                                        size_t queue_frames = 8);
  CaptureReplayer(const CaptureReplayer&) = delete;
  CaptureReplayer& operator=(const CaptureReplayer&) = delete;
  // Stops the replay and joins its thread.
  ~CaptureReplayer();

  // The next frame, waiting up to `timeout`; nothing when none came in that time or the replay
  // has ended and every frame was taken (finished() tells them apart).
  std::optional<pipeline::SharedFrame> next_frame(std::chrono::milliseconds timeout);
  // The replay ended (end of the capture, damage, stop()) and every frame was taken.
  bool finished() const;
  // Ends the replay at the next datagram; frames still queued can be taken.
  void stop();
  // Once the replay has ended: what it did, or why it could not run.
  std::optional<Result<ReplaySummary>> summary() const;

 private:
  struct State;
  explicit CaptureReplayer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The description an orvane capture keeps of itself, or nothing for a capture another program
// wrote. Fails when the file cannot be opened or is not a capture.
Result<std::optional<capture::ReadDescription>> read_capture_description(
    const std::filesystem::path& file);

// The configuration the capture was taken with, or the library's defaults for a capture without
// one (another program's).
Result<config::HalvexConfig> capture_config(const std::filesystem::path& file);

}  // namespace orvane::client
