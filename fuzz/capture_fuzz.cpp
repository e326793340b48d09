// Capture reading: any byte string is refused when opened, or yields datagrams until an error
// or the end; never a crash, hang or oversized allocation. Reading from memory and from a file
// gives the same datagrams and the same verdict, and every datagram written back through the
// encoder reads back equal.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/pcapng.h"

namespace {

int memory_file() {
  static const int fd = memfd_create("capture_fuzz", MFD_CLOEXEC);
  return fd;
}

struct Seen {
  int64_t time_ns;
  orvane::capture::Endpoint source, destination;
  std::vector<uint8_t> payload;
  bool operator==(const Seen&) const = default;
};

constexpr int kMaxDatagrams = 256;

// Reads to the end; returns the datagrams and whether the reading ended with an error.
std::pair<std::vector<Seen>, bool> read_all(orvane::capture::CaptureReader& reader) {
  std::vector<Seen> seen;
  for (int i = 0; i < kMaxDatagrams; ++i) {
    auto r = reader.next();
    if (!r) return {seen, true};
    if (!*r) return {seen, false};
    const auto& d = **r;
    seen.push_back({d.time_ns, d.source, d.destination, {d.payload.begin(), d.payload.end()}});
  }
  return {seen, false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvane::capture::CaptureReader;
  using orvane::capture::PcapngEncoder;
  auto in_memory = CaptureReader::from_bytes({data, size});

  const int fd = memory_file();
  if (fd < 0 || ftruncate(fd, 0) != 0) __builtin_trap();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  auto from_file = CaptureReader::open("/proc/self/fd/" + std::to_string(fd));
  if (in_memory.has_value() != from_file.has_value()) __builtin_trap();
  if (!in_memory) return 0;

  const auto [seen, failed] = read_all(*in_memory);
  const auto [seen_file, failed_file] = read_all(*from_file);
  if (seen != seen_file || failed != failed_file) __builtin_trap();

  std::vector<uint8_t> written;
  PcapngEncoder::section_header(written, "fuzz", "", {});
  PcapngEncoder::interface_description(written, "");
  for (const Seen& s : seen) {
    if (!PcapngEncoder::datagram(written, s.time_ns, s.source, s.destination, s.payload)) {
      // Only negative times and oversized payloads are refused; neither can be read.
      __builtin_trap();
    }
  }
  auto again = CaptureReader::from_bytes(written);
  if (!again) __builtin_trap();
  const auto [back, back_failed] = read_all(*again);
  if (back_failed || back != seen) __builtin_trap();
  return 0;
}
