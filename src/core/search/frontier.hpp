// The frontier of a shortest-path search: a binary min-heap of (priority, vertex)
// entries that moves its entries exactly as the standard library's push_heap and
// pop_heap do (GNU libstdc++'s algorithms, with the comparison "a.priority >
// b.priority"), so that entries of equal priority leave in the same order as from a
// std::priority_queue. Only the way each step is carried out differs: the choice
// between two children is made without a branch, and siblings always share a cache
// line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimquell {

struct FrontierEntry {
  double priority;
  std::int32_t vertex;
};

class Frontier {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  const FrontierEntry& top() const noexcept { return heap_[0]; }
  // The entries in heap order (for tests).
  const FrontierEntry* data() const noexcept { return heap_; }

  void clear() noexcept { size_ = 0; }

  // push_back followed by push_heap. Priorities must not be NaN.
  void push(double priority, std::int32_t vertex) {
    if (size_ == capacity_) grow();
    sift_up(size_++, FrontierEntry{priority, vertex});
  }

  // pop_heap followed by pop_back: removes and returns the top entry.
  FrontierEntry pop() noexcept {
    const FrontierEntry top = heap_[0];
    if (--size_ > 0) adjust(heap_[size_]);
    return top;
  }

 private:
  // The hole left at the top walks down to a leaf, always to the child that would
  // surface first (the right one unless the left one's priority is smaller), and
  // `value` then rises from there: the standard library's adjust step over size_
  // entries.
  void adjust(const FrontierEntry value) noexcept {
    FrontierEntry* const h = heap_;
    const std::size_t len = size_;
    std::size_t hole = 0;
    std::size_t child = 0;
    while (child < (len - 1) / 2) {
      child = 2 * (child + 1);
      child -= static_cast<std::size_t>(h[child].priority > h[child - 1].priority);
      h[hole] = h[child];
      hole = child;
    }
    if ((len & 1) == 0 && child == (len - 2) / 2) {
      child = 2 * (child + 1);
      h[hole] = h[child - 1];
      hole = child - 1;
    }
    sift_up(hole, value);
  }

  // Moves `value` up from `hole` past every parent whose priority is greater.
  void sift_up(std::size_t hole, const FrontierEntry value) noexcept {
    FrontierEntry* const h = heap_;
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 2;
      if (!(h[parent].priority > value.priority)) break;
      h[hole] = h[parent];
      hole = parent;
    }
    h[hole] = value;
  }

  // Entries are 16 bytes; placing entry 0 at 16 modulo 32 puts each pair of siblings
  // (2i + 1, 2i + 2) in one aligned 32-byte half of a cache line.
  void grow() {
    std::vector<FrontierEntry> bigger(capacity_ < 32 ? 64 : 2 * capacity_ + 2);
    FrontierEntry* base = bigger.data();
    if ((reinterpret_cast<std::uintptr_t>(base) & 16) == 0) ++base;
    for (std::size_t i = 0; i < size_; ++i) base[i] = heap_[i];
    storage_.swap(bigger);
    heap_ = base;
    capacity_ = storage_.size() - 1;
  }

  std::vector<FrontierEntry> storage_;
  FrontierEntry* heap_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace brimquell
