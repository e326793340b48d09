// What the process holds right now, read from /proc/self: open file descriptors, threads and
// resident memory.
// Lifecycle tests compare these before and after many create/destroy cycles.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace orvane::testing {

inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Open file descriptors (the directory iterator's own descriptor included, the same every time).
inline std::size_t open_fd_count() { return count_entries("/proc/self/fd"); }
// Threads of the process.
inline std::size_t thread_count() { return count_entries("/proc/self/task"); }
// Threads of the process once the joined ones are gone. A thread is still listed for a moment
// after pthread_join() returned: the kernel wakes the joiner as the thread exits, before it is
// reaped, and under qemu-user the host thread goes on for a while after the guest's join. Waits
// up to `limit` for the count to fall to `expected` and returns the count then, so a thread that
// was never joined still shows.
inline std::size_t thread_count_settled(
    std::size_t expected, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t n = thread_count();
  while (n > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = thread_count();
  }
  return n;
}
// Resident memory (VmRSS), KiB; 0 when it cannot be read.
inline std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace orvane::testing
