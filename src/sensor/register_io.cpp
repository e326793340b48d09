// The register I/O actor and its transaction helpers.
//
// Queue: a concurrent_channel of kQueueCapacity Request values, many producers (handles), one
// consumer (the actor). It is never closed; instead the actor's end is announced through
// `ActorShared::stopped` (checked before posting) and `stopped_signal`, a channel that is never
// sent to and is closed when the actor ends, which wakes every requester still waiting for room
// or for a reply. On its way out the actor drains the queue, so that the reply slots of requests
// it will never serve are dropped. The last handle leaving sets `handles_gone` and posts a Stop
// marker behind the queued requests (when the queue is full the marker is not needed: the actor
// checks the flag whenever it finds the queue empty).
//
// Reply slots: each answered request carries a ReplySlot, the actor's end of a one-shot channel
// of capacity 1. Sending puts the one result there; a slot dropped unanswered closes the channel,
// which the requester reports as "register-io actor is not running". The requester's end closes
// a second channel, `gone`, when the requester stops waiting, which the actor watches during a
// transaction so that it abandons the transaction at once.
#include "sensor/register_io.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <variant>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/packet.h"
#include "support/logging.h"

namespace orvane::sensor {
namespace {

constinit log::Logger kTransactLog("halvex_register_io");
constinit log::Logger kActorLog("halvex_register_io::actor");

using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

template <typename T>
using OneShot = asio::experimental::concurrent_channel<void(asio::error_code, Result<T>)>;
// A channel used only for its closing (Asio 1.22 cannot instantiate void(error_code) alone).
using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

template <typename T>
struct ReplyCore {
  explicit ReplyCore(const asio::any_io_executor& ex) : reply(ex, 1), gone(ex, 1) {}
  OneShot<T> reply;  // actor -> requester, at most one value
  Signal gone;       // closed by the requester when it stops waiting
};

// The actor's end of a reply: answered once, or closed unanswered when dropped.
template <typename T>
class ReplySlot {
 public:
  explicit ReplySlot(std::shared_ptr<ReplyCore<T>> core) : core_(std::move(core)) {}
  ReplySlot(ReplySlot&&) noexcept = default;
  ReplySlot& operator=(ReplySlot&& other) noexcept {
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  ~ReplySlot() { close(); }

  // Delivers the result; a requester that is gone never reads it (discarded with the slot).
  void send(Result<T> result) {
    if (!core_) return;
    core_->reply.try_send(asio::error_code{}, std::move(result));
    core_.reset();
  }
  bool requester_gone() const { return !core_ || !core_->gone.is_open(); }
  // Completes when the requester stops waiting.
  asio::awaitable<void> wait_gone() const {
    auto core = core_;
    if (core) co_await core->gone.async_receive(kTuple);
  }

 private:
  void close() {
    if (core_) core_->reply.close();
    core_.reset();
  }
  std::shared_ptr<ReplyCore<T>> core_;
};

// The requester's end: closes `gone` when the requester leaves, whichever way it leaves.
template <typename T>
struct RequesterPresence {
  std::shared_ptr<ReplyCore<T>> core;
  ~RequesterPresence() { core->gone.close(); }
};

using Bytes = std::vector<uint8_t>;

struct ReadReq {
  protocol::RegisterDef reg;
  uint32_t attempts;
  ReplySlot<Bytes> reply;
};
struct ReadTimedReq {
  protocol::RegisterDef reg;
  uint32_t attempts;
  ReplySlot<TimedRead> reply;
};
struct WriteReq {
  protocol::RegisterDef reg;
  Bytes value;
  ReplySlot<void> reply;
};
struct RawSendReq {
  Bytes datagram;
};
struct RamReadReq {
  uint32_t attempts;
  protocol::RamDef ram;
  uint16_t first_word;
  uint16_t word_count;
  ReplySlot<Bytes> reply;
};
struct RamWriteReq {
  protocol::RamDef ram;
  uint16_t first_word;
  Bytes data;
  ReplySlot<void> reply;
};
// Posted by the last handle as it goes: nothing follows it.
struct StopReq {};

// StopReq comes first: the channel default-constructs a payload for cancelled receives.
using Request =
    std::variant<StopReq, ReadReq, ReadTimedReq, WriteReq, RawSendReq, RamReadReq, RamWriteReq>;
using RequestQueue = asio::experimental::concurrent_channel<void(asio::error_code, Request)>;

}  // namespace

// Shared by the handles and the actor task.
struct ActorShared {
  explicit ActorShared(const asio::any_io_executor& ex)
      : queue(ex, kQueueCapacity), stopped_signal(ex, 0) {}

