/*
 * Reads captures of the sensor's stream, either to summarise one on the terminal or to run it
 * through the pipeline again. The summary goes through the datagrams one by one and gathers its
 * totals before it prints. The replay settles its configuration first, then hands frames to a
 * callback that counts, records and shows progress, with Ctrl+C and the frame limit ending it
 * early. Command-line text becomes replay options in a separate step, which has to run before the
 * replay.
 */
#include "capture_commands.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "capture/capture_description.h"
#include "capture/pcapng.h"
#include "client/capture_replay.h"
#include "export/frame_source.h"
#include "protocol/packet.h"
#include "recording/recorder.h"
#include "recording_commands.h"
#include "settings.h"
#include "terminal.h"

namespace orvane::cli {
namespace {

std::string utc_of_ns(int64_t ns) { return capture::utc_text(ns, false); }

// A byte with no case of its own is shown in hex with at least two digits: the width 4 counts the
// 0x, so 7 gives "opcode 0x07".
std::string opcode_name(uint8_t b) {
  switch (static_cast<protocol::Opcode>(b)) {
    case protocol::Opcode::PeaksMessage:
      return "peaks";
    case protocol::Opcode::HeartbeatMessage:
      return "heartbeats";
    default:
      return fmt::format("opcode {:#04x}", b);
  }
}

// Nanoseconds as seconds.
double seconds_of(int64_t ns) { return static_cast<double>(ns) * 1e-9; }

}  // namespace

// The exporter:: qualifier keeps this from calling itself.
bool is_capture_file(const std::filesystem::path& file) { return exporter::is_capture_file(file); }

Result<void> run_capture_info(const std::filesystem::path& file) {
  auto reader = capture::CaptureReader::open(file.string());
  if (!reader) return fail(std::move(reader.error()));
  std::map<std::string, uint64_t> kinds;
  uint64_t datagrams = 0, bytes = 0;
  int64_t first = 0, last = 0;
  // Damage is kept here instead of returned at once, so that the totals up to that point are still
  // printed; it becomes the result at the end.
  std::optional<Error> damage;
  for (;;) {
    auto next = reader->next();
    if (!next) {
      damage = std::move(next.error());
      break;
    }
    if (!*next) break;
    const auto& d = **next;
    if (datagrams == 0) first = d.time_ns;
    // The largest time seen, so a datagram stamped earlier than the one before it does not pull
    // the end back.
    last = std::max(last, d.time_ns);
    ++datagrams;
    bytes += d.payload.size();
    // The first payload byte is the opcode. The empty test has to come first, since an empty
    // payload has no byte to read. Being a map, kinds lists its names alphabetically below.
    ++kinds[d.payload.empty() ? std::string("empty") : opcode_name(d.payload[0])];
  }

  std::string out;
  auto line = [&out](std::string_view label, const std::string& value) {
    out += fmt::format("{:<16}{}\n", label, value);
  };
  line("File:", file.string());
  line("Format:", fmt::format("{} capture", reader->format()));
  std::optional<capture::ReadDescription> description;
  // A comment that does not parse as a description is passed by, and the first one that does is
  // taken.
  for (const std::string& c : reader->section_comments()) {
    if (auto d = capture::read_description(c)) {
      description = std::move(*d);
      break;
    }
  }
  if (description) {
    line("Written by:", description->application);
    line("Started:", utc_of_ns(description->started_unix_ns));
    if (description->sensor_summary.empty()) {
      line("Sensor:", "no heartbeat before the capture started");
    } else {
      bool first_line = true;
      size_t at = 0;
      while (at < description->sensor_summary.size()) {
        size_t end = description->sensor_summary.find('\n', at);
        line(first_line ? "Sensor:" : "", description->sensor_summary.substr(at, end - at));
        first_line = false;
        at = end + 1;
      }
    }
    line("Configuration:", description->config_json.empty()
                               ? std::string("not kept")
                               : "kept in the capture (replay uses it unless --config is given)");
  } else {
    line("Written by:", "another program (no orvane description; replay uses the defaults)");
  }
  std::string by_kind;
  for (const auto& [kind, n] : kinds) {
    by_kind += fmt::format("{}{} {}", by_kind.empty() ? "" : ", ", n, kind);
  }
  line("Datagrams:",
       fmt::format("{} ({} bytes){}", datagrams, bytes, by_kind.empty() ? "" : ": " + by_kind));
  if (datagrams > 1) {
    // n datagrams have n - 1 gaps between them, so the rate uses datagrams - 1: 1001 datagrams
    // over 2 s are 500 per second. With equal times the span is 0 and the rate is left out, which
    // avoids dividing by zero.
    const double span = seconds_of(last - first);
    line("Time span:", fmt::format("{:.3f} s ({} to {}){}", span, utc_of_ns(first), utc_of_ns(last),
                                   span > 0 ? fmt::format(", {:.0f} datagrams/s",
                                                          static_cast<double>(datagrams - 1) / span)
                                            : std::string()));
  }
  const auto& st = reader->stats();
  if (st.not_ipv4_udp + st.fragments + st.truncated > 0) {
    line("Passed over:", fmt::format("{} packets not IPv4/UDP, {} fragments, {} cut short",
                                     st.not_ipv4_udp, st.fragments, st.truncated));
  }
  std::fputs(out.c_str(), stdout);
  if (damage) return fail(std::move(*damage));
  return {};
}

Result<void> run_replay(const ReplayOptions& o) {
  config::HalvexConfig config;
  if (o.config) {
    auto c = config::HalvexConfig::from_json(*o.config);
    if (!c) return fail("{:#}", c.error());
    config = std::move(*c);
  } else {
    auto c = client::capture_config(o.file);
    if (!c) return fail(std::move(c.error()));
    config = std::move(*c);
  }
  // The single settings go on top of whichever configuration was chosen, and validation comes
  // after them so that it judges the combination. The output is opened later still, so refused
  // settings leave it untouched.
  if (auto r = apply_set_options(config, o.set); !r) return fail(std::move(r.error()));
  if (auto valid = config.validate(); !valid) {
    return fail("invalid configuration: {:#}", valid.error());
  }
  std::optional<recording::OrvaneRecorder> recorder;
  if (o.out) {
    auto r = open_recorder(*o.out);
    if (!r) return fail(std::move(r.error()));
    recorder.emplace(std::move(*r));
  }

  install_interrupt_handler();
  StatusLine status;
  uint64_t frames = 0, points = 0, valid = 0;
  // The frame callback can only answer true or false, so it leaves its reason here; false ends the
  // replay.
  std::optional<Error> error;
  auto last_draw = std::chrono::steady_clock::time_point{};
  const auto started = std::chrono::steady_clock::now();
  auto summary = client::replay_capture(
      o.file, config, {.rate = o.rate, .loop = o.loop, .restamp = o.restamp},
      [&](const pipeline::SharedFrame& f) {
        ++frames;
        points += f->n_points();
        valid += f->n_valid_points();
        if (recorder) {
          auto r = recorder->record_frame(*f);
          if (!r) {
            error = Error::format("recording failed: {:#}", r.error());
            return false;
          }
          if (r->outcome == recording::RecordOutcome::Stop) {
            error = Error::format("recording stopped: {}", recording::to_string(*r->reason));
            return false;
          }
        }
        auto now = std::chrono::steady_clock::now();
        if (now - last_draw >= std::chrono::milliseconds(250)) {
          last_draw = now;
          status.show(fmt::format("frames {}  points {}", frames, points));
        }
        // The frame has been counted already, so with --frames 3 the third one is handled and then
        // false ends the replay.
        return !o.frames || frames < *o.frames;
      },
      [] { return !interrupted(); });
  status.finish();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::optional<Error> finish_error;
  // The recorder is finalized whatever the replay came to, so a recording cut short by an error or
  // Ctrl+C is finished too. A failure here is held back because the others take precedence: the
  // replay's error is returned first, then the recording's, then this one.
  if (recorder) {
    if (auto r = recorder->finalize(); !r) {
      finish_error = Error::format("cannot finish {}: {:#}", o.out->string(), r.error());
    }
  }
  if (!summary) return fail(std::move(summary.error()));
  if (error) return fail(*error);
  if (finish_error) return fail(*finish_error);
  const auto& rx = summary->receiver;
  std::printf(
      "%llu frames from %llu datagrams in %.2f s, %llu points (%.1f %% valid)%s\n"
      "Loss as received: peaks %llu lost, %llu repeated; heartbeats %llu lost, %llu repeated\n",
      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(summary->datagrams),
      seconds, static_cast<unsigned long long>(points),
      points ? 100.0 * static_cast<double>(valid) / static_cast<double>(points) : 0.0,
      summary->stopped ? ", stopped" : "", static_cast<unsigned long long>(rx.peaks_udp_drops),
      static_cast<unsigned long long>(rx.peaks_duplicates),
      static_cast<unsigned long long>(rx.heartbeat_udp_drops),
      static_cast<unsigned long long>(rx.heartbeat_duplicates));
  if (recorder) {
    std::printf("Recorded %u frames to %s\n", recorder->frames_recorded(),
                recorder->current_path().string().c_str());
  }
  if (summary->damage) return fail(std::move(*summary->damage));
  return {};
}

Subcommand register_replay(CLI::App& app) {
  struct Args {
    ReplayOptions options;
    std::string file, rate = "max";
    std::optional<std::string> config, out;
  };
  // CLI11 writes into these fields when the command line is parsed, after this function has
  // returned. Both callbacks hold a copy of the shared pointer, which keeps the fields alive until
  // then.
  auto a = std::make_shared<Args>();
  auto* cmd = app.add_subcommand(
      "replay",
      "Run a capture of the sensor's stream (pcapng) through the pipeline again, with the "
      "settings it was taken with or others");
  cmd->add_option("FILE", a->file, "Capture (.pcapng, or a pcap file)")->required();
  cmd->add_option("--config", a->config,
                  "Client configuration (JSON) instead of the one kept in the capture")
      ->type_name("FILE");
  cmd->add_option("--set", a->options.set,
                  "Change one setting, KEY=VALUE with KEY dotted as in the JSON file (repeatable)")
      ->type_name("KEY=VALUE");
  cmd->add_option("--rate", a->rate,
                  "Speed: max (as fast as possible; the same frames on every run), 1 the "
                  "capture's pace, 2 twice as fast")
      ->capture_default_str();
  cmd->add_flag("--loop", a->options.loop, "Start over at the end (until Ctrl+C)");
  cmd->add_flag("--restamp", a->options.restamp,
                "Stamp frames with the host clock now instead of the times they had");
  cmd->add_option("--frames", a->options.frames, "Stop after N frames")->type_name("N");
  cmd->add_option("-o,--out", a->out, "Record the frames to this file (.orvn or .bin)")
      ->type_name("FILE");
  Subcommand sub{cmd, [a] { return run_replay(a->options); }};
  // Has to run before the action above, which reads options alone: the file, configuration, output
  // and rate arrive as text in Args and are copied over here.
  sub.prepare = [a]() -> Result<void> {
    a->options.file = a->file;
    if (a->config) a->options.config = *a->config;
    if (a->out) a->options.out = *a->out;
    if (a->rate == "max") {
      a->options.rate = 0;
      return {};
    }
    try {
      size_t used = 0;
      a->options.rate = std::stod(a->rate, &used);
      // stod stops at the first character it cannot use, so used shows whether the whole text was
      // consumed: 2x gives 1 of 2 and is refused. The negated comparison refuses NaN and
      // negatives, and also 0, which inside options means as fast as possible. The throw joins
      // stod's own exceptions in the catch, so they share one message.
      if (used != a->rate.size() || !(a->options.rate > 0)) throw std::invalid_argument("rate");
    } catch (const std::exception&) {
      return fail("--rate: expected max or a positive number, not {:?}", a->rate);
    }
    return {};
  };
  return sub;
}

}  // namespace orvane::cli
