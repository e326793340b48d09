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

}  // namespace orvane::testing
