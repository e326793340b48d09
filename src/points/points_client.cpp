#include "points/points_client.h"

#include <chrono>
#include <exception>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "support/logging.h"

namespace orvane::points {
namespace {

constinit log::Logger kLog("points_client::points_client");

// How long destruction waits for the receiver task to end. The task ends at its next
// suspension, within microseconds on a running runtime; the bound only matters when the
// runtime has stopped, and then the task's state is shared, never freed under it.
constexpr auto kStopTimeout = std::chrono::seconds(5);

// The receive buffer size a client asks the kernel for, as multicast receivers already do: a
// device at full rate sends about 19 MB/s, and the default buffer covers only a few
// milliseconds of it.
constexpr std::size_t kReceiveBufferBytes = net::kMulticastReceiveBufferBytes;

asio::awaitable<void> receive_loop(net::UdpReceiver socket,
                                   std::unique_ptr<GroupAssembler> assembler,
                                   std::shared_ptr<asio::cancellation_signal> cancel) {
  (void)cancel;  // kept alive while the task may still be cancelled through it
  // Cancellation is checked after every wait instead of surfacing as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  // 8-byte aligned, so that Cap'n Proto reads the message in place without a copy.
  std::vector<uint64_t> storage((kMaxDatagramBytes + 7) / 8);
  const std::span<std::byte> buffer(reinterpret_cast<std::byte*>(storage.data()),
                                    kMaxDatagramBytes);
  log::Throttle errors;
  for (;;) {
    auto received = co_await socket.receive_into_async(buffer);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      kLog.debug("Receiver task cancelled");
      co_return;
    }
    if (!received) {
      errors.warn(kLog, "Error receiving message: {:#}", received.error());
      continue;
    }
    const auto wall = std::chrono::system_clock::now();
    const auto instant = std::chrono::steady_clock::now();
    assembler->on_datagram({reinterpret_cast<const uint8_t*>(storage.data()), *received}, wall,
                           instant);
  }
}

}  // namespace

PointsClient::PointsClient(std::shared_ptr<PointsState> state,
                           asio::ip::udp::endpoint local_endpoint,
                           asio::strand<asio::any_io_executor> strand)
    : state_(std::move(state)),
      local_endpoint_(local_endpoint),
      strand_(std::move(strand)),
      cancel_(std::make_shared<asio::cancellation_signal>()) {}

Result<std::unique_ptr<PointsClient>> PointsClient::create(
    const asio::any_io_executor& executor, const net::UdpReceiverConfig& config,
    PointsStreamOptions options, bool track_timing, std::unique_ptr<PointGroupHandler> handler) {
  if (!handler) return fail("no point-group handler given");
  auto socket = net::UdpReceiver::create(config);
  if (!socket) return fail(std::move(socket.error()));
  if (!socket->is_multicast()) {
    if (auto r = net::request_receive_buffer(socket->native_handle(), kReceiveBufferBytes); !r) {
      kLog.warn("Keeping the default receive buffer: {}", r.error());
    }
  }
  auto endpoint = socket->local_endpoint();
  if (!endpoint) return fail(std::move(endpoint.error()));

  auto strand = asio::make_strand(executor);
  if (auto r = socket->convert_to_async(strand); !r) return fail(std::move(r.error()));

  std::unique_ptr<PointsClient> client(
      new PointsClient(std::make_shared<PointsState>(track_timing), *endpoint, std::move(strand)));

  auto assembler = std::make_unique<GroupAssembler>(client->state_, std::move(handler), options);
  auto finished = std::make_shared<std::promise<void>>();
  client->finished_ = finished->get_future();
  asio::co_spawn(
      client->strand_, receive_loop(std::move(*socket), std::move(assembler), client->cancel_),
      asio::bind_cancellation_slot(client->cancel_->slot(), [finished](std::exception_ptr e) {
        log::log_task_exception(kLog, "Receiver task", e);
        finished->set_value();
      }));
  return client;
}

PointsClient::~PointsClient() {
  kLog.info("PointsClient shutting down");
  stop_task();
  state_->drops_report().log_summary();
}

void PointsClient::stop_task() {
  // The signal is emitted on the task's strand, so it never races the task's own steps.
  asio::post(strand_, [cancel = cancel_] { cancel->emit(asio::cancellation_type::terminal); });
  if (strand_.running_in_this_thread()) return;  // the task cannot end while we hold its strand
  if (finished_.valid() && finished_.wait_for(kStopTimeout) != std::future_status::ready) {
    kLog.error("Receiver task did not stop within {} s; is the runtime still running?",
               std::chrono::duration_cast<std::chrono::seconds>(kStopTimeout).count());
  }
}

}  // namespace orvane::points
