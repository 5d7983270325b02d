// Roadmap: the hash index from states to vertices (open addressing, linear probes).
#include <algorithm>

#include "core/graph/roadmap.hpp"
#include "core/graph/roadmap_detail.hpp"
#include "core/limits.hpp"

namespace brimquell {

using namespace roadmap_detail;

int Roadmap::find(StateView state) const noexcept {
  if (slots_.empty() || state.size != state_size_) return -1;
  const std::uint64_t h = hash_state(state.data, state.size);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.vertex < 0) return -1;
    if (s.tag == tag && same_state(state.data, key_of(s.vertex), state.size)) return s.vertex;
  }
}

void Roadmap::prefetch_for_add(const Eigen::Ref<const State>& state,
                               const std::vector<int>& vertices) const noexcept {
  if (!slots_.empty() && state.size() == state_size_) {
    const std::size_t mask = slots_.size() - 1;
    prefetch(&slots_[static_cast<std::size_t>(hash_state(state.data(), state.size())) & mask]);
  }
  if (defer_reverse_edges_) return;  // the records are not read then
  for (const int v : vertices) prefetch(&vertices_[static_cast<std::size_t>(v)]);
}

void Roadmap::index_upto(std::size_t count) {
  if (2 * count > slots_.size()) {
    // Rehash into the smallest power of two (16 at least) that stays at most half
    // full. The indexed vertices are read back from the tree in vertex order, which is
    // the order their keys were stored in, rather than in the old slots' order, which
    // is random.
    std::size_t size = slots_.empty() ? 16 : slots_.size() * 2;
    while (2 * count > size) size *= 2;
    slots_ = {};
    slots_.assign(size, Slot{});
    const std::size_t done = indexed_;
    indexed_ = 0;
    place_in_index(done);
  }
  place_in_index(count);
}

void Roadmap::place_in_index(std::size_t count) {
  // The slots of the vertices a few ahead are asked for early: the probes are
  // independent, and in a large index each one misses the cache.
  // Each hash is kept from its prefetch to its insertion in a ring of kAhead.
  constexpr std::size_t kAhead = 8;
  const std::size_t mask = slots_.size() - 1;
  std::uint64_t ring[kAhead];
  const auto hash_ahead = [&](std::size_t v) {
    const std::uint64_t h = hash_state(key_of(static_cast<int>(v)), state_size_);
    prefetch(&slots_[static_cast<std::size_t>(h) & mask]);
    ring[v % kAhead] = h;
  };
  for (std::size_t v = indexed_; v < std::min(count, indexed_ + kAhead); ++v) hash_ahead(v);
  for (std::size_t v = indexed_; v < count; ++v) {
    const std::uint64_t h = ring[v % kAhead];
    if (v + kAhead < count) hash_ahead(v + kAhead);
    std::size_t i = static_cast<std::size_t>(h) & mask;
    while (slots_[i].vertex >= 0) i = (i + 1) & mask;
    slots_[i] = Slot{static_cast<std::int32_t>(v), static_cast<std::uint32_t>(h >> 32)};
  }
  indexed_ = std::max(indexed_, count);
}

}  // namespace brimquell
