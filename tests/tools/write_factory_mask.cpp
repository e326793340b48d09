// Writes the embedded factory whitening mask of one box (8 × 4096 bytes, channel 0 first) to a
// file: the reference the C end-to-end test compares the emulator's mask RAMs with.
//
//   write_factory_mask <box> <output file>
#include <cstdio>

#include "calibration/whiten_mask.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <box> <output file>\n", argv[0]);
    return 2;
  }
  const auto* mask = orvane::calibration::whiten_mask(argv[1]);
  if (mask == nullptr) {
    std::fprintf(stderr, "no embedded mask for box '%s'\n", argv[1]);
    return 1;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const auto bytes = mask->bytes();
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && ok ? 0 : 1;
}
