// shortest_route: A* through a planar roadmap between two points that need not be
// roadmap states, joined to it by given links.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/geometry/polygon.hpp"
#include "core/graph/roadmap.hpp"
#include "core/graph/search_graph.hpp"
#include "core/motion/steering.hpp"

namespace brimquell {

// Everything a route search reads of a roadmap, taken at one moment: the roadmap's
// search graph (shared, never modified), which holds each vertex's state by search
// number. It refers to nothing the roadmap owns, so a search over it may run while
// the roadmap is changed or destroyed; a search then sees the roadmap as it was when
// this was taken. Taking it copies nothing once the search graph is laid out.
struct RouteGraph {
  std::shared_ptr<const SearchGraph> graph;
  // x, y of each vertex, by search number
  const std::vector<double>& xy() const noexcept { return graph->xy; }
  // headings of each vertex, by search number (roadmaps of poses only)
  const std::vector<double>& theta() const noexcept { return graph->theta; }

  int vertex_count() const noexcept { return static_cast<int>(graph->vertex_of.size()); }
};

// The route graph of `roadmap` as it is now. Nothing may change the roadmap while this
// runs (it reads the roadmap and may lay out its search graph). Throws
// std::invalid_argument for a roadmap whose states are neither 2-D nor poses (3-D).
RouteGraph route_graph(const Roadmap& roadmap);

struct RouteQuery {
  Point2 start;
  Point2 goal;
  std::vector<int> start_links;  // vertices joined to start by a (free) straight edge
  std::vector<int> goal_links;   // vertices joined to goal
  bool direct = false;           // whether start and goal are joined directly
  // false: minimise Euclidean length (A* with the straight-line heuristic);
  // true: minimise the roadmap's stored costs, links priced by squared length.
  bool stored_costs = false;
  // Roadmap edges not to travel, in either direction, as pairs of vertex numbers.
  // Pairs naming a number outside the vertices are ignored: the search cannot meet
  // them.
  std::vector<std::pair<int, int>> excluded_edges;
  // Poses: with `poses`, the states are (x, y, theta) and lengths are SE(2) distances
  // (position distance + rho * |shorter turn|; links priced by their squares with
  // stored costs), the heuristic the SE(2) distance to the goal.
  bool poses = false;
  double rho = 0.0;
  double start_theta = 0.0;
  double goal_theta = 0.0;
  // How the robot moves: holonomic (the default) as above. With any other model the
  // states are poses (`poses` is implied) and a way is the model's motion: links
  // (start -> vertex, vertex -> goal, start -> goal) are priced by the length of
  // steer(model, rho, from, to) (squared with stored costs); a roadmap edge by the
  // square root of its stored cost (its stored cost with stored_costs), and a stored
  // cost of +infinity (a way the motion cannot go) is not travelled. Without stored
  // costs the heuristic is the position distance to the goal for the car models and
  // the SE(2) distance (rho) for a differential drive, neither above the length of
  // any motion. For a model that is not symmetric the excluded edges are directed:
  // (a, b) excludes the way from a to b only.
  MotionModel model{};
};

// Marks for the two ends in a route.
inline constexpr int kRouteStart = -1;
inline constexpr int kRouteGoal = -2;

// The cheapest route as kRouteStart, vertex numbers (the roadmap's, in insertion
// order) in travel order, kRouteGoal; empty when the goal cannot be reached.
// Equal-cost alternatives resolve deterministically (the first route found stays).
// Throws std::invalid_argument for a link outside the vertices or (with stored costs,
// or with a motion model) a negative or NaN stored cost met by the search. A car
// model's steering may throw.
std::vector<int> shortest_route(const RouteGraph& graph, const RouteQuery& query);

// The same over the roadmap as it is now (route_graph, then the search).
std::vector<int> shortest_route(const Roadmap& roadmap, const RouteQuery& query);

}  // namespace brimquell
