// OrvanePlayback, OrvaneRecorder and RecordStatus: recording and replaying frame log files.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "python/common.h"
#include "recording/playback.h"
#include "recording/recorder.h"

namespace orvane::python {

namespace {

namespace rec = orvane::recording;

// Rust-like debug text of a float: always with a fractional part or an exponent (2.0, 0.5).
std::string float_debug(double v) {
  // fmt prints the shortest text that reads back as the same double and drops the fraction of a
  // whole number: 2.0 becomes "2" and needs the suffix, while 0.5 and 1e+20 pass unchanged.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // 'n': inf and nan
  return s;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// The Python playback: the core reader plus pacing, looping and iteration.
class PyPlayback {
 public:
  // None picks the default for each argument: invalid points are filtered, looping is off, and an
  // empty rate means that pace() returns at once.
  PyPlayback(std::optional<double> rate, std::optional<bool> loopback,
             std::optional<bool> filter_points)
      : base_(filter_points.value_or(true)), rate_(rate), loopback_(loopback.value_or(false)) {
    // NaN fails the > 0 comparison and infinity fails isfinite, so both are rejected along with
    // zero and negative values. pace() divides by the rate and relies on this check, as nothing
    // changes the rate later.
    if (rate_ && !(*rate_ > 0.0 && std::isfinite(*rate_))) {
      raise_value_error(fmt::format("rate must be a finite number > 0, got {}", *rate_));
    }
  }

  void open(const std::filesystem::path& path) {
    // An error leaves the method here, so file_ takes the new path only after the reader has
    // accepted it. The pass state is cleared last, which keeps the previous file's reference stamp
    // from pacing the new one.
    if (auto r = base_.open_file(path); !r) raise_error(r.error(), r.error().chain());
    file_ = path;
    restart_pass();
  }
  // The file open() opened; empty before.
  const std::filesystem::path& file() const { return file_; }

  void reset() {
    // After a successful rewind the pacing reference must go too, since the stamps start again
    // from the first frame.
    if (auto r = base_.rewind(); !r) raise_os_error(r.error().chain());
    restart_pass();
  }

  PyFrame next() {
    // The loop repeats only after a skipped frame or a rewind. Every other way out is a returned
    // frame, the end of the iteration or an exception.
    while (true) {
      pace();
      auto r = base_.next_frame();
      if (r) {
        // The first frame returned in a pass becomes the zero point for pacing. Skipped frames
        // never set it, and without a rate it stays empty.
        if (rate_ && !reference_) {
          reference_ = Reference{base_.current_frame_header().timestamp_ns(),
                                 std::chrono::steady_clock::now()};
        }
        // This flag is what allows another loop at the end of the file, so it must be set only
        // when a frame is really handed out.
        returned_in_pass_ = true;
        return PyFrame(base_.current_frame());
      }
      switch (r.error().kind) {
        // An invalid frame costs a warning and the search moves on to the next one, so one call
        // may pass over several frames before it returns.
        case rec::FrameReadErrorKind::InvalidFrame:
          print_skip_warning(r.error().text);
          continue;
        case rec::FrameReadErrorKind::EndOfFile:
          // A pass from the start of the file that returned no frame would loop forever:
          // the iteration ends instead.
          if (!loopback_ || !returned_in_pass_) throw py::stop_iteration();
          // The rewind has to succeed before the pass state is cleared. The next turn then finds
          // no reference, so the first frame of the new pass is read without a wait and sets a new
          // one.
          if (auto w = base_.rewind(); !w) raise_os_error(w.error().chain());
          restart_pass();
          continue;
        default:
          raise_os_error(fmt::format("Error: {}", r.error().debug_string()));
      }
    }
  }

  bool is_open() const { return base_.is_file_open(); }
  uint64_t frame_index() const { return base_.current_frame_index(); }
  double frame_timestamp() const {
    // The conversion to double limits the resolution: a stamp near 1.7e18 ns, which is 1.7e9 s, is
    // exact only to about a quarter of a microsecond. For this reason pace() works on the integer
    // stamps instead.
    return static_cast<double>(base_.current_frame_header().timestamp_ns()) / 1e9;
  }
  std::optional<double> rate() const { return rate_; }
  bool loopback() const { return loopback_; }

  // The rate appears as Some(2.0) or None and the flags as lower-case true or false, so the text
  // is not a Python expression that could be evaluated.
  std::string repr() const {
    return fmt::format("OrvanePlayback(rate={}, loopback={}, filter_points={}, is_open={})",
                       rate_ ? fmt::format("Some({})", float_debug(*rate_)) : "None",
                       bool_text(loopback_), bool_text(base_.filter_points()),
                       bool_text(base_.is_file_open()));
  }

 private:
  // Ties a log time stamp to the moment its frame was returned. The steady clock is used because
  // adjustments of the system time do not move it, so they cannot stall or rush the playback.
  struct Reference {
    uint64_t timestamp_ns;
    std::chrono::steady_clock::time_point instant;
  };

  // Runs whenever reading starts again at the first frame: after open(), reset() and a loop. A
  // reference kept from the previous pass would put the early frames of the new one in the past,
  // and they would come out without any wait.
  void restart_pass() {
    reference_.reset();
    returned_in_pass_ = false;
  }

  // Releases the frame read last when it falls due: its time stamp's distance from the
  // reference frame, divided by the rate, after the reference instant.
  void pace() {
    // Nothing is waited for without a rate, or before the pass has returned its first frame.
    if (!rate_ || !reference_) return;
    const uint64_t ts = base_.current_frame_header().timestamp_ns();
    // The stamps are subtracted as integers, which keeps full nanosecond precision, and the signed
    // cast turns a stamp before the reference into a negative distance. With rate 2, a stamp 0.2 s
    // after the reference is due at 0.1 s; if 0.04 s have elapsed, the sleep lasts 0.06 s.
    const double due_s =
        static_cast<double>(static_cast<int64_t>(ts - reference_->timestamp_ns)) / 1e9 / *rate_;
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - reference_->instant)
            .count();
    // A frame that is already late, or stamped before the reference, causes no wait. Due times
    // count from the reference and not from the previous frame, so small delays do not add up.
    if (due_s > elapsed_s) {
      interruptible_sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(due_s - elapsed_s)));
    }
  }

