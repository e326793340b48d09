// The SDL manager's confirmation protocol and the command validation.
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_fpga.h"
#include "protocol/packet.h"
#include "sensor/sdl_manager.h"
#include "support/log_capture.h"
#include "support/sensor_runtime.h"

namespace orvane::sensor {
namespace {

using namespace std::chrono_literals;
using protocol::SdlCommand;
using protocol::SdlState;
using testing::LogCapture;
using Clock = std::chrono::steady_clock;

// Drives the SDL manager with hand-made heartbeats and checks what it sends and reports. A send
// makes a command pending, and later poll calls judge it by the heartbeat's status byte, settings
// readback and counter, which leads to waiting, a resend, a follow-up command or a final status.
// The harness supplies a recording sender and a manual clock, so retries and timeouts run without
// a network or real delays. A table then checks the validation rules on raw field values, and the
// last test sends one command through the real register I/O actor.
SdlCommand command(SdlState state, float fps = 10.0f, float hfov = 45.0f) {
  SdlCommand c;
  EXPECT_TRUE(c.configure(state, protocol::SdlRampLength::V16_384us, fps, hfov, 0.0f, 6.0f));
  return c;
}

// A heartbeat state: the sensor's status byte, its readback (the first 8 bytes of `shows`) and
// the heartbeat counter.
SensorStateRawV1 heartbeat(uint8_t status, const SdlCommand& shows, uint64_t counter) {
  // Byte 0 holds the status, so the 8 readback bytes land in bytes 1 to 8. A test picks status,
  // readback and counter independently, for example a status of 3 with settings that differ from
  // the pending command.
  SensorStateRawV1 s;
  s.sdl.bytes[0] = status;
  std::copy(shows.bytes.begin(), shows.bytes.begin() + 8, s.sdl.bytes.begin() + 1);
  s.heartbeat_frame_counter = counter;
  return s;
}

// Records what the manager sends; can be told to refuse.
struct Harness {
  // Both callbacks capture this, so they read the current refuse and now on each call, and a
  // harness must stay where it was constructed.
  explicit Harness(uint8_t max_retries = 5, Clock::duration timeout = 5s)
      : manager(
            [this](std::vector<uint8_t> d) -> Result<void> {
              // Refusing before the push keeps refused datagrams out of sent, so its size counts
              // accepted sends only.
              if (refuse) return fail("register-io request queue full");
              sent.push_back(std::move(d));
              return {};
            },
            timeout, max_retries, [this] { return now; }) {}

  // The command bytes of the i-th datagram sent.
  SdlCommand sent_command(size_t i) const {
    auto p = protocol::HalvexUdpPacket::parse(sent.at(i));
    EXPECT_TRUE(p);
    // std::get throws if the datagram parsed as another kind of packet, so this also checks that
    // an SDL command was sent.
    return std::get<SdlCommand>(p->payload);
  }
  uint16_t sent_sequence(size_t i) const {
    return protocol::HalvexUdpPacket::parse(sent.at(i))->header.sequence_id;
  }

  // Time moves only when a test adds to it, which lets the timeout test hit its limit to the
  // millisecond.
  Clock::time_point now{};
  bool refuse = false;
  std::vector<std::vector<uint8_t>> sent;
  // Declared last so that the members its callbacks use are initialized before it and destroyed
  // after it.
  SdlManager manager;
};

TEST(SdlDatagram, CarriesTheCommandWithTheSdlHeader) {
  SdlCommand c = command(SdlState::Idle);
  // The two bytes of 0x1234 differ, so builder and parser must agree on their order for the header
  // check below to pass.
  auto d = build_sdl_datagram(c, 0x1234);
  ASSERT_EQ(d.size(), 22u);
  auto p = protocol::HalvexUdpPacket::parse(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->opcode, 6);
  EXPECT_EQ(p->header, (protocol::PacketHeader{0x1234, 0, 8, 1, 0, 9}));
  EXPECT_EQ(std::get<SdlCommand>(p->payload), c);
}

TEST(SdlManager, ConfirmsACommandFromItsHeartbeats) {
  LogCapture logs;
  Harness h;
  SdlCommand idle = command(SdlState::Idle);
  // With nothing pending, even a status of 3 with a matching readback yields Idle, not Applied.
  EXPECT_EQ(h.manager.poll(heartbeat(3, idle, 10)), SdlStatus::Idle);

  // The 10 is the heartbeat counter at the time of sending. Only a heartbeat with a higher counter
  // can say something about this command.
  EXPECT_EQ(h.manager.send(idle, 10), SdlStatus::Pending);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent_command(0), idle);
  EXPECT_EQ(h.sent_sequence(0), 0);
  EXPECT_TRUE(logs.contains("SDL command sent: SdlCommand { req_state: Idle"));

