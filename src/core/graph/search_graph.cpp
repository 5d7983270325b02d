#include "core/graph/search_graph.hpp"

#include <memory>

#include "core/graph/roadmap_internal.hpp"

namespace brimquell {

std::shared_ptr<const SearchGraph> RoadmapInternals::search_graph(const Roadmap& r) {
  std::shared_ptr<const SearchGraph> graph = std::atomic_load(&r.search_graph_);
  if (!graph) {
    graph = std::make_shared<const SearchGraph>(r);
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
  // Runs are laid out in search order but filled in vertex order, which reads the
  // roadmap's records and lists (stored roughly in the order vertices were added)
  // mostly forwards.
  first.assign(static_cast<std::size_t>(n) + 1, 0);
  for (int v = 0; v < n; ++v)
    first[static_cast<std::size_t>(number_of[static_cast<std::size_t>(v)])] =
        static_cast<std::uint64_t>(RoadmapInternals::vertex(roadmap, v).rows);
  std::uint64_t arcs = 0;
  for (std::size_t i = 0; i <= static_cast<std::size_t>(n); ++i) {
    const std::uint64_t rows = first[i];
    first[i] = arcs;
    arcs += rows;
  }
  to.resize(arcs);
  cost.resize(arcs);
  if (roadmap.state_size() == 2 || roadmap.state_size() == 3) {
    xy.resize(2 * static_cast<std::size_t>(n));
    if (roadmap.state_size() == 3) theta.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const double* s =
          RoadmapInternals::vertex(roadmap, vertex_of[static_cast<std::size_t>(i)]).state;
      xy[2 * static_cast<std::size_t>(i)] = s[0];
      xy[2 * static_cast<std::size_t>(i) + 1] = s[1];
      if (!theta.empty()) theta[static_cast<std::size_t>(i)] = s[2];
    }
  }
  for (int v = 0; v < n; ++v) {
    const VertexView x = RoadmapInternals::vertex(roadmap, v);
    std::size_t a = first[static_cast<std::size_t>(number_of[static_cast<std::size_t>(v)])];
    for (int r = 0; r < x.rows; ++r, ++a) {
      to[a] = number_of[static_cast<std::size_t>(x.neighbor_ids[r])];
      cost[a] = x.costs[r];
    }
  }
}

}  // namespace brimquell