  // sys.stderr is looked up on every call, so a stream that Python code has redirected in the
  // meantime receives the warning. Printing goes through Python and needs the GIL.
  static void print_skip_warning(const std::string& text) {
    py::print(fmt::format("Warning: Skipping invalid frame: {}", text),
              py::arg("file") = py::module_::import("sys").attr("stderr"));
  }

  rec::OrvanePlaybackBase base_;
  // Kept beside the reader because export_mcap works from the path; empty means that no open() has
  // succeeded yet.
  std::filesystem::path file_;
  std::optional<double> rate_;
  bool loopback_;
  // Empty until a paced pass has returned its first frame; next() sets it and restart_pass()
  // clears it.
  std::optional<Reference> reference_;
  bool returned_in_pass_ = false;
};

// The Python recorder: the core recorder, kept after finalize() so that its counters and paths
// stay readable.
class PyRecorder {
 public:
  // The path is read from the member, because the parameter has been moved from by then. Adding it
  // here means paths_ is never empty, which record_frame() relies on when it calls back().
  explicit PyRecorder(rec::OrvaneRecorder core) : core_(std::move(core)) {
    paths_.push_back(core_.current_path());
  }

  rec::RecordOutcome record_frame(const PyFrame& frame) {
    // Checked before the core is called, so recording after finalize() gives a clear OSError.
    if (!core_.is_active()) raise_os_error("Recorder has already been finalized");
    auto status = core_.record_frame(*frame.frame);
    // A split shows up as a changed current path: when the core moves from one numbered file to
    // the next, the new name is appended once. The comparison comes before the error check, so a
    // file that was opened by a call that then failed is still listed.
    if (core_.current_path() != paths_.back()) paths_.push_back(core_.current_path());
    if (!status) {
      raise_error(status.error(),
                  fmt::format("Failed to record frame: {}", status.error().chain()));
    }
    // Stop is only passed on; this method does not finalize, so the caller has to do so, or leave
    // the with block.
    return status->outcome;
  }

