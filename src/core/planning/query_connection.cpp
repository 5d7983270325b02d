/*
 * Tracks, batch by batch, whether start and goal have fallen into one component of a growing
 * roadmap. Each call reads only the vertices from seen_ on, merging them through unite and find.
 * Once the two meet, connected_at_ is fixed and later calls just compare counts, so vertex ids
 * must stay stable between calls.
 */
#include "core/planning/query_connection.hpp"

#include <cmath>
#include <stdexcept>

#include "core/graph/roadmap_internal.hpp"
#include "core/planning/interruption.hpp"

namespace brimquell {

QueryConnection::QueryConnection(const PlanarWorld& world, const Body& body,
                                 const MotionModel& model, const double* start, const double* goal,
                                 double clearance, double further)
    : world_(world),
      body_(body),
      model_(model),
      clearance_(clearance > 0.0 ? clearance : 0.0),
      further_(further),
      parent_{0, 1} {
  if (!(std::isfinite(further) && further >= 0.0))
    throw std::invalid_argument("further must be a finite number >= 0");
  const int dim = model.kind == MotionModel::kHolonomic ? body.dim() : 3;
  start_.assign(start, start + dim);
  goal_.assign(goal, goal + dim);
}

int QueryConnection::find(int v) noexcept {
  while (parent_[static_cast<std::size_t>(v)] != v) {
    // Each visited node is re-pointed at its grandparent, which shortens later walks.
    const int up = parent_[static_cast<std::size_t>(parent_[static_cast<std::size_t>(v)])];
    parent_[static_cast<std::size_t>(v)] = up;  // path halving
    v = up;
  }
  return v;
}

void QueryConnection::unite(int a, int b) noexcept {
  a = find(a);
  b = find(b);
  // The smaller index becomes the root, so the start's component is always rooted at 0.
  if (a != b) parent_[static_cast<std::size_t>(a < b ? b : a)] = a < b ? a : b;
}

bool QueryConnection::free(const double* a, const double* b) const {
  if (model_.kind == MotionModel::kHolonomic) return world_.motion_free(body_, a, b, clearance_);
  return world_.motion_free(body_, model_, a, b, clearance_);
}

bool QueryConnection::operator()(const Roadmap& roadmap, int built) {
  if (connected_at_ < 0) {
    const int n = RoadmapInternals::vertex_count(roadmap);
    for (int v = seen_; v < n; ++v) {
      poll_interruption();
      parent_.push_back(v + 2);
      const VertexView x = RoadmapInternals::vertex(roadmap, v);
      for (int row = 0; row < x.rows; ++row) {
        const int w = x.neighbor_ids[row];
        if (w >= 0 && w < v) unite(v + 2, w + 2);  // each edge once, from its later end
      }
      // The component test comes first to spare a motion check that could not change the result.
      if (find(v + 2) != find(0) && free(start_.data(), x.state)) unite(v + 2, 0);
      if (find(v + 2) != find(1) && free(x.state, goal_.data())) unite(v + 2, 1);
    }
    seen_ = n;
    if (find(0) != find(1)) return false;
    connected_at_ = built;
  }
  // Joined at 100 states with further_ 0.25, the build may end from 125; with 0 it may end at
  // once.
  return built >= connected_at_ + static_cast<int>(std::ceil(further_ * connected_at_));
}

}  // namespace brimquell
