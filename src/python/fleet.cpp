// Fleet, MergedFrame and points_in_parent: several sensors merged into one cloud, and one frame's
// points with its sensor's pose applied. Thin: the fleet (src/fleet) decides everything.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "config/halvex_config.h"
#include "fleet/fleet.h"
#include "fleet/pose_points.h"
#include "python/common.h"

namespace orvane::python {
namespace {

using fleet::MergedCloud;
using fleet::SharedMergedCloud;

// A read-only array over one column of a merged cloud; the array keeps the cloud alive.
template <typename T>
py::array_t<T> column(const SharedMergedCloud& cloud, const std::vector<T>& values) {
  // Puts one more shared handle on the heap and lets the capsule, the array's base object, delete
  // it. After `x = merged.x; del merged` the array still points at live memory. `values` must be a
  // column of this same `cloud`, since nothing else keeps it alive.
  auto* keep = new SharedMergedCloud(cloud);
  py::capsule owner(keep, [](void* p) { delete static_cast<SharedMergedCloud*>(p); });
  py::array_t<T> a({static_cast<py::ssize_t>(values.size())}, {static_cast<py::ssize_t>(sizeof(T))},
                   values.data(), owner);
  // pybind11 marks an array over foreign memory as writable when its base is not itself an array.
  // The flag is cleared because all arrays made from this cloud share the column, and a write
  // through one would show in the others.
  py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return a;
}

// Holds only the shared handle, so passing a merged frame to Python copies no points; the
// properties read through it.
struct PyMergedFrame {
  SharedMergedCloud cloud;
};

// Owns the fleet and, through owns_signals_, at most one outstanding note_clients_started. Calls
// that may block (create, start, stop, receive, destruction) release the interpreter lock in an
// inner scope; raising exceptions and the note_clients calls happen outside that scope, because
// they need the lock.
class PyFleet {
 public:
  PyFleet(const std::vector<config::HalvexConfig>& configs, std::optional<double> merge_wait) {
    fleet::FleetSettings settings;
    if (merge_wait) {
      // Written as a negated comparison so that NaN is refused along with zero and negative
      // values. timeout_ms then rounds up, so 0.0001 s becomes 1 ms and not 0.
      if (!(*merge_wait > 0)) raise_value_error("merge_wait must be a positive number of seconds");
      settings.max_wait = timeout_ms(merge_wait);
    }
    // The lambda limits the release to the creation itself: the lock is back before the error
    // below is raised.
    auto f = [&] {
      py::gil_scoped_release release;
      return fleet::Fleet::create(configs, settings);
    }();
    if (!f) raise_value_error(fmt::format("Failed to create Fleet: {}", f.error().chain()));
    fleet_ = std::move(*f);
  }
  // A copy would give back the same signal registration twice.
  PyFleet(const PyFleet&) = delete;
  PyFleet& operator=(const PyFleet&) = delete;
  ~PyFleet() {
    {
      // Tears the fleet down without the lock, so other Python threads can run meanwhile.
      py::gil_scoped_release release;
      fleet_.reset();
    }
    // Covers a fleet dropped without stop(). It follows the reset so that Python's signal
    // dispositions return only after the clients are gone.
    if (owns_signals_) note_clients_stopped();
  }

  // Either ends with the fleet started and the registration held, or stops the fleet and raises
  // OSError. The registration is made once, however often start() is called before a stop().
  void start() {
    // Must precede the start: Python's own dispositions are saved here, before the clients'
    // shutdown handler takes the signals over.
    if (!owns_signals_) note_clients_started();
    Result<void> r;
    {
      py::gil_scoped_release release;
      r = fleet_->start();
      // Each step runs only if the one before succeeded, so `r` keeps the first error, and the
      // point cloud command is sent only after the heartbeats were seen.
      if (r) r = fleet_->wait_for_heartbeats(std::chrono::seconds(10));
      if (r) r = fleet_->command_point_cloud();
      if (!r) fleet_->stop();
    }
    if (!r) {
      // Gives back only a registration made by this call. One held from an earlier start() stays
      // with the object until stop() or the destructor returns it.
      if (!owns_signals_) note_clients_stopped();
      raise_os_error(fmt::format("Failed to start Fleet: {}", r.error().chain()));
    }
    owns_signals_ = true;
  }

