/*
 * Turns the two settings into a list of address and port rules once, then judges the source of a
 * datagram against it. Configured addresses and arriving ones both pass through plain(), so an
 * IPv4 host compares equal in either form. Once the list has an entry the verdict is accept or
 * reject; without one, only the sensor's host separates expected from unexpected.
 */
#include "pipeline/stream_sources.h"

#include <charconv>
#include <string>

#include "config/receiver_config.h"

namespace orvane::pipeline {
namespace {

// IPv4 senders may show as IPv4-mapped IPv6 addresses on a dual-stack socket.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::optional<asio::ip::address> parse_address(std::string_view text) {
  asio::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return plain(a);
}

// "ip:port" or "[ipv6]:port".
std::optional<std::pair<asio::ip::address, uint16_t>> parse_endpoint(std::string_view text) {
  // The last colon splits off the port, so "[ipv6]:7000" gives the host "[ipv6]" and the port
  // "7000"; the brackets come off below.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // a bare IPv6 address, not an endpoint
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "80x" parses as 80 and only the end check refuses
  // it. The range check must precede the cast to 16 bits, which would turn 65536 into 0.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  auto address = parse_address(host);
  if (!address) return std::nullopt;
  return std::pair{*address, static_cast<uint16_t>(value)};
}

}  // namespace

Result<StreamSources> StreamSources::create(std::string_view accept_from,
                                            std::optional<std::string_view> sensor_addr) {
  StreamSources s;
  if (sensor_addr) {
    auto sensor = parse_endpoint(*sensor_addr);
    if (!sensor) return fail("the sensor address '{}' is not \"ip:port\"", *sensor_addr);
    // Only the host is kept, so a "sensor" entry matches any source port.
    s.sensor_host_ = sensor->first;
  }
  for (const std::string& entry : config::accept_from_entries(accept_from)) {
    s.filtering_ = true;
    if (entry == "sensor") {
      if (!s.sensor_host_) {
        return fail("receiver.accept_from names \"sensor\", but no sensor address is known");
      }
      s.accepted_.push_back({*s.sensor_host_, std::nullopt});
    } else if (auto address = parse_address(entry)) {
      // Tried before the endpoint form because parse_endpoint refuses a bare IPv6 address.
      s.accepted_.push_back({*address, std::nullopt});
    } else if (auto endpoint = parse_endpoint(entry)) {
      s.accepted_.push_back({endpoint->first, endpoint->second});
    } else {
      return fail(
          "receiver.accept_from: '{}' is neither an address (\"ip\", \"ip:port\") nor \"sensor\"",
          entry);
    }
  }
  return s;
}

StreamSources::Verdict StreamSources::check(const asio::ip::udp::endpoint& source) const {
  const asio::ip::address address = plain(source.address());
  if (filtering_) {
    for (const Entry& e : accepted_) {
      if (e.address == address && (!e.port || *e.port == source.port())) return Verdict::kExpected;
    }
    return Verdict::kRejected;
  }
  if (sensor_host_ && *sensor_host_ != address) return Verdict::kUnexpected;
  return Verdict::kExpected;
}

}  // namespace orvane::pipeline
