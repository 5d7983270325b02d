// The frontier of a shortest-path search: a binary min-heap that moves its entries
// exactly as the standard library's push_heap and pop_heap do (GNU libstdc++'s
// algorithms, with the comparison Later(a, b): "a leaves after b"), so that entries
// leave in the same order as from a std::priority_queue with that comparison, ties
// included. Only the way each step is carried out differs: the choice between two
// children is made without a branch, and for 16-byte entries siblings always share a
// cache line. dijkstra's entries are (priority, vertex), later when the priority is
// greater; the route search's carry their push order, which breaks ties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimquell {

struct FrontierEntry {
  double priority;
  std::int32_t vertex;
};

// Later for FrontierEntry: a greater priority leaves later.
struct LaterPriority {
  bool operator()(const FrontierEntry& a, const FrontierEntry& b) const noexcept {
    return a.priority > b.priority;
  }
};

template <typename Entry, typename Later>
class BasicFrontier {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  const Entry& top() const noexcept { return heap_[0]; }
  // The entries in heap order (for tests).
  const Entry* data() const noexcept { return heap_; }

  void clear() noexcept { size_ = 0; }

  // push_back followed by push_heap. Later must order the entries (no NaN priorities).
  void push(const Entry& entry) {
    if (size_ == capacity_) grow();
    sift_up(size_++, entry);
  }
  void push(double priority, std::int32_t vertex) { push(Entry{priority, vertex}); }

  // pop_heap followed by pop_back: removes and returns the top entry.
  Entry pop() noexcept {
    const Entry top = heap_[0];
    if (--size_ > 0) adjust(heap_[size_]);
    return top;
  }

 private:
  // The hole left at the top walks down to a leaf, always to the child that would
  // surface first (the right one unless the left one leaves before it), and `value`
  // then rises from there: the standard library's adjust step over size_ entries.
  void adjust(const Entry value) noexcept {
    Entry* const h = heap_;
    const std::size_t len = size_;
    std::size_t hole = 0;
    std::size_t child = 0;
    while (child < (len - 1) / 2) {
      child = 2 * (child + 1);
      child -= static_cast<std::size_t>(later_(h[child], h[child - 1]));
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

  // Moves `value` up from `hole` past every parent that leaves after it.
  void sift_up(std::size_t hole, const Entry value) noexcept {
    Entry* const h = heap_;
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 2;
      if (!later_(h[parent], value)) break;
      h[hole] = h[parent];
      hole = parent;
    }
    h[hole] = value;
  }

  // For 16-byte entries, placing entry 0 at 16 modulo 32 puts each pair of siblings
  // (2i + 1, 2i + 2) in one aligned 32-byte half of a cache line.
  void grow() {
    std::vector<Entry> bigger(capacity_ < 32 ? 64 : 2 * capacity_ + 2);
    Entry* base = bigger.data();
    if (sizeof(Entry) == 16 && (reinterpret_cast<std::uintptr_t>(base) & 16) == 0) ++base;
    for (std::size_t i = 0; i < size_; ++i) base[i] = heap_[i];
    storage_.swap(bigger);
    heap_ = base;
    capacity_ = storage_.size() - 1;
  }

  Later later_;
  std::vector<Entry> storage_;
  Entry* heap_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using Frontier = BasicFrontier<FrontierEntry, LaterPriority>;

}  // namespace brimquell
