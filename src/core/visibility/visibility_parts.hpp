// The visibility graph's own parts, shared by the files that build it
// (visibility_graph.cpp), walk its edge grid (edge_grid.cpp) and search it
// (visibility_route.cpp): small exact predicates, the binning of directions, and the
// per-query scratch space. Not for use outside src/core/visibility/.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/visibility/exact_orientation.hpp"
#include "core/visibility/visibility_graph.hpp"

namespace brimquell {
namespace visibility_parts {

using visibility::cross_sign;
using visibility::orientation;

inline bool same_point(const Point2& p, const Point2& q) noexcept {
  return p.x() == q.x() && p.y() == q.y();
}

inline bool in_box(const Point2& p, const Box& b) noexcept {
  return p.x() >= b.min_x && p.x() <= b.max_x && p.y() >= b.min_y && p.y() <= b.max_y;
}

inline bool boxes_meet(const Box& a, const Box& b) noexcept {
  return a.min_x <= b.max_x && b.min_x <= a.max_x && a.min_y <= b.max_y && b.min_y <= a.max_y;
}

inline Box box_of(const Point2& a, const Point2& b) noexcept {
  return Box{std::min(a.x(), b.x()), std::max(a.x(), b.x()), std::min(a.y(), b.y()),
             std::max(a.y(), b.y())};
}

// Whether the ray from vertex u in direction (d1 - d0) enters the occupied region at
// once, where that region lies left of the edges prev -> u and u -> next: their
// intersection at a left turn, their union at a right turn, one half-plane when
// straight. A ray along an edge stays on the boundary.
inline bool wedge_enters(const Point2& prev, const Point2& u, const Point2& next, const Point2& d0,
                         const Point2& d1) noexcept {
  const int turn = orientation(prev, u, next);
  const int c1 = cross_sign(prev, u, d0, d1);
  if (turn == 0) return c1 > 0;
  const int c2 = cross_sign(u, next, d0, d1);
  return turn > 0 ? (c1 > 0 && c2 > 0) : (c1 > 0 || c2 > 0);
}

inline double distance(const Point2& a, const Point2& b) noexcept {
  const double dx = b.x() - a.x(), dy = b.y() - a.y();
  return std::sqrt(dx * dx + dy * dy);
}

// A pseudo-angle of the direction (dx, dy) != 0 in [0, 4]: strictly increasing with the
// angle counter-clockwise from (1, 0) (0, 1, 2, 3 at the axes), 4 only for directions
// just below (1, 0). Computed with a relative error below 2^-50 (docs/proofs.md).
inline double pseudo_angle(double dx, double dy) noexcept {
  const double r = dx / (std::fabs(dx) + std::fabs(dy));
  return dy >= 0.0 ? 1.0 - r : 3.0 + r;
}

// Directions from the viewpoint are binned by pseudo-angle; kBins bins of width
// 4 / kBins. kSlack (in pseudo-angle) and kGrow (relative, on squared distances) are far
// above the rounding of the pseudo-angles and distances (docs/proofs.md).
constexpr int kBins = 1024;
constexpr int kBlock = 32;  // bins per block of block_d2

// Below this many corners the graph is built on one thread unless more are asked for,
// and below kMinCornersForWalk a corner's neighbours are found by testing every later
// corner rather than by the outward walk (which costs more than it saves there).
constexpr std::size_t kMinCornersPerThread = 1024;
constexpr std::size_t kMinCornersForWalk = 256;
constexpr double kBinScale = kBins / 4.0;
constexpr double kSlack = 1e-9;
constexpr double kGrow = 1e-9;

// The state of a node's link from the start in a search.
constexpr std::uint8_t kNoLink = 0, kUntested = 1, kSeen = 2, kBlocked = 3;

// Whether the open segment (a, b) properly crosses the edge (u, w): each pair strictly
// on both sides of the other's line.
inline bool crosses(const Point2& a, const Point2& b, const Point2& u, const Point2& w) noexcept {
  return orientation(a, b, u) * orientation(a, b, w) < 0 &&
         orientation(u, w, a) * orientation(u, w, b) < 0;
}

}  // namespace visibility_parts

struct VisibilityGraph::Scratch {
  std::vector<std::uint32_t> stamp;
  std::uint32_t mark = 0;
  // The contacts of the segment of a query (collect): the stretches where it runs
  // along an edge, by the side the occupied region lies on, and the vertices it passes
  // with the side of the segment their edges leave to (+1 left, -1 right), each at its
  // coordinate along the segment's major axis; and that coordinate's range.
  std::vector<std::pair<double, double>> left, right;
  struct Touch {
    double t;
    int side;
    Point2 at;
  };
  std::vector<Touch> touches;
  double lo = 0.0, hi = 0.0;

