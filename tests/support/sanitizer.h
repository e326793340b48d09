// Whether this test program is built with a sanitizer. The code then runs several times slower
// and allocates through the sanitizer's runtime, so tests that measure timing precision or
// resident memory loosen or skip those measurements (what they check otherwise stays).
#pragma once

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

}  // namespace orvane::testing
