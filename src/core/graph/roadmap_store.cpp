// Roadmap: the adjacency store (lists in size classes within chunks) and the rows
// whose coordinates differ in their bits from the vertex they name.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/graph/roadmap.hpp"
#include "core/graph/roadmap_detail.hpp"
#include "core/limits.hpp"

namespace brimquell {

using namespace roadmap_detail;

namespace {
// This bound keeps the capacities of class_of within int32: powers of two are among the classes,
// so the largest one reached is 2^30 itself.
constexpr std::int64_t kMaxListLength = 1 << 30;
}  // namespace

// Steps up through the classes until one holds n. For n = 5 the capacity goes 2, 3, 4, 6, giving
// class 3; any n up to 2, zero included, gets class 0.
int Roadmap::AdjacencyStore::class_of(std::int64_t n, std::int32_t* capacity) {
  if (n > kMaxListLength) throw std::length_error("a roadmap vertex holds at most 2^30 neighbours");
  // Classes 2, 3, 4, 6, 8, 12, 16, ...: each 1.5 or 4/3 times the one below.
  std::int32_t cap = 2;
  int c = 0;
  while (cap < n) {
    // Even classes are powers of two and odd ones three times a power of two, so both divisions
    // are exact; dividing first keeps the product from overflowing.
    cap = (c % 2 == 0) ? cap / 2 * 3 : cap / 3 * 4;
    ++c;
  }
  *capacity = cap;
  return c;
}

// Reuses a freed block of the class before carving a new one. The capacity must be the one
// class_of gives for size_class, as a reused block is not measured again.
Roadmap::Block Roadmap::AdjacencyStore::allocate(int size_class, std::int32_t capacity) {
  if (free_.size() <= static_cast<std::size_t>(size_class))
    free_.resize(static_cast<std::size_t>(size_class) + 1);
  auto& list = free_[static_cast<std::size_t>(size_class)];
  if (!list.empty()) {
    const Block b = list.back();
    list.pop_back();
    return b;
  }
  if (chunks_.empty() || chunks_.back().size - chunks_.back().used < capacity) {
    // Chunks double up to a fixed size, so small roadmaps stay small and large ones
    // never copy their adjacency to grow. A list longer than that gets its own chunk.
    std::int32_t size = chunks_.empty() ? kAdjacencyFirstChunk
                                        : std::min(kAdjacencyLargestChunk, chunks_.back().size * 2);
    if (size < capacity) size = capacity;
    add_chunk(size);
  }
  Chunk& c = chunks_.back();
  const Block b{static_cast<std::int32_t>(chunks_.size() - 1), c.used};
  c.used += capacity;
  return b;
}

// Blocks name their chunk by an int32 index, hence the limit. The new arrays are uninitialised, so
// entries must be written before they are read.
void Roadmap::AdjacencyStore::add_chunk(std::int32_t size) {
  if (chunks_.size() >= static_cast<std::size_t>(INT32_MAX))
    throw std::length_error("roadmap adjacency store is full");
  Chunk c;
  c.ids.reset(new std::int32_t[static_cast<std::size_t>(size)]);
  c.costs.reset(new double[static_cast<std::size_t>(size)]);
  c.size = size;
  chunks_.push_back(std::move(c));
}

void Roadmap::reserve_lists(VertexRecord& rec, std::int64_t need, std::int32_t keep) {
  if (need <= rec.capacity) return;
  std::int32_t cap = 0;
  const int cls = AdjacencyStore::class_of(need, &cap);
  const Block fresh = store_.allocate(cls, cap);
  if (rec.block.chunk >= 0) {
    if (keep > 0) {
      std::memcpy(store_.ids(fresh), store_.ids(rec.block), static_cast<std::size_t>(keep) * 4);
      std::memcpy(store_.costs(fresh), store_.costs(rec.block), static_cast<std::size_t>(keep) * 8);
    }
    std::int32_t old_cap = 0;
    // A class's own capacity maps back to that class (6 to class 3). Releasing comes after the
    // copy, while the old lists are still needed.
    store_.release(rec.block, AdjacencyStore::class_of(rec.capacity, &old_cap));
  }
  rec.block = fresh;
  rec.capacity = cap;
}

// Returns the index of the first new row; the caller fills in ids and costs from there. Costs
// beyond the old rows are not kept.
std::int32_t Roadmap::add_rows(VertexRecord& rec, std::int32_t added) {
  const std::int32_t r = rec.rows;
  reserve_lists(rec, static_cast<std::int64_t>(r) + added, r);
  rec.rows = r + added;
  rec.n_costs = rec.rows;
  rec.cols = state_size_;
  return r;
}

void Roadmap::set_odd_row(int vertex, int row, const double* coords) {
  const auto key = (static_cast<std::uint64_t>(vertex) << 32) | static_cast<std::uint32_t>(row);
  // An offset, unlike a pointer, stays valid when odd_coords_ grows.
  odd_rows_[key] = odd_coords_.size();
  odd_coords_.insert(odd_coords_.end(), coords, coords + state_size_);
  vertices_[static_cast<std::size_t>(vertex)].has_odd_rows = 1;
}

// Must run while rec.rows still counts the old rows, or stale entries would survive and override
// later rows.
void Roadmap::clear_odd_rows(int vertex, VertexRecord& rec) {
  if (!rec.has_odd_rows) return;
  for (std::int32_t i = 0; i < rec.rows; ++i)
    odd_rows_.erase((static_cast<std::uint64_t>(vertex) << 32) | static_cast<std::uint32_t>(i));
  rec.has_odd_rows = 0;
}

// The pointer may dangle after a later set_odd_row, which can reallocate odd_coords_.
const double* Roadmap::row_coords(int vertex, int row) const noexcept {
  const VertexRecord& rec = vertices_[static_cast<std::size_t>(vertex)];
  if (rec.has_odd_rows) {
    const auto it = odd_rows_.find((static_cast<std::uint64_t>(vertex) << 32) |
                                   static_cast<std::uint32_t>(row));
    if (it != odd_rows_.end()) return odd_coords_.data() + it->second;
  }
  return key_of(store_.ids(rec.block)[row]);
}

}  // namespace brimquell
