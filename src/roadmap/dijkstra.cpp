#include "roadmap/dijkstra.hpp"

#include <limits>
#include <queue>
#include <stdexcept>
#include <vector>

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
// keyed by the states themselves. `from_vertex`/`from_row` name the neighbour row the
// entry was pushed from (-1: the start), so that the path is made of the same
// coordinates a state-keyed search would copy (which matters only for -0.0 vs 0.0).
struct Entry {
  double priority;
  std::int32_t vertex;
  std::int32_t from_vertex;
  std::int32_t from_row;
};

// The standard heap order: an entry is below another when its priority is greater,
// so the smallest priority is on top; priority is the only key.
struct EntryAbove {
  bool operator()(const Entry& a, const Entry& b) const noexcept { return a.priority > b.priority; }
};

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

  const auto n = static_cast<std::size_t>(roadmap.vertex_count());
  std::vector<double> best_cost(n, std::numeric_limits<double>::infinity());
  std::vector<std::int32_t> predecessor(n, -1);
  // Where the predecessor's coordinates come from: vertex and row of a neighbour list.
  std::vector<std::int32_t> pred_from_vertex(n, -1), pred_from_row(n, -1);
  best_cost[static_cast<std::size_t>(s)] = 0.0;

  std::priority_queue<Entry, std::vector<Entry>, EntryAbove> frontier;
  frontier.push({0.0, s, -1, -1});
  while (!frontier.empty()) {
    const Entry top = frontier.top();
    frontier.pop();
    const int u = top.vertex;
    if (u == g) {
      // Walk back from the goal; each step copies the coordinates the predecessor
      // entry carried. The start row is the start as given.
      std::vector<const double*> rows;
      const double* cur_coords = goal.data();
      int cur = g;
      while (cur != s) {
        rows.push_back(cur_coords);
        const auto c = static_cast<std::size_t>(cur);
        const int fv = pred_from_vertex[c];
        cur_coords = fv < 0 ? start.data()
                            : roadmap.vertex(fv).neighbor_coords.data() +
                                  static_cast<std::size_t>(pred_from_row[c]) *
                                      static_cast<std::size_t>(start.size());
        cur = predecessor[c];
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
    if (top.priority > best_cost[static_cast<std::size_t>(u)]) continue;
    const Roadmap::Vertex& node = roadmap.vertex(u);
    for (std::size_t i = 0; i < node.neighbor_ids.size(); ++i) {
      const double cost = node.costs[i];
      if (cost < 0.0)
        throw std::invalid_argument("dijkstra needs edge costs of zero or more; met " +
                                    std::to_string(cost));
      // A NaN cost makes alt NaN, which is never less than anything: the edge is unusable.
      const double alt = top.priority + cost;
      const auto v = static_cast<std::size_t>(node.neighbor_ids[i]);
      if (alt < best_cost[v]) {
        best_cost[v] = alt;
        predecessor[v] = u;
        pred_from_vertex[v] = top.from_vertex;
        pred_from_row[v] = top.from_row;
        frontier.push({alt, node.neighbor_ids[i], static_cast<std::int32_t>(u),
                       static_cast<std::int32_t>(i)});
      }
    }
  }
  return StateMatrix(0, 0);
}

}  // namespace brimquell
