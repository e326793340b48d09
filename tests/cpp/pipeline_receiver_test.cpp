// The stream receiver on loopback: datagrams built with our protocol code are sent unicast to the
// receiver's socket (bound to 127.0.0.1, joined to a group on interface 127.0.0.1).
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "net/datagram_batch.h"
#include "net/udp_sender.h"
#include "pipeline/halvex_receiver.h"
#include "pipeline/heartbeat_gate.h"
#include "protocol/packet.h"
#include "protocol/registers.h"
#include "sim/udp_socket.h"
#include "support/alloc_counter.h"
#include "support/log_capture.h"
#include "support/socket_options.h"

// Read failures injected into the receiver's socket reads: while errors are queued here, each
// recvmmsg call (only the receiver under test reads with it) fails with the next one instead of
// reading. The real call is the next definition in the lookup order (libc, or the sanitizer's).
namespace {
std::mutex g_injected_mutex;
std::deque<int> g_injected_errors;
using RecvMmsg = int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
// Looked up before main, so that no test's measurements see the lookup.
const RecvMmsg g_real_recvmmsg = reinterpret_cast<RecvMmsg>(dlsym(RTLD_NEXT, "recvmmsg"));
}  // namespace

extern "C" int recvmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags,
                        struct timespec* timeout) {
  {
    std::lock_guard lock(g_injected_mutex);
    if (!g_injected_errors.empty()) {
      errno = g_injected_errors.front();
      g_injected_errors.pop_front();
      return -1;
    }
  }
  return g_real_recvmmsg(fd, messages, count, flags, timeout);
}

