#include "pipeline/halvex_receiver.h"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <tuple>

#include <algorithm>
#include <array>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "capture/pcapng.h"
#include "capture/replay_source.h"
#include "net/udp_receiver.h"
#include "pipeline/datagram_tap.h"
#include "pipeline/heartbeat_gate.h"
#include "pipeline/sequence_gap.h"
#include "pipeline/stream_sources.h"
#include "protocol/bytes.h"
#include "protocol/crc.h"
#include "protocol/packet.h"
#include "sensor/sensor_state.h"
#include "support/logging.h"

namespace orvane::pipeline {

namespace {

constexpr size_t kSpareBatches = 32;

struct BatchSpares {
  std::mutex mutex;
  std::vector<ReceiverBatch> batches;  // guarded by mutex
  size_t limit = kSpareBatches;        // guarded by mutex
  std::atomic<uint64_t> reused{0};
  std::atomic<uint64_t> allocated{0};
  std::atomic<uint64_t> returned{0};
  std::atomic<uint64_t> freed{0};
};

// Never destroyed: a runtime thread may hand a batch back while the process exits.
BatchSpares& batch_spares() {
  static BatchSpares* spares = new BatchSpares;
  return *spares;
}

}  // namespace

ReceiverBatch take_batch(size_t capacity) {
  BatchSpares& spares = batch_spares();
  ReceiverBatch batch;
  {
    std::lock_guard lock(spares.mutex);
    if (!spares.batches.empty()) {
      batch = std::move(spares.batches.back());
      spares.batches.pop_back();
    }
  }
  // A spare smaller than asked for (another receiver's batch size) is regrown: an allocation.
  auto& counter = batch.capacity() >= capacity ? spares.reused : spares.allocated;
  counter.fetch_add(1, std::memory_order_relaxed);
  batch.reserve(capacity);  // nothing to do for a spare of the usual size
  return batch;
}

void recycle_batch(ReceiverBatch&& batch) {
  if (batch.capacity() == 0) return;
  batch.clear();
  BatchSpares& spares = batch_spares();
  ReceiverBatch surplus;  // freed outside the lock
  {
    std::lock_guard lock(spares.mutex);
    if (spares.batches.size() < spares.limit) {
      spares.batches.reserve(spares.limit);  // once: the room stays
      spares.batches.push_back(std::move(batch));
      spares.returned.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    surplus = std::move(batch);
  }
  spares.freed.fetch_add(1, std::memory_order_relaxed);
}

BatchSpareStats batch_spare_stats() {
  BatchSpares& spares = batch_spares();
  BatchSpareStats s;
  s.reused = spares.reused.load(std::memory_order_relaxed);
  s.allocated = spares.allocated.load(std::memory_order_relaxed);
  s.returned = spares.returned.load(std::memory_order_relaxed);
  s.freed = spares.freed.load(std::memory_order_relaxed);
  std::lock_guard lock(spares.mutex);
  s.kept = spares.batches.size();
  return s;
}

BatchSpareReservation::BatchSpareReservation(size_t batches) : batches_(batches) {
  BatchSpares& spares = batch_spares();
  std::lock_guard lock(spares.mutex);
  spares.limit += batches_;
  // Room for every spare up to the limit, so that handing one back never allocates.
  spares.batches.reserve(spares.limit);
}

BatchSpareReservation::~BatchSpareReservation() {
  BatchSpares& spares = batch_spares();
  std::vector<ReceiverBatch> surplus;  // freed outside the lock
  std::lock_guard lock(spares.mutex);
  spares.limit -= batches_;
  while (spares.batches.size() > spares.limit) {
    surplus.push_back(std::move(spares.batches.back()));
    spares.batches.pop_back();
  }
}

constinit log::Logger kLog("halvex_receiver::halvex_receiver");

struct HalvexReceiver::Shared {
  config::ReceiverConfig config;
  std::atomic<uint64_t> peaks_received{0};
  std::atomic<uint64_t> peaks_udp_drops{0};
  std::atomic<uint64_t> peaks_duplicates{0};
  std::atomic<uint64_t> backpressure_drops{0};
  std::atomic<uint64_t> heartbeat_received{0};
  std::atomic<uint64_t> heartbeat_udp_drops{0};
  std::atomic<uint64_t> heartbeat_duplicates{0};
  std::atomic<uint64_t> transient_receive_errors{0};
  std::atomic<uint64_t> malformed{0};
  std::atomic<uint64_t> crc_mismatches{0};
  std::atomic<uint64_t> rejected_source{0};
  std::atomic<uint64_t> unexpected_source{0};
  std::atomic<uint64_t> implausible_heartbeats{0};
  std::atomic<uint64_t> sensor_restarts{0};
  StreamSources sources;
  // The receiver's thinned warnings, one throttle per kind; the report totals what they left
  // out.
  log::Throttle parse_warnings;
  log::Throttle crc_warnings;
  log::Throttle source_warnings;
  log::Throttle peaks_warnings;
  log::Throttle heartbeat_warnings;
  log::Throttle gate_warnings;
  log::Throttle transient_warnings;
  // The tap that sees every datagram read, if one is set (has_tap says so without the lock),
  // and the address the socket is bound to, which the tap is told as the destination.
  std::mutex tap_mutex;
  std::shared_ptr<DatagramTap> tap;
  std::atomic<bool> has_tap{false};
  asio::ip::udp::endpoint local;
  // A replay reached the end of its capture and the consumer took every batch.
  std::atomic<bool> replay_finished{false};
  // The error that ended the receiving task, if one did; set once, by the task.
  mutable std::mutex failure_mutex;
  std::optional<Error> failure;
  TimingTracker peaks_timing;
  TimingTracker heartbeat_timing;

  Shared(config::ReceiverConfig c, bool track_timing, StreamSources s)
      : config(std::move(c)),
        sources(std::move(s)),
        peaks_timing(
            track_timing
                ? TimingTrackerConfig{"HalvexReceiver - DSP", true, {0, 200, 5}, {0, 200, 5}}
                : TimingTrackerConfig{"HalvexReceiver - DSP", false}),
        heartbeat_timing(track_timing ? TimingTrackerConfig{"HalvexReceiver - heartbeat",
                                                            true,
                                                            {0, 100, 5},
                                                            {50'000, 200'000, 10'000}}
                                      : TimingTrackerConfig{"HalvexReceiver - heartbeat", false}) {}

  uint64_t suppressed_warnings() const {
    return parse_warnings.total_suppressed() + crc_warnings.total_suppressed() +
           source_warnings.total_suppressed() + peaks_warnings.total_suppressed() +
           heartbeat_warnings.total_suppressed() + gate_warnings.total_suppressed() +
           transient_warnings.total_suppressed();
  }
};

namespace {

// Slots per read. A slot holds one datagram, or a whole run of them where the kernel offloads
// runs (then one read can bring thousands).
constexpr size_t kSlotsPerReceive = 64;
constexpr size_t kPeaksDatagramSize = protocol::kMinDatagramSize + protocol::PeaksMessage::kSize;
// How long the loop rests once it has drained the socket. The sensor sends a datagram every
// 16.384 µs (about 61 per millisecond; the emulator sends them in 1-ms bursts), and every rest is
// one timer wake-up of a runtime worker, which on a virtual machine costs far more than reading
// the datagrams; where the consumer runs on another strand each rest's batches also wake it once.
// Resting 4 ms makes that one wake-up of each (and one timer re-arm) per ~244 datagrams (about 8
// batches), read with four system calls (one where the kernel hands over runs), and the next
// read usually finds data, so the loop rarely needs a separate readiness wait (at the sensor's
// rate receive + pipeline cost 10.2 % of a core with 4-ms rests against 12.6 % with 2-ms rests).
//
// A consumer on this task's strand (the client's pipeline) takes batches only while this task
// steps aside, which it does when the channel is full (see the hold below); such a consumer
// wakes no other thread, and the loop rests twice as long, 8 ms (~490 datagrams; the whole client
// at the sensor's rate costs 7.4 % of a core with 8-ms rests against 8.1 % with 4-ms rests, the
// means of two runs each). The latency this adds to a frame is at most one rest on a 100 ms
// frame; the frame's last ramp still flushes its batch as soon as it is read. At 61 datagrams per
// ms the socket's receive buffer holds many rests' worth.
constexpr std::chrono::microseconds kCoalescePause{4000};
constexpr std::chrono::microseconds kCoalescePauseSharedStrand{8000};

// A batch that meets a full channel is held (and the socket left unread) for at most this long,
// and only while the socket's receive buffer is less than three quarters full (the rest leaves
// the kernel room for what arrives meanwhile): long enough to ride out a
// consumer kept off the CPU by a loaded host, short enough that a consumer that has stopped
// costs only this much before the receiver reads (and drops) again. While holding, the loop
// offers the batch again every kHoldRetry.
constexpr std::chrono::milliseconds kMaxHold{50};
constexpr std::chrono::microseconds kHoldRetry{250};

// How full the socket's receive buffer is (0 … 1), or nothing where the kernel does not say.
std::optional<double> receive_buffer_fill(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len < sizeof(uint32_t) * (SK_MEMINFO_RCVBUF + 1) || info[SK_MEMINFO_RCVBUF] == 0) {
    return std::nullopt;
  }
  return static_cast<double>(info[SK_MEMINFO_RMEM_ALLOC]) / info[SK_MEMINFO_RCVBUF];
}

// The shortest intervals between two datagrams of a stream: one peaks block per laser ramp
// (8.192 µs with the short ramp), one heartbeat per frame (line-scan mode sends 900 a second).
constexpr std::chrono::nanoseconds kMinPeaksPeriod{8'192};
constexpr std::chrono::nanoseconds kMinHeartbeatPeriod{1'000'000};

// A heartbeat confirmed after a jump whose sequence number is further than this ahead of the
// previous one starts the stream's numbering over.
constexpr uint16_t kRestartedNumbers = 64;

void add(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

// Sequence accounting of one stream (peaks or heartbeats).
//
// A datagram that arrives late, after a later one of its stream (the network reordered them),
// would otherwise count as a jump of almost 65536 lost datagrams. The last kLateWindow sequence
// numbers before the newest are remembered: one that was counted lost and then arrives is
// taken back off the drop count and counted received; one that already arrived is a duplicate.
// Anything further back is a jump, counted by the wrapping gap rule.
//
// A sender that restarts (power cycle, firmware reload, an emulator started again) begins its
// sequence numbers anew, which the gap rule would count as tens of thousands of datagrams lost.
// A gap of at least `large_gap` is checked against the time since the previous datagram: the
// sensor sends no faster than one datagram every `min_period`, so a gap it could not have sent
// in half the time that passed is a restart, not a loss. It is logged (thinned like the other
// warnings) and not counted; the stream's accounting starts over from the new number.
struct StreamSequence {
  static constexpr uint16_t kLateWindow = MissingWindow::kPositions;

  StreamSequence(std::atomic<uint64_t>& received_counter, std::atomic<uint64_t>& drops_counter,
                 std::atomic<uint64_t>& duplicates_counter, const char* name,
                 std::chrono::nanoseconds shortest_interval, uint16_t checked_gap,
                 log::Throttle& throttle)
      : received(&received_counter),
        drops(&drops_counter),
        duplicates(&duplicates_counter),
        duplicate_text(name),
        min_period(shortest_interval),
        large_gap(checked_gap),
        warnings(&throttle) {}

  std::optional<uint16_t> previous;
  std::optional<std::chrono::system_clock::time_point> previous_time;
  MissingWindow missing;  // sequence numbers just before `previous` counted lost
  std::atomic<uint64_t>* received;
  std::atomic<uint64_t>* drops;
  std::atomic<uint64_t>* duplicates;
  const char* duplicate_text;           // "DSP" or "Heartbeat"
  std::chrono::nanoseconds min_period;  // the shortest interval between two datagrams
  uint16_t large_gap;                   // gaps from this size on are checked for a restart
  log::Throttle* warnings;

  // The sender started over (its restart was recognised elsewhere): the next number only sets
  // the reference.
  void restart() {
    previous.reset();
    previous_time.reset();
    missing.clear();
  }

  // Forgets the stream's position: the next datagram only sets the reference.
  void reset() {
    previous.reset();
    previous_time.reset();
    missing.clear();
  }

  void count_duplicate(uint16_t current) {
    add(*duplicates, 1);
    warnings->warn(kLog, "{} duplicate sequence ID: {}", duplicate_text, current);
  }

  // `arrival`: when the datagram arrived, if known (without it no restart is recognised).
  void account(uint16_t current, std::optional<std::chrono::system_clock::time_point> arrival) {
    const auto since_previous =
        arrival && previous_time ? *arrival - *previous_time : std::chrono::nanoseconds::max();
    previous_time = arrival;
    if (!previous) {
      previous = current;
      return;
    }
    const auto behind = static_cast<uint16_t>(*previous - current);
    if (behind > 0 && behind <= kLateWindow) {
      if (missing.take(behind)) {
        add(*received, 1);
        drops->fetch_sub(1, std::memory_order_relaxed);
        kLog.debug("{} sequence ID {} arrived late (after {}); no longer counted dropped",
                   duplicate_text, current, *previous);
      } else {
        count_duplicate(current);
      }
      return;
    }
    auto gap = sequence_gap(*previous, current);
    if (!gap) {
      count_duplicate(current);
      return;
    }
    add(*received, 1);
    if (*gap >= large_gap && since_previous < min_period * *gap / 2) {
      warnings->warn(kLog,
                     "{} sequence restarted: {} -> {} after {} us (the sender cannot have sent {} "
                     "datagrams in that time); not counted as dropped",
                     duplicate_text, *previous, current,
                     std::chrono::duration_cast<std::chrono::microseconds>(since_previous).count(),
                     *gap);
      missing.clear();
      previous = current;
      return;
    }
    if (*gap > 0) {
      add(*drops, *gap);
      warnings->warn(kLog, "{} sequence drop detected: {} -> {} ({} dropped)", duplicate_text,
                     *previous, current, *gap);
    }
    missing.advance(*gap);
    previous = current;
  }
};

enum class FlushResult { kQueued, kHeld, kFull, kClosed };

class ReceiveLoop {
 public:
  ReceiveLoop(std::shared_ptr<HalvexReceiver::Shared> shared,
              std::shared_ptr<ReceiverChannel> channel)
      : shared_(std::move(shared)),
        channel_(std::move(channel)),
        peaks_(shared_->peaks_received, shared_->peaks_udp_drops, shared_->peaks_duplicates, "DSP",
               kMinPeaksPeriod, 1024, shared_->peaks_warnings),
        heartbeat_(shared_->heartbeat_received, shared_->heartbeat_udp_drops,
                   shared_->heartbeat_duplicates, "Heartbeat", kMinHeartbeatPeriod, 64,
                   shared_->heartbeat_warnings) {
    batch_ = take_batch(shared_->config.batch_size);
  }
  ReceiveLoop(const ReceiveLoop&) = delete;
  ReceiveLoop& operator=(const ReceiveLoop&) = delete;
  // Batches still held when the task ends (cancelled while the channel was full) are counted.
  ~ReceiveLoop() {
    for (size_t i = 0; i < held_count_; ++i) count_backpressure(held_[i].size());
  }

  // Handles one datagram; false when the channel closed and the loop must end.
  // `arrival`: the kernel's arrival time of this datagram, if known (`wall` is then the same).
  bool handle(std::span<const uint8_t> datagram, std::chrono::system_clock::time_point wall,
              std::chrono::steady_clock::time_point instant,
              std::optional<std::chrono::system_clock::time_point> arrival) {
    arrival_ = arrival;
    // Peaks datagrams, nearly all of the stream, go straight into the batch: the checks that
    // parse makes of them (the opcode and the exact size) without building the general packet
    // and copying the payload twice. Everything else takes the general path.
    if (datagram.size() == kPeaksDatagramSize &&
        datagram[0] == static_cast<uint8_t>(protocol::Opcode::PeaksMessage)) {
      check_crc(datagram);
      return on_peaks(datagram.subspan<protocol::kHeaderSize, protocol::PeaksMessage::kSize>(),
                      protocol::load_le<uint16_t>(datagram.data() + 1), wall, instant);
    }
    auto packet = protocol::HalvexUdpPacket::parse(datagram);
    if (!packet) {
      count_malformed();
      shared_->parse_warnings.warn(kLog, "Dropping packet with opcode {:#04x}: {}",
                                   datagram.empty() ? 0 : datagram[0], packet.error());
      return true;
    }
    if (auto* peaks = std::get_if<protocol::PeaksMessage>(&packet->payload)) {
      check_crc(datagram);
      return on_peaks(std::span<const uint8_t, protocol::PeaksMessage::kSize>(peaks->bytes),
                      packet->header.sequence_id, wall, instant);
    }
    if (auto* hb = std::get_if<protocol::HeartbeatMessage>(&packet->payload)) {
      check_crc(datagram);
      return on_heartbeat(*hb, packet->header.sequence_id, wall, instant);
    }
    // Requests, responses and maintenance messages are not part of the stream: a sensor never
    // sends them to this port, so they are dropped and counted with the datagrams that do not
    // parse.
    count_malformed();
    shared_->parse_warnings.warn(
        kLog, "Dropping packet with opcode {:#04x}: not part of the stream", datagram[0]);
    return true;
  }

  // A datagram that cannot be part of the stream (cut to the buffer's length, or unparsable).
  void count_malformed() { add(shared_->malformed, 1); }

  // Whether slot `i` of the last read (`parts` datagrams, one sender) is to be handled: its
  // sender is checked against the accepted sources, and a single datagram cut to the buffer's
  // length is dropped as malformed (a run that lost its tail keeps its whole datagrams).
  bool take_from(const net::DatagramBatch& datagrams, size_t i, size_t parts) {
    if (!accepted(datagrams.source(i), parts)) return false;
    if (parts == 1 && datagrams.truncated(i)) {
      count_malformed();
      shared_->parse_warnings.warn(
          kLog, "Dropping a datagram longer than receiver.recv_buffer_size ({} bytes)",
          shared_->config.recv_buffer_size);
      return false;
    }
    return true;
  }

  // Whether `parts` datagrams from `source` are accepted (counted when they are not the
  // sensor's, dropped when receiver.accept_from does not list the sender).
  bool accepted(const asio::ip::udp::endpoint& source, size_t parts) {
    const StreamSources& sources = shared_->sources;
    if (sources.active()) {
      const auto verdict = sources.check(source);
      if (verdict != StreamSources::Verdict::kExpected) {
        const bool rejected = verdict == StreamSources::Verdict::kRejected;
        std::atomic<uint64_t>& counter =
            rejected ? shared_->rejected_source : shared_->unexpected_source;
        const uint64_t total = counter.fetch_add(parts, std::memory_order_relaxed) + parts;
        // The sender's address is rendered only for a warning the thinning lets through.
        if (auto suppressed = shared_->source_warnings.admit()) {
          const std::string from =
              fmt::format("{}:{}", source.address().to_string(), source.port());
          if (rejected) {
            kLog.warn(
                "Dropping a datagram from {}: receiver.accept_from does not list it (total: "
                "{})",
                from, total);
          } else {
            kLog.warn("Datagram from {}, not the sensor's address (kept; total: {})", from, total);
          }
          if (*suppressed > 0) kLog.warn("({} similar warnings suppressed)", *suppressed);
        }
        if (rejected) return false;
      }
    }
    return true;
  }

  // Sends what is left before the loop ends (what the channel cannot take is counted).
  void finish() {
    if (!batch_.empty()) flush();
    if (holding() && !offer_held()) drop_held();
  }

  // The sequence accounting of both streams starts over (a replayed capture begins again).
  void restart_sequences() {
    peaks_.reset();
    heartbeat_.reset();
  }

  // Whether a batch is held back for a full channel (the loop reads nothing meanwhile).
  bool holding() const { return held_count_ > 0; }

  // Offers the held batches to the channel again, oldest first; true when all were taken (or
  // the channel closed, which the next flush reports).
  bool offer_held() {
    while (held_count_ > 0) {
      if (channel_->try_send(asio::error_code{}, std::move(held_[0]))) {
        held_[0] = std::move(held_[1]);
        --held_count_;
        overflowing_ = false;
      } else if (!channel_->is_open()) {
        held_count_ = 0;
      } else {
        return false;
      }
    }
    return true;
  }

  // Whether the held batches have waited long enough: kMaxHold, or the socket's buffer is
  // filling.
  bool hold_expired(int fd, std::chrono::steady_clock::time_point now) const {
    if (now - held_since_ >= kMaxHold) return true;
    auto fill = receive_buffer_fill(fd);
    return fill && *fill >= 0.75;
  }

  // Gives up on the held batches: they are counted as backpressure drops, and until the channel
  // takes a batch again every batch that meets it full is dropped at once.
  void drop_held() {
    for (size_t i = 0; i < held_count_; ++i) {
      count_backpressure(held_[i].size());
      held_[i].clear();
    }
    held_count_ = 0;
    overflowing_ = true;
  }

 private:
  // Counts a stream datagram whose trailer is not the CRC of its bytes. The datagram is kept:
  // the sensor's protocol does not check the trailer.
  void check_crc(std::span<const uint8_t> datagram) {
    const size_t body = datagram.size() - 2;  // at least the 13 bytes of framing
    if (protocol::crc16_arc(datagram.first(body)) == protocol::load_le<uint16_t>(&datagram[body])) {
      return;
    }
    const uint64_t total = shared_->crc_mismatches.fetch_add(1, std::memory_order_relaxed) + 1;
    shared_->crc_warnings.warn(kLog,
                               "CRC mismatch in a datagram with opcode {:#04x}, sequence ID {} "
                               "(kept; total: {})",
                               datagram[0], protocol::load_le<uint16_t>(&datagram[1]), total);
  }

  // `payload`: a peaks message's bytes, copied once, into the batch.
  bool on_peaks(std::span<const uint8_t, protocol::PeaksMessage::kSize> payload,
                uint16_t sequence_id, std::chrono::system_clock::time_point wall,
                std::chrono::steady_clock::time_point instant) {
    auto& peaks = std::get<protocol::PeaksMessage>(
        batch_.emplace_back(std::in_place_type<protocol::PeaksMessage>));
    std::memcpy(peaks.bytes.data(), payload.data(), payload.size());
    if (!shared_->config.use_msg_timestamp) {
      peaks.set_timestamp(protocol::Timestamp::from_systemtime(wall));
    }
    shared_->peaks_timing.record_message(wall, instant, peaks.timestamp().to_systemtime());
    peaks_.account(sequence_id, arrival_);
    uint16_t ramp = peaks.ramp_count();
    bool last_ramp = flush_on_last_ramp_ && expected_peaks_ != 0 &&
                     ramp == static_cast<uint16_t>(expected_peaks_ - 1);
    if (batch_.size() >= shared_->config.batch_size || last_ramp) {
      return flush() != FlushResult::kClosed;
    }
    return true;
  }

  bool on_heartbeat(protocol::HeartbeatMessage& hb, uint16_t sequence_id,
                    std::chrono::system_clock::time_point wall,
                    std::chrono::steady_clock::time_point instant) {
    protocol::PeaksMessage embedded = hb.embedded_peaks();
    if (!shared_->config.use_msg_timestamp) {
      embedded.set_timestamp(protocol::Timestamp::from_systemtime(wall));
      hb.set_embedded_peaks(embedded);
    }
    shared_->heartbeat_timing.record_message(wall, instant, embedded.timestamp().to_systemtime());
    const HeartbeatGate::Heartbeat fields{hb.total_frame_count(), hb.sdl_readback().bytes[0],
                                          sequence_id, arrival_.value_or(wall)};
    const std::optional<HeartbeatGate::Heartbeat> held = gate_.held();
    const uint64_t reference_frame = gate_.reference() ? gate_.reference()->frame : 0;
    const HeartbeatGate::Verdict verdict = gate_.decide(fields);
    if (verdict == HeartbeatGate::Verdict::kHold) {
      // Neither accounted nor forwarded: it is noise or the first of a new sequence, which the
      // next heartbeat tells.
      const uint64_t total =
          shared_->implausible_heartbeats.fetch_add(1, std::memory_order_relaxed) + 1;
      shared_->gate_warnings.warn(kLog,
                                  "Heartbeat for frame {} (state byte {}) does not follow frame "
                                  "{}: held back until another heartbeat confirms it (total: {})",
                                  fields.frame, fields.state, reference_frame, total);
      return true;
    }
    if (verdict != HeartbeatGate::Verdict::kAccept) {
      // The held heartbeat and this one start a new sequence: its numbers are no loss, no
      // duplicates. The held one is not forwarded (the pipeline has had the peaks that came
      // after it already); this one resynchronises the pipeline.
      const bool restart = verdict == HeartbeatGate::Verdict::kRestart;
      if (restart) add(shared_->sensor_restarts, 1);
      shared_->gate_warnings.warn(
          kLog, "{}: heartbeat frame {} -> {} -> {}, confirmed; continuing from frame {}",
          restart ? "Sensor restarted" : "Heartbeat frame counter jumped", reference_frame,
          held->frame, fields.frame, fields.frame);
      // Where the sequence numbers go on from before, the held heartbeat is accounted as it
      // came; where they start over too, it begins the new count (received, no loss).
      const bool numbers_continue =
          heartbeat_.previous &&
          static_cast<uint16_t>(held->sequence - *heartbeat_.previous - 1) < kRestartedNumbers;
      if (!numbers_continue) {
        heartbeat_.restart();
        add(shared_->heartbeat_received, 1);
      }
      heartbeat_.account(held->sequence, held->arrival);
    }
    heartbeat_.account(sequence_id, arrival_);
    if (!batch_.empty() && flush() == FlushResult::kClosed) return false;

    auto snapshot = sensor::SensorStateRawV1::from_heartbeat(hb, hb.total_frame_count());
    update_expected_peaks(snapshot);
    batch_.emplace_back(std::in_place_type<sensor::SensorStateRawV1>, snapshot);
    batch_.emplace_back(std::in_place_type<protocol::PeaksMessage>, embedded);
    return flush() != FlushResult::kClosed;
  }

  // The frame's last ramp number, from the frame rate the heartbeat reports.
  void update_expected_peaks(const sensor::SensorStateRawV1& snapshot) {
    auto sdl = sensor::SdlDeviceState::from_raw(snapshot.sdl);
    uint32_t count =
        sensor::peaks_per_frame(snapshot.sdl.req_frame_rate(), sdl.frame_rate, sdl.hfov);
    if (count > UINT16_MAX) {
      // Warned on the first such heartbeat and again whenever the count comes back over the
      // limit after fitting.
      if (!too_many_peaks_warned_) {
        kLog.warn(
            "Expected peaks per frame {} exceeds the 16-bit maximum {}; flush-on-last-ramp is "
            "disabled",
            count, UINT16_MAX);
        too_many_peaks_warned_ = true;
      }
      flush_on_last_ramp_ = false;
      expected_peaks_ = 0;
      return;
    }
    too_many_peaks_warned_ = false;
    flush_on_last_ramp_ = true;
    expected_peaks_ = static_cast<uint16_t>(count);
  }

  FlushResult flush() {
    ReceiverBatch out = std::move(batch_);
    batch_ = take_batch(shared_->config.batch_size);
    const bool behind_held = holding() && !offer_held();
    if (!behind_held && channel_->try_send(asio::error_code{}, std::move(out))) {
      overflowing_ = false;
      return FlushResult::kQueued;
    }
    if (!channel_->is_open()) {
      kLog.info("Downstream channel closed while sending {} - shutting down receiver", "batch");
      recycle_batch(std::move(out));
      return FlushResult::kClosed;
    }
    if (!overflowing_ && held_count_ < held_.size()) {
      if (held_count_ == 0) held_since_ = std::chrono::steady_clock::now();
      // The slot's previous batch (given up earlier, emptied) goes back to the spares.
      std::swap(held_[held_count_++], out);
      recycle_batch(std::move(out));
      return FlushResult::kHeld;
    }
    count_backpressure(out.size());
    recycle_batch(std::move(out));
    return FlushResult::kFull;
  }

  void count_backpressure(size_t n) {
    uint64_t before = shared_->backpressure_drops.fetch_add(n, std::memory_order_relaxed);
    uint64_t total = before + n;
    if (before == 0 || total % 1000 == 0) {
      kLog.warn("Dropped {} {} due to backpressure (total: {})", n, "batch", total);
    }
  }

  std::shared_ptr<HalvexReceiver::Shared> shared_;
  std::shared_ptr<ReceiverChannel> channel_;
  // Spares for every batch this loop can have in flight: the channel's, the two held back and
  // the one being filled.
  BatchSpareReservation spares_{shared_->config.channel_capacity + 3};
  ReceiverBatch batch_;
  StreamSequence peaks_;
  StreamSequence heartbeat_;
  bool flush_on_last_ramp_ = false;
  bool too_many_peaks_warned_ = false;
  uint16_t expected_peaks_ = 0;
  HeartbeatGate gate_;
  // Batches that met a full channel, oldest first, offered again: at most two, since handling
  // pauses once one is held and one datagram flushes at most two (a heartbeat).
  std::array<ReceiverBatch, 2> held_;
  size_t held_count_ = 0;
  std::chrono::steady_clock::time_point held_since_;
  // A held batch was given up and the channel has not taken one since.
  bool overflowing_ = false;
  // The kernel's arrival time of the datagram being handled, if known.
  std::optional<std::chrono::system_clock::time_point> arrival_;
};

// Waits until `fd` is readable. The socket itself stays out of the runtime's epoll set: a
// registered socket wakes the worker that sleeps in epoll on every datagram burst, even while the
// loop rests on its timer and has no read pending. Only this wait registers a duplicate of the
// descriptor, for as long as it lasts (registration reports data that is already there).
asio::awaitable<Result<void>> wait_readable(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) co_return fail("waiting for the socket failed: {}", std::strerror(errno));
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor);
  asio::error_code ec;
  descriptor.assign(dup, ec);
  if (ec) {
    ::close(dup);
    co_return fail("waiting for the socket failed: {}", ec.message());
  }
  std::tie(ec) = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("waiting for the socket failed: {}", ec.message());
  co_return Result<void>{};
}

// Receive errors that pass: a signal interrupted the read, or the kernel was short of buffers or
// memory for a moment. The loop retries them (after a short rest for the two shortages) and
// counts them; any other error ends the receiver.
bool is_transient_receive_error(int os_code) {
  return os_code == EINTR || os_code == ENOBUFS || os_code == ENOMEM;
}
constexpr std::chrono::milliseconds kTransientErrorRest{1};

// Ends the receiver on a lasting socket error: keeps the error for the client, logs it with its
// whole chain and closes the channel, so that the pipeline sees its input end and stops.
void end_on_failure(HalvexReceiver::Shared& shared, ReceiverChannel& channel, Error error) {
  Error failure = std::move(error).context(
      fmt::format("the sensor stream receiver on {} stopped", shared.config.multicast.bind_addr));
  kLog.error("{:#}", failure);
  {
    std::lock_guard lock(shared.failure_mutex);
    shared.failure = std::move(failure);
  }
  channel.close();
}

// GCC 12 reports a mismatched operator delete for this coroutine's frame (Asio allocates and
// frees it with its own matching pair; the warning is a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Hands every datagram of the last read to the tap, if one is set.
void tap_read(HalvexReceiver::Shared& shared, const net::DatagramBatch& datagrams, size_t count) {
  std::shared_ptr<DatagramTap> tap;
  {
    std::lock_guard lock(shared.tap_mutex);
    tap = shared.tap;
  }
  if (!tap) return;
  for (size_t i = 0; i < count; ++i) {
    const auto arrival = datagrams.kernel_time(i).value_or(datagrams.received_wall());
    const auto source = datagrams.source(i);
    auto destination = shared.local;
    if (auto to = datagrams.destination(i)) destination.address(*to);
    for (size_t j = 0; j < datagrams.datagram_count(i); ++j) {
      auto bytes = datagrams.datagram(i, j);
      tap->on_datagram(arrival, source, destination,
                       {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    }
  }
}

asio::awaitable<void> receive_loop(std::shared_ptr<HalvexReceiver::Shared> shared,
                                   std::shared_ptr<ReceiverChannel> channel,
                                   net::UdpReceiver socket, net::DatagramBatch datagrams,
                                   bool consumer_on_strand,
                                   std::shared_ptr<asio::cancellation_signal> cancel) {
  (void)cancel;  // kept alive while the task may still be cancelled through it
  ReceiveLoop loop(shared, channel);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // A rest must not gather more datagrams than the channel can take in one drain: at a high
  // rate (a fast replay, or an emulator at 10× the sensor's rate) a full rest would fill the
  // channel before the consumer gets to run. The rest is shortened so that what one rest
  // gathers stays within three quarters of the channel (at least one batch). A consumer on
  // this strand drains the channel whenever it fills, so there a rest may gather one and a half
  // channels' worth: what bounds it is the socket's buffer, which holds several times that.
  const std::chrono::microseconds full_rest =
      consumer_on_strand ? kCoalescePauseSharedStrand : kCoalescePause;
  const size_t channel_datagrams = shared->config.batch_size * shared->config.channel_capacity;
  const size_t rest_target =
      std::max(shared->config.batch_size,
               consumer_on_strand ? channel_datagrams * 3 / 2 : channel_datagrams * 3 / 4);
  size_t since_rest = 0;  // datagrams read since the last rest
  // The slots of the last read not handled yet, and the next datagram within slot `next` (a
  // slot holds a run of datagrams where the kernel offloaded it; handling pauses while a batch
  // is held), and whether that read emptied the socket.
  size_t next = 0, count = 0, part = 0;
  bool drained = false;
  bool yielded = false;  // the current hold has let the consumer run once already
  for (;;) {
    // A batch held for a full channel goes first; the socket stays unread meanwhile.
    if (loop.holding() && !loop.offer_held()) {
      // A consumer on this strand (the client's pipeline) empties the channel as soon as this
      // task steps aside: a new hold first steps aside once (the hold has only just begun, so
      // asking the socket how full it is can wait). Only then is a rest on the timer worth its
      // wake-up.
      const bool step_aside = !yielded;
      if (step_aside ||
          !loop.hold_expired(socket.native_handle(), std::chrono::steady_clock::now())) {
        if (step_aside) {
          yielded = true;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        } else {
          pause.expires_after(kHoldRetry);
          co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        continue;
      }
      loop.drop_held();
    }
    yielded = false;
    if (next == count) {
      // Drain everything that is ready (reads never block), then rest or wait for readiness.
      auto received = socket.try_receive_batch(datagrams);
      if (!received) {
        const int code = received.error().os_code();
        if (!is_transient_receive_error(code)) {
          end_on_failure(*shared, *channel, std::move(received.error()));
          co_return;
        }
        const uint64_t total =
            shared->transient_receive_errors.fetch_add(1, std::memory_order_relaxed) + 1;
        shared->transient_warnings.warn(kLog,
                                        "Receive failed for a moment, retrying: {:#} (total: {})",
                                        received.error(), total);
        if (code != EINTR) {
          pause.expires_after(kTransientErrorRest);
          co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
          auto state = co_await asio::this_coro::cancellation_state;
          if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
        continue;
      }
      if (*received == 0) {
        auto ready = co_await wait_readable(socket.native_handle());
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
          kLog.debug("Receiver task cancelled");
          co_return;
        }
        if (!ready) {
          end_on_failure(*shared, *channel, std::move(ready.error()));
          co_return;
        }
        continue;
      }
      next = 0;
      part = 0;
      count = *received;
      drained = count < datagrams.capacity();
      for (size_t i = 0; i < count; ++i) since_rest += datagrams.datagram_count(i);
      if (shared->has_tap.load(std::memory_order_acquire)) tap_read(*shared, datagrams, count);
    }
    while (next < count && !loop.holding()) {
      const size_t parts = datagrams.datagram_count(next);
      if (part == 0 && !loop.take_from(datagrams, next, parts)) {
        ++next;
        continue;
      }
      const auto arrival = datagrams.kernel_time(next);
      const auto wall = arrival.value_or(datagrams.received_wall());
      if (part == 0 && parts > 1 && datagrams.truncated(next)) {
        // A run longer than the slot lost its tail: those datagrams show as a sequence gap.
        kLog.warn("An offloaded run of datagrams ({} bytes each) was cut at {} bytes",
                  datagrams.datagram(next, 0).size(), datagrams.data(next).size());
      }
      bool open = true;
      while (part < parts && !loop.holding() && open) {
        auto bytes = datagrams.datagram(next, part++);
        std::span<const uint8_t> datagram(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size());
        open = loop.handle(datagram, wall, datagrams.received_steady(), arrival);
      }
      if (!open) {
        loop.finish();
        kLog.info("Receiver loop exiting cleanly due to downstream disconnect");
        co_return;
      }
      if (part == parts) {
        part = 0;
        ++next;
      }
    }
    if (next < count) continue;  // a batch is held: offer it before handling the rest
    if (drained) {
      // The socket is empty: rest (kCoalescePause) so that the next read finds a few
      // milliseconds' worth of datagrams instead of waking up for each. A read after a rest that
      // finds nothing falls back to waiting for readiness.
      drained = false;
      auto rest = full_rest;
      if (since_rest > rest_target) rest = rest * rest_target / since_rest;
      since_rest = 0;
      pause.expires_after(rest);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
}
// A capture replayed in place of the socket (start_replay_task). Waits on a timer only to pace
// the datagrams (in bursts of at least a millisecond) and, as fast as possible, steps aside for
// the consumer every kReplayBurst datagrams and whenever a batch is held.
constexpr size_t kReplayBurst = 256;
constexpr std::chrono::milliseconds kMinReplaySleep{1};

asio::awaitable<void> replay_loop(std::shared_ptr<HalvexReceiver::Shared> shared,
                                  std::shared_ptr<ReceiverChannel> channel,
                                  std::filesystem::path file, ReplayOptions options,
                                  std::shared_ptr<asio::cancellation_signal> cancel) {
  (void)cancel;  // kept alive while the task may still be cancelled through it
  using Wall = std::chrono::system_clock;
  ReceiveLoop loop(shared, channel);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto cancelled = [&]() -> asio::awaitable<bool> {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  };
  // Offers held batches until the consumer takes them; false when the task is cancelled.
  auto drain_held = [&]() -> asio::awaitable<bool> {
    while (loop.holding() && !loop.offer_held()) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (co_await cancelled()) co_return false;
    }
    co_return true;
  };
  auto source = capture::ReplaySource::open(file, options.rate, options.loop);
  if (!source) {
    end_on_failure(*shared, *channel, std::move(source.error()));
    co_return;
  }
  size_t since_yield = 0;
  for (;;) {
    auto next = source->next();
    if (!next) {
      loop.finish();
      co_await drain_held();
      end_on_failure(*shared, *channel, std::move(next.error()));
      co_return;
    }
    if (!*next) break;
    const capture::ReplaySource::Item& item = **next;
    if (item.new_pass) loop.restart_sequences();
    if (item.due && *item.due - std::chrono::steady_clock::now() >= kMinReplaySleep) {
      pause.expires_at(*item.due);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (co_await cancelled()) co_return;
      since_yield = 0;
    }
    if (++since_yield >= kReplayBurst) {
      since_yield = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (co_await cancelled()) co_return;
    }
    const capture::CapturedDatagram& d = *item.datagram;
    const asio::ip::udp::endpoint source_addr(asio::ip::address_v4(d.source.address),
                                              d.source.port);
    if (!loop.accepted(source_addr, 1)) continue;
    if (d.payload.size() > shared->config.recv_buffer_size) {
      loop.count_malformed();
      continue;
    }
    const auto wall = options.restamp ? Wall::now()
                                      : Wall::time_point(std::chrono::duration_cast<Wall::duration>(
                                            std::chrono::nanoseconds(item.at_ns)));
    if (!loop.handle(d.payload, wall, std::chrono::steady_clock::now(), wall)) co_return;
    if (!co_await drain_held()) co_return;
  }
  loop.finish();
  if (!co_await drain_held()) co_return;
  // Finished once the consumer (on this strand) has taken and processed every batch.
  while (channel->ready()) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (co_await cancelled()) co_return;
  }
  shared->replay_finished.store(true, std::memory_order_release);
  kLog.info("Replay of {} finished", file.string());
}
#pragma GCC diagnostic pop

}  // namespace

void HalvexReceiverDropsReport::log_summary() const {
  kLog.info("Total received DSP messages: {}", peaks_received);
  kLog.info("Total received Heartbeat messages: {}", heartbeat_received);
  if (backpressure_drops > 0) {
    kLog.warn("Dropped (backpressure): {}", backpressure_drops);
  } else {
    kLog.info("No backpressure drops");
  }
  if (peaks_udp_drops > 0) {
    kLog.warn("DSP dropped (UDP): {} / {} [{:.9f}%]", peaks_udp_drops,
              peaks_received + peaks_udp_drops, 100.0f * peaks_drop_ratio);
  } else {
    kLog.info("No DSP UDP drops");
  }
  if (peaks_duplicates > 0) {
    kLog.warn("DSP duplicates: {}", peaks_duplicates);
  } else {
    kLog.info("No DSP duplicates");
  }
  if (heartbeat_udp_drops > 0) {
    kLog.warn("Heartbeat dropped (UDP): {} / {} [{:.9f}%]", heartbeat_udp_drops,
              heartbeat_received + heartbeat_udp_drops, 100.0f * heartbeat_drop_ratio);
  } else {
    kLog.info("No Heartbeat UDP drops");
  }
  if (heartbeat_duplicates > 0) {
    kLog.warn("Heartbeat duplicates: {}", heartbeat_duplicates);
  } else {
    kLog.info("No Heartbeat duplicates");
  }
  if (transient_receive_errors > 0) {
    kLog.warn("Receive errors retried (EINTR, ENOBUFS, ENOMEM): {}", transient_receive_errors);
  }
  if (malformed > 0) kLog.warn("Malformed datagrams dropped: {}", malformed);
  if (crc_mismatches > 0) kLog.warn("Datagrams with a CRC mismatch (kept): {}", crc_mismatches);
  if (rejected_source > 0) {
    kLog.warn("Datagrams dropped from senders receiver.accept_from does not list: {}",
              rejected_source);
  }
  if (unexpected_source > 0) {
    kLog.warn("Datagrams from an unexpected source (kept): {}", unexpected_source);
  }
  if (implausible_heartbeats > 0) {
    kLog.warn("Heartbeats held back (not following the sequence): {}", implausible_heartbeats);
  }
  if (sensor_restarts > 0) kLog.warn("Sensor restarts: {}", sensor_restarts);
  if (suppressed_warnings > 0)
    kLog.warn("Warnings suppressed by thinning: {}", suppressed_warnings);
}

struct HalvexReceiver::TaskEnd {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;  // guarded by mutex

  void mark() {
    std::lock_guard lock(mutex);
    ended = true;
    ended_cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    ended_cv.wait(lock, [this] { return ended; });
  }
};

HalvexReceiver::HalvexReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

namespace {

// The stream socket could not be opened: says which setting to change where the cause is one a
// fresh host meets (the defaults address a sensor network this host may not be on).
Error explain_open_failure(const config::MulticastReceiverConfig& c, Error error) {
  std::string what = fmt::format(
      "cannot open the sensor stream socket (bind_addr {}, group_addr {}, interface_addr {})",
      c.bind_addr, c.group_addr, c.interface_addr);
  if (error.os_code() == ENODEV) {
    return std::move(error)
        .context(fmt::format(
            "no local network interface has the address {}: set "
            "receiver.multicast.interface_addr to an address of this host on the sensor's "
            "network (\"0.0.0.0\" lets the system choose)",
            c.interface_addr))
        .context(std::move(what));
  }
  if (error.os_code() == EADDRNOTAVAIL) {
    return std::move(error)
        .context(fmt::format(
            "no local network interface has the address of {}: set receiver.multicast.bind_addr "
            "to an address of this host (\"0.0.0.0:PORT\" receives on every interface)",
            c.bind_addr))
        .context(std::move(what));
  }
  return std::move(error).context(std::move(what));
}

}  // namespace

Result<std::unique_ptr<HalvexReceiver>> HalvexReceiver::create(
    const config::ReceiverConfig& config, bool track_timing,
    std::optional<std::string> sensor_addr) {
  if (auto r = config.validate(); !r) return fail(std::move(r.error()));
  auto sources = StreamSources::create(config.accept_from, sensor_addr);
  if (!sources) return fail(std::move(sources.error()));
  return std::unique_ptr<HalvexReceiver>(
      new HalvexReceiver(std::make_shared<Shared>(config, track_timing, std::move(*sources))));
}

HalvexReceiver::~HalvexReceiver() {
  kLog.info("HalvexReceiver shutting down");
  generate_drops_report().log_summary();
  cancel_task();
}

void HalvexReceiver::stop() {
  cancel_task();
  if (task_end_) task_end_->wait();
}

void HalvexReceiver::cancel_task() {
  if (!strand_ || !cancel_) return;
  // The signal is emitted on the task's strand, so it never races the task's own steps.
  asio::post(*strand_, [cancel = cancel_] { cancel->emit(asio::cancellation_type::terminal); });
  cancel_.reset();
}

Result<void> HalvexReceiver::start_receiver_task(const asio::any_io_executor& executor,
                                                 std::shared_ptr<ReceiverChannel> sender) {
  return start(asio::make_strand(executor), std::move(sender), false);
}

Result<void> HalvexReceiver::start_receiver_task(const asio::strand<asio::any_io_executor>& strand,
                                                 std::shared_ptr<ReceiverChannel> sender) {
  return start(strand, std::move(sender), true);
}

Result<void> HalvexReceiver::start(const asio::strand<asio::any_io_executor>& strand,
                                   std::shared_ptr<ReceiverChannel> sender,
                                   bool consumer_on_strand) {
  auto socket = net::UdpReceiver::multicast(shared_->config.multicast);
  if (!socket) {
    return fail(explain_open_failure(shared_->config.multicast, std::move(socket.error())));
  }
  // The socket stays in the receiver's plain mode: the task reads it with non-blocking batch
  // reads and waits for readiness through the runtime only when it is empty (wait_readable).
  if (auto r = socket->enable_kernel_timestamps(); !r) {
    // Datagrams are then stamped with the host clock when read, a little later than they arrived.
    kLog.warn("Kernel receive time stamps unavailable, using the host clock at read: {}",
              r.error());
  }
  // Each datagram's destination address, for the tap (a capture records it; without it, the
  // capture names the socket's bound address).
  if (auto r = socket->enable_destination_addresses(); !r) {
    kLog.debug("Destination addresses unavailable: {}", r.error());
  }
  // Runs of datagrams taken as one buffer each where the kernel can: at the sensor's rate the
  // kernel's per-datagram receive work is most of the receive path's cost.
  const bool receive_offload = socket->enable_receive_offload().has_value();
  if (!receive_offload) kLog.debug("UDP receive offload unavailable; reading datagram by datagram");
  auto datagrams = net::DatagramBatch::create(kSlotsPerReceive, shared_->config.recv_buffer_size,
                                              receive_offload);
  if (!datagrams) {
    return fail(std::move(datagrams.error()).context("cannot start the sensor stream receiver"));
  }
  auto endpoint = socket->local_endpoint();
  if (endpoint) {
    local_endpoint_ = *endpoint;
    shared_->local = *endpoint;
  }

  cancel_task();
  strand_.emplace(strand);
  cancel_ = std::make_shared<asio::cancellation_signal>();
  task_end_ = std::make_shared<TaskEnd>();
  // The completion runs after the coroutine's frame, and with it the socket, is destroyed.
  asio::co_spawn(
      *strand_,
      receive_loop(shared_, std::move(sender), std::move(*socket), std::move(*datagrams),
                   consumer_on_strand, cancel_),
      asio::bind_cancellation_slot(cancel_->slot(), [end = task_end_](std::exception_ptr e) {
        log::log_task_exception(kLog, "Receiver task", e);
        end->mark();
      }));
  return {};
}

Result<void> HalvexReceiver::start_replay_task(const asio::strand<asio::any_io_executor>& strand,
                                               std::shared_ptr<ReceiverChannel> sender,
                                               std::filesystem::path file, ReplayOptions options) {
  if (!(options.rate >= 0)) return fail("replay rate must be 0 (as fast as possible) or more");
  // Opened here once so that a missing or foreign file fails the start.
  if (auto r = capture::CaptureReader::open(file.string()); !r) return fail(std::move(r.error()));
  if (options.restamp) shared_->config.use_msg_timestamp = false;
  shared_->replay_finished.store(false);
  cancel_task();
  strand_.emplace(strand);
  cancel_ = std::make_shared<asio::cancellation_signal>();
  task_end_ = std::make_shared<TaskEnd>();
  asio::co_spawn(
      *strand_, replay_loop(shared_, std::move(sender), std::move(file), options, cancel_),
      asio::bind_cancellation_slot(cancel_->slot(), [end = task_end_](std::exception_ptr e) {
        log::log_task_exception(kLog, "Replay task", e);
        end->mark();
      }));
  return {};
}

bool HalvexReceiver::replay_finished() const {
  return shared_->replay_finished.load(std::memory_order_acquire);
}

namespace {
HalvexReceiverDropsReport report_of(const HalvexReceiver::Shared& shared) {
  const auto* shared_ = &shared;
  auto load = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  HalvexReceiverDropsReport r;
  r.peaks_received = load(shared_->peaks_received);
  r.peaks_udp_drops = load(shared_->peaks_udp_drops);
  r.peaks_duplicates = load(shared_->peaks_duplicates);
  r.backpressure_drops = load(shared_->backpressure_drops);
  r.heartbeat_received = load(shared_->heartbeat_received);
  r.heartbeat_udp_drops = load(shared_->heartbeat_udp_drops);
  r.heartbeat_duplicates = load(shared_->heartbeat_duplicates);
  r.transient_receive_errors = load(shared_->transient_receive_errors);
  r.malformed = load(shared_->malformed);
  r.crc_mismatches = load(shared_->crc_mismatches);
  r.rejected_source = load(shared_->rejected_source);
  r.unexpected_source = load(shared_->unexpected_source);
  r.implausible_heartbeats = load(shared_->implausible_heartbeats);
  r.sensor_restarts = load(shared_->sensor_restarts);
  r.suppressed_warnings = shared_->suppressed_warnings();
  auto ratio = [](uint64_t drops, uint64_t received) {
    return received == 0 ? 0.0f : static_cast<float>(drops) / static_cast<float>(received + drops);
  };
  r.peaks_drop_ratio = ratio(r.peaks_udp_drops, r.peaks_received);
  r.heartbeat_drop_ratio = ratio(r.heartbeat_udp_drops, r.heartbeat_received);
  return r;
}
}  // namespace

HalvexReceiverDropsReport HalvexReceiver::generate_drops_report() const {
  return report_of(*shared_);
}

void HalvexReceiver::set_tap(std::shared_ptr<DatagramTap> tap) {
  std::lock_guard lock(shared_->tap_mutex);
  shared_->has_tap.store(tap != nullptr, std::memory_order_release);
  shared_->tap = std::move(tap);
}

std::optional<Error> HalvexReceiver::failure() const {
  std::lock_guard lock(shared_->failure_mutex);
  return shared_->failure;
}

const TimingTracker& HalvexReceiver::peaks_timing() const { return shared_->peaks_timing; }
const TimingTracker& HalvexReceiver::heartbeat_timing() const { return shared_->heartbeat_timing; }

// ---------------------------------------------------------------------------------------------
// ReceiverFeed: the receive loop's handling without the socket. Its channel is drained after
// every datagram, and one datagram flushes at most two batches, so the channel never fills and
// nothing is held or dropped.

namespace {
constexpr size_t kFeedChannelBatches = 4;
}

struct ReceiverFeed::State {
  asio::io_context context;  // never run: the channel is used through try_send and try_receive
  std::shared_ptr<HalvexReceiver::Shared> shared;
  std::shared_ptr<ReceiverChannel> channel;
  std::optional<ReceiveLoop> loop;
  BatchHandler on_batch;

  void drain() {
    while (channel->try_receive(
        [this](asio::error_code, ReceiverBatch batch) { on_batch(std::move(batch)); })) {
    }
  }
};

Result<std::unique_ptr<ReceiverFeed>> ReceiverFeed::create(const config::ReceiverConfig& config,
                                                           BatchHandler on_batch,
                                                           std::optional<std::string> sensor_addr) {
  if (auto r = config.validate(); !r) return fail(std::move(r.error()));
  auto sources = StreamSources::create(config.accept_from, sensor_addr);
  if (!sources) return fail(std::move(sources.error()));
  auto state = std::make_unique<State>();
  state->shared = std::make_shared<HalvexReceiver::Shared>(config, false, std::move(*sources));
  state->channel = std::make_shared<ReceiverChannel>(state->context, kFeedChannelBatches);
  state->loop.emplace(state->shared, state->channel);
  state->on_batch = std::move(on_batch);
  return std::unique_ptr<ReceiverFeed>(new ReceiverFeed(std::move(state)));
}

ReceiverFeed::ReceiverFeed(std::unique_ptr<State> state) : state_(std::move(state)) {}

ReceiverFeed::~ReceiverFeed() = default;

void ReceiverFeed::feed(std::span<const uint8_t> datagram,
                        std::chrono::system_clock::time_point arrival,
                        const asio::ip::udp::endpoint& source) {
  if (!state_->loop->accepted(source, 1)) return;
  if (datagram.size() > state_->shared->config.recv_buffer_size) {
    // What the live receiver's buffer would have cut: dropped as malformed there too.
    state_->loop->count_malformed();
    return;
  }
  state_->loop->handle(datagram, arrival, std::chrono::steady_clock::now(), arrival);
  state_->drain();
}

void ReceiverFeed::flush() {
  state_->loop->finish();
  state_->drain();
}

void ReceiverFeed::restart_sequences() { state_->loop->restart_sequences(); }

HalvexReceiverDropsReport ReceiverFeed::report() const { return report_of(*state_->shared); }

}  // namespace orvane::pipeline