  void stop() {
    {
      py::gil_scoped_release release;
      fleet_->stop();
    }
    // Makes repeated calls harmless to the count: a second stop(), or one on a fleet never
    // started, finds the flag false and skips the release.
    if (owns_signals_) {
      owns_signals_ = false;
      note_clients_stopped();
    }
  }

  bool is_running() const { return fleet_->is_running(); }

  // Waits in slices of 50 ms without the interpreter lock, running Python's signal handlers in
  // between; ends early when a client stops.
  std::optional<PyMergedFrame> receive(std::optional<double> timeout) {
    // Converted while the lock is still held, because a negative or NaN timeout raises ValueError.
    const auto limit = timeout_ms(timeout);
    SignalAwareWait wait;
    std::optional<SharedMergedCloud> cloud;
    {
      py::gil_scoped_release release;
      const auto deadline = std::chrono::steady_clock::now() + limit;
      const bool forever = !timeout;
      for (;;) {
        // Short slices bound how long Ctrl+C or a stopped client goes unnoticed.
        cloud = fleet_->receive_for(std::chrono::milliseconds(50));
        // The order matters: a cloud in hand is returned even if the fleet has just stopped, and
        // signal handlers run only when there is still a reason to wait.
        if (cloud || !fleet_->is_running() || !wait.keep_waiting()) break;
        // Checked after a poll, so even a timeout of 0 polls once. Without a timeout the deadline
        // is ignored altogether.
        if (!forever && std::chrono::steady_clock::now() >= deadline) break;
      }
    }
    // Separates an interrupted wait from one that merely ended: without it Ctrl+C would look like
    // None, and a loop over the iterator would finish quietly.
    wait.rethrow_if_interrupted();
    if (!cloud) return std::nullopt;
    return PyMergedFrame{std::move(*cloud)};
  }

  py::list stats() const {
    // One snapshot serves the whole list, so the sensors' numbers belong together.
    const fleet::FleetStats s = fleet_->stats();
    py::list out;
    for (const fleet::FleetSensorStats& x : s.sensors) {
      py::dict d;
      d["frame_id"] = x.frame_id;
      d["frames_merged"] = x.merge.frames_merged;
      d["frames_late"] = x.merge.frames_late;
      d["frames_dropped"] = x.merge.frames_dropped;
      d["merges_without"] = x.merge.merges_without;
      d["running"] = x.running;
      out.append(std::move(d));
    }
    return out;
  }
  // This and merges() each take a fresh snapshot, so two properties read one after the other may
  // reflect different moments.
  uint64_t clouds_dropped() const { return fleet_->stats().clouds_dropped; }
  uint64_t merges() const { return fleet_->stats().merges; }
  std::size_t size() const { return fleet_->size(); }
  std::string parent_frame_id() const { return fleet_->parent_frame_id(); }

