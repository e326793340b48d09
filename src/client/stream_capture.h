// StreamCapture: a capture of a running client's raw stream, every datagram its receiver reads,
// to pcapng files (CaptureRecorder), described by the client's configuration and the sensor's
// state when the capture starts.
//
// The receiver hands datagrams over without waiting (the recorder's bounded queue; what does
// not fit is dropped and counted, never held), so capturing never slows reception down.
//
// Threads: on_datagram() on the receiving task; the rest from any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "capture/capture_recorder.h"
#include "client/halvex_client.h"
#include "pipeline/datagram_tap.h"
#include "support/error.h"

namespace orvane::client {

class StreamCapture : public pipeline::DatagramTap {
 public:
  // Creates the first file, describes the capture (`application`, the client's configuration,
  // the sensor state it has seen) and taps the client's receiver.
  static Result<std::shared_ptr<StreamCapture>> start(HalvexClient& client,
                                                      capture::CaptureRecorderOptions options);
  // Detaches from the client and writes what is queued; the counts, or the first write error.
  Result<capture::CaptureStats> finish();
  capture::CaptureStats stats() const { return recorder_->stats(); }
  std::vector<std::filesystem::path> files() const { return recorder_->files(); }

  void on_datagram(std::chrono::system_clock::time_point arrival,
                   const asio::ip::udp::endpoint& source,
                   const asio::ip::udp::endpoint& destination,
                   std::span<const uint8_t> bytes) override;

 private:
  StreamCapture(HalvexClient& client, std::unique_ptr<capture::CaptureRecorder> recorder)
      : client_(&client), recorder_(std::move(recorder)) {}
  HalvexClient* client_;
  std::unique_ptr<capture::CaptureRecorder> recorder_;
};

}  // namespace orvane::client