  // Called by the actor on every way out. Wakes every waiting requester and drops the reply
  // slots of the requests still queued.
  void mark_stopped() {
    stopped.store(true, std::memory_order_seq_cst);
    stopped_signal.close();
    while (queue.try_receive([](asio::error_code, Request) {})) {
    }
  }

  RequestQueue queue;
  Signal stopped_signal;  // never sent to; closed when the actor has ended
  std::atomic<bool> stopped{false};
  std::atomic<bool> handles_gone{false};
};

struct RegisterIoHandle::Core {
  explicit Core(std::shared_ptr<ActorShared> s) : shared(std::move(s)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() {
    shared->handles_gone.store(true, std::memory_order_seq_cst);
    // Wakes an idle actor; if the queue is full the actor sees the flag once it has drained it.
    shared->queue.try_send(asio::error_code{}, Request(StopReq{}));
  }
  std::shared_ptr<ActorShared> shared;
};

Error actor_stopped() { return Error("register-io actor is not running"); }

u128 host_now_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<u128>(ns);
}

namespace {

asio::awaitable<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> wait_stopped(std::shared_ptr<ActorShared> shared) {
  co_await shared->stopped_signal.async_receive(kTuple);
}

// Posts one request (waiting for room) and awaits its reply.
template <typename T, typename Make>
asio::awaitable<Result<T>> request(std::shared_ptr<RegisterIoHandle::Core> core, Make make) {
  std::shared_ptr<ActorShared> shared = core->shared;
  if (shared->stopped.load(std::memory_order_seq_cst)) co_return fail(actor_stopped());
  auto ex = co_await asio::this_coro::executor;
  auto reply = std::make_shared<ReplyCore<T>>(ex);
  RequesterPresence<T> presence{reply};

  // (GCC 12 may destroy temporaries of a co_await full-expression twice: every awaitable with
  // non-trivial arguments is built in its own statement first.)
  Request req = make(ReplySlot<T>(reply));
  // With room in the queue the request is posted at once (try_send leaves `req` untouched when
  // it fails); only a full queue makes the requester wait, until room or the actor's end.
  if (!shared->queue.try_send(asio::error_code{}, std::move(req))) {
    auto send_op = shared->queue.async_send(asio::error_code{}, std::move(req), kTuple);
    auto send_or_stop = std::move(send_op) || wait_stopped(shared);
    auto sent = co_await std::move(send_or_stop);
    if (sent.index() != 0 || std::get<0>(std::get<0>(sent))) {
      if (co_await is_cancelled()) co_return fail("register-io request cancelled");
      co_return fail(actor_stopped());
    }
  }

  auto reply_or_stop = reply->reply.async_receive(kTuple) || wait_stopped(shared);
  auto got = co_await std::move(reply_or_stop);
  if (got.index() == 0) {
    auto& [ec, result] = std::get<0>(got);
    if (!ec) co_return std::move(result);
  } else {
    // The actor ended; a reply it delivered just before still counts.
    std::optional<Result<T>> late;
    reply->reply.try_receive([&](asio::error_code ec, Result<T> r) {
      if (!ec) late.emplace(std::move(r));
    });
    if (late) co_return std::move(*late);
  }
  if (co_await is_cancelled()) co_return fail("register-io request cancelled");
  co_return fail(actor_stopped());
}

// What woke a transaction's wait.
struct Wake {
  enum Kind { kDatagram, kDeadline, kRequesterGone } kind = kDeadline;
  asio::error_code ec;
  size_t size = 0;
  u128 recv_ns = 0;
};

asio::awaitable<Wake> receive_datagram(udp::socket& socket, std::span<uint8_t> buffer) {
  auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer.data(), buffer.size()), kTuple);
  // Read the clock before anything else looks at the datagram.
  u128 now = host_now_ns();
  co_return Wake{Wake::kDatagram, ec, n, now};
}

asio::awaitable<Wake> wait_deadline(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(kTuple);
  co_return Wake{Wake::kDeadline, ec};
}

template <typename T>
asio::awaitable<Wake> wait_requester_gone(const ReplySlot<T>* slot) {
  co_await slot->wait_gone();
  co_return Wake{Wake::kRequesterGone, {}};
}

template <typename V>
Wake unwrap(const V& v) {
  return std::visit([](const auto& w) { return Wake(w); }, v);
}

Error no_response(uint16_t sequence_id, uint32_t attempts) {
  return Error::format("no ResponseMessage for seq {} after {} {}", sequence_id, attempts,
                       attempts == 1 ? "attempt" : "attempts");
}

// The transaction. nullopt: abandoned (the requester left, or the calling task was cancelled).
template <typename T>
asio::awaitable<std::optional<Result<TimedRead>>> transact(udp::socket& socket,
                                                           std::span<uint8_t> buffer,
                                                           std::span<const uint8_t> request,
                                                           uint16_t sequence_id, uint32_t attempts,
                                                           const ReplySlot<T>* requester) {
  if (attempts == 0) co_return fail(no_response(sequence_id, 0));
  asio::steady_timer timer(socket.get_executor());
  for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    u128 send_ns = host_now_ns();
    auto [send_ec, sent] =
        co_await socket.async_send(asio::buffer(request.data(), request.size()), kTuple);
    (void)sent;
    if (co_await is_cancelled()) co_return std::nullopt;
    if (send_ec) co_return fail("{}", send_ec.message());
    timer.expires_after(kAttemptTimeout);
    for (;;) {
      Wake wake;
      if (requester != nullptr) {
        auto op = receive_datagram(socket, buffer) || wait_deadline(timer) ||
                  wait_requester_gone(requester);
        auto v = co_await std::move(op);
        wake = unwrap(v);
      } else {
        auto op = receive_datagram(socket, buffer) || wait_deadline(timer);
        auto v = co_await std::move(op);
        wake = unwrap(v);
      }
      if (co_await is_cancelled()) co_return std::nullopt;
      if (wake.kind == Wake::kRequesterGone) co_return std::nullopt;
      if (wake.kind == Wake::kDeadline) break;
      if (wake.ec) co_return fail("{}", wake.ec.message());
      auto packet = protocol::HalvexUdpPacket::parse(buffer.first(wake.size));
      if (!packet) {
        kTransactLog.debug("transact: skipping unparsable packet: {}", packet.error());
        continue;
      }
      auto* response = std::get_if<protocol::ResponseMessage>(&packet->payload);
      if (response == nullptr || packet->header.sequence_id != sequence_id) continue;
      co_return TimedRead{send_ns, wake.recv_ns, std::move(response->bytes)};
    }
  }
  co_return fail(no_response(sequence_id, attempts));
}

