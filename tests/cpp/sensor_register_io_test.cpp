// The register I/O actor against a scripted fake FPGA on loopback.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_fpga.h"
#include "protocol/registers.h"
#include "sensor/register_io.h"
#include "support/log_capture.h"
#include "support/sensor_runtime.h"

// Read failures injected into the register I/O actor's socket reads: while errors are queued
// here, each recv call (the actor's single-buffer reads; the fake FPGA reads with recvfrom)
// fails with the next one instead of reading. The real call is the next definition in the
// lookup order (libc, or the sanitizer's).
namespace {
std::mutex g_injected_mutex;
std::deque<int> g_injected_errors;
using Recv = ssize_t (*)(int, void*, size_t, int);
const Recv g_real_recv = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));

void inject_recv_errors(std::initializer_list<int> errors) {
  std::lock_guard lock(g_injected_mutex);
  g_injected_errors.insert(g_injected_errors.end(), errors.begin(), errors.end());
}
}  // namespace

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  {
    std::lock_guard lock(g_injected_mutex);
    if (!g_injected_errors.empty()) {
      errno = g_injected_errors.front();
      g_injected_errors.pop_front();
      return -1;
    }
  }
  return g_real_recv(fd, buffer, length, flags);
}

namespace orvane::sensor {
namespace {

using namespace std::chrono_literals;
using protocol::RamDef;
using protocol::RegisterDef;
using testing::FakeFpga;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TestRuntime;

constexpr RegisterDef kProbe = protocol::registers::kMajorFpga;
// RAMs for the bulk-write cases (the sensor's own masks are 8-bit and write-only).
constexpr RamDef kRam32{"test_ram_32", "test", 4096, 32, 40, true, false};
// An 18-bit word travels in 3 bytes, which leaves the top 6 bits of its last byte without meaning;
// the verify tests rely on that.
constexpr RamDef kRam18{"test_ram_18", "test", 4096, 18, 41, true, true};

// Dereferences the parsed packet, so it may only be used on datagrams that the fake could parse.
uint16_t seq_of(const FakeFpga::Received& r) { return r.packet->header.sequence_id; }

// A success becomes the text "<success>", so comparing against an expected error fails with a
// readable message instead of touching an error that is not there.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<success>") : r.error().chain();
}

// Runs one actor against one fake per test. start() connects the two, rt_.run() drives a request
// to its result, and TearDown() ends the actor. rt_ is declared first and therefore destroyed
// last, after the handle and the fake.
class RegisterIoTest : public ::testing::Test {
 protected:
  // The fake has to exist before the actor is spawned, because its address is the actor's target.
  // A failed ASSERT here leaves only start(), not the test that called it.
  void start(FakeFpga::Script script, uint16_t first_sequence = 1) {
    fpga_ = std::make_unique<FakeFpga>(std::move(script));
    ASSERT_TRUE(fpga_->ok());
    auto [handle, task] = spawn_on(rt_.executor(), "127.0.0.1:0", fpga_->address(), first_sequence);
    io_.emplace(std::move(handle));
    task_ = task;
  }
  // Also called by hand in the sequence test, the first time before any start(), so it has to work
  // with a default-constructed task_ and an empty io_.
  void TearDown() override {
    task_.abort();
    EXPECT_TRUE(task_.join(2s));
    io_.reset();
  }

