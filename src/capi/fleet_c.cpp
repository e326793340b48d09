// C face of the fleet: argument checks, translation of the merged clouds and counters to the C
// records, and forwarding to orvane::fleet::Fleet.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "capi/config_handle.h"
#include "capi/points_out.h"
#include "fleet/fleet.h"
#include "orvane/orvane.h"
#include "support/logging.h"

struct OrvaneFleet {
  std::unique_ptr<orvane::fleet::Fleet> fleet;
  // A cloud orvane_fleet_receive_points could not hand out (the caller's array was too small).
  std::optional<orvane::fleet::SharedMergedCloud> held{};
  orvane::fleet::SharedMergedCloud last{};  // the last cloud handed out
};

namespace {

constinit orvane::log::Logger kLog("orvane_fleet::cbind::fleet_cpp");

constexpr std::chrono::seconds kHeartbeatWait{10};

}  // namespace

// The configurations are copied, so the caller may change or free its own once this returns. One
// null entry refuses the whole list.
extern "C" OrvaneFleet* orvane_fleet_new(const HalvexConfig* const* configs, size_t count,
                                         uint32_t merge_wait_ms) noexcept {
  if (configs == nullptr || count == 0) {
    kLog.error("orvane_fleet_new: no configurations");
    return nullptr;
  }
  std::vector<orvane::config::HalvexConfig> copies;
  for (size_t i = 0; i < count; ++i) {
    if (configs[i] == nullptr) {
      kLog.error("orvane_fleet_new: configuration {} is null", i);
      return nullptr;
    }
    copies.push_back(configs[i]->config);
  }
  orvane::fleet::FleetSettings settings;
  // A merge_wait_ms of 0 keeps the default max_wait of FleetSettings; it does not ask for a merge
  // without waiting.
  if (merge_wait_ms > 0) settings.max_wait = std::chrono::milliseconds(merge_wait_ms);
  auto fleet = orvane::fleet::Fleet::create(std::move(copies), settings);
  if (!fleet) {
    kLog.error("orvane_fleet_new: {:#}", fleet.error());
    return nullptr;
  }
  return new OrvaneFleet{std::move(*fleet)};
}

extern "C" void orvane_fleet_free(OrvaneFleet* fleet) noexcept { delete fleet; }

// Start, heartbeat wait and point cloud command run in this order, each only if the one before it
// succeeded, so `started` ends up holding the first error, which is the one logged.
extern "C" bool orvane_fleet_start(OrvaneFleet* fleet) noexcept {
  if (fleet == nullptr) return false;
  auto started = fleet->fleet->start();
  if (started) started = fleet->fleet->wait_for_heartbeats(kHeartbeatWait);
  if (started) started = fleet->fleet->command_point_cloud();
  if (!started) {
    kLog.error("orvane_fleet_start: {:#}", started.error());
    // The heartbeat wait and the command can fail after start() has succeeded, so the fleet is
    // stopped before returning.
    fleet->fleet->stop();
    return false;
  }
  return true;
}

extern "C" void orvane_fleet_stop(OrvaneFleet* fleet) noexcept {
  if (fleet != nullptr) fleet->fleet->stop();
}

extern "C" size_t orvane_fleet_sensor_count(const OrvaneFleet* fleet) noexcept {
  return fleet == nullptr ? 0 : fleet->fleet->size();
}

extern "C" int64_t orvane_fleet_receive_points(OrvaneFleet* fleet, OrvanePoint* points,
                                               size_t capacity, uint32_t timeout_ms,
                                               OrvanePointsInfo* info) noexcept {
  if (fleet == nullptr || points == nullptr) return -1;
  // A cloud kept by an earlier call goes first, and timeout_ms then has no effect.
  if (!fleet->held) {
    auto cloud = fleet->fleet->receive_for(std::chrono::milliseconds(timeout_ms));
    if (!cloud) return 0;
    fleet->held = std::move(*cloud);
  }
  const orvane::fleet::MergedCloud& c = **fleet->held;
  // Filled before the size check so that a refused caller learns the room it needs: with 5000
  // points and a capacity of 4000, info says 5000, the call returns -1, and a retry with room gets
  // the same cloud.
  if (info != nullptr) *info = orvane::capi::points_info(c);
  if (c.size() > capacity) {
    kLog.warn(
        "orvane_fleet_receive_points: merged cloud {} holds {} points, the array {}; kept for "
        "the next call",
        c.sequence, c.size(), capacity);
    return -1;
  }
  orvane::capi::write_points(c, points);
  fleet->last = std::move(*fleet->held);
  // Moving out of an optional leaves it engaged, so without the reset the next call would find a
  // kept cloud here. `c` names the cloud itself, now held by `last`, so its size can still be
  // read.
  fleet->held.reset();
  return static_cast<int64_t>(c.size());
}

// Describes the cloud last handed out, not one still held. Returns the full number of sources:
// with 4 sources and a capacity of 2, two records are written and 4 is returned.
extern "C" size_t orvane_fleet_last_sources(const OrvaneFleet* fleet, OrvaneMergedSource* sources,
                                            size_t capacity) noexcept {
  if (fleet == nullptr || sources == nullptr || !fleet->last) return 0;
  const auto& all = fleet->last->sources;
  for (size_t i = 0; i < all.size() && i < capacity; ++i) {
    const auto& s = all[i];
    sources[i] = {s.present, s.frame_index, s.stamp_ns, s.first_point, s.point_count};
  }
  return all.size();
}

extern "C" bool orvane_fleet_sensor_stats(const OrvaneFleet* fleet, size_t index,
                                          OrvaneFleetSensorStats* out) noexcept {
  if (fleet == nullptr || out == nullptr || index >= fleet->fleet->size()) return false;
  const auto stats = fleet->fleet->stats();
  const auto& s = stats.sensors[index];
  *out = {s.merge.frames_merged, s.merge.frames_late, s.merge.frames_dropped,
          s.merge.merges_without, s.running};
  return true;
}

extern "C" uint64_t orvane_fleet_clouds_dropped(const OrvaneFleet* fleet) noexcept {
  return fleet == nullptr ? 0 : fleet->fleet->stats().clouds_dropped;
}
