// Exports from Python: orvane_api.export_las(path, out, ...) writes the frames of a recording or
// a capture into one LAS 1.4 file (export/las_export.h).
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "export/las_export.h"
#include "frame/header.h"
#include "python/common.h"

namespace orvane::python {

void init_export(py::module_& m) {
  m.def(
      "export_las",
      [](const std::filesystem::path& path, const std::filesystem::path& out, uint64_t first_frame,
         std::optional<uint64_t> end_frame, bool force,
         std::optional<config::HalvexConfig> config) {
        if (end_frame && *end_frame <= first_frame) {
          raise_value_error(fmt::format("end_frame ({}) must be greater than first_frame ({})",
                                        *end_frame, first_frame));
        }
        SignalAwareWait wait;
        Result<exporter::LasExport> r = fail("not run");
        {
          py::gil_scoped_release release;
          r = exporter::export_las(path, out,
                                   {.frames = {first_frame, end_frame},
                                    .capture_config = std::move(config),
                                    .keep_going = [&wait] { return wait.keep_waiting(); }},
                                   force, fmt::format("orvane {}", frame::kApiVersion.to_string()));
        }
        wait.rethrow_if_interrupted();
        if (!r) raise_error(r.error(), r.error().chain());
        return r->path.string();
      },
      py::arg("path"), py::arg("out"), py::arg("first_frame") = 0,
      py::arg("end_frame") = py::none(), py::arg("force") = false, py::arg("config") = py::none(),
      "Write the frames first_frame up to end_frame - 1 (None: to the end; counting from 0) of a "
      "recording (.orvn, .bin) or a capture (pcapng, replayed as fast as possible with its own "
      "configuration, or `config`) into the LAS 1.4 file `out`, and return its path. Valid "
      "points only, in point data record format 6: x, y, z in 0.1 mm steps in the sensor "
      "frame, intensity = (reflectance dB + 128) x 256, GPS time = adjusted standard GPS time "
      "of each point, radial_velocity and snr as extra bytes. The file appears whole or not at "
      "all; an existing one is replaced only with `force`. Raises OSError when the input cannot "
      "be read, the file cannot be written or no frame was selected, ValueError for a bad "
      "range.");
}

}  // namespace orvane::python
