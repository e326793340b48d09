/*
 * Sets up the DDS entities, names and quality-of-service settings that publishers and subscribers
 * start from. Joining goes through a process-wide table keyed by domain id: create_participant
 * finds or adds the domain's slot, creates the participant and counts it. Participant::reset
 * undoes this in reverse, so the slot, and a domain created explicitly for it, go with the last
 * participant. One mutex covers both paths, and failures come back as Result errors that carry
 * Cyclone's text.
 */
#include "dds/domain.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace orvane::dds {

Result<std::string> ros_topic_name(std::string_view ns, std::string_view name) {
  auto ros = ros_name(ns, name);
  if (!ros) return fail(std::move(ros.error()));
  return "rt" + *ros;
}

Result<uint32_t> domain_from_environment() {
  const char* env = std::getenv("ROS_DOMAIN_ID");
  if (env == nullptr || *env == '\0') return 0u;
  std::string_view text(env);
  uint32_t value = 0;
  // from_chars skips no leading blanks and stops at the first non-digit, so the whole text must be
  // consumed: "12" gives 12, "12x" stops at the x and fails, "-1" fails because the type is
  // unsigned, and "233" parses but exceeds kMaxDomainId.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > kMaxDomainId) {
    return fail("ROS_DOMAIN_ID '{}' is not a domain id (0 ... {})", text, kMaxDomainId);
  }
  return value;
}

std::string retcode_text(dds_return_t rc) { return dds_strretcode(rc); }

Entity& Entity::operator=(Entity&& o) noexcept {
  // Without this check a self-assignment would delete the very entity it is meant to keep.
  if (this != &o) {
    if (e_ > 0) dds_delete(e_);
    e_ = o.e_;
    o.e_ = 0;
  }
  return *this;
}

Entity::~Entity() {
  // Cyclone's handles are positive; 0 marks an empty or moved-from owner and a negative value is
  // an error code, so neither is deleted.
  if (e_ > 0) dds_delete(e_);
}

namespace {

// The domains this process has joined. Participants are created and deleted under the lock, so
// that a domain is never deleted while another thread joins it, nor created twice.
struct DomainSlot {
  dds_entity_t domain = 0;  // created here; 0 when Cyclone created it with the first participant
  NetworkScope scope = NetworkScope::Loopback;
  std::string config_xml;
  std::string where;
  uint32_t participants = 0;
};

struct Domains {
  std::mutex mutex;
  std::map<uint32_t, DomainSlot> slots;
};

// Never destroyed: participants may outlive static destruction order.
Domains& domains() {
  static Domains* d = new Domains();
  return *d;
}

}  // namespace

Result<Participant> create_participant(uint32_t domain, const NetworkChoice& network) {
  if (domain > kMaxDomainId)
    return fail("domain {} is out of range (0 ... {})", domain, kMaxDomainId);
  Domains& d = domains();
  std::lock_guard lock(d.mutex);
  auto it = d.slots.find(domain);
  if (it != d.slots.end()) {
    // A running domain keeps the configuration it was created with, so a later participant must
    // bring the same scope and XML. The `where` text is not compared; it only words the error.
    if (it->second.scope != network.scope || it->second.config_xml != network.config_xml) {
      return fail(
          "DDS domain {} is already in use in this process, reaching {}; cannot also reach {}",
          domain, it->second.where, network.where);
    }
  } else {
    DomainSlot slot{0, network.scope, network.config_xml, network.where, 0};
    // With no XML, slot.domain stays 0 and dds_create_participant below brings the domain up
    // itself; there is then no domain handle to delete later.
    if (!network.config_xml.empty()) {
      slot.domain = dds_create_domain(domain, network.config_xml.c_str());
      if (slot.domain < 0) {
        return fail("cannot create DDS domain {} ({}): {}", domain, network.where,
                    retcode_text(slot.domain));
      }
    }
    it = d.slots.emplace(domain, std::move(slot)).first;
  }
  dds_entity_t p = dds_create_participant(domain, nullptr, nullptr);
  if (p < 0) {
    // A slot with no participants can only be the one added above, since reset() erases a slot
    // when its count reaches 0. A failed join therefore removes its own slot and leaves a domain
    // that others use untouched.
    if (it->second.participants == 0) {
      if (it->second.domain > 0) dds_delete(it->second.domain);
      d.slots.erase(it);
    }
    if (network.scope == NetworkScope::Configured) {
      return fail("cannot join DDS domain {}: {} (check CYCLONEDDS_URI)", domain, retcode_text(p));
    }
    return fail("cannot join DDS domain {}: {}", domain, retcode_text(p));
  }
  // Counted only once the participant exists, because reset() takes off exactly one for each live
  // handle.
  ++it->second.participants;
  Participant result;
  result.e_ = p;
  result.domain_ = domain;
  result.network_ = network;
  return result;
}

