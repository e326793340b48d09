/*
 * Runs the emulated sensor on two UDP sockets with two threads around one shared model. start()
 * checks the configuration, prepares the model, capture and truth outputs, and launches the
 * threads last, so neither sees a half-prepared object. The control thread polls for commands and
 * passes them to the model with their emulated arrival time; the stream thread takes due datagrams
 * from the model, sends them and feeds the outcome into its counters. Emulated time is the steady
 * time since start multiplied by the rate, or the stream's own position at rate 0. stop() wakes
 * both threads, joins them and only then finishes the output files.
 */
#include "sim/halvex_sim.h"

#include "capture/capture_description.h"
#include "capture/capture_recorder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

#include "support/logging.h"

namespace orvane::sim {
namespace {

constinit log::Logger kLog("halvex_sim::halvex_sim");

constexpr size_t kMaxBatch = 256;  // datagrams per sendmmsg round
// Larger than the biggest UDP payload over IPv4 (65507 bytes), so a received command is not cut
// short.
constexpr size_t kControlBuffer = 65536;

int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<void> check_probability(double p, std::string_view name) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(p >= 0.0 && p <= 1.0)) return fail("{} must be a probability in [0, 1], got {}", name, p);
  return {};
}

// Checks each fault probability on its own, then their sum: loss 0.6 with duplicate 0.5 passes the
// first test but fails the second at 1.1.
Result<void> check_faults(const DatagramFaults& f, std::string_view stream) {
  const std::pair<double, std::string_view> all[] = {{f.loss, "loss"},
                                                     {f.burst_probability, "burst_probability"},
                                                     {f.duplicate, "duplicate"},
                                                     {f.reorder, "reorder"},
                                                     {f.bad_opcode, "bad_opcode"},
                                                     {f.wrong_size, "wrong_size"},
                                                     {f.truncate, "truncate"},
                                                     {f.flip_crc, "flip_crc"}};
  double sum = 0;
  for (const auto& [p, name] : all) {
    if (auto r = check_probability(p, fmt::format("{} {}", stream, name)); !r) return r;
    sum += p;
  }
  if (sum > 1.0) return fail("{} fault probabilities add up to {} (more than 1)", stream, sum);
  return {};
}

// A period of 0 leaves its part of the schedule unchecked. The two periods are independent: one
// governs burst, reorder and stall, the other restart and counter reset.
Result<void> check_schedule(const HalvexSimConfig& c) {
  const FaultSchedule& s = c.schedule;
  const double p = s.fault_period_s, r = s.restart_period_s;
  if (!(p >= 0 && std::isfinite(p)) || !(r >= 0 && std::isfinite(r))) {
    return fail("fault schedule periods must be finite numbers >= 0, got {} and {}", p, r);
  }
  if (p > 0) {
    // Faults with a duration must also end by the period's end: with a 10-s period, a stall at 8 s
    // may last 2 s but not 3 s. The burst has only a start time here, which must come before the
    // end.
    const bool inside = s.burst_at_s >= 0 && s.burst_at_s < p && s.reorder_at_s >= 0 &&
                        s.reorder_for_s >= 0 && s.reorder_at_s + s.reorder_for_s <= p &&
                        s.stall_at_s >= 0 && s.stall_for_s >= 0 &&
                        s.stall_at_s + s.stall_for_s <= p;
    if (!inside) return fail("fault schedule: every fault must lie within the {}-s period", p);
    if (auto e = check_probability(s.reorder, "scheduled reorder"); !e) return e;
    if (auto e = check_probability(s.duplicate, "scheduled duplicate"); !e) return e;
    for (const DatagramFaults* f : {&c.peak_faults, &c.heartbeat_faults}) {
      // The scheduled reorder and duplicate come on top of a stream's constant faults, so the
      // combined sum must fit as well: constant faults of 0.7 with 0.2 and 0.2 scheduled give 1.1
      // and are refused. This is done for both streams.
      if (f->loss + f->burst_probability + f->duplicate + f->reorder + f->bad_opcode +
              f->wrong_size + f->truncate + f->flip_crc + s.reorder + s.duplicate >
          1.0) {
        return fail("fault probabilities and the scheduled ones add up to more than 1");
      }
    }
  }
  if (r > 0 && !(s.restart_at_s >= 0 && s.restart_at_s < r && s.counter_reset_at_s >= 0 &&
                 s.counter_reset_at_s < r)) {
    return fail("fault schedule: the restart and the counter reset must lie within the {}-s period",
                r);
  }
  return {};
}

