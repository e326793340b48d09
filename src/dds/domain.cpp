/*
 * Builds DDS topic names, picks the domain, and creates the participant and the quality-of-service
 * objects. Names and domain ids are checked before use, and failures come back as Result errors.
 * Entity and Qos own what they hold, and base_qos supplies the settings that writer_qos and
 * reader_qos share, so the two ends differ only in history.
 */
#include "dds/domain.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace orvane::dds {

Result<std::string> ros_topic_name(std::string_view ns, std::string_view name) {
  if (ns == "/") ns = "";
  if (!ns.empty() && ns.front() != '/') {
    return fail("invalid namespace '{}': it must start with '/'", ns);
  }
  // Each "/segment" of the namespace, then the name itself, as one more segment.
  std::string path = fmt::format("{}/{}", ns, name);
  std::size_t start = 1;
  // The bound includes path.size() so that an empty last segment is still refused: with an empty
  // name, "/a" becomes "/a/" and the last pass starts at its end. A namespace "/a/" gives
  // "/a//points" and fails on the empty middle segment.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + start, end - start);
    if (seg.empty()) return fail("invalid namespace '{}': empty segment", ns);
    if (std::isdigit(static_cast<unsigned char>(seg.front())) != 0) {
      return fail("invalid namespace '{}': segment '{}' starts with a digit", ns, seg);
    }
    for (char c : seg) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') {
        return fail("invalid namespace '{}': '{}' is not allowed in a ROS name", ns, c);
      }
    }
    start = end + 1;
  }
  return "rt" + path;
}

Result<uint32_t> domain_from_environment() {
  const char* env = std::getenv("ROS_DOMAIN_ID");
  if (env == nullptr || *env == '\0') return 0u;
  std::string_view text(env);
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "5x" parses as 5 but stops before the x.
  if (ec != std::errc() || end != text.data() + text.size() || value > kMaxDomainId) {
    return fail("ROS_DOMAIN_ID '{}' is not a domain id (0 ... {})", text, kMaxDomainId);
  }
  return value;
}

std::string retcode_text(dds_return_t rc) { return dds_strretcode(rc); }

Entity& Entity::operator=(Entity&& o) noexcept {
  // Without the self check, assigning an entity to itself would delete it.
  if (this != &o) {
    if (e_ > 0) dds_delete(e_);
    e_ = o.e_;
    o.e_ = 0;
  }
  return *this;
}

Entity::~Entity() {
  if (e_ > 0) dds_delete(e_);
}

Result<Entity> create_participant(uint32_t domain) {
  if (domain > kMaxDomainId)
    return fail("domain {} is out of range (0 ... {})", domain, kMaxDomainId);
  dds_entity_t p = dds_create_participant(domain, nullptr, nullptr);
  // Cyclone returns either a handle or a negative error code in the same integer, hence the test
  // before wrapping it.
  if (p < 0) {
    return fail("cannot join DDS domain {}: {} (check CYCLONEDDS_URI)", domain, retcode_text(p));
  }
  return Entity(p);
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
    // The depth has no effect with KEEP_ALL.
    dds_qset_history(q.get(), DDS_HISTORY_KEEP_ALL, 0);
  } else {
    dds_qset_history(q.get(), DDS_HISTORY_KEEP_LAST, 5);
  }
  return q;
}

}  // namespace orvane::dds
