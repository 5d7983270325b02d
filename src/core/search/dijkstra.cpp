#include "core/search/dijkstra.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/roadmap_internal.hpp"
#include "core/graph/search_graph.hpp"
#include "core/search/frontier.hpp"
#include "core/search/radix_queue.hpp"

namespace brimquell {
namespace {

// True when the first a.size() coordinates of b equal a's (b must be at least as long).
bool equal_over(const Eigen::Ref<const State>& a, const double* b) noexcept {
  for (Eigen::Index i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// What the search keeps per vertex besides its best cost: the vertex it was last
// reached from and `row`, the row of that predecessor's neighbour list by which it
// was reached: the coordinates a state-keyed search would copy into the path (which
// matters only for -0.0 against 0.0). The entry of a vertex that the search expands
// is the last one pushed for it (every push lowers its best cost strictly, and an
// entry above the best cost is skipped), so the row recorded with that push is the
// one. Best costs are kept apart, densely, since every relaxation reads one.
struct Reached {
  std::int32_t predecessor;
  std::int32_t row;
};

// Per-thread buffers, so that repeated searches allocate nothing once warmed up.
struct SearchScratch {
  std::vector<double> best;
  std::vector<Reached> reached;
  Frontier heap;
  RadixQueue radix;
};

// The calling thread's buffers. Reached through a plain reference once per search:
// kept out of line so that the search loop does not look the thread's copy up again
// at every use.
[[gnu::noinline]] SearchScratch& search_scratch() {
  thread_local SearchScratch scratch;
  return scratch;
}

[[noreturn]] void refuse_negative_cost(double cost) {
  throw std::invalid_argument("dijkstra needs edge costs of zero or more; met " +
                              std::to_string(cost));
}

// The search itself, over search numbers, from vertex s until vertex g (-1: none) is
// taken from the frontier; the per-vertex records are left in `scratch`. Returns
// whether g was reached.
//
// The specified search (Exact = true) takes entries from a binary heap (Frontier), whose
// order among equal priorities is observable in the path. The fast pass (Exact = false)
// uses the radix queue and gives up (through `gave_up`) when two expanded entries come
// out with the same priority or a negative cost is met; when it does not give up, it
// leaves the same records as the heap (docs/proofs.md, "Dijkstra's fast pass").
template <bool Exact>
bool search(const SearchGraph& graph, int s, int g, SearchScratch& scratch, bool* gave_up) {
  const std::size_t n = graph.vertex_of.size();
  scratch.best.assign(n, std::numeric_limits<double>::infinity());
  scratch.reached.assign(n, Reached{-1, -1});
  double* const best = scratch.best.data();
  Reached* const reached = scratch.reached.data();
  best[s] = 0.0;
  Frontier& heap = scratch.heap;
  RadixQueue& radix = scratch.radix;
  if (Exact) {
    heap.clear();
    heap.push(0.0, s);
  } else {
    radix.clear();
    radix.push(0, s);
  }
  const std::uint64_t* const first = graph.first.data();
  const std::int32_t* const to = graph.to.data();
  const double* const costs = graph.cost.data();
  const auto stale = [best](const RadixQueue::Item& x) {
    return RadixQueue::priority_of(x.key) > best[x.vertex];
  };
  double last_expanded = -1.0;
  for (;;) {
    double priority;
    int u;
    if (Exact) {
      if (heap.empty()) break;
      const FrontierEntry top = heap.pop();
      priority = top.priority;
      u = top.vertex;
    } else {
      RadixQueue::Item top;
      if (!radix.pop(&top, stale)) break;
      priority = RadixQueue::priority_of(top.key);
      u = top.vertex;
    }
    if (u == g) return true;
    // An entry above its vertex's best cost is stale: the entry that set that cost has
    // a lower priority, so it was taken and expanded earlier, and every relaxation
    // from this one (priority + cost, rounded the same way but from a larger priority)
    // cannot beat what that expansion left. Skipping it changes nothing.
    if (priority > best[u]) continue;
    if (!Exact) {
      if (priority == last_expanded) {
        *gave_up = true;
        return false;
      }
      last_expanded = priority;
    }
    const std::uint64_t begin = first[u], end = first[u + 1];
    for (std::uint64_t a = begin; a < end; ++a) {
      const double cost = costs[a];
      if (cost < 0.0) {
        if (!Exact) {
          *gave_up = true;
          return false;
        }
        refuse_negative_cost(cost);
      }
      // A NaN cost makes alt NaN, which is never less than anything: the edge is unusable.
      const double alt = priority + cost;
      const std::int32_t v = to[a];
      if (alt < best[v]) {
        best[v] = alt;
        reached[v] = Reached{u, static_cast<std::int32_t>(a - begin)};
        if (Exact) {
          heap.push(alt, v);
        } else {
          radix.push(RadixQueue::key_of(alt), v);
        }
      }
    }
  }
  return false;
}

}  // namespace

StateMatrix dijkstra(const Roadmap& roadmap, const Eigen::Ref<const State>& start,
                     const Eigen::Ref<const State>& goal) {
  if (roadmap.state_size() >= 0 &&
      (start.size() != roadmap.state_size() || goal.size() != roadmap.state_size()))
    throw BadStateSizeException(
        "Given state does not have the same size as the Roadmap's state space");

  // The first entry popped is the start itself.
  if (start.size() <= goal.size() && equal_over(start, goal.data())) return start.transpose();
  const int s = roadmap.find(start);
  if (s < 0) throw MissingStartException();
  const int g = roadmap.find(goal);

  const std::shared_ptr<const SearchGraph> graph = RoadmapInternals::search_graph(roadmap);
  const auto number = [&](int v) { return graph->number_of[static_cast<std::size_t>(v)]; };
  const int sn = number(s);
  const int gn = g < 0 ? -1 : number(g);
  SearchScratch& scratch = search_scratch();
  bool gave_up = false;
  bool found = search<false>(*graph, sn, gn, scratch, &gave_up);
  if (gave_up) found = search<true>(*graph, sn, gn, scratch, &gave_up);
  if (!found) return StateMatrix(0, 0);
  const std::vector<Reached>& reached = scratch.reached;

  // Walk back from the goal; each step copies the coordinates of the row the vertex
  // was reached by. The start row is the start as given.
  std::vector<const double*> rows;
  const double* cur_coords = goal.data();
  int cur = gn;
  while (cur != sn) {
    rows.push_back(cur_coords);
    const int p = reached[static_cast<std::size_t>(cur)].predecessor;
    const Reached& pr = reached[static_cast<std::size_t>(p)];
    cur_coords =
        pr.predecessor < 0
            ? start.data()
            : RoadmapInternals::row_coords(
                  roadmap, graph->vertex_of[static_cast<std::size_t>(pr.predecessor)], pr.row);
    cur = p;
  }
  rows.push_back(start.data());
  StateMatrix path(static_cast<Eigen::Index>(rows.size()), start.size());
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (Eigen::Index j = 0; j < start.size(); ++j)
      path(static_cast<Eigen::Index>(r), j) = rows[rows.size() - 1 - r][j];
  return path;
}

}  // namespace brimquell
