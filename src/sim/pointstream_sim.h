// The point-stream device emulator: sends one PointGroup message per UDP datagram (four blocks
// of eight channels), with sequence_number counting groups and frame_index naming frames.
//
// PointGroupSource builds the groups: a device that scans `groups_per_frame` × 4 azimuth
// columns across its field of view per frame, eight elevation channels per column, measuring a
// ground-truth Scene; optionally it replaces a fraction of the valid points by isolated noise
// points (a range 3 … 10 m off the surface and a random velocity), which the host's
// single-point noise filter should reject. PointStreamSim paces the groups in real time on a
// thread of its own, drops or duplicates datagrams on request and counts everything.
//
// Loopback by default: the destination is whatever the caller names; multicast groups are sent
// through interface 127.0.0.1 unless another interface is named.
//
// Threads: PointGroupSource is single-threaded. PointStreamSim's public functions may be
// called from any thread; stop() is idempotent and also run by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "frame/point_group.h"
#include "sim/scene.h"
#include "sim/synth.h"
#include "sim/udp_socket.h"
#include "support/error.h"

namespace orvane::sim {

struct PointStreamSimConfig {
  std::string to;  // "ip:port": a unicast address or a multicast group
  std::string multicast_interface = "127.0.0.1";
  uint8_t multicast_ttl = 1;
  uint32_t groups_per_frame = 64;
  double groups_per_second = 640;  // 0: as fast as possible
  double duration_s = 0;           // 0: until stop()
  double noise_fraction = 0;       // of valid points, replaced by isolated noise points
  double loss = 0;                 // per datagram
  double duplicate = 0;            // per datagram
  Scene scene = Scene::room();
  float hfov_deg = 90.0f;
  float elevation_fov_deg = 30.0f;
  int8_t device_type = -1;  // SIM
  uint16_t device_number = 1;
  uint64_t seed = 1;
};

struct PointStreamReport {
  uint64_t groups_generated = 0;  // sequence numbers used
  uint64_t groups_sent = 0;       // datagrams handed to the socket (duplicates twice)
  uint64_t groups_lost = 0;
  uint64_t groups_duplicated = 0;
  uint64_t send_errors = 0;
  uint64_t frames = 0;  // frames begun
  uint64_t points = 0;
  uint64_t valid_points = 0;
  uint64_t noise_points = 0;
  double seconds = 0;
};

// JSON text of a report (keys as the field names).
std::string report_json(const PointStreamReport& report);

class PointGroupSource {
 public:
  explicit PointGroupSource(const PointStreamSimConfig& config);
  // The next group, stamped with `time` (wall clock); counts it into `report`.
  void next(std::chrono::system_clock::time_point time, frame::PointGroupWrapper& group,
            PointStreamReport& report);
  // Seconds of device time per group.
  double group_period_s() const;

 private:
  PointStreamSimConfig config_;
  Rng rng_;
  uint64_t group_ = 0;  // groups generated
  std::chrono::system_clock::time_point frame_start_{};
};

class PointStreamSim {
 public:
  static Result<std::unique_ptr<PointStreamSim>> start(const PointStreamSimConfig& config);
  ~PointStreamSim();
  PointStreamSim(const PointStreamSim&) = delete;
  PointStreamSim& operator=(const PointStreamSim&) = delete;

  void stop();
  // True once the configured duration has been sent (or stop() was called).
  bool finished() const { return finished_.load(); }
  bool wait_finished(std::chrono::milliseconds timeout) const;
  PointStreamReport report() const;

 private:
  PointStreamSim(const PointStreamSimConfig& config, UdpSocket socket, Endpoint to);
  void run();

  const PointStreamSimConfig config_;
  UdpSocket socket_;
  const Endpoint to_;
  const std::chrono::steady_clock::time_point start_;

  mutable std::mutex mutex_;  // guards report_
  PointStreamReport report_;
  std::mutex stop_mutex_;  // guards stop_requested_
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  std::atomic<bool> finished_{false};
  std::once_flag joined_;
  std::thread thread_;
};

}  // namespace orvane::sim
