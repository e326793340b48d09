/*
 * Turns a scene into point groups and sends each as one datagram from a worker thread. start()
 * checks the settings, opens the socket and launches run(); each pass there waits until the group
 * is due or a stop is requested, lets PointGroupSource fill the group, serializes it, draws its
 * fate and sends it. Counts gather in a local delta and are merged into report_ under mutex_, the
 * lock report() takes. The stop flag has a mutex of its own, so the pacing wait never blocks
 * report().
 */
#include "sim/pointstream_sim.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/logging.h"

namespace orvane::sim {
namespace {

constinit log::Logger kLog("pointstream_sim::pointstream_sim");

constexpr double kDegToRad = M_PI / 180.0;
// SNR of a surface of reflectivity 1 at 1 m; it falls with the square of the range, so
// reflectivity 0.5 at 10 m gives 2e6 × 0.5 / 100 = 10000.
constexpr double kSnrAt1m = 2.0e6;
constexpr float kNoiseFloor = 4.0f;
constexpr size_t kBufferBytes = 65536;

}  // namespace

// A braced list of pairs that start with a string becomes a JSON object, and ordered_json keeps
// the keys in the order written here.
std::string report_json(const PointStreamReport& r) {
  nlohmann::ordered_json j{{"seconds", r.seconds},
                           {"groups_generated", r.groups_generated},
                           {"groups_sent", r.groups_sent},
                           {"groups_lost", r.groups_lost},
                           {"groups_duplicated", r.groups_duplicated},
                           {"send_errors", r.send_errors},
                           {"frames", r.frames},
                           {"points", r.points},
                           {"valid_points", r.valid_points},
                           {"noise_points", r.noise_points}};
  return j.dump(2) + "\n";
}

// ---- PointGroupSource ------------------------------------------------------------------------

PointGroupSource::PointGroupSource(const PointStreamSimConfig& config)
    : config_(config), rng_(config.seed) {}

// At 640 groups/s this is 1.5625 ms. An unpaced run has no rate to divide by, so each group then
// counts as 0.1 ms and moving objects still advance.
double PointGroupSource::group_period_s() const {
  return config_.groups_per_second > 0 ? 1.0 / config_.groups_per_second : 1e-4;
}

// `time` only feeds the stamps; scene time comes from the group count, so a late thread doesn't
// change the geometry. A group that run() then drops has still used its number, which leaves a gap
// in sequence_number for the receiver.
void PointGroupSource::next(std::chrono::system_clock::time_point time, frame::PointGroupWrapper& g,
                            PointStreamReport& report) {
  // start() rejects 0, but a source can be built without it, and 0 would divide by zero below.
  const uint32_t per_frame = std::max<uint32_t>(config_.groups_per_frame, 1);
  // With 64 groups per frame, group 130 is group 2 of frame 2.
  const auto frame = static_cast<uint32_t>(group_ / per_frame);
  const auto in_frame = static_cast<uint32_t>(group_ % per_frame);
  if (in_frame == 0) {
    frame_start_ = time;
    report.frames++;
  }
  const double t_s = static_cast<double>(group_) * group_period_s();

  g.header = frame::OrvaneHeaderWrapper{};
  g.header.message_type = frame::MessageType::POINT_GROUP;
  g.header.frame_index = frame;
  g.header.device_type = config_.device_type;
  g.header.device_number = config_.device_number;
  const auto since_epoch = time.time_since_epoch();
  g.header.timestamp_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // The remainder of the whole nanosecond count pairs with the truncated seconds above: 12.345 s
  // becomes 12 and 345000000.
  g.header.timestamp_nanoseconds = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000);
  g.header.proto_version = frame::kProtoVersion;
  g.header.firmware_version = {frame::kVersionKindFirmware, frame::kReleaseTagRelease, 2, 5, 0};
  g.header.hdl_version = {frame::kVersionKindHdl, frame::kReleaseTagRelease, 1, 3, 3};
  g.sequence_number = static_cast<uint32_t>(group_);
  g.group_word1 = 0;
  g.group_word2 = 0;

