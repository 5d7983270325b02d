// Roadmap: reverse edges held back during a bulk build and appended in passes.
#include <algorithm>
#include <vector>

#include "core/graph/roadmap.hpp"
#include "core/graph/roadmap_detail.hpp"
#include "core/limits.hpp"

namespace brimquell {

using namespace roadmap_detail;

void Roadmap::apply_reverse_edges() {
  if (pending_.empty()) return;
  // A stable counting sort by the vertex that gains each row keeps each vertex's rows
  // in the order they were held back. It sorts positions rather than the rows, which
  // keeps its memory small; its buffers are kept for the next pass.
  const std::size_t n = vertices_.size();
  const std::size_t m = pending_.size();
  std::vector<std::int32_t>& end = pending_end_;
  end.assign(n + 1, 0);
  for (const PendingEdge& e : pending_) ++end[static_cast<std::size_t>(e.to) + 1];
  for (std::size_t v = 0; v < n; ++v) end[v + 1] += end[v];
  std::vector<std::int32_t>& order = pending_order_;
  order.resize(m);
  for (std::size_t i = 0; i < m; ++i)
    order[static_cast<std::size_t>(end[static_cast<std::size_t>(pending_[i].to)]++)] =
        static_cast<std::int32_t>(i);
  // Now vertex v's rows are at order[end[v - 1] .. end[v]) (from 0 for v = 0). The
  // vertices are visited in increasing order, so their records stream in; their lists
  // lie roughly in that order too. The lists and rows of a vertex a few ahead are
  // asked for early.
  constexpr std::size_t kAhead = 8;
  const auto ask = [&](std::size_t v) {
    const std::size_t b = v == 0 ? 0 : static_cast<std::size_t>(end[v - 1]);
    const auto e = static_cast<std::size_t>(end[v]);
    if (b == e) return;
    const VertexRecord& x = vertices_[v];
    if (x.block.chunk >= 0 && x.rows < x.capacity) {
      prefetch(store_.ids(x.block) + x.rows);
      prefetch(store_.costs(x.block) + x.rows);
    }
    for (std::size_t t = b; t < e; ++t) prefetch(&pending_[static_cast<std::size_t>(order[t])]);
  };
  for (std::size_t v = 0; v < std::min(n, kAhead); ++v) ask(v);
  std::size_t b = 0;
  for (std::size_t v = 0; v < n; ++v) {
    if (v + kAhead < n) ask(v + kAhead);
    const auto e = static_cast<std::size_t>(end[v]);
    if (b == e) continue;
    VertexRecord& x = vertices_[v];
    const std::int32_t r = add_rows(x, static_cast<std::int32_t>(e - b));
    std::int32_t* ids = store_.ids(x.block) + r;
    double* costs = store_.costs(x.block) + r;
    for (std::size_t t = b; t < e; ++t) {
      const PendingEdge& p = pending_[static_cast<std::size_t>(order[t])];
      ids[t - b] = p.from;
      costs[t - b] = p.cost;
    }
    b = e;
  }
  pending_.clear();
}

void Roadmap::begin_reverse_edge_deferral() {
  defer_reverse_edges_ = true;
  pending_limit_ = std::max<std::size_t>(kMinPendingEdges, vertices_.size());
  pending_.reserve(pending_limit_);
}

void Roadmap::end_reverse_edge_deferral() {
  apply_reverse_edges();
  index_upto(vertices_.size());
  defer_reverse_edges_ = false;
  pending_ = {};
  pending_order_ = {};
  pending_end_ = {};
}

}  // namespace brimquell