// "host:port" or "[v6]:port" into host and port texts.
Result<std::pair<std::string, std::string>> split_host_port(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return fail("invalid socket address '{}': expected host:port", text);
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair{host, text.substr(colon + 1)};
}

asio::awaitable<Result<udp::resolver::results_type>> resolve(const std::string& text) {
  auto parts = split_host_port(text);
  if (!parts) co_return fail(std::move(parts.error()));
  auto flags = udp::resolver::numeric_service;
  asio::error_code parse_ec;
  asio::ip::make_address(parts->first, parse_ec);
  if (!parse_ec) flags |= udp::resolver::numeric_host;  // no name lookup for numeric hosts
  auto ex = co_await asio::this_coro::executor;
  udp::resolver resolver(ex);
  auto resolve_op = resolver.async_resolve(parts->first, parts->second, flags, kTuple);
  auto [ec, results] = co_await std::move(resolve_op);
  if (ec) co_return fail("{}", ec.message());
  if (results.empty()) co_return fail("no address found for '{}'", text);
  co_return results;
}

asio::awaitable<Result<void>> open_socket(udp::socket& socket, const std::string& local,
                                          const std::string& target) {
  auto locals = co_await resolve(local);
  if (!locals) co_return fail(std::move(locals.error()));
  std::optional<Error> last;
  bool bound = false;
  for (const auto& entry : *locals) {
    asio::error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(entry.endpoint().protocol(), ec);
    if (!ec) socket.bind(entry.endpoint(), ec);
    if (!ec) {
      bound = true;
      break;
    }
    last = Error(ec.message());
  }
  if (!bound) co_return fail(std::move(*last));

  auto targets = co_await resolve(target);
  if (!targets) co_return fail(std::move(targets.error()));
  for (const auto& entry : *targets) {
    asio::error_code ec;
    socket.connect(entry.endpoint(), ec);  // UDP: sets the peer, sends nothing
    if (!ec) co_return Result<void>{};
    last = Error(ec.message());
  }
  co_return fail(std::move(*last));
}

