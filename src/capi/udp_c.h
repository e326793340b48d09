// The objects behind the C UDP handles (OrvaneUdpReceiver, OrvaneUdpSender). Internal: the C
// interface sees them as opaque types; C++ code in this library may reach the sockets.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "net/udp_receiver.h"
#include "net/udp_sender.h"
#include "orvane/orvane.h"

struct OrvaneUdpReceiver {
  // receive_c reads into this area: the largest UDP payload (65,527 bytes over IPv6, 65,507
  // over IPv4) fits whole.
  static constexpr size_t kAreaBytes = 65'535;

  explicit OrvaneUdpReceiver(orvane::net::UdpReceiver r)
      : receiver(std::move(r)), area(std::make_unique<std::byte[]>(kAreaBytes)) {}

  orvane::net::UdpReceiver receiver;
  std::unique_ptr<std::byte[]> area;
};

struct OrvaneUdpSender {
  orvane::net::UdpSender sender;
};
