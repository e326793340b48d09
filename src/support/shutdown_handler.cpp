#include "support/shutdown_handler.h"

#include <csignal>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "support/logging.h"

namespace orvane {
namespace {

constinit log::Logger kLog("shutdown_handler");

const char* signal_text(int signal) {
  switch (signal) {
    case SIGINT:
      return "\nReceived SIGINT (Ctrl+C)";
    case SIGTERM:
      return "\nReceived SIGTERM (kill/systemctl stop)";
    case SIGHUP:
      return "\nReceived SIGHUP (terminal hangup)";
    case SIGQUIT:
      return "\nReceived SIGQUIT (Ctrl+\\)";
    default:
      return "\nReceived an unexpected signal";
  }
}

asio::awaitable<void> wait_for_signals(std::unique_ptr<asio::signal_set> signals,
                                       std::shared_ptr<std::atomic<bool>> running) {
  auto [ec, signal] =
      co_await signals->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the runtime is shutting down
  kLog.info("{}", signal_text(signal));
  running->store(false, std::memory_order_seq_cst);
  // Keep the registration so that further signals are consumed rather than terminating the
  // process while the owner shuts down in order.
  for (;;) {
    auto [ec2, again] =
        co_await signals->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
    kLog.debug("Ignoring signal {} during shutdown", again);
  }
}

}  // namespace

ShutdownHandler ShutdownHandler::create(const asio::any_io_executor& executor) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // Register before returning, so that a signal arriving right after create() is already ours.
  auto signals = std::make_unique<asio::signal_set>(executor);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    asio::error_code ec;
    signals->add(s, ec);
    if (ec) {
      kLog.warn("Failed to register handler for signal {}: {}", s, ec.message());
      return ShutdownHandler(std::move(flag));
    }
  }
  asio::co_spawn(executor, wait_for_signals(std::move(signals), flag), asio::detached);
  return ShutdownHandler(std::move(flag));
}

}  // namespace orvane
