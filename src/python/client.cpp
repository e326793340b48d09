// HalvexConfig, HalvexClient and StreamTransport, and the registration of the sensor client's
// classes in their order (the state and SDL classes come from state.cpp).
//
// Blocking calls release the interpreter lock while they wait, so other Python threads run, and
// look for signals between polls. While a client runs, its shutdown handler owns SIGINT, SIGTERM,
// SIGHUP and SIGQUIT (wait_for_shutdown() and is_running() report them); a blocking call cut
// short by such a signal raises KeyboardInterrupt. When no client runs any more (stopped or
// destroyed), the dispositions Python had before are put back, so Ctrl+C raises
// KeyboardInterrupt again instead of ending the process.
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "client/halvex_client_handle.h"
#include "config/config_keys.h"
#include "config/debug_form.h"
#include "config/halvex_config.h"
#include "config/stream_transport.h"
#include "python/common.h"

namespace orvane::python {

namespace {

using client::HalvexClientHandle;
using config::HalvexConfig;
using config::StreamTransport;
using protocol::SdlCommand;
using sensor::SdlStatus;

// The signal dispositions in force before the first client started, put back once no client
// runs. A stopping client's shutdown handler releases its signals asynchronously (the default
// dispositions return on a runtime worker), so that is awaited first. Touched only with the
// interpreter lock held.
class SignalDispositions {
 public:
  // One object for the whole process, because signal dispositions belong to the process and not to
  // a client. PyHalvexClient and the note_clients_ functions share its count.
  static SignalDispositions& instance() {
    static SignalDispositions s;
    return s;
  }
  // Saves only on the step from 0 to 1 running clients. With two clients, the second start finds a
  // count of 1 and leaves saved_ alone; saving again would record the first client's handlers as
  // if they were Python's. It must therefore run before the client installs its own.
  void client_started() {
    if (running_clients_++ > 0) return;
    // A null new action makes sigaction() a pure read: the current disposition is copied to saved_
    // and stays in force.
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
  }
  // Counterpart of client_started(): restores only on the step from 1 to 0, and does nothing when
  // the count is already 0, so the count cannot go below zero.
  void client_stopped() {
    if (running_clients_ == 0 || --running_clients_ > 0) return;
    for (size_t i = 0; i < kSignals.size(); ++i) {
      // Waits for the asynchronous release, at most 100 tries of 2 ms, about 200 ms for one signal
      // and 800 ms for all four. Restoring earlier would let the late release overwrite Python's
      // handler with the default.
      for (int tries = 0; tries < 100 && !is_default(kSignals[i]); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // A disposition that is still not the default after the wait belongs to some other handler,
      // so it is left as it is and the saved one is not put back for this signal.
      if (is_default(kSignals[i])) sigaction(kSignals[i], &saved_[i], nullptr);
    }
  }

 private:
  // True when the signal has the system's default action. The SA_SIGINFO flag is tested first,
  // because with it set the handler is held in sa_sigaction and sa_handler must not be read as the
  // handler.
  static bool is_default(int signal) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
  }
  // saved_ is indexed in step with this array, so both must keep the same length and order.
  static constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  std::array<struct sigaction, 4> saved_{};
  int running_clients_ = 0;
};

// The Python face of one client handle. Its methods follow one pattern: release the interpreter
// lock, do the work, let the scope end, and only then raise or build Python objects, because both
// need the lock. State shared between Python threads is the handle, the stop counter and the
// signal ownership flag.
class PyHalvexClient {
 public:
  explicit PyHalvexClient(const HalvexConfig& config) {
    // The lambda limits the release to the creation itself; the lock is held again before the
    // error below is raised.
    auto handle = [&] {
      py::gil_scoped_release release;
      return HalvexClientHandle::create(config);
    }();
    if (!handle) {
      raise_os_error(fmt::format("Failed to create HalvexClient: {}", handle.error().chain()));
    }
    handle_ = std::move(*handle);
  }

  // A client whose stream comes from a capture (HalvexClientHandle::create_from_capture).
  PyHalvexClient(const HalvexConfig& config, const std::filesystem::path& file,
                 pipeline::ReplayOptions options) {
    auto handle = [&] {
      py::gil_scoped_release release;
      return HalvexClientHandle::create_from_capture(config, file, options);
    }();
    if (!handle) {
      // Unlike the other constructor, this one passes the error itself to raise_error(), so the
      // exception type can follow the error, for example for a capture that cannot be opened.
      raise_error(handle.error(),
                  fmt::format("Failed to create HalvexClient: {}", handle.error().chain()));
    }
    handle_ = std::move(*handle);
  }

