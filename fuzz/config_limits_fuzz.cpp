// Extreme settings: every numeric key of the configuration set from the input, each to a value
// chosen near a power of two (2^k - 1, 2^k, 2^k + 1 for k up to 64, wrapped into the key's type;
// or raw bits, NaN and infinities for floats), then validated. A configuration that validates
// is built the way a client builds its receive path: the receiver (its settings' checks and
// sources), the receive buffers for both read modes, the channel of batches and one batch. No
// size may wrap: what validates must build, and building must never crash or trip a sanitizer.
//
// Input: per numeric key in table order, one selector byte (bits 0-6: k, bit 7 with the next
// byte's low bits: the offset -1, 0 or +1, or raw bits for floats, taken from the following
// four bytes); missing bytes leave the rest at their defaults.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include <asio/io_context.hpp>

#include "config/config_keys.h"
#include "net/datagram_batch.h"
#include "pipeline/halvex_receiver.h"

namespace {

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint8_t> byte() {
    if (at_ >= bytes_.size()) return std::nullopt;
    return bytes_[at_++];
  }

 private:
  std::span<const std::uint8_t> bytes_;
  size_t at_ = 0;
};

// 2^k + offset in 128 bits, cut to 64 (k is 0 … 64).
__extension__ using U128 = unsigned __int128;
std::uint64_t near_power(unsigned k, int offset) {
  const U128 v = (static_cast<U128>(1) << k) + static_cast<U128>(offset + 1) - 1;
  return static_cast<std::uint64_t>(v);
}

template <typename T>
void set_value(T& field, Input& in) {
  auto selector = in.byte();
  if (!selector) return;
  auto extra = in.byte().value_or(0);
  const unsigned k = (*selector & 0x7F) % 65;
  const int offset = static_cast<int>(extra % 3) - 1;
  if constexpr (std::is_same_v<T, bool>) {
    field = (*selector & 1) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    field = static_cast<T>(near_power(k, offset));
  } else {
    static_assert(std::is_same_v<T, float>);
    if ((*selector & 0x80) != 0) {
      std::uint32_t bits = extra;
      for (int i = 0; i < 3; ++i) bits = (bits << 8) | in.byte().value_or(0);
      std::memcpy(&field, &bits, sizeof field);
    } else {
      const float magnitude = std::ldexp(1.0f, static_cast<int>(k) - 32);
      field = offset < 0 ? -magnitude : (offset == 0 ? 0.0f : magnitude);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  Input in({data, size});
  config::HalvexConfig config;
  config.receiver.multicast = {"127.0.0.1:0", "239.255.48.84", "127.0.0.1"};
  config.sdl.target_addr = "127.0.0.1:1";
  config.observer_only = true;
  config::for_each_key([&](const config::KeyInfo&, auto field, auto) {
    auto& value = field(config);
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<T, std::optional<float>>) {
      float v = value.value_or(1.0f);
      set_value(v, in);
      value = v;
    } else if constexpr (std::is_arithmetic_v<T>) {
      set_value(value, in);
    }
  });
  if (!config.validate()) return 0;

  const config::ReceiverConfig& r = config.receiver;
  auto receiver = pipeline::HalvexReceiver::create(r, config.eval.enabled, config.sdl.target_addr);
  if (!receiver) __builtin_trap();  // validated settings must build
  for (bool offload : {false, true}) {
    auto batch = net::DatagramBatch::create(64, r.recv_buffer_size, offload);
    if (!batch || batch->capacity() != 64) __builtin_trap();
  }
  asio::io_context io;
  pipeline::ReceiverChannel channel(io.get_executor(), r.channel_capacity);
  pipeline::ReceiverBatch batch = pipeline::take_batch(r.batch_size);
  if (batch.capacity() < r.batch_size) __builtin_trap();
  pipeline::recycle_batch(std::move(batch));
  return 0;
}