Result<void> validate(const HalvexSimConfig& c) {
  // Called only to learn whether the configured settings are acceptable; the value itself is
  // dropped.
  if (auto r = c.initial_settings(); !r) return fail(std::move(r.error()));
  if (!(c.rate >= 0.0) || !std::isfinite(c.rate)) {
    return fail("rate must be a finite number >= 0 (0: as fast as possible), got {}", c.rate);
  }
  if (auto r = check_faults(c.peak_faults, "peaks"); !r) return r;
  if (auto r = check_faults(c.heartbeat_faults, "heartbeat"); !r) return r;
  if (auto r = check_schedule(c); !r) return r;
  const auto& cf = c.control_faults;
  if (auto r = check_probability(cf.response_loss, "response_loss"); !r) return r;
  if (auto r = check_probability(cf.late_response, "late_response"); !r) return r;
  if (cf.response_loss + cf.late_response > 1.0) {
    return fail("response_loss and late_response add up to more than 1");
  }
  if (auto r = check_probability(c.synth.noise_peak_probability, "noise_peak_probability"); !r) {
    return r;
  }
  if (!(c.synth.elevation_fov_deg > 0 && c.synth.elevation_fov_deg < 180)) {
    return fail("elevation FOV must lie in (0, 180) degrees, got {}", c.synth.elevation_fov_deg);
  }
  return {};
}

}  // namespace

