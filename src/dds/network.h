// Where this process's DDS participants can be reached: the Cyclone DDS configuration chosen
// from the environment and the caller's request for the network.
//
// Order of precedence, first match wins:
//  1. CYCLONEDDS_URI set and not empty: the user's configuration, used unchanged (the ROS
//     variables below are then not looked at).
//  2. ROS_LOCALHOST_ONLY=1: loopback only, even when the network was requested.
//  3. ROS_AUTOMATIC_DISCOVERY_RANGE: LOCALHOST loopback only, OFF this process only (no
//     discovery), both even when the network was requested; SUBNET and SYSTEM_DEFAULT Cyclone's
//     defaults (multicast discovery on the default interface).
//  4. The network requested: Cyclone's defaults.
//  5. Otherwise loopback only.
// Loopback only is ROS 2's localhost-only shape: interface 127.0.0.1, multicast off, discovery
// by unicast to participant indices 0 ... 32 on 127.0.0.1, so processes of this host configured
// alike (this tool, ROS 2 nodes with ROS_LOCALHOST_ONLY=1) still find each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace orvane::dds {

enum class NetworkScope {
  Configured,   // CYCLONEDDS_URI decides
  Loopback,     // this host only
  ThisProcess,  // no discovery: only participants of this process match
  Network,      // Cyclone's defaults
};

// The variables the choice depends on (absent: unset).
struct NetworkEnvironment {
  std::optional<std::string> cyclonedds_uri;
  std::optional<std::string> ros_localhost_only;
  std::optional<std::string> ros_automatic_discovery_range;

  static NetworkEnvironment of_process();
};

// What decided the choice.
enum class NetworkSource { Default, CycloneddsUri, RosLocalhostOnly, RosDiscoveryRange, Request };

struct NetworkChoice {
  NetworkScope scope = NetworkScope::Loopback;
  NetworkSource source = NetworkSource::Default;
  // The configuration the domain is created with; empty when Cyclone configures the domain
  // itself (from CYCLONEDDS_URI, else its defaults).
  std::string config_xml;
  // What reaches the participants, e.g. "loopback only (127.0.0.1, no multicast)".
  std::string where;
  // The environment setting that decided, e.g. "ROS_AUTOMATIC_DISCOVERY_RANGE=LOCALHOST"; empty
  // for NetworkSource::Default and Request.
  std::string setting;
  // The network was requested but a ROS setting kept the participants on this host.
  bool request_overridden = false;
};

// Chooses by the order above. A ROS variable with a value ROS does not define (other than
// empty) is an error naming it, so that a misspelt restriction never widens what is reached.
Result<NetworkChoice> choose_network(const NetworkEnvironment& env, bool network_requested);

// One line for the user: where, and what decided, naming `option` (the caller's name for the
// network request, e.g. "--network") and `verb` ("publish"), e.g.
//   "loopback only (127.0.0.1, no multicast); --network or CYCLONEDDS_URI to publish on the
//   network"
//   "the network (Cyclone DDS defaults: ...), as --network asks"
//   "loopback only (127.0.0.1, no multicast), as ROS_LOCALHOST_ONLY=1 asks (over --network)"
std::string network_summary(const NetworkChoice& choice, std::string_view option,
                            std::string_view verb);

// The configuration of NetworkScope::Loopback and NetworkScope::ThisProcess.
std::string loopback_config_xml();
std::string this_process_config_xml();

}  // namespace orvane::dds
