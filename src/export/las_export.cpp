/*
 * Streams the selected frames into a LasWriter and names the file only when the reading has ended
 * acceptably. Returning before finish() leaves nothing under the target name, so a stop or an
 * empty selection is checked first, and damage after it, to keep the frames already read.
 */
#include "export/las_export.h"

#include <utility>

namespace orvane::exporter {

Result<LasExport> export_las(const std::filesystem::path& input, const std::filesystem::path& out,
                             const FrameSourceOptions& options, bool replace,
                             std::string generating_software) {
  auto writer = LasWriter::create(out, replace, std::move(generating_software));
  if (!writer) return fail(std::move(writer.error()));
  auto read = for_each_frame(input, options, [&](const frame::OrvaneFrameWrapper& f, uint64_t) {
    return writer->add_frame(f);
  });
  if (!read) return fail(std::move(read.error()));
  if (read->stopped) return fail("export of {} stopped", input.string());
  // Counts frames, not points: frames without a single valid point still give a file.
  if (read->frames == 0) {
    return fail("no frames exported: {} has no frame{}", input.string(),
                options.frames.first > 0 || options.frames.end ? " in the requested range" : "");
  }
  auto counts = writer->finish();
  if (!counts) return fail(std::move(counts.error()));
  if (read->damage) {
    return fail("{:#}; the {} frames before it were written to {}", *read->damage, read->frames,
                out.string());
  }
  return LasExport{out, *counts, std::move(*read)};
}

}  // namespace orvane::exporter
