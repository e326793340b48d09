// Exports from Python: orvane_api.export_mcap(source, path, ...) and OrvanePlayback's
// export_mcap(path, ...) write a frame log or a capture as one MCAP file (export/mcap_export.h).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "common.h"
#include "export/mcap_export.h"

namespace orvane::python {

namespace py = pybind11;

std::string export_mcap(const std::filesystem::path& source, const std::filesystem::path& path,
                        const std::string& ns, std::optional<std::string> frame_id,
                        std::optional<config::HalvexConfig> config, bool valid_only, bool force) {
  exports::McapExportOptions o;
  o.ns = ns;
  o.frame_id = std::move(frame_id);
  o.config = std::move(config);
  o.valid_only = valid_only;
  o.replace = force;
  o.mcap.library = "orvane " ORVANE_VERSION;
  Result<exports::McapExportSummary> done = [&] {
    py::gil_scoped_release release;
    return exports::export_mcap(source, path, o);
  }();
  // File errors carry their errno (OSError and its subclasses); the rest is a bad argument or
  // a source without frames.
  if (!done) raise_error(done.error(), done.error().chain(), PyExc_ValueError);
  return done->path.string();
}

void init_export(py::module_& m) {
  m.def("export_mcap", &export_mcap, py::arg("source"), py::arg("path"),
        py::arg("namespace") = "/orvane", py::arg("frame_id") = py::none(),
        py::arg("config") = py::none(), py::arg("valid_only") = false, py::arg("force") = false,
        "Write a frame log (.orvn, .bin) or a capture (.pcapng, replayed through the pipeline) "
        "as one MCAP file at `path`, a ROS 2 bag for Foxglove and ros2 bag play: "
        "NAMESPACE/points (PointCloud2), NAMESPACE/diagnostics (DiagnosticArray) and /tf_static "
        "(the configuration's pose from parent_frame_id to frame_id). `config` (a HalvexConfig) "
        "gives the pose and frame names (and a capture's pipeline; None: the configuration a "
        "capture keeps, else the defaults); `frame_id` overrides its frame_id. An existing "
        "file is replaced only with `force`. Returns the path. Raises OSError for files that "
        "cannot be read or written, ValueError for bad names or no frames.");
}

}  // namespace orvane::python
