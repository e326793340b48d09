// Shared pieces of the Python bindings: the registration functions of each family, the frame
// object every family hands out, exception helpers, enumeration classes and waiting without the
// interpreter lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "config/halvex_config.h"
#include "frame/frame.h"
#include "support/error.h"

namespace orvane::protocol {
enum class SdlState : uint8_t;
enum class SdlRampLength : uint8_t;
enum class DspFrameStartToggle : uint8_t;
}  // namespace orvane::protocol
namespace orvane::sensor {
enum class SdlStatus : uint8_t;
enum class SyncQuality : uint8_t;
}  // namespace orvane::sensor
namespace orvane::config {
enum class StreamTransport : uint8_t;
}  // namespace orvane::config
namespace orvane::recording {
enum class RecordOutcome : uint8_t;
}  // namespace orvane::recording
namespace orvane::motion {
enum class EgoMotionStatus : uint8_t;
struct MotionResult;
}  // namespace orvane::motion

namespace orvane::python {

namespace py = pybind11;

// The Python OrvaneFrame: an immutable frame. Frames from the sensor client are already
// immutable and shared (every subscriber sees the same object), so they are held without a
// copy; every other source hands over a frame of its own.
struct PyFrame {
  std::shared_ptr<const frame::OrvaneFrameWrapper> frame;

  PyFrame() : frame(std::make_shared<const frame::OrvaneFrameWrapper>()) {}
  explicit PyFrame(std::shared_ptr<const frame::OrvaneFrameWrapper> f) : frame(std::move(f)) {}
  explicit PyFrame(frame::OrvaneFrameWrapper f)
      : frame(std::make_shared<const frame::OrvaneFrameWrapper>(std::move(f))) {}
};

// Raise the Python exception with `message` (from C++, through pybind11's error_already_set).
[[noreturn]] void raise_os_error(const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);

// Raises `message` for `error` as an OSError. When the error comes from a system call (it
// carries an errno), the exception is the matching subclass (FileNotFoundError,
// FileExistsError, PermissionError, ...) with errno, strerror (`message`) and, for a file,
// filename set;
// `also`, when given, is a second base of that exception, for calls whose documented failure
// class is another one (ValueError, RuntimeError). Without an errno: OSError, or `also` when
// given.
[[noreturn]] void raise_error(const Error& error, const std::string& message,
                              PyObject* also = nullptr);

// A timeout argument in seconds (None: no limit) as milliseconds, rounded up; ValueError for a
// negative or NaN value.
std::chrono::milliseconds timeout_ms(std::optional<double> seconds);

// Sleeps `duration` with the interpreter lock released, waking every 50 ms to let Python handle
// signals; a pending KeyboardInterrupt (or any exception a signal handler raises) is thrown.
void interruptible_sleep(std::chrono::nanoseconds duration);

// Runs a blocking core call with the interpreter lock released. The call receives a
// keep_waiting callback that takes the lock back briefly, runs Python's signal handlers and
// answers false once one of them raised (Ctrl+C: KeyboardInterrupt) or `stop_waiting` holds.
// After the call the raised exception, if any, is thrown; otherwise the call's result returns.
class SignalAwareWait {
 public:
  explicit SignalAwareWait(std::function<bool()> stop_waiting = {})
      : stop_waiting_(std::move(stop_waiting)) {}

  // Called by the core between polls, without the interpreter lock.
  bool keep_waiting();
  // Throws the exception a signal handler raised during the wait, if any.
  void rethrow_if_interrupted();
  bool stopped() const { return stopped_; }

