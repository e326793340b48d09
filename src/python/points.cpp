// OrvaneClient: the point-stream client over multicast, with the runtime it runs on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "points/points_client.h"
#include "python/common.h"
#include "support/runtime.h"

namespace orvane::python {

namespace {

using points::PointsClient;

// Owns a runtime and the client running on it, and lets several Python threads use them while one
// may close. Methods that touch client_ hold use_ shared, and close() holds it exclusively while
// it destroys the client. closed_ is set before that, so waiting calls know to leave.
class PyPointsClient {
 public:
  // Builds the runtime, then the client on its executor. Optional flags left as None become:
  // filter_points true, the other three false. If either step fails, OSError is raised and the
  // members built so far are released; the destructor does not run then, so close() can count on
  // both being present.
  PyPointsClient(const std::string& bind_addr, const std::string& group_addr,
                 const std::string& interface_addr, std::optional<bool> filter_points,
                 std::optional<bool> use_msg_stamps, std::optional<bool> track_timing,
                 std::optional<bool> disable_spn)
      : bind_addr_(bind_addr), group_addr_(group_addr) {
    auto runtime = Runtime::create();
    if (!runtime)
      raise_os_error(fmt::format("Failed to create runtime: {}", runtime.error().chain()));
    runtime_ = std::move(*runtime);
    auto client = PointsClient::create(
        runtime_->executor(),
        net::MulticastReceiverConfig::with_interface(bind_addr, group_addr, interface_addr),
        {.filter_points = filter_points.value_or(true),
         .use_msg_stamps = use_msg_stamps.value_or(false)},
        track_timing.value_or(false),
        points::make_point_group_handler(disable_spn.value_or(false)));
    if (!client) raise_os_error(fmt::format("Failed to create client: {}", client.error().chain()));
    client_ = std::move(*client);
  }

  PyPointsClient(const PyPointsClient&) = delete;
  PyPointsClient& operator=(const PyPointsClient&) = delete;

  // close() releases the interpreter lock, so the destructor must run on a thread that holds it,
  // as Python's object deallocation does. After an explicit close() it does nothing.
  ~PyPointsClient() { close(); }

  // The client first (its task ends and the drops report is logged), then the runtime. Neither
  // needs Python, and joining the workers may take a moment. A receive_frame() waiting in another
  // thread is woken first and holds use_ until it has left the client.
  void close() {
    // The exchange lets exactly one caller do the teardown; every later or concurrent call returns
    // here at once.
    if (closed_.exchange(true)) return;
    // Declared before `lock`, so on return use_ is freed first and the interpreter lock is taken
    // back afterwards. In the other order, close() could wait for the interpreter lock while still
    // blocking the threads that want use_.
    py::gil_scoped_release release;
    client_->wake_waiters();
    std::unique_lock lock(use_);
    // Read the counters while the client still exists; repr() shows them from then on.
    final_report_ = client_->drops_report();
    client_.reset();
    runtime_.reset();
  }

  bool closed() const { return closed_; }

  std::optional<PyFrame> try_receive_frame() {
    // With use_ held and closed_ still false, close() cannot get past its exclusive lock, so
    // client_ stays alive for the rest of the call.
    std::shared_lock lock(use_);
    if (closed_ || !client_->try_update_latest(scratch_)) return std::nullopt;
    // Copies scratch_ into a frame of its own, so the next update does not change a frame Python
    // already holds.
    return PyFrame(scratch_);
  }

  // Waits without the interpreter lock in slices of 50 ms, between which Python's signal
  // handlers run (KeyboardInterrupt ends the wait and propagates).
  std::optional<PyFrame> receive_frame(std::optional<double> timeout) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kSlice{50};
    // Raises ValueError for a negative or NaN timeout before any waiting starts.
    const auto limit = timeout_ms(timeout);
    const auto start = Clock::now();
    // Compared in milliseconds: the limit may be milliseconds::max() (no limit), which
    // overflows when converted to the clock's nanoseconds.
    const auto waited = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    };
    // Each round waits for one slice at most. With a timeout of 0.12 s and no frame, the waits are
    // about 50, 50 and 20 ms, and then None is returned.
    for (;;) {
      bool got = false;
      {
        // Both guards end with this block, use_ first and then the interpreter lock, so this
        // thread never waits for the interpreter while it keeps close() out.
        py::gil_scoped_release release;
        std::shared_lock lock(use_);
        if (closed_) return std::nullopt;
        const auto so_far = waited();
        // Strictly greater, so a timeout of 0 still gets one look at the latest frame with a wait
        // of 0 ms. It also keeps the remaining time passed below from being negative.
        if (so_far > limit) return std::nullopt;
        got = client_->update_latest_for(scratch_, std::min(limit - so_far, kSlice));
      }
      // A frame that arrived is returned before signals are looked at, so an interrupt at this
      // moment does not lose it.
      if (got) return PyFrame(scratch_);
      // Needs the interpreter lock, hence its place after the block. A nonzero result means a
      // handler left a Python exception set, which error_already_set picks up and carries to the
      // caller.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (closed_ || waited() >= limit) return std::nullopt;
    }
  }

