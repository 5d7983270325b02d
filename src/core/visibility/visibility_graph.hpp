// VisibilityGraph: the exact shortest paths of a point among polygon obstacles.
//
// The obstacles' occupied regions (the interior of a solid polygon, everything outside
// the ring of a hollow one) are open sets; a point may touch their boundaries. A path is
// admissible when no open segment of it meets the interior of the union of the occupied
// regions, so it may run along an edge, pass through a vertex, or between obstacles that
// touch in a point, but not along a seam where two obstacles meet edge to edge. The
// shortest admissible path is the infimum of the lengths of strictly free paths; it bends
// only at convex vertices of obstacles (corners), around which it wraps, and it is found
// in the graph over those corners whose edges join corners that see each other and are
// tangent to the obstacles at both ends. Every decision is exact (exact_orientation).
//
// The graph is built once (the constructor) and never changes; routes may be asked
// from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/geometry/polygon.hpp"

namespace brimquell {

class VisibilityGraph {
 public:
  // Keeps copies of the obstacles' edges. Corners outside the closed `bounds` are not
  // used (paths stay inside the bounds, which are convex). The edges are found on
  // `threads` threads (0: one per hardware thread, or one for fewer than 1024
  // corners); the graph is the same whatever their number.
  VisibilityGraph(const std::vector<Polygon>& obstacles, const Box& bounds, int threads = 0);
  ~VisibilityGraph();
  VisibilityGraph(const VisibilityGraph&) = delete;
  VisibilityGraph& operator=(const VisibilityGraph&) = delete;

  std::size_t n_corners() const noexcept { return corners_.size(); }
  std::size_t n_edges() const noexcept { return adjacency_.size() / 2; }
  const std::vector<Point2>& corners() const noexcept { return corners_; }
  // The neighbours of corner i, in increasing order.
  std::vector<std::int32_t> neighbours(std::size_t i) const;
  // Bytes held by the graph and its edge grid.
  std::size_t memory_bytes() const noexcept;

  // Whether the open segment (a, b) meets the interior of the union of the occupied
  // regions. a and b must each be a corner or a point in no occupied region.
  bool blocked(const Point2& a, const Point2& b) const;

  // The corners c tangent as seen from p (both of c's ring neighbours on one side of
  // the line p-c, for one of its obstacles) with blocked(p, c) false, in increasing
  // order. p must be a corner or a point in no occupied region.
  std::vector<std::int32_t> visible_corners(const Point2& p) const;

  // The shortest admissible path from start to goal (both in no occupied region and
  // not on a boundary), start first; empty when no path joins them. start == goal
  // gives the single point.
  std::vector<Point2> route(const Point2& start, const Point2& goal) const;

 private:
  struct Edge {
    Point2 prev;  // the vertex before u on its ring
    Point2 u, w;  // the edge from u to w; the occupied region lies on its left
    Box box;
  };
  // A corner where some obstacle turns left (is convex), with that obstacle's
  // neighbouring vertices; one location may be a corner of several obstacles.
  struct Incidence {
    Point2 prev, next;
  };
  struct Scratch;
  struct ScratchDeleter {
    void operator()(Scratch* s) const noexcept;
  };
  using ScratchPtr = std::unique_ptr<Scratch, ScratchDeleter>;

  void build_grid();
  void find_edges(int threads);
  // Scratch space for one query, taken from (and given back to) a pool.
  ScratchPtr take_scratch() const;
  void give_back(ScratchPtr s) const;
  // Calls found(c) for every corner c with keep(c) (a cheap filter, tested first) and
  // blocked(p, c) false, walking the grid outward from p and skipping cells that edges
  // already met provably hide (docs/proofs.md, "Visibility graph"). When p is corner
  // `own` (-1: none), keep(c) must imply c > own and tangent_at(own, corner c), and the
  // walk skips the directions where that fails.
  template <typename Keep, typename Found>
  void for_visible_corners(const Point2& p, std::int64_t own, Scratch& s, Keep&& keep,
                           Found&& found) const;
  template <typename Visit>
  bool visit_edges(const Point2& a, const Point2& b, Scratch& s, Visit&& visit) const;
  bool blocked(const Point2& a, const Point2& b, Scratch& s) const;
  // Whether the segment from corner c towards x can be part of a shortest path that
  // bends at c: tangent to one of c's obstacles there.
  bool tangent_at(std::size_t c, const Point2& x) const noexcept;
  bool only_seams_touch(const Point2& u, const Incidence& inc, std::int32_t own) const;
  // Whether the ray from p in direction (d1 - d0) enters an occupied region at once.
  bool ray_enters(const Point2& p, const Point2& d0, const Point2& d1, Scratch& s) const;

  std::vector<Edge> edges_;
  std::vector<std::array<double, 4>> segments_;  // the edges' ends, compact for the walk
  // Per obstacle: its edges as a range of edges_, its box, and whether it is hollow.
  struct ObstacleEdges {
    std::int32_t first, count;
    Box box;
    bool hollow;
  };
  std::vector<ObstacleEdges> obstacles_;

  std::vector<Point2> corners_;
  std::vector<std::int32_t> incidence_start_;  // corners_.size() + 1 offsets
  std::vector<Incidence> incidences_;
  // Adjacency in CSR form: for corner i, entries adjacency_start_[i] ..
  // adjacency_start_[i + 1] - 1 of adjacency_ (neighbour) and weights_ (length).
  std::vector<std::int64_t> adjacency_start_;
  std::vector<std::int32_t> adjacency_;
  std::vector<double> weights_;

  // A uniform grid over the edges' boxes.
  Box grid_box_;
  double cell_w_ = 1.0, cell_h_ = 1.0, inv_w_ = 1.0, inv_h_ = 1.0;
  int cols_ = 0, rows_ = 0;
  std::vector<std::int32_t> cell_start_;
  std::vector<std::int32_t> cell_edges_;
  // The corners by cell of the same grid (CSR, as the edges).
  std::vector<std::int32_t> corner_cell_start_;
  std::vector<std::int32_t> corner_cells_;

  mutable std::mutex pool_mutex_;
  mutable std::vector<ScratchPtr> pool_;
};

}  // namespace brimquell
