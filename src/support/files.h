// Files written whole and text files read with a limit.
//
// OutputFile writes a file under a temporary name in the target's folder (created with
// O_CREAT | O_EXCL | O_NOFOLLOW, permission bits 0644 less the umask) and gives it the target's
// name only in commit(), after every byte is written and synced to the disk. So the target name
// never holds half a file, not even after a crash, and an abandoned file leaves nothing behind.
// The target is never written through: a symbolic link, a folder or any other non-regular file
// under its name is refused, with or without `replace`; an existing regular file is replaced
// only with `replace` (checked when the file is created and again, without a race, when it is
// renamed into place).
//
// Errors read "cannot write {path}: {reason}"; an existing target's reason is "it already
// exists", with os_code() EEXIST.
//
// Threads: an OutputFile belongs to one thread at a time; the functions share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace orvane {

class OutputFile {
 public:
  static Result<OutputFile> create(const std::filesystem::path& target, bool replace);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without a successful commit(): closes and removes the temporary file.
  ~OutputFile();

  // Appends `bytes`. After a failure every later write and commit fails.
  Result<void> write(std::span<const uint8_t> bytes);
  Result<void> write(std::string_view text);
  // Overwrites `bytes` at `offset` (within what was appended) without moving the append
  // position: for headers whose counts are known only at the end. Fails as write() does.
  Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes);
  // Syncs, closes and renames the temporary file to the target. Called once; on failure the
  // temporary file is removed and the target is as it was.
  Result<void> commit();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  OutputFile(int fd, std::filesystem::path target, std::filesystem::path temporary, bool replace);
  void abandon();

  int fd_ = -1;
  bool failed_ = false;
  bool replace_ = false;
  std::filesystem::path target_, temporary_;
};

// OutputFile::create, write(contents), commit().
Result<void> write_file(const std::filesystem::path& target, std::string_view contents,
                        bool replace);

// The limit of read_text_file: configuration files and other text inputs are far smaller.
inline constexpr std::size_t kTextFileLimit = std::size_t{1} << 20;

// The whole file, at most `limit` bytes. A longer file (or an endless one such as /dev/zero)
// fails with "{path} is larger than 1 MiB" (the limit in MiB, KiB or bytes) after reading one
// byte past the limit. Open and read errors carry the operating system's message, errno and
// the path.
Result<std::string> read_text_file(const std::filesystem::path& path,
                                   std::size_t limit = kTextFileLimit);

}  // namespace orvane