  std::string repr() const {
    std::shared_lock lock(use_);
    // Tests client_ and not closed_: while close() is still waiting for use_, closed_ is already
    // true but final_report_ has not been filled.
    const auto r = client_ ? client_->drops_report() : final_report_;
    return fmt::format(
        "OrvaneClient(bind_addr={}, group_addr={}, closed={}, frames_received={}, "
        "frames_dropped={}, groups_lost={})",
        bind_addr_, group_addr_, closed_ ? "true" : "false", r.delivered_frames, r.dropped_frames,
        r.dropped_groups);
  }

 private:
  // The two addresses are kept only for repr().
  std::string bind_addr_;
  std::string group_addr_;
  // Declared before client_, so that members destroyed in reverse order take the client down
  // before the runtime it runs on.
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<PointsClient> client_;
  // Shared by the take calls, exclusive for close(); taken without the interpreter lock.
  mutable std::shared_mutex use_;
  // Atomic because closed() and the check at the end of each receive_frame() round read it without
  // holding use_.
  std::atomic<bool> closed_{false};
  points::PointsDropsReport final_report_;  // the counters when the client was closed
  frame::OrvaneFrameWrapper scratch_;       // reused storage for the copy out of the latest slot
};

}  // namespace

void init_points(py::module_& m) {
  py::class_<PyPointsClient> cls(m, "OrvaneClient",
                                 "Python wrapper for PointsClient\n\n"
                                 "Provides simple interface for receiving frames over UDP");
  cls.def(py::init<const std::string&, const std::string&, const std::string&, std::optional<bool>,
                   std::optional<bool>, std::optional<bool>, std::optional<bool>>(),
          py::arg("bind_addr"), py::arg("group_addr"), py::arg("interface_addr"),
          py::arg("filter_points") = py::none(), py::arg("use_msg_stamps") = py::none(),
          py::arg("track_timing") = py::none(), py::arg("disable_spn") = py::none(),
          "Receive a point-stream device's frames from a multicast group.\n\n"
          "Args:\n"
          "    bind_addr: Local socket address to bind to (e.g., \"0.0.0.0:4444\")\n"
          "    group_addr: Multicast group address (e.g., \"224.0.0.0\")\n"
          "    interface_addr: Interface address (e.g., \"127.0.0.1\")\n"
          "    filter_points: Whether to filter out invalid points (default: true)\n"
          "    use_msg_stamps: Whether to use timestamps from received point groups [false = use "
          "system time] (default: false)\n"
          "    track_timing: Whether to collect statistics on packet timing and latency (default: "
          "false)\n"
          "    disable_spn: Whether to disable Single Point Noise filtering (default: false)\n\n"
          "Raises OSError when the runtime or the client (socket, group join) cannot be "
          "created.\n\n"
          "Warning: Do NOT set disable_spn=True with Halvex Dev Kit (Tarnwick) units!");
  cls.def("try_receive_frame", &PyPointsClient::try_receive_frame,
          "The latest complete frame as an OrvaneFrame if it was not returned before, else "
          "None. Never blocks. The stream's first frame is partial and never published, so "
          "frames appear from the second frame change on. None after close().");
  // The iterator calls the C++ receive_frame() directly, so overriding receive_frame in a Python
  // subclass does not change what iteration yields.
  define_frame_iterator<PyPointsClient>(
      cls,
      "An iterator over the frames as they arrive: `for frame in client.frames(timeout=1.0):`. "
      "Each step waits as receive_frame(timeout) does; the iteration ends after close() or when "
      "no frame came within `timeout` seconds (None: no limit).",
      "`for frame in client:` iterates over the frames until close() (frames() without a "
      "timeout).");
  cls.def("receive_frame", &PyPointsClient::receive_frame, py::arg("timeout") = py::none(),
          "Wait for a frame not returned before and return it (at once when one is waiting). "
          "Returns None when `timeout` seconds pass without one (None: no limit) and at once "
          "after close(), also when close() is called from another thread while waiting. Only "
          "the latest frame is kept: frames published while the caller was busy elsewhere are "
          "counted as dropped. The interpreter lock is released while waiting; Ctrl+C raises "
          "KeyboardInterrupt.");
  cls.def("close", &PyPointsClient::close,
          "Stop receiving: the socket closes, the drops report is logged, a receive_frame() "
          "waiting in another thread returns None. Idempotent; later receive calls return None.");
  cls.def_property_readonly("closed", &PyPointsClient::closed, "True after close().");
  // Taking and returning the Python object itself makes the `as` name the very same client, not a
  // new wrapper.
  cls.def(
      "__enter__", [](py::object self) { return self; },
      "`with OrvaneClient(...) as client:` closes the client when the block ends.");
  cls.def(
      "__exit__",
      [](PyPointsClient& client, py::object, py::object, py::object) {
        client.close();
        return false;
      },
      py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
      "Closes the client; returns False, so an exception from the block propagates.");
  cls.def("__repr__", &PyPointsClient::repr,
          "The addresses, whether the client is closed, and its counters: frames received, "
          "frames dropped (replaced before they were taken), point groups lost.");
}

}  // namespace orvane::python