  void finalize() {
    // Returning early makes repeated calls harmless, such as an explicit finalize() inside a with
    // block followed by the one in __exit__.
    if (!core_.is_active()) return;
    if (auto r = core_.finalize(); !r) {
      raise_error(r.error(), fmt::format("Failed to finalize: {}", r.error().chain()));
    }
  }

  uint32_t frames_recorded() const { return core_.frames_recorded(); }
  uint32_t split_count() const { return core_.split_count(); }
  bool is_active() const { return core_.is_active(); }
  const std::filesystem::path& path() const { return core_.current_path(); }
  const std::vector<std::filesystem::path>& paths() const { return paths_; }

  std::string repr() const {
    // The finalized form leaves out the counters, though the properties still return them.
    if (!core_.is_active()) return "OrvaneRecorder(active=false)";
    return fmt::format("OrvaneRecorder(frames_recorded={}, split_count={}, active=true)",
                       core_.frames_recorded(), core_.split_count());
  }

 private:
  rec::OrvaneRecorder core_;
  std::vector<std::filesystem::path> paths_;  // every file opened, in order
};

}  // namespace

void init_playback(py::module_& m) {
  py::class_<PyPlayback> cls(m, "OrvanePlayback",
                             "Python wrapper for OrvanePlayback\n\n"
                             "Provides simple frame-by-frame playback control");
  cls.def(py::init<std::optional<double>, std::optional<bool>, std::optional<bool>>(),
          py::arg("rate") = py::none(), py::arg("loopback") = py::none(),
          py::arg("filter_points") = py::none(),
          "Create a player with no file open.\n\n"
          "rate: playback speed relative to the recording's time stamps (1.0 = real time, 2.0 = "
          "twice as fast); None plays as fast as possible.\n"
          "loopback: start again at the first frame after the last one (default: false). A file "
          "in which a whole pass yields no frame ends the iteration instead.\n"
          "filter_points: remove invalid points (drop_reason other than 1) from each frame "
          "(default: true).");
  cls.def("open", &PyPlayback::open, py::arg("file_path"),
          "Open a frame log file (.bin or .orvn; str or os.PathLike), replacing the open one. "
          "Raises OSError when the file cannot be opened (the matching subclass, such as "
          "FileNotFoundError, with errno and filename set) or is not a frame log.");
  cls.def(
      "export_mcap",
      [](const PyPlayback& p, const std::filesystem::path& out, bool force,
         std::optional<config::HalvexConfig> config, std::string ns,
         std::optional<std::string> frame_id, bool valid_only, bool motion_fields) {
        // An empty path means that nothing was opened; it is refused here with a ValueError before
        // any export starts.
        if (p.file().empty()) raise_value_error("export_mcap: no recording is open");
        McapExportArguments a;
        a.ns = std::move(ns);
        a.frame_id = std::move(frame_id);
        a.config = std::move(config);
        a.valid_only = valid_only;
        a.motion_fields = motion_fields;
        a.force = force;
        // The export is given the path and not this player's reader, so the playback position,
        // looping and rate are neither used nor changed.
        return export_mcap(p.file(), out, a);
      },
      py::arg("out"), py::arg("force") = false, py::arg("config") = py::none(),
      py::arg("namespace") = "/orvane", py::arg("frame_id") = py::none(),
      py::arg("valid_only") = false, py::arg("motion_fields") = false,
      "Write the open recording, every frame from its start whatever has been played, as one "
      "MCAP file `out` (orvane_api.export_mcap); returns the path.");
  cls.def("reset", &PyPlayback::reset,
          "Go back to the first frame. Raises OSError (\"No file is open\") without a file.");
  // The same object is returned without a rewind, so a second for loop carries on where the first
  // one stopped. Call reset() in between to start from the first frame.
  cls.def(
      "__iter__", [](py::object self) { return self; },
      "`for frame in playback:` reads the open file's frames (the player is its own iterator).");
  cls.def("__next__", &PyPlayback::next,
          "The next frame as an OrvaneFrame. Paced by `rate` and looping with `loopback`; frames "
          "that are not OrvaneFrames are skipped with a warning on standard error; read errors "
          "raise OSError.");
  cls.def_property_readonly("is_open", &PyPlayback::is_open, "True while a file is open.");
  cls.def_property_readonly("frame_index", &PyPlayback::frame_index,
                            "Index of the frame read last in this pass (0 before the first).");
  cls.def_property_readonly("frame_timestamp", &PyPlayback::frame_timestamp,
                            "Log time stamp of the frame read last, in seconds.");
  cls.def_property_readonly("rate", &PyPlayback::rate, "The playback rate, or None.");
  cls.def_property_readonly("loopback", &PyPlayback::loopback, "True when playback loops.");
  cls.def(
      "__enter__", [](py::object self) { return self; }, "Returns the player itself.");
  cls.def(
      "__exit__", [](PyPlayback&, py::object, py::object, py::object) { return false; },
      py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
      "Returns False and changes nothing: the file stays open until another is opened or the "
      "player is released.");
  cls.def("__repr__", &PyPlayback::repr);
}

