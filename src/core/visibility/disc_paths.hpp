// DiscPaths: the exact shortest paths of a disc of radius r among polygon obstacles.
//
// The disc is free where its centre is: at distance >= r from every obstacle edge (a
// tangent disc is free), in no obstacle's occupied region, and strictly inside the
// bounds shrunk by r. The centre's free space is the complement of the obstacles grown
// by r, and its shortest paths are made of straight pieces tangent to the circles of
// radius r about the corners (the corners of the point's visibility graph: convex
// vertices, with the cut rules where obstacles meet) and of arcs of those circles. At a
// corner the disc touches the corner alone while its centre lies in the corner's normal
// range: the directions from the corner at least a quarter-turn from both sides of its
// cone. The arcs lie there, in the parts of that range where the disc is free (the
// corner's free arcs, found once per corner when the object is built).
//
// A path turns about each corner it wraps in one direction: counter-clockwise (+1)
// with the corner on its left, or clockwise (-1). The tangent pieces between two corner
// circles are the four bitangents of two equal circles (two outer ones, which keep the
// direction of turning, and two inner ones, which change it), and those from the start
// and to the goal the two tangents from a point. A piece is used when its capsule of
// radius r is free: at distance >= r from every edge, but for the edges that end at one
// of the two corners it touches, which only have to come within a small tolerance of
// r (the piece runs tangent to them where it leaves the corner along an edge).
//
// Routes are found by A* (straight-line heuristic) over the tangent points, built
// lazily as the search reaches a corner: the corners a corner may reach are those the
// point's graph sees from it (a free tangent piece implies that its corners see each
// other), kept per corner once found. A piece's capsule is tested when the search
// first takes it. Routes may be asked from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/geometry/polygon.hpp"
#include "core/visibility/visibility_graph.hpp"

namespace brimquell {

// The segment tangent to the circles (c1, r1) and (c2, r2) (a radius of 0: a point)
// that leaves the first while turning about c1 in direction s1 (+1 counter-clockwise,
// -1 clockwise) and reaches the second turning about c2 in direction s2: its ends p1 on
// the first circle and p2 on the second. s1 = s2 with r1 = r2 gives an outer tangent
// (parallel to c2 - c1), s1 != s2 an inner one. False when there is none: the centres
// coincide, or the circles overlap too much for it (|r1 s1 - r2 s2| > |c2 - c1|).
bool circle_tangent(const Point2& c1, double r1, int s1, const Point2& c2, double r2, int s2,
                    Point2& p1, Point2& p2) noexcept;

// A path of the disc's centre: states, and per piece between state i and i + 1 the
// centre of its arc and the signed angle it sweeps about it (counter-clockwise
// positive; 0 for a straight piece, whose centre is then (0, 0)).
struct DiscPath {
  std::vector<Point2> states;
  std::vector<std::array<double, 3>> arcs;
};

class DiscPaths {
 public:
  // Keeps a reference to `graph` (which must outlive this object and be the point's
  // graph of the same obstacles and bounds) and copies of the obstacles' edges.
  // `radius` must be finite and > 0 (else std::invalid_argument). Finds every corner's
  // free arcs, running the calling thread's interruption check
  // (core/planning/interruption.hpp) now and then.
  DiscPaths(const VisibilityGraph& graph, const std::vector<Polygon>& obstacles, const Box& bounds,
            double radius);
  ~DiscPaths();
  DiscPaths(const DiscPaths&) = delete;
  DiscPaths& operator=(const DiscPaths&) = delete;

  double radius() const noexcept { return r_; }
  std::size_t n_corners() const noexcept { return theta0_.size(); }
  // The corners with at least one free arc.
  std::size_t n_live_corners() const noexcept;
  // The free arcs of corner i, each as (from, to): angles about the corner, to >= from,
  // counter-clockwise from `from` to `to` (less than a half-turn).
  std::vector<std::pair<double, double>> free_arcs(std::size_t i) const;

  // Whether the disc moves freely along the segment (a, b): strictly inside the bounds
  // shrunk by r and at distance >= r from every edge (its centre's freedom from the
  // occupied regions is not asked).
  bool capsule_free(const Point2& a, const Point2& b) const;

  // The shortest path of the disc's centre from start to goal (both free places of
  // the disc), start first; no states when no path joins them. start == goal gives
  // the single state. Runs the interruption check now and then.
  DiscPath route(const Point2& start, const Point2& goal) const;

 private:
  struct Query;
  // Edge indices near the box (cells of the grid that meet it), with repeats.
  template <typename Visit>
  bool visit_box(double x0, double x1, double y0, double y1, Visit&& visit) const;
  // The edges whose cells come within `reach` of the segment (a, b), from a towards b,
  // with repeats, until visit returns true; returns whether it did.
  template <typename Visit>
  bool visit_capsule(const Point2& a, const Point2& b, double reach, Visit&& visit) const;
  // capsule_free, with the edges ending at *ci or *cj (when given) allowed within the
  // tolerance of r.
  bool piece_free(const Point2& a, const Point2& b, const Point2* ci, const Point2* cj) const;
  void find_free_arcs(std::size_t i);
  // The free arc of corner i holding the direction u (unit) up to the angular slack:
  // its index among all corners' arcs and the offset of u's angle from the corner's
  // theta0; -1 when none does.
  std::int32_t arc_of(std::size_t i, const Point2& u, double& offset) const;
  // The corners seen from corner i (the graph's seen_corners), found once.
  std::shared_ptr<const std::vector<std::int32_t>> seen_from(std::size_t i) const;

  const VisibilityGraph& graph_;
  double r_;
  Box bounds_;
  double tolerance_;  // on distances to the edges ending at a touched corner
  double slack_;      // on angles, at the ends of free arcs

  std::vector<std::array<double, 4>> edges_;  // (ux, uy, wx, wy)
  // A uniform grid over the edges' boxes (CSR: cell -> edge indices).
  Box grid_box_{};
  double inv_w_ = 1.0, inv_h_ = 1.0;
  int cols_ = 0, rows_ = 0;
  std::vector<std::int32_t> cell_start_, cell_edges_;

  // Per corner: the start of its normal range (an angle) and the range's width; its
  // free arcs as offsets (lo, hi) from theta0, within [0, width], in arcs_ from
  // arc_start_[i] to arc_start_[i + 1].
  std::vector<double> theta0_, width_;
  std::vector<std::int32_t> arc_start_;
  std::vector<std::pair<double, double>> arcs_;

  mutable std::mutex seen_mutex_;
  mutable std::vector<std::shared_ptr<const std::vector<std::int32_t>>> seen_;
};

}  // namespace brimquell
