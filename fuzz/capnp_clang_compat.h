// Lets clang 16 compile Cap'n Proto 0.9 headers in C++20 and later modes.
//
// kj declares `operator==(const char*, const StringPtr&)` only when the compiler lacks
// three-way comparison, counting on the reversed form of StringPtr's member operator== instead.
// Clang 16 follows P2468R2: a reversed operator== is not considered when a matching operator!=
// is declared beside it, as it is in StringPtr, so `"text" == string_ptr` in capnp/blob.h finds
// no operator. Declaring the free operators restores it; GCC 12 never needs this file.
#pragma once

#include <kj/string.h>

#if defined(__clang__) && __cpp_impl_three_way_comparison
namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return !(b == StringPtr(a)); }
}  // namespace kj
#endif
