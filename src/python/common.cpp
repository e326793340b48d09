#include "python/common.h"

#include <limits>
#include <thread>

#include <fmt/format.h>

namespace orvane::python {

namespace {
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}
}  // namespace

void raise_os_error(const std::string& message) { raise(PyExc_OSError, message); }
void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
void raise_runtime_error(const std::string& message) { raise(PyExc_RuntimeError, message); }

void interruptible_sleep(std::chrono::nanoseconds duration) {
  constexpr std::chrono::milliseconds kSlice{50};
  const auto until = std::chrono::steady_clock::now() + duration;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    {
      py::gil_scoped_release release;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - now, kSlice));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

bool SignalAwareWait::keep_waiting() {
  if (stopped_) return false;
  py::gil_scoped_acquire acquire;
  if (PyErr_CheckSignals() != 0) {
    error_.emplace();  // takes the pending exception
    stopped_ = true;
    return false;
  }
  if (stop_waiting_ && stop_waiting_()) {
    stopped_ = true;
    return false;
  }
  return true;
}

void SignalAwareWait::rethrow_if_interrupted() {
  if (error_) {
    py::error_already_set e = std::move(*error_);
    error_.reset();
    throw e;
  }
}

namespace detail {

std::string enum_doc(std::string_view class_doc, std::initializer_list<EnumMember> members) {
  std::string doc(class_doc);
  bool documented = false;
  for (const EnumMember& m : members) documented = documented || m.doc != nullptr;
  doc += documented ? "\n\nMembers:\n" : "\n\nMembers: ";
  bool first = true;
  for (const EnumMember& m : members) {
    if (documented) {
      doc += fmt::format("\n  {} ({}){}{}", m.name, m.value, m.doc != nullptr ? ": " : "",
                         m.doc != nullptr ? m.doc : "");
    } else {
      doc += fmt::format("{}{} ({})", first ? "" : ", ", m.name, m.value);
    }
    first = false;
  }
  return doc;
}

std::optional<std::int64_t> enum_operand(py::handle self_type, py::handle other) {
  if (py::type::handle_of(other).is(self_type)) {
    return py::int_(other.attr("value")).cast<std::int64_t>();
  }
  // Plain integers (not booleans, which are integers too but never mean a member).
  if (PyLong_Check(other.ptr()) && !PyBool_Check(other.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(other.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

void invalid_comparison() {
  PyErr_SetString(PyExc_TypeError, "invalid comparison operator");
  throw py::error_already_set();
}

void not_a_member(int value) {
  raise_value_error(fmt::format("{} is not a valid value of this enumeration", value));
}

}  // namespace detail

}  // namespace orvane::python
