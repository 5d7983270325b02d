// RoadmapBuilder: the one place where roadmaps grow. A build hands it states one at a
// time; for each it finds the k nearest stored states (from a planar grid when that
// can answer, else from the roadmap's own k-d tree; for poses of a turning body from a
// PoseGrid by the SE(2) metric), keeps those joined to the state
// by a free motion (the world's test, passed in), prices each edge (the cost, passed
// in) and adds the state with them. What to sample and when to stop is the caller's:
// build_prm and the package's seeded builder drive it with their own samplers and
// growth rules.
#pragma once

#include <memory>
#include <vector>

#include "core/graph/roadmap.hpp"
#include "core/graph/roadmap_internal.hpp"
#include "core/spatial/planar_grid.hpp"
#include "core/spatial/pose_grid.hpp"
#include "core/spatial/state.hpp"

namespace brimquell {

class RoadmapBuilder {
 public:
  // A build of states of `state_dim` coordinates, each joined to up to k neighbours, on
  // a roadmap made as Roadmap(state_size). Nothing reads the roadmap's lists or tree
  // while it grows, so reverse edges and tree links are done in bulk (see
  // RoadmapInternals); finish() completes them, and the roadmap is seen by no one
  // before.
  RoadmapBuilder(int state_dim, int k, int state_size = -1);
  RoadmapBuilder(const RoadmapBuilder&) = delete;
  RoadmapBuilder& operator=(const RoadmapBuilder&) = delete;

  // Finds neighbours of poses (x, y, theta) by the SE(2) metric (PoseGrid over
  // `bounds` with `rho`) instead of the tree's Euclidean one. Call before any state.
  void use_pose_metric(const Box& bounds, double rho) {
    poses_ = std::make_unique<PoseGrid>(3, bounds, rho);
  }

  // A hint that a state at (x, y) is added soon: `next` for the very next one (fetches
  // what its query reads), else for one about three states ahead. Changes nothing.
  void prefetch(double x, double y, bool next) const noexcept {
    if (planar_) grid_.prefetch(x, y, k_, next);
  }

  // Finds the k nearest stored states of q, nearest first, as the tree's
  // k_nearest_indices lists them (the grid answers only when its list is the same).
  void find_nearest(const State& q);
  // Whether q equals a stored state (after find_nearest(q)). Usually known without a
  // lookup: the grid answers only for distinct distances, so a stored copy of q would
  // come first at distance 0.
  bool is_stored(const State& q);

  // Adds q (after find_nearest(q)) with an edge to each of the nearest states s, in
  // order, for which free(q, s) holds, priced cost(q, s), stopping once `max_edges`
  // (at least 1) are taken. The neighbour matrix has `cols` columns. Returns the number
  // of edges.
  template <typename Free, typename Cost>
  int add(const State& q, Free&& free, Cost&& cost, long long max_edges, Eigen::Index cols);
  // The same for a roadmap whose edges are priced per direction: edge(q, s, there,
  // back) sets the costs of q -> s and of s -> q (+infinity for a blocked way) and
  // says whether either way is free; only then is s taken. The row for s in q's list
  // holds `there`, the row for q in s's list `back`.
  template <typename Edge>
  int add_directed(const State& q, Edge&& edge, long long max_edges, Eigen::Index cols);
  // Adds q without edges (and without looking for neighbours).
  void add_isolated(const State& q, Eigen::Index cols);

  const Roadmap& roadmap() const noexcept { return roadmap_; }
  // Completes the bulk work and hands the roadmap over; the builder is done.
  Roadmap finish();

 private:
  void track(const State& q);

  Roadmap roadmap_;
  int k_;
  bool planar_;
  PlanarGrid grid_;
  std::unique_ptr<PoseGrid> poses_;
  bool from_grid_ = false;
  bool known_new_ = false;
  std::vector<int> nearest_;
  std::vector<double> nearest_coords_;
  std::vector<int> nearest_vertices_;
  std::vector<int> accepted_;
  std::vector<int> accepted_vertices_;
  std::vector<double> costs_;
  std::vector<double> reverse_costs_;
};

template <typename Free, typename Cost>
int RoadmapBuilder::add(const State& q, Free&& free, Cost&& cost, long long max_edges,
                        Eigen::Index cols) {
  accepted_.clear();
  accepted_vertices_.clear();
  costs_.clear();
  for (std::size_t i = 0; i < nearest_.size(); ++i) {
    const int t = nearest_[i];
    const Eigen::Map<const State> s = from_grid_
                                          ? Eigen::Map<const State>(&nearest_coords_[2 * i], 2)
                                          : roadmap_.state_tree().state_at(t);
    if (!free(q, s)) continue;
    accepted_.push_back(t);
    accepted_vertices_.push_back(nearest_vertices_[i]);
    costs_.push_back(cost(q, s));
    if (static_cast<long long>(accepted_.size()) >= max_edges) break;
  }
  RoadmapInternals::add_node_from_tree(roadmap_, q, accepted_, costs_, cols, &accepted_vertices_,
                                       known_new_);
  track(q);
  return static_cast<int>(accepted_.size());
}

template <typename Edge>
int RoadmapBuilder::add_directed(const State& q, Edge&& edge, long long max_edges,
                                 Eigen::Index cols) {
  accepted_.clear();
  accepted_vertices_.clear();
  costs_.clear();
  reverse_costs_.clear();
  for (std::size_t i = 0; i < nearest_.size(); ++i) {
    const int t = nearest_[i];
    const Eigen::Map<const State> s = from_grid_
                                          ? Eigen::Map<const State>(&nearest_coords_[2 * i], 2)
                                          : roadmap_.state_tree().state_at(t);
    double there = 0.0, back = 0.0;
    if (!edge(q, s, there, back)) continue;
    accepted_.push_back(t);
    accepted_vertices_.push_back(nearest_vertices_[i]);
    costs_.push_back(there);
    reverse_costs_.push_back(back);
    if (static_cast<long long>(accepted_.size()) >= max_edges) break;
  }
  RoadmapInternals::add_node_from_tree(roadmap_, q, accepted_, costs_, cols, &accepted_vertices_,
                                       known_new_, &reverse_costs_);
  track(q);
  return static_cast<int>(accepted_.size());
}

}  // namespace brimquell