  // A second command while one is pending is refused and not sent.
  EXPECT_EQ(h.manager.send(command(SdlState::Standby), 10), SdlStatus::PreviousCommandPending);
  EXPECT_TRUE(logs.contains("SDL send rejected: command already pending confirmation"));
  // The same heartbeat again, then a heartbeat of a sensor still processing: no resend.
  EXPECT_EQ(h.manager.poll(heartbeat(0, idle, 10)), SdlStatus::Pending);
  // Status 1 means wait: a new counter with this status uses up no retry, unlike status 0 in the
  // retry tests.
  EXPECT_EQ(h.manager.poll(heartbeat(1, idle, 11)), SdlStatus::Pending);
  EXPECT_EQ(h.manager.poll(heartbeat(1, idle, 11)), SdlStatus::Pending);
  EXPECT_EQ(h.sent.size(), 1u);

  EXPECT_EQ(h.manager.poll(heartbeat(3, idle, 12)), SdlStatus::Applied);
  EXPECT_FALSE(h.manager.has_pending());
  // Applied is reported once. The confirming poll clears the pending command, so an identical
  // later heartbeat finds nothing to confirm.
  EXPECT_EQ(h.manager.poll(heartbeat(3, idle, 13)), SdlStatus::Idle);
  EXPECT_TRUE(logs.contains("SDL roundtrip confirmed:  sent: SdlCommand {"));
  EXPECT_TRUE(logs.contains("received: SdlDeviceState { state: Idle"));
}

TEST(SdlManager, PointCloudIsSentAsIdleThenPointCloud) {
  LogCapture logs;
  Harness h;
  SdlCommand pc = command(SdlState::PointCloud, 12.5f, 90.0f);
  // Copied from the PointCloud command so that only the requested state differs; the Idle step
  // must already carry the same 12.5 fps and 90 degree settings.
  SdlCommand idle = pc;
  ASSERT_TRUE(idle.set_req_state(SdlState::Idle));

  EXPECT_EQ(h.manager.send_orchestrated(pc, 100), SdlStatus::Pending);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent_command(0), idle);
  // Idle confirmed: PointCloud goes out at once and becomes the pending command.
  EXPECT_EQ(h.manager.poll(heartbeat(3, idle, 101)), SdlStatus::Pending);
  // The follow-up is sent from inside poll, with no further call by the owner. That poll returns
  // Pending because the confirmed Idle is only the first half of the request.
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent_command(1), pc);
  EXPECT_EQ(h.sent_sequence(1), 1);
  EXPECT_TRUE(
      logs.contains("SDL command applied; sending follow-up: SdlCommand { req_state: "
                    "PointCloud"));
  // The Idle readback no longer confirms anything; PointCloud does.
  EXPECT_EQ(h.manager.poll(heartbeat(1, pc, 102)), SdlStatus::Pending);
  EXPECT_EQ(h.manager.poll(heartbeat(3, pc, 103)), SdlStatus::Applied);
  EXPECT_EQ(h.sent.size(), 2u);
}

TEST(SdlManager, RefusesStatesTheHostMayNotRequest) {
  Harness h;
  for (uint8_t state : std::initializer_list<uint8_t>{0, 1, 2, 3, 9, 15, 16, 200}) {
    SCOPED_TRACE(int{state});
    SdlCommand c = command(SdlState::Idle);
    // Overwrites only the state byte of an otherwise valid command, so the refusal can come from
    // nothing but the state.
    c.set_req_state_byte(state);
    EXPECT_EQ(h.manager.send_orchestrated(c, 1), SdlStatus::InvalidParameter);
  }
  // Refusal comes before the sender is called and before anything becomes pending, so a later
  // valid command is not blocked.
  EXPECT_TRUE(h.sent.empty());
  EXPECT_FALSE(h.manager.has_pending());
}

