// UDP receiver and sender, C++ and C faces, on loopback only: unicast on 127.0.0.1 and
// multicast groups 239.255.91.x joined and sent on interface 127.0.0.1. Every socket binds
// port 0 (or the port another socket of the same test got), so tests can run in parallel.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "capi/udp_c.h"
#include "net/datagram_batch.h"
#include "net/udp_receiver.h"
#include "net/udp_sender.h"
#include "orvane/orvane.h"
#include "support/log_capture.h"
#include "support/socket_options.h"

namespace orvane::net {
namespace {

using namespace std::chrono_literals;

// received_ttl hands count() straight to poll, which takes milliseconds, so the unit of this
// constant has to stay milliseconds.
constexpr auto kWait = 2000ms;  // generous: the machine is shared

// Copies the text, so the result outlives the argument. No terminator is added, and an empty text
// gives an empty vector, which is sent as an empty datagram.
std::vector<std::byte> bytes_of(std::string_view text) {
  auto view = std::as_bytes(std::span(text));
  return {view.begin(), view.end()};
}

// The length comes from the span, so zero bytes inside a datagram are kept and show up in a failed
// comparison.
std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A pattern in which every position and length shows: byte i is (i * 7 + i / 256) mod 256.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The second term keeps the pattern from repeating every 256 bytes: 256 * 7 is 0 mod 256, so
  // without it byte 256 would equal byte 0. With it byte 0 is 0 and byte 256 is 1, and data
  // shifted by 256 bytes no longer compares equal.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return v;
}

// Brings receiver and sender results to one type so that a single table can hold both. A socket
// that was created after all dies with the parameter, while an error is moved on with its message
// and causes.
template <typename T>
Result<void> drop_value(Result<T> r) {
  if (r) return {};
  return fail(std::move(r.error()));
}

// Reads back the port the kernel picked for a bind to port 0.
uint16_t port_of(const UdpReceiver& r) { return r.local_endpoint().value().port(); }

std::string loopback(uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

size_t open_fd_count() {
  size_t n = 0;
  // The directory stream holds a descriptor of its own, which is counted too. The result is
  // therefore one too high, but by the same amount on each call, so two counts can be compared.
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return n;
}

// Runs a coroutine on a fresh io_context for at most a few seconds; true when it finished.
bool run_async(const std::function<asio::awaitable<void>()>& body) {
  // The context is local, so it is gone when this function returns. A socket converted to its
  // executor would outlive it; the async round trip test therefore runs a context of its own.
  asio::io_context io;
  bool done = false;
  // A lambda coroutine reads its captures through the lambda object, not from its frame. That
  // object lives in the caller's function, which outlasts run_for below. An exception is rethrown
  // out of run_for and so reaches the test.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  // Returns early once no work is left. The limit only matters for a coroutine that hangs, in
  // which case done is still false.
  io.run_for(5s);
  return done;
}

// ---- Unicast -------------------------------------------------------------------------------

TEST(UdpUnicast, SyncRoundTripAndBatchDrain) {
  auto receiver = UdpReceiver::unicast("127.0.0.1:0");
  ASSERT_TRUE(receiver) << receiver.error().chain();
  // Where the system refuses kernel receive times (qemu-user 7.2) enabling them fails and the
  // datagrams carry none.
  const bool stamps = orvane::testing::kernel_receive_timestamps();
  EXPECT_EQ(receiver->enable_kernel_timestamps().has_value(), stamps);
  auto sender = UdpSender::unicast("127.0.0.1:0", loopback(port_of(*receiver)));
  ASSERT_TRUE(sender) << sender.error().chain();
  EXPECT_FALSE(sender->is_multicast());

  // Taken before the first send, so that each kernel receive time must lie between this moment and
  // the batch's own receive time.
  auto before = std::chrono::system_clock::now();
  // The lengths are 5, 15, 0 and 26 bytes: one to be cut by a small buffer, one that just fits a
  // 16-byte slot, one empty and one too long for a slot.
  for (std::string_view d : {"first", "second datagram", "", "third, too long for a slot"}) {
    auto sent = sender->send(bytes_of(d));
    ASSERT_TRUE(sent) << sent.error().chain();
    EXPECT_EQ(*sent, d.size());
  }

  // One by one, cut to the caller's buffer.
  ASSERT_TRUE(receiver->wait_readable(kWait).value());
  std::array<std::byte, 3> small{};
  // A read consumes the whole datagram even when the buffer is shorter. The "st" left over from
  // "first" is dropped, and the batch below starts at the second datagram.
  ASSERT_EQ(receiver->receive(small).value(), 3u);
  EXPECT_EQ(text_of(small), "fir");

  // The rest in one system call, into slots of 16 bytes.
  DatagramBatch batch(8, 16);
  ASSERT_EQ(receiver->try_receive_batch(batch).value(), 3u);
  EXPECT_EQ(text_of(batch.data(0)), "second datagram");
  EXPECT_FALSE(batch.truncated(0));
  // An empty datagram takes a slot like the others, which is why the batch holds 3 entries and not
  // 2.
  EXPECT_EQ(batch.data(1).size(), 0u);
  EXPECT_EQ(text_of(batch.data(2)), "third, too long ");
  EXPECT_TRUE(batch.truncated(2));
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(batch.source(i), sender->local_endpoint().value());
    auto stamp = batch.kernel_time(i);
    ASSERT_EQ(stamp.has_value(), stamps);
    if (!stamps) continue;
    // Allows a stamp up to 1 ms earlier than the time read before sending.
    EXPECT_GE(*stamp + 1ms, before);
    EXPECT_LE(*stamp, batch.received_wall());
  }
  // Drained: the next call returns at once with nothing.
  EXPECT_EQ(receiver->try_receive_batch(batch).value(), 0u);
  EXPECT_TRUE(batch.empty());
}

TEST(UdpUnicast, SendToClosedPortSucceedsTwice) {
  uint16_t closed_port;
  {
    auto probe = UdpReceiver::unicast("127.0.0.1:0");
    ASSERT_TRUE(probe);
    // The probe exists only to learn a port number. It closes at the end of this block, so nothing
    // of this test listens there when the sender starts.
    closed_port = port_of(*probe);
  }
  auto sender = UdpSender::unicast("127.0.0.1:0", loopback(closed_port));
  ASSERT_TRUE(sender);
  // Make the kernel report the ICMP "port unreachable" of the first datagram on the next send
  // (ECONNREFUSED), which the sender must not treat as a failure.
  int one = 1;
  ASSERT_EQ(::setsockopt(sender->native_handle(), IPPROTO_IP, IP_RECVERR, &one, sizeof one), 0);
  testing::LogCapture capture;
  auto payload = bytes_of("anyone there?");
  // The first send has no report waiting for it. The second and third can each meet the report
  // caused by the one before, and both still have to return the full payload size.
  for (int i = 0; i < 3; ++i) {
    auto sent = sender->send(payload);
    ASSERT_TRUE(sent) << "send " << i << ": " << sent.error().chain();
    EXPECT_EQ(*sent, payload.size());
    std::this_thread::sleep_for(20ms);  // let the ICMP report come back
  }
  EXPECT_GE(capture.count("No listener at " + loopback(closed_port)), 1u);
}

// Sends `segments` datagrams of `segment` bytes (the last `last` bytes long) as one message the
// kernel cuts up (UDP segmentation offload), each datagram filled with its index.
void send_segmented(const UdpSender& sender, uint16_t port, size_t segments, uint16_t segment,
                    size_t last) {
  // All datagrams lie back to back in one buffer. With 40 segments of 20 bytes and a last one of
  // 7, that is 39 * 20 + 7 = 787 bytes. The index is stored in one byte, so it is unique for up to
  // 256 segments.
  std::vector<std::byte> run;
  for (size_t i = 0; i < segments; ++i) {
    run.insert(run.end(), i + 1 < segments ? segment : last, static_cast<std::byte>(i));
  }
  // The message names its own destination instead of using the sender's target, so one sender can
  // reach a receiver on another port.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  iovec iov{run.data(), run.size()};
  // The macros below treat this buffer as a cmsghdr, so it needs that type's alignment. CMSG_SPACE
  // includes the padding after the data.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr h{};
  h.msg_name = &to;
  h.msg_namelen = sizeof to;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  // CMSG_LEN covers the header and the two data bytes without the trailing padding, unlike the
  // CMSG_SPACE used for the buffer.
  c->cmsg_len = CMSG_LEN(sizeof segment);
  // Copied byte by byte because CMSG_DATA does not promise an address aligned for the value.
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  // The kernel reports the size of the whole run, not of one datagram. A failed ASSERT leaves only
  // this helper; the calling test runs on.
  ASSERT_EQ(::sendmsg(sender.native_handle(), &h, 0), static_cast<ssize_t>(run.size()))
      << std::strerror(errno);
}

TEST(UdpUnicast, ReceiveOffloadTakesRunsWholeAndSplitsThemAgain) {
  auto receiver = UdpReceiver::unicast("127.0.0.1:0");
  ASSERT_TRUE(receiver) << receiver.error().chain();
  // Has to come before the sends: the kernel decides when a run arrives at the socket whether it
  // is queued whole or cut up.
  if (!receiver->enable_receive_offload()) GTEST_SKIP() << "no UDP_GRO in this kernel";
  auto sender = UdpSender::unicast("127.0.0.1:0", loopback(port_of(*receiver)));
  ASSERT_TRUE(sender) << sender.error().chain();
  // A run of 40 × 20 bytes whose last datagram is 7 bytes, then a lone datagram, then a run of
  // 64 × 1,000 bytes (longer than a plain slot of these batches).
  send_segmented(*sender, port_of(*receiver), 40, 20, 7);
  ASSERT_TRUE(sender->send(bytes_of("lone datagram")));
  send_segmented(*sender, port_of(*receiver), 64, 1000, 1000);
  ASSERT_TRUE(receiver->wait_readable(kWait).value());

  // Slots cut each datagram to 16 bytes, as without offload.
  DatagramBatch batch(8, 16, /*receive_offload=*/true);
  // Three messages stand for 40 + 1 + 64 = 105 datagrams, far more than the 8 slots could hold one
  // by one.
  ASSERT_EQ(receiver->try_receive_batch(batch).value(), 3u);
  ASSERT_EQ(batch.datagram_count(0), 40u);
  for (size_t j = 0; j < 40; ++j) {
    auto d = batch.datagram(0, j);
    // The first 39 datagrams are 20 bytes long and are cut to the 16-byte slot size; the last, at
    // 7 bytes, is shorter than a slot and stays whole.
    ASSERT_EQ(d.size(), j < 39 ? 16u : 7u) << j;
    // Each byte must equal the datagram's index, so a split at a wrong offset would mix in bytes
    // of a neighbour.
    EXPECT_EQ(std::count(d.begin(), d.end(), static_cast<std::byte>(j)), std::ssize(d)) << j;
  }
  ASSERT_EQ(batch.datagram_count(1), 1u);
  EXPECT_EQ(text_of(batch.datagram(1, 0)), "lone datagram");
  // Expected to be false although each 1,000-byte datagram is longer than a slot: the run of
  // 64,000 bytes itself has to arrive whole.
  EXPECT_FALSE(batch.truncated(2));
  ASSERT_EQ(batch.datagram_count(2), 64u);
  // The last datagram starts 63,000 bytes into the run, so its index is right only if the split
  // keeps to 1,000-byte steps and not to the slot size.
  EXPECT_EQ(batch.datagram(2, 63).front(), std::byte{63});

  // The same runs read without offload arrive as single datagrams.
  auto plain = UdpReceiver::unicast("127.0.0.1:0");
  ASSERT_TRUE(plain);
  send_segmented(*sender, port_of(*plain), 3, 20, 5);
  ASSERT_TRUE(plain->wait_readable(kWait).value());
  // wait_readable returns as soon as one datagram is there; the pause gives the other two time to
  // be queued before the single batch read.
  std::this_thread::sleep_for(20ms);
  DatagramBatch singles(8, 32);
  ASSERT_EQ(plain->try_receive_batch(singles).value(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(singles.datagram_count(i), 1u);
    EXPECT_EQ(singles.datagram(i, 0).size(), i < 2 ? 20u : 5u);
  }
}

// Asio allocates a coroutine frame with aligned_alloc in its frame type's operator new and gives
// it back with free() in the matching operator delete. Where g++ 12 inlines that operator new
// into the coroutine (at -O1, in the sanitizer build) it takes the frame's operator delete for a
// mismatch with aligned_alloc and reports -Wmismatched-new-delete: a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The sockets and the result list are held by reference in the coroutine frame, so the caller has
// to keep them alive until it has finished.
asio::awaitable<void> async_round_trip(UdpReceiver& receiver, UdpSender& sender,
                                       std::vector<std::string>& got) {
  auto executor = co_await asio::this_coro::executor;
  // The checks in here are EXPECT and not ASSERT, because a failed ASSERT uses a plain return,
  // which a coroutine does not allow.
  EXPECT_TRUE(receiver.convert_to_async(executor));
  EXPECT_TRUE(sender.convert_to_async(executor));

  auto hello = bytes_of("hello async");
  auto sent = co_await sender.send_async(hello);
  // An error turns into 0, which differs from the payload size, so a failed send shows up as a
  // failed check.
  EXPECT_EQ(sent.value_or(0), hello.size());
  std::array<std::byte, 64> buffer{};
  auto n = co_await receiver.receive_into_async(buffer);
  EXPECT_TRUE(n);
  if (n) got.push_back(text_of(std::span(buffer).first(*n)));

  // The stream receivers' pattern: wait for readiness, then drain with batches until empty.
  for (int i = 0; i < 5; ++i) {
    auto d = bytes_of(fmt::format("burst {}", i));
    EXPECT_TRUE(co_await sender.send_async(d));
  }
  // Two slots for a burst of five make the drain loop go round several times: with all five queued
  // the calls return 2, 2 and 1, and then 0 ends the loop.
  DatagramBatch batch(2, 64);
  // Six is the first "hello async" plus the five bursts. If a drain ends before all have arrived,
  // the loop waits for readiness again.
  while (got.size() < 6) {
    auto ready = co_await receiver.wait_readable_async();
    EXPECT_TRUE(ready);
    if (!ready) co_return;
    for (;;) {
      auto count = receiver.try_receive_batch(batch);
      EXPECT_TRUE(count);
      if (!count || *count == 0) break;
      for (size_t i = 0; i < batch.size(); ++i) got.push_back(text_of(batch.data(i)));
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(UdpUnicast, AsyncRoundTripAndReadinessDrain) {
  testing::LogCapture capture;
  auto receiver = UdpReceiver::unicast("127.0.0.1:0");
  ASSERT_TRUE(receiver);
  auto sender = UdpSender::unicast("127.0.0.1:0", loopback(port_of(*receiver)));
  ASSERT_TRUE(sender);
  std::vector<std::string> got;
  {
    // Not run through run_async, because this context must still be alive when the converted
    // sockets are replaced at the end of the block.
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, async_round_trip(*receiver, *sender, got), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    io.run_for(5s);
    EXPECT_TRUE(done);
    EXPECT_TRUE(receiver->is_async());
    // Async sockets go before their io_context.
    *receiver = std::move(*UdpReceiver::unicast("127.0.0.1:0"));
    *sender = std::move(*UdpSender::unicast("127.0.0.1:0", "127.0.0.1:9"));
  }
  // Compares order as well as content, across the single read and the batches.
  EXPECT_EQ(got, (std::vector<std::string>{"hello async", "burst 0", "burst 1", "burst 2",
                                           "burst 3", "burst 4"}));
  EXPECT_EQ(capture.count("udp_base::udp_receiver: Converted receiver to async mode"), 1u);
}

// ---- Modes ---------------------------------------------------------------------------------

TEST(UdpModes, EachModeRefusesTheOthersOperations) {
  constexpr std::string_view kSync = "Socket is in sync mode. Call convert_to_async first";
  constexpr std::string_view kAsync = "Socket is in async mode";
  testing::LogCapture capture;
  // Declared before the receiver and the sender, and locals are destroyed in reverse order, so the
  // context outlives the sockets converted to it. It is never run; only its executor is needed.
  asio::io_context io;
  auto receiver = UdpReceiver::unicast("127.0.0.1:0");
  ASSERT_TRUE(receiver);
  auto sender = UdpSender::unicast("127.0.0.1:0", loopback(port_of(*receiver)));
  ASSERT_TRUE(sender);
  OrvaneUdpReceiver* c_receiver = new_unicast_receiver_c("127.0.0.1:0");
  ASSERT_NE(c_receiver, nullptr);

  std::array<std::byte, 8> buffer{};
  auto payload = bytes_of("x");
  // The sockets are still in sync mode here, so each of the three calls must return the error
  // instead of waiting.
  bool checked_sync = run_async([&]() -> asio::awaitable<void> {
    auto r = co_await receiver->receive_into_async(buffer);
    EXPECT_EQ(r.error().message(), kSync);
    auto w = co_await receiver->wait_readable_async();
    EXPECT_EQ(w.error().message(), kSync);
    auto s = co_await sender->send_async(payload);
    EXPECT_EQ(s.error().message(), kSync);
  });
  EXPECT_TRUE(checked_sync);

  ASSERT_TRUE(receiver->convert_to_async(io.get_executor()));
  ASSERT_TRUE(receiver->convert_to_async(io.get_executor()));  // a second call does nothing
  // Checked before the receiver behind the C face is converted further down.
  EXPECT_EQ(capture.count("Converted receiver to async mode"), 1u);
  ASSERT_TRUE(sender->convert_to_async(io.get_executor()));
  ASSERT_TRUE(c_receiver->receiver.convert_to_async(io.get_executor()));

  EXPECT_EQ(receiver->receive(buffer).error().message(), kAsync);
  EXPECT_EQ(sender->send(payload).error().message(), kAsync);
  // The C struct has no room for a message: the caller sees only null, 0 and false, and the reason
  // goes to the log.
  OrvaneReceivedDatagram r = receive_c(c_receiver);
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.len, 0u);
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(capture.contains("receive_c: Socket is in async mode"));
  free_receiver(c_receiver);
}

// ---- Multicast -----------------------------------------------------------------------------

MulticastReceiverConfig group_receiver(std::string_view group, uint16_t port) {
  // Binds to the group's own address and joins that same group on loopback. With port 0 the kernel
  // picks the port, which port_of then reads.
  return MulticastReceiverConfig::with_interface(fmt::format("{}:{}", group, port),
                                                 std::string(group), "127.0.0.1");
}

// Turns a timeout or an error into a marker text, so a missing datagram appears as a readable
// mismatch instead of blocking the test in a read.
std::string receive_text(UdpReceiver& r) {
  if (!r.wait_readable(kWait).value_or(false)) return "<nothing>";
  std::array<std::byte, 256> buffer{};
  auto n = r.receive(buffer);
  return n ? text_of(std::span(buffer).first(*n)) : "<error>";
}

TEST(UdpMulticast, TwoReceiversOnOnePortBothGetEveryDatagram) {
  if (!orvane::testing::multicast_interface_settable()) {
    GTEST_SKIP() << orvane::testing::kNoMulticastInterface;
  }
  constexpr std::string_view kGroup = "239.255.91.1";
  testing::LogCapture capture;
  auto first = UdpReceiver::multicast(group_receiver(kGroup, 0));
  ASSERT_TRUE(first) << first.error().chain();
  // The second receiver binds the very port the first was given, which works only if multicast
  // receivers allow a port to be shared.
  uint16_t port = port_of(*first);
  auto second = UdpReceiver::multicast(group_receiver(kGroup, port));
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_TRUE(first->is_multicast());
  // Either outcome of the 2 MiB request is logged, depending on net.core.rmem_max.
  EXPECT_EQ(capture.count("Kernel receive buffer size increased from") +
                capture.count("OS capped the UDP receive buffer"),
            2u);

  MulticastSenderConfig config{"127.0.0.1:0", fmt::format("{}:{}", kGroup, port), 0, ""};
  auto sender = UdpSender::multicast(config);
  ASSERT_TRUE(sender) << sender.error().chain();
  EXPECT_TRUE(sender->is_multicast());
  ASSERT_TRUE(sender->send(bytes_of("to the group")));
  // Each joined socket gets its own copy, so reading it from the first takes nothing from the
  // second.
  EXPECT_EQ(receive_text(*first), "to the group");
  EXPECT_EQ(receive_text(*second), "to the group");

  // One receiver leaving its group does not take the other's membership with it.
  first = std::move(*UdpReceiver::unicast("127.0.0.1:0"));
  ASSERT_TRUE(sender->send(bytes_of("still here")));
  EXPECT_EQ(receive_text(*second), "still here");
}

// The time-to-live of the next datagram on a plain socket joined to the group.
int received_ttl(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0 and a failure -1. Both end as -1 here, a value no real time-to-live can
  // have.
  if (::poll(&p, 1, static_cast<int>(kWait.count())) != 1) return -1;
  // Shorter than the payloads, which are 100 bytes or more. The rest is cut off without harm,
  // because only the control data matters and the read still removes the datagram from the queue.
  std::array<char, 64> data{};
  alignas(cmsghdr) std::array<char, 64> control{};
  iovec iov{data.data(), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  if (::recvmsg(fd, &msg, 0) < 0) return -1;
  // The kernel attaches this control message only on a socket with IP_RECVTTL set, so the caller
  // must set that before the datagram is sent.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      int ttl;
      std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
      return ttl;
    }
  }
  return -1;
}

TEST(UdpMulticast, CSenderAndReceiverWithTimeToLive) {
  if (!orvane::testing::multicast_interface_settable()) {
    GTEST_SKIP() << orvane::testing::kNoMulticastInterface;
  }
  constexpr std::string_view kGroup = "239.255.91.2";
  OrvaneUdpReceiver* receiver = new_multicast_receiver_c(fmt::format("{}:0", kGroup).c_str(),
                                                         std::string(kGroup).c_str(), "127.0.0.1");
  ASSERT_NE(receiver, nullptr);
  uint16_t port = port_of(receiver->receiver);
  // A second, plain listener on the same port that reads each datagram's time-to-live.
  auto ttl_probe = UdpReceiver::multicast(group_receiver(kGroup, port));
  ASSERT_TRUE(ttl_probe);
  int one = 1;
  ASSERT_EQ(::setsockopt(ttl_probe->native_handle(), IPPROTO_IP, IP_RECVTTL, &one, sizeof one), 0);

  std::string group = fmt::format("{}:{}", kGroup, port);
  struct Case {
    uint32_t ttl;
    int on_wire;
  };
  // A time-to-live of 0 stands for the default and goes out as 5, while 1 and 7 go out unchanged.
  for (Case c : {Case{0, 5}, Case{1, 1}, Case{7, 7}}) {
    SCOPED_TRACE(c.ttl);
    OrvaneUdpSender* sender = new_multicast_sender_c("127.0.0.1:0", group.c_str(), c.ttl);
    ASSERT_NE(sender, nullptr);
    // The length depends on the case (100, 101 and 107 bytes), so a datagram left over from an
    // earlier case would not compare equal.
    std::vector<uint8_t> payload = pattern(100 + c.ttl);
    ASSERT_TRUE(send_c(&sender, payload.data(), payload.size()));
    // The probe gets a copy of each datagram too. Reading one per send keeps its queue in step
    // with the cases.
    EXPECT_EQ(received_ttl(ttl_probe->native_handle()), c.on_wire);
    ASSERT_TRUE(receiver->receiver.wait_readable(kWait).value());
    OrvaneReceivedDatagram got = receive_c(receiver);
    ASSERT_TRUE(got.success);
    EXPECT_EQ(std::vector<uint8_t>(got.data, got.data + got.len), payload);
    // The buffer belongs to the caller after receive_c and is given back with its length, after
    // the comparison has copied it.
    free_buffer(got.data, got.len);
    free_sender(sender);
  }
  // One above 255, the largest value the 8-bit time-to-live field can carry.
  EXPECT_EQ(new_multicast_sender_c("127.0.0.1:0", group.c_str(), 256), nullptr);
  free_receiver(receiver);
}

TEST(UdpMulticast, RefusesBadAddressesWithoutLeakingSockets) {
  // The attempt is stored as a function, so building the table opens no socket; each one is made
  // inside the loop, under its own trace.
  struct Case {
    const char* what;
    std::function<Result<void>()> create;
    std::string_view error;
  };
  auto receiver = [](MulticastReceiverConfig c) {
    // Captured by value, because the function is called long after the parameter is gone.
    return [c] { return drop_value(UdpReceiver::multicast(c)); };
  };
  auto sender = [](MulticastSenderConfig c) {
    return [c] { return drop_value(UdpSender::multicast(c)); };
  };
  auto unicast = [](std::string bind) {
    return [bind] { return drop_value(UdpReceiver::unicast(bind)); };
  };
  const Case cases[] = {
      {"IPv6 group", sender({"127.0.0.1:0", "[ff02::1]:5000", 1, ""}),
       "Multicast requires IPv4 address"},
      {"IPv6 loopback group", sender({"127.0.0.1:0", "[::1]:5000", 1, ""}),
       "Multicast requires IPv4 address"},
      {"IPv6 sender bind", sender({"[::1]:0", "239.255.91.3:5000", 1, ""}),
       "Multicast requires IPv4 address"},
      {"group without port", sender({"127.0.0.1:0", "239.255.91.3", 1, ""}),
       "invalid socket address \"239.255.91.3\": expected host:port"},
      {"ttl over 255", sender({"127.0.0.1:0", "239.255.91.3:5000", 300, ""}),
       "multicast time-to-live must be at most 255, got 300"},
      {"IPv6 receiver bind", receiver({"[::1]:0", "239.255.91.3", "127.0.0.1"}),
       "Multicast requires IPv4 address"},
      {"unicast group", receiver({"127.0.0.1:0", "127.0.0.1", "127.0.0.1"}),
       "127.0.0.1 is not a multicast group address (224.0.0.0/4)"},
      {"bad interface", receiver({"127.0.0.1:0", "239.255.91.3", "lo"}),
       "invalid multicast interface address"},
      {"bad port", receiver({"0.0.0.0:70000", "239.255.91.3", "127.0.0.1"}),
       "invalid socket address \"0.0.0.0:70000\": bad port \"70000\""},
      {"unicast without port", unicast("127.0.0.1"),
       "invalid socket address \"127.0.0.1\": expected host:port"},
  };
  size_t fds = open_fd_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.create();
    ASSERT_FALSE(r);
    // The text is compared in full, so a case that fails for some other reason than the intended
    // one does not pass.
    EXPECT_EQ(r.error().message(), c.error) << r.error().chain();
  }

  // An interface the system refuses (192.0.2.1 is on no machine; qemu-user refuses the option
  // itself) is reported with the system's reason: the address is formatted through Asio, which
  // clears errno, and the reason once read "Success" on arm64.
  auto refused = UdpSender::multicast({"127.0.0.1:0", "239.255.91.3:5000", 1, "192.0.2.1"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("cannot send multicast on interface 192.0.2.1"))
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find("Success"), std::string::npos)
      << refused.error().message();
  EXPECT_NE(refused.error().os_code(), 0);

  // A bind failure (port taken by a socket without port reuse) closes the new socket.
  auto holder = UdpReceiver::unicast("127.0.0.1:0");
  ASSERT_TRUE(holder);
  // Counted again now that the holder is open, so that its descriptor is part of both counts
  // compared at the end.
  fds = open_fd_count();
  auto taken = UdpReceiver::unicast(loopback(port_of(*holder)));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("Address already in use"), std::string::npos);
  // Sharing a port needs the consent of both sockets. Multicast receivers share among themselves,
  // but the holder is a unicast one, so this bind has to fail as well.
  auto taken_mc = UdpReceiver::multicast(MulticastReceiverConfig::with_interface(
      loopback(port_of(*holder)), "239.255.91.3", "127.0.0.1"));
  ASSERT_FALSE(taken_mc);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(UdpMulticast, CappedReceiveBufferIsAWarningNotAFailure) {
  // Ask for more than the kernel allows (twice net.core.rmem_max).
  size_t rmem_max = 0;
  // If the file cannot be read the value stays 0, and the check below stops the test.
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  ASSERT_GT(rmem_max, 0u);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  testing::LogCapture capture;
  // Linux doubles the size it is asked for and reports the doubled value, so the request has to
  // exceed twice the limit. With a limit of 212,992 the grant is 425,984 bytes and the request
  // 430,080.
  auto size = request_receive_buffer(fd, 2 * rmem_max + 4096);
  ::close(fd);
  // Checked only after the socket is closed, so a failure here leaves no descriptor open.
  ASSERT_TRUE(size) << size.error().chain();
  EXPECT_TRUE(size->capped());
  EXPECT_TRUE(capture.contains(fmt::format(
      "OS capped the UDP receive buffer: granted {} bytes for a {} byte request. A small buffer "
      "makes burst packet loss more likely under scheduling hiccups; raise net.core.rmem_max on "
      "Linux (kern.ipc.maxsockbuf on macOS) to allow the full request.",
      size->granted, size->requested)))
      << fmt::format("{}", fmt::join(capture.lines(), "\n"));
}

// ---- C interface ---------------------------------------------------------------------------

TEST(UdpC, LargestDatagramAndEmptyDatagramArriveAsSent) {
  OrvaneUdpReceiver* receiver = new_unicast_receiver_c("127.0.0.1:0");
  ASSERT_NE(receiver, nullptr);
  std::string target = loopback(port_of(receiver->receiver));
  OrvaneUdpSender* sender = new_unicast_sender_c("127.0.0.1:0", target.c_str());
  ASSERT_NE(sender, nullptr);

  // The largest UDP payload over IPv4: 65,535 bytes less 20 for the IP header and 8 for the UDP
  // header.
  std::vector<uint8_t> largest = pattern(65'507);
  ASSERT_TRUE(send_c(&sender, largest.data(), largest.size()));
  ASSERT_TRUE(receiver->receiver.wait_readable(kWait).value());
  OrvaneReceivedDatagram got = receive_c(receiver);
  ASSERT_TRUE(got.success);
  ASSERT_EQ(got.len, largest.size());
  EXPECT_EQ(std::memcmp(got.data, largest.data(), largest.size()), 0);
  free_buffer(got.data, got.len);

  // A null pointer is accepted together with length 0; the next test shows that it is refused with
  // length 4.
  ASSERT_TRUE(send_c(&sender, nullptr, 0));
  ASSERT_TRUE(receiver->receiver.wait_readable(kWait).value());
  OrvaneReceivedDatagram empty = receive_c(receiver);
  EXPECT_TRUE(empty.success);
  EXPECT_EQ(empty.len, 0u);
  // A non-null pointer tells an empty datagram from a failure, which returns null with the same
  // length 0.
  EXPECT_NE(empty.data, nullptr);
  free_buffer(empty.data, empty.len);  // harmless

  free_sender(sender);
  free_receiver(receiver);
}

TEST(UdpC, NullAndInvalidArgumentsFailWithoutCrashing) {
  testing::LogCapture capture;
  // The byte 0xff occurs nowhere in valid UTF-8, so this must be refused before the address is
  // parsed.
  const char* bad_utf8 = "127.0.0.1:\xff";
  EXPECT_EQ(new_unicast_receiver_c(nullptr), nullptr);
  EXPECT_EQ(new_unicast_receiver_c(bad_utf8), nullptr);
  EXPECT_EQ(new_unicast_receiver_c("not an address"), nullptr);
  // Here and in the sender calls below, one argument at a time is null and the others are usable,
  // so the refusal can only come from the null.
  EXPECT_EQ(new_multicast_receiver_c(nullptr, "239.255.91.4", "127.0.0.1"), nullptr);
  EXPECT_EQ(new_multicast_receiver_c("239.255.91.4:0", nullptr, "127.0.0.1"), nullptr);
  EXPECT_EQ(new_multicast_receiver_c("239.255.91.4:0", "239.255.91.4", nullptr), nullptr);
  EXPECT_EQ(new_unicast_sender_c(nullptr, "127.0.0.1:9"), nullptr);
  EXPECT_EQ(new_unicast_sender_c("127.0.0.1:0", nullptr), nullptr);
  EXPECT_EQ(new_multicast_sender_c(nullptr, "239.255.91.4:5000", 1), nullptr);
  EXPECT_EQ(new_multicast_sender_c("127.0.0.1:0", nullptr, 1), nullptr);
  EXPECT_EQ(new_multicast_sender_c("127.0.0.1:0", "[ff02::1]:5000", 1), nullptr);

  OrvaneReceivedDatagram r = receive_c(nullptr);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.len, 0u);

  OrvaneUdpSender* null_sender = nullptr;
  uint8_t byte = 1;
  EXPECT_FALSE(send_c(nullptr, &byte, 1));
  // send_c takes a pointer to the sender pointer, so either level can be null; this call covers
  // the inner one and the call before it the outer.
  EXPECT_FALSE(send_c(&null_sender, &byte, 1));
  OrvaneUdpSender* sender = new_unicast_sender_c("127.0.0.1:0", "127.0.0.1:9");
  ASSERT_NE(sender, nullptr);
  EXPECT_FALSE(send_c(&sender, nullptr, 4));

  free_buffer(nullptr, 10);
  // The byte lives on the stack, so passing it on to the allocator would corrupt memory or abort
  // the test.
  free_buffer(&byte, 0);  // length 0: not freed
  free_receiver(nullptr);
  free_sender(nullptr);
  free_sender(sender);

  for (std::string_view line : {
           "new_unicast_receiver_c: null bind_addr pointer",
           "new_unicast_receiver_c: bind_addr contains invalid UTF-8",
           "new_unicast_receiver_c failed: invalid socket address \"not an address\"",
           "new_multicast_receiver_c: null group_addr pointer",
           "new_unicast_sender_c: null target_addr pointer",
           "new_multicast_sender_c failed: Multicast requires IPv4 address",
           "receive_c: null receiver pointer",
           "send_c: null sender pointer",
           "send_c: null data pointer with length 4",
       }) {
    // The C functions return only null or false, so the log is where a caller learns the reason,
    // and the wording is checked there.
    EXPECT_TRUE(capture.contains(line)) << line;
  }
}

}  // namespace
}  // namespace orvane::net
