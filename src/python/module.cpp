// The orvane_api extension module: registers every class and function, in the module's order.
#include "python/common.h"
#include "support/logging.h"

namespace orvane::python {

// Registers the function only; logging starts when Python calls it. Any error from log::init()
// becomes a RuntimeError with this one message.
void init_logging(py::module_& m) {
  m.def(
      "init_orvane_logging",
      [] {
        if (auto r = log::init(); !r) {
          raise_runtime_error(
              "Logging has already been initialized. Call init_logging() only once.");
        }
      },
      "Initialize Orvane logging system from Python\n\n"
      "Log records go to standard error, one line each (time, level, target, message), with "
      "INFO as the default level. The environment variable ORVANE_LOG overrides it with "
      "comma-separated directives, each a level or target=level (for example "
      "\"warn,halvex_receiver=debug\"). Levels:\n"
      "  TRACE: Very detailed diagnostic information for fine-grained debugging\n"
      "  DEBUG: Detailed diagnostic information\n"
      "  INFO: General informational messages (default)\n"
      "  WARN: Warning messages for potentially harmful situations\n"
      "  ERROR: Error messages for failures\n\n"
      "Call it once, typically at start-up; nothing is logged before. Raises RuntimeError if "
      "logging was already initialized.");
}

void init_version(py::module_& m) {
  // The project's version, from CMake's project(VERSION); the same the packages, the shared
  // library's file name and `orvane --version` show.
  m.attr("__version__") = ORVANE_VERSION;
}

}  // namespace orvane::python

PYBIND11_MODULE(orvane_api, m) {
  namespace py = pybind11;
  using namespace orvane::python;
  py::module_::import("numpy");  // the array methods hand out NumPy arrays
  init_version(m);
  m.doc() =
      "Host library of the Halvex FMCW LiDAR: sensor client (HalvexClient, HalvexConfig), "
      "frames (OrvaneFrame), recording and playback (OrvaneRecorder, OrvanePlayback), the "
      "point-stream client (OrvaneClient) and logging (init_orvane_logging).\n\n"
      "Nothing is logged until init_orvane_logging() is called; after that, records go to "
      "standard error and the environment variable ORVANE_LOG sets the levels (e.g. "
      "ORVANE_LOG=debug or ORVANE_LOG=warn,halvex_sdl=debug).";
  declare_frame(m);
  init_playback(m);
  init_points(m);
  init_client(m);
  init_recorder(m);
  init_logging(m);
  define_frame_functions(m);
  // Beyond the module's original table, so its order stays as callers know it.
  init_capture(m);
  init_export(m);
  init_motion(m);
  init_fleet(m);
}
