/*
 * Writes one frame as a point-cloud file in one of two ways. For PLY, PCD and CSV, export_frame
 * copies the wanted points into flat 48-byte records, builds the leading text from them and puts
 * the result through one OutputFile. The binary formats append the records byte for byte, so the
 * struct's layout, the field-name tables and the headers must agree. LAS takes none of that path:
 * the frame goes straight to the LasWriter.
 */
#include "frame_export.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "export/las_writer.h"
#include "support/files.h"

namespace orvane::cli {
namespace {

// The exported record of one point: 8 floats, then 4 unsigned 32-bit values, little-endian
// (the host's byte order; the build refuses big-endian hosts in frame/point.h).
struct ExportedPoint {
  float x, y, z, radial_vel, snr_linear, calibrated_reflectance, noise_mean_estimate, min_ramp_snr;
  uint32_t nanosecs_since_frame, azimuth_index, elevation_index, drop_reason;
};
// Twelve 4-byte members make 48 bytes. Padding would shift the fields a reader finds, because the
// headers describe the columns as packed.
static_assert(sizeof(ExportedPoint) == 48);

// Nothing ties these names to the struct's members but their order, so a new or moved field has to
// change in both places.
constexpr const char* kFloatFields[] = {"x",
                                        "y",
                                        "z",
                                        "radial_vel",
                                        "snr_linear",
                                        "calibrated_reflectance",
                                        "noise_mean_estimate",
                                        "min_ramp_snr"};
constexpr const char* kUintFields[] = {"nanosecs_since_frame", "azimuth_index", "elevation_index",
                                       "drop_reason"};

ExportedPoint exported(const frame::PointDataWrapper& p) {
  return {p.x,
          p.y,
          p.z,
          p.radial_vel,
          p.snr_linear,
          p.calibrated_reflectance,
          p.noise_mean_estimate,
          p.min_ramp_snr,
          p.nanosecs_since_frame,
          p.azimuth_index(),
          p.elevation_index(),
          static_cast<uint32_t>(p.drop_reason)};
}

std::vector<ExportedPoint> selected_points(const frame::OrvaneFrameWrapper& frame,
                                           bool valid_only) {
  std::vector<ExportedPoint> out;
  out.reserve(frame.points.size());
  for (const auto& p : frame.points) {
    if (!valid_only || p.is_valid()) out.push_back(exported(p));
  }
  return out;
}

// The span borrows the vector's memory: the points must outlive it and must not grow while it is
// in use.
std::span<const uint8_t> point_bytes(const std::vector<ExportedPoint>& points) {
  return {reinterpret_cast<const uint8_t*>(points.data()), points.size() * sizeof(ExportedPoint)};
}

// Nanoseconds are padded to nine digits, so 5 s and 42 ns reads 5.000000042 and not 5.42.
std::string describe(const frame::OrvaneFrameWrapper& frame) {
  return fmt::format("frame {} of {} at {}.{:09}", frame.header.frame_index, frame.device_id(),
                     frame.header.timestamp_seconds, frame.header.timestamp_nanoseconds);
}

// n must equal the number of records written after the header, since readers take the vertex count
// from here.
std::string ply_header(const frame::OrvaneFrameWrapper& frame, size_t n) {
  std::string h = "ply\nformat binary_little_endian 1.0\n";
  h += fmt::format("comment orvane {}\n", describe(frame));
  h += fmt::format("element vertex {}\n", n);
  for (const char* f : kFloatFields) h += fmt::format("property float {}\n", f);
  for (const char* f : kUintFields) h += fmt::format("property uint {}\n", f);
  h += "end_header\n";
  return h;
}

std::string pcd_header(const frame::OrvaneFrameWrapper& frame, size_t n) {
  std::string names, sizes, types, counts;
  for (const char* f : kFloatFields) {
    names += fmt::format(" {}", f);
    types += " F";
  }
  for (const char* f : kUintFields) {
    names += fmt::format(" {}", f);
    types += " U";
  }
  for (size_t i = 0; i < std::size(kFloatFields) + std::size(kUintFields); ++i) {
    sizes += " 4";
    counts += " 1";
  }
  return fmt::format(
      "# .PCD v0.7 - orvane {}\nVERSION 0.7\nFIELDS{}\nSIZE{}\nTYPE{}\nCOUNT{}\nWIDTH {}\n"
      "HEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {}\nDATA binary\n",
      describe(frame), names, sizes, types, counts, n, n);
}

// The integer column names are spelled out here instead of read from kUintFields, and the row
// format has twelve places: a change of fields must reach both.
std::string csv_text(const std::vector<ExportedPoint>& points) {
  std::string out;
  for (const char* f : kFloatFields) out += fmt::format("{},", f);
  out += "nanosecs_since_frame,azimuth_index,elevation_index,drop_reason\n";
  // 120 bytes a row is only an estimate to save reallocations; longer rows still fit, as the
  // string grows.
  out.reserve(out.size() + points.size() * 120);
  for (const auto& p : points) {
    fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{},{},{},{},{},{},{}\n", p.x, p.y, p.z,
                   p.radial_vel, p.snr_linear, p.calibrated_reflectance, p.noise_mean_estimate,
                   p.min_ramp_snr, p.nanosecs_since_frame, p.azimuth_index, p.elevation_index,
                   p.drop_reason);
  }
  return out;
}

}  // namespace