  const uint32_t columns = per_frame * frame::kBlocksPerGroup;
  const double hfov = config_.hfov_deg * kDegToRad;
  const double vfov = config_.elevation_fov_deg * kDegToRad;
  // The wall clock may step back within a frame, which would give a negative offset, and a frame
  // slower than about 4.29 s would overflow 32 bits; both ends are clamped. All points of the
  // group share this value.
  const auto since_frame = static_cast<uint32_t>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time - frame_start_).count(), 0,
      UINT32_MAX));
  for (size_t b = 0; b < frame::kBlocksPerGroup; ++b) {
    const auto column = static_cast<uint32_t>(in_frame * frame::kBlocksPerGroup + b);
    // Columns run from +hfov/2 (left) to -hfov/2, both ends included: 256 columns over 90° lie
    // 90/255 ≈ 0.353° apart. A single column looks straight ahead, which avoids dividing by zero.
    const double azimuth =
        columns > 1 ? hfov / 2 - hfov * column / static_cast<double>(columns - 1) : 0.0;
    for (size_t ch = 0; ch < frame::kPointsPerBlock; ++ch) {
      frame::PointDataWrapper& p = g.blocks[b].points[ch];
      // run() reuses one group object, so without this reset a point with no detection would keep
      // the coordinates of an earlier group.
      p = frame::PointDataWrapper{};
      // Eight channels span seven steps: with a 30° field of view, channel 0 looks up 15°, channel
      // 7 down 15°.
      const double elevation = vfov / 2 - vfov * static_cast<double>(ch) / 7.0;
      (void)p.set_point_index_components(column, static_cast<uint32_t>(ch * 32));
      p.nanosecs_since_frame = since_frame;
      p.noise_mean_estimate = kNoiseFloor;
      report.points++;
      const Vec3 dir = direction_of(azimuth, elevation);
      auto hit = config_.scene.trace(dir, t_s);
      // The limit applies to the slant range, so a wall 50 m ahead, seen at elevation 0,
      // disappears beyond about 33.6° of azimuth. Such points count in `points` but not in
      // `valid_points`.
      if (!hit || hit->range_m > 60.0) {
        p.drop_reason = frame::DropReason::NO_DETECTION;
        continue;
      }
      double range = hit->range_m, velocity = hit->radial_velocity_mps;
      if (config_.noise_fraction > 0 && rng_.uniform() < config_.noise_fraction) {
        // An isolated false return: well off the surface in range, at a random velocity.
        const double off = rng_.uniform(3.0, 10.0);
        // The return moves closer only if more than 0.5 m of range remains, and then on a coin
        // toss; otherwise it moves away. At 5 m with an offset of 3 it lands at 2 or 8 m; at 4 m
        // with an offset of 6 only 10 m is possible.
        range = range > off + 0.5 && rng_.uniform() < 0.5 ? range - off : range + off;
        velocity = rng_.uniform(-5.0, 5.0);
        report.noise_points++;
      }
      // Uses the displaced range, so a noise point has the SNR its false distance implies and
      // doesn't stand out by signal strength.
      const double snr = kSnrAt1m * hit->reflectivity / (range * range);
      p.x = static_cast<float>(range * dir.x);
      p.y = static_cast<float>(range * dir.y);
      p.z = static_cast<float>(range * dir.z);
      p.radial_vel = static_cast<float>(velocity);
      p.snr_linear = static_cast<float>(snr);
      // The range cancels out, leaving 10·log10(2e6 × reflectivity): a surface of reflectivity 0.5
      // reads 60 at every distance.
      p.calibrated_reflectance = static_cast<float>(10.0 * std::log10(range * range * snr));
      p.min_ramp_snr = static_cast<float>(snr * 0.9);
      p.drop_reason = frame::DropReason::SUCCESS;
      report.valid_points++;
    }
  }
  report.groups_generated++;
  ++group_;
}

// ---- PointStreamSim --------------------------------------------------------------------------

Result<std::unique_ptr<PointStreamSim>> PointStreamSim::start(const PointStreamSimConfig& config) {
  auto to = parse_endpoint(config.to);
  if (!to) return fail(std::move(to.error()).context("pointstream-sim destination"));
  for (auto [p, name] : {std::pair{config.loss, "loss"}, std::pair{config.duplicate, "duplicate"},
                         std::pair{config.noise_fraction, "noise fraction"}}) {
    // Written as a negation so that NaN, which fails every comparison, is rejected too; the rate
    // and duration check below does the same.
    if (!(p >= 0 && p <= 1)) return fail("pointstream-sim: {} must lie in [0, 1], got {}", name, p);
  }
  // run() decides both faults with one random draw, so their shares must fit into [0, 1] together.
  if (config.loss + config.duplicate > 1) {
    return fail("pointstream-sim: loss and duplicate add up to more than 1");
  }
  if (config.groups_per_frame == 0) return fail("pointstream-sim: groups per frame must be >= 1");
  if (!(config.groups_per_second >= 0) || !(config.duration_s >= 0)) {
    return fail("pointstream-sim: rate and duration must be >= 0");
  }
  auto socket = UdpSocket::bind(Endpoint{to->is_loopback() ? 0x7F000001u : 0u, 0});
  if (!socket) return fail(std::move(socket.error()).context("pointstream-sim socket"));
  if (to->is_multicast()) {
    auto iface = parse_endpoint(config.multicast_interface, true);
    if (!iface)
      return fail(std::move(iface.error()).context("pointstream-sim multicast interface"));
    auto r = socket->set_multicast(iface->ip, config.multicast_ttl);
    if (!r) return fail(std::move(r.error()).context("pointstream-sim"));
    // A failed call and a successful call that returns false are separate cases; the latter means
    // the interface can't be chosen, so start() refuses to send.
    if (!*r) {
      return fail(
          "pointstream-sim: this system's sockets cannot choose the multicast interface "
          "(IP_MULTICAST_IF); send to a unicast address");
    }
  }
  std::unique_ptr<PointStreamSim> sim(new PointStreamSim(config, std::move(*socket), *to));
  kLog.info("pointstream-sim sending to {}{} ({} groups per frame, {} groups/s)", config.to,
            to->is_multicast() ? " via " + config.multicast_interface : std::string(),
            config.groups_per_frame, config.groups_per_second);
  // The thread starts only once the object is fully built. It holds a raw pointer, which stays
  // valid because the object lives on the heap and its destructor joins the thread.
  sim->thread_ = std::thread([s = sim.get()] { s->run(); });
  return sim;
}

