/*
 * Searches best-first over the roadmap's vertices plus two extra nodes standing for the query's
 * start and goal. Links are validated first; relaxing edges then fills the best costs and parents,
 * and the route is read back from the goal through those parents. The roadmap itself is only read.
 */
#include "planning/route.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <stdexcept>

#include "roadmap/roadmap_internal.hpp"

namespace brimquell {
namespace {

struct Entry {
  double f;
  double g;
  std::int64_t order;
  int node;
  // Smallest f on top; among equal f the earliest pushed.
  bool operator<(const Entry& o) const noexcept { return f > o.f || (f == o.f && order > o.order); }
};

}  // namespace

std::vector<int> shortest_route(const Roadmap& roadmap, const RouteQuery& query) {
  const int n = RoadmapInternals::vertex_count(roadmap);
  // An empty roadmap passes, since a direct link can still give a route.
  if (n > 0 && roadmap.state_size() != 2)
    throw std::invalid_argument("shortest_route needs a roadmap of 2-D states");
  const int start = n, goal = n + 1;
  for (const int v : query.start_links)
    if (v < 0 || v >= n) throw std::invalid_argument("start link out of range");
  std::vector<char> to_goal(static_cast<std::size_t>(n), 0);
  for (const int v : query.goal_links) {
    if (v < 0 || v >= n) throw std::invalid_argument("goal link out of range");
    to_goal[static_cast<std::size_t>(v)] = 1;
  }

  const auto point_of = [&](int node) -> Point2 {
    if (node == start) return query.start;
    if (node == goal) return query.goal;
    const double* s = RoadmapInternals::vertex(roadmap, node).state;
    return Point2(s[0], s[1]);
  };
  const auto link_weight = [&](const Point2& a, const Point2& b) {
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    const double squared = dx * dx + dy * dy;
    return query.stored_costs ? squared : std::sqrt(squared);
  };
  // Squared lengths break the straight-line bound: a leg of 10 costs 100, but two halves cost 50.
  // Zero keeps the search exact, as in Dijkstra's algorithm.
  const auto heuristic = [&](int node) {
    return query.stored_costs ? 0.0 : link_weight(point_of(node), query.goal);
  };

  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> best(static_cast<std::size_t>(n) + 2, inf);
  std::vector<int> parent(static_cast<std::size_t>(n) + 2, -1);
  std::priority_queue<Entry> open;
  std::int64_t order = 0;
  // An improved node is pushed again rather than updated in the queue. The strict comparison keeps
  // the first parent among equal costs.
  const auto relax = [&](int from, int to, double g_from, double w) {
    const double g = g_from + w;
    if (g < best[static_cast<std::size_t>(to)]) {
      best[static_cast<std::size_t>(to)] = g;
      parent[static_cast<std::size_t>(to)] = from;
      open.push({g + heuristic(to), g, order++, to});
    }
  };

  best[static_cast<std::size_t>(start)] = 0.0;
  open.push({heuristic(start), 0.0, order++, start});
  while (!open.empty()) {
    const Entry e = open.top();
    open.pop();
    // A node pushed at g = 7 and then at 5 is expanded at 5; the later pop at 7 stops here.
    if (e.g > best[static_cast<std::size_t>(e.node)]) continue;  // superseded entry
    if (e.node == goal) break;
    const Point2 here = point_of(e.node);
    if (e.node == start) {
      for (const int v : query.start_links) relax(start, v, e.g, link_weight(here, point_of(v)));
      if (query.direct) relax(start, goal, e.g, link_weight(here, query.goal));
      // The start has no vertex record, so it must not reach the lookup below.
      continue;
    }
    const VertexView x = RoadmapInternals::vertex(roadmap, e.node);
    for (int i = 0; i < x.rows; ++i) {
      const int v = x.neighbor_ids[i];
      double w;
      if (query.stored_costs) {
        w = x.costs[i];
        // Written negated so that NaN fails too.
        if (!(w >= 0.0)) throw std::invalid_argument("the roadmap holds a negative or NaN cost");
      } else {
        w = link_weight(here, point_of(v));
      }
      relax(e.node, v, e.g, w);
    }
    if (to_goal[static_cast<std::size_t>(e.node)])
      relax(e.node, goal, e.g, link_weight(here, query.goal));
  }

  std::vector<int> route;
  if (best[static_cast<std::size_t>(goal)] == inf) return route;
  // The start's parent stays -1, which ends the walk. With n = 5, nodes 6, 2, 5 become -2, 2, -1
  // and are returned reversed.
  for (int node = goal; node != -1; node = parent[static_cast<std::size_t>(node)])
    route.push_back(node == start ? kRouteStart : node == goal ? kRouteGoal : node);
  return std::vector<int>(route.rbegin(), route.rend());
}

}  // namespace brimquell
