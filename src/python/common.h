// Shared pieces of the Python bindings: the registration functions of each family, the frame
// object every family hands out, exception helpers, enumeration classes and waiting without the
// interpreter lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "frame/frame.h"
#include "support/error.h"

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

// Enumeration classes: one class attribute per value, int() and hash() give the value, repr()
// "Class.Name", == and != compare with a member of the same class or an integer. Ordering raises
// TypeError "invalid comparison operator" unless the enumeration is ordered, in which case all
// six comparisons work by value.
template <typename E>
struct EnumValue {
  E value;
};

struct EnumMember {
  const char* name;
  int value;
  const char* doc = nullptr;  // collected into the class docstring
};

namespace detail {
std::string enum_doc(std::string_view class_doc, std::initializer_list<EnumMember> members);
std::optional<std::int64_t> enum_operand(py::handle self_type, py::handle other);
[[noreturn]] void invalid_comparison();
[[noreturn]] void not_a_member(int value);
}  // namespace detail

template <typename E>
py::class_<EnumValue<E>> declare_enum(py::module_& m, const char* name, std::string_view doc,
                                      std::initializer_list<EnumMember> members) {
  // The docstring must outlive the class; pybind11 copies it.
  const std::string full_doc = detail::enum_doc(doc, members);
  py::class_<EnumValue<E>> cls(m, name, full_doc.c_str());
  for (const EnumMember& member : members) {
    cls.attr(member.name) = EnumValue<E>{static_cast<E>(member.value)};
  }
  return cls;
}

// `names` maps a value to its name ("" for a value that is not a member).
template <typename E, typename NameFn>
void define_enum(py::class_<EnumValue<E>>& cls, NameFn names, bool ordered) {
  const std::string class_name = py::str(cls.attr("__name__"));
  cls.def(py::init([names](int v) {
            const auto e = static_cast<E>(v);
            if (v < 0 || v > 255 || names(e).empty()) {
              detail::not_a_member(v);
            }
            return EnumValue<E>{e};
          }),
          py::arg("value"), "The member with this numeric value; ValueError for any other.");
  cls.def("__int__", [](const EnumValue<E>& e) { return static_cast<int>(e.value); });
  cls.def("__index__", [](const EnumValue<E>& e) { return static_cast<int>(e.value); });
  cls.def("__hash__", [](const EnumValue<E>& e) { return static_cast<int>(e.value); });
  cls.def_property_readonly(
      "name", [names](const EnumValue<E>& e) { return std::string(names(e.value)); },
      "The member's name.");
  cls.def_property_readonly(
      "value", [](const EnumValue<E>& e) { return static_cast<int>(e.value); },
      "The member's numeric value.");
  cls.def("__repr__", [class_name, names](const EnumValue<E>& e) {
    return class_name + "." + std::string(names(e.value));
  });
  auto compare = [](py::object self, py::object other, auto op) -> py::object {
    auto rhs = detail::enum_operand(py::type::handle_of(self), other);
    if (!rhs) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(op(static_cast<std::int64_t>(self.cast<EnumValue<E>&>().value), *rhs));
  };
  cls.def("__eq__", [compare](py::object s, py::object o) {
    return compare(s, o, [](std::int64_t a, std::int64_t b) { return a == b; });
  });
  cls.def("__ne__", [compare](py::object s, py::object o) {
    return compare(s, o, [](std::int64_t a, std::int64_t b) { return a != b; });
  });
  if (ordered) {
    cls.def("__lt__", [compare](py::object s, py::object o) {
      return compare(s, o, [](std::int64_t a, std::int64_t b) { return a < b; });
    });
    cls.def("__le__", [compare](py::object s, py::object o) {
      return compare(s, o, [](std::int64_t a, std::int64_t b) { return a <= b; });
    });
    cls.def("__gt__", [compare](py::object s, py::object o) {
      return compare(s, o, [](std::int64_t a, std::int64_t b) { return a > b; });
    });
    cls.def("__ge__", [compare](py::object s, py::object o) {
      return compare(s, o, [](std::int64_t a, std::int64_t b) { return a >= b; });
    });
  } else {
    for (const char* op : {"__lt__", "__le__", "__gt__", "__ge__"}) {
      cls.def(op, [](py::object, py::object) { detail::invalid_comparison(); });
    }
  }
}

// Registration, one function per family; module.cpp calls them in the module's order.
void declare_frame(py::module_& m);           // OrvaneFrame
void define_frame_functions(py::module_& m);  // create_default_frame, create_test_frame
void init_playback(py::module_& m);           // OrvanePlayback
void init_points(py::module_& m);             // OrvaneClient
void init_client(py::module_& m);             // HalvexConfig, HalvexClient, state classes, ...
void init_recorder(py::module_& m);           // OrvaneRecorder, RecordStatus
void init_logging(py::module_& m);            // init_orvane_logging

// The state and SDL classes (state.cpp), declared by init_client in the client family's order.
void declare_state_classes(py::module_& m);
void define_state_classes(py::module_& m);

}  // namespace orvane::python