  TestRuntime rt_;
  std::unique_ptr<FakeFpga> fpga_;
  std::optional<RegisterIoHandle> io_;
  TaskHandle task_;
};

TEST_F(RegisterIoTest, MatchesTheResponseBySequenceAfterGarbageAndAStaleResponse) {
  LogCapture logs;
  start([](const FakeFpga::Received& r) {
    std::vector<FakeFpga::Reply> out;
    // Opcode 1 is a read; anything else, or a datagram that did not parse, gets no reply.
    if (!r.packet || r.packet->opcode != 1) return out;
    uint16_t seq = r.packet->header.sequence_id;
    out.push_back({{0x01, 0x02, 0x03}});                                               // unparsable
    // The addition is done in int, so the cast brings the result back to 16 bits and lets it wrap
    // like a real sequence number.
    out.push_back({FakeFpga::response(static_cast<uint16_t>(seq + 7), {0x11}), 2ms});  // stale
    out.push_back({FakeFpga::response(seq, {0x2A}), 4ms});
    return out;
  });
  auto read = rt_.run(io_->read_once(kProbe));
  ASSERT_TRUE(read) << error_of(read);
  // 0x2A rather than the stale 0x11 shows that the answer was chosen by sequence number and not by
  // order of arrival.
  EXPECT_EQ(*read, std::vector<uint8_t>{0x2A});
  EXPECT_TRUE(logs.contains("transact: skipping unparsable packet"));
  EXPECT_EQ(fpga_->count(), 1u);  // answered on the first attempt
}

TEST_F(RegisterIoTest, SequenceStartsAtOneAndWrapsToZero) {
  for (uint16_t first : {uint16_t{1}, uint16_t{65534}}) {
    SCOPED_TRACE(first);
    // Ends the actor of the previous round before start() replaces the fake it is connected to. In
    // the first round there is nothing to stop.
    TearDown();
    start(FakeFpga::answer_reads({0x07}), first);
    for (int i = 0; i < 4; ++i) {
      auto r = rt_.run(io_->read_once(kProbe));
      ASSERT_TRUE(r) << error_of(r);
    }
    // A write draws from the same counter as the four reads, so it takes the fifth number. It
    // completes without an answer, hence the wait for the fake to have received all five
    // datagrams.
    ASSERT_TRUE(rt_.run(io_->write(protocol::registers::kPushDestIp, {0, 0, 0, 0})));
    ASSERT_TRUE(fpga_->wait_for(5));
    std::vector<uint16_t> seqs;
    for (auto& r : fpga_->received()) seqs.push_back(seq_of(r));
    if (first == 1) {
      EXPECT_EQ(seqs, (std::vector<uint16_t>{1, 2, 3, 4, 5}));
    } else {
      // 65535 is followed by 0, which is used like any other number and not skipped.
      EXPECT_EQ(seqs, (std::vector<uint16_t>{65534, 65535, 0, 1, 2}));
    }
  }
}

// read_once makes a single attempt with a 50 ms deadline. The lower bound leaves 1 ms for timer
// rounding, and the upper one leaves room for a slow machine while staying far below ten attempts.
TEST_F(RegisterIoTest, OneUnansweredAttemptFailsAfterTheDeadline) {
  start(FakeFpga::silent());
  auto t0 = std::chrono::steady_clock::now();
  auto r = rt_.run(io_->read_once(kProbe));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(error_of(r), "no ResponseMessage for seq 1 after 1 attempt");
  EXPECT_GE(elapsed, 49ms);
  EXPECT_LT(elapsed, 250ms);
}

// read_timed makes up to ten attempts. Each resend repeats the same bytes, sequence number
// included, so the datagrams must be identical and the counter must not advance between them.
TEST_F(RegisterIoTest, TenAttemptsResendTheSameDatagram) {
  start(FakeFpga::silent());
  auto r = rt_.run(io_->read_timed(protocol::registers::kInternalSysTime));
  EXPECT_EQ(error_of(r), "no ResponseMessage for seq 1 after 10 attempts");
  auto sent = fpga_->received();
  ASSERT_EQ(sent.size(), 10u);
  for (auto& s : sent) EXPECT_EQ(s.bytes, sent.front().bytes);
  EXPECT_EQ(seq_of(sent.front()), 1);
  // Attempts are spaced by the per-attempt deadline.
  EXPECT_GE(sent.back().at - sent.front().at, 9 * 45ms);
}

// The two outer clock readings enclose the whole call, so the order before <= send < receive <=
// after shows that both timestamps were taken during this exchange.
TEST_F(RegisterIoTest, TimedReadBracketsTheExchangeWithWallClockTimes) {
  start(FakeFpga::answer_reads(std::vector<uint8_t>(12, 0x5A), 3ms));
  u128 before = host_now_ns();
  auto r = rt_.run(io_->read_timed(protocol::registers::kInternalSysTime));
  u128 after = host_now_ns();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->bytes, std::vector<uint8_t>(12, 0x5A));
  EXPECT_LE(before, r->host_send_ns);
  EXPECT_GE(r->host_recv_ns, r->host_send_ns + 3'000'000);  // the reply was held back 3 ms
  EXPECT_LE(r->host_recv_ns, after);
}

