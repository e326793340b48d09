// The counting allocator of tests/support: counts the current thread's allocations, and pairs
// every allocation with the matching release so sanitizer builds accept it.
#include <algorithm>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_counter.h"

namespace orvane::testing {
namespace {

// std::stable_sort takes its temporary buffer with the nothrow operator new and gives it back
// with operator delete; were the nothrow form left unreplaced, AddressSanitizer would report
// this as an alloc-dealloc mismatch.
TEST(AllocationCounter, NothrowNewFromStableSortPairsWithDelete) {
  std::vector<int> v(1000);
  for (int i = 0; i < 1000; ++i) v[static_cast<size_t>(i)] = (i * 7919) % 1000;
  AllocationCounter counter;
  std::stable_sort(v.begin(), v.end());
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  EXPECT_GE(counter.count(), 1u);  // the temporary buffer, counted
}

TEST(AllocationCounter, CountsEveryForm) {
  AllocationCounter counter;
  // Through volatile pointers, so the compiler cannot drop a new/delete pair.
  int* volatile one = new int(1);
  delete one;
  int* volatile four = new int[4];
  delete[] four;
  void* volatile raw = ::operator new(8, std::nothrow);
  ::operator delete(raw, std::nothrow);
  void* volatile raw_array = ::operator new[](8, std::nothrow);
  ::operator delete[](raw_array, std::nothrow);
  EXPECT_EQ(counter.count(), 4u);
}

}  // namespace
}  // namespace orvane::testing