struct StopGuard {
  std::shared_ptr<ActorShared> shared;
  ~StopGuard() { shared->mark_stopped(); }
};

// The actor's state, touched only by the actor task.
struct RegisterIo {
  udp::socket socket;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kReceiveBufferSize, 0);
  uint16_t sequence = 1;

  uint16_t next_sequence() { return sequence++; }  // wraps from 65535 to 0

  asio::awaitable<Result<void>> send_once(std::span<const uint8_t> datagram) {
    auto [ec, n] =
        co_await socket.async_send(asio::buffer(datagram.data(), datagram.size()), kTuple);
    (void)n;
    if (ec) co_return fail("{}", ec.message());
    co_return Result<void>{};
  }

  // A read-type request: builds nothing if the requester already left; abandons the exchange
  // when it leaves meanwhile.
  template <typename T, typename Out>
  asio::awaitable<void> read(ReplySlot<T>& reply, const std::vector<uint8_t>& datagram,
                             uint16_t sequence_id, uint32_t attempts, const Out& convert) {
    if (reply.requester_gone()) co_return;
    auto result = co_await transact(socket, buffer, datagram, sequence_id, attempts, &reply);
    if (!result) co_return;  // abandoned: nothing is replied
    if (!*result) {
      reply.send(fail(std::move(result->error())));
    } else {
      reply.send(convert(std::move(**result)));
    }
  }

  asio::awaitable<void> serve(Request& request) {
    const auto bytes_only = [](TimedRead t) { return std::move(t.bytes); };
    const auto whole = [](TimedRead t) { return t; };
    if (auto* r = std::get_if<ReadReq>(&request)) {
      uint16_t seq = next_sequence();
      auto datagram = protocol::build_register_read(r->reg, seq);
      co_await read(r->reply, datagram, seq, r->attempts, bytes_only);
    } else if (auto* rt = std::get_if<ReadTimedReq>(&request)) {
      uint16_t seq = next_sequence();
      auto datagram = protocol::build_register_read(rt->reg, seq);
      co_await read(rt->reply, datagram, seq, rt->attempts, whole);
    } else if (auto* rr = std::get_if<RamReadReq>(&request)) {
      uint16_t seq = next_sequence();
      auto datagram = protocol::build_ram_read(rr->ram, rr->first_word, rr->word_count, seq);
      co_await read(rr->reply, datagram, seq, rr->attempts, bytes_only);
    } else if (auto* w = std::get_if<WriteReq>(&request)) {
      auto datagram = protocol::build_register_write(w->reg, w->value, next_sequence());
      if (!datagram) {
        w->reply.send(fail(std::move(datagram.error())));
      } else {
        auto sent = co_await send_once(*datagram);
        w->reply.send(std::move(sent));
      }
    } else if (auto* rw = std::get_if<RamWriteReq>(&request)) {
      auto datagram = protocol::build_ram_write(rw->ram, rw->first_word, rw->data, next_sequence());
      if (!datagram) {
        rw->reply.send(fail(std::move(datagram.error())));
      } else {
        auto sent = co_await send_once(*datagram);
        rw->reply.send(std::move(sent));
      }
    } else if (auto* raw = std::get_if<RawSendReq>(&request)) {
      auto sent = co_await send_once(raw->datagram);
      if (!sent) kActorLog.warn("register-io: raw send failed: {}", sent.error());
    }
  }
};

