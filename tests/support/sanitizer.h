// Whether this test program is built with a sanitizer. The code then runs several times slower
// and allocates through the sanitizer's runtime, so tests that measure timing precision or
// resident memory loosen or skip those measurements (what they check otherwise stays).
#pragma once

#include <cstdlib>
#include <string_view>

namespace orvane::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// ThreadSanitizer slows the data path five to fifteen times: a stream at the sensor's real rate
// overruns it on a small machine, so streaming tests run the emulator at this fraction of real
// time there (everything a test counts is per frame or per datagram, not per second).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
inline constexpr double kEmulatorRate = 0.2;
#else
inline constexpr bool kUnderThreadSanitizer = false;
inline constexpr double kEmulatorRate = 1.0;
#endif

// Whether this test runs in an emulator of its architecture: a cross build's tests run under
// qemu's user mode, and CTest sets ORVANE_EMULATED=1 for them (tests/CMakeLists.txt). Emulated
// code runs five to twenty times slower, as under ThreadSanitizer, so the same measurements
// loosen or skip, and streaming tests run the emulator at a fifth of real time.
inline bool under_emulator() {
  static const bool emulated = [] {
    const char* v = std::getenv("ORVANE_EMULATED");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return emulated;
}

// Slowed by a sanitizer or an emulator: timing precision and resident memory are not judged.
inline bool slowed() { return kUnderSanitizer || under_emulator(); }

// Slowed five times or more (ThreadSanitizer or an emulator): waits stretch.
inline bool heavily_slowed() { return kUnderThreadSanitizer || under_emulator(); }

// The rate, as a fraction of real time, at which streaming tests run the emulator.
inline double emulator_rate() { return under_emulator() ? 0.2 : kEmulatorRate; }

}  // namespace orvane::testing
