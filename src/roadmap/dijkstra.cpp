#include "roadmap/dijkstra.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "roadmap/roadmap_internal.hpp"

namespace brimquell {
namespace {

// True when the first a.size() coordinates of b equal a's (b must be at least as long).
bool equal_over(const Eigen::Ref<const State>& a, const double* b) noexcept {
  for (Eigen::Index i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// A frontier entry. The search works on vertex numbers, which stand one-to-one for the
// distinct stored states, so it visits, compares and breaks ties exactly as a search
// keyed by the states themselves.
struct Entry {
  double priority;
  std::int32_t vertex;
};

// The standard heap order: an entry is below another when its priority is greater,
// so the smallest priority is on top; priority is the only key.
struct EntryAbove {
  bool operator()(const Entry& a, const Entry& b) const noexcept { return a.priority > b.priority; }
};

// What the search keeps per vertex, in one record so that a relaxation touches one
// place. `reach_row` is the row of its predecessor's neighbour list by which the
// vertex was last reached: the coordinates a state-keyed search would copy into the
// path (which matters only for -0.0 against 0.0). The entry of a vertex that the
// search expands is the last one pushed for it (every push lowers its best cost
// strictly, and an entry above the best cost is skipped), so the row recorded with
// that push is the one.
struct VertexState {
  double best_cost;
  std::int32_t predecessor;
  std::int32_t reach_row;
};

// Per-thread buffers, so that repeated searches allocate nothing once warmed up.
struct SearchScratch {
  std::vector<VertexState> vertices;
  std::vector<Entry> heap;
};

// The calling thread's buffers. Reached through a plain reference once per search:
// kept out of line so that the search loop does not look the thread's copy up again
// at every use.
[[gnu::noinline]] SearchScratch& search_scratch() {
  thread_local SearchScratch scratch;
  return scratch;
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
  if (s < 0) throw std::out_of_range("invalid map<K, T> key");
  const int g = roadmap.find(goal);

  const auto n = static_cast<std::size_t>(RoadmapInternals::vertex_count(roadmap));
  SearchScratch& scratch = search_scratch();
  auto& state = scratch.vertices;
  state.assign(n, VertexState{std::numeric_limits<double>::infinity(), -1, -1});
  state[static_cast<std::size_t>(s)].best_cost = 0.0;

  // The same heap operations on the same priorities as a std::priority_queue, so ties
  // between equal priorities resolve as they always have.
  auto& heap = scratch.heap;
  heap.clear();
  const EntryAbove above;
  heap.push_back({0.0, s});
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), above);
    const Entry top = heap.back();
    heap.pop_back();
    const int u = top.vertex;
    if (u == g) {
      // Walk back from the goal; each step copies the coordinates of the row the
      // vertex was reached by. The start row is the start as given.
      std::vector<const double*> rows;
      const double* cur_coords = goal.data();
      int cur = g;
      while (cur != s) {
        rows.push_back(cur_coords);
        const int p = state[static_cast<std::size_t>(cur)].predecessor;
        const VertexState& ps = state[static_cast<std::size_t>(p)];
        cur_coords = ps.predecessor < 0
                         ? start.data()
                         : RoadmapInternals::row_coords(roadmap, ps.predecessor, ps.reach_row);
        cur = p;
      }
      rows.push_back(start.data());
      StateMatrix path(static_cast<Eigen::Index>(rows.size()), start.size());
      for (std::size_t r = 0; r < rows.size(); ++r)
        for (Eigen::Index j = 0; j < start.size(); ++j)
          path(static_cast<Eigen::Index>(r), j) = rows[rows.size() - 1 - r][j];
      return path;
    }
    // An entry above its vertex's best cost is stale: the entry that set that cost has
    // a lower priority, so it was popped and expanded earlier, and every relaxation
    // from this one (priority + cost, rounded the same way but from a larger priority)
    // cannot beat what that expansion left. Skipping it changes nothing.
    if (top.priority > state[static_cast<std::size_t>(u)].best_cost) continue;
    const VertexView node = RoadmapInternals::vertex(roadmap, u);
    for (int i = 0; i < node.rows; ++i) {
      const double cost = node.costs[i];
      if (cost < 0.0)
        throw std::invalid_argument("dijkstra needs edge costs of zero or more; met " +
                                    std::to_string(cost));
      // A NaN cost makes alt NaN, which is never less than anything: the edge is unusable.
      const double alt = top.priority + cost;
      const std::int32_t v = node.neighbor_ids[i];
      VertexState& vs = state[static_cast<std::size_t>(v)];
      if (alt < vs.best_cost) {
        vs.best_cost = alt;
        vs.predecessor = u;
        vs.reach_row = i;
        heap.push_back({alt, v});
        std::push_heap(heap.begin(), heap.end(), above);
      }
    }
  }
  return StateMatrix(0, 0);
}

}  // namespace brimquell
