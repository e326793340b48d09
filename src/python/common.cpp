/*
 * Turns native failures, waits and enumerations into their Python counterparts. A failure becomes
 * a pending Python exception that is then thrown as py::error_already_set; an Error with an OS
 * code first gets its class picked, and possibly merged with a second one. Waits release the
 * interpreter lock or run without it, and poll for signals so that Ctrl-C still works.
 * Enumerations are built by calling Python base classes compiled once from embedded source. The
 * class caches are plain statics guarded only by the interpreter lock, so callers must hold it.
 */
#include "python/common.h"

#include <cmath>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <pybind11/eval.h>

namespace orvane::python {

namespace {
// The Python error must be set before the throw, because error_already_set's constructor takes
// over whatever exception is pending.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}
}  // namespace

void raise_os_error(const std::string& message) { raise(PyExc_OSError, message); }
void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
void raise_runtime_error(const std::string& message) { raise(PyExc_RuntimeError, message); }

namespace {
// The OSError subclass for `err` (FileNotFoundError for ENOENT, ...): OSError's constructor
// picks it.
py::object os_error_class(int err) {
  // OSError maps the code to a subclass only when given at least two arguments, hence the empty
  // strings. An unmapped code yields OSError itself.
  return py::type::of(py::reinterpret_borrow<py::object>(PyExc_OSError)(err, "", ""));
}

// A class deriving from both `os_class` and `also`, named like `os_class`, made once per pair.
py::object combined_class(const py::object& os_class, PyObject* also) {
  // The raw pointers stay valid as keys: each made class is kept forever and holds references to
  // both its bases.
  static std::map<std::pair<PyObject*, PyObject*>, PyObject*> made;
  auto key = std::make_pair(os_class.ptr(), also);
  if (auto it = made.find(key); it != made.end()) {
    return py::reinterpret_borrow<py::object>(it->second);
  }
  const std::string os_name = py::str(os_class.attr("__name__"));
  const std::string also_name = py::str(py::handle(also).attr("__name__"));
  py::dict body;
  body["__module__"] = "orvane_api";
  body["__doc__"] = fmt::format(
      "A {} that is also a {}, the exception class this call "
      "documents for its failures.",
      os_name, also_name);
  // Calls type(name, bases, dict). os_class comes first, so its constructor and attributes take
  // precedence over those of `also`.
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      os_name, py::make_tuple(os_class, py::handle(also)), body);
  // The extra reference belongs to the map and is never dropped.
  made.emplace(key, cls.inc_ref().ptr());
  return cls;
}
}  // namespace

void raise_error(const Error& error, const std::string& message, PyObject* also) {
  // Code 0 means there is no OS error to map, so only the message is passed and errno stays None.
  if (error.os_code() == 0) raise(also != nullptr ? also : PyExc_OSError, message);
  py::object cls = os_error_class(error.os_code());
  if (also != nullptr) cls = combined_class(cls, also);
  // The third argument sets the exception's filename, so it is passed only when there is a path.
  py::object e = error.os_path().empty() ? cls(error.os_code(), message)
                                         : cls(error.os_code(), message, error.os_path());
  PyErr_SetObject(cls.ptr(), e.ptr());
  throw py::error_already_set();
}

std::chrono::milliseconds timeout_ms(std::optional<double> seconds) {
  if (!seconds) return std::chrono::milliseconds::max();
  // Written as a negation so that NaN, which fails every comparison, is rejected along with
  // negative numbers.
  if (!(*seconds >= 0.0)) {
    raise_value_error(
        fmt::format("timeout must be None or a number of seconds >= 0, got {}", *seconds));
  }
  // Beyond about 292 million years: no limit.
  if (*seconds >= 9.0e15) return std::chrono::milliseconds::max();
  // Rounds up so that a tiny positive timeout does not become a zero one: 0.0001 s gives 0.1, then
  // 1 ms. The limit above keeps the product at or below 9.0e18, within int64_t.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(*seconds * 1000.0)));
}

// Sleeps in slices, checking signals after each: 120 ms runs as about 50, 50 and 20. A zero or
// negative duration returns at once, without a signal check.
void interruptible_sleep(std::chrono::nanoseconds duration) {
  constexpr std::chrono::milliseconds kSlice{50};
  const auto until = std::chrono::steady_clock::now() + duration;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    {
      // The inner scope ends before PyErr_CheckSignals, which needs the lock back.
      py::gil_scoped_release release;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - now, kSlice));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// Once this has returned false it keeps doing so, without taking the lock again. An exception from