// A receive error ends the transaction: the result is the error, not the "no ResponseMessage"
// that the ten attempts of a timed read would end in, and the request went out once.
TEST_F(RegisterIoTest, ReceiveErrorEndsTheTransactionWithoutRetry) {
  {
    SCOPED_TRACE("a real ICMP port-unreachable");
    start(FakeFpga::silent());
    fpga_->close();  // the port now answers with ICMP port-unreachable
    auto r = rt_.run(io_->read_timed(protocol::registers::kInternalSysTime));
    EXPECT_FALSE(r);
    EXPECT_THAT(error_of(r), HasSubstr("refused"));
    TearDown();
  }
  // The same error injected into the actor's read while the FPGA keeps listening, so that it
  // can count the attempts: the failed read's one datagram, then the next request's.
  start(FakeFpga::silent());
  inject_recv_errors({ECONNREFUSED});
  auto r = rt_.run(io_->read_timed(protocol::registers::kInternalSysTime));
  EXPECT_THAT(error_of(r), HasSubstr("refused"));
  fpga_->set_script(FakeFpga::answer_reads({0x05}));
  auto next = rt_.run(io_->read_once(kProbe));
  ASSERT_TRUE(next) << error_of(next);
  ASSERT_TRUE(fpga_->wait_for(2));
  auto sent = fpga_->received();
  ASSERT_EQ(sent.size(), 2u) << "the failed read was sent again";
  EXPECT_EQ(seq_of(sent[0]), 1);
  EXPECT_EQ(seq_of(sent[1]), 2);
}

// The fake never answers, so success can only mean that the datagram was sent. The second write is
// rejected while the request is being built, because 3 bytes cannot fill a 32-bit register.
TEST_F(RegisterIoTest, WriteSucceedsOnceSentAndReportsBuildErrors) {
  start(FakeFpga::silent());
  ASSERT_TRUE(rt_.run(io_->write(protocol::registers::kPushDestIp, {0x54, 0x30, 0xFF, 0xEF})));
  ASSERT_TRUE(fpga_->wait_for(1));
  auto w = fpga_->received().front();
  ASSERT_TRUE(w.packet);
  EXPECT_EQ(w.packet->opcode, 2);
  EXPECT_EQ(w.packet->header.address, 0x24E0);
  EXPECT_EQ(std::get<protocol::WriteRequest>(w.packet->payload).bytes,
            (std::vector<uint8_t>{0x54, 0x30, 0xFF, 0xEF}));

  auto bad = rt_.run(io_->write(protocol::registers::kPushDestIp, {1, 2, 3}));
  EXPECT_EQ(error_of(bad),
            "build_register_write: value is 3 bytes but register is 32-bit (4 bytes)");
}

TEST_F(RegisterIoTest, RequesterThatStopsWaitingAbandonsItsTransaction) {
  start(FakeFpga::silent());
  using namespace asio::experimental::awaitable_operators;
  auto io = *io_;
  // A timed read (up to 10 x 50 ms) whose requester gives up after 20 ms.
  auto given_up = rt_.run([](RegisterIoHandle handle) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    auto op = handle.read_timed(protocol::registers::kInternalSysTime) ||
              t.async_wait(asio::use_awaitable);
    auto r = co_await std::move(op);
    co_return r.index() == 1;
  }(io));
  EXPECT_TRUE(given_up);
  // The next request is served at once rather than after the abandoned one's 500 ms.
  fpga_->set_script(FakeFpga::answer_reads({0x03}));
  // Served next, not after the abandoned read's ten attempts: that read went out once or twice.
  auto r = rt_.run(io.read_once(kProbe));
  ASSERT_TRUE(r) << error_of(r);
  auto sent = fpga_->received();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(seq_of(sent.front()), 1);
  EXPECT_EQ(seq_of(sent.back()), 2);
  EXPECT_LE(sent.size(), 3u);  // the abandoned read was sent once (twice at most), not ten times
}

TEST(RegisterIoQueue, SendRawOnAFullQueueFailsAndDropsOnlyThatDatagram) {
  FakeFpga fpga;
  ASSERT_TRUE(fpga.ok());
  LogCapture logs;
  asio::io_context ctx;  // not running yet: nothing leaves the queue
  auto [handle, task] = spawn_on(ctx.get_executor(), "127.0.0.1:0", fpga.address());
  // Held in an optional so that the test can drop the last handle at a chosen moment while the
  // variable stays in scope.
  std::optional<RegisterIoHandle> io(std::move(handle));
  for (size_t i = 0; i < kQueueCapacity; ++i) {
    // Each datagram carries its own index as its one byte, which lets the check at the end prove
    // both content and order.
    ASSERT_TRUE(io->send_raw({static_cast<uint8_t>(i)})) << i;
  }
  EXPECT_EQ(error_of(io->send_raw({0xEE})), "register-io request queue full");
  EXPECT_TRUE(logs.contains("register-io: request queue full, dropping raw send (SDL will retry)"));
  // Dropping the last handle lets the actor serve the queue and end; run() returns then.
  io.reset();
  // run() returns only once no work is left, so an actor that went on waiting for requests would
  // hang the test here.
  ctx.run();
  EXPECT_TRUE(task.is_finished());
  ASSERT_TRUE(fpga.wait_for(kQueueCapacity));
  auto got = fpga.received();
  // Exactly kQueueCapacity datagrams arrived, so the refused 0xEE was not sent later and did not
  // push out an earlier one.
  ASSERT_EQ(got.size(), kQueueCapacity);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, std::vector<uint8_t>{static_cast<uint8_t>(i)});
  }
  EXPECT_TRUE(logs.contains("register-io actor stopped: all handles dropped"));
}

