// Lifecycle hygiene of the point-stream client through its C face: 500 create/free cycles, each
// a client with its own runtime, leave no file descriptor and no thread behind. Some cycles
// receive a point stream from the device emulator while the client is alive, so the receiver
// task is busy when it is stopped.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/orvane.h"
#include "sim/pointstream_sim.h"
#include "sim/udp_socket.h"
#include "support/proc_self.h"

namespace {

using namespace std::chrono_literals;
using orvane::testing::open_fd_count;
using orvane::testing::thread_count;
using orvane::testing::thread_count_settled;

TEST(PointsClientLifecycle, FiveHundredCyclesLeaveNoDescriptorOrThread) {
  // Everything created once per process (the logger, the emulator's thread) is in place before
  // the baseline: one streaming cycle first.
  // A free port for the streaming cycles: taken from the system, then released.
  uint16_t port = 0;
  {
    auto probe = orvane::sim::UdpSocket::bind(orvane::sim::Endpoint{0x7f000001, 0});
    ASSERT_TRUE(probe);
    port = probe->local()->port;
  }
  const std::string stream_addr = "127.0.0.1:" + std::to_string(port);
  orvane::sim::PointStreamSimConfig sc;
  sc.to = stream_addr;
  sc.groups_per_second = 2000;
  auto sim = orvane::sim::PointStreamSim::start(sc);
  ASSERT_TRUE(sim) << sim.error().message();

  std::vector<uint8_t> buffer(1 << 20);
  auto cycle = [&](int i) {
    // Every tenth cycle listens where the emulator streams and takes what arrives; the others
    // alternate unicast and multicast sockets on free ports.
    OrvanePointsClientPair pair;
    if (i % 10 == 0) {
      pair = new_unicast_points_client_c(stream_addr.c_str(), true, i % 20 == 0);
    } else if (i % 2 == 0) {
      pair = new_unicast_points_client_c("127.0.0.1:0", true, false);
    } else {
      pair = new_multicast_points_client_c("0.0.0.0:0", "239.255.48.90", "127.0.0.1", false, true);
    }
    ASSERT_NE(pair.client, nullptr) << "cycle " << i;
    ASSERT_NE(pair.runtime, nullptr);
    if (i % 10 == 0) {
      std::this_thread::sleep_for(20ms);
      (void)move_latest_into_c(&pair.client, buffer.data(), buffer.size());
    }
    free_points_client(pair.client, pair.runtime);
  };

  cycle(0);
  const size_t fds = open_fd_count();
  const size_t threads = thread_count();
  for (int i = 1; i <= 500; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(thread_count_settled(threads), threads);
  (*sim)->stop();
  EXPECT_GT((*sim)->report().groups_sent, 0u);
}

}  // namespace
