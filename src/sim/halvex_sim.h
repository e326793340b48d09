// HalvexSim: the Halvex sensor emulator, running on real UDP sockets.
//
// start() binds the control socket and starts two threads: the control thread answers and
// applies commands (register reads and writes, RAM writes, SDL commands), the stream thread
// sends the peaks and heartbeat stream at the sensor's cadence, scaled by the configured rate,
// in batches with sendmmsg. Both work on one SensorModel: the stream thread synthesises under
// the stream lock, while the control thread answers from the model's control plane under its own
// short lock, so register replies never wait for stream work (see SensorModel). stop() (also run
// by the destructor) ends and joins both threads; it is idempotent.
//
// Typical test use:
//   HalvexSimConfig c;
//   c.control_addr = "127.0.0.1:0";                  // any free port
//   c.stream_to = "127.0.0.1:" + std::to_string(receiver_port);
//   c.initial_state = protocol::SdlState::PointCloud;
//   c.rate = 10;                                      // ten times real time
//   c.peak_faults.loss = 0.01;
//   auto sim = HalvexSim::start(c);                   // Result<std::unique_ptr<HalvexSim>>
//   ... send commands to (*sim)->control_endpoint(), receive the stream ...
//   SimReport r = (*sim)->report();                   // what was sent and injected
//   auto mask = (*sim)->masks()[3];                   // mask RAM of channel 3 as written
//
// Threads: every public function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/halvex_sim_config.h"
#include "sim/sensor_model.h"
#include "sim/udp_socket.h"
#include "support/error.h"

namespace orvane::capture {
class CaptureRecorder;
}

namespace orvane::sim {

class HalvexSim {
 public:
  // Validates the configuration, binds the sockets and starts both threads.
  static Result<std::unique_ptr<HalvexSim>> start(const HalvexSimConfig& config);
  ~HalvexSim();
  HalvexSim(const HalvexSim&) = delete;
  HalvexSim& operator=(const HalvexSim&) = delete;

  // Stops sending and answering and joins the threads. Idempotent.
  void stop();

  // The bound control address (port 0 in the configuration resolved to the real port); for an
  // IPv6 control address ([::1]:PORT) the port, with IPv4 address 127.0.0.1.
  Endpoint control_endpoint() const { return control_endpoint_; }

  // What was generated, sent and injected so far.
  SimReport report() const;
  // The mask RAMs as written by the host (initially 255 in every bin).
  MaskRams masks() const;
  // The push-destination register as last written by the host (IPv4, host byte order; 0 means
  // reply to the sender of the last command).
  uint32_t push_destination_register() const;
  // The applied SDL readback.
  protocol::SdlCommand readback() const;
  // Switches "window covered" mode (background-noise peaks only) on or off.
  void set_window_covered(bool covered);
  // Emulated time since start, seconds.
  double emulated_seconds() const;
  // The heartbeat the sensor would send now, without an embedded block (tests decode it).
  protocol::HeartbeatMessage heartbeat_now() const;

  // Waits until `pred(report())` holds or the timeout passes; returns whether it held.
  template <typename Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred(report())) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  HalvexSim(const HalvexSimConfig& config, UdpSocket control, UdpSocket stream, int wake_fd);

  void control_loop();
  void stream_loop();
  // Offers the datagrams of `batch` that were sent (all but `failures`) to the capture.
  void capture_sent(const std::vector<OutDatagram>& batch, std::span<const size_t> failures,
                    const Endpoint& to);
  // Emulated now (ns). In as-fast-as-possible mode: the stream's position as last published.
  int64_t now_ns() const;
  std::chrono::steady_clock::time_point steady_of(int64_t emulated_ns) const;
  // Emulated time at which a received control datagram arrived (its kernel time stamp), or now.
  int64_t arrival_ns(const msghdr& msg) const;

  const HalvexSimConfig config_;
  const std::chrono::steady_clock::time_point start_steady_;
  UdpSocket control_;
  UdpSocket stream_;
  Endpoint control_endpoint_;
  int wake_fd_ = -1;  // eventfd that wakes the control thread on stop

  // Guards the stream side of model_ and last_destination_. The control thread never takes it.
  mutable std::mutex stream_mutex_;
  SensorModel model_;
  std::optional<StreamDestination> last_destination_;
  std::atomic<int64_t> stream_position_ns_{0};  // next_event_ns() after each batch

  std::mutex stop_mutex_;  // guards stop_requested_ for the stream thread's waits
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  std::atomic<bool> stopping_{false};
  std::once_flag joined_;
  std::thread control_thread_;
  std::thread stream_thread_;
  // What the stream thread sends, when a capture was asked for; finished by stop().
  std::unique_ptr<capture::CaptureRecorder> capture_;
  // The ground truth of every frame, when asked for; written on the stream thread.
  std::unique_ptr<TruthWriter> truth_;
};

}  // namespace orvane::sim
