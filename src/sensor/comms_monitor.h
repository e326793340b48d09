// The comms-health monitor: probes the sensor's control channel while the sensor is not
// streaming and publishes a short verdict over the last 100 probes.
//
// Each probe is a single-attempt read of yaml_version::major_fpga through the register I/O
// actor, limited to kProbeTimeout from its start (an expired probe is dropped, which makes the
// actor abandon it); only whether it answered in time counts. Probes follow each other
// kProbeInterval apart. While the sensor streams point clouds no probes are sent and the verdict
// is cleared; leaving PointCloud starts a fresh window. While it streams the task only looks at
// the sensor state, every kStreamingCheckInterval (a tenth of the wake-ups of probing; the first
// probe after streaming ends starts at most that much later).
//
// Threads: run_comms_loop is one task. It takes the sensor state's shared lock only to read the
// SDL state, and the health record's exclusive lock only to replace it; readers copy the record.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "sensor/register_io.h"
#include "sensor/sensor_state.h"
#include "sensor/shared_sensor_state.h"
#include "sensor/shared_state.h"

namespace orvane::sensor {

inline constexpr size_t kCommsWindow = 100;
inline constexpr uint32_t kCommsMinProbesForHealthy = 20;
inline constexpr std::chrono::milliseconds kProbeTimeout{8};
inline constexpr std::chrono::milliseconds kProbeInterval{10};
inline constexpr std::chrono::milliseconds kStreamingCheckInterval{100};

enum class CommsStatus : uint8_t {
  Unknown = 0,   // no probes, or fewer than 20 probes all of which answered
  Down = 1,      // at least one probe, none answered
  Degraded = 2,  // some but not all answered
  Healthy = 3,   // at least 20 probes, all answered
};
std::string_view comms_status_name(CommsStatus s);
CommsStatus comms_status(uint32_t probes, uint32_t successes);

// The published record; all zero (Unknown, 0, 0) is the cleared value.
struct CommsHealth {
  uint32_t successes = 0;
  uint32_t probes = 0;
  CommsStatus status = CommsStatus::Unknown;
  friend bool operator==(const CommsHealth&, const CommsHealth&) = default;
};

// The outcomes of the last kCommsWindow probes, oldest first (a ring; no allocation).
class ProbeWindow {
 public:
  void push(bool answered);
  void clear() { size_ = 0, start_ = 0, successes_ = 0; }
  bool empty() const { return size_ == 0; }
  CommsHealth health() const;

 private:
  std::array<bool, kCommsWindow> ring_{};
  size_t start_ = 0;
  size_t size_ = 0;
  uint32_t successes_ = 0;
};

// The monitor task; runs until cancelled.
asio::awaitable<void> run_comms_loop(RegisterIoHandle io,
                                     std::shared_ptr<const SharedState<SensorStateRawV1>> sensor,
                                     std::shared_ptr<SharedState<CommsHealth>> health);
// The same over the client's sensor-state record (empty before the first heartbeat).
asio::awaitable<void> run_comms_loop(RegisterIoHandle io,
                                     std::shared_ptr<const SharedSensorState> sensor,
                                     std::shared_ptr<SharedState<CommsHealth>> health);

}  // namespace orvane::sensor