  // A copy would also duplicate owns_signals_, and two objects would then count the same start
  // down twice.
  PyHalvexClient(const PyHalvexClient&) = delete;
  PyHalvexClient& operator=(const PyHalvexClient&) = delete;

  bool source_finished() const { return handle_->client().source_finished(); }

  // Stops the client and joins its runtime (no Python involved), then gives the signals back.
  ~PyHalvexClient() {
    {
      // Destroying the handle can block while threads are joined, so other Python threads may run
      // meanwhile. The handle has to be gone before client_stopped(), which waits for the
      // handler's signals to return to their defaults.
      py::gil_scoped_release release;
      handle_.reset();
    }
    // False after an explicit stop(), so stopping and then destroying a client counts down once.
    if (owns_signals_) SignalDispositions::instance().client_stopped();
  }

  // Counts this client in SignalDispositions, starts the handle under call_mutex_, and takes the
  // count back if that fails. A restart after a shutdown signal, with no stop() between, finds
  // owns_signals_ still true and does not count again.
  void start() {
    // Python's dispositions are saved before the client's shutdown handler replaces them.
    if (!owns_signals_) SignalDispositions::instance().client_started();
    Result<void> r;
    {
      // The interpreter lock is released before call_mutex_ is taken. A thread in
      // send_sdl_blocking() holds the mutex while its wait needs the interpreter lock to run
      // signal handlers; waiting for the mutex with that lock held could block both. On leaving
      // the scope the guards unwind in reverse: first the mutex is freed, then the interpreter
      // lock is taken again.
      py::gil_scoped_release release;
      std::lock_guard lock(call_mutex_);
      r = handle_->start();
    }
    if (!r) {
      // Undoes only what this call counted. When start() fails because the client is already
      // running, owns_signals_ is true and the count of the running client stays.
      if (!owns_signals_) SignalDispositions::instance().client_stopped();
      raise_os_error(fmt::format("Failed to start HalvexClient: {}", r.error().chain()));
    }
    owns_signals_ = true;
  }

  // Counted first: a blocking SDL send or heartbeat wait in another thread sees it at its next
  // poll (within 10 ms) and gives call_mutex_ up.
  void stop() {
    {
      py::gil_scoped_release release;
      // Has to come before the mutex is requested: send_sdl_blocking() holds it for its whole wait
      // and ends early only when it sees this counter change. Counted after the lock, stop() would
      // have to sit out the SDL timeout first.
      ++stops_;
      std::lock_guard lock(call_mutex_);
      handle_->stop();
    }
    // The flag is cleared before the count goes down, so a second stop() or the destructor finds
    // nothing left to give back.
    if (owns_signals_) {
      owns_signals_ = false;
      SignalDispositions::instance().client_stopped();
    }
  }

  bool is_running() const { return handle_->is_running(); }

  // Keeps the interpreter lock, because the visitor creates Python objects. The result stays None
  // unless visit_last_motion() calls the visitor.
  py::object ego_motion() const {
    py::object out = py::none();
    handle_->visit_last_motion(
        [&](const auto& last) { out = make_ego_motion(last.frame_index, last.result); });
    return out;
  }
  void set_angular_velocity(const std::optional<std::array<double, 3>>& rate) {
    handle_->set_angular_velocity(angular_velocity_argument(rate));
  }

  std::optional<PyFrame> try_receive_frame() {
    auto f = handle_->try_receive_frame();
    if (!f) return std::nullopt;
    return PyFrame(std::move(*f));
  }

  // Waits without the interpreter lock; Python's signal handlers run every 50 ms (an exception
  // they raise, such as KeyboardInterrupt, ends the wait and propagates). A client that ended
  // because its stream failed raises OSError, as the other blocking calls do.
  std::optional<PyFrame> receive_frame(std::optional<double> timeout) {
    const auto limit = timeout_ms(timeout);
    SignalAwareWait wait;
    std::optional<pipeline::SharedFrame> f;
    bool stopped = false;
    {
      py::gil_scoped_release release;
      // The flag stopped is filled by the call and tells the two empty results apart: false for a
      // timeout, true for a client that is not running.
      f = handle_->receive_frame_while_running(limit, stopped,
                                               [&wait] { return wait.keep_waiting(); });
    }
    wait.rethrow_if_interrupted();
    if (!f) {
      // A timeout returns None without this check. For a stopped client the cause decides: a
      // recorded failure raises OSError, while a stop() or a shutdown signal gives None.
      if (stopped) raise_if_failed();
      return std::nullopt;
    }
    return PyFrame(std::move(*f));
  }