asio::awaitable<void> run_actor(std::string local, std::string target,
                                std::shared_ptr<ActorShared> shared, uint16_t first_sequence) {
  StopGuard guard{shared};
  auto ex = co_await asio::this_coro::executor;
  RegisterIo io{udp::socket(ex)};
  io.sequence = first_sequence;
  auto opened = co_await open_socket(io.socket, local, target);
  if (!opened) {
    kActorLog.error("register-IO actor disabled: cannot open socket {} -> {}: {:#}", local, target,
                    opened.error());
    co_return;
  }
  for (;;) {
    std::optional<Request> next;
    shared->queue.try_receive([&](asio::error_code, Request r) { next.emplace(std::move(r)); });
    if (!next) {
      if (shared->handles_gone.load(std::memory_order_seq_cst)) break;
      auto [ec, r] = co_await shared->queue.async_receive(kTuple);
      if (ec) co_return;  // aborted by the owner
      if (co_await is_cancelled()) co_return;
      next.emplace(std::move(r));
    }
    if (std::holds_alternative<StopReq>(*next)) break;
    co_await io.serve(*next);
    if (co_await is_cancelled()) co_return;
  }
  kActorLog.debug("register-io actor stopped: all handles dropped");
}

asio::awaitable<Result<Bytes>> post_read(std::shared_ptr<RegisterIoHandle::Core> core,
                                         protocol::RegisterDef reg, uint32_t attempts) {
  return request<Bytes>(std::move(core), [reg, attempts](ReplySlot<Bytes> slot) {
    return Request(ReadReq{reg, attempts, std::move(slot)});
  });
}

asio::awaitable<Result<Bytes>> post_ram_read(std::shared_ptr<RegisterIoHandle::Core> core,
                                             protocol::RamDef ram, uint16_t first_word,
                                             uint16_t word_count) {
  return request<Bytes>(std::move(core), [=](ReplySlot<Bytes> slot) {
    return Request(RamReadReq{kReadAttempts, ram, first_word, word_count, std::move(slot)});
  });
}

asio::awaitable<Result<void>> post_ram_write(std::shared_ptr<RegisterIoHandle::Core> core,
                                             protocol::RamDef ram, uint16_t first_word,
                                             Bytes data) {
  return request<void>(
      std::move(core), [ram, first_word, data = std::move(data)](ReplySlot<void> slot) mutable {
        return Request(RamWriteReq{ram, first_word, std::move(data), std::move(slot)});
      });
}

