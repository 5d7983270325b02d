// VisibilityGraph: the exact shortest paths of a point among polygon obstacles.
//
// The occupied set is the closure of the obstacles' occupied regions (the interior of a
// solid polygon, everything outside the ring of a hollow one) together with everything
// outside the bounds (a hollow rectangle, the bounds' ring); the free space is its
// complement, and a path is free when it never meets the occupied set. The shortest
// path is the infimum of the lengths of free paths; it is attained by an admissible
// path: one that is the limit of free paths. Such a path may touch the occupied set
// (run along an edge, pass a vertex, bend around a corner) but never enters the
// interior of the occupied regions' union, never runs along a seam where two regions
// meet edge to edge, and never passes from one side to the other through a point where
// two regions meet (two cells touching diagonally, a wall touching the bounds): near
// such a point the free space falls apart into sectors, and an admissible path stays in
// one of them (it may only graze the point). A path bends only at points where the
// occupied set, near the point, lies in a cone of less than a half-turn (corners: convex
// vertices of one obstacle, or of several obstacles that meet there, with every other
// region away); it is found in the graph over the corners whose edges join corners that
// see each other and are tangent to that cone at both ends. Every decision is exact
// (exact_orientation).
//
// The graph is built once (the constructor) and never changes; routes may be asked
// from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/geometry/polygon.hpp"

namespace brimquell {

class VisibilityGraph {
 public:
  // Keeps copies of the obstacles' edges and of the bounds' ring (when the bounds are
  // finite and not flat; otherwise the bounds only drop the corners outside them). The
  // edges are found on `threads` threads (0: one per hardware thread, or one for fewer
  // than 1024 corners); the graph is the same whatever their number. Runs the calling
  // thread's interruption check (core/planning/interruption.hpp) every few
  // milliseconds of work; an exception it throws abandons the build.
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

  // Whether the open segment (a, b) is not admissible: it meets the interior of the
  // union of the occupied regions, runs along a seam, or passes through a point where
  // the occupied set lies on both sides of it. a and b must each be a corner or a point
  // in no occupied region (possibly on the bounds).
  bool blocked(const Point2& a, const Point2& b) const;

  // Where the open segment (a, b) touches the occupied set: the points, ordered from a
  // to b, each with the side of the segment the occupied set lies on there (+1 left of
  // a -> b, -1 right, 0 both: then the segment is blocked). With `near` > 0, also the
  // obstacles' vertices off the segment's line but within `near` of it (computed in
  // doubles), over the open segment, with the side they lie on. a and b as for
  // blocked(), which must be false.
  std::vector<std::pair<Point2, int>> contacts(const Point2& a, const Point2& b,
                                               double near = 0.0) const;

  // For a path a -> v -> b through corner v (a and b not in the corner's cone): +1 when
  // the corner's cone lies left of the path, -1 right; 0 when v is no corner.
  int corner_side(const Point2& a, const Point2& v, const Point2& b) const;

  // The cone of corner i as (prev, next): the occupied set near the corner lies in the
  // convex cone from the direction of `next` counter-clockwise to that of `prev`.
  std::pair<Point2, Point2> cone(std::size_t i) const noexcept {
    return {cones_[i].prev, cones_[i].next};
  }

  // The corners c other than p with blocked(p, c) false, tangent or not, in increasing
  // order. p must be a corner or a point in no occupied region.
  std::vector<std::int32_t> seen_corners(const Point2& p) const;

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
  // The cone of a corner: the occupied set near the corner lies in the convex cone
  // from the direction of `next` counter-clockwise to that of `prev` (less than a
  // half-turn), as it does at a convex vertex with these neighbours.
  struct Incidence {
    Point2 prev, next;
  };
  struct Scratch;
  struct ScratchDeleter {
    void operator()(Scratch* s) const noexcept;
  };
  using ScratchPtr = std::unique_ptr<Scratch, ScratchDeleter>;

  // The grid over the hull of the first n_hull_edges edges (all when 0).
  void build_grid(std::size_t n_hull_edges);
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
  // The cone of location v (a convex vertex of some obstacle) when v is a corner:
  // every region touching v does so with a convex vertex, these vertices' wedges lie
  // in a cone of less than a half-turn, and v lies in no other region. `buried` lists
  // the regions to test for containing v (the obstacles whose box holds v), `mark`
  // is scratch space of one entry per obstacle.
  bool corner_cone(const Point2& v, const std::vector<std::int32_t>& buried,
                   std::vector<std::uint8_t>& mark, Incidence& cone) const;
  // The obstacle that owns edge e.
  std::size_t owner(std::size_t e) const noexcept;
  // Visits the edges that may touch the segment (a, b) and records its contacts in s:
  // returns true when it certainly enters an occupied region (then s is incomplete).
  // With `near` > 0, also the vertices within `near` of the segment (contacts()).
  bool collect(const Point2& a, const Point2& b, Scratch& s, double near = 0.0) const;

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
  std::vector<Incidence> cones_;  // per corner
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
