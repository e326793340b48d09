// The register I/O actor: the one task that talks to the sensor's FPGA control port.
//
// The actor owns a UDP socket connected to the FPGA and runs one transaction at a time, so
// requests never overlap on the socket. Callers hold RegisterIoHandle values (cheap to copy; all
// copies share one queue) and post requests onto a bounded queue of kQueueCapacity requests.
// Reads are numbered with the actor's 16-bit sequence counter (1, 2, ..., 65535, 0, ...), sent,
// and matched to the ResponseMessage with the same sequence_id; each attempt waits
// kAttemptTimeout, and an unanswered attempt resends the same datagram with the same number.
// Writes are sent once and succeed when the socket accepted them; nothing confirms that the
// sensor received them.
//
// Queue invariants: at most kQueueCapacity requests wait; requests are served first come, first
// served. When the queue is full, the asynchronous operations wait for room (back-pressure) and
// send_raw() fails at once with "register-io request queue full" (the datagram is dropped; the
// SDL confirmation protocol resends). Requests still queued when the last handle is dropped are
// served, then the actor ends ("register-io actor stopped: all handles dropped"). Once the
// actor has ended (socket could not be opened, task aborted, all handles dropped), every
// operation fails with "register-io actor is not running", including requests that were queued
// or in flight.
//
// A requester that stops waiting (its coroutine is cancelled, e.g. by its own time limit) makes
// the actor abandon that request's transaction at once; a reply to a requester that is gone is
// discarded.
//
// Threads: the actor task alone touches the socket, receive buffer and sequence counter (on its
// own strand). Handles may be copied and used from any thread or task. The asynchronous
// operations must be awaited on the runtime, from a strand (or a runtime of one worker): each
// waits for its reply and for the actor's end at once, and those two completions cancel each
// other. send_raw() never waits and may be called from synchronous code. Handles and the
// actor's queue must be destroyed before the runtime (io_context) they were created on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "protocol/registers.h"
#include "sensor/int128.h"
#include "sensor/task.h"
#include "support/error.h"

namespace orvane::sensor {

inline constexpr size_t kQueueCapacity = 256;
inline constexpr std::chrono::milliseconds kAttemptTimeout{50};
inline constexpr size_t kReceiveBufferSize = 4096;
// Attempts of read_timed() and ram_read().
inline constexpr uint32_t kReadAttempts = 10;
// The largest payload of one RAM-write datagram.
inline constexpr size_t kMaxRamChunkBytes = 1459;

// A register read bracketed by host wall-clock readings (ns since the Unix epoch; 0 when the
// clock reads before the epoch): `host_send_ns` just before the request went to the socket,
// `host_recv_ns` just after the matching datagram arrived, before parsing.
struct TimedRead {
  u128 host_send_ns = 0;
  u128 host_recv_ns = 0;
  std::vector<uint8_t> bytes;  // payload of the ResponseMessage
};

// Nanoseconds since the Unix epoch from the host wall clock; 0 before the epoch.
u128 host_now_ns();

// The error of every operation once the actor is gone: "register-io actor is not running".
Error actor_stopped();

class RegisterIoHandle {
 public:
  // Posts a register write; succeeds when the socket accepted the datagram. The value must be
  // exactly ceil(width / 8) bytes.
  asio::awaitable<Result<void>> write(protocol::RegisterDef reg, std::vector<uint8_t> value) const;
  // One attempt (at most kAttemptTimeout); the returned register bytes.
  asio::awaitable<Result<std::vector<uint8_t>>> read_once(protocol::RegisterDef reg) const;
  // kReadAttempts attempts, with host times around the successful one.
  asio::awaitable<Result<TimedRead>> read_timed(protocol::RegisterDef reg) const;
  // A read with the given number of attempts.
  asio::awaitable<Result<std::vector<uint8_t>>> read(protocol::RegisterDef reg,
                                                     uint32_t attempts) const;
  // kReadAttempts attempts; the words read, little-endian.
  asio::awaitable<Result<std::vector<uint8_t>>> ram_read(protocol::RamDef ram, uint16_t first_word,
                                                         uint16_t word_count) const;
  // Writes `data` (whole words) in the largest chunks that fit one datagram, in order, and with
  // `verify` reads every chunk back (host-readable RAMs only; otherwise the skip is logged at
  // debug level) and compares it with read_back_matches(). Stops at the first error; chunks
  // already written stay written. Empty data writes nothing.
  asio::awaitable<Result<void>> ram_write_bulk(protocol::RamDef ram, uint16_t first_word,
                                               std::vector<uint8_t> data, bool verify) const;
  // Posts an already encoded datagram if the queue has room right now; never waits.
  Result<void> send_raw(std::vector<uint8_t> datagram) const;

  struct Core;  // shared by every copy; dropping the last copy lets the actor end

 private:
  friend std::pair<RegisterIoHandle, TaskHandle> spawn_on(const asio::any_io_executor&, std::string,
                                                          std::string, uint16_t);
  explicit RegisterIoHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Starts the actor on `executor` (own strand) with the socket bound to `local` and connected to
// `target` ("host:port" text, IPv6 hosts in brackets; resolved inside the task, numeric hosts
// without any name lookup). If the socket cannot be opened the actor logs
// "register-IO actor disabled: cannot open socket {local} -> {target}: {error chain}" and ends.
// `first_sequence` is the first sequence_id the actor uses (1; tests start elsewhere to see the
// counter wrap).
std::pair<RegisterIoHandle, TaskHandle> spawn_on(const asio::any_io_executor& executor,
                                                 std::string local, std::string target,
                                                 uint16_t first_sequence = 1);
// spawn_on with the wildcard address of the target's family and a port of the system's
// choosing: "[::]:0" for an IPv6 target ("[addr]:port"), else "0.0.0.0:0". The target's address
// then decides the route.
std::pair<RegisterIoHandle, TaskHandle> spawn(const asio::any_io_executor& executor,
                                              std::string target);
// The local address spawn() binds for `target`.
std::string wildcard_local_for(std::string_view target);

// One request/response exchange on a connected socket: sends `request` and waits up to
// kAttemptTimeout per attempt for the ResponseMessage carrying `sequence_id`, resending the same
// datagram on each of `attempts` attempts. Unparsable datagrams are skipped (debug log) and
// other datagrams discarded without extending the deadline. Send and receive errors end the
// exchange at once. After the last attempt: "no ResponseMessage for seq {} after {} attempt(s)".
// `buffer` receives the datagrams (kReceiveBufferSize bytes is enough for any response).
asio::awaitable<Result<TimedRead>> transact_timed_on(asio::ip::udp::socket& socket,
                                                     std::span<uint8_t> buffer,
                                                     std::span<const uint8_t> request,
                                                     uint16_t sequence_id, uint32_t attempts);

// True when `read` equals `written` word by word (`word_bytes` bytes each, same total length),
// where the last byte of each word is compared only in its low (width mod 8) bits when the
// width is not a multiple of 8.
bool read_back_matches(std::span<const uint8_t> read, std::span<const uint8_t> written,
                       uint16_t word_width_bits, size_t word_bytes);

}  // namespace orvane::sensor
