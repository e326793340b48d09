// C face of the UDP receiver and sender.
#include "capi/udp_c.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "capi/text_arg.h"
#include "support/logging.h"

namespace {

// Gives C callers UDP sockets as opaque handles, for unicast and multicast. Constructors check
// their text arguments, build the socket and wrap the result, where any failure is logged and
// becomes a null handle. Receiving fills an area owned by the receiver and copies the datagram
// into a heap block that the caller returns through free_buffer. Sending passes the caller's bytes
// straight to the socket. Error lines for repeated send or receive failures go through throttles
// shared by all handles in the process.
constinit orvane::log::Logger kLog("udp_base::cbind");

using orvane::net::MulticastReceiverConfig;
using orvane::net::MulticastSenderConfig;
using orvane::net::UdpReceiver;
using orvane::net::UdpSender;

// The multicast time-to-live that new_multicast_sender_c uses when given 0.
constexpr uint32_t kDefaultMulticastTtl = 5;

// A C text argument as a view, or nullopt (logged) when it is null or not UTF-8.
std::optional<std::string_view> text_arg(const char* function, const char* name, const char* text) {
  // Binds this unit's logger, so refusals appear under its name.
  return orvane::capi::text_arg(kLog, function, name, text);
}

// Turns a creation result into a handle the caller owns and must pass to free_receiver. The
// overload below does the same for senders.
OrvaneUdpReceiver* wrap(const char* function, orvane::Result<UdpReceiver> r) {
  if (!r) {
    kLog.error("{} failed: {:#}", function, r.error());
    return nullptr;
  }
  return new OrvaneUdpReceiver(std::move(*r));
}

OrvaneUdpSender* wrap(const char* function, orvane::Result<UdpSender> r) {
  if (!r) {
    kLog.error("{} failed: {:#}", function, r.error());
    return nullptr;
  }
  return new OrvaneUdpSender{std::move(*r)};
}

// Failed sends and receives may repeat at datagram rate; their error lines are thinned.
orvane::log::Throttle gSendErrors;
// Kept apart from the send throttle, so a run of failing sends does not thin out receive errors.
orvane::log::Throttle gReceiveErrors;

// Text added to an admitted error line: 3 gives " (3 similar errors suppressed)", and 0 adds
// nothing.
std::string suppressed_note(uint64_t n) {
  return n == 0 ? std::string() : fmt::format(" ({} similar errors suppressed)", n);
}

// Where receive_c points an empty datagram: not null (the call succeeded), never freed.
constinit uint8_t kEmptyDatagram = 0;

}  // namespace

extern "C" OrvaneUdpReceiver* new_unicast_receiver_c(const char* bind_addr) noexcept {
  auto bind = text_arg("new_unicast_receiver_c", "bind_addr", bind_addr);
  if (!bind) return nullptr;
  return wrap("new_unicast_receiver_c", UdpReceiver::unicast(*bind));
}

extern "C" OrvaneUdpReceiver* new_multicast_receiver_c(const char* bind_addr,
                                                       const char* group_addr,
                                                       const char* interface_addr) noexcept {
  constexpr const char* kFn = "new_multicast_receiver_c";
  // Each argument is converted before the joint test, so every bad one is logged in the same call.
  auto bind = text_arg(kFn, "bind_addr", bind_addr);
  auto group = text_arg(kFn, "group_addr", group_addr);
  auto interface = text_arg(kFn, "interface_addr", interface_addr);
  if (!bind || !group || !interface) return nullptr;
  return wrap(kFn, UdpReceiver::multicast(MulticastReceiverConfig::with_interface(
                       std::string(*bind), std::string(*group), std::string(*interface))));
}

// Tells success by the flag, not by the length, since an empty datagram is a valid result. Calls
// on one receiver share its area, so they must not overlap.
extern "C" OrvaneReceivedDatagram receive_c(OrvaneUdpReceiver* receiver) noexcept {
  OrvaneReceivedDatagram failed{nullptr, 0, false};
  if (receiver == nullptr) {
    kLog.error("receive_c: null receiver pointer");
    return failed;
  }
  auto n = receiver->receiver.receive({receiver->area.get(), OrvaneUdpReceiver::kAreaBytes});
  if (!n) {
    // A value here means this error may be logged, and it carries the number held back before it.
    // The caller gets the failed result either way.
    if (auto suppressed = gReceiveErrors.admit()) {
      kLog.error("receive_c: {:#}{}", n.error(), suppressed_note(*suppressed));
    }
    return failed;
  }
  // Handled before the allocation because malloc(0) may return null, which would look like running
  // out of memory.
  if (*n == 0) return {&kEmptyDatagram, 0, true};
  // The copy is exactly as long as the datagram and stays valid when the next receive overwrites
  // the area. It comes from malloc to match the free in free_buffer.
  auto* copy = static_cast<uint8_t*>(std::malloc(*n));
  if (copy == nullptr) {
    kLog.error("receive_c: cannot allocate {} bytes", *n);
    return failed;
  }
  std::memcpy(copy, receiver->area.get(), *n);
  return {copy, *n, true};
}

// The length must be the one receive_c returned: 0 marks the static empty datagram, which must not
// reach free.
extern "C" void free_buffer(uint8_t* data, size_t len) noexcept {
  if (data == nullptr || len == 0) return;
  std::free(data);
}

extern "C" void free_receiver(OrvaneUdpReceiver* receiver) noexcept { delete receiver; }

extern "C" OrvaneUdpSender* new_unicast_sender_c(const char* bind_addr,
                                                 const char* target_addr) noexcept {
  constexpr const char* kFn = "new_unicast_sender_c";
  auto bind = text_arg(kFn, "bind_addr", bind_addr);
  auto target = text_arg(kFn, "target_addr", target_addr);
  if (!bind || !target) return nullptr;
  return wrap(kFn, UdpSender::unicast(*bind, *target));
}

extern "C" OrvaneUdpSender* new_multicast_sender_c(const char* bind_addr, const char* group_addr,
                                                   uint32_t ttl) noexcept {
  constexpr const char* kFn = "new_multicast_sender_c";
  auto bind = text_arg(kFn, "bind_addr", bind_addr);
  auto group = text_arg(kFn, "group_addr", group_addr);
  if (!bind || !group) return nullptr;
  MulticastSenderConfig config;
  config.bind_addr = *bind;
  config.group_addr = *group;
  // A caller cannot ask for a time-to-live of 0, as it selects the default: 0 gives 5, while 1
  // stays 1.
  config.ttl = ttl == 0 ? kDefaultMulticastTtl : ttl;
  return wrap(kFn, UdpSender::multicast(config));
}

extern "C" bool send_c(OrvaneUdpSender* const* sender, const uint8_t* data, size_t len) noexcept {
  if (sender == nullptr || *sender == nullptr) {
    kLog.error("send_c: null sender pointer");
    return false;
  }
  // Null data is accepted with length 0, which passes an empty range to the socket.
  if (data == nullptr && len != 0) {
    kLog.error("send_c: null data pointer with length {}", len);
    return false;
  }
  auto sent = (*sender)->sender.send({reinterpret_cast<const std::byte*>(data), len});
  if (!sent) {
    // Only the log line is throttled; each failed send still returns false.
    if (auto suppressed = gSendErrors.admit()) {
      kLog.error("send_c: {:#}{}", sent.error(), suppressed_note(*suppressed));
    }
    return false;
  }
  return true;
}

extern "C" void free_sender(OrvaneUdpSender* sender) noexcept { delete sender; }
