// RadixQueue: the monotone priority queue of the searches' fast passes (dijkstra's and
// the route search's), over non-negative double priorities.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace brimquell {

// Positions of the lowest and the highest set bit of a non-zero word.
inline int lowest_bit(std::uint64_t x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_ctzll(x);
#else
  int b = 0;
  while (!(x & 1)) x >>= 1, ++b;
  return b;
#endif
}

inline int highest_bit(std::uint64_t x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return 63 - __builtin_clzll(x);
#else
  int b = 0;
  while (x >>= 1) ++b;
  return b;
#endif
}

// A monotone priority queue over non-negative doubles (a radix heap): the bit
// patterns of non-negative doubles order as the values do, and an entry sits in the
// bucket of the highest bit in which its key differs from the last key taken out.
// Pushed keys must not be below that last key, which holds in a search whose edge
// costs are not negative. Entries of equal keys leave in no particular order.
class RadixQueue {
 public:
  // An entry: its key, its vertex and a number the search keeps with it (the route
  // search: the node it was reached from), in the room the key's alignment leaves.
  struct Item {
    std::uint64_t key;
    std::int32_t vertex;
    std::int32_t from;
  };

  void clear() noexcept {
    for (auto& b : buckets_) b.clear();
    filled_ = 0;
    last_ = 0;
  }

  static std::uint64_t key_of(double priority) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &priority, sizeof bits);
    return priority == 0.0 ? 0 : bits;  // -0.0 counts as 0.0
  }
  static double priority_of(std::uint64_t key) noexcept {
    double priority;
    std::memcpy(&priority, &key, sizeof priority);
    return priority;
  }

  void push(std::uint64_t key, std::int32_t vertex, std::int32_t from = -1) {
    put(Item{key, vertex, from});
  }

  // Takes out an entry of least key into `out`, or returns false when none is left.
  // Entries that `stale` rejects may be dropped unseen on the way: when a bucket is
  // spread out, they are not moved again (the search would skip them anyway).
  template <typename Stale>
  bool pop(Item* out, Stale stale) {
    while (buckets_[0].empty()) {
      if (filled_ == 0) return false;
      // The lowest bucket in use after 0 holds the least key; taking it as the last
      // key sends every entry of that bucket to a lower one.
      const int bit = lowest_bit(filled_);
      filled_ &= ~(std::uint64_t{1} << bit);
      std::vector<Item>& from = buckets_[bit + 1];
      std::size_t kept = 0;
      std::uint64_t least = ~std::uint64_t{0};
      for (const Item& x : from) {
        if (stale(x)) continue;
        least = x.key < least ? x.key : least;
        from[kept++] = x;
      }
      if (kept > 0) {
        last_ = least;
        for (std::size_t i = 0; i < kept; ++i) put(from[i]);
      }
      from.clear();
    }
    *out = buckets_[0].back();
    buckets_[0].pop_back();
    return true;
  }

 private:
  // Bucket 0 holds the keys equal to the last one; bucket b > 0 those whose highest
  // differing bit is b - 1, which bit b - 1 of filled_ marks as in use.
  void put(const Item& x) {
    const std::uint64_t diff = x.key ^ last_;
    if (diff == 0) {
      buckets_[0].push_back(x);
      return;
    }
    const int bit = highest_bit(diff);
    buckets_[bit + 1].push_back(x);
    filled_ |= std::uint64_t{1} << bit;
  }

  std::vector<Item> buckets_[65];
  std::uint64_t filled_ = 0;
  std::uint64_t last_ = 0;
};

}  // namespace brimquell
