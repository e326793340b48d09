#include "support/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace orvane {
namespace {

std::unexpected<Error> write_error(const std::filesystem::path& path, std::string_view reason,
                                   int err) {
  return fail(Error::format("cannot write {}: {}", path.string(), reason)
                  .with_os_error(err, path.string()));
}

std::unexpected<Error> os_write_error(const std::filesystem::path& path, int err) {
  return write_error(path, std::strerror(err), err);
}

// What stands under the target's name, as a refusal; empty when nothing does or a regular file
// does and `replace` allows it.
Result<void> check_target(const std::filesystem::path& target, bool replace) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return os_write_error(target, errno);
  }
  if (S_ISLNK(st.st_mode)) return write_error(target, "it is a symbolic link", ELOOP);
  if (S_ISDIR(st.st_mode)) return write_error(target, "it is a folder", EISDIR);
  if (!S_ISREG(st.st_mode)) return write_error(target, "it is not a regular file", EEXIST);
  if (!replace) return write_error(target, "it already exists", EEXIST);
  return {};
}

// ".{name}.{8 hex digits}.tmp" beside the target; the name part is cut so the whole stays
// within the 255 bytes a file name may have.
std::filesystem::path temporary_name(const std::filesystem::path& target) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string name = target.filename().string().substr(0, 200);
  return target.parent_path() /
         fmt::format(".{}.{:08x}.tmp", name, static_cast<uint32_t>(rng() & 0xffffffffu));
}

}  // namespace

OutputFile::OutputFile(int fd, std::filesystem::path target, std::filesystem::path temporary,
                       bool replace)
    : fd_(fd), replace_(replace), target_(std::move(target)), temporary_(std::move(temporary)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      failed_(other.failed_),
      replace_(other.replace_),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    abandon();
    fd_ = std::exchange(other.fd_, -1);
    failed_ = other.failed_;
    replace_ = other.replace_;
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
  }
  return *this;
}

OutputFile::~OutputFile() { abandon(); }

void OutputFile::abandon() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  ::unlink(temporary_.c_str());
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& target, bool replace) {
  if (target.empty() || !target.has_filename()) {
    return write_error(target, "not a file name", EINVAL);
  }
  if (auto r = check_target(target, replace); !r) return fail(std::move(r.error()));
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temporary = temporary_name(target);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return OutputFile(fd, target, std::move(temporary), replace);
    if (errno != EEXIST || attempt == 16) return os_write_error(target, errno);
  }
}

Result<void> OutputFile::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<void> OutputFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0 || failed_) return write_error(target_, "the file was abandoned", EBADF);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return os_write_error(target_, errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void> OutputFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (fd_ < 0 || failed_) return write_error(target_, "the file was abandoned", EBADF);
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return os_write_error(target_, errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void> OutputFile::commit() {
  if (fd_ < 0 || failed_) {
    abandon();
    return write_error(target_, "the file was abandoned", EBADF);
  }
  if (::fsync(fd_) != 0) {
    const int err = errno;
    abandon();
    return os_write_error(target_, err);
  }
  if (::close(std::exchange(fd_, -1)) != 0) {
    const int err = errno;
    ::unlink(temporary_.c_str());
    return os_write_error(target_, err);
  }
  // The temporary file is closed from here on: every failure removes it.
  auto give_up = [&](Result<void> r) {
    ::unlink(temporary_.c_str());
    return r;
  };
  if (replace_) {
    // rename() replaces a symbolic link itself, never what it points to; the check keeps the
    // promise that links and non-regular files are refused.
    if (auto r = check_target(target_, true); !r) return give_up(std::move(r));
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      return give_up(os_write_error(target_, errno));
    }
    return {};
  }
  if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE: link() fails just as atomically on an existing
    // name.
    if (::link(temporary_.c_str(), target_.c_str()) == 0) {
      ::unlink(temporary_.c_str());
      return {};
    }
    err = errno;
  }
  if (err == EEXIST) {
    // Names what took the place (a link, a folder, a file), even if it went again meanwhile.
    auto r = check_target(target_, false);
    if (r) r = write_error(target_, "it already exists", EEXIST);
    return give_up(std::move(r));
  }
  return give_up(os_write_error(target_, err));
}

Result<void> write_file(const std::filesystem::path& target, std::string_view contents,
                        bool replace) {
  auto file = OutputFile::create(target, replace);
  if (!file) return fail(std::move(file.error()));
  if (auto r = file->write(contents); !r) return r;
  return file->commit();
}

Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
  auto os_error = [&](int err) {
    return fail(Error::format("{} (os error {})", std::strerror(err), err)
                    .with_os_error(err, path.string()));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string text;
  char buf[16384];
  for (;;) {
    // Never more than one byte past the limit: enough to tell a file that is too long.
    const size_t want = std::min(sizeof buf, limit + 1 - text.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > limit) {
      ::close(fd);
      const std::string size = limit % (1u << 20) == 0 ? fmt::format("{} MiB", limit >> 20)
                               : limit % 1024 == 0     ? fmt::format("{} KiB", limit >> 10)
                                                       : fmt::format("{} bytes", limit);
      return fail(Error::format("{} is larger than {}", path.string(), size)
                      .with_os_error(EFBIG, path.string()));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace orvane
