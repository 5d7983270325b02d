#include "planning/prm.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kdtree/planar_grid.hpp"
#include "planning/interruption.hpp"
#include "roadmap/roadmap_internal.hpp"

namespace brimquell {

Roadmap build_prm(int target_count, int batch_size, int k, const SearchSpace& space,
                  const std::function<void()>& between_passes) {
  if (space.state_dim < 1)
    throw std::invalid_argument(
        "build_prm needs a space whose states have at least one coordinate");
  if (target_count > batch_size && (k < 1 || batch_size < 1))
    throw std::invalid_argument(
        "build_prm needs k and batch_size of at least 1 when target_count exceeds batch_size");

  // Sampling polls the same check, so that seeding and long passes in a nearly
  // blocked world can be abandoned too, not only the gaps between passes.
  const InterruptionScope interruption(between_passes);
  Roadmap roadmap;
  const std::vector<int> no_neighbors;
  const std::vector<double> no_costs;
  // Planar states are also kept in a grid, which answers most neighbour queries exactly
  // as the roadmap's tree would and declines the others (see PlanarGrid). It numbers
  // states as the tree does, one per added state.
  const bool planar = space.state_dim == 2 && k <= PlanarGrid::kMaxNeighbors;
  PlanarGrid grid;
  // With the grid answering, the tree is not walked for most states, so it is linked in
  // bulk: whenever the grid declines a query, and at the end.
  if (planar) RoadmapInternals::defer_tree_links(roadmap);
  // Nothing reads the lists during the build, so the reverse edges of each new state
  // are appended in bulk, a pass that meets the lists in memory order, rather than
  // one by one at ten random places.
  RoadmapInternals::defer_reverse_edges(roadmap);
  const auto track = [&](const State& s) {
    if (!planar) return;
    // A state of another width (a space breaking its own state_dim) turns the grid off.
    // Each state is tagged with its vertex, which the grid hands back with it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int vertex =
        RoadmapInternals::vertex_of_tree_entry(roadmap, roadmap.state_tree().count_states() - 1);
    grid.append(s.size() == 2 ? s[0] : nan, s.size() == 2 ? s[1] : nan, vertex);
  };
  {
    const StateMatrix seeds = space.sample_free_space(batch_size);
    State q(seeds.cols());
    for (Eigen::Index i = 0; i < seeds.rows(); ++i) {
      q = seeds.row(i).transpose();
      RoadmapInternals::add_node_from_tree(roadmap, q, no_neighbors, no_costs, 0);
      track(q);
    }
  }

  // Neighbours come from the roadmap's k-d tree as insertion indices, and are added
  // back through those indices: the same states, in the same order, that
  // k_states_nearest returns, without copying them into a matrix or looking them up.
  long long count = batch_size;
  int isolated_in_a_row = 0;
  std::vector<int> nearest;
  std::vector<double> nearest_coords;
  std::vector<int> nearest_vertices;
  std::vector<int> accepted_vertices;
  std::vector<int> accepted;
  std::vector<double> costs;
  State q;
  while (count < target_count) {
    if (between_passes) between_passes();
    const StateMatrix batch = space.sample_free_space(batch_size);
    q.resize(batch.cols());
    for (Eigen::Index j = 0; j < batch.rows(); ++j) {
      q = batch.row(j).transpose();
      const bool lookahead = planar && batch.cols() == 2;
      if (lookahead) {
        // The grid cells of the next samples are asked for ahead, which hides their
        // misses in large roadmaps.
        if (j + 3 < batch.rows()) grid.prefetch(batch(j + 3, 0), batch(j + 3, 1), k, false);
        if (j + 1 < batch.rows()) grid.prefetch(batch(j + 1, 0), batch(j + 1, 1), k, true);
      }
      // The grid hands out copies of the neighbours' coordinates and their vertices,
      // read where it found them, which spares a trip to the tree's storage and to the
      // roadmap's map of tree entries for each.
      const bool from_grid =
          planar && q.size() == 2 &&
          grid.k_nearest(q[0], q[1], k, nearest, nearest_coords, nearest_vertices);
      if (!from_grid) {
        RoadmapInternals::link_tree_so_far(roadmap);
        roadmap.state_tree().k_nearest_indices(q, k, nearest);
        nearest_vertices.clear();
        for (const int t : nearest)
          nearest_vertices.push_back(RoadmapInternals::vertex_of_tree_entry(roadmap, t));
      }
      // The grid answers only when the nearest distances are distinct, so a stored
      // state equal to q (at distance 0, below every other) would come first: when
      // the first neighbour differs from q, q is new and needs no lookup.
      const bool known_new = from_grid && !nearest.empty() &&
                             !(nearest_coords[0] == q[0] && nearest_coords[1] == q[1]);
      if (!known_new) RoadmapInternals::prefetch_for_add(roadmap, q, nearest_vertices);
      accepted.clear();
      accepted_vertices.clear();
      costs.clear();
      for (std::size_t i = 0; i < nearest.size(); ++i) {
        const int t = nearest[i];
        const Eigen::Map<const State> s = from_grid
                                              ? Eigen::Map<const State>(&nearest_coords[2 * i], 2)
                                              : roadmap.state_tree().state_at(t);
        if (!space.edge_is_free(q, s)) continue;
        accepted.push_back(t);
        accepted_vertices.push_back(nearest_vertices[i]);
        costs.push_back(space.edge_cost(q, s));
        if (++count >= target_count) break;
      }
      RoadmapInternals::add_node_from_tree(roadmap, q, accepted, costs, space.state_dim,
                                           &accepted_vertices, known_new);
      track(q);
      if (!accepted.empty()) {
        isolated_in_a_row = 0;
      } else if (++isolated_in_a_row >= kMaxIsolatedStatesInARow) {
        throw std::runtime_error("build_prm gave up: " + std::to_string(kMaxIsolatedStatesInARow) +
                                 " new states in a row accepted no edge; reached " +
                                 std::to_string(count) + " of target_count " +
                                 std::to_string(target_count) + " with " +
                                 std::to_string(roadmap.n_states()) + " states");
      }
    }
  }
  grid = PlanarGrid();  // its memory is free before the linking needs some
  RoadmapInternals::apply_reverse_edges(roadmap);
  RoadmapInternals::link_tree(roadmap);
  return roadmap;
}

}  // namespace brimquell
