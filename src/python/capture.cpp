// Captures of the sensor's stream from Python: orvane_api.replay(path, config) iterates over
// the frames a capture gives with a chosen configuration (CaptureReplay).
#include <filesystem>

#include <pybind11/stl/filesystem.h>

#include "client/capture_replay.h"
#include "python/common.h"

namespace orvane::python {
namespace {

// A replay running on its own thread; the iterator takes its frames as they come. Frames are
// the same objects a live client hands out.
class PyCaptureReplay {
 public:
  // Checks run from cheapest to costliest: the rate, then the choice of configuration, its
  // validation, and last the start of the replay. Each failure raises, so a constructed object
  // holds a started replayer_.
  PyCaptureReplay(const std::filesystem::path& file, std::optional<config::HalvexConfig> config,
                  double rate, bool loop, bool restamp)
      : path_(file.string()) {
    const std::string& path = path_;
    // Written as a negated comparison so that NaN is refused too: NaN >= 0 is false, while a test
    // for rate < 0 would let it through.
    if (!(rate >= 0)) raise_value_error("rate must be 0 (as fast as possible) or more");
    config::HalvexConfig c;
    if (config) {
      c = std::move(*config);
    } else {
      // With no configuration from the caller, the one capture_config() gives for this file is
      // used; a failure here is raised with the error's own kind, not as a ValueError.
      auto kept = client::capture_config(path);
      if (!kept)
        raise_error(kept.error(), "Failed to replay " + path + ": " + kept.error().chain());
      c = std::move(*kept);
    }
    // Applies to both sources, so a configuration kept in the capture is checked just as one
    // passed in.
    if (auto valid = c.validate(); !valid) {
      raise_value_error("Invalid configuration: " + valid.error().chain());
    }
    auto r =
        client::CaptureReplayer::start(path, c, {.rate = rate, .loop = loop, .restamp = restamp});
    if (!r) raise_error(r.error(), "Failed to replay " + path + ": " + r.error().chain());
    replayer_ = std::move(*r);
  }

  PyFrame next() {
    SignalAwareWait wait;
    std::optional<pipeline::SharedFrame> f;
    {
      // The interpreter lock is given up only around the wait. PyFrame and the exceptions below
      // are created after this scope, with the lock held again; f is declared outside so that the
      // frame survives it.
      py::gil_scoped_release release;
      // Polls in slices of 50 ms so that keep_waiting() gets a turn between them: a frame that
      // comes after 120 ms is returned by the third call. Once f is set the loop ends before
      // keep_waiting() is asked again.
      while (!f && !replayer_->finished() && wait.keep_waiting()) {
        f = replayer_->next_frame(std::chrono::milliseconds(50));
      }
    }
    // When keep_waiting() ended the loop, f is still empty, so raising here loses no frame.
    wait.rethrow_if_interrupted();
    if (f) return PyFrame(std::move(*f));
    // Looked at only when no frame came, which puts errors after the frames. There are two layers:
    // the outer value says whether a summary exists yet, the inner one whether the replay failed.
    if (auto s = replayer_->summary(); s) {
      if (!*s) raise_error(s->error(), "Failed to replay " + path_ + ": " + s->error().chain());
      // Damage travels inside a successful summary, so it needs its own check; without it a
      // damaged capture would look like a normal end.
      if ((*s)->damage) {
        raise_error(*(*s)->damage, "Replay of " + path_ + " stopped: " + (*s)->damage->chain());
      }
    }
    throw py::stop_iteration();
  }

  void stop() { replayer_->stop(); }

  py::dict summary() const {
    py::dict d;
    auto s = replayer_->summary();
    // A failed replay gives an empty dict as well; its error reaches Python through next().
    if (!s || !*s) return d;
    const auto& r = **s;
    d["frames"] = r.frames;
    d["datagrams"] = r.datagrams;
    d["passes"] = r.passes;
    d["peaks_udp_drops"] = r.receiver.peaks_udp_drops;
    d["peaks_duplicates"] = r.receiver.peaks_duplicates;
    d["heartbeat_udp_drops"] = r.receiver.heartbeat_udp_drops;
    d["heartbeat_duplicates"] = r.receiver.heartbeat_duplicates;
    d["stopped"] = r.stopped;
    // Both branches are wrapped in py::object because the conditional operator needs one common
    // type for str and None.
    d["damage"] = r.damage ? py::object(py::str(r.damage->chain())) : py::object(py::none());
    return d;
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<client::CaptureReplayer> replayer_;
};

}  // namespace

void init_capture(py::module_& m) {
  py::class_<PyCaptureReplay> cls(
      m, "CaptureReplay",
      "The frames of a capture of the sensor's stream (pcapng), replayed through the pipeline "
      "on a thread of its own: iterate over it (orvane_api.replay(path, config)). As fast as "
      "possible, the same capture and configuration give the same frames on every run; the "
      "replay waits for the caller, so no frame is dropped.");
  // Returns the same object, so a second for loop goes on where the first one left off instead of
  // starting the capture again.
  cls.def(
      "__iter__", [](py::object self) { return self; }, "The replay itself.");
  cls.def("__next__", &PyCaptureReplay::next,
          "The next OrvaneFrame, waiting for it (the interpreter lock released). StopIteration "
          "at the end of the capture; OSError when the capture is damaged, after every frame "
          "before the damage.");
  cls.def("stop", &PyCaptureReplay::stop,
          "End the replay; frames already queued are still handed out, then StopIteration.");
  cls.def_property_readonly(
      "summary", &PyCaptureReplay::summary,
      "Once the replay ended: frames, datagrams, passes, the loss the receiver counted "
      "(peaks_udp_drops, peaks_duplicates, heartbeat_udp_drops, heartbeat_duplicates), stopped "
      "and damage (text or None). Empty before.");
  cls.def("__repr__", [](const PyCaptureReplay& r) {
    // Python's own repr() quotes and escapes the path, so quotes or backslashes in it stay
    // readable.
    return "CaptureReplay(" + std::string(py::repr(py::str(r.path()))) + ")";
  });
  m.def(
      "replay",
      [](const std::filesystem::path& path, std::optional<config::HalvexConfig> config, double rate,
         bool loop, bool restamp) {
        // pybind11 takes over the unique_ptr, which ties the replay's lifetime to the Python
        // object. The class binds no constructor, so Python gets one through this function.
        return std::make_unique<PyCaptureReplay>(path, std::move(config), rate, loop, restamp);
      },
      py::arg("path"), py::arg("config") = py::none(), py::arg("rate") = 0.0,
      py::arg("loop") = false, py::arg("restamp") = false,
      "Replay a capture (pcapng or pcap) through the pipeline: `for frame in "
      "orvane_api.replay(path, config): ...`. `config` (a HalvexConfig) replaces the "
      "configuration kept in the capture (None: use it; the defaults for a capture another "
      "program wrote). `rate` 0 replays as fast as possible, 1 at the capture's pace; `loop` "
      "starts over at the end; `restamp` stamps frames with the host clock now. Raises "
      "OSError when the file cannot be opened or is not a capture, ValueError for a bad rate "
      "or configuration.");
}

}  // namespace orvane::python