// Every step that can fail returns an error before a thread exists. Sockets opened so far are
// released by their owners on such a return.
Result<std::unique_ptr<HalvexSim>> HalvexSim::start(const HalvexSimConfig& config) {
  if (auto r = validate(config); !r) return fail(std::move(r.error()).context("halvex-sim"));
  auto control_at = parse_socket_address(config.control_addr);
  if (!control_at) return fail(std::move(control_at.error()).context("halvex-sim control address"));
  // The stream is IPv4: it leaves from the control address's host, or from 127.0.0.1 when the
  // control address is IPv6 (which must then be loopback, like every default here).
  const std::optional<uint32_t> stream_host =
      control_at->is_v6()
          ? (control_at->is_loopback() ? std::optional<uint32_t>(0x7F000001u) : std::nullopt)
          : control_at->ipv4();
  if (!stream_host) {
    return fail("halvex-sim: an IPv6 control address must be loopback ([::1]:PORT), got {}",
                config.control_addr);
  }
  std::optional<Endpoint> fixed;
  if (config.stream_to) {
    auto to = parse_endpoint(*config.stream_to);
    if (!to) return fail(std::move(to.error()).context("halvex-sim stream destination"));
    fixed = *to;
  }
  auto iface = parse_endpoint(config.multicast_interface, true);
  if (!iface) return fail(std::move(iface.error()).context("halvex-sim multicast interface"));
  // Multicast on a real network interface needs the explicit allow_non_loopback setting, so a test
  // setup does not send onto the network by accident.
  if (!iface->is_loopback() && !config.allow_non_loopback) {
    return fail("halvex-sim: multicast interface {} is not a loopback address",
                config.multicast_interface);
  }

  auto control = UdpSocket::bind(*control_at);
  if (!control) return fail(std::move(control.error()).context("halvex-sim control socket"));
  // control_loop() drains the socket until recvmsg reports nothing left. On a blocking socket that
  // last call would hang, and the thread would notice neither stop() nor a late reply that is due.
  if (auto r = control->set_nonblocking(); !r) return fail(std::move(r.error()));
  // Commands take effect at their arrival, as the sensor's FPGA latches them, not when the
  // control thread gets to run: the kernel's receive time stamp gives the arrival.
  int on = 1;
  if (::setsockopt(control->fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    kLog.warn(
        "no receive time stamps on the control socket (os error {}): commands take effect "
        "when handled",
        errno);
  }
  // The stream leaves from the control address's host, on a port of its own.
  auto stream = UdpSocket::bind(Endpoint{*stream_host, 0});
  if (!stream) return fail(std::move(stream.error()).context("halvex-sim stream socket"));
  auto multicast = stream->set_multicast(iface->ip, config.multicast_ttl);
  if (!multicast) return fail(std::move(multicast.error()).context("halvex-sim stream socket"));
  if (!*multicast) {
    // Unicast streams need no interface option; a multicast destination is then refused, its
    // datagrams counted as send errors.
    kLog.warn(
        "this system's sockets cannot choose the multicast interface (IP_MULTICAST_IF): "
        "streaming to unicast destinations only");
  }
  // Created after the sockets, so the failures above have no raw descriptor to close. From the
  // next statement on the HalvexSim owns it and its destructor closes it.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("halvex-sim: cannot create eventfd (os error {})", errno);

  // The constructor is private, so std::make_unique could not call it. An early return below runs
  // the destructor, whose stop() copes with threads that were never started by testing joinable().
  std::unique_ptr<HalvexSim> sim(
      new HalvexSim(config, std::move(*control), std::move(*stream), wake));
  if (fixed) {
    sim->model_.set_fixed_destination(
        StreamDestination{fixed->ip, fixed->port, fixed->is_multicast()});
  }
  // The socket is asked for its address because port 0 in the configuration only becomes a real
  // port at bind.
  const SocketAddress bound = sim->control_.local_address().value_or(*control_at);
  sim->control_endpoint_ = Endpoint{bound.ipv4().value_or(*stream_host), bound.port()};
  kLog.info("halvex-sim listening on {} ({} at {} fps, HFOV {}°, rate {}; scene {})",
            bound.to_string(), protocol::sdl_state_name(config.initial_state), config.fps,
            config.hfov_deg, config.rate == 0 ? std::string("max") : fmt::format("{}", config.rate),
            config.scene.name());
  // An output that cannot be set up makes start() fail instead of running without it.
  if (config.write_capture) {
    // The capture describes the emulated sensor as its first heartbeat will.
    const auto hb = sim->model_.heartbeat_template();
    auto description = capture::describe(
        {.application = "halvex-sim",
         .started_unix_ns = wall_now_ns(),
         .sensor = sensor::SensorStateRawV1::from_heartbeat(hb, hb.total_frame_count()),
         .config_json = {}});
    if (!description) return fail(std::move(description.error()).context("halvex-sim capture"));
    auto recorder = capture::CaptureRecorder::create({.output_path = *config.write_capture,
                                                      .description = std::move(*description),
                                                      .application = "halvex-sim"});
    if (!recorder) return fail(std::move(recorder.error()).context("halvex-sim capture"));
    sim->capture_ = std::move(*recorder);
  }
  if (config.write_truth) {
    auto writer = TruthWriter::create(*config.write_truth);
    if (!writer) return fail(std::move(writer.error()).context("halvex-sim truth"));
    sim->truth_ = std::move(*writer);
    // The sink holds a plain pointer to the writer, which stays valid because stop() joins the
    // threads before truth_ is destroyed. A limit of 0 means no limit; with a limit of 2 the first
    // two frames are written and later ones ignored.
    sim->model_.set_truth_sink(
        [w = sim->truth_.get(), left = config.truth_frame_limit,
         limited = config.truth_frame_limit > 0](const FrameTruth& f) mutable {
          if (limited && left == 0) return;
          w->write(f);
          if (limited) --left;
        });
  }
  // Started last: the threads use model_, capture_ and truth_ as set up above without further
  // synchronisation of that setup. The raw pointer stays valid because the destructor joins both
  // threads before any member goes away.
  sim->control_thread_ = std::thread([s = sim.get()] { s->control_loop(); });
  sim->stream_thread_ = std::thread([s = sim.get()] { s->stream_loop(); });
  return sim;
}

HalvexSim::HalvexSim(const HalvexSimConfig& config, UdpSocket control, UdpSocket stream,
                     int wake_fd)
    : config_(config),
      start_steady_(std::chrono::steady_clock::now()),
      control_(std::move(control)),
      stream_(std::move(stream)),
      wake_fd_(wake_fd),
      model_(config, wall_now_ns()) {}

HalvexSim::~HalvexSim() {
  stop();
  // Closed only after stop() has joined the control thread, which polls this descriptor.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HalvexSim::stop() {
  stopping_.store(true);
  {
    // The flag changes under the mutex the stream thread waits with. Otherwise the notification
    // could fall between its test of the flag and its going to sleep, and it would sleep on until
    // its next deadline.
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  uint64_t one = 1;
  // Wakes the control thread out of poll(), which may be waiting without a timeout. Nothing reads
  // the eventfd, so it stays readable and a poll() entered later returns at once too.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  // Concurrent callers wait here until the one that joins has finished.
  std::call_once(joined_, [this] {
    if (control_thread_.joinable()) control_thread_.join();
    if (stream_thread_.joinable()) stream_thread_.join();
    // The outputs are finished after the joins, since the stream thread may be writing to them
    // until it ends.
    if (truth_) {
      if (auto r = truth_->finish(); !r) kLog.error("{:#}", r.error());
    }
    if (capture_) {
      if (auto r = capture_->finish(); !r) {
        kLog.error("capture not completed: {:#}", r.error());
      } else if (r->dropped > 0) {
        kLog.warn("capture: {} datagrams not written (the writer fell behind)", r->dropped);
      }
    }
  });
}

int64_t HalvexSim::now_ns() const {
  // Without a rate there is no link to real time, so the position last published by stream_loop()
  // stands in. It is atomic because the control thread reads it without the stream lock.
  if (config_.rate == 0) return stream_position_ns_.load(std::memory_order_relaxed);
  // Scales real time by the rate: 0.5 s after start at rate 10 gives 5 s of emulated time.
  auto elapsed = std::chrono::steady_clock::now() - start_steady_;
  return static_cast<int64_t>(
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) *
      config_.rate);
}

// Takes the datagram's real waiting time from its kernel time stamp, scales it by the rate and
// subtracts it from emulated now: 2 ms in the queue at rate 10 puts the arrival 20 emulated ms
// back. Without a time stamp the result is now.
int64_t HalvexSim::arrival_ns(const msghdr& msg) const {
  const int64_t now = now_ns();
  if (config_.rate == 0) return now;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    const int64_t age_ns =
        wall_now_ns() - (static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
    // A time stamp from the future (wall clock stepped back) or from long ago (stepped
    // forward) says nothing about this datagram: take the emulated now instead.
    if (age_ns < 0 || age_ns > 1'000'000'000) return now;
    return now - static_cast<int64_t>(static_cast<double>(age_ns) * config_.rate);
  }
  return now;
}

// The inverse of now_ns() for a rate above 0: emulated 20 s at rate 10 is 2 s after start. It
// divides by the rate, so the unpaced mode must not call it; stream_loop() continues before
// reaching it.
std::chrono::steady_clock::time_point HalvexSim::steady_of(int64_t emulated_ns) const {
  return start_steady_ + std::chrono::nanoseconds(
                             static_cast<int64_t>(static_cast<double>(emulated_ns) / config_.rate));
}

SimReport HalvexSim::report() const {
  std::lock_guard lock(stream_mutex_);
  return model_.report(now_ns());
}

MaskRams HalvexSim::masks() const { return model_.masks(); }

uint32_t HalvexSim::push_destination_register() const { return model_.push_destination_register(); }

protocol::SdlCommand HalvexSim::readback() const { return model_.readback(); }

void HalvexSim::set_window_covered(bool covered) { model_.set_window_covered(covered); }

double HalvexSim::emulated_seconds() const { return static_cast<double>(now_ns()) * 1e-9; }

protocol::HeartbeatMessage HalvexSim::heartbeat_now() const {
  std::lock_guard lock(stream_mutex_);
  return model_.heartbeat_template();
}

// Waits for a command, the stop signal or the next late reply, drains the socket, then sends the
// late replies that are due. A delayed reply is queued rather than slept on, so it does not hold
// up other commands.
void HalvexSim::control_loop() {
  struct Late {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
    SocketAddress to;
  };
  std::deque<Late> late;  // ordered by due time (every delay is the same)
  std::vector<uint8_t> buffer(kControlBuffer);
  std::array<pollfd, 2> fds{pollfd{control_.fd(), POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};

  while (!stopping_.load()) {
    int timeout_ms = -1;
    if (!late.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          late.front().due - std::chrono::steady_clock::now());
      // The cast drops fractions, so 1 ms is added to avoid waking early: 2.7 ms left becomes a
      // 3-ms wait. An overdue reply gives 0, and a distant one is capped at 1 s, after which the
      // loop works out the wait again.
      timeout_ms = static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, 1000));
    }
    int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) {
      kLog.error("control socket poll failed (os error {}); control thread ends", errno);
      return;
    }
    if (stopping_.load()) break;

    // Drain every waiting command.
    while (true) {
      // The address and header are set up anew for each datagram because recvmsg overwrites the
      // name and control lengths; reusing them could leave too little room for the next sender or
      // time stamp.
      SocketAddress sender;
      iovec iov{buffer.data(), buffer.size()};
      alignas(cmsghdr) char cmsg_space[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_name = &sender.storage;
      msg.msg_namelen = sizeof sender.storage;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = cmsg_space;
      msg.msg_controllen = sizeof cmsg_space;
      ssize_t n = ::recvmsg(control_.fd(), &msg, 0);
      if (n < 0) break;  // EAGAIN: drained (other errors: retried on the next wake-up)
      sender.length = msg.msg_namelen;
      // The model's control plane has a lock of its own: no wait for the stream thread. The
      // stream (IPv4) goes back to the sender's IPv4 address; an IPv6 sender stands for its
      // IPv4 counterpart (::1 for 127.0.0.1).
      std::optional<ControlReply> reply = model_.handle_control(
          {buffer.data(), static_cast<size_t>(n)}, sender.ipv4().value_or(0), arrival_ns(msg));
      if (!reply) continue;
      if (reply->delay_ns > 0) {
        late.push_back(
            {std::chrono::steady_clock::now() + std::chrono::nanoseconds(reply->delay_ns),
             std::move(reply->bytes), sender});
        continue;
      }
      // Counted only when the send succeeded; late replies below follow the same rule.
      if (control_.send_to(reply->bytes, sender)) model_.count_response_sent();
    }
    auto now = std::chrono::steady_clock::now();
    while (!late.empty() && late.front().due <= now) {
      if (control_.send_to(late.front().bytes, late.front().to)) model_.count_response_sent();
      late.pop_front();
    }
  }
}

