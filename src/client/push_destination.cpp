/*
 * Turns the configured transport and group address into a 32-bit register value, then writes it
 * from a spawned task. Parsing happens in the caller before any task exists, while a failed write
 * shows up only in the task's log line.
 */
#include "client/push_destination.h"

#include <string>

#include <asio/ip/address_v4.hpp>

#include "protocol/registers.h"
#include "support/logging.h"

namespace orvane::client {

namespace {
constinit log::Logger kLog("halvex_client::halvex_client");
}  // namespace

Result<uint32_t> push_destination_value(config::StreamTransport transport,
                                        std::string_view group_addr) {
  // Unicast returns before parsing, so even a malformed group_addr is accepted here.
  if (transport == config::StreamTransport::Unicast) return 0u;
  asio::error_code ec;
  auto address = asio::ip::make_address_v4(std::string(group_addr), ec);
  if (ec) {
    return fail(Error("invalid IPv4 address syntax")
                    .context(fmt::format("invalid push destination IP '{}'", group_addr)));
  }
  return address.to_uint();  // first octet most significant
}

std::array<uint8_t, 4> push_destination_bytes(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Takes io by value so the coroutine frame holds its own handle after the caller's reference has
// gone.
asio::awaitable<void> write_push_destination(sensor::RegisterIoHandle io, uint32_t value) {
  const auto bytes = push_destination_bytes(value);
  auto write_op =
      io.write(protocol::registers::kPushDestIp, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  auto written = co_await std::move(write_op);
  if (!written) kLog.warn("failed to set network.push_dest_ip: {:#}", written.error());
}

std::optional<sensor::TaskHandle> start_push_destination_write(
    const asio::any_io_executor& executor, const sensor::RegisterIoHandle& io,
    config::StreamTransport transport, std::string_view group_addr) {
  auto value = push_destination_value(transport, group_addr);
  if (!value) {
    kLog.warn("not setting push_dest_ip: {:#}", value.error());
    return std::nullopt;
  }
  // A returned handle means the write was spawned, not that it succeeded.
  return sensor::spawn_task(executor, write_push_destination(io, *value), "push destination");
}

}  // namespace orvane::client
