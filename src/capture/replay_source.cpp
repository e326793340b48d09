#include "capture/replay_source.h"

#include <algorithm>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/crc.h"
#include "protocol/packet.h"
#include "protocol/payloads.h"

namespace orvane::capture {
namespace {

using protocol::load_le;
using protocol::store_le;

constexpr size_t kHeader = protocol::kHeaderSize;
constexpr size_t kPeaksDatagram = protocol::kMinDatagramSize + protocol::PeaksMessage::kSize;
constexpr size_t kHeartbeatDatagram =
    protocol::kMinDatagramSize + protocol::HeartbeatMessage::kSize;
// Offsets in a heartbeat's payload: the frame and ramp counters, and its embedded peaks block.
constexpr size_t kTotalFrameCount = 108;
constexpr size_t kTotalRampCount = 116;
constexpr size_t kEmbeddedPeaks = 133;

bool is_heartbeat(std::span<const uint8_t> d) {
  return d.size() == kHeartbeatDatagram &&
         d[0] == static_cast<uint8_t>(protocol::Opcode::HeartbeatMessage);
}
bool is_peaks(std::span<const uint8_t> d) {
  return d.size() == kPeaksDatagram && d[0] == static_cast<uint8_t>(protocol::Opcode::PeaksMessage);
}

// Moves the Timestamp at `p` (nanoseconds, then seconds) on by `ns`.
void add_to_timestamp(uint8_t* p, int64_t ns) {
  const int64_t total =
      static_cast<int64_t>(load_le<uint64_t>(p + 4)) * 1'000'000'000 + load_le<uint32_t>(p) + ns;
  if (total < 0) return;
  store_le<uint32_t>(p, static_cast<uint32_t>(total % 1'000'000'000));
  store_le<uint64_t>(p + 4, static_cast<uint64_t>(total / 1'000'000'000));
}

}  // namespace

std::vector<std::filesystem::path> ReplaySource::split_series(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> files{file};
  // NAME.NNN.pcapng, NNN at least three digits.
  constexpr std::string_view kSuffix = ".pcapng";
  const std::string name = file.filename().string();
  if (!name.ends_with(kSuffix)) return files;
  const std::string stem = name.substr(0, name.size() - kSuffix.size());
  const size_t dot = stem.rfind('.');
  if (dot == std::string::npos) return files;
  const std::string digits = stem.substr(dot + 1);
  if (digits.size() < 3 || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return files;
  }
  const std::string base = stem.substr(0, dot);
  for (uint64_t i = std::stoull(digits) + 1;; ++i) {
    std::string index = std::to_string(i);
    if (index.size() < digits.size()) index.insert(0, digits.size() - index.size(), '0');
    auto next = file.parent_path() / (base + "." + index + std::string(kSuffix));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(next, ec)) break;
    files.push_back(std::move(next));
  }
  return files;
}

Result<ReplaySource> ReplaySource::open(std::filesystem::path file, double rate, bool loop) {
  if (!(rate >= 0)) return fail("replay rate must be 0 (as fast as possible) or more");
  auto files = split_series(file);
  auto reader = CaptureReader::open(files.front().string());
  if (!reader) return fail(std::move(reader.error()));
  std::optional<Seam> seam;
  if (loop) {
    // The first and the last heartbeat of the series bound the whole frames a pass replays.
    struct Beat {
      Position at;
      int64_t time_ns;
      uint64_t frames, ramps;
    };
    std::optional<Beat> first, last;
    for (size_t f = 0; f < files.size(); ++f) {
      auto scan = CaptureReader::open(files[f].string());
      if (!scan) return fail(std::move(scan.error()));
      for (;;) {
        auto d = scan->next();
        if (!d) return fail(std::move(d.error()));
        if (!*d) break;
        if (!is_heartbeat((*d)->payload)) continue;
        const uint8_t* hb = (*d)->payload.data() + kHeader;
        const Beat b{{f, (*d)->offset},
                     (*d)->time_ns,
                     load_le<uint64_t>(hb + kTotalFrameCount),
                     load_le<uint64_t>(hb + kTotalRampCount)};
        if (!first) {
          first = b;
        } else {
          last = b;
        }
      }
    }
    if (first && last && last->time_ns > first->time_ns) {
      seam = Seam{first->at, last->at, last->time_ns - first->time_ns, last->frames - first->frames,
                  last->ramps - first->ramps};
    }
  }
  return ReplaySource(std::move(files), std::move(*reader), rate, loop, seam);
}

void ReplaySource::move_on(const CapturedDatagram& d) {
  moved_.assign(d.payload.begin(), d.payload.end());
  const int64_t shift_ns = seam_->span_ns * static_cast<int64_t>(passes_);
  uint8_t* p = moved_.data();
  if (is_peaks(moved_)) {
    add_to_timestamp(p + kHeader, shift_ns);
  } else if (is_heartbeat(moved_)) {
    uint8_t* hb = p + kHeader;
    store_le<uint64_t>(hb + kTotalFrameCount,
                       load_le<uint64_t>(hb + kTotalFrameCount) + seam_->frames * passes_);
    store_le<uint64_t>(hb + kTotalRampCount,
                       load_le<uint64_t>(hb + kTotalRampCount) + seam_->ramps * passes_);
    add_to_timestamp(hb + kEmbeddedPeaks, shift_ns);
  } else {
    return;
  }
  const size_t body = moved_.size() - protocol::kCrcSize;
  store_le<uint16_t>(p + body, protocol::crc16_arc({p, body}));
  current_.payload = moved_;
}

Result<std::optional<ReplaySource::Item>> ReplaySource::next() {
  if (!started_) started_ = std::chrono::steady_clock::now();
  bool new_pass = false;
  for (;;) {
    auto d = reader_.next();
    if (!d) return fail(std::move(d.error()));
    if (!*d && file_ + 1 < files_.size()) {
      // The next file of the series, in the same pass.
      auto reader = CaptureReader::open(files_[++file_].string());
      if (!reader) return fail(std::move(reader.error()));
      reader_ = std::move(*reader);
      continue;
    }
    const Position at{file_, *d ? (*d)->offset : 0};
    const bool pass_ends = !*d || (seam_ && at >= seam_->last);
    if (!pass_ends) {
      // A looped pass starts at the first heartbeat.
      if (seam_ && at < seam_->first) continue;
      current_ = **d;
      if (!first_ns_) first_ns_ = current_.time_ns;
      last_ns_ = std::max(last_ns_, current_.time_ns);
      pass_started_ = true;
      if (seam_ && passes_ > 0) move_on(current_);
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
    // Whole frames: the next pass is its first heartbeat's frame, due when the last heartbeat
    // was. Without them the times follow the last datagram's, a millisecond after it.
    offset_ns_ += seam_ ? seam_->span_ns : last_ns_ - *first_ns_ + 1'000'000;
    file_ = 0;
    auto reader = CaptureReader::open(files_.front().string());
    if (!reader) return fail(std::move(reader.error()));
    reader_ = std::move(*reader);
    pass_started_ = false;
    new_pass = true;
  }
}

}  // namespace orvane::capture
