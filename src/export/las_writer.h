// LAS 1.4 point clouds for mapping and survey tools (PDAL, CloudCompare, LAStools, QGIS).
//
// A LasWriter streams the valid points of one or more frames into one file, in point data record
// format 6 (30 bytes) followed by two extra bytes (38 bytes per point):
//   - X, Y, Z: the point's position in the sensor frame, in steps of kLasScale (0.1 mm) with
//     offsets 0 (the frame is centred on the sensor; ±214 km fit a 32-bit step count);
//   - intensity: the calibrated reflectance, las_intensity() (1/256 dB steps, 0 dB = 32768);
//   - GPS time: the point's acquisition time (frame time stamp + nanosecs_since_frame, UTC) as
//     adjusted standard GPS time, las_gps_time() (global encoding bit 0 set);
//   - return 1 of 1, classification 0 (never classified), scan angle 0, point source 0;
//   - extra bytes "radial_velocity" (m/s) and "snr" (linear), 32-bit floats, described by the
//     Extra Bytes VLR (LASF_Spec, record 4).
// The file's CRS is an OGC WKT LOCAL_CS in metres (LASF_Projection, record 2112; global encoding
// bit 4): the points are in the sensor's own frame, not georeferenced.
//
// Only valid points are written (an invalid point has no position). A valid point whose position
// is not finite or lies beyond the 32-bit range is left out and counted. The header's point
// counts and bounds are exact (bounds of the stored coordinates, as a reader decodes them); the
// legacy 32-bit counts are 0, as LAS 1.4 requires for record formats 6 and above.
//
// Memory is bounded: points go to the file through a fixed buffer as frames are added, and the
// header is written over its placeholder at finish(). The file appears whole or not at all
// (support/files.h): under a temporary name until finish() renames it into place.
//
// Threads: a LasWriter belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "support/error.h"
#include "support/files.h"

namespace orvane::exporter {

// Metres per coordinate step.
inline constexpr double kLasScale = 0.0001;
// Bytes of one point record: format 6 plus the two 4-byte extra bytes.
inline constexpr uint16_t kLasPointRecordLength = 38;
// Bytes of the LAS 1.4 public header block.
inline constexpr uint16_t kLasHeaderSize = 375;

// The coordinate system written into every file (OGC WKT 1).
extern const char* const kLasSensorFrameWkt;

// Reflectance in dB to LAS intensity: round((dB + 128) × 256), kept to 0 ... 65535, so one step
// is 1/256 dB, 32768 is 0 dB and the range is -128 dB ... +128 dB (values beyond take the end
// value); -infinity and NaN (no reflectance) give 0.
uint16_t las_intensity(float reflectance_db);

// GPS − UTC in seconds at a UTC instant (Unix seconds): the leap seconds since 1980-01-06 (18
// from 2017-01-01 on; 0 before 1981-07-01).
int gps_utc_offset(int64_t unix_seconds);

// A UTC instant (Unix seconds and nanoseconds, nanoseconds may exceed one second) as adjusted
// standard GPS time: seconds since 1980-01-06 00:00:00 GPS time, minus 1e9. Its resolution as
// a double is about 0.1 µs for times of this century.
double las_gps_time(int64_t unix_seconds, int64_t nanoseconds);

struct LasCounts {
  uint64_t frames = 0;           // frames added
  uint64_t points = 0;           // point records written
  uint64_t invalid_points = 0;   // left out: not valid (no position)
  uint64_t unrepresentable = 0;  // left out: valid but not finite or beyond the 32-bit range
};

class LasWriter {
 public:
  // Opens `path` for writing (an existing file is replaced only with `replace`; see
  // support/files.h). `generating_software` goes into the header (at most 31 characters kept).
  static Result<LasWriter> create(const std::filesystem::path& path, bool replace,
                                  std::string generating_software);

  LasWriter(LasWriter&&) noexcept = default;
  LasWriter& operator=(LasWriter&&) noexcept = default;
  // Without finish(): nothing appears under the target name.
  ~LasWriter() = default;

  // Appends the valid points of `frame`. The first frame's device id becomes the header's
  // system identifier. After a failure the writer is spent (every later call fails).
  Result<void> add_frame(const frame::OrvaneFrameWrapper& frame);

  // Writes the remaining points and the final header, then gives the file its name. Called
  // once.
  Result<LasCounts> finish();

  const LasCounts& counts() const { return counts_; }
  const std::filesystem::path& path() const { return file_->target(); }

 private:
  explicit LasWriter(OutputFile file, std::string generating_software);
  Result<void> flush();
  std::vector<uint8_t> header_bytes() const;

  std::optional<OutputFile> file_;
  std::string generating_software_;
  std::string system_identifier_;
  std::vector<uint8_t> buffer_;  // point records not yet written, at most kBufferBytes
  LasCounts counts_;
  int32_t min_[3] = {0, 0, 0};
  int32_t max_[3] = {0, 0, 0};
  bool finished_ = false;
};

}  // namespace orvane::exporter
