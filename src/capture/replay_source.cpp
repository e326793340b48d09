#include "capture/replay_source.h"

#include <algorithm>

namespace orvane::capture {

Result<ReplaySource> ReplaySource::open(std::filesystem::path file, double rate, bool loop) {
  if (!(rate >= 0)) return fail("replay rate must be 0 (as fast as possible) or more");
  auto reader = CaptureReader::open(file.string());
  if (!reader) return fail(std::move(reader.error()));
  return ReplaySource(std::move(file), std::move(*reader), rate, loop);
}

Result<std::optional<ReplaySource::Item>> ReplaySource::next() {
  if (!started_) started_ = std::chrono::steady_clock::now();
  bool new_pass = false;
  for (;;) {
    auto d = reader_.next();
    if (!d) return fail(std::move(d.error()));
    if (*d) {
      current_ = **d;
      if (!first_ns_) first_ns_ = current_.time_ns;
      last_ns_ = std::max(last_ns_, current_.time_ns);
      pass_started_ = true;
      Item item{&current_, current_.time_ns + offset_ns_, std::nullopt, new_pass};
      if (rate_ > 0) {
        item.due = *started_ + std::chrono::nanoseconds(static_cast<int64_t>(
                                   static_cast<double>(item.at_ns - *first_ns_) / rate_));
      }
      return item;
    }
    // The end of a pass; one that gave nothing ends the replay even with loop.
    if (!pass_started_) return std::nullopt;
    ++passes_;
    if (!loop_) return std::nullopt;
    // The next pass's times follow the last one's, a millisecond after it.
    offset_ns_ += last_ns_ - *first_ns_ + 1'000'000;
    auto reader = CaptureReader::open(file_.string());
    if (!reader) return fail(std::move(reader.error()));
    reader_ = std::move(*reader);
    pass_started_ = false;
    new_pass = true;
  }
}

}  // namespace orvane::capture
