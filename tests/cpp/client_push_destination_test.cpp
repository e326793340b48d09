// The push-destination value and its one-off register write.
#include <chrono>

#include <gtest/gtest.h>

#include "client/push_destination.h"
#include "fake_fpga.h"
#include "support/log_capture.h"
#include "support/sensor_runtime.h"

namespace orvane::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeFpga;
using testing::LogCapture;
using testing::TestRuntime;

// Unicast gives 0 whatever the address text is, even text that would not parse. Multicast parses
// the group and can fail, so its result is asserted before it is dereferenced.
TEST(PushDestination, ValueAndRegisterBytes) {
  EXPECT_EQ(push_destination_value(config::StreamTransport::Unicast, "239.255.48.84"), 0u);
  EXPECT_EQ(push_destination_value(config::StreamTransport::Unicast, "garbage"),
            0u);  // not looked at
  auto group = push_destination_value(config::StreamTransport::Multicast, "239.255.48.84");
  ASSERT_TRUE(group);
  // The first octet is the most significant: 239, 255, 48 and 84 are 0xEF, 0xFF, 0x30 and 0x54.
  // The register bytes below run the other way, least significant first.
  EXPECT_EQ(*group, 0xEFFF3054u);
  EXPECT_EQ(push_destination_bytes(*group), (std::array<uint8_t, 4>{0x54, 0x30, 0xFF, 0xEF}));
  EXPECT_EQ(push_destination_bytes(0), (std::array<uint8_t, 4>{0, 0, 0, 0}));

  for (const char* bad : {"not-an-ip", "239.255.48", "239.255.48.256", "", "::1"}) {
    SCOPED_TRACE(bad);
    auto r = push_destination_value(config::StreamTransport::Multicast, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              fmt::format("invalid push destination IP '{}': invalid IPv4 address syntax", bad));
  }
}

struct WriteCase {
  const char* name;
  config::StreamTransport transport;
  const char* group;
  std::vector<uint8_t> written;  // empty: nothing is sent
};

TEST(PushDestination, WriteAtStart) {
  const WriteCase cases[] = {
      {"unicast", config::StreamTransport::Unicast, "239.255.48.84", {0, 0, 0, 0}},
      {"multicast", config::StreamTransport::Multicast, "239.255.48.84", {0x54, 0x30, 0xFF, 0xEF}},
      {"bad group", config::StreamTransport::Multicast, "239.255.48.x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake device and the log capture are new for each case, so the first packet received and
    // the log lines belong to this case alone.
    FakeFpga fpga;
    TestRuntime rt;
    LogCapture logs;
    auto [io, actor] = sensor::spawn_on(rt.executor(), "127.0.0.1:0", fpga.address());
    auto task = start_push_destination_write(rt.executor(), io, c.transport, c.group);
    if (c.written.empty()) {
      // A group that does not parse yields an empty task: the warning is logged during the call
      // and no write is started.
      EXPECT_FALSE(task);
      EXPECT_TRUE(
          logs.contains("not setting push_dest_ip: invalid push destination IP "
                        "'239.255.48.x': invalid IPv4 address syntax"));
      // The actor keeps running for everything else.
      EXPECT_TRUE(io.send_raw({1}));
      ASSERT_TRUE(fpga.wait_for(1));
      // The raw byte being the first thing received also shows that no register write went out
      // before it.
      EXPECT_EQ(fpga.received().front().bytes, std::vector<uint8_t>{1});
    } else {
      ASSERT_TRUE(task);
      EXPECT_TRUE(task->join(2s));
      ASSERT_TRUE(fpga.wait_for(1));
      auto w = fpga.received().front();
      ASSERT_TRUE(w.packet);
      EXPECT_EQ(w.packet->opcode, 2);
      EXPECT_EQ(w.packet->header.target_id, 1);
      EXPECT_EQ(w.packet->header.address, 0x24E0);
      EXPECT_EQ(w.packet->header.word_bits, 32);
      EXPECT_EQ(std::get<protocol::WriteRequest>(w.packet->payload).bytes, c.written);
      EXPECT_FALSE(logs.contains("failed to set"));
    }
    // The actor is stopped and waited for inside the loop, so the next case starts with nothing of
    // this one still running.
    actor.abort();
    EXPECT_TRUE(actor.join(2s));
  }
}

TEST(PushDestination, FailedWriteIsOnlyAWarning) {
  TestRuntime rt;
  LogCapture logs;
  auto [io, actor] = sensor::spawn_on(rt.executor(), "127.0.0.1:0", "[::1]:9");  // disabled
  // Joining first makes the failure certain: the actor has already ended when the write is
  // requested, so the two cannot race.
  EXPECT_TRUE(actor.join(2s));
  auto task = start_push_destination_write(rt.executor(), io, config::StreamTransport::Unicast, "");
  // Unicast needs no address, so the empty group still gives the value 0 and a task. The failure
  // then shows in the log, while the join itself succeeds.
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->join(2s));
  EXPECT_TRUE(
      logs.contains("failed to set network.push_dest_ip: register-io actor is not running"));
  bool found_target = false;
  // The flag is set from each line that reports the failure, so with several such lines the last
  // one decides. The target name must stand on that same line.
  for (const auto& l : logs.lines()) {
    if (l.find("failed to set") != std::string::npos) {
      found_target = l.find("halvex_client::halvex_client") != std::string::npos;
    }
  }
  EXPECT_TRUE(found_target);
}

}  // namespace
}  // namespace orvane::client
