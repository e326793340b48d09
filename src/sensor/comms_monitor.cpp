/*
 * Runs an endless coroutine that asks whether the sensor is streaming, times a register read if it
 * is not, then sleeps and repeats. Outcomes go into a ring with a running success count, and the
 * verdict drawn from them replaces the shared health record. The ring and both timers belong to
 * the coroutine, so they need no lock. The two entry points differ only in how they look up the
 * streaming state.
 */
#include "sensor/comms_monitor.h"

#include <functional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/registers.h"
#include "support/logging.h"

namespace orvane::sensor {

namespace {

constinit log::Logger kLog("halvex_client::comms_monitor");
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// One probe: true when the register answered within kProbeTimeout.
asio::awaitable<bool> probe(const RegisterIoHandle& io, asio::steady_timer& limit) {
  using namespace asio::experimental::awaitable_operators;
  limit.expires_after(kProbeTimeout);
  // Whichever side finishes first cancels the other. Index 0 means the read finished first, but it
  // may carry an error, so a quick failure also counts as unanswered.
  auto op = io.read_once(protocol::registers::kMajorFpga) || limit.async_wait(kTuple);
  auto outcome = co_await std::move(op);
  co_return outcome.index() == 0 && std::get<0>(outcome).has_value();
}

}  // namespace

std::string_view comms_status_name(CommsStatus s) {
  switch (s) {
    case CommsStatus::Unknown:
      return "Unknown";
    case CommsStatus::Down:
      return "Down";
    case CommsStatus::Degraded:
      return "Degraded";
    case CommsStatus::Healthy:
      return "Healthy";
  }
  return "Unknown";
}

CommsStatus comms_status(uint32_t probes, uint32_t successes) {
  // The order matters: an empty window would otherwise read as Down. A miss outranks the minimum
  // count, so 4 of 5 is Degraded while 5 of 5 is still Unknown.
  if (probes == 0) return CommsStatus::Unknown;
  if (successes == 0) return CommsStatus::Down;
  if (successes < probes) return CommsStatus::Degraded;
  if (probes < kCommsMinProbesForHealthy) return CommsStatus::Unknown;
  return CommsStatus::Healthy;
}

void ProbeWindow::push(bool answered) {
  // When full, start_ is the oldest slot: its success is subtracted before the overwrite, or
  // successes_ would drift from the ring's contents.
  if (size_ == kCommsWindow) {
    successes_ -= ring_[start_] ? 1 : 0;
    ring_[start_] = answered;
    start_ = (start_ + 1) % kCommsWindow;
  } else {
    ring_[(start_ + size_) % kCommsWindow] = answered;
    ++size_;
  }
  successes_ += answered ? 1 : 0;
}

CommsHealth ProbeWindow::health() const {
  const auto n = static_cast<uint32_t>(size_);
  return {successes_, n, comms_status(n, successes_)};
}

namespace {

asio::awaitable<void> comms_loop(RegisterIoHandle io, std::function<bool()> sensor_streaming,
                                 std::shared_ptr<SharedState<CommsHealth>> health) {
  kLog.info("Comms-health monitor started");
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor);
  asio::steady_timer pause(executor);
  ProbeWindow window;
  for (;;) {
    const bool streaming = sensor_streaming();
    if (streaming) {
      // Clears and publishes once on entering streaming; later checks find the window empty and
      // leave the record alone.
      if (!window.empty()) {
        window.clear();
        health->store(CommsHealth{});
      }
    } else {
      const bool answered = co_await probe(io, limit);
      // Checked before the push so that a probe cut short by cancellation is not recorded as a
      // miss.
      if (co_await is_cancelled()) co_return;
      window.push(answered);
      health->store(window.health());
    }
    // The pause starts after the probe ends, so a probe that times out puts the next one about 18
    // ms after its own start (8 + 10).
    pause.expires_after(streaming ? kStreamingCheckInterval : kProbeInterval);
    co_await pause.async_wait(kTuple);
    if (co_await is_cancelled()) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_comms_loop(RegisterIoHandle io,
                                     std::shared_ptr<const SharedState<SensorStateRawV1>> sensor,
                                     std::shared_ptr<SharedState<CommsHealth>> health) {
  // The lambda holds its own shared_ptr, keeping the sensor state alive as long as the loop.
  return comms_loop(
      std::move(io),
      [sensor] { return sensor->read([](const SensorStateRawV1& s) { return s.is_streaming(); }); },
      std::move(health));
}

asio::awaitable<void> run_comms_loop(RegisterIoHandle io,
                                     std::shared_ptr<const SharedSensorState> sensor,
                                     std::shared_ptr<SharedState<CommsHealth>> health) {
  // Before the first heartbeat nothing streams: probe.
  return comms_loop(
      std::move(io),
      [sensor] {
        auto raw = sensor->load();
        return raw.has_value() && raw->is_streaming();
      },
      std::move(health));
}

}  // namespace orvane::sensor
