// shortest_route: A* through a planar roadmap between two points that need not be
// roadmap states, joined to it by given links.
#pragma once

#include <vector>

#include "geometry/polygon.hpp"
#include "roadmap/roadmap.hpp"

namespace brimquell {

struct RouteQuery {
  Point2 start;
  Point2 goal;
  std::vector<int> start_links;  // vertices joined to start by a (free) straight edge
  std::vector<int> goal_links;   // vertices joined to goal
  bool direct = false;           // whether start and goal are joined directly
  // false: minimise Euclidean length (A* with the straight-line heuristic);
  // true: minimise the roadmap's stored costs, links priced by squared length.
  bool stored_costs = false;
};

// Marks for the two ends in a route.
inline constexpr int kRouteStart = -1;
inline constexpr int kRouteGoal = -2;

// The cheapest route as kRouteStart, vertex numbers in travel order, kRouteGoal; empty
// when the goal cannot be reached. Equal-cost alternatives resolve deterministically
// (the first route found stays). Throws std::invalid_argument for a roadmap whose
// states are not 2-D, a link outside the vertices, or (with stored costs) a negative
// or NaN stored cost met by the search.
std::vector<int> shortest_route(const Roadmap& roadmap, const RouteQuery& query);

}  // namespace brimquell
