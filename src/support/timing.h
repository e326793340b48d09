// Histogram and TimingTracker: lock-free statistics of stream timing.
//
// Every counter is an independent relaxed atomic, so any number of threads may record at once
// and readers may see a count that does not yet include a value whose bin they already see.
// Values are microseconds by convention of the users (the stream receivers).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace orvane {

class Histogram {
 public:
  // Bins of width bin_size from min up to max: ceil((max - min) / bin_size) of them, bin k
  // counting [min + k*bin_size, min + (k+1)*bin_size). bin_size 0 or max <= min is a
  // programming error and stops the process.
  Histogram(uint64_t min, uint64_t max, uint64_t bin_size);

  void record(uint64_t value);

  uint64_t min() const { return min_; }
  uint64_t bin_size() const { return bin_size_; }
  size_t bin_count() const { return bin_count_; }
  uint64_t bin(size_t k) const { return bins_[k].load(std::memory_order_relaxed); }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  // The largest uint64 value while nothing has been recorded.
  uint64_t smallest() const { return smallest_.load(std::memory_order_relaxed); }
  uint64_t largest() const { return largest_.load(std::memory_order_relaxed); }
  uint64_t sum() const { return sum_.load(std::memory_order_relaxed); }
  uint64_t underflow() const { return underflow_.load(std::memory_order_relaxed); }
  uint64_t overflow() const { return overflow_.load(std::memory_order_relaxed); }

 private:
  uint64_t min_;
  uint64_t bin_size_;
  size_t bin_count_;
  std::unique_ptr<std::atomic<uint64_t>[]> bins_;
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> smallest_{std::numeric_limits<uint64_t>::max()};
  std::atomic<uint64_t> largest_{0};
  std::atomic<uint64_t> sum_{0};
  std::atomic<uint64_t> underflow_{0};
  std::atomic<uint64_t> overflow_{0};
};

struct HistogramRange {
  uint64_t min;
  uint64_t max;
  uint64_t bin_size;
};

struct TimingTrackerConfig {
  std::string name;
  bool enabled = false;
  HistogramRange latency{0, 50'000, 100};
  HistogramRange inter_arrival{0, 1'000, 1};
};

// Latency and inter-arrival histograms of one received stream, in microseconds.
class TimingTracker {
 public:
  explicit TimingTracker(TimingTrackerConfig config);

  // Records one received message. `reference` is the message's own time stamp when the stream
  // uses message stamps, else `receipt_wall` itself (latency 0). Does nothing when disabled.
  void record_message(std::chrono::system_clock::time_point receipt_wall,
                      std::chrono::steady_clock::time_point receipt_instant,
                      std::chrono::system_clock::time_point reference);

  const std::string& name() const { return name_; }
  bool enabled() const { return enabled_; }
  const Histogram& latency() const { return latency_; }
  const Histogram& inter_arrival() const { return inter_arrival_; }

 private:
  std::string name_;
  bool enabled_;
  Histogram latency_;
  Histogram inter_arrival_;
  std::chrono::steady_clock::time_point created_;
  std::atomic<uint64_t> last_arrival_us_{0};  // since created_; 0 = none yet
};

}  // namespace orvane
