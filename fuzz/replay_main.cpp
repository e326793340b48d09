// A small driver for the fuzz targets in the normal (g++) build, so the suite keeps every target
// compiling and running without clang: it runs each seed file once, then a stream of inputs
// mutated from the seeds (bit flips, byte overwrites, insertions, deletions, truncation,
// splices of two seeds) until an input or time budget is spent. A target that crashes, trips a
// sanitizer or traps ends the process abnormally, which fails the test.
//
//   fuzz_smoke_<target> [--inputs N] [--seconds S] [--seed X] <file or directory>...
//
// Deterministic for a given seed and corpus. libFuzzer remains the real fuzzer (fuzz/README.md).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run(const Bytes& input) {
  // A copy of exactly the input's size, so reading past its end is caught by ASan.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
  std::copy(input.begin(), input.end(), copy);
  LLVMFuzzerTestOneInput(copy, input.size());
  std::free(copy);
}

Bytes mutate(const std::vector<Bytes>& seeds, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  Bytes b = seeds[pick(seeds.size())];
  static constexpr std::uint8_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xfe, 0xff};
  const int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits; ++e) {
    switch (pick(8)) {
      case 0:  // flip one bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // overwrite a byte with a random value
        if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2:  // overwrite a byte with a boundary value
        if (!b.empty()) b[pick(b.size())] = kInteresting[pick(std::size(kInteresting))];
        break;
      case 3: {  // insert random bytes
        Bytes ins(1 + pick(16));
        for (auto& x : ins) x = static_cast<std::uint8_t>(rng());
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), ins.begin(),
                 ins.end());
        break;
      }
      case 4: {  // delete a range
        if (b.empty()) break;
        std::size_t at = pick(b.size());
        std::size_t n = std::min(b.size() - at, 1 + pick(32));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 5:  // truncate
        b.resize(pick(b.size() + 1));
        break;
      case 6: {  // splice: head of this input, tail of another seed
        const Bytes& other = seeds[pick(seeds.size())];
        std::size_t cut = pick(b.size() + 1);
        std::size_t from = pick(other.size() + 1);
        b.resize(cut);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default: {  // copy a chunk of the input over another place of it
        if (b.size() < 2) break;
        std::size_t from = pick(b.size()), to = pick(b.size());
        std::size_t n = std::min({b.size() - from, b.size() - to, 1 + pick(64)});
        std::copy_n(Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                          b.begin() + static_cast<std::ptrdiff_t>(from + n))
                        .begin(),
                    n, b.begin() + static_cast<std::ptrdiff_t>(to));
        break;
      }
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t inputs = 5000;
  double seconds = 3;
  std::uint64_t seed = 1;
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--inputs" && i + 1 < argc) {
      inputs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) seeds.push_back(read_file(f));
    } else if (std::filesystem::is_regular_file(arg)) {
      seeds.push_back(read_file(arg));
    } else {
      std::fprintf(stderr, "no such file or directory: %s\n", argv[i]);
      return 2;
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "no seed inputs\n");
    return 2;
  }
  for (const Bytes& s : seeds) run(s);
  run({});

  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t done = 0;
  while (done < inputs && std::chrono::steady_clock::now() < deadline) {
    run(mutate(seeds, rng));
    ++done;
  }
  std::printf("%zu seeds and %llu mutated inputs ran clean\n", seeds.size(),
              static_cast<unsigned long long>(done));
  return 0;
}
