// SlidingWindowBuffer<T>: the neighbourhood window shared by the peak combiner and the spatial
// outlier filter.
//
// A ring of 37 optional blocks, created empty. A push enters at slot 36 and the block in slot 0
// leaves, so a block sits in the centre slot 18 exactly 18 pushes after it arrived, with up to
// 18 older blocks (slots 0 … 17) and 18 newer ones (19 … 36) around it. With 16 up/down pairs
// per azimuth column, the 14 neighbour slots (kNeighborSlots, in the order the stages visit
// them) are the adjacent elevation groups of the same column and of the two adjacent columns.
//
// A plain value owned by one stage on the pipeline task; no locks. Blocks are copied in once and
// never allocated: the ring is inline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace orvane::pipeline {

template <typename T>
class SlidingWindowBuffer {
 public:
  static constexpr size_t kSlots = 37;
  static constexpr size_t kCenter = 18;
  // Offsets −1, +1, −16, +16, −17, +15, −15, +17, −2, +2, −18, +14, −14, +18 from the centre.
  static constexpr std::array<uint8_t, 14> kNeighborSlots = {17, 19, 2,  34, 1,  33, 3,
                                                             35, 16, 20, 0,  32, 4,  36};

  // Enters `block` at slot 36; slot 0 leaves.
  void push(const T& block) { advance() = block; }
  void push(T&& block) { advance() = std::move(block); }
  // Enters a block built in place at slot 36 from `args` (no copy of a finished block); slot 0
  // leaves. Returns the new block.
  template <typename... Args>
  T& emplace(Args&&... args) {
    return advance().emplace(std::forward<Args>(args)...);
  }
  // Enters an empty slot.
  void push_empty() { advance().reset(); }

  // The block in `slot` (0 … 36), or null when the slot is empty.
  const T* at(size_t slot) const {
    const std::optional<T>& s = slots_[index(slot)];
    return s ? &*s : nullptr;
  }
  T* at(size_t slot) {
    std::optional<T>& s = slots_[index(slot)];
    return s ? &*s : nullptr;
  }
  const T* center() const { return at(kCenter); }
  T* center() { return at(kCenter); }

  // True while a block that has not reached the centre yet (slots 19 … 36) is in the window.
  bool has_pending() const {
    for (size_t slot = kCenter + 1; slot < kSlots; ++slot) {
      if (slots_[index(slot)]) return true;
    }
    return false;
  }

  // Empties every slot.
  void clear() {
    for (std::optional<T>& s : slots_) s.reset();
  }

 private:
  size_t index(size_t slot) const {
    size_t i = oldest_ + slot;
    return i >= kSlots ? i - kSlots : i;
  }
  // Drops the oldest slot and returns it as the newest (slot 36).
  std::optional<T>& advance() {
    std::optional<T>& newest = slots_[oldest_];
    oldest_ = oldest_ + 1 == kSlots ? 0 : oldest_ + 1;
    return newest;
  }

  std::array<std::optional<T>, kSlots> slots_{};
  size_t oldest_ = 0;  // ring index of slot 0
};

}  // namespace orvane::pipeline
