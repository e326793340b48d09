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

void* operator new(std::size_t n) {
  if (orvane::testing::g_count_allocations) ++orvane::testing::g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
