// PointsClient: receives a point-stream device's PointGroup datagrams (one group of 32 points
// per datagram), passes each group through a PointGroupHandler (the single-point noise filter
// or a pass-through), gathers the groups of one frame into an OrvaneFrame and publishes every
// completed frame in a single latest-frame slot, from which the caller takes it without
// blocking. The first frame of the stream is partial and never published, so frames appear
// from the second frame change on. Lost groups (gaps in sequence_number) and frames replaced
// before the caller took them are counted; the drops report is logged when the client goes.
//
// Threads: the receiver task runs on a strand of the executor given at creation (the runtime
// owned by the client's face). The take functions may be called from one thread at a time,
// wake_waiters() from any thread; any thread but a worker of that executor's runtime may destroy
// the client (once no take function runs). Destruction cancels
// the receiver task and waits for it to end, so the runtime may be destroyed right after.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "frame/frame.h"
#include "net/udp_receiver.h"
#include "points/group_assembler.h"
#include "points/point_group_handler.h"
#include "points/points_state.h"
#include "support/error.h"

namespace orvane::points {

// The largest UDP payload over IPv4: every datagram is read whole into a buffer of this size.
inline constexpr std::size_t kMaxDatagramBytes = 65'507;

class PointsClient {
 public:
  // Creates the receiver (unicast or multicast), switches it to async mode on `executor`,
  // creates the timing tracker and spawns the receiver task. `track_timing` enables the
  // latency and inter-arrival histograms. Fails when the receiver cannot be created.
  static Result<std::unique_ptr<PointsClient>> create(const asio::any_io_executor& executor,
                                                      const net::UdpReceiverConfig& config,
                                                      PointsStreamOptions options,
                                                      bool track_timing,
                                                      std::unique_ptr<PointGroupHandler> handler);

  PointsClient(const PointsClient&) = delete;
  PointsClient& operator=(const PointsClient&) = delete;
  // Logs "PointsClient shutting down", stops the receiver task (the frame under assembly is
  // lost) and logs the drops report.
  ~PointsClient();

  // Copies the latest published frame into `frame` (reusing its storage) if the caller has not
  // taken it yet and returns true; returns false and leaves `frame` alone otherwise.
  bool try_update_latest(frame::OrvaneFrameWrapper& frame) {
    return state_->try_update_latest(frame);
  }
  // Like try_update_latest, but waits up to `timeout` for a frame the caller has not taken (it
  // is handed over as soon as it is published). False at the timeout or after wake_waiters().
  bool update_latest_for(frame::OrvaneFrameWrapper& frame, std::chrono::milliseconds timeout) {
    return state_->update_latest_for(frame, timeout);
  }
  // Any thread: ends an update_latest_for waiting in another thread, and every later one at
  // once; used before the client is destroyed.
  void wake_waiters() { state_->close(); }
  // Serialises the latest frame the caller has not taken yet into `buffer` (Cap'n Proto stream
  // framing) and returns the byte count. Nothing when there is no new frame, or when it does
  // not fit ("Failed to serialize frame: Buffer too small" is logged and the frame stays
  // available for a later call with a larger buffer).
  std::optional<std::size_t> move_latest_into(std::span<uint8_t> buffer) {
    return state_->move_latest_into(buffer);
  }

  PointsDropsReport drops_report() const { return state_->drops_report(); }
  const TimingTracker& timing() const { return state_->timing(); }
  // The address the socket is bound to (useful with port 0).
  const asio::ip::udp::endpoint& local_endpoint() const { return local_endpoint_; }

 private:
  PointsClient(std::shared_ptr<PointsState> state, asio::ip::udp::endpoint local_endpoint,
               asio::strand<asio::any_io_executor> strand);
  void stop_task();

  std::shared_ptr<PointsState> state_;
  asio::ip::udp::endpoint local_endpoint_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> cancel_;
  std::future<void> finished_;
};

}  // namespace orvane::points