Result<Participant> create_participant(uint32_t domain, bool network_requested) {
  auto choice = choose_network(NetworkEnvironment::of_process(), network_requested);
  if (!choice) return fail(std::move(choice.error()));
  return create_participant(domain, *choice);
}

// The count in the slot does not change on a move: the source is left with 0, so its reset()
// returns early and only the new owner gives the hold back.
Participant::Participant(Participant&& o) noexcept
    : e_(std::exchange(o.e_, 0)), domain_(o.domain_), network_(std::move(o.network_)) {}

Participant& Participant::operator=(Participant&& o) noexcept {
  if (this != &o) {
    reset();
    e_ = std::exchange(o.e_, 0);
    domain_ = o.domain_;
    network_ = std::move(o.network_);
  }
  return *this;
}

Participant::~Participant() { reset(); }

void Participant::reset() {
  if (e_ <= 0) return;
  Domains& d = domains();
  std::lock_guard lock(d.mutex);
  // The participant is deleted before its domain, and under the lock, so that a concurrent
  // create_participant finds either a slot still in use or none at all.
  dds_delete(std::exchange(e_, 0));
  auto it = d.slots.find(domain_);
  if (it != d.slots.end() && --it->second.participants == 0) {
    if (it->second.domain > 0) dds_delete(it->second.domain);
    d.slots.erase(it);
  }
}

namespace {

Qos base_qos(bool reliable) {
  Qos q(dds_create_qos());
  dds_qset_durability(q.get(), DDS_DURABILITY_VOLATILE);
  dds_qset_reliability(q.get(), reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                       DDS_MSECS(100));
  const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
  dds_qset_data_representation(q.get(), 1, &xcdr1);
  return q;
}

}  // namespace

Qos writer_qos(bool reliable) {
  Qos q = base_qos(reliable);
  dds_qset_history(q.get(), DDS_HISTORY_KEEP_LAST, 5);
  return q;
}

Qos reader_qos(bool reliable) {
  Qos q = base_qos(reliable);
  if (reliable) {
    // Depth applies only to keep-last history, so the 0 has no effect here.
    dds_qset_history(q.get(), DDS_HISTORY_KEEP_ALL, 0);
  } else {
    dds_qset_history(q.get(), DDS_HISTORY_KEEP_LAST, 5);
  }
  return q;
}

Qos static_qos() {
  Qos q = base_qos(true);
  // Replaces the volatile durability set by base_qos, so it has to come after that call.
  dds_qset_durability(q.get(), DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_history(q.get(), DDS_HISTORY_KEEP_LAST, 1);
  return q;
}

Result<dds_entity_t> create_writer(dds_entity_t participant, const dds_topic_descriptor_t* type,
                                   const std::string& topic_name, const dds_qos_t* qos) {
  dds_entity_t topic = dds_create_topic(participant, type, topic_name.c_str(), nullptr, nullptr);
  if (topic < 0) return fail("cannot create topic {}: {}", topic_name, retcode_text(topic));
  // The topic's handle is not handed back; as a child of the participant it is deleted along with
  // it.
  dds_entity_t writer = dds_create_writer(participant, topic, qos, nullptr);
  if (writer < 0) return fail("cannot create a writer of {}: {}", topic_name, retcode_text(writer));
  return writer;
}

}  // namespace orvane::dds