// Walks batch and failures together, which needs the failed indices in ascending order: with four
// datagrams and failures 1 and 3, it offers 0 and 2. The whole batch shares one wall-clock time
// stamp.
void HalvexSim::capture_sent(const std::vector<OutDatagram>& batch,
                             std::span<const size_t> failures, const Endpoint& to) {
  const int64_t at = wall_now_ns();
  const Endpoint from = stream_.local().value_or(Endpoint{});
  size_t f = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (f < failures.size() && failures[f] == i) {
      ++f;
      continue;
    }
    capture_->offer(at, {from.ip, from.port}, {to.ip, to.port}, batch[i].data());
  }
}

void HalvexSim::stream_loop() {
  std::vector<OutDatagram> batch;
  batch.reserve(kMaxBatch + 8);
  std::vector<std::span<const uint8_t>> spans;
  spans.reserve(kMaxBatch + 8);
  const bool paced = config_.rate > 0;
  const int64_t interval_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.batch_interval).count();

  while (!stopping_.load()) {
    std::optional<StreamDestination> dest;
    int64_t now = 0, next = 0;
    {
      // Held only while the model generates and the destination is read, not during the sends, so
      // report() and heartbeat_now() need not wait for the network.
      std::lock_guard lock(stream_mutex_);
      now = now_ns();
      batch.clear();
      // Unpaced, the time limit is the largest possible value, so only kMaxBatch bounds the round.
      model_.generate(paced ? now : std::numeric_limits<int64_t>::max(), kMaxBatch, batch);
      dest = model_.destination();
      // Logs and passes on the destination only when it changes. Both start out empty, so a start
      // without a destination logs nothing.
      if (dest != last_destination_) {
        last_destination_ = dest;
        std::string text = dest ? Endpoint{dest->ip, dest->port}.to_string() : std::string();
        if (dest) {
          kLog.info("streaming to {}{}", text, dest->multicast ? " (multicast)" : "");
        } else {
          kLog.info("no stream destination: waiting for a command from the host");
        }
        model_.set_destination_text(std::move(text));
      }
      next = model_.next_event_ns();
      stream_position_ns_.store(next, std::memory_order_relaxed);
    }

    if (!batch.empty()) {
      // Tallies indexed by the StreamKind value, gathered outside the lock and added to the model
      // in one go below.
      std::array<uint64_t, 2> sent{}, failed{}, nowhere{};
      if (dest) {
        spans.clear();
        for (const OutDatagram& d : batch) spans.push_back(d.data());
        stream_.send_batch(spans, Endpoint{dest->ip, dest->port});
        // Counts everything as sent first, then moves the failures over: ten peak datagrams with
        // two failures end as 8 sent and 2 failed.
        for (const OutDatagram& d : batch) sent[static_cast<size_t>(d.stream)]++;
        const auto failures = stream_.last_failures();
        for (size_t i : failures) {
          sent[static_cast<size_t>(batch[i].stream)]--;
          failed[static_cast<size_t>(batch[i].stream)]++;
        }
        if (capture_) capture_sent(batch, failures, Endpoint{dest->ip, dest->port});
      } else {
        // Without a destination the datagrams are still generated and then dropped, so the
        // emulated stream moves on as usual.
        for (const OutDatagram& d : batch) nowhere[static_cast<size_t>(d.stream)]++;
      }
      std::lock_guard lock(stream_mutex_);
      for (auto k : {StreamKind::Peaks, StreamKind::Heartbeat}) {
        const auto i = static_cast<size_t>(k);
        if (sent[i]) model_.count_sent(k, sent[i]);
        if (failed[i]) model_.count_send_errors(k, failed[i]);
        if (nowhere[i]) model_.count_no_destination(k, nowhere[i]);
      }
    }
    if (batch.size() >= kMaxBatch || !paced) continue;  // behind (or unpaced): go on at once

    // Sleep until the next datagram is due, but no less than one batch interval.
    const int64_t wake_at =
        std::max(next, now + static_cast<int64_t>(static_cast<double>(interval_ns) * config_.rate));
    // Uses the stop mutex, not the stream mutex, so that reports are not held up while this thread
    // sleeps.
    std::unique_lock lock(stop_mutex_);
    // The interval was multiplied by the rate to compare it with emulated times, and steady_of()
    // divides it out again: 2 ms at rate 10 is 20 emulated ms, but still a 2-ms real wait. stop()
    // ends the wait early through the predicate.
    stop_cv_.wait_until(lock, steady_of(wake_at), [this] { return stop_requested_; });
  }
}

}  // namespace orvane::sim
