/*
 * Loads a configuration in three stages: read the file, parse the JSON, validate the result. Each
 * stage runs only if the one before succeeded, and the first error travels up unchanged except for
 * added context. Logging sits in the public entry point alone, so a failure is logged once
 * whichever stage caused it.
 */
#include "config/halvex_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/logging.h"

namespace orvane::config {
namespace {

constinit log::Logger kLog("halvex_client::halvex_config");

Error os_error(int err) { return Error::format("{} (os error {})", std::strerror(err), err); }

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, since later library calls may overwrite errno.
    const int err = errno;
    return fail(os_error(err).with_os_error(err, path.string()));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; other errors close the descriptor before
    // returning.
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error(err).with_os_error(err, path.string()));
    }
    // Zero bytes means end of file. A short read does not, so the loop keeps going until then.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<HalvexConfig> load(const std::filesystem::path& path) {
  auto text =
      with_context(read_file(path), fmt::format("Failed to read config file: {}", path.string()));
  if (!text) return fail(std::move(text.error()));
  auto config = with_context(HalvexConfig::parse_json(*text),
                             fmt::format("Failed to parse config file: {}", path.string()));
  if (!config) return config;
  if (auto valid = config->validate(); !valid) return fail(std::move(valid.error()));
  return config;
}

}  // namespace

Result<HalvexConfig> HalvexConfig::from_json(const std::filesystem::path& path) {
  auto config = load(path);
  if (!config) kLog.error("{:#}", config.error());
  return config;
}

// Runs the section checks in a fixed order and stops at the first failure, so the observer warning
// appears only for an otherwise valid configuration. The bounds, frame_assembler and eval sections
// are not checked here.
Result<void> HalvexConfig::validate() const {
  if (auto r = receiver.validate(); !r) return r;
  if (auto r = dsp.validate(); !r) return r;
  if (auto r = rd_outlier.validate(); !r) return r;
  if (auto r = spatial_filter.validate(); !r) return r;
  if (auto r = elevation_interp.validate(); !r) return r;
  if (auto r = sdl.validate(); !r) return r;
  if (observer_only && receiver.use_msg_timestamp) {
    kLog.warn(
        "observer_only with receiver.use_msg_timestamp on — frame timestamps come from the FPGA "
        "clock, which is only host-aligned while a primary (non-observer) client runs time-sync. "
        "Run a primary client alongside, or turn off use_msg_timestamp to stamp on the host.");
  }
  return {};
}

}  // namespace orvane::config