// a signal handler is stored rather than thrown through the waiting code; rethrow_if_interrupted
// raises it later.
bool SignalAwareWait::keep_waiting() {
  if (stopped_) return false;
  py::gil_scoped_acquire acquire;
  if (PyErr_CheckSignals() != 0) {
    error_.emplace();  // takes the pending exception
    stopped_ = true;
    return false;
  }
  // A stop requested here leaves error_ empty, so the later rethrow does nothing.
  if (stop_waiting_ && stop_waiting_()) {
    stopped_ = true;
    return false;
  }
  return true;
}

void SignalAwareWait::rethrow_if_interrupted() {
  if (error_) {
    // Moved out and cleared first, so the exception is delivered once and a second call is a
    // no-op.
    py::error_already_set e = std::move(*error_);
    error_.reset();
    throw e;
  }
}

namespace detail {

namespace {

// The bases of every enumeration class. Written in Python: enum.Enum's metaclass builds the
// classes (iteration, __members__, name lookup, immutable members); these add the integer
// behaviour and the text forms.
constexpr const char* kEnumBases = R"(
import enum


def _operand(self, other):
    if type(other) is type(self):
        return other._value_
    if isinstance(other, int) and not isinstance(other, bool):
        return other
    return None


class _OrvaneEnum(enum.Enum):
    """An enumeration whose members compare equal to their integer values; int() and hash()
    give the value. Members cannot be ordered."""

    def __int__(self):
        return self._value_

    def __index__(self):
        return self._value_

    def __hash__(self):
        return hash(self._value_)

    def __repr__(self):
        return f"{type(self).__name__}.{self._name_}"

    def __eq__(self, other):
        o = _operand(self, other)
        return NotImplemented if o is None else self._value_ == o

    def __ne__(self, other):
        o = _operand(self, other)
        return NotImplemented if o is None else self._value_ != o

    def __lt__(self, other):
        raise TypeError("invalid comparison operator")

    __le__ = __gt__ = __ge__ = __lt__


class _OrderedOrvaneEnum(_OrvaneEnum):
    """An enumeration ordered by value: all six comparisons work, with members of the same
    class and with integers."""

    def __lt__(self, other):
        o = _operand(self, other)
        return NotImplemented if o is None else self._value_ < o

    def __le__(self, other):
        o = _operand(self, other)
        return NotImplemented if o is None else self._value_ <= o

    def __gt__(self, other):
        o = _operand(self, other)
        return NotImplemented if o is None else self._value_ > o

    def __ge__(self, other):
        o = _operand(self, other)
        return NotImplemented if o is None else self._value_ >= o
)";

std::string enum_doc(std::string_view class_doc, std::initializer_list<EnumMember> members) {
  std::string doc(class_doc);
  bool documented = false;
  // One documented member switches the whole list to one line per member; otherwise it reads like
  // "Members: A (0), B (1)".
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

// The two bases, made once (with the interpreter lock held) and kept for the process.
py::handle enum_base(bool ordered) {
  static PyObject* plain = nullptr;
  static PyObject* sorted = nullptr;
  // Testing `plain` covers both, as they are set together; if the script throws, both stay null
  // and the next call tries again.
  if (plain == nullptr) {
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    // The class statements copy this into each class's __module__.
    scope["__name__"] = "orvane_api";
    py::exec(kEnumBases, scope);
    plain = py::object(scope["_OrvaneEnum"]).release().ptr();
    sorted = py::object(scope["_OrderedOrvaneEnum"]).release().ptr();
  }
  return ordered ? sorted : plain;
}

}  // namespace

// Calling an enum class looks the member up by value, returning the existing object; an unknown
// value raises ValueError.
py::object enum_member(PyObject* cls, int value) {
  return py::reinterpret_borrow<py::object>(cls)(value);
}

py::object make_enum(py::module_& m, const char* name, std::string_view doc,
                     std::initializer_list<EnumMember> members, bool ordered) {
  py::list pairs;
  for (const EnumMember& member : members) pairs.append(py::make_tuple(member.name, member.value));
  // A base without members can be called with (name, value) pairs to create a subclass. A repeated
  // value makes the later name an alias of the first member.
  py::object cls =
      enum_base(ordered)(name, pairs, py::arg("module") = "orvane_api", py::arg("qualname") = name);
  cls.attr("__doc__") = enum_doc(doc, members);
  for (const EnumMember& member : members) {
    // The text is set on the member object itself, so an alias's doc replaces that of the member
    // it shares.
    if (member.doc != nullptr) cls.attr(member.name).attr("__doc__") = member.doc;
  }
  m.add_object(name, cls);
  return cls;
}

}  // namespace detail

}  // namespace orvane::python
