/*
 * Turns snapshots of a client or a merge, and the progress of a playback or export, into
 * diagnostic statuses, and lays such statuses out as a DDS message. The two update methods
 * remember the counters of the previous call, so their warnings cover what changed between calls
 * while the listed values stay running totals. They should therefore be called once per reporting
 * period, on the same object. The message builder copies no text: the message points into the
 * statuses it was given and into the builder's own buffers.
 */
#include "dds/diagnostics.h"

#include <fmt/format.h>

#include "protocol/sdl.h"
#include "sensor/sdl_status.h"

namespace orvane::dds {
namespace {

// A heartbeat arrives once per frame (at 1 fps at the slowest); two seconds without one means
// the sensor or the stream is gone.
constexpr double kHeartbeatStaleAfterS = 2.0;

// The message structs want char*, hence the cast; nothing here writes through it. The pointer
// lasts only as long as s does, unchanged, so s must not be a temporary.
char* text(const std::string& s) { return const_cast<char*>(s.c_str()); }

std::string temp(float c) { return fmt::format("{:.1f}", c); }

}  // namespace

DiagnosticArrayBuilder::DiagnosticArrayBuilder(std::string frame_id)
    : frame_id_(std::move(frame_id)) {
  // Points into the member, not the constructor's argument, which has been moved from and ends
  // with this call.
  message_.header.frame_id = text(frame_id_);
  // Tells the DDS library that the sequence does not own its buffer, so freeing the message's
  // contents leaves the vector's memory alone.
  message_.status._release = false;
}

// The returned message is valid until the next build() and only while `statuses` lives unchanged,
// since its strings are pointed to, not copied. Write or serialise it before either goes away.
const diagnostic_msgs_msg_dds__DiagnosticArray_& DiagnosticArrayBuilder::build(
    const std::vector<DiagnosticStatus>& statuses, builtin_interfaces_msg_dds__Time_ stamp) {
  // Both outer vectors get their final size before any element's address is taken; growing them
  // later could move the elements and leave the message with dangling pointers.
  status_.resize(statuses.size());
  values_.resize(statuses.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const DiagnosticStatus& in = statuses[i];
    auto& kv = values_[i];
    kv.resize(in.values.size());
    for (std::size_t j = 0; j < in.values.size(); ++j) {
      kv[j].key = text(in.values[j].first);
      kv[j].value = text(in.values[j].second);
    }
    auto& out = status_[i];
    out.level = static_cast<uint8_t>(in.level);
    out.name = text(in.name);
    out.message = text(in.message);
    out.hardware_id = text(in.hardware_id);
    // Taken after kv was resized and filled, so the address stays good until the next build().
    // With no values the length is 0.
    out.values._buffer = kv.data();
    out.values._length = out.values._maximum = static_cast<uint32_t>(kv.size());
    out.values._release = false;
  }
  message_.header.stamp = stamp;
  message_.status._buffer = status_.data();
  message_.status._length = message_.status._maximum = static_cast<uint32_t>(status_.size());
  return message_;
}

// Returns four statuses in a fixed order: sensor, time sync, stream, link. Each call moves the
// baselines forward, so a second call on the same snapshot finds no new losses.
std::vector<DiagnosticStatus> ClientDiagnostics::update(const ClientSnapshot& s) {
  const std::string device = s.raw ? s.state.device.device_id_string() : std::string("unknown");
  std::vector<DiagnosticStatus> out;

  // Sensor: heartbeat freshness first, then its content.
  const uint64_t counter = s.raw ? s.raw->heartbeat_frame_counter : 0;
  // Any change of the counter counts as a fresh heartbeat, also a step back after a restart. The
  // first call starts the clock, so silence is measured from there and not from time zero.
  if (first_ || counter != last_heartbeat_counter_) {
    last_heartbeat_counter_ = counter;
    last_heartbeat_change_ = s.seconds;
  }
  // Counter still at 7 from second 10 to second 13 makes 3 s of silence, which is Stale. s.seconds
  // has to come from one steadily rising clock across calls.
  const double silent_s = s.seconds - last_heartbeat_change_;
  DiagnosticStatus sensor{DiagnosticLevel::Ok, "orvane: sensor", "", device, {}};
  const auto& sdl = s.state.sdl;
  const auto& h = s.state.health;
  // The order sets what is reported: silence hides the state and the error word, since both would
  // be old, and a wrong state hides the error word. The values below still show them.
  if (!s.raw) {
    sensor.level = DiagnosticLevel::Stale;
    sensor.message = "no heartbeat from the sensor yet";
  } else if (silent_s >= kHeartbeatStaleAfterS) {
    sensor.level = DiagnosticLevel::Stale;
    sensor.message = fmt::format("no heartbeat for {:.0f} s", silent_s);
  } else if (sdl.state != protocol::SdlState::PointCloud) {
    sensor.level = DiagnosticLevel::Warn;
    sensor.message =
        fmt::format("in {}, not streaming points", protocol::sdl_state_name(sdl.state));
  } else if (h.error_word != 0) {
    sensor.level = DiagnosticLevel::Warn;
    // The width counts the 0x prefix: 18 characters are 16 hex digits, so a word of 1 prints as
    // 0x0000000000000001.
    sensor.message = fmt::format("error word {:#018x}", h.error_word);
  } else {
    sensor.message = "streaming";
  }
  // Before the first heartbeat the state holds nothing received, so no values are listed rather
  // than defaults that look like readings.
  if (s.raw) {
    sensor.values = {
        {"sdl_state", std::string(protocol::sdl_state_name(sdl.state))},
        {"sdl_status", std::string(sensor::sdl_status_text(sdl.sdl_status))},
        {"frame_rate_fps", protocol::format_shortest(sdl.frame_rate)},
        {"hfov_deg", protocol::format_shortest(sdl.hfov)},
        {"hfov_center_deg", protocol::format_shortest(sdl.hfov_center)},
        {"velda_board_temp_c", temp(h.velda_board_temp_c)},
        {"norix_board_temp_c", temp(h.norix_board_temp_c)},
        {"pic_temp_c", temp(h.pic_temp_c)},
        {"soa_temp_c", temp(h.soa_temp_c)},
        {"adc_temp_c", temp(h.adc_temp_c)},
        {"fpga_temp_c", temp(h.fpga_temp_c)},
        {"error_word", fmt::format("{:#018x}", h.error_word)},
        {"hardware_health", fmt::format("{:#010x}", h.hardware_health)},
        {"power_health", fmt::format("{:#04x}", h.power_health)},
        {"fpga_version", s.state.device.fpga_version_string()},
        {"mcu_version", s.state.device.mcu_version_string()},
    };
  }
  out.push_back(std::move(sensor));

  // Time sync. An observer never measures the offset; that is not a fault.
  DiagnosticStatus sync{DiagnosticLevel::Ok, "orvane: time sync", "", device, {}};
  // A snapshot without comms marks an observer; the time sync and link statuses both depend on
  // this.
  const bool observer = !s.comms.has_value();
  sync.message = std::string(sensor::sync_quality_name(s.sync.quality));
  if (observer) {
    sync.message = "not synchronised (observer)";
  } else if (s.sync.quality == sensor::SyncQuality::Unsynced ||
             s.sync.quality == sensor::SyncQuality::Poor) {
    sync.level = DiagnosticLevel::Warn;
  }
  // Offset, round trip and jitter stay empty until the sync is valid, so that a missing
  // measurement is not read as 0 ns.
  sync.values = {
      {"quality", std::string(sensor::sync_quality_name(s.sync.quality))},
      {"offset_ns", s.sync.valid ? fmt::format("{}", s.sync.offset_ns) : std::string()},
      {"round_trip_ns", s.sync.valid ? fmt::format("{}", s.sync.round_trip_ns) : std::string()},
      {"jitter_ns", s.sync.valid ? fmt::format("{}", s.sync.jitter_ns) : std::string()},
      {"samples", fmt::format("{}", s.sync.sample_count)},
  };
  out.push_back(std::move(sync));

  // Stream: anything lost since the previous snapshot is a warning.
  const auto& d = s.drops;
  // Sums running totals from the receiver, the frame stage and the publisher; units differ
  // (datagrams, frames), so the number signals trouble rather than an exact amount of data.
  const uint64_t lost = d.peaks_udp_drops + d.heartbeat_udp_drops + d.backpressure_drops +
                        s.frames_dropped + s.publish_failures;
  DiagnosticStatus stream{DiagnosticLevel::Ok, "orvane: stream", "", device, {}};
  // Totals of 10, then 13, give "3 lost in the last period". The first call has no baseline and
  // does not warn, and a total that fell, as after a counter reset, must not reach the unsigned
  // subtraction.
  if (!first_ && lost > last_lost_) {
    stream.level = DiagnosticLevel::Warn;
    stream.message = fmt::format("{} lost in the last period", lost - last_lost_);
  } else {
    stream.message = fmt::format("{} frames published", s.frames_published);
  }
  // Updated whether or not a warning was raised; otherwise the same loss would be reported again
  // next time.
  last_lost_ = lost;
  // Datagrams that were not the sensor's stream (malformed, from senders not accepted, held-back
  // heartbeats) since the previous snapshot are a warning too.
  const uint64_t foreign = d.malformed + d.rejected_source + d.implausible_heartbeats;
  if (!first_ && foreign > last_foreign_) {
    stream.level = DiagnosticLevel::Warn;
    const std::string text = fmt::format("{} malformed or foreign datagrams in the last period",
                                         foreign - last_foreign_);
    // Replaces the plain "N frames published" text but keeps a loss message, joining both as "3
    // lost in the last period; 2 malformed or foreign datagrams in the last period".
    stream.message = stream.message.empty() || stream.message.ends_with("published")
                         ? text
                         : fmt::format("{}; {}", stream.message, text);
  }
  last_foreign_ = foreign;
  stream.values = {
      {"datagrams_received", fmt::format("{}", d.peaks_received + d.heartbeat_received)},
      {"datagrams_lost_udp", fmt::format("{}", d.peaks_udp_drops + d.heartbeat_udp_drops)},
      {"datagrams_dropped_backpressure", fmt::format("{}", d.backpressure_drops)},
      {"datagram_loss_percent", fmt::format("{:.9f}", 100.0 * d.peaks_drop_ratio)},
      {"datagrams_malformed", fmt::format("{}", d.malformed)},
      {"datagrams_crc_mismatch", fmt::format("{}", d.crc_mismatches)},
      {"datagrams_rejected_source", fmt::format("{}", d.rejected_source)},
      {"datagrams_unexpected_source", fmt::format("{}", d.unexpected_source)},
      {"heartbeats_held_back", fmt::format("{}", d.implausible_heartbeats)},
      {"sensor_restarts", fmt::format("{}", d.sensor_restarts)},
      {"warnings_suppressed", fmt::format("{}", d.suppressed_warnings)},
      {"frames_published", fmt::format("{}", s.frames_published)},
      {"frames_dropped", fmt::format("{}", s.frames_dropped)},
      {"publish_failures", fmt::format("{}", s.publish_failures)},
      {"subscribers", fmt::format("{}", s.subscribers)},
  };
  out.push_back(std::move(stream));

  // Link health (a primary client probes the sensor's command channel).
  DiagnosticStatus link{DiagnosticLevel::Ok, "orvane: link", "", device, {}};
  if (observer) {
    link.message = "not probed (observer)";
  } else {
    link.message = std::string(sensor::comms_status_name(s.comms->status));
    // Other comms states keep the level Ok; the message still names them.
    if (s.comms->status == sensor::CommsStatus::Down) link.level = DiagnosticLevel::Error;
    if (s.comms->status == sensor::CommsStatus::Degraded) link.level = DiagnosticLevel::Warn;
    link.values = {{"status", link.message},
                   {"probes", fmt::format("{}", s.comms->probes)},
                   {"answered", fmt::format("{}", s.comms->successes)}};
  }
  out.push_back(std::move(link));

  // Cleared last, because the heartbeat, loss and foreign checks above all read it.
  first_ = false;
  return out;
}

// Keeps no state and is Ok whatever the counts; they are the caller's running totals.
DiagnosticStatus playback_status(const std::string& file, uint64_t frames_published, uint64_t loops,
                                 uint32_t subscribers) {
  return {DiagnosticLevel::Ok,
          "orvane: playback",
          fmt::format("replaying {}", file),
          "recording",
          {{"file", file},
           {"frames_published", fmt::format("{}", frames_published)},
           {"loops", fmt::format("{}", loops)},
           {"subscribers", fmt::format("{}", subscribers)}}};
}

// Also stateless; `device` becomes the hardware id, so the status is attributed to the recorded
// sensor rather than to the exporter.
DiagnosticStatus export_status(const std::string& file, const std::string& device,
                               uint64_t frames) {
  return {DiagnosticLevel::Ok,
          "orvane: export",
          fmt::format("frames from {}", file),
          device,
          {{"file", file}, {"frames", fmt::format("{}", frames)}}};
}

// Makes names distinct when several sensors report together: for frame "left", "orvane: sensor"
// becomes "orvane left: sensor". The list is taken by value, so the caller's own copy keeps its
// names unless it is moved in.
std::vector<DiagnosticStatus> for_sensor(std::vector<DiagnosticStatus> statuses,
                                         const std::string& frame_id) {
  constexpr std::string_view kPrefix = "orvane: ";
  for (DiagnosticStatus& s : statuses) {
    // Names without the prefix stay as they are, which also makes a second pass harmless: "orvane
    // left: sensor" no longer matches.
    if (s.name.starts_with(kPrefix)) {
      s.name = fmt::format("orvane {}: {}", frame_id, s.name.substr(kPrefix.size()));
    }
  }
  return statuses;
}

// Gives one status per sensor, in the order of `sensors`, then one for the merge as a whole.
// frame_ids is matched to sensors by index.
std::vector<DiagnosticStatus> MergeDiagnostics::update(
    const std::vector<std::string>& frame_ids, const std::vector<fleet::SensorMergeStats>& sensors,
    const MergeSnapshot& m) {
  std::vector<DiagnosticStatus> out;
  // A changed sensor count discards all baselines, since index k may now mean another sensor. That
  // call shows totals and raises no warning.
  const bool first = last_.size() != sensors.size();
  if (first) last_.assign(sensors.size(), {});
  for (std::size_t k = 0; k < sensors.size(); ++k) {
    const fleet::SensorMergeStats& s = sensors[k];
    const fleet::SensorMergeStats& before = last_[k];
    // A sensor beyond the end of frame_ids gets an empty id instead of an out-of-range read.
    const std::string& id = k < frame_ids.size() ? frame_ids[k] : std::string();
    DiagnosticStatus status{DiagnosticLevel::Ok, fmt::format("orvane {}: merge", id), "", id, {}};
    // Change since the last call: merges_without going from 5 to 7 gives 2 clouds without this
    // sensor.
    const uint64_t without = s.merges_without - before.merges_without;
    const uint64_t late = s.frames_late - before.frames_late;
    if (!first && (without > 0 || late > 0)) {
      status.level = DiagnosticLevel::Warn;
      status.message =
          fmt::format("{} clouds without it, {} frames late in the last period", without, late);
    } else {
      status.message = fmt::format("{} frames merged", s.frames_merged);
    }
    status.values = {
        {"sensor", fmt::format("{}", k)},
        {"frames_merged", fmt::format("{}", s.frames_merged)},
        {"frames_late", fmt::format("{}", s.frames_late)},
        {"frames_dropped", fmt::format("{}", s.frames_dropped)},
        {"merges_without", fmt::format("{}", s.merges_without)},
    };
    out.push_back(std::move(status));
    // `before` refers to this very element, so it may be overwritten only once the differences
    // have been taken.
    last_[k] = s;
  }
  DiagnosticStatus merge{DiagnosticLevel::Ok, "orvane: merge", "", "fleet", {}};
  // `first` covers this counter as well, so clouds dropped before the baseline existed are not
  // reported as new.
  if (!first && m.clouds_dropped > last_dropped_) {
    merge.level = DiagnosticLevel::Warn;
    merge.message = fmt::format("{} merged clouds dropped in the last period",
                                m.clouds_dropped - last_dropped_);
  } else {
    merge.message = fmt::format("{} clouds merged, {} with all {} sensors", m.merges,
                                m.clouds_complete, sensors.size());
  }
  last_dropped_ = m.clouds_dropped;
  // A percentile that has no value yet becomes an empty text, not 0.000.
  auto ms = [](std::optional<double> v) { return v ? fmt::format("{:.3f}", *v) : std::string(); };
  // Periods and waits arrive in nanoseconds: 100,000,000 prints as "100.000" ms.
  merge.values = {
      {"sensors", fmt::format("{}", sensors.size())},
      {"clouds_merged", fmt::format("{}", m.merges)},
      {"clouds_published", fmt::format("{}", m.clouds_published)},
      {"clouds_complete", fmt::format("{}", m.clouds_complete)},
      {"clouds_dropped", fmt::format("{}", m.clouds_dropped)},
      {"frame_period_ms", fmt::format("{:.3f}", static_cast<double>(m.frame_period_ns) / 1e6)},
      {"merge_wait_ms", fmt::format("{:.3f}", static_cast<double>(m.max_wait_ns) / 1e6)},
      {"latency_p50_ms", ms(m.latency_p50_ms)},
      {"latency_p99_ms", ms(m.latency_p99_ms)},
  };
  out.push_back(std::move(merge));
  return out;
}

}  // namespace orvane::dds
