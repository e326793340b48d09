/*
 * Turns frames into LAS point records in a buffer that goes to the file whenever it is full, while
 * counts and integer bounds build up. create() first writes zeros as long as the final header, and
 * finish() flushes the rest, puts the real header over those zeros and commits. The order and
 * types of the put calls are the file layout, so changing one shifts every byte after it.
 */
#include "export/las_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>

namespace orvane::exporter {
namespace {

static_assert(std::endian::native == std::endian::little, "LAS fields are written as laid out");

constexpr size_t kBufferBytes = size_t{1} << 20;
constexpr size_t kVlrHeaderSize = 54;
constexpr size_t kExtraBytesDescriptorSize = 192;
constexpr uint8_t kPointFormat = 6;
constexpr uint16_t kGlobalEncodingGpsStandardTime = 1u << 0;
constexpr uint16_t kGlobalEncodingWkt = 1u << 4;
constexpr uint8_t kExtraBytesFloat = 9;

// Unix time at which GPS − UTC grew to the given number of seconds.
struct LeapSecond {
  int64_t unix_seconds;
  int offset;
};
// Must stay in ascending order, since gps_utc_offset() stops at the first later entry. Each offset
// is the running total, not an increment.
constexpr std::array<LeapSecond, 18> kLeapSeconds{{
    {362793600, 1},
    {394329600, 2},
    {425865600, 3},
    {489024000, 4},
    {567993600, 5},
    {631152000, 6},
    {662688000, 7},
    {709948800, 8},
    {741484800, 9},
    {773020800, 10},
    {820454400, 11},
    {867715200, 12},
    {915148800, 13},
    {1136073600, 14},
    {1230768000, 15},
    {1341100800, 16},
    {1435708800, 17},
    {1483228800, 18},
}};
constexpr int64_t kGpsEpochUnixSeconds = 315964800;  // 1980-01-06 00:00:00 UTC
constexpr int64_t kAdjustedGpsOffset = 1'000'000'000;

// Little-endian fields into a byte vector.
class Bytes {
 public:
  explicit Bytes(std::vector<uint8_t>& out) : out_(out) {}
  // Callers name T because it sets the field's width: a bare put(0) would write four bytes.
  template <typename T>
  void put(T v) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out_.insert(out_.end(), b, b + sizeof(T));
  }
  // `text` in a field of `size` bytes, cut to size - 1 and padded with NULs.
  void put_text(std::string_view text, size_t size) {
    text = text.substr(0, size - 1);
    out_.insert(out_.end(), text.begin(), text.end());
    out_.insert(out_.end(), size - text.size(), uint8_t{0});
  }
  void zeros(size_t n) { out_.insert(out_.end(), n, uint8_t{0}); }

 private:
  std::vector<uint8_t>& out_;
};

// Writes 2 + 16 + 2 + 2 + 32 = 54 bytes, which is kVlrHeaderSize. `length` counts just the data
// after this header and must fit 16 bits.
void put_vlr_header(Bytes& b, std::string_view user_id, uint16_t record_id, size_t length,
                    std::string_view description) {
  b.put<uint16_t>(0);
  b.put_text(user_id, 16);
  b.put<uint16_t>(record_id);
  b.put<uint16_t>(static_cast<uint16_t>(length));
  b.put_text(description, 32);
}

// The parts add up to kExtraBytesDescriptorSize: 4 + 32 + 76 + 24 + 24 + 32 = 192.
void put_extra_bytes_descriptor(Bytes& b, std::string_view name, std::string_view description) {
  b.zeros(2);
  b.put<uint8_t>(kExtraBytesFloat);
  b.put<uint8_t>(0);  // options: no no_data, min, max, scale or offset
  b.put_text(name, 32);
  b.zeros(4 + 8 + 16 + 8 + 16 + 8 + 16);  // unused, no_data, min, max with their deprecated parts
  b.put<double>(0);                       // scale (unused)
  b.zeros(16);
  b.put<double>(0);  // offset (unused)
  b.zeros(16);
  b.put_text(description, 32);
}

// The extra byte is the closing NUL; put_text() cuts to size - 1, so the text itself stays whole.
size_t wkt_record_length() { return std::strlen(kLasSensorFrameWkt) + 1; }

// Must equal what header_bytes() appends after the public header, as both the placeholder and the
// offset to the points rest on it.
size_t vlrs_size() {
  return kVlrHeaderSize + wkt_record_length() + kVlrHeaderSize + 2 * kExtraBytesDescriptorSize;
}

// A coordinate in steps of kLasScale, or nothing when it has none as a 32-bit step count.
std::optional<int32_t> steps(float metres) {
  // 12.5 m gives 125000 steps. The range is tested before the cast because converting an
  // out-of-range double to an integer is undefined.
  const double s = std::round(static_cast<double>(metres) / kLasScale);
  if (!(s >= std::numeric_limits<int32_t>::min() && s <= std::numeric_limits<int32_t>::max())) {
    return std::nullopt;  // also NaN
  }
  return static_cast<int32_t>(s);
}

}  // namespace