TEST(SdlManager, UnconfirmedHeartbeatsResendUpToMaxRetries) {
  LogCapture logs;
  Harness h(/*max_retries=*/5);
  SdlCommand want = command(SdlState::Idle, 10.0f, 45.0f);
  SdlCommand other = command(SdlState::Idle, 10.0f, 60.0f);
  ASSERT_EQ(h.manager.send(want, 0), SdlStatus::Pending);
  // Applied, but with other settings; and a status that says nothing (0).
  for (uint64_t c = 1; c <= 5; ++c) {
    EXPECT_EQ(h.manager.poll(heartbeat(c % 2 ? 3 : 0, other, c)), SdlStatus::Pending) << c;
  }
  // One original plus five resends. Odd counters brought status 3 with a 60 degree readback
  // against the 45 requested, even ones status 0, and both cost a retry.
  EXPECT_EQ(h.sent.size(), 6u);
  for (size_t i = 0; i < h.sent.size(); ++i) {
    EXPECT_EQ(h.sent_command(i), want);
    // A resend is a new datagram with the next sequence number, here 0 to 5, around unchanged
    // command bytes.
    EXPECT_EQ(h.sent_sequence(i), i);
  }
  EXPECT_TRUE(logs.contains("SDL retry 5/5: resending SdlCommand {"));
  // The sixth unconfirmed heartbeat finds all five retries used, so the command is given up
  // without a seventh datagram.
  EXPECT_EQ(h.manager.poll(heartbeat(3, other, 6)), SdlStatus::MaxRetriesExceeded);
  EXPECT_EQ(h.sent.size(), 6u);
  EXPECT_FALSE(h.manager.has_pending());
  EXPECT_TRUE(logs.contains("SDL roundtrip failed after 5 retries:  sent: SdlCommand {"));
}

TEST(SdlManager, RejectionsAreRetriedAtMostTwice) {
  struct Case {
    uint8_t status_byte;
    SdlStatus status;
  };
  const Case cases[] = {
      {2, SdlStatus::ValidMessageParsed}, {4, SdlStatus::BadFovCenterCombo},
      {5, SdlStatus::InvalidParameter},   {6, SdlStatus::InvalidStateTransition},
      {7, SdlStatus::MissingCalibration}, {8, SdlStatus::UnableToCalibrate},
      {14, SdlStatus::ParseError},        {15, SdlStatus::ApplicationError},
  };
  SdlCommand c = command(SdlState::WarmUp);
  for (const auto& k : cases) {
    for (uint8_t max_retries : {uint8_t{5}, uint8_t{1}, uint8_t{0}}) {
      SCOPED_TRACE(fmt::format("status {} max_retries {}", k.status_byte, max_retries));
      Harness h(max_retries);
      ASSERT_EQ(h.manager.send(c, 0), SdlStatus::Pending);
      // Rejections have their own limit of two resends, and max_retries can only lower it: 5 gives
      // 2, 1 gives 1 and 0 gives 0.
      const uint64_t resends = std::min<uint64_t>(max_retries, 2);
      for (uint64_t i = 1; i <= resends; ++i) {
        EXPECT_EQ(h.manager.poll(heartbeat(k.status_byte, c, i)), SdlStatus::Pending);
      }
      // The final result is the sensor's own rejection, not MaxRetriesExceeded, even when
      // max_retries is what stopped the resends. The readback matches the command throughout,
      // which does not help without status 3.
      EXPECT_EQ(h.manager.poll(heartbeat(k.status_byte, c, resends + 1)), k.status);
      EXPECT_EQ(h.sent.size(), 1 + resends);
      EXPECT_FALSE(h.manager.has_pending());
    }
  }
}