namespace orvane::pipeline {
namespace {

void inject_receive_errors(std::initializer_list<int> errors) {
  std::lock_guard lock(g_injected_mutex);
  g_injected_errors.insert(g_injected_errors.end(), errors.begin(), errors.end());
}

using namespace std::chrono_literals;
using protocol::Opcode;
using protocol::PeaksMessage;

config::ReceiverConfig loopback_config() {
  config::ReceiverConfig c;
  c.multicast = {"127.0.0.1:0", "239.255.48.84", "127.0.0.1"};
  return c;
}

PeaksMessage peaks(uint16_t ramp) {
  PeaksMessage m;
  m.set_ramp_count(ramp);
  m.set_laser_waveform_segment(ramp % 2);
  m.set_timestamp({500, 1'700'000'000});
  return m;
}

protocol::HeartbeatMessage heartbeat(uint64_t frame, uint8_t frame_rate_byte = 20) {
  protocol::HeartbeatMessage hb;
  hb.set_total_frame_count(frame);
  protocol::SdlCommand sdl;
  sdl.set_req_state_byte(7);
  sdl.set_req_frame_rate(frame_rate_byte);
  sdl.set_msg_status(3);
  hb.set_sdl_readback(sdl);
  hb.set_embedded_peaks(peaks(0));
  return hb;
}

// A receiver running on its own io_context thread, a channel, and a sender aimed at it.
class ReceiverHarness {
 public:
  explicit ReceiverHarness(config::ReceiverConfig config = loopback_config(),
                           size_t channel_capacity = 64,
                           std::optional<std::string> sensor_addr = std::nullopt)
      : guard_(asio::make_work_guard(io_)) {
    channel_ = std::make_shared<ReceiverChannel>(io_.get_executor(), channel_capacity);
    receiver_ = std::move(*HalvexReceiver::create(config, true, sensor_addr));
    auto started = receiver_->start_receiver_task(io_.get_executor(), channel_);
    EXPECT_TRUE(started) << started.error().message();
    thread_ = std::thread([this] { io_.run(); });
    uint16_t port = receiver_->local_endpoint()->port();
    sender_.emplace(
        std::move(*net::UdpSender::unicast("127.0.0.1:0", fmt::format("127.0.0.1:{}", port))));
  }
  ~ReceiverHarness() {
    receiver_.reset();
    channel_->close();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  void send(const std::vector<uint8_t>& datagram) {
    ASSERT_TRUE(sender_->send(std::as_bytes(std::span(datagram))));
  }
  void send_peaks(uint16_t seq, uint16_t ramp) {
    send(protocol::encode_record(Opcode::PeaksMessage, peaks(ramp), seq));
  }
  void send_heartbeat(uint16_t seq, uint64_t frame, uint8_t rate = 20) {
    send(protocol::encode_record(Opcode::HeartbeatMessage, heartbeat(frame, rate), seq));
  }
  uint16_t port() const { return receiver_->local_endpoint()->port(); }

  // Waits until `done(report)` holds, up to two seconds.
  template <typename F>
  HalvexReceiverDropsReport wait_report(F done) {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    auto r = receiver_->generate_drops_report();
    while (!done(r) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      r = receiver_->generate_drops_report();
    }
    return r;
  }

  // The next batch, waiting up to a second.
  std::optional<ReceiverBatch> next_batch() {
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<ReceiverBatch> got;
      channel_->try_receive([&](asio::error_code, ReceiverBatch b) { got = std::move(b); });
      if (got) return got;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // Waits until the receiver has counted `n` messages in all (received + duplicates).
  void wait_counted(uint64_t n) {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = receiver_->generate_drops_report();
      if (r.peaks_received + r.peaks_duplicates + r.heartbeat_received + r.heartbeat_duplicates >=
          n) {
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  HalvexReceiver& receiver() { return *receiver_; }
  ReceiverChannel& channel() { return *channel_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<ReceiverChannel> channel_;
  std::unique_ptr<HalvexReceiver> receiver_;
  std::thread thread_;
  std::optional<net::UdpSender> sender_;
};

std::string kinds(const ReceiverBatch& batch) {
  std::string out;
  for (const auto& m : batch) {
    out += std::holds_alternative<PeaksMessage>(m)
               ? "P" + std::to_string(std::get<PeaksMessage>(m).ramp_count()) + " "
               : "H ";
  }
  return out;
}

TEST(HalvexReceiver, ConfigurationIsValidated) {
  struct Case {
    size_t batch, buffer, capacity;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{1, 4096, 10,
                          "batch_size must be at least 2 (to hold a heartbeat + its embedded "
                          "peaks), got 1"},
                         {2, 292, 10, "recv_buffer_size must be at least 293 bytes, got 292"},
                         {2, 293, 0,
                          "channel_capacity must be at least 1 (a channel of capacity 0 cannot be "
                          "created), got 0"},
                         {4097, 4096, 10, "receiver.batch_size must be at most 4096, got 4097"},
                         {size_t{1} << 62, 4096, 10,
                          "receiver.batch_size must be at most 4096, got 4611686018427387904"},
                         {2, 65536, 10,
                          "receiver.recv_buffer_size must be at most 65535 bytes (the largest UDP "
                          "datagram), got 65536"},
                         {2, (size_t{1} << 58) + 1, 10,
                          "receiver.recv_buffer_size must be at most 65535 bytes (the largest UDP "
                          "datagram), got 288230376151711745"},
                         {2, 293, 4097, "receiver.channel_capacity must be at most 4096, got 4097"},
                         {4096, 4096, 65,
                          "receiver.batch_size × receiver.channel_capacity must be at most 262144 "
                          "messages, got 4096 × 65"},
                         {4096, 65535, 64, ""},
                         {64, 293, 4096, ""},
                         {2, 293, 1, ""}}) {
    config::ReceiverConfig config = loopback_config();
    config.batch_size = c.batch;
    config.recv_buffer_size = c.buffer;
    config.channel_capacity = c.capacity;
    auto r = HalvexReceiver::create(config, false);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
  struct SourceCase {
    const char* accept_from;
    std::optional<std::string> sensor;
    std::string error;
  };
  for (const SourceCase& c : std::vector<SourceCase>{
           {"127.0.0.1, 127.0.0.2:5000, [::1]:7, ::1", std::nullopt, ""},
           {"sensor", "127.0.0.1:11234", ""},
           {"sensor", std::nullopt,
            "receiver.accept_from names \"sensor\", but no sensor address is known"},
           {"127.0.0.1,localhost", std::nullopt,
            "receiver.accept_from: 'localhost' is neither an address (\"ip\", \"ip:port\") nor "
            "\"sensor\""},
           {"127.0.0.1:99999", std::nullopt,
            "receiver.accept_from: '127.0.0.1:99999' is neither an address (\"ip\", \"ip:port\") "
            "nor \"sensor\""}}) {
    SCOPED_TRACE(c.accept_from);
    config::ReceiverConfig config = loopback_config();
    config.accept_from = c.accept_from;
    auto r = HalvexReceiver::create(config, false, c.sensor);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
}

// Sizes that come from settings never wrap: a batch whose bytes overflow is an error.
TEST(HalvexReceiver, DatagramBatchRefusesSizesThatOverflow) {
  struct Case {
    size_t slots, bytes;
    bool offload, ok;
  };
  for (const Case& c : std::vector<Case>{{64, (size_t{1} << 58) + 1, false, false},
                                         {SIZE_MAX / 128 + 1, 1, false, false},
                                         {(size_t{1} << 48), 1, true, false},
                                         {0, 4096, false, false},
                                         {64, 0, false, false},
                                         {64, 65535, true, true},
                                         {64, 4096, false, true}}) {
    SCOPED_TRACE(::testing::Message() << c.slots << " x " << c.bytes);
    auto batch = net::DatagramBatch::create(c.slots, c.bytes, c.offload);
    EXPECT_EQ(batch.has_value(), c.ok);
    if (batch) {
      EXPECT_EQ(batch->capacity(), c.slots);
    }
  }
}

TEST(HalvexReceiver, HeartbeatFlushesThenTravelsWithItsPeaks) {
  ReceiverHarness h;
  for (uint16_t i = 0; i < 5; ++i) h.send_peaks(i, 100 + i);
  h.send_heartbeat(0, 42);
  auto first = h.next_batch();
  ASSERT_TRUE(first);
  EXPECT_EQ(kinds(*first), "P100 P101 P102 P103 P104 ");
  auto second = h.next_batch();
  ASSERT_TRUE(second);
  ASSERT_EQ(kinds(*second), "H P0 ");
  EXPECT_EQ(std::get<sensor::SensorStateRawV1>((*second)[0]).heartbeat_frame_counter, 42u);
  EXPECT_EQ(std::get<PeaksMessage>((*second)[1]).timestamp().seconds(), 1'700'000'000u);

  // At 10 fps the frame's last ramp is 5791: its block flushes the batch early.
  h.send_peaks(5, 5790);
  h.send_peaks(6, 5791);
  auto early = h.next_batch();
  ASSERT_TRUE(early);
  EXPECT_EQ(kinds(*early), "P5790 P5791 ");
  EXPECT_EQ(h.receiver().heartbeat_timing().latency().count(), 1u);  // timing is on here
  EXPECT_EQ(h.receiver().peaks_timing().latency().count(), 7u);
}

TEST(HalvexReceiver, SequenceAccountingPerStream) {
  testing::LogCapture capture;
  config::ReceiverConfig config = loopback_config();
  config.batch_size = 2;
  ReceiverHarness h(config);
  // DSP: 65535 → 0 in order, 0 → 3 loses 2, 3 repeated; heartbeats: 7 → 9 loses 1.
  h.send_peaks(65535, 1);
  h.send_peaks(0, 2);
  h.send_peaks(3, 3);
  h.send_peaks(3, 4);
  h.send_heartbeat(7, 1);
  h.send_heartbeat(9, 2);
  h.send(protocol::build_register_read(protocol::registers::kMajorFpga, 5));  // ignored
  h.wait_counted(4);  // the first datagram of each stream only starts its count
  size_t blocks = 0;
  while (auto b = h.next_batch()) {
    for (const auto& m : *b) blocks += std::holds_alternative<PeaksMessage>(m);
    if (blocks == 6) break;
  }
  EXPECT_EQ(blocks, 6u);  // 4 on their own (the duplicate too) and 2 embedded
  auto r = h.receiver().generate_drops_report();
  EXPECT_EQ(r.peaks_received, 2u);
  EXPECT_EQ(r.peaks_udp_drops, 2u);
  EXPECT_EQ(r.peaks_duplicates, 1u);
  EXPECT_EQ(r.heartbeat_received, 1u);
  EXPECT_EQ(r.heartbeat_udp_drops, 1u);
  EXPECT_EQ(r.backpressure_drops, 0u);
  EXPECT_FLOAT_EQ(r.peaks_drop_ratio, 0.5f);
  EXPECT_TRUE(capture.contains("DSP sequence drop detected: 0 -> 3 (2 dropped)"));
  EXPECT_TRUE(capture.contains("DSP duplicate sequence ID: 3"));
  EXPECT_TRUE(capture.contains("Heartbeat sequence drop detected: 7 -> 9 (1 dropped)"));
}

// A datagram overtaken by the next one of its stream is not a jump of 65534 lost datagrams:
// arriving late, it takes its drop back; a second copy of it is a duplicate.
TEST(HalvexReceiver, ReorderedDatagramIsReceivedLateNotSixtyFiveThousandDrops) {
  config::ReceiverConfig config = loopback_config();
  ReceiverHarness h(config);
  for (uint16_t seq : std::initializer_list<uint16_t>{10, 12, 11, 13, 11, 20})
    h.send_peaks(seq, seq);
  h.wait_counted(5);  // all but the first
  auto r = h.receiver().generate_drops_report();
  EXPECT_EQ(r.peaks_received, 4u);   // 12, 11 (late), 13, 20
  EXPECT_EQ(r.peaks_udp_drops, 6u);  // 14 … 19
  EXPECT_EQ(r.peaks_duplicates, 1u);
}

TEST(HalvexReceiver, GarbageIsLoggedAndSkipped) {
  testing::LogCapture capture;
  ReceiverHarness h;
  h.send_peaks(1, 10);
  h.send({0x0e, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  h.send({4, 0, 0});
  auto truncated = protocol::encode_record(Opcode::HeartbeatMessage, heartbeat(1), 2);
  truncated.pop_back();
  h.send(truncated);
  // Peaks datagrams a byte short and a byte long (a whole one is taken without the general
  // parser; these must not be).
  auto short_peaks = protocol::encode_record(Opcode::PeaksMessage, peaks(7), 2);
  auto long_peaks = short_peaks;
  short_peaks.pop_back();
  long_peaks.push_back(0);
  h.send(short_peaks);
  h.send(long_peaks);
  // Well-formed messages that are not the stream's: a register read and a response.
  const std::vector<uint8_t> words(8, 0xAB);
  h.send(protocol::encode_datagram(static_cast<uint8_t>(Opcode::ReadRequest), {}, {}));
  h.send(protocol::encode_datagram(static_cast<uint8_t>(Opcode::ResponseMessage), {}, words));
  h.send_peaks(2, 11);
  h.send_heartbeat(3, 5);
  auto b1 = h.next_batch();
  auto b2 = h.next_batch();
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(kinds(*b1), "P10 P11 ");
  EXPECT_EQ(kinds(*b2), "H P0 ");
  auto r = h.receiver().generate_drops_report();
  EXPECT_EQ(r.peaks_received, 1u);
  EXPECT_EQ(r.peaks_udp_drops, 0u);
  EXPECT_TRUE(capture.contains("Dropping packet with opcode 0x0e: Invalid opcode: 0x0e"));
  EXPECT_TRUE(capture.contains(
      "Dropping packet with opcode 0x04: Packet too small: expected at least 13 bytes, got 3"));
  EXPECT_TRUE(
      capture.contains("Dropping packet with opcode 0x05: Payload size mismatch for "
                       "HeartbeatMessage: expected 280 bytes, got 279"));
  for (int got : {146, 148}) {
    EXPECT_TRUE(capture.contains(
        "Dropping packet with opcode 0x04: Payload size mismatch for PeaksMessage: expected 147 "
        "bytes, got " +
        std::to_string(got)));
  }
  // The response's warning is the sixth, past what the thinning lets through at once.
  EXPECT_TRUE(capture.contains("Dropping packet with opcode 0x01: not part of the stream"));
  EXPECT_EQ(r.malformed, 7u);
  EXPECT_EQ(r.suppressed_warnings, 1u);
}

// Junk is counted, not only logged: datagrams longer than the buffer are dropped as malformed,
// a CRC mismatch is counted and the block kept, and the warnings thinned away are totalled.
TEST(HalvexReceiver, JunkIsCountedAndThinnedWarningsTotalled) {
  testing::LogCapture capture;
  ReceiverHarness h;
  h.send_peaks(1, 10);
  std::vector<uint8_t> oversized(5000, 0);
  oversized[0] = static_cast<uint8_t>(Opcode::HeartbeatMessage);
  h.send(oversized);
  auto bad_crc = protocol::encode_record(Opcode::PeaksMessage, peaks(11), 2);
  bad_crc.back() ^= 0xFF;
  h.send(bad_crc);
  uint32_t noise = 12345;
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> junk(1 + i % 40);
    for (auto& b : junk) b = static_cast<uint8_t>((noise = noise * 1103515245u + 12345u) >> 24);
    junk[0] = 0x0e;  // no such opcode
    h.send(junk);
  }
  h.send_heartbeat(3, 5);
  std::string seen;
  for (int i = 0; i < 2; ++i) {
    auto b = h.next_batch();
    ASSERT_TRUE(b);
    seen += kinds(*b);
  }
  EXPECT_EQ(seen, "P10 P11 H P0 ");  // the block with the bad trailer kept
  auto r = h.wait_report([](const auto& d) { return d.malformed >= 301; });
  EXPECT_EQ(r.malformed, 301u);
  EXPECT_EQ(r.crc_mismatches, 1u);
  EXPECT_EQ(r.peaks_received, 1u);
  EXPECT_GT(r.suppressed_warnings, 250u);  // 5 admitted at once, the rest within a second
  EXPECT_TRUE(capture.contains("CRC mismatch in a datagram with opcode 0x04, sequence ID 2"));
  r.log_summary();
  EXPECT_TRUE(capture.contains("Malformed datagrams dropped: 301"));
  EXPECT_TRUE(capture.contains("Warnings suppressed by thinning: "));
}

// With receiver.accept_from, only the senders it lists are read; without it, datagrams from a
// host other than the sensor's are taken and counted.
TEST(HalvexReceiver, SendersAreCheckedAgainstTheAcceptedSources) {
  auto other_sender = [](uint16_t port) {
    return std::move(*net::UdpSender::unicast("127.0.0.2:0", fmt::format("127.0.0.1:{}", port)));
  };
  {
    config::ReceiverConfig config = loopback_config();
    config.accept_from = "127.0.0.1, 127.0.0.3";
    ReceiverHarness h(config);
    auto foreign = other_sender(h.port());
    for (uint16_t i = 0; i < 3; ++i) {
      auto d = protocol::encode_record(Opcode::PeaksMessage, peaks(50 + i), 100);
      ASSERT_TRUE(foreign.send(std::as_bytes(std::span(d))));
    }
    h.send_peaks(1, 10);
    h.send_heartbeat(2, 5);
    std::string seen;
    for (int i = 0; i < 2; ++i) {
      auto b = h.next_batch();
      ASSERT_TRUE(b);
      seen += kinds(*b);
    }
    EXPECT_EQ(seen, "P10 H P0 ");
    auto r = h.wait_report([](const auto& d) { return d.rejected_source >= 3; });
    EXPECT_EQ(r.rejected_source, 3u);
    EXPECT_EQ(r.unexpected_source, 0u);
    EXPECT_EQ(r.peaks_duplicates + r.peaks_udp_drops, 0u);  // never accounted
  }
  {
    // The sensor is known to be 127.0.0.2: the harness's sender (127.0.0.1) is unexpected.
    ReceiverHarness h(loopback_config(), 64, "127.0.0.2:1234");
    auto sensor = other_sender(h.port());
    auto d = protocol::encode_record(Opcode::PeaksMessage, peaks(20), 7);
    ASSERT_TRUE(sensor.send(std::as_bytes(std::span(d))));
    h.send_peaks(8, 21);
    h.send_heartbeat(2, 5);
    std::string seen;
    for (int i = 0; i < 2; ++i) {
      auto b = h.next_batch();
      ASSERT_TRUE(b);
      seen += kinds(*b);
    }
    EXPECT_EQ(seen, "P20 P21 H P0 ");
    auto r = h.receiver().generate_drops_report();
    EXPECT_EQ(r.unexpected_source, 2u);
    EXPECT_EQ(r.rejected_source, 0u);
  }
}

// A heartbeat far from the sequence in progress (forged, or damaged) does not reach the
// pipeline, so neither the frame index nor the sensor's settings follow it; a restarted sensor,
// whose counters start again from zero, is confirmed by its second heartbeat and taken, and its
// sequence numbers starting over are neither late nor duplicates.
TEST(HalvexReceiver, FarHeartbeatIsHeldBackAndARestartIsConfirmed) {
  testing::LogCapture capture;
  ReceiverHarness h;
  auto heartbeat_frames = [&](size_t n) {
    std::vector<uint64_t> frames;
    while (frames.size() < n) {
      auto b = h.next_batch();
      if (!b) break;
      for (const auto& m : *b) {
        if (auto* s = std::get_if<sensor::SensorStateRawV1>(&m)) {
          frames.push_back(s->heartbeat_frame_counter);
        }
      }
    }
    return frames;
  };
  for (uint16_t i = 0; i < 40; ++i) h.send_heartbeat(i, 100 + i);
  EXPECT_EQ(heartbeat_frames(40).back(), 139u);

  // A forged heartbeat, alone: held back, and the next real one goes on as before.
  auto forged = heartbeat(3470097450965529828ull);
  auto sdl = forged.sdl_readback();
  ASSERT_TRUE(sdl.set_hfov_deg(120.0f));
  forged.set_sdl_readback(sdl);
  h.send(protocol::encode_record(Opcode::HeartbeatMessage, forged, 61'000));
  h.send_heartbeat(40, 140);
  EXPECT_EQ(heartbeat_frames(1), std::vector<uint64_t>{140});

  // The sensor restarts: frame 0, then 1, with its sequence numbers from 0.
  h.send_heartbeat(0, 0);
  h.send_heartbeat(1, 1);
  h.send_heartbeat(2, 2);
  EXPECT_EQ(heartbeat_frames(2), (std::vector<uint64_t>{1, 2}));
  auto r = h.receiver().generate_drops_report();
  EXPECT_EQ(r.implausible_heartbeats, 2u);  // the forged one and the restart's first
  EXPECT_EQ(r.sensor_restarts, 1u);
  EXPECT_EQ(r.heartbeat_duplicates, 0u);
  EXPECT_EQ(r.heartbeat_udp_drops, 0u);
  EXPECT_EQ(r.heartbeat_received, 43u);  // all but the first and the forged one
  EXPECT_TRUE(capture.contains("Sensor restarted: heartbeat frame 140 -> 0 -> 1, confirmed"));
}

TEST(HeartbeatGate, TakesWhatFollowsHoldsTheRestUntilConfirmed) {
  using V = HeartbeatGate::Verdict;
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1);
  struct Step {
    uint64_t frame;
    uint8_t state;
    int ms;  // arrival, ms after t0
    V verdict;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"in order, a lost frame, a long silence",
       {{10, 7, 0, V::kAccept},
        {11, 7, 100, V::kAccept},
        {13, 7, 300, V::kAccept},
        {5000, 7, 10'000, V::kAccept}}},
      {"late by one right after, or a duplicate",
       {{10, 7, 0, V::kAccept},
        {12, 7, 100, V::kAccept},
        {11, 7, 101, V::kAccept},
        {12, 7, 102, V::kAccept}}},
      {"a frame behind, long after, is held",
       {{10, 7, 0, V::kAccept}, {9, 7, 500, V::kHold}, {11, 7, 600, V::kAccept}}},
      {"far ahead, alone",
       {{10, 7, 0, V::kAccept}, {1'000'000, 7, 100, V::kHold}, {11, 7, 110, V::kAccept}}},
      {"an unknown state byte, alone",
       {{10, 7, 0, V::kAccept}, {11, 200, 100, V::kHold}, {12, 7, 200, V::kAccept}}},
      {"two forged ones that do not agree",
       {{10, 7, 0, V::kAccept},
        {9'000'000, 7, 10, V::kHold},
        {77, 7, 20, V::kHold},
        {11, 7, 100, V::kAccept}}},
      {"restart confirmed",
       {{500, 7, 0, V::kAccept},
        {0, 5, 3000, V::kHold},
        {1, 5, 3100, V::kRestart},
        {2, 5, 3200, V::kAccept}}},
      {"restart whose state changes at once takes a third",
       {{500, 7, 0, V::kAccept},
        {0, 5, 3000, V::kHold},
        {1, 6, 3100, V::kHold},
        {2, 6, 3200, V::kRestart}}},
      {"a jump ahead confirmed",
       {{10, 7, 0, V::kAccept},
        {90'000, 7, 100, V::kHold},
        {90'001, 7, 200, V::kJump},
        {90'002, 7, 300, V::kAccept}}},
      {"an unknown state the sensor keeps",
       {{10, 7, 0, V::kAccept},
        {11, 200, 100, V::kHold},
        {12, 200, 200, V::kJump},
        {13, 200, 300, V::kAccept}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatGate gate;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i << ", frame " << st.frame);
      EXPECT_EQ(gate.decide({st.frame, st.state, 0, t0 + std::chrono::milliseconds(st.ms)}),
                st.verdict);
    }
  }
}

// A sender that restarts begins its sequence numbers anew: a jump it could not have sent in the
// time that passed is not a loss. A jump as large that took long enough is.
TEST(HalvexReceiver, SenderRestartIsNotCountedAsDropsButALongGapIs) {
  if (!orvane::testing::kernel_receive_timestamps()) {
    GTEST_SKIP() << orvane::testing::kNoKernelTimestamps;
  }
  testing::LogCapture capture;
  ReceiverHarness h;
  for (uint16_t seq = 30000; seq < 30010; ++seq) h.send_peaks(seq, 0);
  for (uint16_t seq = 0; seq < 10; ++seq) h.send_peaks(seq, 0);  // restarted at once
  h.wait_counted(19);
  auto r = h.receiver().generate_drops_report();
  EXPECT_EQ(r.peaks_received, 19u);
  EXPECT_EQ(r.peaks_udp_drops, 0u);
  EXPECT_TRUE(capture.contains("DSP sequence restarted: 30009 -> 0"));

  // 2,000 datagrams take the sensor at least 16 ms; 40 ms passed, so they were lost.
  std::this_thread::sleep_for(40ms);
  h.send_peaks(2010, 0);
  h.wait_counted(20);
  r = h.receiver().generate_drops_report();
  EXPECT_EQ(r.peaks_received, 20u);
  EXPECT_EQ(r.peaks_udp_drops, 2000u);
}

TEST(HalvexReceiver, FullChannelDropsWholeBatchesAndCountsThem) {
  testing::LogCapture capture;
  config::ReceiverConfig config = loopback_config();
  config.batch_size = 4;
  ReceiverHarness h(config, 1);
  for (uint16_t i = 0; i < 12; ++i) h.send_peaks(i, i);  // three batches; the channel holds one
  // The second batch is held for a while in case the consumer comes back; nobody reads, so it
  // is given up and counted, and the third is dropped too.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (h.receiver().generate_drops_report().backpressure_drops < 8 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  auto r = h.receiver().generate_drops_report();
  EXPECT_EQ(r.peaks_received, 11u);
  EXPECT_EQ(r.backpressure_drops, 8u);
  EXPECT_TRUE(capture.contains("Dropped 4 batch due to backpressure (total: 4)"));
  auto kept = h.next_batch();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kinds(*kept), "P0 P1 P2 P3 ");
}

// A consumer kept off the CPU for a few milliseconds loses nothing: the batch that met the full
// channel waits (the socket buffer keeps the rest) and goes through once there is room.
TEST(HalvexReceiver, ChannelFullForAFewMillisecondsLosesNothing) {
  config::ReceiverConfig config = loopback_config();
  config.batch_size = 4;
  ReceiverHarness h(config, 1);
  for (uint16_t i = 0; i < 16; ++i) h.send_peaks(i, i);  // four batches; the channel holds one
  h.wait_counted(4);
  std::this_thread::sleep_for(5ms);
  std::string got;
  for (int i = 0; i < 4; ++i) {
    auto batch = h.next_batch();
    ASSERT_TRUE(batch) << "batch " << i;
    got += kinds(*batch);
  }
  EXPECT_EQ(got, "P0 P1 P2 P3 P4 P5 P6 P7 P8 P9 P10 P11 P12 P13 P14 P15 ");
  auto r = h.receiver().generate_drops_report();
  EXPECT_EQ(r.peaks_received, 15u);
  EXPECT_EQ(r.backpressure_drops, 0u);
}

// The client runs its pipeline on the receiver's strand. Such a consumer runs only while the
// receiving task steps aside, so a burst far larger than the channel must still reach it whole:
// the task lets it empty the channel whenever a batch meets it full.
TEST(HalvexReceiver, AConsumerOnItsStrandGetsEveryBatchOfABurst) {
  config::ReceiverConfig config = loopback_config();
  config.batch_size = 4;
  asio::io_context io;
  auto strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  auto channel = std::make_shared<ReceiverChannel>(io.get_executor(), 2);
  auto receiver = std::move(*HalvexReceiver::create(config, false));
  ASSERT_TRUE(receiver->start_receiver_task(strand, channel));
  std::vector<uint16_t> ramps;  // the consumer's alone until io stops
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, batch] =
              co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          for (const auto& m : batch) ramps.push_back(std::get<PeaksMessage>(m).ramp_count());
        }
      },
      asio::detached);
  io.run_for(20ms);  // both tasks start and wait
  auto sender = net::UdpSender::unicast(
      "127.0.0.1:0", fmt::format("127.0.0.1:{}", receiver->local_endpoint()->port()));
  ASSERT_TRUE(sender);
  constexpr uint16_t kBurst = 2000;  // 500 batches through a channel of two
  for (uint16_t i = 0; i < kBurst; ++i) {
    auto datagram = protocol::encode_record(Opcode::PeaksMessage, peaks(i), i);
    ASSERT_TRUE(sender->send(std::as_bytes(std::span(datagram))));
  }
  for (int i = 0; i < 400 && ramps.size() < kBurst; ++i) io.run_for(5ms);
  ASSERT_EQ(ramps.size(), kBurst);
  for (uint16_t i = 0; i < kBurst; ++i) ASSERT_EQ(ramps[i], i);
  EXPECT_EQ(receiver->generate_drops_report().backpressure_drops, 0u);
  receiver.reset();
  channel->close();
  io.run_for(20ms);
}

TEST(HalvexReceiver, HostTimeStampsWhenConfigured) {
  config::ReceiverConfig config = loopback_config();
  config.use_msg_timestamp = false;
  config.batch_size = 2;
  ReceiverHarness h(config);
  auto before = std::chrono::system_clock::now();
  h.send_peaks(1, 10);
  h.send_heartbeat(1, 3);
  auto b1 = h.next_batch();
  auto b2 = h.next_batch();
  ASSERT_TRUE(b1 && b2);
  for (const auto* msg : {&(*b1)[0], &(*b2)[1]}) {
    auto stamp = std::get<PeaksMessage>(*msg).timestamp().to_systemtime();
    EXPECT_GE(stamp, before - 1s);
    EXPECT_LE(stamp, std::chrono::system_clock::now());
  }
}

TEST(HalvexReceiver, FirstHeartbeatBeyondTheSixteenBitRampCountWarns) {
  testing::LogCapture capture;
  ReceiverHarness h;
  // Half a frame per second: 121,760 peaks per frame, more than a 16-bit ramp count can number.
  h.send_heartbeat(0, 1, /*rate=*/1);
  ASSERT_TRUE(h.next_batch());
  EXPECT_EQ(capture.count("exceeds the 16-bit maximum 65535; flush-on-last-ramp is disabled"), 1u);
  h.send_heartbeat(1, 2, /*rate=*/1);  // the same again: not repeated
  ASSERT_TRUE(h.next_batch());
  EXPECT_EQ(capture.count("exceeds the 16-bit maximum 65535; flush-on-last-ramp is disabled"), 1u);
}

// Reads that fail for a moment are retried and counted; any other read error ends the receiver:
// kept as its failure, logged with its chain, and the channel closes so the pipeline ends too.
TEST(HalvexReceiver, TransientReadErrorsAreRetriedAnyOtherEndsTheReceiver) {
  testing::LogCapture capture;
  ReceiverHarness h;
  inject_receive_errors({EINTR, ENOBUFS, ENOMEM});
  h.send_peaks(1, 10);  // sets the stream's reference
  h.send_peaks(2, 11);  // counted
  h.wait_counted(1);
  EXPECT_EQ(h.receiver().generate_drops_report().transient_receive_errors, 3u);
  EXPECT_FALSE(h.receiver().failure());
  EXPECT_TRUE(h.channel().is_open());
  EXPECT_TRUE(capture.contains("Receive failed for a moment, retrying: receive failed:"));

  inject_receive_errors({ECONNREFUSED});
  h.send_peaks(3, 12);  // wakes the receiver, whose next read fails
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (h.channel().is_open() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(h.channel().is_open());
  auto failure = h.receiver().failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->chain(),
            fmt::format("the sensor stream receiver on 127.0.0.1:0 stopped: receive failed: {} "
                        "(os error {})",
                        std::strerror(ECONNREFUSED), ECONNREFUSED));
  EXPECT_TRUE(capture.contains(failure->chain()));
}

TEST(HalvexReceiver, EndsWhenTheChannelClosesAndSummarisesOnDrop) {
  testing::LogCapture capture;
  {
    config::ReceiverConfig config = loopback_config();
    config.batch_size = 2;
    ReceiverHarness h(config);
    h.channel().close();
    h.send_peaks(1, 10);
    h.send_peaks(2, 11);
    h.send_peaks(4, 12);
    h.wait_counted(2);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(
        capture.contains("Downstream channel closed while sending batch - shutting down receiver"));
    EXPECT_TRUE(capture.contains("Receiver loop exiting cleanly due to downstream disconnect"));
  }
  for (const char* line :
       {"HalvexReceiver shutting down", "Total received DSP messages: 1",
        "Total received Heartbeat messages: 0", "No backpressure drops", "No DSP UDP drops",
        "No DSP duplicates", "No Heartbeat UDP drops", "No Heartbeat duplicates"}) {
    EXPECT_TRUE(capture.contains(line)) << line;
  }
}

TEST(HalvexReceiver, ReceiveLoopDoesNotAllocatePerDatagram) {
  // The runtime runs on this thread so that the thread-local allocation counter sees the loop.
  asio::io_context io;
  auto channel = std::make_shared<ReceiverChannel>(io.get_executor(), 100);
  auto receiver = std::move(*HalvexReceiver::create(loopback_config(), false));
  ASSERT_TRUE(receiver->start_receiver_task(io.get_executor(), channel));
  io.run_for(20ms);  // the task starts and waits
  auto sender = net::UdpSender::unicast(
      "127.0.0.1:0", fmt::format("127.0.0.1:{}", receiver->local_endpoint()->port()));
  ASSERT_TRUE(sender);
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint16_t i = 0; i < 320; ++i) {
    datagrams.push_back(protocol::encode_record(Opcode::PeaksMessage, peaks(i), i));
  }
  // Half one by one, half as runs of equal-sized datagrams the kernel may hand over whole.
  for (size_t i = 0; i < 160; ++i) {
    ASSERT_TRUE(sender->send(std::as_bytes(std::span(datagrams[i]))));
  }
  auto runs = sim::UdpSocket::bind(*sim::parse_endpoint("127.0.0.1:0"));
  ASSERT_TRUE(runs);
  std::vector<std::span<const uint8_t>> rest(datagrams.begin() + 160, datagrams.end());
  ASSERT_EQ(runs->send_batch(rest, *sim::parse_endpoint(fmt::format(
                                       "127.0.0.1:{}", receiver->local_endpoint()->port()))),
            rest.size());
  size_t allocations = 0;
  {
    testing::AllocationCounter counter;
    for (int i = 0; i < 50 && receiver->generate_drops_report().peaks_received < 319; ++i) {
      io.run_for(5ms);
    }
    allocations = counter.count();
  }
  EXPECT_EQ(receiver->generate_drops_report().peaks_received, 319u);
  // Ten batches of 32 left for the channel, one new batch vector each, and a few wake-ups of
  // the loop; nothing per datagram.
  EXPECT_GE(allocations, 10u);
  EXPECT_LE(allocations, 32u);
  receiver.reset();
  io.run_for(20ms);
}

// With a consumer that hands every batch back, as the pipeline task does, the receiver takes
// each new batch from the spares: once the first batches are in circulation a steady stream
// allocates no batch (the spares count every batch they could not serve). A consumer that falls
// behind makes the receiver drop whole batches, and those go back to the spares too.
TEST(HalvexReceiver, RecycledBatchesKeepASteadyStreamFromAllocating) {
  // Receiver and consumer run on this thread so that the thread-local counter sees both.
  asio::io_context io;
  auto channel = std::make_shared<ReceiverChannel>(io.get_executor(), 10);
  auto receiver = std::move(*HalvexReceiver::create(loopback_config(), false));
  ASSERT_TRUE(receiver->start_receiver_task(io.get_executor(), channel));
  bool consuming = true;
  uint64_t consumed = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, batch] =
              co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          consumed += batch.size();
          recycle_batch(std::move(batch));
          if (!consuming) co_return;
        }
      },
      asio::detached);
  io.run_for(20ms);
  auto stream = sim::UdpSocket::bind(*sim::parse_endpoint("127.0.0.1:0"));
  ASSERT_TRUE(stream);
  const auto to =
      *sim::parse_endpoint(fmt::format("127.0.0.1:{}", receiver->local_endpoint()->port()));
  uint16_t seq = 0;
  // 640 peaks datagrams (20 batches), sent as runs; the receiver reads them in bursts.
  auto send_round = [&] {
    std::vector<std::vector<uint8_t>> datagrams;
    for (int i = 0; i < 640; ++i, ++seq) {
      datagrams.push_back(protocol::encode_record(Opcode::PeaksMessage, peaks(seq), seq));
    }
    std::vector<std::span<const uint8_t>> spans(datagrams.begin(), datagrams.end());
    ASSERT_EQ(stream->send_batch(spans, to), spans.size());
  };
  auto run_until_received = [&](uint64_t n) {
    for (int i = 0; i < 200 && receiver->generate_drops_report().peaks_received + 1 < n; ++i) {
      io.run_for(5ms);
    }
    io.run_for(10ms);  // the last batches reach the consumer
  };
  send_round();
  run_until_received(seq);  // the first batches are allocated and start circulating
  ASSERT_EQ(receiver->generate_drops_report().peaks_received + 1, seq);

  const BatchSpareStats before = batch_spare_stats();
  size_t allocations = 0;
  for (int round = 0; round < 3; ++round) {
    send_round();
    testing::AllocationCounter counter;
    run_until_received(seq);
    allocations += counter.count();
  }
  const BatchSpareStats after = batch_spare_stats();
  EXPECT_EQ(receiver->generate_drops_report().peaks_received + 1, seq);
  EXPECT_EQ(consumed, seq);
  EXPECT_EQ(after.allocated, before.allocated) << "a batch was allocated at steady state";
  EXPECT_GE(after.reused - before.reused, 60u);  // every batch of the three rounds
  // Nothing per datagram. What allocates is Asio's executor machinery on some wake-ups of the
  // two tasks (a strand inside any_io_executor is copied to the heap when queried), about five
  // per batch handed over here, where the consumer wakes for every batch.
  EXPECT_LT(allocations, 3 * 640 / 4) << "allocations for 1,920 datagrams";

  // The consumer stops: batches meet a full channel and are dropped whole, and each dropped
  // batch goes back to the spares instead of being freed.
  consuming = false;
  io.run_for(10ms);
  send_round();
  send_round();
  run_until_received(seq);
  const BatchSpareStats dropped = batch_spare_stats();
  const uint64_t dropped_batches = receiver->generate_drops_report().backpressure_drops / 32;
  EXPECT_GT(dropped_batches, 0u);
  EXPECT_GE(dropped.returned - after.returned, dropped_batches);
  EXPECT_LE(dropped.allocated - after.allocated, 14u) << "at most the channel's batches are new";
  receiver.reset();
  channel->close();
  io.run_for(20ms);
}

TEST(HalvexReceiverDropsReport, SummaryWithLosses) {
  testing::LogCapture capture;
  HalvexReceiverDropsReport r{90, 10, 2, 32, 9, 1, 1, 0.1f, 0.1f};
  r.log_summary();
  for (const char* line :
       {"Dropped (backpressure): 32", "DSP dropped (UDP): 10 / 100 [10.000000000%]",
        "DSP duplicates: 2", "Heartbeat dropped (UDP): 1 / 10 [10.000000000%]",
        "Heartbeat duplicates: 1"}) {
    EXPECT_TRUE(capture.contains(line)) << line;
  }
}

}  // namespace
}  // namespace orvane::pipeline
