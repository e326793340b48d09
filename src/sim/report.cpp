/*
 * Copies the counters of a SimReport into a JSON tree and returns it as text. The tree is ordered,
 * so keys appear in the order they are inserted. Both datagram streams go through one helper and
 * therefore carry the same set of keys.
 */
#include "sim/report.h"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "support/files.h"

namespace orvane::sim {
namespace {

nlohmann::ordered_json stream_json(const StreamCounters& c) {
  // Each element is a pair that begins with a string, which is what makes nlohmann build an object
  // here; one entry of another shape would turn the whole list into an array.
  return {{"generated", c.generated},
          {"sent", c.sent},
          {"lost", c.lost},
          {"burst_lost", c.burst_lost},
          {"bursts", c.bursts},
          {"duplicated", c.duplicated},
          {"reordered", c.reordered},
          {"discarded", c.discarded},
          {"bad_opcode", c.bad_opcode},
          {"wrong_size", c.wrong_size},
          {"truncated", c.truncated},
          {"flipped_crc", c.flipped_crc},
          {"no_destination", c.no_destination},
          {"send_errors", c.send_errors}};
}

}  // namespace

std::string report_json(const SimReport& r) {
  const ControlCounters& c = r.control;
  nlohmann::ordered_json j;
  j["emulated_seconds"] = r.emulated_seconds;
  j["destination"] = r.destination;
  j["frames"] = r.frames;
  j["pointcloud_frames"] = r.pointcloud_frames;
  j["ramps"] = r.ramps;
  j["peaks"] = stream_json(r.peaks);
  j["heartbeats"] = stream_json(r.heartbeats);
  j["events"] = {{"stalls", r.stalls},
                 {"restarts", r.restarts},
                 {"heartbeat_backwards", r.heartbeat_backwards}};
  j["control"] = {{"datagrams", c.datagrams},
                  {"malformed", c.malformed},
                  {"register_reads", c.register_reads},
                  {"responses_sent", c.responses_sent},
                  {"responses_dropped", c.responses_dropped},
                  {"responses_late", c.responses_late},
                  {"unanswered_reads", c.unanswered_reads},
                  {"register_writes", c.register_writes},
                  {"ram_writes", c.ram_writes},
                  {"ram_words_written", c.ram_words_written},
                  {"bad_ram_writes", c.bad_ram_writes},
                  {"sdl_commands", c.sdl_commands},
                  {"sdl_accepted", c.sdl_accepted},
                  {"sdl_applied", c.sdl_applied},
                  {"sdl_rejected", c.sdl_rejected},
                  {"sdl_forced_rejections", c.sdl_forced_rejections},
                  {"ignored", c.ignored}};
  // dump() throws on a string that is not valid UTF-8, so `destination` has to be valid text.
  return j.dump(2) + "\n";
}

Result<void> write_text_file(const std::string& path, std::string_view text) {
  // Replacing lets a repeated run reuse its report path, unlike the capture and truth files of
  // HalvexSimConfig, which never replace a file.
  return write_file(path, text, /*replace=*/true);
}

}  // namespace orvane::sim
