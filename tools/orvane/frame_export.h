// Frame export: one frame to a PLY, PCD, CSV or LAS file that other point-cloud tools read.
//
// PLY (binary little-endian) and PCD (binary) carry, per point, x y z in metres as the first
// three properties, followed by radial_vel (m/s), snr_linear, calibrated_reflectance,
// noise_mean_estimate, min_ramp_snr (32-bit floats) and nanosecs_since_frame, azimuth_index,
// elevation_index, drop_reason (32-bit unsigned). CSV holds the same columns as decimal text
// with a header line; floats print in their shortest exact form. LAS is LAS 1.4 with the valid
// points only (export/las_writer.h).
//
// Threads: plain functions, no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "frame/frame.h"
#include "support/error.h"

namespace orvane::cli {

enum class ExportFormat { Ply, Pcd, Csv, Las };

// "ply", "pcd", "csv", "las".
std::string_view extension(ExportFormat format);
// Parses "ply", "pcd", "csv" or "las" (any case).
std::optional<ExportFormat> parse_export_format(std::string_view text);

// Writes `frame` to `path`, whole or not at all (support/files.h): an existing file is replaced
// only with `replace`; a symbolic link or other non-regular file there is refused. With
// `valid_only`, points whose drop_reason is not Success are left out (LAS holds valid points
// only, whatever `valid_only` says). Fails with
// "cannot write {path}: {reason}".
Result<void> export_frame(const frame::OrvaneFrameWrapper& frame, ExportFormat format,
                          const std::filesystem::path& path, bool valid_only, bool replace);

// A failure of the file helpers because the target exists, told how to replace it:
// "cannot write P: it already exists (--force replaces it)". Other results pass unchanged.
Result<void> suggest_force(Result<void> result);

// The file name export uses for the frame at `position` in a recording: frame_000042.ply.
std::string export_file_name(uint64_t position, ExportFormat format);

// The generating software the tool's LAS files name: "orvane 0.15.0".
std::string las_generating_software();

}  // namespace orvane::cli