const char* const kLasSensorFrameWkt =
    "LOCAL_CS[\"orvane sensor frame\",LOCAL_DATUM[\"sensor origin\",10000],"
    "UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],AXIS[\"X\",OTHER],AXIS[\"Y\",OTHER],"
    "AXIS[\"Z\",OTHER]]";

uint16_t las_intensity(float reflectance_db) {
  // -10 dB gives 118 × 256 = 30208. Both ends are handled before the cast, so +infinity becomes
  // 65535.
  const double v = std::round((static_cast<double>(reflectance_db) + 128.0) * 256.0);
  if (!(v > 0)) return 0;  // also NaN and -infinity
  return v >= 65535.0 ? uint16_t{65535} : static_cast<uint16_t>(v);
}

int gps_utc_offset(int64_t unix_seconds) {
  int offset = 0;
  for (const auto& leap : kLeapSeconds) {
    if (unix_seconds < leap.unix_seconds) break;
    offset = leap.offset;
  }
  return offset;
}

double las_gps_time(int64_t unix_seconds, int64_t nanoseconds) {
  // Brings the nanoseconds into 0 ... 999999999 before the leap second lookup, which needs the
  // true second: 10 s with 2500000000 ns becomes 12 s with 500000000 ns, and 10 s with -1 ns
  // becomes 9 s with 999999999 ns.
  unix_seconds += nanoseconds / 1'000'000'000;
  nanoseconds %= 1'000'000'000;
  if (nanoseconds < 0) {
    nanoseconds += 1'000'000'000;
    unix_seconds -= 1;
  }
  // Unix second 1700000000 gives 1700000000 - 315964800 + 18 - 1000000000 = 384035218.
  const int64_t gps_seconds =
      unix_seconds - kGpsEpochUnixSeconds + gps_utc_offset(unix_seconds) - kAdjustedGpsOffset;
  return static_cast<double>(gps_seconds) + static_cast<double>(nanoseconds) * 1e-9;
}

LasWriter::LasWriter(OutputFile file, std::string generating_software)
    : file_(std::move(file)), generating_software_(std::move(generating_software)) {
  buffer_.reserve(kBufferBytes);
}

Result<LasWriter> LasWriter::create(const std::filesystem::path& path, bool replace,
                                    std::string generating_software) {
  auto file = OutputFile::create(path, replace);
  if (!file) return fail(std::move(file.error()));
  LasWriter writer(std::move(*file), std::move(generating_software));
  // A placeholder of the header's size: the real one, with counts and bounds, goes over it at
  // finish().
  const std::vector<uint8_t> placeholder(kLasHeaderSize + vlrs_size(), 0);
  // Puts the first point record at its final offset, so the header can be filled in later without
  // moving any points.
  if (auto r = writer.file_->write(placeholder); !r) return fail(std::move(r.error()));
  return writer;
}

Result<void> LasWriter::add_frame(const frame::OrvaneFrameWrapper& frame) {
  if (finished_) return fail("cannot write {}: the file is finished", file_->target().string());
  // Has to run before the count goes up, or no frame would be seen as the first.
  if (counts_.frames == 0) system_identifier_ = frame.device_id();
  ++counts_.frames;
  const auto& h = frame.header;
  for (const auto& p : frame.points) {
    if (!p.is_valid()) {
      ++counts_.invalid_points;
      continue;
    }
    const auto x = steps(p.x), y = steps(p.y), z = steps(p.z);
    // One bad axis drops the whole point, before it can touch the bounds or the buffer.
    if (!x || !y || !z) {
      ++counts_.unrepresentable;
      continue;
    }
    const int32_t xyz[3] = {*x, *y, *z};
    // The bounds start from the first stored point; starting from their initial zeros would
    // stretch them to the origin.
    if (counts_.points == 0) {
      std::copy(xyz, xyz + 3, min_);
      std::copy(xyz, xyz + 3, max_);
    } else {
      for (int i = 0; i < 3; ++i) {
        min_[i] = std::min(min_[i], xyz[i]);
        max_[i] = std::max(max_[i], xyz[i]);
      }
    }
    Bytes b(buffer_);
    b.put<int32_t>(xyz[0]);
    b.put<int32_t>(xyz[1]);
    b.put<int32_t>(xyz[2]);
    b.put<uint16_t>(las_intensity(p.calibrated_reflectance));
    b.put<uint8_t>(0x11);  // return 1 of 1
    b.put<uint8_t>(0);     // classification flags, scanner channel 0, scan direction, edge
    b.put<uint8_t>(0);     // classification: never classified
    b.put<uint8_t>(0);     // user data
    b.put<int16_t>(0);     // scan angle
    b.put<uint16_t>(0);    // point source id
    // The sum can pass one second, so it is formed in 64 bits and carried over by las_gps_time().
    b.put<double>(las_gps_time(h.timestamp_seconds,
                               int64_t{h.timestamp_nanoseconds} + int64_t{p.nanosecs_since_frame}));
    b.put<float>(p.radial_vel);
    b.put<float>(p.snr_linear);
    ++counts_.points;
    // Flushes when another record would not fit, after 27594 records (1048572 bytes), so the
    // reserved buffer never grows. A partly filled buffer carries over to the next frame.
    if (buffer_.size() + kLasPointRecordLength > kBufferBytes) {
      if (auto r = flush(); !r) return r;
    }
  }
  return {};
}

