#include "core/planning/roadmap_builder.hpp"

#include <limits>

#include "core/limits.hpp"

namespace brimquell {

RoadmapBuilder::RoadmapBuilder(int state_dim, int k, int state_size)
    : roadmap_(state_size), k_(k), planar_(state_dim == 2 && k <= kGridMaxNeighbors) {
  // With the grid answering, the tree is not walked for most states, so it is linked in
  // bulk: whenever the grid declines a query, and at the end.
  if (planar_) RoadmapInternals::defer_tree_links(roadmap_);
  // Nothing reads the lists during the build, so the reverse edges of each new state
  // are appended in bulk, a pass that meets the lists in memory order, rather than
  // one by one at k random places.
  RoadmapInternals::defer_reverse_edges(roadmap_);
}

void RoadmapBuilder::find_nearest(const State& q) {
  if (roadmap_.state_tree().count_states() == 0) {
    nearest_.clear();
    nearest_vertices_.clear();
    from_grid_ = false;
    known_new_ = true;
    return;
  }
  // The grid hands out copies of the neighbours' coordinates and their vertices, read
  // where it found them, which spares a trip to the tree's storage and to the
  // roadmap's map of tree entries for each.
  if (poses_ && q.size() == 3) {
    poses_->k_nearest(q.data(), k_, nearest_);
    nearest_vertices_.clear();
    for (int& t : nearest_) {
      t = poses_->tag(t);
      nearest_vertices_.push_back(RoadmapInternals::vertex_of_tree_entry(roadmap_, t));
    }
    from_grid_ = false;
    known_new_ = false;
    RoadmapInternals::prefetch_for_add(roadmap_, q, nearest_vertices_);
    return;
  }
  from_grid_ = planar_ && q.size() == 2 &&
               grid_.k_nearest(q[0], q[1], k_, nearest_, nearest_coords_, nearest_vertices_);
  if (!from_grid_) {
    RoadmapInternals::link_tree_so_far(roadmap_);
    roadmap_.state_tree().k_nearest_indices(q, k_, nearest_);
    nearest_vertices_.clear();
    for (const int t : nearest_)
      nearest_vertices_.push_back(RoadmapInternals::vertex_of_tree_entry(roadmap_, t));
  }
  // The grid answers only when the nearest distances are distinct, so a stored state
  // equal to q (at distance 0, below every other) would come first: when the first
  // neighbour differs from q, q is new and needs no lookup.
  known_new_ = from_grid_ && !nearest_.empty() &&
               !(nearest_coords_[0] == q[0] && nearest_coords_[1] == q[1]);
  if (!known_new_) RoadmapInternals::prefetch_for_add(roadmap_, q, nearest_vertices_);
}

bool RoadmapBuilder::is_stored(const State& q) {
  return !known_new_ && RoadmapInternals::find_while_building(roadmap_, q) >= 0;
}

void RoadmapBuilder::add_isolated(const State& q, Eigen::Index cols) {
  static const std::vector<int> none;
  static const std::vector<double> no_costs;
  RoadmapInternals::add_node_from_tree(roadmap_, q, none, no_costs, cols);
  track(q);
}

void RoadmapBuilder::track(const State& q) {
  if (poses_ && q.size() == 3) poses_->insert(q.data(), roadmap_.state_tree().count_states() - 1);
  if (!planar_) return;
  // A state of another width (a space breaking its own state_dim) turns the grid off.
  // Each state is tagged with its vertex, which the grid hands back with it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int vertex =
      RoadmapInternals::vertex_of_tree_entry(roadmap_, roadmap_.state_tree().count_states() - 1);
  grid_.append(q.size() == 2 ? q[0] : nan, q.size() == 2 ? q[1] : nan, vertex);
}

Roadmap RoadmapBuilder::finish() {
  poses_.reset();
  grid_ = PlanarGrid();  // its memory is free before the linking needs some
  RoadmapInternals::apply_reverse_edges(roadmap_);
  RoadmapInternals::link_tree(roadmap_);
  return std::move(roadmap_);
}

}  // namespace brimquell
