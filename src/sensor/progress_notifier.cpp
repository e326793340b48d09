#include "sensor/progress_notifier.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace orvane::sensor {

bool ProgressNotifier::try_acquire() {
  return permit_.try_receive([](asio::error_code, bool) {});
}

asio::awaitable<void> ProgressNotifier::wait() {
  // The error is operation_aborted when the wait is cancelled; the caller's own cancellation
  // state tells it apart.
  co_await permit_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace orvane::sensor