  // The observer_only part appears only when it is set. datagrams_lost adds the losses of both
  // streams: 3 lost peak datagrams and 1 lost heartbeat datagram show as 4.
  std::string repr() const {
    const config::HalvexConfig& c = handle_->client().config();
    const auto drops = handle_->client().drops_report();
    return fmt::format(
        "HalvexClient(running={}, sensor={}, stream={}{}, frames_received={}, "
        "frames_dropped={}, datagrams_lost={})",
        handle_->is_running() ? "true" : "false", c.sdl.target_addr, c.receiver.multicast.bind_addr,
        c.observer_only ? ", observer_only=true" : "", handle_->frames_received(),
        handle_->frames_dropped(), drops.peaks_udp_drops + drops.heartbeat_udp_drops);
  }

  sensor::SensorState sensor_state() const { return handle_->sensor_state(); }
  sensor::TimeSyncState time_sync_state() const { return handle_->time_sync_state(); }

  // Polls in sleeps of 100 ms, and returns at once when the client is not running. The check after
  // the loop separates the endings: a failed stream raises, while a signal or stop() returns
  // normally.
  void wait_for_shutdown() {
    while (handle_->is_running()) interruptible_sleep(std::chrono::milliseconds(100));
    raise_if_failed();
  }

  std::optional<std::string> last_error() const {
    auto error = handle_->last_error();
    if (!error) return std::nullopt;
    return error->chain();
  }

  // The result is a plain value made while the interpreter lock is released; pybind11 converts it
  // to a Python object after the function has returned and the lock is held again.
  EnumValue<SdlStatus> send_sdl(const SdlCommand& command) {
    py::gil_scoped_release release;
    std::lock_guard lock(call_mutex_);
    return {handle_->send_sdl(command)};
  }

  // Takes the same mutex as the sends, so it waits for a send_sdl_blocking() in another thread to
  // finish instead of advancing that command in the middle of its wait.
  EnumValue<SdlStatus> poll_sdl() {
    py::gil_scoped_release release;
    std::lock_guard lock(call_mutex_);
    return {handle_->poll_sdl()};
  }

  // Ended early by stop() from another thread: the last status (Pending) returns.
  EnumValue<SdlStatus> send_sdl_blocking(const SdlCommand& command) {
    // Read before anything blocks, even before waiting for call_mutex_. A stop() that comes at any
    // later point makes the counter differ from this value, so it is noticed at the next poll.
    const uint64_t stops = stops_.load();
    SignalAwareWait wait = signal_aware_wait(stops);
    SdlStatus status;
    {
      py::gil_scoped_release release;
      // Held for the whole wait, so no other SDL, start or calibration call can come between the
      // command and its confirmation.
      std::lock_guard lock(call_mutex_);
      status = handle_->send_sdl_blocking(command, [&wait] { return wait.keep_waiting(); });
    }
    // Runs with the interpreter lock held again, since it may raise. It returns quietly after a
    // stop() from another thread, and the status reached so far is then handed to the caller.
    finish_wait(wait, stops);
    return {status};
  }

  void wait_for_heartbeat() {
    // A client whose stream has already failed raises its cause here instead of waiting up to 10 s
    // for a heartbeat.
    raise_if_failed();
    const uint64_t stops = stops_.load();
    SignalAwareWait wait = signal_aware_wait(stops);
    Result<void> r;
    {
      py::gil_scoped_release release;
      // Does not take call_mutex_, unlike the blocking send, so other threads can send commands or
      // stop the client during these up to 10 s.
      r = handle_->wait_for_heartbeat(std::chrono::seconds(10),
                                      [&wait] { return wait.keep_waiting(); });
    }
    finish_wait(wait, stops);
    // The order of the checks sets the exception: an interruption first, then a stream failure as
    // OSError, and last the wait's own error, such as a timeout, as RuntimeError. Without this
    // line, a failure during the wait could surface as that less specific error.
    raise_if_failed();
    if (!r) raise_runtime_error(r.error().chain());
  }

  // Shared frame of the calibration calls: job receives the handle and returns a Result<void>,
  // whose error becomes a RuntimeError. It runs without the interpreter lock, so it must not touch
  // Python objects.
  template <typename F>
  void run_calibration(F&& job) {
    raise_if_failed();
    Result<void> r;
    {
      py::gil_scoped_release release;
      // Held until the job returns, which keeps SDL commands from other threads out of a
      // calibration sequence. A stop() from another thread likewise gets the mutex only when the
      // job is done.
      std::lock_guard lock(call_mutex_);
      r = job(*handle_);
    }
    if (!r) raise_runtime_error(r.error().chain());
  }