PointStreamSim::PointStreamSim(const PointStreamSimConfig& config, UdpSocket socket, Endpoint to)
    : config_(config),
      socket_(std::move(socket)),
      to_(to),
      start_(std::chrono::steady_clock::now()) {}

PointStreamSim::~PointStreamSim() { stop(); }

void PointStreamSim::stop() {
  {
    // Setting the flag under the mutex keeps run() from missing the notification between testing
    // the flag and going to sleep.
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  // A thread can be joined only once; call_once also makes concurrent callers wait until that join
  // is done.
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

// Polls every 5 ms. True means that run() has merged its last group, so the counters no longer
// change.
bool PointStreamSim::wait_finished(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!finished()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

PointStreamReport PointStreamSim::report() const {
  std::lock_guard lock(mutex_);
  PointStreamReport r = report_;
  // Measured at the moment of the call, so it goes on growing after the last group.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  return r;
}

void PointStreamSim::run() {
  PointGroupSource source(config_);
  // Faults have their own generator, so changing the loss or duplicate rate leaves the generated
  // points unchanged.
  Rng faults(config_.seed ^ 0x5EED);
  frame::PointGroupWrapper group;
  std::vector<uint8_t> buffer(kBufferBytes);
  const bool paced = config_.groups_per_second > 0;
  // Rounds down: 10 s at 640 groups/s is 6400 groups, while 0.001 s gives none. Unused when the
  // duration is 0.
  const auto limit = static_cast<uint64_t>(config_.duration_s * config_.groups_per_second);
  uint64_t k = 0;
  while (true) {
    if (config_.duration_s > 0) {
      // A paced run ends by count, so a delayed thread still sends its full number; an unpaced one
      // can only go by the clock.
      if (paced ? k >= limit
                : std::chrono::steady_clock::now() - start_ >=
                      std::chrono::duration<double>(config_.duration_s)) {
        break;
      }
    }
    if (paced) {
      // Each due time is derived from start_ rather than from the previous send, so delays don't
      // add up: group 640 at 640 groups/s is due at 1 s, and a late loop sends without waiting
      // until it has caught up.
      auto due =
          start_ +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(static_cast<double>(k) / config_.groups_per_second));
      std::unique_lock lock(stop_mutex_);
      // Returns true only for a stop request; when the due time arrives first, it returns false
      // and the group goes out.
      if (stop_cv_.wait_until(lock, due, [this] { return stop_requested_; })) break;
    } else {
      std::lock_guard lock(stop_mutex_);
      if (stop_requested_) break;
    }
    PointStreamReport delta;
    source.next(std::chrono::system_clock::now(), group, delta);
    auto n = group.serialize_to_buffer(buffer);
    int copies = 1;
    // One draw picks at most one fault. With loss 0.1 and duplicate 0.2, 0.05 is lost, 0.25 is
    // sent twice and 0.5 once.
    const double u = faults.uniform();
    if (u < config_.loss) {
      copies = 0;
      delta.groups_lost++;
    } else if (u < config_.loss + config_.duplicate) {
      copies = 2;
      delta.groups_duplicated++;
    }
    for (int c = 0; c < copies && n; ++c) {
      if (socket_.send_to({buffer.data(), *n}, to_)) {
        delta.groups_sent++;
      } else {
        delta.send_errors++;
      }
    }
    // A group that can't be serialized counts as one error, however many copies were planned.
    if (!n) delta.send_errors++;
    {
      // Merging once per group keeps the lock away from tracing and sending, and report() sees
      // each group's counts together.
      std::lock_guard lock(mutex_);
      report_.groups_generated += delta.groups_generated;
      report_.groups_sent += delta.groups_sent;
      report_.groups_lost += delta.groups_lost;
      report_.groups_duplicated += delta.groups_duplicated;
      report_.send_errors += delta.send_errors;
      report_.frames += delta.frames;
      report_.points += delta.points;
      report_.valid_points += delta.valid_points;
      report_.noise_points += delta.noise_points;
    }
    ++k;
  }
  finished_.store(true);
}

}  // namespace orvane::sim
