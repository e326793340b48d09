// Counts heap allocations of the current thread while counting is on. Include this header in
// exactly one source file of a test executable: it replaces the global operator new.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace orvane::testing {

inline thread_local bool g_count_allocations = false;
inline thread_local size_t g_allocations = 0;

// Counts the allocations made by the current thread during its lifetime.
class AllocationCounter {
 public:
  AllocationCounter() {
    g_allocations = 0;
    g_count_allocations = true;
  }
  ~AllocationCounter() { g_count_allocations = false; }
  size_t count() const { return g_allocations; }
};

}  // namespace orvane::testing

// Every non-aligned form is replaced, so that each pointer is released by the family that
// allocated it: leaving the nothrow forms (std::stable_sort's temporary buffer uses them) to the
// runtime pairs a sanitizer's operator new with this file's free(), which AddressSanitizer
// reports as an alloc-dealloc mismatch. The aligned forms stay the runtime's, pairs included.
namespace orvane::testing::detail {
inline void* counted_malloc(std::size_t n) noexcept {
  if (g_count_allocations) ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace orvane::testing::detail

void* operator new(std::size_t n) {
  if (void* p = orvane::testing::detail::counted_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = orvane::testing::detail::counted_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return orvane::testing::detail::counted_malloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return orvane::testing::detail::counted_malloc(n);
}
// g++ 12 inlines these into callers that got the pointer from the replacement operator new above
// and, seeing free() on memory from operator new, reports -Wmismatched-new-delete: a false
// positive, since that operator new allocates with malloc().
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
