#include "core/search/route.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "core/graph/roadmap_internal.hpp"
#include "core/planning/interruption.hpp"
#include "core/robot/se2.hpp"
#include "core/search/frontier.hpp"
#include "core/search/radix_queue.hpp"

namespace brimquell {
namespace {

struct Entry {
  double f;
  double g;
  std::int64_t order;
  int node;
};

// Smallest f first; among equal f the earliest pushed.
struct Later {
  bool operator()(const Entry& a, const Entry& b) const noexcept {
    return a.f > b.f || (a.f == b.f && a.order > b.order);
  }
};

// One key per undirected pair of search numbers, or per ordered pair when `directed`.
std::uint64_t edge_key(int a, int b, bool directed = false) noexcept {
  const auto lo = static_cast<std::uint32_t>(directed ? a : std::min(a, b));
  const auto hi = static_cast<std::uint32_t>(directed ? b : std::max(a, b));
  return (static_cast<std::uint64_t>(lo) << 32) | hi;
}

// Per-thread buffers, so that repeated searches allocate nothing once warmed up.
struct RouteScratch {
  std::vector<double> best;
  std::vector<int> parent;
  BasicFrontier<Entry, Later> open;
  RadixQueue radix;
};

// The calling thread's buffers (kept out of line, as dijkstra's).
[[gnu::noinline]] RouteScratch& route_scratch() {
  thread_local RouteScratch scratch;
  return scratch;
}

}  // namespace

RouteGraph route_graph(const Roadmap& roadmap) {
  const int n = RoadmapInternals::vertex_count(roadmap);
  if (n > 0 && roadmap.state_size() != 2 && roadmap.state_size() != 3)
    throw std::invalid_argument("shortest_route needs a roadmap of 2-D states or poses");
  RouteGraph out;
  out.graph = RoadmapInternals::search_graph(roadmap);
  return out;
}

std::vector<int> shortest_route(const Roadmap& roadmap, const RouteQuery& query) {
  return shortest_route(route_graph(roadmap), query);
}

std::vector<int> shortest_route(const RouteGraph& graph, const RouteQuery& query) {
  const SearchGraph& sg = *graph.graph;
  // The search runs on search numbers; the links and exclusions arrive, and the route
  // leaves, as vertex numbers.
  const int n = graph.vertex_count();
  const int start = n, goal = n + 1;
  const auto number = [&](int v) { return sg.number_of[static_cast<std::size_t>(v)]; };
  const auto in_range = [n](int v) { return v >= 0 && v < n; };
  std::vector<int> start_links;
  start_links.reserve(query.start_links.size());
  for (const int v : query.start_links) {
    if (!in_range(v)) throw std::invalid_argument("start link out of range");
    start_links.push_back(number(v));
  }
  std::vector<char> to_goal(static_cast<std::size_t>(n), 0);
  for (const int v : query.goal_links) {
    if (!in_range(v)) throw std::invalid_argument("goal link out of range");
    to_goal[static_cast<std::size_t>(number(v))] = 1;
  }
  const bool steered = query.model.kind != MotionModel::kHolonomic;
  const bool directed = steered && !query.model.symmetric();
  // Vertices with an excluded edge, so that the common case looks up nothing.
  std::vector<char> has_excluded_edge;
  std::unordered_set<std::uint64_t> excluded_edges;
  if (!query.excluded_edges.empty()) {
    has_excluded_edge.assign(static_cast<std::size_t>(n), 0);
    excluded_edges.reserve(query.excluded_edges.size());
    for (const auto& [a, b] : query.excluded_edges) {
      if (!in_range(a) || !in_range(b)) continue;
      const int na = number(a), nb = number(b);
      has_excluded_edge[static_cast<std::size_t>(na)] = 1;
      has_excluded_edge[static_cast<std::size_t>(nb)] = 1;
      excluded_edges.insert(edge_key(na, nb, directed));
    }
  }
  const auto edge_excluded = [&](int a, int b) {
    return !has_excluded_edge.empty() && has_excluded_edge[static_cast<std::size_t>(a)] &&
           excluded_edges.count(edge_key(a, b, directed)) != 0;
  };

  const auto point_of = [&](int node) -> Point2 {
    if (node == start) return query.start;
    if (node == goal) return query.goal;
    const double* s = graph.xy().data() + 2 * static_cast<std::size_t>(node);
    return Point2(s[0], s[1]);
  };
  const bool wants_poses = query.poses || steered;
  const bool poses = wants_poses && graph.theta().size() == static_cast<std::size_t>(n);
  if (wants_poses && !poses && n > 0)
    throw std::invalid_argument("shortest_route: poses need a roadmap of poses");
  const auto theta_of = [&](int node) -> double {
    if (node == start) return query.start_theta;
    if (node == goal) return query.goal_theta;
    return graph.theta()[static_cast<std::size_t>(node)];
  };
  const auto link_weight_of = [&](int from, const Point2& a, int to, const Point2& b) {
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    const double squared = dx * dx + dy * dy;
    if (!query.poses) return query.stored_costs ? squared : std::sqrt(squared);
    const double d =
        std::sqrt(squared) + query.rho * std::fabs(shorter_turn(theta_of(from), theta_of(to)));
    return query.stored_costs ? d * d : d;
  };
  // A motion of the model: priced by its steering's length.
  const auto steered_weight_of = [&](int from, const Point2& a, int to, const Point2& b) {
    const double pa[3] = {a.x(), a.y(), theta_of(from)};
    const double pb[3] = {b.x(), b.y(), theta_of(to)};
    const double d = steer(query.model, query.rho, pa, pb).length;
    return query.stored_costs ? d * d : d;
  };
  const auto heuristic = [&](int node) {
    if (query.stored_costs) return 0.0;
    if (!steered) return link_weight_of(node, point_of(node), goal, query.goal);
    const Point2 p = point_of(node);
    const double dx = query.goal.x() - p.x(), dy = query.goal.y() - p.y();
    const double d = std::sqrt(dx * dx + dy * dy);
    if (query.model.kind != MotionModel::kDiffDrive) return d;
    return d + query.rho * std::fabs(shorter_turn(theta_of(node), query.goal_theta));
  };
  const auto weight_of = [&](int from, const Point2& a, int to, const Point2& b) {
    return steered ? steered_weight_of(from, a, to, b) : link_weight_of(from, a, to, b);
  };

  const double inf = std::numeric_limits<double>::infinity();
  RouteScratch& scratch = route_scratch();
  // The weight of the way from node `u` (at `here`) along roadmap entry `a` to v, or -1
  // when that way is not travelled.
  const auto entry_weight = [&](int u, const Point2& here, std::uint64_t a, int v) {
    double w;
    if (steered) {
      // The stored cost is the squared length of the motion this way (+infinity: the
      // motion cannot go this way).
      w = sg.cost[a];
      if (w == inf) return -1.0;
      if (!(w >= 0.0)) throw std::invalid_argument("the roadmap holds a negative or NaN cost");
      if (!query.stored_costs) w = std::sqrt(w);
    } else if (query.stored_costs) {
      w = sg.cost[a];
      if (!(w >= 0.0)) throw std::invalid_argument("the roadmap holds a negative or NaN cost");
    } else {
      w = link_weight_of(u, here, v, point_of(v));
    }
    return w;
  };

  // The specified search: A* whose frontier breaks ties among equal f by push order.
  const auto specified = [&]() {
    std::vector<double>& best = scratch.best;
    std::vector<int>& parent = scratch.parent;
    best.assign(static_cast<std::size_t>(n) + 2, inf);
    parent.assign(static_cast<std::size_t>(n) + 2, -1);
    BasicFrontier<Entry, Later>& open = scratch.open;
    open.clear();
    std::int64_t order = 0;
    const auto relax = [&](int from, int to, double g_from, double w) {
      const double g = g_from + w;
      if (g < best[static_cast<std::size_t>(to)]) {
        best[static_cast<std::size_t>(to)] = g;
        parent[static_cast<std::size_t>(to)] = from;
        open.push(Entry{g + heuristic(to), g, order++, to});
      }
    };

    best[static_cast<std::size_t>(start)] = 0.0;
    open.push(Entry{heuristic(start), 0.0, order++, start});
    std::int64_t pops = 0;
    while (!open.empty()) {
      // The thread's interruption check (a time limit, Ctrl-C) every few pops: a pop
      // costs a few relaxations, so this keeps a limit to well under a millisecond.
      if (++pops % 64 == 0) poll_interruption();
      const Entry e = open.pop();
      if (e.g > best[static_cast<std::size_t>(e.node)]) continue;  // superseded entry
      if (e.node == goal) break;
      const Point2 here = point_of(e.node);
      if (e.node == start) {
        for (const int v : start_links)
          relax(start, v, e.g, weight_of(start, here, v, point_of(v)));
        if (query.direct) relax(start, goal, e.g, weight_of(start, here, goal, query.goal));
        continue;
      }
      const std::size_t u = static_cast<std::size_t>(e.node);
      for (std::uint64_t a = sg.first[u]; a < sg.first[u + 1]; ++a) {
        const int v = sg.to[a];
        if (edge_excluded(e.node, v)) continue;
        const double w = entry_weight(e.node, here, a, v);
        if (w < 0.0) continue;
        relax(e.node, v, e.g, w);
      }
      if (to_goal[u]) relax(e.node, goal, e.g, weight_of(e.node, here, goal, query.goal));
    }
  };

  // The fast pass, for stored costs (no heuristic: priorities are costs, and the
  // weights are not negative, or the search throws): dijkstra's fast pass over the same
  // nodes, on the radix queue. It gives up (returns false) when two expanded entries
  // come out with the same priority or a weight is negative or NaN; otherwise it leaves
  // the same best costs, and the same parents along the route, as the specified search
  // (docs/proofs.md, "Dijkstra's fast pass"): the start is alone in the queue when it
  // is taken, so its priority is no choice, and the goal ends the search when it is
  // taken. An entry carries the node it was pushed from, and a node's parent is set
  // when it is expanded (or, for the goal, taken): the entry then taken is the last
  // one pushed for it, by the relaxation that set its best cost last, as the specified
  // search records it. Nodes not expanded keep no parent; the route never reads one.
  const auto fast = [&]() {
    std::vector<double>& best = scratch.best;
    std::vector<int>& parent = scratch.parent;
    best.assign(static_cast<std::size_t>(n) + 2, inf);
    parent.resize(static_cast<std::size_t>(n) + 2);
    double* const best_of = best.data();
    int* const parent_of = parent.data();
    parent_of[start] = -1;
    RadixQueue& radix = scratch.radix;
    radix.clear();
    bool negative = false;
    const auto relax = [&](int from, int to, double g_from, double w) {
      if (!(w >= 0.0)) negative = true;
      const double g = g_from + w;
      if (g < best_of[to]) {
        best_of[to] = g;
        radix.push(RadixQueue::key_of(g), to, from);
      }
    };
    const auto stale = [best_of](const RadixQueue::Item& x) {
      return RadixQueue::priority_of(x.key) > best_of[x.vertex];
    };
    best_of[start] = 0.0;
    radix.push(0, start, -1);
    double last_expanded = -1.0;
    std::int64_t pops = 0;
    const std::uint64_t* const first = sg.first.data();
    const std::int32_t* const to = sg.to.data();
    const double* const costs = sg.cost.data();
    const bool plain = !steered && !query.poses && has_excluded_edge.empty();
    RadixQueue::Item top;
    while (radix.pop(&top, stale)) {
      if (++pops % 64 == 0) poll_interruption();
      const double priority = RadixQueue::priority_of(top.key);
      const int node = top.vertex;
      if (priority > best_of[node]) continue;  // superseded entry
      parent_of[node] = top.from;
      if (node == goal) break;
      if (node == start) {
        for (const int v : start_links)
          relax(start, v, priority, weight_of(start, query.start, v, point_of(v)));
        if (query.direct)
          relax(start, goal, priority, weight_of(start, query.start, goal, query.goal));
        if (negative) return false;
        continue;
      }
      if (priority == last_expanded) return false;
      last_expanded = priority;
      const std::size_t u = static_cast<std::size_t>(node);
      if (plain) {
        // The common case: plain stored costs, nothing excluded.
        for (std::uint64_t a = first[u], end = first[u + 1]; a < end; ++a) {
          const double w = costs[a];
          if (!(w >= 0.0)) return false;  // the specified search throws there
          const double g = priority + w;
          const std::int32_t v = to[a];
          if (g < best_of[v]) {
            best_of[v] = g;
            radix.push(RadixQueue::key_of(g), v, node);
          }
        }
      } else {
        for (std::uint64_t a = first[u], end = first[u + 1]; a < end; ++a) {
          const int v = to[a];
          if (edge_excluded(node, v)) continue;
          const double w = costs[a];
          if (steered && w == inf) continue;
          if (!(w >= 0.0)) return false;  // the specified search throws there
          relax(node, v, priority, w);
        }
      }
      // The node's coordinates are read only for its link to the goal.
      if (to_goal[u])
        relax(node, goal, priority, weight_of(node, point_of(node), goal, query.goal));
      if (negative) return false;
    }
    return true;
  };

  if (!query.stored_costs || !fast()) specified();
  const std::vector<double>& best = scratch.best;
  const std::vector<int>& parent = scratch.parent;

  std::vector<int> route;
  if (best[static_cast<std::size_t>(goal)] == inf) return route;
  for (int node = goal; node != -1; node = parent[static_cast<std::size_t>(node)])
    route.push_back(node == start  ? kRouteStart
                    : node == goal ? kRouteGoal
                                   : sg.vertex_of[static_cast<std::size_t>(node)]);
  return std::vector<int>(route.rbegin(), route.rend());
}

}  // namespace brimquell
