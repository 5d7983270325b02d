// A read-only copy of a roadmap's adjacency, laid out for shortest-path searches.
#pragma once

#include <cstdint>
#include <vector>

namespace brimquell {

class Roadmap;

// Vertices get search numbers in the depth-first order of the roadmap's k-d tree, so
// that vertices near in space are near in memory, and each vertex's arcs (its
// neighbour rows, in their order, with their costs) lie in one run. A search over it
// then touches few cache lines per vertex where the roadmap's own store, numbered by
// insertion, would touch several far apart.
struct SearchGraph {
  std::vector<std::int32_t> vertex_of;  // search number -> roadmap vertex number
  std::vector<std::int32_t> number_of;  // roadmap vertex number -> search number
  std::vector<std::uint64_t> first;     // arcs of search vertex i: [first[i], first[i + 1])
  std::vector<std::int32_t> to;         // per arc: search number of the neighbour
  std::vector<double> cost;             // per arc: its cost, as stored
  // For roadmaps of 2-D states: x, y of each vertex by search number, beside the arcs,
  // so that searches by length read coordinates without the roadmap (empty otherwise).
  std::vector<double> xy;
  // For roadmaps of poses (x, y, theta), xy holds their positions and this their
  // headings, by search number (empty otherwise).
  std::vector<double> theta;

  explicit SearchGraph(const Roadmap& roadmap);
};

}  // namespace brimquell
