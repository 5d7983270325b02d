// PlanarGrid: a bucket grid over two-coordinate states that answers k-nearest
// queries exactly like a kdTree holding the same states in the same insertion order,
// or declines to answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimquell {

namespace detail {
// Raw storage for arrays of many megabytes that are read at random, asked of the system
// as huge pages where it offers them. Then a read anywhere in the array finds its address
// translation cached, where small pages cost a page walk for nearly every read once the
// array outgrows what the translation cache covers. Smaller blocks come from the heap.
void* allocate_large(std::size_t bytes);
void release_large(void* p, std::size_t bytes) noexcept;

template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { release_large(p, n * sizeof(T)); }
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
// their bounding box, each cell's states side by side in memory. A query reads a few
// neighbouring cells instead of walking a tree, so it touches a few cache lines
// where the walk touches one per visited node.
//
// The walk of kdTree::k_nearest_indices returns the min(k, count) states of smallest
// squared distance, nearest first, equal distances in walk order. k_nearest gives the
// same list whenever that list does not depend on the walk: when the k + 1 smallest
// distances (all of them, for k >= count) are pairwise distinct and the returned ones
// lie below the largest finite double. Otherwise it declines (returns false) and the
// caller walks the tree, as it must for ties. See k_nearest in planar_grid.cpp for why
// the states it returns are exactly the walk's.
class PlanarGrid {
 public:
  // Queries for more than this many neighbours decline (their list would not stay in
  // registers and caches, and the planners ask for few).
  static constexpr int kMaxNeighbors = 48;

  // Appends state number count() at (x, y) with a tag of the caller's, which k_nearest
  // hands back with the state. A state with a non-finite coordinate turns the grid off
  // for good (every later query declines).
  void append(double x, double y, std::int32_t tag = 0);
  int count() const noexcept { return count_; }

  // Replaces `out` with the insertion numbers of the min(k, count()) states nearest to
  // (qx, qy) by squared distance (q - s)[0]^2 + (q - s)[1]^2, nearest first, `coords`
  // with their coordinates (x, y per state) and `tags` with their tags, and returns true. Returns
  // false (leaving both unspecified) when the answer could depend on the order of equal distances,
  // when something is not finite, when k < 1 or k > kMaxNeighbors, when the grid holds too few
  // states to be worth it, or when the query would read too many cells or states (a grid that fits
  // its states badly).
  bool k_nearest(double qx, double qy, int k, std::vector<int>& out, std::vector<double>& coords,
                 std::vector<int>& tags) const;

  // Hints to the processor that a query near (x, y) follows: the cell records of the
  // 3 x 3 cells around it, or (`states`) their states, which needs those records read.
  // Callers that know their queries ahead ask for the records two queries ahead and
  // for the states one ahead. Changes nothing.
  void prefetch(double x, double y, bool states) const noexcept;

 private:
  struct Cell {
    std::int32_t start = 0;  // first slot of the cell's run in the pool
    std::int32_t count = 0;
    std::int32_t capacity = 0;
  };
  // Column (row) of a coordinate: floor((v - origin) * inv) clamped to 0 .. cells - 1.
  // Monotone in v, since every step is.
  static int cell_of(double v, double origin, double inv, int cells) noexcept;
  // The smallest double whose cell is at least `next` (1 <= next < cells).
  static double threshold(int next, double origin, double inv, int cells) noexcept;
  void rebuild();
  struct Entry;
  void insert(const Entry& e);

  bool usable_ = true;
  int count_ = 0;
  int rebuild_at_ = 0;  // the grid is laid out again when count_ reaches this
  int cols_ = 0, rows_ = 0;
  double origin_x_ = 0.0, origin_y_ = 0.0, inv_w_ = 0.0, inv_h_ = 0.0;
  // bound_x_[c] is the smallest x of column c + 1 and above (cols_ - 1 entries), so a
  // state of column c has bound_x_[c - 1] <= x < bound_x_[c]; likewise bound_y_.
  std::vector<double> bound_x_, bound_y_;
  std::vector<Cell, detail::LargePageAllocator<Cell>> cells_;
  // A stored state and its insertion number, side by side so that a query finds the
  // number where it read the coordinates.
  struct Entry {
    double x = 0.0, y = 0.0;
    std::int32_t id = 0;
    std::int32_t tag = 0;
  };
  std::vector<Entry, detail::LargePageAllocator<Entry>> pool_;
  std::int32_t pool_used_ = 0;
  std::vector<Entry> pending_;  // states appended before the first layout
};

}  // namespace brimquell