TEST(SdlManager, TimeoutCountsFromTheFirstSend) {
  LogCapture logs;
  Harness h(/*max_retries=*/5, /*timeout=*/10s);
  SdlCommand c = command(SdlState::Standby);
  ASSERT_EQ(h.manager.send(c, 0), SdlStatus::Pending);
  h.now += 3s;
  EXPECT_EQ(h.manager.poll(heartbeat(0, c, 1)), SdlStatus::Pending);  // resend 1
  h.now += 3s;
  EXPECT_EQ(h.manager.poll(heartbeat(0, c, 2)), SdlStatus::Pending);  // resend 2
  EXPECT_EQ(h.sent.size(), 3u);
  h.now += 3999ms;  // 9.999 s after the first send
  // Counter 2 was already seen, so this poll resends nothing, yet the clock is still checked on
  // it.
  EXPECT_EQ(h.manager.poll(heartbeat(0, c, 2)), SdlStatus::Pending);
  h.now += 1ms;
  // Exactly 10 s after the first send but only 4 s after the last resend, so resends do not
  // restart the timer. The limit itself counts as expired.
  EXPECT_EQ(h.manager.poll(heartbeat(3, c, 3)), SdlStatus::Timeout);  // even a confirmation
  EXPECT_FALSE(h.manager.has_pending());
}

TEST(SdlManager, HeartbeatCounterGoingBackwardsIsAStreamReset) {
  Harness h;
  SdlCommand c = command(SdlState::Idle);
  ASSERT_EQ(h.manager.send(c, 50), SdlStatus::Pending);
  EXPECT_EQ(h.manager.poll(heartbeat(1, c, 51)), SdlStatus::Pending);
  // The counter drops from 51 to 7. The reset is judged before the status and readback, which
  // would otherwise have confirmed the command.
  EXPECT_EQ(h.manager.poll(heartbeat(3, c, 7)), SdlStatus::StreamReset);
  EXPECT_FALSE(h.manager.has_pending());
}

TEST(SdlManager, RawSendFailures) {
  LogCapture logs;
  Harness h;
  SdlCommand c = command(SdlState::Idle);
  h.refuse = true;
  EXPECT_EQ(h.manager.send(c, 0), SdlStatus::SendFailed);
  EXPECT_FALSE(h.manager.has_pending());
  EXPECT_EQ(h.manager.sequence(), 0);  // a refused datagram does not use a number
  EXPECT_TRUE(logs.contains("SDL send failed: register-io request queue full"));

  // A failed resend keeps the command pending; the next heartbeat resends again.
  h.refuse = false;
  ASSERT_EQ(h.manager.send(c, 0), SdlStatus::Pending);
  h.refuse = true;
  EXPECT_EQ(h.manager.poll(heartbeat(0, c, 1)), SdlStatus::Pending);
  EXPECT_TRUE(logs.contains("SDL retry 1: send failed: register-io request queue full"));
  h.refuse = false;
  EXPECT_EQ(h.manager.poll(heartbeat(0, c, 2)), SdlStatus::Pending);
  EXPECT_EQ(h.manager.poll(heartbeat(3, c, 3)), SdlStatus::Applied);
  // The original and the second resend. The refused resend in between took no sequence number, so
  // the successful one carries 1.
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent_sequence(1), 1);
}

