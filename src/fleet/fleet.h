// Fleet: several sensor clients on one shared runtime, and their frames merged into clouds in
// the common parent frame (frame_merger.h says how sets are formed and when a cloud goes out).
//
// Each configuration makes one HalvexClientHandle (create_on): every client behaves as it would
// alone, but all run on one runtime of one worker per kSensorsPerWorker sensors (at most one per
// processor core, unless FleetSettings::threads says otherwise). A sensor's data path needs about
// 4 % of a core at its real rate and runs in sequence, so one worker carries four with room to
// spare; more workers only add hand-offs between them (four sensors at 10 fps: 16 % of a core on
// one worker, 20 % on two, 23 % on four, bench/README.md). Each client's frames reach the
// merger through a subscription of kFramesPerSensor frames whose ready hook posts the merge work
// to one strand of that runtime: frames are merged as they come, and a timer on the same strand
// sends a cloud out without the sensors still missing when its wait runs out. No thread of the
// fleet's own exists.
//
// Merged clouds wait for the caller in a queue of FleetSettings::queue_capacity clouds; a cloud
// that meets a full queue is dropped and counted (FleetStats::clouds_dropped), the queued ones
// stay. A frame that meets a full subscription (the merger fell behind) is dropped there and
// counted in that sensor's frames_dropped.
//
// The configurations must name one parent frame and different frame_ids.
//
// Threads: start/stop and the receiving calls from one caller thread at a time (never a runtime
// worker: stop() waits for the clients' tasks, receive_for() blocks); stats() and the client
// queries from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/halvex_client_handle.h"
#include "config/halvex_config.h"
#include "fleet/frame_merger.h"
#include "fleet/merged_cloud.h"
#include "support/error.h"
#include "support/runtime.h"

namespace orvane::fleet {

struct FleetSettings {
  // How long a merge waits, from the arrival of the first frame of its set, for the other
  // sensors' frames before it goes out without them. Nothing: 1.5 frame periods (150 ms at
  // 10 fps), which lets sensors whose frames start up to a whole period apart meet in one set.
  std::optional<std::chrono::milliseconds> max_wait;
  // The window of stamps one set spans. Nothing: the frame period of the fastest sensor, from
  // the frame rate its heartbeats report (100 ms until a heartbeat is seen).
  std::optional<std::chrono::milliseconds> frame_period;
  // Merged clouds kept for the caller (1 to 64).
  std::size_t queue_capacity = 4;
  // Runtime workers; 0: one per Fleet::kSensorsPerWorker sensors, at most one per processor
  // core.
  std::size_t threads = 0;

  static constexpr std::size_t kMaxQueueCapacity = 64;
};

struct FleetSensorStats {
  std::string frame_id;
  SensorMergeStats merge;  // frames_dropped includes the frames its subscription dropped
  bool running = false;
};

struct FleetStats {
  std::vector<FleetSensorStats> sensors;
  uint64_t merges = 0;           // clouds merged
  uint64_t clouds_received = 0;  // taken by the caller
  uint64_t clouds_dropped = 0;   // met a full queue
  std::chrono::nanoseconds frame_period{0};
  std::chrono::nanoseconds max_wait{0};
};

class Fleet {
 public:
  static constexpr std::size_t kMaxSensors = 64;
  static constexpr std::size_t kFramesPerSensor = 4;
  static constexpr std::size_t kSensorsPerWorker = 4;

  // Validates every configuration (an error names the sensor: "sensor N (frame_id): ..."),
  // checks that there are 1 to kMaxSensors, that they share the parent frame and have distinct
  // frame_ids, then builds the runtime and one client per configuration. Starts nothing.
  static Result<std::unique_ptr<Fleet>> create(std::vector<config::HalvexConfig> configs,
                                               FleetSettings settings = {});
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;
  // Logs the fleet's statistics, stops every client and the merger, and joins the runtime.
  ~Fleet();

  // Starts every client in order; when one fails, stops those already started and returns its
  // error, prefixed with "sensor N (frame_id): ".
  Result<void> start();
  // Stops every client; merging ends with them (frames waiting are discarded). Harmless when
  // not running. Clouds already queued stay for the caller.
  void stop();
  // Every client is running.
  bool is_running() const;

  // The oldest merged cloud queued, never waiting.
  std::optional<SharedMergedCloud> try_receive();
  // Waits up to `timeout` for one (blocks the caller).
  std::optional<SharedMergedCloud> receive_for(std::chrono::milliseconds timeout);

  FleetStats stats() const;
  // Polls every 50 ms until every client has seen a heartbeat; fails naming the first silent
  // sensor after `limit`.
  Result<void> wait_for_heartbeats(std::chrono::milliseconds limit);

  // For every client that is not an observer and whose sensor is not in PointCloud: commands
  // PointCloud with the sensor's current settings and waits for the outcome (the SDL timeout
  // bounds it). Fails naming the first sensor that did not get there. Blocks the caller.
  Result<void> command_point_cloud();

  std::size_t size() const { return clients_.size(); }
  client::HalvexClientHandle& client(std::size_t i) { return *clients_.at(i); }
  const client::HalvexClientHandle& client(std::size_t i) const { return *clients_.at(i); }
  const std::string& parent_frame_id() const { return parent_frame_id_; }
  std::size_t thread_count() const { return runtime_->thread_count(); }

 private:
  struct Core;
  Fleet() = default;

  // Declared in teardown order reversed: the merger's core, then the clients, then the runtime.
  std::shared_ptr<Runtime> runtime_;
  std::string parent_frame_id_;
  std::vector<std::unique_ptr<client::HalvexClientHandle>> clients_;
  std::shared_ptr<Core> core_;
};

}  // namespace orvane::fleet