void init_recorder(py::module_& m) {
  py::class_<PyRecorder> cls(m, "OrvaneRecorder",
                             "Python wrapper for OrvaneRecorder\n\n"
                             "Provides interface for recording frames to disk with automatic file "
                             "splitting");
  // The returned class object is kept because its __str__ is attached at the end of this function.
  py::object status = declare_enum<rec::RecordOutcome>(
      m, "RecordStatus", "Simple result status for recording operations",
      {{"OK", 0, "recorded"},
       {"SPLIT", 1, "recorded, in a new file started before this frame"},
       {"STOP", 2, "a total limit is reached: stop recording and finalize"}});

  cls.def(
      py::init(
          [](const std::filesystem::path& output_path, std::optional<bool> timestamp_filename,
             std::optional<uint32_t> frames_per_file, std::optional<uint64_t> duration_per_file,
             std::optional<uint64_t> size_per_file_mb, std::optional<uint32_t> max_total_frames,
             std::optional<uint64_t> max_total_duration, std::optional<uint64_t> max_total_size_mb,
             std::optional<uint64_t> buffer_size_mb) {
            // Limits that are None stay empty in the configuration. No ranges are checked in this
            // function; whatever create() refuses comes back as an error and is raised below.
            rec::RecorderConfig config;
            config.output_path = output_path;
            config.timestamp_filename = timestamp_filename.value_or(true);
            config.frames_per_file = frames_per_file;
            config.duration_per_file = duration_per_file;
            // The conversion runs only when a size was given, so None remains "no limit" and does
            // not become a number of bytes.
            if (size_per_file_mb) config.size_per_file = rec::megabytes_to_bytes(*size_per_file_mb);
            config.max_total_frames = max_total_frames;
            config.max_total_duration = max_total_duration;
            if (max_total_size_mb) {
              config.max_total_size = rec::megabytes_to_bytes(*max_total_size_mb);
            }
            // Unlike the limits, the buffer always gets a size, 4 MB when the argument is None.
            config.buffer_size = rec::megabytes_to_bytes(buffer_size_mb.value_or(4));
            auto core = rec::OrvaneRecorder::create(std::move(config));
            if (!core) {
              raise_error(core.error(),
                          fmt::format("Failed to create recorder: {}", core.error().chain()));
            }
            // The core is moved into the wrapper, which becomes its only owner and lists the file
            // that is already open as the first path.
            return PyRecorder(std::move(*core));
          }),
      py::arg("output_path"), py::arg("timestamp_filename") = py::none(),
      py::arg("frames_per_file") = py::none(), py::arg("duration_per_file") = py::none(),
      py::arg("size_per_file_mb") = py::none(), py::arg("max_total_frames") = py::none(),
      py::arg("max_total_duration") = py::none(), py::arg("max_total_size_mb") = py::none(),
      py::arg("buffer_size_mb") = py::none(),
      "Start a recording and open its first file.\n\n"
      "output_path: base path of the file(s) (str or os.PathLike), ending in .bin or .orvn.\n"
      "timestamp_filename: insert the start time into file names (default: true), e.g. "
      "run_20240105_142300.orvn for run.orvn; the path property names the file written.\n"
      "frames_per_file, duration_per_file (seconds), size_per_file_mb: start a new file when "
      "the open one reaches any of these; split files are numbered .000, .001, ...\n"
      "max_total_frames, max_total_duration (seconds), max_total_size_mb: return STOP once "
      "the recording reaches any of these.\n"
      "buffer_size_mb: the largest frame that can be recorded, 1 to 64 (default: 4).\n"
      "None means no limit. Existing files are never overwritten. Raises OSError when the "
      "configuration is invalid or the file cannot be created; a file error raises the "
      "matching subclass (FileExistsError, PermissionError, ...) with errno and filename "
      "set.");
  cls.def(
      "record_frame",
      [](PyRecorder& r, const PyFrame& frame) {
        // The plain C++ outcome is wrapped in the type registered by declare_enum, so Python
        // receives a RecordStatus value.
        return EnumValue<rec::RecordOutcome>{r.record_frame(frame)};
      },
      py::arg("frame"),
      "Record one OrvaneFrame; returns RecordStatus.OK, SPLIT (written to a new file) or STOP "
      "(a total limit is reached). Raises OSError after finalize() or when writing fails.");
  cls.def("finalize", &PyRecorder::finalize,
          "Flush and close the file. Does nothing when already finalized.");
  cls.def_property_readonly("frames_recorded", &PyRecorder::frames_recorded,
                            "Frames recorded across all files; still readable after "
                            "finalize().");
  cls.def_property_readonly("split_count", &PyRecorder::split_count,
                            "Number of files created; still readable after finalize().");
  cls.def_property_readonly("is_active", &PyRecorder::is_active, "True until finalize().");
  cls.def_property_readonly("path", &PyRecorder::path,
                            "The file being written (pathlib.Path), with the time stamp and "
                            "split index the name got; after finalize() the last file.");
  // Each read converts the vector into a new Python list, so changing that list does not affect
  // the recorder, and a list fetched earlier does not grow with later splits.
  cls.def_property_readonly("paths", &PyRecorder::paths,
                            "Every file of this recording in the order they were written "
                            "(a list of pathlib.Path; more than one when the recording split).");
  cls.def(
      "__enter__", [](py::object self) { return self; }, "Returns the recorder itself.");
  cls.def(
      "__exit__",
      [](PyRecorder& r, py::object, py::object, py::object) {
        // This also runs when the block raised, so the file is still finalized. If finalizing
        // itself fails, its exception leaves the with block and the return below is not reached.
        r.finalize();
        return false;
      },
      py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
      "Finalizes the recording if still active; returns False, so an exception from the block "
      "propagates.");
  cls.def("__repr__", &PyRecorder::repr);

  // str(): "ok", "split", "stop".
  status.attr("__str__") = py::cpp_function(
      [](EnumValue<rec::RecordOutcome> s) -> std::string {
        switch (s.value) {
          case rec::RecordOutcome::Ok:
            return "ok";
          case rec::RecordOutcome::Split:
            return "split";
          case rec::RecordOutcome::Stop:
            return "stop";
        }
        // Reached only by a value outside the three cases; a new outcome would print as "unknown"
        // until it gets a case above.
        return "unknown";
      },
      py::is_method(status));
}

}  // namespace orvane::python
