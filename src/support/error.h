// Error values with a chain of context messages, and Result<T> for fallible operations.
//
// An Error holds its messages outermost first: the message of the operation that failed last
// (the one the caller sees), then the causes down to the root. Formatting with "{}" prints the
// outermost message only; "{:#}" (or chain()) prints the whole chain on one line, separated by
// ": "; debug_string() prints the multi-line "Caused by:" form.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvane {

class Error {
 public:
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps this error in an outer context message; the current messages become causes.
  Error&& context(std::string message) && {
    messages_.insert(messages_.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

  // The outermost message.
  const std::string& message() const { return messages_.front(); }
  // The innermost message (the original cause).
  const std::string& root_cause() const { return messages_.back(); }
  // Every message, outermost first; never empty.
  const std::vector<std::string>& messages() const { return messages_; }

  // The operating system's error number (errno) behind the root cause, or 0 when the error did
  // not come from a system call. Kept through context(), so that a caller can tell a passing
  // condition (EINTR, ENOBUFS) from a lasting one without reading the text, and a face can raise
  // the matching exception (Python: FileNotFoundError, FileExistsError, ...).
  int os_code() const { return os_code_; }
  Error&& with_os_code(int code) && {
    os_code_ = code;
    return std::move(*this);
  }
  // A failed file operation: its errno and the file's path (also kept through context()).
  Error&& with_os_error(int code, std::string path) && {
    os_code_ = code;
    os_path_ = std::move(path);
    return std::move(*this);
  }
  // The path of the file behind os_code(); empty when there is none.
  const std::string& os_path() const { return os_path_; }

  // "outer: middle: root".
  std::string chain() const;
  // "outer\n\nCaused by:\n    root" (or numbered causes when there are several).
  std::string debug_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> messages_;
  int os_code_ = 0;
  std::string os_path_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("bad {}", x);`.
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds an outer context message to the error of a failed result; passes a success through.
template <typename T>
Result<T> with_context(Result<T>&& r, std::string_view message) {
  if (r) return std::move(r);
  return fail(std::move(r.error()).context(std::string(message)));
}

}  // namespace orvane

// "{}" prints the outermost message, "{:#}" the whole chain on one line.
template <>
struct fmt::formatter<orvane::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for orvane::Error");
    return it;
  }
  template <typename Ctx>
  auto format(const orvane::Error& e, Ctx& ctx) const {
    if (alternate) return fmt::format_to(ctx.out(), "{}", e.chain());
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
