/*
 * Turns three environment variables and the caller's wish for the network into one NetworkChoice,
 * and words that choice for the user. The environment is read in of_process alone; choose_network
 * works only on its arguments, so any combination can be tried without changing the process. Its
 * checks run from the strongest source to the weakest, and the first that decides returns. A
 * choice carries both the domain's XML and the text network_summary prints, so a change to one
 * needs the matching change to the other.
 */
#include "dds/network.h"

#include <cstdlib>

#include <fmt/format.h>

namespace orvane::dds {
namespace {

// Unset gives nullopt and set but empty gives an empty string. The value is copied because a later
// change to the environment may overwrite what getenv points at.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An empty variable counts as unset, so it falls through to the next rule instead of failing as an
// unknown value.
bool set_nonempty(const std::optional<std::string>& v) { return v && !v->empty(); }

constexpr std::string_view kLoopbackWhere = "loopback only (127.0.0.1, no multicast)";
constexpr std::string_view kThisProcessWhere = "this process only (discovery off)";
constexpr std::string_view kNetworkWhere =
    "the network (Cyclone DDS defaults: multicast discovery on the default interface)";

// The caller passes its network request as `overridden` when a ROS setting forces loopback; the
// default passes false, as nothing was requested then.
NetworkChoice loopback(NetworkSource source, std::string setting, bool overridden) {
  return {NetworkScope::Loopback, source,    loopback_config_xml(), std::string(kLoopbackWhere),
          std::move(setting),     overridden};
}

NetworkChoice network(NetworkSource source, std::string setting) {
  return {NetworkScope::Network, source, "", std::string(kNetworkWhere), std::move(setting), false};
}

}  // namespace

NetworkEnvironment NetworkEnvironment::of_process() {
  return {env_value("CYCLONEDDS_URI"), env_value("ROS_LOCALHOST_ONLY"),
          env_value("ROS_AUTOMATIC_DISCOVERY_RANGE")};
}

std::string loopback_config_xml() {
  return "<CycloneDDS><Domain Id=\"any\">"
         "<General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
         "<AllowMulticast>false</AllowMulticast></General>"
         "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
         "<MaxAutoParticipantIndex>32</MaxAutoParticipantIndex>"
         "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
         "</Domain></CycloneDDS>";
}

std::string this_process_config_xml() {
  // No multicast and no peers: discovery messages have nowhere to go, and participants of this
  // process match each other locally.
  return "<CycloneDDS><Domain Id=\"any\">"
         "<General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
         "<AllowMulticast>false</AllowMulticast></General>"
         "<Discovery><ParticipantIndex>none</ParticipantIndex></Discovery>"
         "</Domain></CycloneDDS>";
}

Result<NetworkChoice> choose_network(const NetworkEnvironment& env, bool network_requested) {
  // The request is not weighed here: request_overridden stays false even if the network was asked
  // for, since what the user's configuration reaches is not examined.
  if (set_nonempty(env.cyclonedds_uri)) {
    return NetworkChoice{NetworkScope::Configured,
                         NetworkSource::CycloneddsUri,
                         "",
                         "as CYCLONEDDS_URI configures it",
                         "CYCLONEDDS_URI",
                         false};
  }
  if (set_nonempty(env.ros_localhost_only)) {
    const std::string& v = *env.ros_localhost_only;
    if (v == "1") {
      return loopback(NetworkSource::RosLocalhostOnly, "ROS_LOCALHOST_ONLY=1", network_requested);
    }
    // A 0 decides nothing and falls through, so ROS_LOCALHOST_ONLY=0 with the range LOCALHOST
    // still ends in loopback.
    if (v != "0") return fail("ROS_LOCALHOST_ONLY '{}' is neither 0 nor 1", v);
  }
  if (set_nonempty(env.ros_automatic_discovery_range)) {
    const std::string& v = *env.ros_automatic_discovery_range;
    const std::string by = "ROS_AUTOMATIC_DISCOVERY_RANGE=" + v;
    if (v == "LOCALHOST") return loopback(NetworkSource::RosDiscoveryRange, by, network_requested);
    if (v == "OFF") {
      return NetworkChoice{NetworkScope::ThisProcess,
                           NetworkSource::RosDiscoveryRange,
                           this_process_config_xml(),
                           std::string(kThisProcessWhere),
                           by,
                           network_requested};
    }
    // These open the network even without a request, and the source then names the variable, not
    // the request. The comparison is case-sensitive: "subnet" ends in the error below.
    if (v == "SUBNET" || v == "SYSTEM_DEFAULT")
      return network(NetworkSource::RosDiscoveryRange, by);
    return fail(
        "ROS_AUTOMATIC_DISCOVERY_RANGE '{}' is not one of OFF, LOCALHOST, SUBNET, SYSTEM_DEFAULT",
        v);
  }
  if (network_requested) return network(NetworkSource::Request, "");
  return loopback(NetworkSource::Default, "", false);
}

std::string network_summary(const NetworkChoice& c, std::string_view option,
                            std::string_view verb) {
  switch (c.source) {
    case NetworkSource::Default:
      return fmt::format("{}; {} or CYCLONEDDS_URI to {} on the network", c.where, option, verb);
    case NetworkSource::CycloneddsUri:
      return c.where;
    case NetworkSource::Request:
      return fmt::format("{}, as {} asks", c.where, option);
    case NetworkSource::RosLocalhostOnly:
    case NetworkSource::RosDiscoveryRange:
      return fmt::format("{}, as {} asks{}", c.where, c.setting,
                         c.request_overridden ? fmt::format(" (over {})", option) : "");
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new source lacks a case.
  return c.where;
}

}  // namespace orvane::dds