TEST(SdlValidation, FirmwareRules) {
  struct Case {
    const char* name;
    // In half frames per second: 20 is 10 fps and 41 is 20.5 fps. The value 170 is the linescan
    // sentinel, not a rate.
    uint8_t frame_rate;
    // In tenths of a degree, as is center: 1001 is 100.1 degrees and -125 is -12.5.
    uint16_t hfov;
    int16_t center;
    uint8_t ramp_length;
    SdlStatus status;  // Idle: valid
    // Text the log line must contain, in some cases only part of the message; null for valid
    // cases, where no log line is expected.
    const char* message;
  };
  const Case cases[] = {
      {"20 fps at the cap", 40, 1000, 0, 2, SdlStatus::Idle, nullptr},
      {"20 fps over the cap", 40, 1001, 0, 2, SdlStatus::FovFpsError,
       "SDL validation failed: hfov 100.1 deg exceeds the 100 deg cap at 20 fps"},
      {"10 fps at 120", 20, 1200, 0, 2, SdlStatus::Idle, nullptr},
      {"10 fps over 120", 20, 1201, 0, 2, SdlStatus::FovFpsError,
       "SDL validation failed: hfov 120.1 deg exceeds the 120 deg cap at 10 fps"},
      {"12 fps cap 118", 24, 1181, 0, 2, SdlStatus::FovFpsError,
       "exceeds the 118 deg cap at 12 fps"},
      {"15 fps cap 111", 30, 1110, 0, 2, SdlStatus::Idle, nullptr},
      {"1 fps", 2, 450, 0, 2, SdlStatus::Idle, nullptr},
      {"0.5 fps", 1, 450, 0, 2, SdlStatus::InvalidParameter,
       "SDL validation failed: frame rate 0.5 fps out of supported range [1, 20]"},
      {"20.5 fps", 41, 450, 0, 2, SdlStatus::InvalidParameter,
       "SDL validation failed: frame rate 20.5 fps out of supported range [1, 20]"},
      {"linescan", 170, 0, 0, 2, SdlStatus::Idle, nullptr},
      {"hfov 0 without the sentinel", 20, 0, 0, 2, SdlStatus::InvalidParameter,
       "SDL validation failed: hfov and the linescan frame-rate sentinel (170) must agree (both "
       "for linescan, neither for swept); got hfov 0 deg, req_frame_rate 20"},
      {"sentinel with a swept hfov", 170, 450, 0, 2, SdlStatus::InvalidParameter,
       "got hfov 45 deg, req_frame_rate 170"},
      {"centre in swept mode", 20, 450, 50, 2, SdlStatus::InvalidParameter,
       "SDL validation failed: hfov_center 5 deg requires hfov == 0 (static-line mode), got hfov "
       "45 deg"},
      {"centre in linescan", 170, 0, -125, 2, SdlStatus::InvalidParameter,
       "SDL validation failed: linescan beam steering (hfov_center -12.5 deg) is temporarily "
       "unsupported by firmware (MCU v2.5.0 / FPGA v1.3.3); use a 0° center"},
      {"8 us ramps", 20, 450, 0, 1, SdlStatus::InvalidParameter,
       "SDL validation failed: ramp_length must be V16_384us, got Some(V8_192us)"},
      {"unknown ramp", 20, 450, 0, 0, SdlStatus::InvalidParameter, "got Some(Unknown)"},
      {"undefined ramp byte", 20, 450, 0, 7, SdlStatus::InvalidParameter,
       "ramp_length must be V16_384us, got None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created per case, so the line counts below cover this command alone.
    LogCapture logs;
    SdlCommand cmd;
    // The raw setters let values such as ramp byte 7 reach the validator. The requested state
    // stays at its default, and the valid cases pass with it.
    cmd.set_req_frame_rate(c.frame_rate);
    cmd.set_req_hfov(c.hfov);
    cmd.set_req_hfov_center(c.center);
    cmd.set_req_ramp_length(c.ramp_length);
    auto r = validate_sdl_command(cmd);
    if (c.status == SdlStatus::Idle) {
      EXPECT_TRUE(r);
      EXPECT_TRUE(logs.lines().empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.status);
      ASSERT_EQ(logs.lines().size(), 1u);
      EXPECT_NE(logs.lines()[0].find("halvex_sdl::sdl_validation: "), std::string::npos);
      EXPECT_TRUE(logs.contains(c.message)) << logs.lines()[0];
    }
  }
}

TEST(SdlManager, SendsThroughTheRegisterIoActor) {
  testing::FakeFpga fpga;
  testing::TestRuntime rt;
  auto [io, task] = spawn_on(rt.executor(), "127.0.0.1:0", fpga.address());
  auto manager = SdlManager::with_register_io(io, 5.0f, 5);
  EXPECT_EQ(manager.timeout(), 5s);
  SdlCommand c = command(SdlState::Standby);
  EXPECT_EQ(manager.send(c, 0), SdlStatus::Pending);
  // Pending only means the actor accepted the datagram; it is sent on the runtime's side, so the
  // test must wait for its arrival before reading it.
  ASSERT_TRUE(fpga.wait_for(1));
  EXPECT_EQ(fpga.received().front().bytes, build_sdl_datagram(c, 0));
  // The handle io is still alive here, so the actor would not stop by itself and the join would
  // time out.
  task.abort();
  EXPECT_TRUE(task.join(2s));
}

}  // namespace
}  // namespace orvane::sensor
