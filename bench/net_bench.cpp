// Receive cost per datagram on loopback: one recv() per datagram against recvmmsg batches
// (UdpReceiver::try_receive_batch), draining a burst of peaks-sized datagrams already queued in
// the socket. Only the draining is timed.
#include <array>
#include <cstddef>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/datagram_batch.h"
#include "net/udp_receiver.h"
#include "net/udp_sender.h"

namespace {

constexpr size_t kBurst = 256;
constexpr size_t kDatagramBytes = 160;  // a peaks datagram
constexpr size_t kSlotBytes = 4096;     // the stream receiver's default read size

struct Loopback {
  orvane::net::UdpReceiver receiver;
  orvane::net::UdpSender sender;
};

Loopback open_loopback() {
  auto receiver = orvane::net::UdpReceiver::unicast("127.0.0.1:0");
  // Room for the whole burst, so that nothing is dropped before it is read.
  (void)orvane::net::request_receive_buffer(receiver->native_handle(), 4 << 20);
  auto port = receiver->local_endpoint()->port();
  auto sender = orvane::net::UdpSender::unicast("127.0.0.1:0", "127.0.0.1:" + std::to_string(port));
  return {std::move(*receiver), std::move(*sender)};
}

void send_burst(orvane::net::UdpSender& sender) {
  std::array<std::byte, kDatagramBytes> payload{};
  for (size_t i = 0; i < kBurst; ++i) (void)sender.send(payload);
}

void BM_ReceiveOneByOne(benchmark::State& state) {
  Loopback lo = open_loopback();
  std::vector<std::byte> buffer(kSlotBytes);
  for (auto _ : state) {
    state.PauseTiming();
    send_burst(lo.sender);
    state.ResumeTiming();
    for (size_t i = 0; i < kBurst; ++i) benchmark::DoNotOptimize(lo.receiver.receive(buffer));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}
BENCHMARK(BM_ReceiveOneByOne);

void BM_ReceiveBatch(benchmark::State& state) {
  Loopback lo = open_loopback();
  orvane::net::DatagramBatch batch(static_cast<size_t>(state.range(0)), kSlotBytes);
  for (auto _ : state) {
    state.PauseTiming();
    send_burst(lo.sender);
    state.ResumeTiming();
    size_t got = 0;
    while (got < kBurst) {
      auto n = lo.receiver.try_receive_batch(batch);
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got != kBurst) {
      state.SkipWithError("datagrams were lost before they were read");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}
BENCHMARK(BM_ReceiveBatch)->Arg(8)->Arg(32)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