  void start_peak_dump(const std::filesystem::path& path, std::optional<uint64_t> max_frames,
                       std::optional<uint64_t> max_peaks, std::optional<bool> add_timestamp) {
    Result<void> r;
    {
      py::gil_scoped_release release;
      std::lock_guard lock(call_mutex_);
      // The two limits stay optional, so None is passed on as no value, while add_timestamp None
      // counts as false.
      r = handle_->start_peak_dump(path, add_timestamp.value_or(false), max_frames, max_peaks);
    }
    // RuntimeError is passed along with the error itself, so the exception can be a RuntimeError
    // and also carry the matching OSError for a file that cannot be created.
    if (!r) raise_error(r.error(), r.error().chain(), PyExc_RuntimeError);
  }

  void stop_peak_dump() {
    py::gil_scoped_release release;
    std::lock_guard lock(call_mutex_);
    handle_->stop_peak_dump();
  }

  bool is_peak_dumping() const { return handle_->is_peak_dumping(); }

 private:
  // A client that ended on its own while started (its stream socket failed) makes every
  // blocking call raise OSError with the cause, until stop() or a new start().
  void raise_if_failed() const {
    // Uses failure(), not last_error(): a failed start() also sets the latter, but only a client
    // that ended while started makes the blocking calls raise. The interpreter lock must be held.
    if (auto failed = handle_->failure()) {
      raise_os_error(fmt::format("the client stopped: {}", failed->chain()));
    }
  }

  // A wait that also ends when stop() is called from another thread, and when a running client
  // stops for another reason: its shutdown handler received a signal.
  SignalAwareWait signal_aware_wait(uint64_t stops) {
    // Remembered so that only a change from running to stopped ends the wait. Without it, a call
    // on a client that was not started would end at the first poll and be reported as a shutdown
    // signal.
    const bool was_running = handle_->is_running();
    // The counter value and the running state are captured by copy, the client by pointer, so the
    // returned wait must not outlive the client. The callback reads only C++ state and can run
    // without the interpreter lock.
    return SignalAwareWait([this, was_running, stops] {
      return stops_.load() != stops || (was_running && !handle_->is_running());
    });
  }

  // A wait cut short because the client ended: by its stream failing (OSError with the cause),
  // else by a signal (KeyboardInterrupt). One ended by stop() from another thread returns.
  void finish_wait(SignalAwareWait& wait, uint64_t stops) {
    wait.rethrow_if_interrupted();
    // With a count of 2 at the start of the wait, a stop() makes it 3 and the function returns
    // quietly. If the count is still 2 although the wait was stopped, the client ended by itself:
    // a recorded failure is raised first, and what remains is a signal.
    if (wait.stopped() && stops_.load() == stops) {
      raise_if_failed();
      // Sets the Python error first, then throws the pybind11 exception that carries it; both
      // steps need the interpreter lock.
      PyErr_SetString(PyExc_KeyboardInterrupt, "the client received a shutdown signal");
      throw py::error_already_set();
    }
  }

