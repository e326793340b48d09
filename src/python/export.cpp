// Exports from Python: orvane_api.export_las(path, out, ...) writes the frames of a recording or
// a capture into one LAS 1.4 file (export/las_export.h); orvane_api.export_mcap(path, out, ...)
// and OrvanePlayback.export_mcap(out, ...) write them as one MCAP file, a ROS 2 bag
// (export/mcap_export.h). Both release the interpreter lock while they run, and Ctrl+C stops
// them (the KeyboardInterrupt is raised; no file is left).
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "export/las_export.h"
#include "export/mcap_export.h"
#include "python/common.h"

namespace orvane::python {
namespace {

// Joined at compile time with the ORVANE_VERSION macro, which therefore has to be a string
// literal. Both exports hand it on: the MCAP one as o.mcap.library, the LAS one as the last
// argument.
constexpr const char* kGeneratingSoftware = "orvane " ORVANE_VERSION;

// Treats the pair as a half-open range: 5 to 6 selects one frame, while 5 to 5 would be empty and
// raises ValueError, as does any smaller end. Without an end_frame nothing is checked. Runs before
// the lock is released, because raising needs it.
void check_range(uint64_t first_frame, std::optional<uint64_t> end_frame) {
  if (end_frame && *end_frame <= first_frame) {
    raise_value_error(fmt::format("end_frame ({}) must be greater than first_frame ({})",
                                  *end_frame, first_frame));
  }
}

}  // namespace

// Called with the interpreter lock held, both by the module function below and by
// OrvanePlayback.export_mcap. It checks the range, copies the arguments into the exporter's
// options, runs the export without the lock and only then turns the outcome into a path or an
// exception.
std::string export_mcap(const std::filesystem::path& path, const std::filesystem::path& out,
                        const McapExportArguments& a) {
  check_range(a.first_frame, a.end_frame);
  exporter::McapExportOptions o;
  o.ns = a.ns;
  o.frame_id = a.frame_id;
  o.config = a.config;
  o.valid_only = a.valid_only;
  o.motion_fields = a.motion_fields;
  o.first_frame = a.first_frame;
  o.end_frame = a.end_frame;
  o.replace = a.force;
  o.mcap.library = kGeneratingSoftware;
  SignalAwareWait wait;
  // Invoked while the lock is released; keep_waiting takes it back for itself. The callback refers
  // to the local `wait`, so these options must not be used after this function returns.
  o.on_frame = [&wait](uint64_t) { return wait.keep_waiting(); };
  // Gives the result a value before the inner scope, since it has to outlive the scope that
  // releases the lock. The assignment below replaces it.
  Result<exporter::McapExportSummary> done = fail("not run");
  {
    py::gil_scoped_release release;
    done = exporter::export_mcap(path, out, o);
  }
  // Comes before any look at `done`: an interrupted export also ends early, and the caller should
  // see the KeyboardInterrupt rather than a path or an export error.
  wait.rethrow_if_interrupted();
  if (done && done->stopped) {
    // Stopped by a signal whose handler did not raise: the file holds the frames so far.
    return done->path.string();
  }
  // File errors carry their errno (OSError and its subclasses); the rest is a bad argument or
  // a source without frames.
  if (!done) raise_error(done.error(), done.error().chain(), PyExc_ValueError);
  return done->path.string();
}

// The py::arg entries pair with the lambda parameters by position, so a parameter added to one
// list needs its counterpart at the same place in the other.
void init_export(py::module_& m) {
  m.def(
      "export_las",
      [](const std::filesystem::path& path, const std::filesystem::path& out, uint64_t first_frame,
         std::optional<uint64_t> end_frame, bool force,
         std::optional<config::HalvexConfig> config) {
        check_range(first_frame, end_frame);
        SignalAwareWait wait;
        Result<exporter::LasExport> r = fail("not run");
        {
          py::gil_scoped_release release;
          // The selected frames, the optional capture configuration and the stop callback travel
          // in one options object. The callback is polled without the interpreter lock, as in
          // export_mcap above.
          r = exporter::export_las(path, out,
                                   {.frames = {first_frame, end_frame},
                                    .capture_config = std::move(config),
                                    .keep_going = [&wait] { return wait.keep_waiting(); }},
                                   force, kGeneratingSoftware);
        }
        wait.rethrow_if_interrupted();
        // No second base class is passed here, unlike in export_mcap: a failure without an errno
        // becomes a plain OSError, where the MCAP export gives ValueError.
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
  // The C++ parameter is called `ns` because `namespace` is a keyword; Python callers still write
  // namespace=.
  m.def(
      "export_mcap",
      [](const std::filesystem::path& path, const std::filesystem::path& out, uint64_t first_frame,
         std::optional<uint64_t> end_frame, bool force, std::optional<config::HalvexConfig> config,
         std::string ns, std::optional<std::string> frame_id, bool valid_only, bool motion_fields) {
        // Fills McapExportArguments by position, in the order of its fields and not of the Python
        // signature. The neighbouring flags valid_only and motion_fields are both bool, so
        // swapping them would still compile.
        return export_mcap(path, out,
                           {std::move(ns), std::move(frame_id), std::move(config), valid_only,
                            motion_fields, first_frame, end_frame, force});
      },
      py::arg("path"), py::arg("out"), py::arg("first_frame") = 0,
      py::arg("end_frame") = py::none(), py::arg("force") = false, py::arg("config") = py::none(),
      py::arg("namespace") = "/orvane", py::arg("frame_id") = py::none(),
      py::arg("valid_only") = false, py::arg("motion_fields") = false,
      "Write the frames first_frame up to end_frame - 1 (None: to the end) of a recording (.orvn, "
      ".bin) or a capture (pcapng, replayed through the pipeline) as one MCAP file `out`, a "
      "ROS 2 bag for Foxglove and ros2 bag play, and return its path: NAMESPACE/points "
      "(PointCloud2, the bytes `orvane publish` sends; with motion_fields the velocity_over_ground "
      "and moving fields too), NAMESPACE/diagnostics (DiagnosticArray), NAMESPACE/ego_velocity "
      "(TwistWithCovarianceStamped, unless the configuration's motion.enabled is off) and "
      "/tf_static (the configuration's pose from parent_frame_id to frame_id). `config` (a "
      "HalvexConfig) gives the pose, the frame names, the motion settings and a capture's "
      "pipeline (None: the configuration a capture keeps, else the defaults); `frame_id` "
      "overrides its frame_id. An existing file is replaced only with `force`. Raises OSError "
      "for files that cannot be read or written, ValueError for bad names, a bad range or no "
      "frames.");
}

}  // namespace orvane::python
