/*
 * Turns a client's configuration and sensor state into a capture description, opens a recorder
 * with it, then feeds that recorder each datagram the tap receives. The client is held by plain
 * pointer, so it must still exist when finish() removes the tap.
 */
#include "client/stream_capture.h"

#include "capture/capture_description.h"

namespace orvane::client {
namespace {

capture::Endpoint endpoint_of(const asio::ip::udp::endpoint& e) {
  // to_v4() throws on an IPv6 address, so such an endpoint keeps only its port, with address 0.
  if (!e.address().is_v4()) return {0, e.port()};
  return {e.address().to_v4().to_uint(), e.port()};
}

}  // namespace

Result<std::shared_ptr<StreamCapture>> StreamCapture::start(
    HalvexClient& client, capture::CaptureRecorderOptions options) {
  auto config = client.config().to_json();
  if (!config) return fail(std::move(config.error()));
  auto description =
      capture::describe({.application = options.application,
                         .started_unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count(),
                         .sensor = client.sensor_state_raw(),
                         .config_json = std::move(*config)});
  if (!description) return fail(std::move(description.error()));
  options.description = std::move(*description);
  auto recorder = capture::CaptureRecorder::create(std::move(options));
  if (!recorder) return fail(std::move(recorder.error()));
  std::shared_ptr<StreamCapture> c(new StreamCapture(client, std::move(*recorder)));
  // Attached last, so a failure above returns with the client's tap untouched.
  client.set_stream_tap(c);
  return c;
}

Result<capture::CaptureStats> StreamCapture::finish() {
  // Detached first; otherwise the tap would keep offering datagrams to a recorder that is
  // finishing.
  client_->set_stream_tap(nullptr);
  return recorder_->finish();
}

void StreamCapture::on_datagram(std::chrono::system_clock::time_point arrival,
                                const asio::ip::udp::endpoint& source,
                                const asio::ip::udp::endpoint& destination,
                                std::span<const uint8_t> bytes) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(arrival.time_since_epoch()).count();
  recorder_->offer(ns, endpoint_of(source), endpoint_of(destination), bytes);
}

}  // namespace orvane::client