  // Set by both constructors before they return and reset only in the destructor, so the methods
  // use it without a null check.
  std::unique_ptr<HalvexClientHandle> handle_;
  // Serialises start, stop, SDL and calibration calls made from several Python threads; taken
  // with the interpreter lock released.
  std::mutex call_mutex_;
  // stop() calls so far; a blocking wait that sees the count change was ended by stop().
  std::atomic<uint64_t> stops_{0};
  bool owns_signals_ = false;  // started and counted in SignalDispositions
};

const char* const kConfigDoc =
    "Configuration of the Halvex LiDAR pipeline: the stream receiver, point processing, "
    "outlier filters, frame assembly, the SDL command channel and the client's role on the "
    "network.\n\n"
    "Build it from defaults and adjust it with the set_* methods, or read it from a JSON file "
    "with HalvexConfig.from_json(path). Setters do not validate; the configuration is validated "
    "as a whole when it is read from JSON and when a HalvexClient is created from it. repr() "
    "shows every section and key.";

const char* const kClientDoc =
    "Client of one Halvex sensor: receives its stream, turns it into OrvaneFrames, commands the "
    "sensor (SDL commands) and monitors it.\n\n"
    "Create it from a HalvexConfig (which is copied); nothing is received until start(). Take "
    "frames with try_receive_frame() (never blocks; frames you do not take fast enough are "
    "dropped, 4 are buffered). Change the sensor's state with send_sdl() and poll_sdl(), or "
    "send_sdl_blocking(). sensor_state() and time_sync_state() return snapshots.\n\n"
    "While it runs, the client catches SIGINT, SIGTERM, SIGHUP and SIGQUIT: is_running() turns "
    "false and wait_for_shutdown() returns. Blocking calls release the interpreter lock while "
    "they wait and raise KeyboardInterrupt on Ctrl+C.\n\n"
    "If the stream socket fails while the client runs, the client ends on its own: "
    "is_running() turns false, the cause is logged, last_error() returns it, and the blocking "
    "calls (wait_for_heartbeat, wait_for_shutdown, the calibration calls) raise OSError with it "
    "until stop() or start(). Frame subscriptions (try_receive_frame) stay across stop() and "
    "start().\n\n"
    "Releasing the last reference stops the client.";

const char* const kTransportDoc =
    "Where the sensor pushes its stream (written to the sensor by a primary client at start).\n\n"
    "Unicast (default): the sensor sends the stream only to the host that last sent it a "
    "command (reply-to-last-sender); delivery does not depend on multicast routing, so it "
    "arrives on the right connection even when the host has several network connections.\n"
    "Multicast: the sensor sends to the group receiver.multicast.group_addr, so several "
    "clients (observers included) can receive one sensor; the host's network must deliver "
    "that group to the connection used.";

using config::KeyKind;

// The setter set_<name>(v) and the property <name> of one configuration key. The property's
// setter is the method, except for optional numbers: their property reads None when unset and
// takes None to clear them.
template <KeyKind kind, typename Access>
void bind_config_key(py::class_<HalvexConfig>& cls, const config::KeyInfo& key, Access field) {
  // The names and texts built here are locals passed as C strings; pybind11 keeps its own copies,
  // so they may go when this function returns. The accessor field is different: the bound lambdas
  // capture it by value and call it for as long as the class exists.
  const std::string name(key.name);
  const std::string setter = "set_" + name;
  const std::string doc = config::key_doc(key);
  using Field = std::remove_cvref_t<decltype(field(std::declval<HalvexConfig&>()))>;
  // For keys where one function can serve both forms: set_<name>(v) and the assignment to the
  // property get the same setter and so treat a value alike.
  auto bind = [&](auto get, auto set) {
    cls.def(setter.c_str(), set, py::arg("v"), doc.c_str());
    const std::string property_doc = fmt::format("{} Read/write, like {}().", doc, setter);
    cls.def_property(name.c_str(), get, set, property_doc.c_str());
  };
  // These keys cannot go through bind, because the method takes a plain number while the property
  // also takes None.
  if constexpr (kind == KeyKind::Optional || kind == KeyKind::OptionalZeroClears) {
    cls.def(
        setter.c_str(),
        [field](HalvexConfig& c, float v) {
          // Zero clears the value only in the method, and only for OptionalZeroClears keys. There
          // set_<name>(0) leaves the key unset, while assigning 0 to the property stores 0; in the
          // property, None is what clears.
          if (kind == KeyKind::OptionalZeroClears && v == 0.0f) {
            field(c).reset();
          } else {
            field(c) = v;
          }
        },
        py::arg("v"), doc.c_str());
    const std::string property_doc = fmt::format(
        "{} Read/write: None when unset; assigning None clears it, a number sets it.", doc);
    cls.def_property(
        name.c_str(), [field](const HalvexConfig& c) { return field(c); },
        [field](HalvexConfig& c, std::optional<float> v) { field(c) = v; }, property_doc.c_str());
  } else if constexpr (kind == KeyKind::Negated) {
    // Python sees the opposite of the stored flag, in both directions: a stored true reads as
    // False, and writing True stores false. Changing only one of the two lambdas would break the
    // round trip.
    bind([field](const HalvexConfig& c) { return !field(c); },
         [field](HalvexConfig& c, bool v) { field(c) = !v; });
  } else if constexpr (kind == KeyKind::Path) {
    // The field holds text, so the property reads back as a str even when a path object was
    // assigned.
    bind([field](const HalvexConfig& c) { return field(c); },
         [field](HalvexConfig& c, const std::filesystem::path& v) { field(c) = v.string(); });
  } else if constexpr (kind == KeyKind::Transport) {
    // Wraps the C++ enum in EnumValue on reading and unwraps it on writing, so Python deals in
    // StreamTransport members instead of bare numbers.
    bind([field](const HalvexConfig& c) { return EnumValue<StreamTransport>{field(c)}; },
         [field](HalvexConfig& c, EnumValue<StreamTransport> v) { field(c) = v.value; });
  } else {
    // Remaining kinds use the field's own type. The setter takes it by value and moves it in,
    // which spares a second copy for strings and other larger values.
    bind([field](const HalvexConfig& c) { return field(c); },
         [field](HalvexConfig& c, Field v) { field(c) = std::move(v); });
  }
}

}  // namespace

// Lets code outside this file take part in the same count. Each started call needs one matching
// stopped call, both with the interpreter lock held; a missing one would keep Python's handlers
// from being restored.
void note_clients_started() { SignalDispositions::instance().client_started(); }
void note_clients_stopped() { SignalDispositions::instance().client_stopped(); }

// Registration runs in two passes: first the classes and enums are created, then their methods are
// added. pybind11 writes the type names into a signature when a method is defined, and a type not
// yet registered would show up there under its C++ name.
void init_client(py::module_& m) {
  py::class_<HalvexConfig> config(m, "HalvexConfig", kConfigDoc);
  py::class_<PyHalvexClient> cls(m, "HalvexClient", kClientDoc);
  declare_state_classes(m);
  // Has to precede the loop over the configuration keys, whose transport property mentions this
  // enum in its signature.
  declare_enum<StreamTransport>(m, "StreamTransport", kTransportDoc,
                                {{"Unicast", 0}, {"Multicast", 1}});
  define_state_classes(m);

  // HalvexConfig --------------------------------------------------------------------------------
  config.def(py::init<>(), "A configuration holding every default.");
  config.def_static(
      "from_json",
      [](const std::filesystem::path& path) {
        auto c = HalvexConfig::from_json(path);
        // ValueError is passed as the exception type to use, with the error itself alongside, so a
        // file that cannot be read can also carry its OSError details.
        if (!c) raise_error(c.error(), c.error().chain(), PyExc_ValueError);
        return *c;
      },
      py::arg("path"),
      "Read a configuration from a JSON file (path: str or os.PathLike); missing keys take "
      "their defaults. Raises ValueError when the file cannot be read or parsed (unknown or "
      "repeated keys included) or the configuration is invalid. When the file cannot be read, "
      "the ValueError is also the matching OSError (FileNotFoundError, PermissionError, ...) "
      "with errno and filename set.");
  config.def("__repr__", [](const HalvexConfig& c) { return config::debug_string(c); });

  // Every key of the configuration table: a setter set_<name>(v) and a read/write property
  // <name>, documented from the table.
  config::for_each_key([&config](const config::KeyInfo& key, auto field, auto kind) {
    // The kind arrives as an object whose type carries the value, which makes it usable as a
    // template argument. A key added to the table gets its setter and property here without
    // further code, as long as its kind fits one of the branches above.
    bind_config_key<decltype(kind)::value>(config, key, field);
  });

  // Copies, comparison and the JSON text.
  using C = HalvexConfig;
  config.def(
      "copy", [](const C& c) { return C(c); },
      "A copy of this configuration (changing one leaves the other as it is).");
  config.def(
      "__copy__", [](const C& c) { return C(c); }, "A copy (copy.copy).");
  // Python's memo dict is accepted because copy.deepcopy passes it, and ignored because the C++
  // copy is already complete.
  config.def(
      "__deepcopy__", [](const C& c, py::dict) { return C(c); }, py::arg("memo"),
      "A copy (copy.deepcopy); the configuration holds no shared parts.");
  config.def(
      "__eq__",
      [](const C& a, py::object b) -> py::object {
        // NotImplemented lets Python try the other operand and then fall back to identity, so
        // comparing a configuration with 5 gives False instead of a TypeError. The borrow adds the
        // reference that returning this shared object requires.
        if (!py::isinstance<C>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(a == b.cast<const C&>());
      },
      py::arg("other"), "True when every key of both configurations is equal.");
  config.attr("__hash__") = py::none();  // mutable: not hashable
  config.def(
      "to_json",
      [](const C& c) {
        auto text = c.to_json();
        // Text that cannot be produced raises instead of returning something from_json() could not
        // read back.
        if (!text) raise_value_error(text.error().chain());
        return *text;
      },
      "Every key as JSON text, which HalvexConfig.from_json reads back as an equal "
      "configuration (write it to a file first). Raises ValueError for a number JSON cannot "
      "hold (NaN, infinity).");

  // HalvexClient --------------------------------------------------------------------------------
  cls.def(py::init<const HalvexConfig&>(), py::arg("config"),
          "Create a client from a copy of `config`; it does not receive until start(). Raises "
          "OSError (\"Failed to create HalvexClient: ...\") when the configuration is invalid or "
          "the runtime cannot be created.");
  cls.def_static(
      "from_capture",
      [](const HalvexConfig& c, const std::filesystem::path& path, double rate, bool loop,
         bool restamp) {
        // The negated form also refuses NaN, which would pass a test for rate < 0. The check comes
        // before the client is built, so a bad rate raises ValueError without the file being
        // opened.
        if (!(rate >= 0)) raise_value_error("rate must be 0 (as fast as possible) or more");
        return std::make_unique<PyHalvexClient>(
            c, path, pipeline::ReplayOptions{.rate = rate, .loop = loop, .restamp = restamp});
      },
      py::arg("config"), py::arg("path"), py::arg("rate") = 1.0, py::arg("loop") = false,
      py::arg("restamp") = false,
      "A client whose stream comes from a capture (pcapng or pcap, such as `orvane capture` "
      "writes) instead of a sensor: start() replays it through the same receiver handling and "
      "pipeline, as an observer. `rate` 1 replays at the capture's pace (0: as fast as "
      "possible), `loop` starts over at the end, `restamp` stamps frames with the host clock. "
      "Iteration and receive_frame() end once the capture has ended and its last frame was "
      "taken. Raises OSError when the file cannot be opened or is not a capture.");
  cls.def("source_finished", &PyHalvexClient::source_finished,
          "True once a client made by from_capture() has replayed its capture to the end.");
  cls.def("start", &PyHalvexClient::start,
          "Start receiving (and, unless observer-only, commanding the sensor). Raises OSError "
          "(\"Failed to start HalvexClient: ...\"), for example when already running. After a "
          "shutdown signal (Ctrl+C) stopped the client, start() starts it again.");
  cls.def("stop", &PyHalvexClient::stop,
          "Stop the client. Safe to call several times, and from another thread: a "
          "send_sdl_blocking() waiting there returns at once (SdlStatus.Pending), a "
          "receive_frame() returns None and iteration ends. start() may be called again.");
  cls.def("try_receive_frame", &PyHalvexClient::try_receive_frame,
          "The next OrvaneFrame, or None when none is waiting (also before start(): frames "
          "flow once the client runs). Never blocks.");
  cls.def("ego_motion", &PyHalvexClient::ego_motion,
          "The EgoMotion of the last frame taken (try_receive_frame, receive_frame, iteration): "
          "the sensor's velocity over ground from that frame's Doppler, with each point's "
          "velocity over ground and motion label; None before the first frame or with "
          "motion_enabled off. Computed as each frame is taken.");
  cls.def("set_angular_velocity", &PyHalvexClient::set_angular_velocity, py::arg("rate"),
          "The angular velocity (wx, wy, wz) in rad/s, sensor frame (e.g. from an IMU), used "
          "for every frame taken from now on; None clears it. ValueError when not finite.");
  cls.def("last_error", &PyHalvexClient::last_error,
          "Why the client last failed, as text: the error that ended it while running (a "
          "stream socket failure), else that of the latest failed start(); None when there is "
          "none.");
  define_frame_iterator<PyHalvexClient>(
      cls,
      "An iterator over the frames as they arrive: `for frame in client.frames(timeout=1.0):`. "
      "Each step waits as receive_frame(timeout) does; the iteration ends when that returns "
      "None: the client stopped (stop(), Ctrl+C) or no frame came within `timeout` seconds "
      "(None: no limit).",
      "`for frame in client:` iterates over the frames until the client stops (frames() "
      "without a timeout).");
  cls.def("receive_frame", &PyHalvexClient::receive_frame, py::arg("timeout") = py::none(),
          "Wait for the next OrvaneFrame and return it (at once when one is waiting). Returns "
          "None when `timeout` seconds pass without a frame (None: no limit), and at once when "
          "the client is not running or stops while waiting (stop(), or Ctrl+C and the other "
          "shutdown signals the client catches; is_running() tells). The interpreter lock is "
          "released while waiting, so other Python threads run.");
  cls.def(
      "__enter__",
      [](py::object self) {
        // self is taken as a Python object, so the with statement gets back the very object it was
        // given and its reference keeps the client alive.
        auto& client = self.cast<PyHalvexClient&>();
        // A running client is left alone, because start() on it would raise.
        if (!client.is_running()) client.start();
        return self;
      },
      "`with HalvexClient(config) as client:` starts the client (unless it runs already) and "
      "stops it when the block ends.");
  cls.def(
      "__exit__",
      [](PyHalvexClient& client, py::object, py::object, py::object) {
        // Stops the client even when it was already running before the with block. A client
        // already stopped inside the block is fine here too, since stop() may be repeated.
        client.stop();
        return false;
      },
      py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
      "Stops the client; returns False, so an exception from the block propagates.");
  cls.def("__repr__", &PyHalvexClient::repr,
          "The client's state: running, the sensor's command address, the stream's bind "
          "address, frames received and dropped (taken too slowly) since start, datagrams "
          "lost on the network.");

  cls.def("sensor_state", &PyHalvexClient::sensor_state,
          "SensorState snapshot of the latest heartbeat.");
  cls.def("time_sync_state", &PyHalvexClient::time_sync_state,
          "TimeSyncState snapshot; quality Unsynced until the first measurement or without time "
          "sync (observer-only or stopped).");
  cls.def("is_running", &PyHalvexClient::is_running,
          "True while the client runs and no shutdown signal has arrived.");
  cls.def("wait_for_shutdown", &PyHalvexClient::wait_for_shutdown,
          "Block, checking every 100 ms, until the client stops running (a shutdown signal or "
          "stop() from another thread). Raises OSError with the cause when the client ended "
          "because its stream socket failed.");
  cls.def("send_sdl", &PyHalvexClient::send_sdl, py::arg("cmd"),
          "Send an SDL command without waiting. Pending: sent, awaiting confirmation (advance it "
          "with poll_sdl()); SendFailed: the UDP send failed; PreviousCommandPending: a command "
          "is already in flight; any other status: rejected before sending. A PointCloud "
          "request runs as two steps (settings applied in Idle, then PointCloud).");
  cls.def("poll_sdl", &PyHalvexClient::poll_sdl,
          "Idle when nothing is in flight, Pending while waiting, else the final SdlStatus.");
  cls.def("send_sdl_blocking", &PyHalvexClient::send_sdl_blocking, py::arg("cmd"),
          "Send an SDL command and poll every 10 ms until its status is final; Applied on "
          "success. The SDL timeout applies per command, so a PointCloud request can take up to "
          "about twice the timeout. Raises KeyboardInterrupt on Ctrl+C. stop() from another "
          "thread ends the wait at once and it returns Pending: the command was sent, its "
          "outcome is unknown. Why a command failed is logged (see SdlStatus; call "
          "init_orvane_logging() once to see the log).");
  cls.def("wait_for_heartbeat", &PyHalvexClient::wait_for_heartbeat,
          "Block until a heartbeat has arrived. Raises RuntimeError when none arrives within "
          "10 s or stop() is called from another thread, KeyboardInterrupt on Ctrl+C.");
  cls.def(
      "ensure_idle_for_calibration",
      [](PyHalvexClient& c) {
        // The handle's method already returns a Result<void>, so it can be passed through as the
        // job without converting anything.
        c.run_calibration([](HalvexClientHandle& h) { return h.ensure_idle_for_calibration(); });
      },
      "Drive the sensor to Idle and wait for it. Raises RuntimeError on failure.");
  cls.def(
      "apply_default_background_noise",
      [](PyHalvexClient& c) {
        // The return type is spelled out because the error and success branches return different
        // types. Only success or failure is passed on; a value in the successful result is
        // dropped.
        c.run_calibration([](HalvexClientHandle& h) -> Result<void> {
          auto r = h.apply_default_background_noise();
          if (!r) return fail(std::move(r.error()));
          return {};
        });
      },
      "Write the library's factory background-noise masks for the sensor's model to the "
      "sensor; blocks until done. These masks are modelled, not measured on sensors: a "
      "starting point (a warning says so). Follow with refine_background_noise(), with the "
      "sensor's window covered, to measure the sensor's own. Raises RuntimeError with the "
      "error chain on failure.");
  cls.def(
      "refine_background_noise",
      [](PyHalvexClient& c, std::optional<uint32_t> iterations) {
        // iterations is captured by value and passed on unchanged, so the choice of a default for
        // None is left to the handle.
        c.run_calibration([iterations](HalvexClientHandle& h) -> Result<void> {
          auto r = h.refine_background_noise(iterations);
          if (!r) return fail(std::move(r.error()));
          return {};
        });
      },
      py::arg("iterations") = py::none(),
      "Refine the background-noise masks from measurements (roughly 10-20 s; cycles the sensor "
      "between Idle and PointCloud and returns it to Idle). `iterations` None selects the "
      "default. Raises RuntimeError with the error chain on failure.");
  cls.def("start_peak_dump", &PyHalvexClient::start_peak_dump, py::arg("path"),
          py::arg("max_frames") = py::none(), py::arg("max_peaks") = py::none(),
          py::arg("add_timestamp") = py::none(),
          "Start writing every raw peak to a CSV file (path: str or os.PathLike) on a writer "
          "thread; returns at once. The first of max_frames (whole frames) or max_peaks (rows) "
          "reached ends the dump; with neither it runs until stop_peak_dump(). add_timestamp "
          "inserts a time stamp into the file name. Raises RuntimeError when the client is not "
          "running or a dump is already in progress; when the file cannot be created the "
          "RuntimeError is also the matching OSError (FileExistsError, PermissionError, ...) "
          "with errno and filename set. An existing file is never overwritten.");
  cls.def("stop_peak_dump", &PyHalvexClient::stop_peak_dump,
          "Ask the dump to stop; the file ends on a whole frame.");
  cls.def("is_peak_dumping", &PyHalvexClient::is_peak_dumping, "True while a dump runs.");
}

}  // namespace orvane::python
