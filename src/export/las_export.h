// A whole LAS export: the selected frames of a recording or a capture into one LAS file.
//
// Threads: runs on the caller's thread.
#pragma once

#include <filesystem>
#include <string>

#include "export/frame_source.h"
#include "export/las_writer.h"
#include "support/error.h"

namespace orvane::exporter {

struct LasExport {
  std::filesystem::path path;
  LasCounts counts;
  FrameSourceSummary source;
};

// Writes the frames of `input` selected by `options` (frame_source.h) to the LAS file `out`
// (las_writer.h; an existing file is replaced only with `replace`). Fails, writing nothing,
// when no frame was selected ("no frames exported: ..."), the input cannot be read, or the
// reading was stopped. A capture damaged part way gives a file of the frames before the damage
// and then fails with the damage, naming the file written.
Result<LasExport> export_las(const std::filesystem::path& input, const std::filesystem::path& out,
                             const FrameSourceOptions& options, bool replace,
                             std::string generating_software);

}  // namespace orvane::exporter
