// Where the sensor pushes its stream: the value a primary client writes to the sensor's
// network.push_dest_ip register when it starts.
//
// The value is an IPv4 address as a 32-bit number, first dotted octet most significant, written
// least significant byte first: 0 (reply to the host that last sent a command) for Unicast, the
// group receiver.multicast.group_addr for Multicast (239.255.48.84 goes out as 54 30 FF EF).
// Neither an unusable group address nor a failed write stops the client: both are logged as
// warnings and the sensor keeps its previous destination. Nothing reads the register back.
//
// Threads: the functions are free of shared state; the write runs as its own task.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "config/stream_transport.h"
#include "sensor/register_io.h"
#include "sensor/task.h"
#include "support/error.h"

namespace orvane::client {

// 0 for Unicast; the parsed group for Multicast, or an error with the context
// "invalid push destination IP '<text>'".
Result<uint32_t> push_destination_value(config::StreamTransport transport,
                                        std::string_view group_addr);
// The register bytes, least significant first.
std::array<uint8_t, 4> push_destination_bytes(uint32_t value);

// The write task's body: one register write through the actor; a failure is logged as
// "failed to set network.push_dest_ip: {error}".
asio::awaitable<void> write_push_destination(sensor::RegisterIoHandle io, uint32_t value);

// Computes the value and spawns the write on `executor`. With an unusable group address it logs
// "not setting push_dest_ip: {error chain}" and returns nullopt (nothing is written).
std::optional<sensor::TaskHandle> start_push_destination_write(
    const asio::any_io_executor& executor, const sensor::RegisterIoHandle& io,
    config::StreamTransport transport, std::string_view group_addr);

}  // namespace orvane::client
