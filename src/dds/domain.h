// What the publisher and the subscriber share: ROS 2 topic naming, the domain, the quality of
// service, and ownership of Cyclone DDS entities.
//
// Which network a participant reaches is chosen by choose_network (dds/network.h): loopback
// only unless CYCLONEDDS_URI configures Cyclone or the network is asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <dds/dds.h>

#include "dds/network.h"
#include "dds/ros_names.h"
#include "support/error.h"

namespace orvane::dds {

// The highest domain id whose ports fit the default port mapping.
inline constexpr uint32_t kMaxDomainId = 232;

// The DDS topic of ROS topic <ns>/<name> (dds/ros_names.h): "rt/ns/name".
Result<std::string> ros_topic_name(std::string_view ns, std::string_view name);

// The domain of ROS_DOMAIN_ID, 0 when it is unset or empty; a value that is not a number in
// 0 ... 232 is an error.
Result<uint32_t> domain_from_environment();

// The text of a Cyclone DDS return code, e.g. "Timeout".
std::string retcode_text(dds_return_t rc);

// An entity (participant, topic, reader, writer, waitset ...) deleted with its children when the
// owner goes. The participant owns everything created under it.
class Entity {
 public:
  Entity() = default;
  explicit Entity(dds_entity_t e) : e_(e) {}
  Entity(Entity&& o) noexcept : e_(o.e_) { o.e_ = 0; }
  Entity& operator=(Entity&& o) noexcept;
  Entity(const Entity&) = delete;
  Entity& operator=(const Entity&) = delete;
  ~Entity();

  dds_entity_t get() const { return e_; }
  explicit operator bool() const { return e_ > 0; }

 private:
  dds_entity_t e_ = 0;
};

// A participant, and its hold on the domain. The first participant of a domain in this process
// creates the domain with the chosen configuration (or lets Cyclone create it from
// CYCLONEDDS_URI or its defaults); the domain goes with the last of its participants. Every
// participant of one domain in a process shares that configuration.
//
// Threads: creating and destroying participants may happen on any thread (a process-wide
// lock guards the domains); the entity itself is Cyclone's, safe from any thread.
class Participant {
 public:
  Participant() = default;
  Participant(Participant&& o) noexcept;
  Participant& operator=(Participant&& o) noexcept;
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;
  ~Participant();

  dds_entity_t get() const { return e_; }
  explicit operator bool() const { return e_ > 0; }
  uint32_t domain() const { return domain_; }
  // Where it publishes and subscribes, and why.
  const NetworkChoice& network() const { return network_; }

 private:
  friend Result<Participant> create_participant(uint32_t, const NetworkChoice&);
  void reset();

  dds_entity_t e_ = 0;
  uint32_t domain_ = 0;
  NetworkChoice network_;
};

// A participant in `domain` reaching what `network` says. Fails with Cyclone's reason (for
// example a configuration error in CYCLONEDDS_URI), or when this process already has the domain
// with another network choice.
Result<Participant> create_participant(uint32_t domain, const NetworkChoice& network);
// The same, with the choice made from this process's environment and `network_requested`.
Result<Participant> create_participant(uint32_t domain, bool network_requested);

struct QosDeleter {
  void operator()(dds_qos_t* q) const { dds_delete_qos(q); }
};
using Qos = std::unique_ptr<dds_qos_t, QosDeleter>;

// ROS 2's sensor-data profile: best effort, keep last 5, volatile; with `reliable`, reliable
// instead. Data written as XCDR1, the encoding ROS 2 speaks.
//  - A reliable writer keeps every sample until each reliable reader has acknowledged it and
//    waits up to 100 ms in write (then fails with Timeout) when readers fall that far behind.
//  - A reliable reader keeps all samples it has not taken (so it loses nothing while it keeps
//    up on average); a best-effort reader keeps the last 5 and matches any writer.
Qos writer_qos(bool reliable);

// A topic of `type` named `topic_name` on `participant`, and a writer of it with `qos`.
Result<dds_entity_t> create_writer(dds_entity_t participant, const dds_topic_descriptor_t* type,
                                   const std::string& topic_name, const dds_qos_t* qos);
Qos reader_qos(bool reliable);
// tf2's static profile (/tf_static), for writers and readers alike: reliable, transient local,
// keep last 1. A late joiner gets the one message its writer keeps.
Qos static_qos();

}  // namespace orvane::dds
