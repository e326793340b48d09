/*
 * Turns a base path into the name for a new output file. The base is split into parent, stem and
 * extension, a missing parent directory is created, and the name is put together again with the
 * optional time stamp and index. A name that is already taken is an error; no other name is tried.
 */
#include "recording/output_path.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "recording/text.h"
#include "support/logging.h"

namespace orvane::recording {
namespace {
constinit log::Logger kLog("file_utils");
}

std::tm local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's struct, so the result does not sit in a buffer shared with
  // other calls.
  localtime_r(&now, &tm);
  return tm;
}

Result<std::filesystem::path> generate_output_path(const std::filesystem::path& base,
                                                   bool timestamp,
                                                   std::optional<std::tm> local_time,
                                                   std::optional<uint32_t> index) {
  namespace fs = std::filesystem;
  fs::path parent = base.parent_path();
  // A bare file name has an empty parent, so the directory check runs on the current directory
  // instead.
  if (parent.empty()) parent = ".";
  const std::string stem = base.stem().string();
  std::string extension = base.extension().string();
  if (!extension.empty()) extension.erase(0, 1);  // drop the dot

  std::error_code ec;
  if (!fs::exists(parent, ec)) {
    kLog.warn("Output directory does not exist. Creating: {}", debug_quote(parent.string()));
    fs::create_directories(parent, ec);
    if (ec) {
      return fail(Error(ec.message())
                      .context(fmt::format("Failed to create output directory: {}",
                                           debug_quote(parent.string())))
                      .with_os_error(ec.value(), parent.string()));
    }
  }

  std::string name = stem;
  if (timestamp) {
    const std::tm tm = local_time ? *local_time : local_time_now();
    char stamp[32];
    // A four-digit year gives 15 characters, well within the 32 bytes; n leaves out the
    // terminating null.
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    name += '_';
    name.append(stamp, n);
  }
  // Three digits is a minimum width: index 7 turns run.bin into run.007.bin, and 1234 gives
  // run.1234.bin.
  if (index) name += fmt::format(".{:03}", *index);
  if (!extension.empty()) {
    name += '.';
    name += extension;
  }
  // Without a directory in `base` the name stays relative, so that such a base path is used
  // exactly as given.
  fs::path out = base.parent_path().empty() ? fs::path(name) : parent / name;
  // symlink_status: a dangling link counts as existing too (creating through it would fail).
  if (fs::exists(fs::symlink_status(out, ec))) {
    return fail(Error::format("Output file {} already exists", debug_quote(out.string()))
                    .with_os_error(EEXIST, out.string()));
  }
  return out;
}

}  // namespace orvane::recording
