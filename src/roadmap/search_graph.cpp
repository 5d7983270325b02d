/*
 * Flattens a roadmap's neighbour lists into contiguous arrays and caches the result on the
 * roadmap. Vertices are renumbered in the pre-order of the state tree, then the arcs are counted
 * and copied under the new numbers. number_of and vertex_of map between the two numberings, each
 * undoing the other.
 */
#include "roadmap/search_graph.hpp"

#include <memory>

#include "roadmap/roadmap_internal.hpp"

namespace brimquell {

std::shared_ptr<const SearchGraph> RoadmapInternals::search_graph(const Roadmap& r) {
  std::shared_ptr<const SearchGraph> graph = std::atomic_load(&r.search_graph_);
  if (!graph) {
    graph = std::make_shared<const SearchGraph>(r);
    // Threads that find no graph at the same time may each build one; the last store stays, and
    // each caller keeps its own alive.
    std::atomic_store(&r.search_graph_, graph);
  }
  return graph;
}

SearchGraph::SearchGraph(const Roadmap& roadmap) {
  const int n = RoadmapInternals::vertex_count(roadmap);
  number_of.assign(static_cast<std::size_t>(n), -1);
  vertex_of.reserve(static_cast<std::size_t>(n));
  // A vertex stored more than once takes the place of its first entry in the walk.
  std::vector<int> entries;
  roadmap.state_tree().preorder_indices(entries);
  for (const int t : entries) {
    const int v = RoadmapInternals::vertex_of_tree_entry(roadmap, t);
    auto& number = number_of[static_cast<std::size_t>(v)];
    if (number >= 0) continue;
    number = static_cast<std::int32_t>(vertex_of.size());
    vertex_of.push_back(v);
  }
  first.resize(static_cast<std::size_t>(n) + 1);
  std::uint64_t arcs = 0;
  for (int i = 0; i < n; ++i) {
    // Lists of 2, 0 and 3 rows give first = 0, 2, 2, 5, so vertex i owns the arcs from first[i] up
    // to, not including, first[i + 1].
    first[static_cast<std::size_t>(i)] = arcs;
    arcs += static_cast<std::uint64_t>(
        RoadmapInternals::vertex(roadmap, vertex_of[static_cast<std::size_t>(i)]).rows);
  }
  first[static_cast<std::size_t>(n)] = arcs;
  to.resize(arcs);
  cost.resize(arcs);
  for (int i = 0; i < n; ++i) {
    const VertexView x = RoadmapInternals::vertex(roadmap, vertex_of[static_cast<std::size_t>(i)]);
    std::size_t a = first[static_cast<std::size_t>(i)];
    for (int r = 0; r < x.rows; ++r, ++a) {
      // A neighbour can have a higher number than i, so the numbering had to be finished first.
      to[a] = number_of[static_cast<std::size_t>(x.neighbor_ids[r])];
      cost[a] = x.costs[r];
    }
  }
}

}  // namespace brimquell