 private:
  // Set at the end of a successful constructor and kept until destruction, stop() included; the
  // methods therefore use it without a null check.
  std::unique_ptr<fleet::Fleet> fleet_;
  // True while this object has a note_clients_started not yet matched by note_clients_stopped.
  bool owns_signals_ = false;
};

// Keeps the fleet alive while it iterates.
struct MergedFrameIterator {
  py::object fleet;
  std::optional<double> timeout;
};

}  // namespace

void init_fleet(py::module_& m) {
  m.def(
      "points_in_parent",
      [](const PyFrame& frame, const config::HalvexConfig& config) {
        const auto& points = frame.frame->points;
        py::array_t<float> out({static_cast<py::ssize_t>(points.size()), py::ssize_t{3}});
        // The span covers the new array's whole buffer, row after row: 4 points give 12 floats,
        // and point 2 starts at element 6.
        fleet::positions_in_parent(points, config::to_transform(config.pose),
                                   std::span<float>(out.mutable_data(), 3 * points.size()));
        return out;
      },
      py::arg("frame"), py::arg("config"),
      "Every point's position of `frame` in the parent frame of `config` (its pose applied), as "
      "an (N, 3) float32 array in the frame's order: row i is point i of frame.xyz(), which "
      "stays in the sensor's coordinates.");

  // Each column property builds a new array object over the same memory on every access, so
  // reading one costs no copy of the points.
  py::class_<PyMergedFrame> mf(
      m, "MergedFrame",
      "One merged cloud of a Fleet: the valid points of at most one frame per sensor, stamped "
      "within one frame period, in the parent frame. Its arrays are read-only columns of equal "
      "length; sensor[i] is the index (into sensor_names and sources) of the sensor that "
      "measured point i.");
  mf.def_property_readonly(
      "x", [](const PyMergedFrame& f) { return column(f.cloud, f.cloud->x); }, "Metres, float32.");
  mf.def_property_readonly(
      "y", [](const PyMergedFrame& f) { return column(f.cloud, f.cloud->y); }, "Metres, float32.");
  mf.def_property_readonly(
      "z", [](const PyMergedFrame& f) { return column(f.cloud, f.cloud->z); }, "Metres, float32.");
  mf.def_property_readonly(
      "intensity", [](const PyMergedFrame& f) { return column(f.cloud, f.cloud->intensity); },
      "Calibrated reflectance, float32.");
  mf.def_property_readonly(
      "radial_velocity",
      [](const PyMergedFrame& f) { return column(f.cloud, f.cloud->radial_velocity); },
      "m/s along the measuring sensor's ray, float32.");
  mf.def_property_readonly(
      "snr", [](const PyMergedFrame& f) { return column(f.cloud, f.cloud->snr); },
      "Linear signal-to-noise ratio, float32.");
  mf.def_property_readonly(
      "time_offset_ns",
      [](const PyMergedFrame& f) { return column(f.cloud, f.cloud->time_offset_ns); },
      "Nanoseconds after stamp_ns at which the point was measured, uint32.");
  mf.def_property_readonly(
      "sensor", [](const PyMergedFrame& f) { return column(f.cloud, f.cloud->sensor); },
      "The measuring sensor's index, uint16.");
  mf.def(
      "xyz",
      [](const PyMergedFrame& f) {
        const MergedCloud& c = *f.cloud;
        py::array_t<float> out({static_cast<py::ssize_t>(c.size()), py::ssize_t{3}});
        // This accessor does no bounds checks; the loop relies on every coordinate column having
        // c.size() entries.
        auto v = out.mutable_unchecked<2>();
        for (std::size_t i = 0; i < c.size(); ++i) {
          const auto r = static_cast<py::ssize_t>(i);
          v(r, 0) = c.x[i], v(r, 1) = c.y[i], v(r, 2) = c.z[i];
        }
        return out;
      },
      "(N, 3) float32 array of x, y, z (a copy).");
  mf.def_property_readonly(
      "stamp_ns", [](const PyMergedFrame& f) { return f.cloud->stamp_ns; },
      "The earliest stamp of the frames merged, ns since the Unix epoch.");
  mf.def_property_readonly(
      "sequence", [](const PyMergedFrame& f) { return f.cloud->sequence; },
      "0, 1, 2 ... in the order clouds were merged.");
  mf.def_property_readonly(
      "frame_id", [](const PyMergedFrame& f) { return f.cloud->frame_id; },
      "The parent frame the points are in.");
  mf.def_property_readonly(
      "sensor_names", [](const PyMergedFrame& f) { return *f.cloud->sensor_names; },
      "Each sensor's frame_id, by index.");
  // Converts nanoseconds to seconds: 2,500,000 becomes 0.0025.
  mf.def_property_readonly(
      "latency",
      [](const PyMergedFrame& f) { return static_cast<double>(f.cloud->latency_ns) * 1e-9; },
      "Seconds from the arrival of the last frame merged to the cloud being built.");
  // List positions match the values in `sensor`. A source with first_point 1000 and point_count
  // 500 owns rows 1000 to 1499 of the columns.
  mf.def_property_readonly(
      "sources",
      [](const PyMergedFrame& f) {
        py::list out;
        for (const fleet::MergedSource& s : f.cloud->sources) {
          py::dict d;
          d["present"] = s.present;
          d["frame_index"] = s.frame_index;
          d["stamp_ns"] = s.stamp_ns;
          d["first_point"] = s.first_point;
          d["point_count"] = s.point_count;
          out.append(std::move(d));
        }
        return out;
      },
      "Per sensor: whether its frame is in the cloud, that frame's index and stamp, and the "
      "range of its points (first_point, point_count).");
  mf.def(
      "__len__", [](const PyMergedFrame& f) { return f.cloud->size(); }, "The number of points.");
  // The last pair is sensors present over all sources, for example sensors=2/3 when one sensor's
  // frame is missing.
  mf.def("__repr__", [](const PyMergedFrame& f) {
    return fmt::format("MergedFrame(sequence={}, points={}, sensors={}/{})", f.cloud->sequence,
                       f.cloud->size(), f.cloud->sensors_present(), f.cloud->sources.size());
  });

  py::class_<PyFleet> fl(
      m, "Fleet",
      "Several sensors, one picture: one client per HalvexConfig on one runtime, their frames "
      "merged into MergedFrames in the common parent frame (each configuration's pose applied). "
      "A merged frame waits at most merge_wait seconds (default: 1.5 frame periods) after the "
      "first frame of its set for the others, then goes out without the missing sensors "
      "(counted in stats()). The configurations must share parent_frame_id and have different "
      "frame_ids (ValueError otherwise). Merged frames not taken wait in a queue of 4; newer "
      "ones are dropped and counted (clouds_dropped).");
  fl.def(py::init<const std::vector<config::HalvexConfig>&, std::optional<double>>(),
         py::arg("configs"), py::arg("merge_wait") = py::none(),
         "One client per configuration (copied), on one runtime; nothing starts yet. ValueError "
         "for a configuration that does not validate, shared frame_ids, different parent "
         "frames or a merge_wait that is not a positive number of seconds.");
  fl.def("start", &PyFleet::start,
         "Starts every client, waits up to 10 s for each sensor's heartbeat and commands "
         "PointCloud where a sensor is not there (observers excepted). OSError on failure, with "
         "every client stopped.");
  fl.def("stop", &PyFleet::stop, "Stops every client; start() may be called again.");
  fl.def("is_running", &PyFleet::is_running, "Every client is running.");
  fl.def("receive", &PyFleet::receive, py::arg("timeout") = py::none(),
         "The next MergedFrame, waiting up to `timeout` seconds (None: until one comes or a "
         "client stops); None when none came.");
  // Registered before frames() and __iter__ are defined, so that the signatures pybind11 generates
  // for them can name the Python class.
  py::class_<MergedFrameIterator> it(
      fl, "MergedFrameIterator",
      "Iterator over a fleet's merged frames (fleet.frames(timeout), iter(fleet)): each step "
      "waits as receive(timeout) does; the iteration ends when a client stops or no merged frame "
      "comes within the timeout.");
  it.def(
      "__iter__", [](py::object self) { return self; }, "The iterator itself.");
  it.def(
      "__next__",
      [](MergedFrameIterator& i) {
        auto f = i.fleet.cast<PyFleet&>().receive(i.timeout);
        // A timeout and a stopped client both arrive as an empty result and end the loop alike; an
        // exception from a signal handler has already left receive() and passes through unchanged.
        if (!f) throw py::stop_iteration();
        return std::move(*f);
      },
      "The next MergedFrame, waiting for it; StopIteration once a client stopped or the timeout "
      "passed without one.");
  // Takes `self` as a Python object and not as PyFleet&, because the iterator needs a counted
  // reference to keep the fleet alive.
  fl.def(
      "frames",
      [](py::object self, std::optional<double> timeout) {
        timeout_ms(timeout);  // refuses a bad value here, not at the first step
        return MergedFrameIterator{std::move(self), timeout};
      },
      py::arg("timeout") = py::none(),
      "An iterator of merged frames, each waited for up to `timeout` seconds.");
  // Same as frames() without a timeout.
  fl.def(
      "__iter__",
      [](py::object self) {
        return MergedFrameIterator{std::move(self), std::nullopt};
      },
      "Merged frames as they come, until a client stops.");
  fl.def("stats", &PyFleet::stats,
         "Per sensor, in order: a dict of frame_id, frames_merged, frames_late, frames_dropped, "
         "merges_without and running.");
  fl.def_property_readonly("clouds_dropped", &PyFleet::clouds_dropped,
                           "Merged frames dropped because the queue was full.");
  fl.def_property_readonly("merges", &PyFleet::merges, "Merged frames so far.");
  fl.def_property_readonly("parent_frame_id", &PyFleet::parent_frame_id,
                           "The frame the merged points are in.");
  fl.def("__len__", &PyFleet::size, "The number of sensors.");
  // Entering only hands back the object; start() stays an explicit call, so its OSError is raised
  // inside the block and __exit__ still runs.
  fl.def(
      "__enter__", [](py::object self) { return self; },
      "`with Fleet(configs) as fleet:` stops the fleet at the end of the block (start() it "
      "inside).");
  fl.def(
      "__exit__",
      [](PyFleet& f, py::object, py::object, py::object) {
        f.stop();
        return false;
      },
      py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
      "Stops the fleet; returns False, so an exception from the block propagates.");
}

}  // namespace orvane::python