// Both handles end with the inner scope while the task outlives it. Nothing aborts the actor: it
// has to send both queued datagrams and then end by itself for join() to succeed.
TEST(RegisterIoQueue, LastHandleDroppedStopsTheActorAfterQueuedRequests) {
  FakeFpga fpga;
  TestRuntime rt;
  LogCapture logs;
  TaskHandle task;
  {
    auto [io, t] = spawn_on(rt.executor(), "127.0.0.1:0", fpga.address());
    task = t;
    RegisterIoHandle copy = io;
    ASSERT_TRUE(copy.send_raw({1}));
    ASSERT_TRUE(io.send_raw({2}));
  }
  EXPECT_TRUE(task.join(2s));
  EXPECT_TRUE(fpga.wait_for(2));
  EXPECT_TRUE(logs.contains("register-io actor stopped: all handles dropped"));
}

TEST(RegisterIoQueue, AbortedActorFailsTheRequestInFlight) {
  FakeFpga fpga;
  TestRuntime rt;
  auto [io, task] = spawn_on(rt.executor(), "127.0.0.1:0", fpga.address());
  auto pending = asio::co_spawn(rt.strand(), io.read_timed(protocol::registers::kInternalSysTime),
                                asio::use_future);
  ASSERT_TRUE(fpga.wait_for(1));
  task.abort();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(error_of(pending.get()), "register-io actor is not running");
  EXPECT_TRUE(task.join(2s));
  EXPECT_EQ(error_of(rt.run(io.read_once(kProbe))), "register-io actor is not running");
  EXPECT_EQ(error_of(io.send_raw({1})), "register-io actor is not running");
  task.abort();  // again, after the end: harmless
  EXPECT_TRUE(task.is_finished());
}

// spawn_on still returns a usable handle when the socket cannot be opened. The failure shows as
// one log line, a task that ends without an abort, and the same error from every kind of request
// tried here.
TEST(RegisterIoQueue, UnopenableSocketDisablesTheActor) {
  struct Case {
    const char* local;
    const char* target;
  };
  // Neither case sends anything: the bind fails (address not on this host) or the connect fails
  // (IPv6 target on an IPv4 socket).
  for (auto c : {Case{"192.0.2.1:0", "127.0.0.1:9"}, Case{"127.0.0.1:0", "[::1]:9"}}) {
    SCOPED_TRACE(c.local);
    TestRuntime rt;
    LogCapture logs;
    auto [io, task] = spawn_on(rt.executor(), c.local, c.target);
    EXPECT_TRUE(task.join(2s));
    // The searched text stops before the system's own error message, which differs between the two
    // cases.
    EXPECT_EQ(logs.count(fmt::format(
                  "register-IO actor disabled: cannot open socket {} -> {}: ", c.local, c.target)),
              1u);
    EXPECT_EQ(error_of(rt.run(io.read_once(kProbe))), "register-io actor is not running");
    EXPECT_EQ(error_of(rt.run(io.write(protocol::registers::kPushDestIp, {0, 0, 0, 0}))),
              "register-io actor is not running");
    EXPECT_EQ(error_of(io.send_raw({1, 2, 3})), "register-io actor is not running");
  }
}

