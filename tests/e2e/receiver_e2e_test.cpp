// The stream receiver against the sensor emulator on loopback: whatever the emulator injects
// (loss, bursts, duplicates, corrupted datagrams), the receiver's counters agree with the
// emulator's report; a consumer that stops draining costs whole batches, counted.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "pipeline/halvex_receiver.h"
#include "sim/halvex_sim.h"
#include "support/receiver_settle.h"

namespace orvane::pipeline {
namespace {

using namespace std::chrono_literals;

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

uint64_t corrupted(const sim::StreamCounters& c) {
  return c.bad_opcode + c.wrong_size + c.truncated;
}

TEST(ReceiverAgainstEmulator, CountersMatchTheInjectedFaults) {
  for (size_t channel_capacity : {size_t{1000}, size_t{2}}) {
    SCOPED_TRACE(channel_capacity);
    Runtime rt;
    config::ReceiverConfig config;
    config.multicast = {"127.0.0.1:0", "239.255.48.84", "127.0.0.1"};
    auto receiver = std::move(*HalvexReceiver::create(config, false));
    auto channel = std::make_shared<ReceiverChannel>(rt.io.get_executor(), channel_capacity);
    ASSERT_TRUE(receiver->start_receiver_task(rt.io.get_executor(), channel));

    sim::HalvexSimConfig sc;
    sc.control_addr = "127.0.0.1:0";
    sc.stream_to = fmt::format("127.0.0.1:{}", receiver->local_endpoint()->port());
    sc.initial_state = protocol::SdlState::PointCloud;
    sc.fps = 20;
    sc.rate = 1;  // real time: the kernel buffer never overflows, so every datagram is accounted
    sc.seed = 7 + channel_capacity;
    sc.peak_faults.loss = 0.01;
    sc.peak_faults.burst_probability = 0.001;
    sc.peak_faults.burst_length = 6;
    sc.peak_faults.duplicate = 0.01;
    sc.peak_faults.bad_opcode = 0.002;
    sc.peak_faults.truncate = 0.002;
    sc.peak_faults.wrong_size = 0.002;
    sc.peak_faults.flip_crc = 0.002;
    sc.heartbeat_faults.loss = 0.1;
    sc.heartbeat_faults.duplicate = 0.1;
    auto sim = sim::HalvexSim::start(sc);
    ASSERT_TRUE(sim) << sim.error().message();

    // Drain the channel (or leave it full) while eight frames stream.
    uint64_t drained_messages = 0;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while ((*sim)->report().heartbeats.generated < 8 &&
           std::chrono::steady_clock::now() < deadline) {
      if (channel_capacity > 2) {
        channel->try_receive(
            [&](asio::error_code, ReceiverBatch b) { drained_messages += b.size(); });
      }
      std::this_thread::sleep_for(1ms);
    }
    (*sim)->stop();
    const sim::SimReport sent = (*sim)->report();
    orvane::testing::wait_until_receiver_settles(*receiver);
    const HalvexReceiverDropsReport got = receiver->generate_drops_report();

    for (auto [name, c, received, drops, duplicates] :
         {std::tuple{"peaks", sent.peaks, got.peaks_received, got.peaks_udp_drops,
                     got.peaks_duplicates},
          std::tuple{"heartbeats", sent.heartbeats, got.heartbeat_received, got.heartbeat_udp_drops,
                     got.heartbeat_duplicates}}) {
      SCOPED_TRACE(name);
      ASSERT_GT(c.generated, 0u);
      EXPECT_EQ(c.send_errors + c.no_destination, 0u);
      // Every generated datagram is the first one, received in order, or missing; a datagram
      // is missing when lost or corrupted beyond parsing. Missing ones after the last arrival
      // cannot be seen, so the drop count may fall short by those alone.
      uint64_t missing = c.lost + corrupted(c);
      EXPECT_EQ(received, c.generated - 1 - missing);
      EXPECT_EQ(duplicates, c.duplicated);
      EXPECT_LE(drops, missing);
      EXPECT_GE(drops + 2 * sc.peak_faults.burst_length, missing);
    }
    EXPECT_GT(sent.peaks.lost, 0u);
    EXPECT_GT(sent.peaks.duplicated, 0u);

    // Messages handed to the channel: every parsed peaks datagram, two per parsed heartbeat.
    uint64_t messages = (sent.peaks.sent - corrupted(sent.peaks)) +
                        2 * (sent.heartbeats.sent - corrupted(sent.heartbeats));
    if (channel_capacity > 2) {
      EXPECT_EQ(got.backpressure_drops, 0u);
    } else {
      uint64_t queued = 0;
      while (channel->try_receive([&](asio::error_code, ReceiverBatch b) { queued += b.size(); })) {
      }
      EXPECT_GT(got.backpressure_drops, 0u);
      EXPECT_LE(got.backpressure_drops + queued, messages);
      EXPECT_GE(got.backpressure_drops + queued + config.batch_size, messages);
    }
    receiver.reset();
    channel->close();
  }
}

}  // namespace
}  // namespace orvane::pipeline
