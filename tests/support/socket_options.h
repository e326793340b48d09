// Socket options a test depends on that not every system offers. qemu's user mode (Debian 12's
// 7.2, which runs the arm64 tests) answers ENOPROTOOPT to IP_MULTICAST_IF and SO_TIMESTAMPNS:
// nothing can be sent to a multicast group through 127.0.0.1 there, and datagrams carry no
// kernel receive time. Tests that depend on them skip themselves then, saying why. On Linux
// itself the options are always there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::testing {

inline bool multicast_interface_settable() {
  static const bool settable = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // let the test itself fail on its socket
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    const bool refused =
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0 &&
        errno == ENOPROTOOPT;
    ::close(fd);
    return !refused;
  }();
  return settable;
}

// Whether sockets give the kernel's receive time stamps (SO_TIMESTAMPNS; qemu-user 7.2: no).
inline bool kernel_receive_timestamps() {
  static const bool available = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    int on = 1;
    const bool refused =
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 && errno == ENOPROTOOPT;
    ::close(fd);
    return !refused;
  }();
  return available;
}

inline constexpr const char* kNoKernelTimestamps =
    "this system's sockets refuse SO_TIMESTAMPNS (ENOPROTOOPT, as qemu-user 7.2 does): the "
    "receiver tells a restarted sender from lost datagrams by the kernel's receive times, and "
    "without them counts the jump as lost, by design";

inline constexpr const char* kNoMulticastInterface =
    "this system's sockets refuse IP_MULTICAST_IF (ENOPROTOOPT, as qemu-user 7.2 does), so "
    "nothing can be sent to a multicast group through 127.0.0.1";

}  // namespace orvane::testing