asio::awaitable<Result<void>> bulk_write(std::shared_ptr<RegisterIoHandle::Core> core,
                                         protocol::RamDef ram, uint16_t first_word, Bytes data,
                                         bool verify) {
  const size_t w = (static_cast<size_t>(ram.word_width) + 7) / 8;
  if (w == 0) co_return fail("ram_write_bulk: RAM {} has zero-width words", ram.name);
  if (data.size() % w != 0) {
    co_return fail("ram_write_bulk: words length {} is not a multiple of RAM {} word size {}",
                   data.size(), ram.name, w);
  }
  bool check = verify && ram.host_readable;
  if (verify && !ram.host_readable) {
    kActorLog.debug(
        "ram_write_bulk: read-back verify requested but RAM {} is not host-readable; skipping "
        "verification",
        ram.name);
  }
  const size_t chunk = w * std::max<size_t>(1, kMaxRamChunkBytes / w);
  uint32_t offset = first_word;
  for (size_t pos = 0; pos < data.size(); pos += chunk) {
    if (offset > 65535) {
      co_return fail("ram_write_bulk: word offset {} overflows u16 (RAM {})", offset, ram.name);
    }
    const size_t len = std::min(chunk, data.size() - pos);
    const auto words = static_cast<uint32_t>(len / w);
    Bytes part(data.begin() + static_cast<ptrdiff_t>(pos),
               data.begin() + static_cast<ptrdiff_t>(pos + len));
    auto write_op = post_ram_write(core, ram, static_cast<uint16_t>(offset), part);
    auto written = co_await std::move(write_op);
    if (!written) co_return fail(std::move(written.error()));
    if (check) {
      auto read_op =
          post_ram_read(core, ram, static_cast<uint16_t>(offset), static_cast<uint16_t>(words));
      auto read = co_await std::move(read_op);
      if (!read) co_return fail(std::move(read.error()));
      if (!read_back_matches(*read, part, ram.word_width, w)) {
        co_return fail(
            "ram_write_bulk: read-back mismatch on RAM {} at word offset {} ({} words): the write "
            "did not land as sent",
            ram.name, offset, words);
      }
    }
    offset += words;
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> RegisterIoHandle::write(protocol::RegisterDef reg,
                                                      std::vector<uint8_t> value) const {
  return request<void>(core_, [reg, value = std::move(value)](ReplySlot<void> slot) mutable {
    return Request(WriteReq{reg, std::move(value), std::move(slot)});
  });
}

asio::awaitable<Result<std::vector<uint8_t>>> RegisterIoHandle::read_once(
    protocol::RegisterDef reg) const {
  return post_read(core_, reg, 1);
}

asio::awaitable<Result<std::vector<uint8_t>>> RegisterIoHandle::read(protocol::RegisterDef reg,
                                                                     uint32_t attempts) const {
  return post_read(core_, reg, attempts);
}

asio::awaitable<Result<TimedRead>> RegisterIoHandle::read_timed(protocol::RegisterDef reg) const {
  return request<TimedRead>(core_, [reg](ReplySlot<TimedRead> slot) {
    return Request(ReadTimedReq{reg, kReadAttempts, std::move(slot)});
  });
}

asio::awaitable<Result<std::vector<uint8_t>>> RegisterIoHandle::ram_read(
    protocol::RamDef ram, uint16_t first_word, uint16_t word_count) const {
  return post_ram_read(core_, ram, first_word, word_count);
}

asio::awaitable<Result<void>> RegisterIoHandle::ram_write_bulk(protocol::RamDef ram,
                                                               uint16_t first_word,
                                                               std::vector<uint8_t> data,
                                                               bool verify) const {
  return bulk_write(core_, ram, first_word, std::move(data), verify);
}

Result<void> RegisterIoHandle::send_raw(std::vector<uint8_t> datagram) const {
  ActorShared& shared = *core_->shared;
  if (shared.stopped.load(std::memory_order_seq_cst)) return fail(actor_stopped());
  if (shared.queue.try_send(asio::error_code{}, Request(RawSendReq{std::move(datagram)}))) {
    return {};
  }
  if (shared.stopped.load(std::memory_order_seq_cst)) return fail(actor_stopped());
  kActorLog.warn("register-io: request queue full, dropping raw send (SDL will retry)");
  return fail("register-io request queue full");
}

std::pair<RegisterIoHandle, TaskHandle> spawn_on(const asio::any_io_executor& executor,
                                                 std::string local, std::string target,
                                                 uint16_t first_sequence) {
  auto shared = std::make_shared<ActorShared>(executor);
  auto core = std::make_shared<RegisterIoHandle::Core>(shared);
  TaskHandle task =
      spawn_task(executor, run_actor(std::move(local), std::move(target), shared, first_sequence),
                 "register-io actor");
  return {RegisterIoHandle(std::move(core)), std::move(task)};
}

std::string wildcard_local_for(std::string_view target) {
  return target.starts_with('[') ? "[::]:0" : "0.0.0.0:0";
}

std::pair<RegisterIoHandle, TaskHandle> spawn(const asio::any_io_executor& executor,
                                              std::string target) {
  std::string local = wildcard_local_for(target);
  return spawn_on(executor, std::move(local), std::move(target));
}

asio::awaitable<Result<TimedRead>> transact_timed_on(asio::ip::udp::socket& socket,
                                                     std::span<uint8_t> buffer,
                                                     std::span<const uint8_t> request,
                                                     uint16_t sequence_id, uint32_t attempts) {
  auto result = co_await transact<void>(socket, buffer, request, sequence_id, attempts, nullptr);
  if (!result) co_return fail("transaction for seq {} cancelled", sequence_id);
  co_return std::move(*result);
}

bool read_back_matches(std::span<const uint8_t> read, std::span<const uint8_t> written,
                       uint16_t word_width_bits, size_t word_bytes) {
  if (read.size() != written.size()) return false;
  if (word_bytes == 0) return true;
  const unsigned partial = word_width_bits % 8u;
  const auto last_mask = static_cast<uint8_t>(partial == 0 ? 0xFFu : (1u << partial) - 1u);
  for (size_t i = 0; i < read.size(); ++i) {
    bool last_of_word = i % word_bytes == word_bytes - 1;
    uint8_t mask = last_of_word ? last_mask : uint8_t{0xFF};
    if ((read[i] & mask) != (written[i] & mask)) return false;
  }
  return true;
}

}  // namespace orvane::sensor
