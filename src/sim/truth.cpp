/*
 * Turns per-frame ground truth into fixed-layout binary records and appends them to a newly
 * created file. FrameTruth::reset sizes the slot grid that column_of and slot_index address;
 * encode_frame_truth then serialises header and slots into a byte buffer, which TruthWriter passes
 * to stdio in one call. The first failed write latches the writer, and finish reports that failure
 * or one that surfaces only at close.
 */
#include "sim/truth.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/logging.h"

namespace orvane::sim {
namespace {

constinit log::Logger kLog("halvex_sim::truth");

// Callers name T explicitly because it fixes the width in the file: the size_t size constants, for
// instance, go out as four bytes. memcpy is used because the write position need not be aligned
// for T.
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
  static_assert(std::endian::native == std::endian::little);
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

void put_bytes(std::vector<uint8_t>& out, const char* text, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, text, n);
}

}  // namespace

// Rounds up so that a partial last column gets slots: 100 ramps give (100 + 31) / 32 = 4. Zero
// ramps still give one column.
uint32_t FrameTruth::columns_of(uint32_t peaks_per_frame) {
  return std::max<uint32_t>((peaks_per_frame + kRampsPerColumn - 1) / kRampsPerColumn, 1);
}

// Reversal counts whole columns only, unlike columns_of. With 100 ramps and toggle 1, last is 2,
// so ramps 0–31 map to column 2 and ramps 64–95 to column 0; the leftover ramps 96–99 (c = 3) also
// map to column 0 instead of wrapping below zero.
uint32_t FrameTruth::column_of(uint32_t ramp, uint32_t peaks_per_frame, uint8_t toggle) {
  const uint32_t c = ramp / kRampsPerColumn;
  if (toggle != 1 || peaks_per_frame < 1 || peaks_per_frame > 65535) return c;
  const uint32_t last = std::max<uint32_t>(peaks_per_frame / kRampsPerColumn, 1) - 1;
  return c > last ? 0 : last - c;
}

void FrameTruth::reset(uint32_t p) {
  peaks_per_frame = p;
  columns = columns_of(p);
  slots.assign(static_cast<size_t>(columns) * kSwitchSettings * kChannels, SlotTruth{});
}

std::vector<uint8_t> encode_truth_header() {
  std::vector<uint8_t> out;
  put_bytes(out, "HVXTRUTH", 8);
  put<uint32_t>(out, kTruthVersion);
  put<uint32_t>(out, kTruthFileHeaderSize);
  put<uint32_t>(out, kTruthFrameHeaderSize);
  put<uint32_t>(out, kTruthSlotSize);
  put<uint64_t>(out, 0);
  return out;
}

// Appends to `out` without clearing it. The slot count is not written separately: readers derive
// it from columns, lines and channels, so `slots` must keep the size reset gave it.
void encode_frame_truth(const FrameTruth& f, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  put_bytes(out, "HVXFRAME", 8);
  put<uint64_t>(out, f.frame_counter);
  put<int64_t>(out, f.timestamp_ns);
  put<uint32_t>(out, f.peaks_per_frame);
  put<uint32_t>(out, f.columns);
  put<uint16_t>(out, static_cast<uint16_t>(kSwitchSettings));
  put<uint16_t>(out, static_cast<uint16_t>(kChannels));
  put<uint8_t>(out, f.toggle);
  put<uint8_t>(out, 0);
  put<uint16_t>(out, 0);
  put<float>(out, static_cast<float>(f.ego.velocity.x));
  put<float>(out, static_cast<float>(f.ego.velocity.y));
  put<float>(out, static_cast<float>(f.ego.velocity.z));
  put<float>(out, static_cast<float>(f.ego.yaw_rate));
  put<double>(out, f.emulated_s);
  if (out.size() - start != kTruthFrameHeaderSize) std::abort();  // the layout is fixed
  for (const SlotTruth& s : f.slots) {
    put<uint8_t>(out, static_cast<uint8_t>(s.label));
    put<uint8_t>(out, s.flags);
    put<uint16_t>(out, s.surface);
    put<float>(out, s.range_m);
    put<float>(out, s.radial_velocity_mps);
    put<float>(out, s.ground_velocity_mps);
    put<float>(out, s.snr_db);
    put<float>(out, s.azimuth_rad);
    put<float>(out, s.elevation_rad);
    put<float>(out, s.second_range_m);
  }
}

Result<std::unique_ptr<TruthWriter>> TruthWriter::create(const std::string& path) {
  // O_EXCL: an existing file is never replaced.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot create truth file {}: {}", path, std::strerror(errno));
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return fail("cannot open truth file {}: {}", path, std::strerror(errno));
  }
  // From here the writer owns the stream, so the early return below closes it through the
  // destructor.
  std::unique_ptr<TruthWriter> w(new TruthWriter(f, path));
  const auto header = encode_truth_header();
  if (std::fwrite(header.data(), 1, header.size(), f) != header.size()) {
    return fail("cannot write truth file {}: {}", path, std::strerror(errno));
  }
  return w;
}

TruthWriter::~TruthWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void TruthWriter::write(const FrameTruth& frame) {
  if (failed_ || file_ == nullptr) return;
  buffer_.clear();
  encode_frame_truth(frame, buffer_);
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
    // A short write can leave a partial frame, after which later records would no longer sit at
    // their computed offsets; the flag therefore stays set.
    failed_ = true;
    kLog.error("truth file {}: write failed ({}); no further frames are written", path_,
               std::strerror(errno));
    return;
  }
  ++frames_;
}

Result<void> TruthWriter::finish() {
  if (file_ == nullptr) return {};
  // stdio buffers data, so a full disk may show up only in this flush; the destructor ignores that
  // result.
  const bool close_failed = std::fclose(file_) != 0;
  // fclose invalidates the stream even when it fails; clearing the pointer keeps the destructor
  // from closing it again.
  file_ = nullptr;
  if (failed_ || close_failed) return fail("truth file {} is incomplete", path_);
  return {};
}

}  // namespace orvane::sim