// 3000 bytes are 750 words of 4 bytes. A chunk holds 364 words (1456 bytes), which gives 364 + 364
// + 22 words at offsets 100, 464 and 828.
TEST_F(RegisterIoTest, BulkWriteSplitsIntoDatagramSizedChunks) {
  start(FakeFpga::silent());
  std::vector<uint8_t> data(3000);
  // The pattern repeats every 256 bytes, which does not divide the chunk size of 1456, so a
  // swapped or repeated chunk would show up in the joined data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(rt_.run(io_->ram_write_bulk(kRam32, 100, data, false)));
  ASSERT_TRUE(fpga_->wait_for(3));
  auto writes = fpga_->received();
  ASSERT_EQ(writes.size(), 3u);
  struct Expect {
    uint16_t offset;
    uint16_t words;
    size_t bytes;
  };
  const Expect expect[] = {{100, 364, 1456}, {464, 364, 1456}, {828, 22, 88}};
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& p = *writes[i].packet;
    EXPECT_EQ(p.opcode, 2);
    EXPECT_EQ(p.header.target_id, 40);
    EXPECT_EQ(p.header.word_bits, 32);
    EXPECT_EQ(p.header.address, expect[i].offset);
    EXPECT_EQ(p.header.word_count, expect[i].words);
    const auto& bytes = std::get<protocol::WriteRequest>(p.payload).bytes;
    EXPECT_EQ(bytes.size(), expect[i].bytes);
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(joined, data);
}

TEST_F(RegisterIoTest, BulkWriteRefusesBadInputBeforeSendingAnything) {
  start(FakeFpga::answer_reads({0}));
  struct Case {
    RamDef ram;
    uint16_t first;
    size_t len;
    const char* error;
  };
  const Case cases[] = {
      {kRam32, 0, 10,
       "ram_write_bulk: words length 10 is not a multiple of RAM test_ram_32 word size 4"},
      {{"zero", "test", 16, 0, 42, true, true},
       0,
       4,
       "ram_write_bulk: RAM zero has zero-width words"},
  };
  for (const auto& c : cases) {
    auto r = rt_.run(io_->ram_write_bulk(c.ram, c.first, std::vector<uint8_t>(c.len), true));
    EXPECT_EQ(error_of(r), c.error);
  }
  // An empty write sends nothing and succeeds.
  EXPECT_TRUE(rt_.run(io_->ram_write_bulk(kRam32, 0, {}, true)));
  // A write that would run past word 65535 stops there, with the earlier chunks written.
  auto past = rt_.run(io_->ram_write_bulk(kRam32, 65000, std::vector<uint8_t>(4 * 1000), false));
  // Chunks of 364 words start at 65000, 65364 and 65728; the last offset is above 65535, so the
  // error names it.
  EXPECT_EQ(error_of(past), "ram_write_bulk: word offset 65728 overflows u16 (RAM test_ram_32)");
  // This read marks the end of the traffic: once it is answered, the count below shows that the
  // refused and the empty writes sent nothing.
  ASSERT_TRUE(rt_.run(io_->read_once(kProbe)));
  auto sent = fpga_->received();
  ASSERT_EQ(sent.size(), 3u);  // two chunks of the overflowing write, then the read
  EXPECT_EQ(sent[0].packet->header.address, 65000);
  EXPECT_EQ(sent[1].packet->header.address, 65364);
  EXPECT_EQ(sent[2].packet->opcode, 1);
}

// A fake RAM: stores written words and answers RAM reads from them, with the high bits of each
// word's last byte (not part of an 18-bit word) set, and optionally one significant bit flipped.
FakeFpga::Script fake_ram(std::shared_ptr<std::vector<uint8_t>> mem, bool corrupt) {
  // The memory is captured as a shared pointer, so the test and successive scripts work on the
  // same words. It must be large enough for every address used, since offsets are not checked
  // here.
  return [mem, corrupt](const FakeFpga::Received& r) {
    std::vector<FakeFpga::Reply> out;
    if (!r.packet) return out;
    const auto& h = r.packet->header;
    // Bytes per word, rounded up: 18 bits give (18 + 7) / 8 = 3.
    size_t w = (h.word_bits + 7) / 8;
    if (r.packet->opcode == 2) {
      const auto& bytes = std::get<protocol::WriteRequest>(r.packet->payload).bytes;
      std::copy(bytes.begin(), bytes.end(), mem->begin() + h.address * w);
    } else if (r.packet->opcode == 1) {
      std::vector<uint8_t> words(mem->begin() + h.address * w,
                                 mem->begin() + (h.address + h.word_count) * w);
      // Starts at the last byte of the first word and moves one word at a time. For 18-bit words
      // 0xFC covers just the 6 unused bits, so a correct comparison must ignore them.
      for (size_t i = w - 1; i < words.size(); i += w) words[i] |= 0xFC;
      // Bit 0 of the first word's last byte is one of the 2 significant bits there, so this change
      // must be noticed.
      if (corrupt) words[w - 1] ^= 0x01;
      out.push_back({FakeFpga::response(h.sequence_id, words)});
    }
    return out;
  };
}