std::string_view extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::Ply:
      return "ply";
    case ExportFormat::Pcd:
      return "pcd";
    case ExportFormat::Csv:
      return "csv";
    case ExportFormat::Las:
      return "las";
  }
  return "ply";
}

std::optional<ExportFormat> parse_export_format(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "ply") return ExportFormat::Ply;
  if (lower == "pcd") return ExportFormat::Pcd;
  if (lower == "csv") return ExportFormat::Csv;
  if (lower == "las") return ExportFormat::Las;
  return std::nullopt;
}

// The hint is added only when the error carries EEXIST and its text ends as the file helpers word
// it, so a reworded message would quietly lose the hint. The OS code and path are attached again
// for callers that inspect them.
Result<void> suggest_force(Result<void> result) {
  if (result || result.error().os_code() != EEXIST ||
      !result.error().message().ends_with(": it already exists")) {
    return result;
  }
  Error e = result.error();
  return fail(
      Error::format("{} (--force replaces it)", e.message()).with_os_error(EEXIST, e.os_path()));
}

// Six digits are a minimum: position 42 gives 000042, while 1234567 keeps all seven and no longer
// sorts by name.
std::string export_file_name(uint64_t position, ExportFormat format) {
  return fmt::format("frame_{:06}.{}", position, extension(format));
}

std::string las_generating_software() {
  return fmt::format("orvane {}", frame::kApiVersion.to_string());
}

Result<void> export_frame(const frame::OrvaneFrameWrapper& frame, ExportFormat format,
                          const std::filesystem::path& path, bool valid_only, bool replace) {
  if (format == ExportFormat::Las) {
    auto las = exporter::LasWriter::create(path, replace, las_generating_software());
    if (!las) return fail(std::move(las.error()));
    if (auto r = las->add_frame(frame); !r) return r;
    auto done = las->finish();
    if (!done) return fail(std::move(done.error()));
    return {};
  }
  auto points = selected_points(frame, valid_only);
  std::string head;
  // Stays empty for CSV, whose rows are all in head. For the binary formats it refers to the
  // memory of points, which therefore has to live until the last write.
  std::span<const uint8_t> body;
  switch (format) {
    case ExportFormat::Ply:
      head = ply_header(frame, points.size());
      body = point_bytes(points);
      break;
    case ExportFormat::Pcd:
      head = pcd_header(frame, points.size());
      body = point_bytes(points);
      break;
    case ExportFormat::Csv:
      head = csv_text(points);
      break;
    case ExportFormat::Las:
      break;
  }
  auto file = OutputFile::create(path, replace);
  if (!file) return fail(std::move(file.error()));
  if (auto r = file->write(head); !r) return r;
  if (auto r = file->write(body); !r) return r;
  // A failed write returns before this call, so an incomplete file is never committed.
  return file->commit();
}

}  // namespace orvane::cli