  // The outward walk: per bin the squared distance beyond which the bin's occluder
  // hides every point in the bin's directions, and that occluder (an edge); edges
  // already taken (seen == seen_mark).
  std::vector<double> hide_d2, block_d2;  // block_d2: the largest hide_d2 per block
  std::vector<std::int32_t> hide_edge;
  std::vector<std::uint32_t> seen;
  std::uint32_t seen_mark = 0;
  std::vector<std::int32_t> ring_cells;
  std::vector<std::array<int, 4>> runs;

  // The search: per node (corners, then the goal) its cost over corner-to-corner
  // edges and the goal's links, heuristic, parent, the state of its link from the
  // start (its length in links) and whether it is settled, valid when its stamp is
  // the search's.
  struct alignas(32) Node {  // two to a cache line
    double g, h;
    std::int32_t parent;
    std::uint32_t stamp;
    std::uint8_t link_state, done;
  };
  std::vector<Node> nodes;
  std::vector<double> links;  // valid when the node's link_state is not kNoLink
  std::uint32_t search = 0;
  // Heaps on (f, node): the start's links, and the entries pushed by the search.
  std::vector<std::pair<double, std::int32_t>> first, heap;

  explicit Scratch(std::size_t n_edges)
      : stamp(n_edges, 0),
        hide_d2(visibility_parts::kBins),
        block_d2(visibility_parts::kBins / visibility_parts::kBlock),
        hide_edge(visibility_parts::kBins),
        seen(n_edges, 0) {}
  void next_query() {
    if (++mark == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      mark = 1;
    }
    left.clear();
    right.clear();
    touches.clear();
  }
  void next_walk() {
    if (++seen_mark == 0) {
      std::fill(seen.begin(), seen.end(), 0);
      seen_mark = 1;
    }
    std::fill(hide_d2.begin(), hide_d2.end(), std::numeric_limits<double>::infinity());
    std::fill(block_d2.begin(), block_d2.end(), std::numeric_limits<double>::infinity());
  }
  // Bins k0 .. k1 (taken modulo visibility_parts::kBins, k1 - k0 < visibility_parts::kBins)
  // changed: their blocks' maxima.
  void update_blocks(int k0, int k1) {
    for (int b = k0 / visibility_parts::kBlock - (k0 < 0 ? 1 : 0);
         b * visibility_parts::kBlock <= k1; ++b) {
      const auto first =
          static_cast<std::size_t>((b * visibility_parts::kBlock) & (visibility_parts::kBins - 1));
      block_d2[first / visibility_parts::kBlock] = *std::max_element(
          hide_d2.begin() + static_cast<std::ptrdiff_t>(first),
          hide_d2.begin() + static_cast<std::ptrdiff_t>(first + visibility_parts::kBlock));
    }
  }
  // Whether every bin k0 .. k1 (modulo visibility_parts::kBins) has hide_d2 below d2.
  bool all_below(int k0, int k1, double d2) const {
    int k = k0;
    while (k <= k1) {
      const auto b = static_cast<std::size_t>(k & (visibility_parts::kBins - 1));
      const int end = k + (visibility_parts::kBlock -
                           static_cast<int>(b % visibility_parts::kBlock));  // past b's block
      if (!(block_d2[b / visibility_parts::kBlock] < d2)) {
        if (b % visibility_parts::kBlock == 0 && end - 1 <= k1) return false;
        for (int j = k; j < std::min(end, k1 + 1); ++j)
          if (!(hide_d2[static_cast<std::size_t>(j & (visibility_parts::kBins - 1))] < d2))
            return false;
      }
      k = end;
    }
    return true;
  }
  // Sizes the search's nodes for n nodes and starts a search.
  void next_search(std::size_t n) {
    if (nodes.size() != n) {
      nodes.assign(n, Node{});
      links.assign(n, 0.0);
      search = 0;
    }
    if (++search == 0) {
      for (Node& v : nodes) v.stamp = 0;
      search = 1;
    }
    first.clear();
    heap.clear();
  }
};

inline bool VisibilityGraph::tangent_at(std::size_t c, const Point2& x) const noexcept {
  const Point2& v = corners_[c];
  const Incidence& cone = cones_[c];
  return visibility::orientation(x, v, cone.prev) * visibility::orientation(x, v, cone.next) >= 0;
}

}  // namespace brimquell
