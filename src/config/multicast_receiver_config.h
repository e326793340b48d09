// MulticastReceiverConfig: the socket settings of a multicast receiver, used by the UDP layer and
// as a section of the client configuration.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace orvane::config {

// The socket of a multicast receiver: the local address with port to bind, the IPv4 group to
// join and the local interface that joins it ("0.0.0.0" lets the operating system choose). It is
// also the `multicast` section of the client configuration (kTypeName and visit serve the
// configuration reader and its debug form).
struct MulticastReceiverConfig {
  static constexpr std::string_view kTypeName = "MulticastReceiverConfig";

  std::string bind_addr = "0.0.0.0:5678";
  std::string group_addr = "239.255.48.84";
  std::string interface_addr = "0.0.0.0";

  static MulticastReceiverConfig with_interface(std::string bind_addr, std::string group_addr,
                                                std::string interface_addr) {
    return {std::move(bind_addr), std::move(group_addr), std::move(interface_addr)};
  }

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("bind_addr", self.bind_addr);
    f("group_addr", self.group_addr);
    f("interface_addr", self.interface_addr);
  }
  friend bool operator==(const MulticastReceiverConfig&, const MulticastReceiverConfig&) = default;
};

}  // namespace orvane::config
