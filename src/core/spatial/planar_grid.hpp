// PlanarGrid: a bucket grid over two-coordinate states that answers k-nearest
// queries exactly like a kdTree holding the same states in the same insertion order,
// or declines to answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "core/limits.hpp"

namespace brimquell {

namespace detail {
// Raw storage for arrays of many megabytes that are read at random, asked of the system
// as huge pages where it offers them. Then a read anywhere in the array finds its address
// translation cached, where small pages cost a page walk for nearly every read once the
// array outgrows what the translation cache covers. Smaller blocks come from the heap.
// Blocks are aligned to `alignment` (a power of two up to a huge page).
void* allocate_large(std::size_t bytes, std::size_t alignment);
void release_large(void* p, std::size_t bytes, std::size_t alignment) noexcept;

template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { release_large(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const LargePageAllocator<U>&) const noexcept {
    return false;
  }
};
}  // namespace detail

// Holds states (x, y) numbered in the order they were appended, in uniform cells over
// their bounding box. Each cell is a block of two cache lines at a place computed from
// its column and row, holding its first few states itself, so a query reads a few
// neighbouring blocks (and the overflow of crowded cells) instead of walking a tree,
// and the blocks a coming query reads can be fetched ahead without reading anything.
//
// The walk of kdTree::k_nearest_indices returns the min(k, count) states of smallest
// squared distance, nearest first, equal distances in walk order. k_nearest gives the
// same list whenever that list does not depend on the walk: when the k + 1 smallest
// distances (all of them, for k >= count) are pairwise distinct and the returned ones
// lie below the largest finite double. Otherwise it declines (returns false) and the
// caller walks the tree, as it must for ties. Why the states it returns are exactly the
// walk's: docs/proofs.md, "Planar grid".
class PlanarGrid {
 public:
  // Appends state number count() at (x, y) with a tag of the caller's, which k_nearest
  // hands back with the state. A state with a non-finite coordinate turns the grid off
  // for good (every later query declines).
  void append(double x, double y, std::int32_t tag = 0);
  int count() const noexcept { return count_; }

  // Replaces `out` with the insertion numbers of the min(k, count()) states nearest to
  // (qx, qy) by squared distance (q - s)[0]^2 + (q - s)[1]^2, nearest first, `coords`
  // with their coordinates (x, y per state) and `tags` with their tags, and returns true. Returns
  // false (leaving both unspecified) when the answer could depend on the order of equal distances,
  // when something is not finite, when k < 1 or k > kGridMaxNeighbors, when the grid holds too few
  // states to be worth it, or when the query would read too many cells or states (a grid that fits
  // its states badly).
  bool k_nearest(double qx, double qy, int k, std::vector<int>& out, std::vector<double>& coords,
                 std::vector<int>& tags) const;

  // Hints to the processor that a query near (x, y) for k neighbours follows: the first
  // lines of the blocks it is likely to read, or (`states`) the rest of those blocks and
  // their overflow, which needs the first lines read. Callers that know their queries
  // ahead ask for the first lines three queries ahead and for the rest one ahead.
  // Changes nothing.
  void prefetch(double x, double y, int k, bool states) const noexcept;

 private:
  // A stored state and its insertion number, side by side so that a query finds the
  // number where it read the coordinates.
  struct Entry {
    double x = 0.0, y = 0.0;
    std::int32_t id = 0;
    std::int32_t tag = 0;
  };
  static constexpr int kInline = 5;
  // A cell: up to kInline of its states, the others in a run of the overflow pool. The
  // count and two states fill the block's first line.
  struct alignas(64) Block {
    std::int32_t count = 0;
    std::int32_t spill = 0;  // first slot of the overflow run (count > kInline)
    Entry entries[kInline];
  };
  static_assert(sizeof(Block) == 128, "a block is two cache lines");
  // Column (row) of a coordinate: floor((v - origin) * inv) clamped to 0 .. cells - 1.
  // Monotone in v, since every step is.
  static int cell_of(double v, double origin, double inv, int cells) noexcept;
  // The smallest double whose cell is at least `next` (1 <= next < cells).
  static double threshold(int next, double origin, double inv, int cells) noexcept;
  // Stores in `cells` (room for 13) the numbers of the cells around (x, y) that a query
  // for k neighbours is likely to read, and returns how many.
  int likely_cells(double x, double y, int k, std::size_t* cells) const noexcept;
  void rebuild();
  void insert(const Entry& e);
  void turn_off();

  bool usable_ = true;
  int count_ = 0;
  int rebuild_at_ = 0;  // the grid is laid out again when count_ reaches this
  int cols_ = 0, rows_ = 0;
  double origin_x_ = 0.0, origin_y_ = 0.0, inv_w_ = 0.0, inv_h_ = 0.0;
  double area_ = 0.0;  // of the grid's cells together; 0 for a single row or column
  // bound_x_[c] is the smallest x of column c + 1 and above (cols_ - 1 entries), so a
  // state of column c has bound_x_[c - 1] <= x < bound_x_[c]; likewise bound_y_.
  std::vector<double> bound_x_, bound_y_;
  std::vector<Block, detail::LargePageAllocator<Block>> blocks_;  // row by row
  // Overflow runs: a cell's run has room for the smallest power of two (4 at least) of
  // states past kInline, and moves to the pool's end with twice the room when full; the
  // old run is abandoned until the next layout.
  std::vector<Entry, detail::LargePageAllocator<Entry>> spill_;
  std::int32_t spill_used_ = 0;
  std::vector<Entry> pending_;  // states appended before the first layout
};

}  // namespace brimquell