 private:
  std::function<bool()> stop_waiting_;
  std::optional<py::error_already_set> error_;
  bool stopped_ = false;
};

// While any client runs, its shutdown handler owns SIGINT, SIGTERM, SIGHUP and SIGQUIT; Python's
// own dispositions are saved when the first starts and put back when the last stops. Every
// binding that starts clients says so (client.cpp keeps the count). Interpreter lock held.
void note_clients_started();
void note_clients_stopped();

// Enumeration classes are Python enumerations (enum.Enum): iteration, __members__, lookup by
// name (SdlState["Idle"]) and by value (SdlState(6), a ValueError naming the class otherwise),
// members that cannot be reassigned. On top: int() and hash() give the value, repr()
// "Class.Name", == and != compare with a member of the same class or an integer. Ordering raises
// TypeError "invalid comparison operator" unless the enumeration is ordered, in which case all
// six comparisons work by value. In C++ a member travels as EnumValue<E>.
template <typename E>
struct EnumValue {
  E value;
};

struct EnumMember {
  const char* name;
  int value;
  const char* doc = nullptr;  // the member's __doc__, also collected into the class docstring
};

namespace detail {
// The class made for E by declare_enum (a reference that lives as long as the process).
template <typename E>
inline PyObject* enum_class = nullptr;
// `cls`(value): the member.
py::object enum_member(PyObject* cls, int value);
py::object make_enum(py::module_& m, const char* name, std::string_view doc,
                     std::initializer_list<EnumMember> members, bool ordered);
}  // namespace detail

// Creates the enumeration class `name`, adds it to the module and returns it.
template <typename E>
py::object declare_enum(py::module_& m, const char* name, std::string_view doc,
                        std::initializer_list<EnumMember> members, bool ordered = false) {
  py::object cls = detail::make_enum(m, name, doc, members, ordered);
  detail::enum_class<E> = cls.inc_ref().ptr();
  return cls;
}

// The Python name of each enumeration, for signatures in docstrings.
template <typename E>
struct EnumName;
#define ORVANE_PY_ENUM_NAME(E, text)                                         \
  template <>                                                                \
  struct EnumName<E> {                                                       \
    static constexpr auto name = py::detail::const_name("orvane_api." text); \
  }
ORVANE_PY_ENUM_NAME(protocol::SdlState, "SdlState");
ORVANE_PY_ENUM_NAME(protocol::SdlRampLength, "SdlRampLength");
ORVANE_PY_ENUM_NAME(protocol::DspFrameStartToggle, "DspFrameStartToggle");
ORVANE_PY_ENUM_NAME(sensor::SdlStatus, "SdlStatus");
ORVANE_PY_ENUM_NAME(sensor::SyncQuality, "SyncQuality");
ORVANE_PY_ENUM_NAME(config::StreamTransport, "StreamTransport");
ORVANE_PY_ENUM_NAME(recording::RecordOutcome, "RecordStatus");
ORVANE_PY_ENUM_NAME(motion::EgoMotionStatus, "EgoMotionStatus");
#undef ORVANE_PY_ENUM_NAME

// The iterator that a client's frames(timeout) and iter(client) return: each step is
// client.receive_frame(timeout), and the iteration ends when that returns None (the client
// stopped, or no frame came within the timeout). It keeps the client alive.
template <typename Client>
struct FrameIterator {
  py::object client;
  std::optional<double> timeout;
};

// Registers FrameIterator<Client> as the nested class <Client>.FrameIterator, and the client's
// frames(timeout) and __iter__ that return it, with their docstrings (what ends the iteration
// differs between clients).
template <typename Client>
void define_frame_iterator(py::class_<Client>& cls, const char* frames_doc, const char* iter_doc) {
  py::class_<FrameIterator<Client>> it(
      cls, "FrameIterator",
      "Iterator over a client's frames as they arrive (client.frames(timeout), iter(client)). "
      "Each step waits as receive_frame(timeout) does; the iteration ends when the client "
      "stops or no frame comes within the timeout.");
  it.def(
      "__iter__", [](py::object self) { return self; }, "The iterator itself.");
  it.def(
      "__next__",
      [](FrameIterator<Client>& i) -> PyFrame {
        auto f = i.client.template cast<Client&>().receive_frame(i.timeout);
        if (!f) throw py::stop_iteration();
        return std::move(*f);
      },
      "The next OrvaneFrame, waiting for it; StopIteration once the client stopped or the "
      "timeout passed without a frame.");
  it.def_property_readonly(
      "timeout", [](const FrameIterator<Client>& i) { return i.timeout; },
      "Seconds each step waits at most for a frame (None: no limit).");
  it.def("__repr__", [](const FrameIterator<Client>& i) {
    return "<frames of " + std::string(py::repr(i.client)) +
           ", timeout=" + std::string(py::repr(py::cast(i.timeout))) + ">";
  });
  cls.def(
      "frames",
      [](py::object self, std::optional<double> timeout) {
        timeout_ms(timeout);  // refuses a bad value here, not at the first step
        return FrameIterator<Client>{std::move(self), timeout};
      },
      py::arg("timeout") = py::none(), frames_doc);
  cls.def(
      "__iter__",
      [](py::object self) {
        return FrameIterator<Client>{std::move(self), std::nullopt};
      },
      iter_doc);
}

// Registration, one function per family; module.cpp calls them in the module's order.
void declare_frame(py::module_& m);           // OrvaneFrame
void define_frame_functions(py::module_& m);  // create_default_frame, create_test_frame
void init_playback(py::module_& m);           // OrvanePlayback
void init_points(py::module_& m);             // OrvaneClient
void init_client(py::module_& m);             // HalvexConfig, HalvexClient, state classes, ...
void init_recorder(py::module_& m);           // OrvaneRecorder, RecordStatus
void init_capture(py::module_& m);            // replay, CaptureReplay
void init_export(py::module_& m);             // export_las, export_mcap
void init_fleet(py::module_& m);              // Fleet, MergedFrame, points_in_parent
void init_logging(py::module_& m);            // init_orvane_logging
void init_version(py::module_& m);            // __version__
void init_motion(py::module_& m);             // EgoMotion, EgoMotionStatus, estimate_ego_motion

// An EgoMotion object holding a copy of `result` (motion.cpp).
py::object make_ego_motion(uint32_t frame_index, const motion::MotionResult& result);
// An angular velocity argument (rad/s, three values or None), ValueError when not finite.
std::optional<std::array<double, 3>> angular_velocity_argument(
    const std::optional<std::array<double, 3>>& rate);

// orvane_api.export_mcap's keyword arguments (export.cpp), shared with OrvanePlayback.export_mcap.
struct McapExportArguments {
  std::string ns = "/orvane";
  std::optional<std::string> frame_id;
  std::optional<config::HalvexConfig> config;
  bool valid_only = false;
  bool motion_fields = false;
  uint64_t first_frame = 0;
  std::optional<uint64_t> end_frame;
  bool force = false;
};
// Writes the MCAP file `out` from the recording or capture `path`; returns its path.
std::string export_mcap(const std::filesystem::path& path, const std::filesystem::path& out,
                        const McapExportArguments& arguments);

// The state and SDL classes (state.cpp), declared by init_client in the client family's order.
void declare_state_classes(py::module_& m);
void define_state_classes(py::module_& m);

}  // namespace orvane::python

// Converts EnumValue<E> to and from the members of E's Python enumeration. Only members of that
// class convert (an integer does not: TypeError from the binding layer).
namespace pybind11::detail {
template <typename E>
struct type_caster<orvane::python::EnumValue<E>> {
  PYBIND11_TYPE_CASTER(orvane::python::EnumValue<E>, orvane::python::EnumName<E>::name);

  bool load(handle src, bool) {
    PyObject* cls = orvane::python::detail::enum_class<E>;
    if (cls == nullptr || PyObject_IsInstance(src.ptr(), cls) != 1) {
      PyErr_Clear();
      return false;
    }
    value.value = static_cast<E>(src.attr("_value_").template cast<int>());
    return true;
  }

  static handle cast(const orvane::python::EnumValue<E>& v, return_value_policy, handle) {
    return orvane::python::detail::enum_member(orvane::python::detail::enum_class<E>,
                                               static_cast<int>(v.value))
        .release();
  }
};
}  // namespace pybind11::detail
