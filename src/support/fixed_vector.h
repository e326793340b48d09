// FixedVector<T, N>: a vector with room for N elements inside the object, for hot paths that
// must not allocate. Exceeding the capacity is a programming error and stops the process; the
// callers size N from a proven bound.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "support/check.h"

namespace orvane {

// Keeps up to N elements in an aligned byte buffer inside the object, constructing each in place
// on append and destroying it on removal. Slots 0 to size_ - 1 hold live objects and the rest are
// raw bytes; copying, moving and destruction all go through the append and remove paths that keep
// this true. Elements never move to another buffer, so growth leaves existing references valid.
template <typename T, size_t N>
class FixedVector {
 public:
  FixedVector() = default;
  FixedVector(const FixedVector& other) {
    for (const T& v : other) push_back(v);
  }
  FixedVector(FixedVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    for (T& v : other) push_back(std::move(v));
    // Moved-from elements are still live objects, so they are destroyed here, which leaves the
    // source empty.
    other.clear();
  }
  FixedVector& operator=(const FixedVector& other) {
    // Without this test, self-assignment would destroy the elements before copying them.
    if (this != &other) {
      clear();
      for (const T& v : other) push_back(v);
    }
    return *this;
  }
  FixedVector& operator=(FixedVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      clear();
      for (T& v : other) push_back(std::move(v));
      other.clear();
    }
    return *this;
  }
  ~FixedVector() { clear(); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    ORVANE_CHECK(size_ < N, "FixedVector capacity exceeded");
    T* p = ::new (static_cast<void*>(slot(size_))) T(std::forward<Args>(args)...);
    // Counted only after construction succeeds, so a throwing constructor leaves the size as it
    // was.
    ++size_;
    return *p;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void pop_back() {
    ORVANE_CHECK(size_ > 0, "pop_back on an empty FixedVector");
    --size_;
    std::destroy_at(data() + size_);
  }
  void clear() {
    while (size_ > 0) pop_back();
  }

  // Inserts at `pos` (0 … size), shifting the tail; O(size).
  void insert(size_t pos, T v) {
    ORVANE_CHECK(pos <= size_, "FixedVector insert position out of range");
    emplace_back(std::move(v));
    // Inserting at 1 into three elements appends at index 3, then swaps 3 with 2 and 2 with 1; the
    // new value lands at 1 and the tail keeps its order.
    for (size_t i = size_ - 1; i > pos; --i) std::swap(data()[i], data()[i - 1]);
  }

  static constexpr size_t capacity() { return N; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == N; }

  T* data() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* data() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  // Unchecked, like back(): the caller must keep i below size().
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

 private:
  void* slot(size_t i) { return storage_ + i * sizeof(T); }

  alignas(T) std::byte storage_[N * sizeof(T)];
  size_t size_ = 0;
};

}  // namespace orvane