Result<void> LasWriter::flush() {
  auto r = file_->write(buffer_);
  buffer_.clear();
  return r;
}

// Must return exactly the placeholder's length, since extra bytes would overwrite the first
// points. The fields before the VLRs add up to kLasHeaderSize.
std::vector<uint8_t> LasWriter::header_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(kLasHeaderSize + vlrs_size());
  Bytes b(out);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);

  for (char c : std::string_view("LASF")) b.put<char>(c);
  b.put<uint16_t>(0);  // file source id
  b.put<uint16_t>(kGlobalEncodingGpsStandardTime | kGlobalEncodingWkt);
  b.zeros(16);  // project GUID
  b.put<uint8_t>(1);
  b.put<uint8_t>(4);
  b.put_text(system_identifier_, 32);
  b.put_text(generating_software_, 32);
  // tm_yday counts from 0, so 1 January becomes day 1.
  b.put<uint16_t>(static_cast<uint16_t>(utc.tm_yday + 1));
  b.put<uint16_t>(static_cast<uint16_t>(utc.tm_year + 1900));
  b.put<uint16_t>(kLasHeaderSize);
  b.put<uint32_t>(static_cast<uint32_t>(kLasHeaderSize + vlrs_size()));  // offset to points
  b.put<uint32_t>(2);                                                    // VLRs
  b.put<uint8_t>(kPointFormat);
  b.put<uint16_t>(kLasPointRecordLength);
  b.zeros(4 + 5 * 4);  // legacy counts: 0 for record formats 6 and above
  for (int i = 0; i < 3; ++i) b.put<double>(kLasScale);
  for (int i = 0; i < 3; ++i) b.put<double>(0.0);  // offsets
  for (int i = 0; i < 3; ++i) {
    // The maximum comes before the minimum on each axis. With no points stored, both are 0.
    b.put<double>(max_[i] * kLasScale);
    b.put<double>(min_[i] * kLasScale);
  }
  b.put<uint64_t>(0);  // no waveform data
  b.put<uint64_t>(0);  // no extended VLRs
  b.put<uint32_t>(0);
  b.put<uint64_t>(counts_.points);
  b.put<uint64_t>(counts_.points);  // all of them first returns
  // The other 14 of the 15 counts per return number.
  b.zeros(14 * 8);

  put_vlr_header(b, "LASF_Projection", 2112, wkt_record_length(), "OGC WKT: sensor frame");
  b.put_text(kLasSensorFrameWkt, wkt_record_length());
  put_vlr_header(b, "LASF_Spec", 4, 2 * kExtraBytesDescriptorSize, "Extra bytes");
  put_extra_bytes_descriptor(b, "radial_velocity", "radial velocity, m/s");
  put_extra_bytes_descriptor(b, "snr", "signal-to-noise ratio, linear");
  return out;
}

Result<LasCounts> LasWriter::finish() {
  if (finished_) return fail("cannot write {}: the file is finished", file_->target().string());
  // Set before any writing, so a failed finish() cannot be tried again and add_frame() is refused
  // from here on.
  finished_ = true;
  if (auto r = flush(); !r) return fail(std::move(r.error()));
  if (auto r = file_->write_at(0, header_bytes()); !r) return fail(std::move(r.error()));
  // Comes last, so the target name appears only once the points and the real header are written.
  if (auto r = file_->commit(); !r) return fail(std::move(r.error()));
  return counts_;
}

}  // namespace orvane::exporter
