/*
 * Sorts values into fixed-width bins and feeds two such histograms from message arrivals.
 * Wall-clock receipt minus reference gives the latency, while steady-clock receipts give the gap
 * between successive messages. Values outside the bins still enter the count, sum and extremes.
 */
#include "support/timing.h"

#include <algorithm>

#include "support/check.h"

namespace orvane {

Histogram::Histogram(uint64_t min, uint64_t max, uint64_t bin_size)
    : min_(min), bin_size_(bin_size), bin_count_(0) {
  ORVANE_CHECK(bin_size > 0, "Bin size must be positive");
  ORVANE_CHECK(max > min, "Max must be greater than min");
  // Rounds up, so the last bin may reach past max: 0 to 1000 in steps of 300 gives 4 bins, and
  // 1100 lands in bin 3, not in overflow.
  bin_count_ = static_cast<size_t>((max - min + bin_size - 1) / bin_size);
  bins_ = std::make_unique<std::atomic<uint64_t>[]>(bin_count_);
}

void Histogram::record(uint64_t value) {
  count_.fetch_add(1, std::memory_order_relaxed);
  uint64_t seen = smallest_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored a value at
  // least as small.
  while (value < seen && !smallest_.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
  seen = largest_.load(std::memory_order_relaxed);
  while (value > seen && !largest_.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
  sum_.fetch_add(value, std::memory_order_relaxed);
  // Must come before the subtraction below, which would wrap around for a value under min_.
  if (value < min_) {
    underflow_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint64_t k = (value - min_) / bin_size_;
  if (k >= bin_count_) {
    overflow_.fetch_add(1, std::memory_order_relaxed);
  } else {
    bins_[k].fetch_add(1, std::memory_order_relaxed);
  }
}

TimingTracker::TimingTracker(TimingTrackerConfig config)
    : name_(std::move(config.name)),
      enabled_(config.enabled),
      latency_(config.latency.min, config.latency.max, config.latency.bin_size),
      inter_arrival_(config.inter_arrival.min, config.inter_arrival.max,
                     config.inter_arrival.bin_size),
      created_(std::chrono::steady_clock::now()) {}

void TimingTracker::record_message(std::chrono::system_clock::time_point receipt_wall,
                                   std::chrono::steady_clock::time_point receipt_instant,
                                   std::chrono::system_clock::time_point reference) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  if (!enabled_) return;
  auto latency = receipt_wall - reference;
  // A reference later than the receipt gives no latency sample, but the arrival still counts
  // below.
  if (latency.count() >= 0) {
    latency_.record(static_cast<uint64_t>(duration_cast<microseconds>(latency).count()));
  }
  auto since = receipt_instant - created_;
  uint64_t t =
      since.count() > 0 ? static_cast<uint64_t>(duration_cast<microseconds>(since).count()) : 0;
  t = std::max<uint64_t>(t, 1);  // 0 marks "no arrival yet"
  // The exchange gives each arrival a distinct predecessor; threads that overtake each other
  // record a gap of 0.
  uint64_t previous = last_arrival_us_.exchange(t, std::memory_order_relaxed);
  if (previous != 0) inter_arrival_.record(t > previous ? t - previous : 0);
}

}  // namespace orvane
