// Buffered file I/O for data logs, on plain POSIX descriptors.
//
// FileWriter only ever creates new files (O_CREAT | O_EXCL): an existing file, or a symbolic
// link in its place, is never opened for writing, so nothing is overwritten even when two
// writers race for one name. Small writes collect in an 8 KiB buffer; a write that does not fit
// goes out together with the buffered bytes in one writev call, so a large frame costs one system
// call and no extra copy.
//
// FileReader reads through an 8 KiB buffer; reads at least as large as the buffer go straight to
// the caller's memory.
//
// Both are single-threaded, movable, and close their descriptor when destroyed. Errors carry
// the operating system's message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "support/error.h"

namespace orvane::recording {

inline constexpr size_t kFileBufferSize = 8 * 1024;

class FileWriter {
 public:
  // Creates `path` with permission bits 0666 (before the umask). Fails with
  // "Output file {:?} already exists" if anything exists under that name.
  static Result<FileWriter> create_new(const std::filesystem::path& path);

  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Writes out what is buffered (errors ignored) and closes.
  ~FileWriter();

  // Appends `head` then `body`. Either may be empty. On failure the file's content after the
  // last successful flush is unspecified.
  Result<void> write(std::span<const uint8_t> head, std::span<const uint8_t> body = {});
  // Hands every buffered byte to the operating system.
  Result<void> flush();
  // Flushes and closes; the writer is closed afterwards even if this fails.
  Result<void> close();
  bool is_open() const { return fd_ >= 0; }

 private:
  FileWriter(int fd, std::filesystem::path path);
  Result<void> write_all(std::span<const uint8_t> a, std::span<const uint8_t> b);

  int fd_ = -1;
  std::filesystem::path path_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
};

class FileReader {
 public:
  static Result<FileReader> open(const std::filesystem::path& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Reads until `out` is full or the file ends; returns the number of bytes read (less than
  // out.size() only at end of file). A read error fails; bytes read before it are consumed.
  Result<size_t> read_up_to(std::span<uint8_t> out);
  // Moves to `offset` from the start and discards the buffer.
  Result<void> seek(uint64_t offset);
  // Bytes between the current position and the end of the file as it is now (0 if the file
  // is shorter than the position, e.g. it was truncated meanwhile; the largest value when the
  // file is not a regular file and has no known size).
  Result<uint64_t> remaining() const;

 private:
  explicit FileReader(int fd);

  int fd_ = -1;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t begin_ = 0;       // next unread byte in buffer_
  size_t end_ = 0;         // one past the last valid byte in buffer_
  uint64_t position_ = 0;  // file offset of the next byte the caller will get
};

}  // namespace orvane::recording