TEST_F(RegisterIoTest, BulkWriteVerifiesEachChunkUnderTheWordMask) {
  auto mem = std::make_shared<std::vector<uint8_t>>(3 * 4096);
  start(fake_ram(mem, false));
  std::vector<uint8_t> data(3 * 600);  // 18-bit words: 3 bytes each, 486 words per chunk
  // Keeps the last byte of each word within its 2 significant bits: i = 5 gives 1, i = 11 gives 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 3 == 2 ? i % 4 : i);
  auto r = rt_.run(io_->ram_write_bulk(kRam18, 10, data, true));
  ASSERT_TRUE(r) << error_of(r);
  auto sent = fpga_->received();
  ASSERT_EQ(sent.size(), 4u);  // write, read back, write, read back
  EXPECT_EQ(sent[1].packet->opcode, 1);
  EXPECT_EQ(sent[1].packet->header.address, 10);
  EXPECT_EQ(sent[1].packet->header.word_count, 486);
  // 600 words split into 486 and 114, so the second chunk starts at 10 + 486 = 496.
  EXPECT_EQ(sent[3].packet->header.address, 496);
  EXPECT_EQ(sent[3].packet->header.word_count, 114);

  // The same data is written again and only the read-back differs, so the error must come from the
  // comparison, and it names the first chunk.
  fpga_->set_script(fake_ram(mem, true));
  auto bad = rt_.run(io_->ram_write_bulk(kRam18, 10, data, true));
  EXPECT_EQ(error_of(bad),
            "ram_write_bulk: read-back mismatch on RAM test_ram_18 at word offset 10 (486 words): "
            "the write did not land as sent");
}

// With a silent fake a read-back would go unanswered, so success already shows that none was
// awaited. The notice must appear once for the whole call, not once for each of the three chunks.
TEST_F(RegisterIoTest, VerifyOnAWriteOnlyRamWritesEverythingAndLogsTheSkipOnce) {
  LogCapture logs;
  start(FakeFpga::silent());
  const auto& mask = protocol::rams::kWhiteningFilterWeights[3];
  ASSERT_TRUE(rt_.run(io_->ram_write_bulk(mask, 0, std::vector<uint8_t>(4096, 9), true)));
  ASSERT_TRUE(fpga_->wait_for(3));
  auto sent = fpga_->received();
  ASSERT_EQ(sent.size(), 3u);  // 1459 + 1459 + 1178 one-byte words, no reads
  for (auto& s : sent) EXPECT_EQ(s.packet->opcode, 2);
  EXPECT_EQ(sent[2].packet->header.word_count, 1178);
  EXPECT_EQ(logs.count("ram_write_bulk: read-back verify requested but RAM "
                       "whitening_filter_weights_3 is not host-readable; skipping verification"),
            1u);
}

TEST(ReadBackMatches, ComparesWholeWordsUnderTheWidthMask) {
  struct Case {
    std::vector<uint8_t> read, written;
    uint16_t width;
    size_t w;
    bool match;
  };
  // The mask applies to the last byte of each word. At 18 bits it is 0x03, so 0xFF and 0x03 both
  // reduce to 3 and match, while 0xFE reduces to 2. At 4 bits it is 0x0F, and at 8 bits the whole
  // byte counts.
  const Case cases[] = {
      {{1, 2, 3, 4}, {1, 2, 3, 4}, 32, 4, true},
      {{1, 2, 3}, {1, 2, 3, 4}, 32, 4, false},                 // length differs
      {{0xAA, 0xBB, 0xFF}, {0xAA, 0xBB, 0x03}, 18, 3, true},   // high 6 bits ignored
      {{0xAA, 0xBB, 0xFE}, {0xAA, 0xBB, 0x03}, 18, 3, false},  // low bit differs
      {{0xAB, 0xBB, 0x03}, {0xAA, 0xBB, 0x03}, 18, 3, false},  // first byte is exact
      {{0x0F, 0xF0}, {0x0F, 0x00}, 8, 1, false},               // 8-bit words: all bits
      {{0x1F, 0x2F}, {0x0F, 0x0F}, 4, 1, true},                // 4-bit words
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    EXPECT_EQ(read_back_matches(c.read, c.written, c.width, c.w), c.match);
  }
}

}  // namespace
}  // namespace orvane::sensor
