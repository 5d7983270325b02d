// The visibility graph's edge grid: the obstacle edges by cell, and the segment
// queries that walk it (blocked, contacts).
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/spatial/grid_cell.hpp"
#include "core/visibility/exact_orientation.hpp"
#include "core/visibility/visibility_graph.hpp"
#include "core/visibility/visibility_parts.hpp"

namespace brimquell {

using namespace visibility_parts;

// About one edge per cell, in cells of the hull's proportions. Cells are never smaller
// than 2^-20 of the hull's extent, so that the 1 % widening of the walk in visit_edges
// stays far above the rounding of its arithmetic.
void VisibilityGraph::build_grid(std::size_t n_hull_edges) {
  if (edges_.empty()) return;
  // The hull of the obstacles' edges: the bounds' ring, when it lies beyond, goes to
  // the cells at the grid's border (grid_cell clamps).
  if (n_hull_edges == 0) n_hull_edges = edges_.size();
  Box hull = edges_[0].box;
  for (std::size_t k = 0; k < n_hull_edges; ++k) {
    const Edge& e = edges_[k];
    hull.min_x = std::min(hull.min_x, e.box.min_x);
    hull.max_x = std::max(hull.max_x, e.box.max_x);
    hull.min_y = std::min(hull.min_y, e.box.min_y);
    hull.max_y = std::max(hull.max_y, e.box.max_y);
  }
  const double width = hull.max_x - hull.min_x, height = hull.max_y - hull.min_y;
  const double scale = std::max({std::fabs(hull.min_x), std::fabs(hull.max_x),
                                 std::fabs(hull.min_y), std::fabs(hull.max_y), width, height});
  if (!(std::isfinite(scale) && scale > 0.0)) return;
  const double m = static_cast<double>(edges_.size());
  const double aspect = std::clamp(width / std::max(height, 0x1p-20 * scale), 1e-3, 1e3);
  cols_ = std::clamp(static_cast<int>(std::ceil(std::sqrt(m * aspect))), 1, 1024);
  rows_ = std::clamp(static_cast<int>(std::ceil(std::sqrt(m / aspect))), 1, 1024);
  cell_w_ = std::max(width / cols_, 0x1p-20 * scale);
  cell_h_ = std::max(height / rows_, 0x1p-20 * scale);
  inv_w_ = 1.0 / cell_w_;
  inv_h_ = 1.0 / cell_h_;
  grid_box_ = hull;
  std::vector<std::int32_t> counts(static_cast<std::size_t>(cols_) * rows_ + 1, 0);
  const auto range = [&](const Box& b, int& c0, int& c1, int& r0, int& r1) {
    c0 = grid_cell(b.min_x, hull.min_x, inv_w_, cols_);
    c1 = grid_cell(b.max_x, hull.min_x, inv_w_, cols_);
    r0 = grid_cell(b.min_y, hull.min_y, inv_h_, rows_);
    r1 = grid_cell(b.max_y, hull.min_y, inv_h_, rows_);
  };
  for (const Edge& e : edges_) {
    int c0, c1, r0, r1;
    range(e.box, c0, c1, r0, r1);
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c) ++counts[static_cast<std::size_t>(r) * cols_ + c + 1];
  }
  for (std::size_t c = 1; c < counts.size(); ++c) counts[c] += counts[c - 1];
  cell_start_ = counts;
  cell_edges_.resize(static_cast<std::size_t>(counts.back()));
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    int c0, c1, r0, r1;
    range(edges_[i].box, c0, c1, r0, r1);
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c)
        cell_edges_[static_cast<std::size_t>(counts[static_cast<std::size_t>(r) * cols_ + c]++)] =
            static_cast<std::int32_t>(i);
  }
}

// Visits every edge whose cells the segment (a, b) may cross, each once, column by
// column from a towards b, until visit returns true. Within a column the segment's
// rows are taken over the column widened by 1 % of a cell on each side, and the rows
// widened by 1 % of a cell, so every edge that meets the segment is visited: a common
// point lies in a cell of the edge's box (grid_cell is monotone) and in one of these.
template <typename Visit>
bool VisibilityGraph::visit_edges(const Point2& a, const Point2& b, Scratch& s,
                                  Visit&& visit) const {
  if (cols_ == 0) return false;
  const double ax = a.x(), ay = a.y(), bx = b.x(), by = b.y();
  const double seg_x0 = std::min(ax, bx), seg_x1 = std::max(ax, bx);
  const double seg_y0 = std::min(ay, by), seg_y1 = std::max(ay, by);
  const int ca = grid_cell(ax, grid_box_.min_x, inv_w_, cols_);
  const int cb = grid_cell(bx, grid_box_.min_x, inv_w_, cols_);
  const int step = cb >= ca ? 1 : -1;
  const double slope = bx != ax ? (by - ay) / (bx - ax) : 0.0;
  for (int c = ca;; c += step) {
    double y0 = seg_y0, y1 = seg_y1;
    if (ca != cb && bx != ax) {
      // The first and last columns reach beyond the hull (grid_cell clamps).
      const double x0 =
          c == 0 ? seg_x0
                 : std::max(seg_x0, grid_box_.min_x + (static_cast<double>(c) - 0.01) * cell_w_);
      const double x1 =
          c == cols_ - 1
              ? seg_x1
              : std::min(seg_x1, grid_box_.min_x + (static_cast<double>(c) + 1.01) * cell_w_);
      const double ya = ay + (x0 - ax) * slope, yb = ay + (x1 - ax) * slope;
      y0 = std::max(seg_y0, std::min(ya, yb) - 0.01 * cell_h_);
      y1 = std::min(seg_y1, std::max(ya, yb) + 0.01 * cell_h_);
    }
    int r0 = grid_cell(y0 - 0.01 * cell_h_, grid_box_.min_y, inv_h_, rows_);
    int r1 = grid_cell(y1 + 0.01 * cell_h_, grid_box_.min_y, inv_h_, rows_);
    const bool up = by >= ay;
    for (int k = 0; k <= r1 - r0; ++k) {
      const int r = up ? r0 + k : r1 - k;
      const auto cell = static_cast<std::size_t>(r) * cols_ + c;
      for (std::int32_t i = cell_start_[cell]; i < cell_start_[cell + 1]; ++i) {
        const auto e = static_cast<std::size_t>(cell_edges_[static_cast<std::size_t>(i)]);
        if (s.stamp[e] == s.mark) continue;
        s.stamp[e] = s.mark;
        if (visit(edges_[e])) return true;
      }
    }
    if (c == cb) break;
  }
  return false;
}

bool VisibilityGraph::blocked(const Point2& a, const Point2& b) const {
  Scratch s(edges_.size());
  return blocked(a, b, s);
}

bool VisibilityGraph::collect(const Point2& a, const Point2& b, Scratch& s, double near) const {
  s.next_query();
  const int axis = std::fabs(b.x() - a.x()) >= std::fabs(b.y() - a.y()) ? 0 : 1;
  const double lo = std::min(a[axis], b[axis]), hi = std::max(a[axis], b[axis]);
  s.lo = lo;
  s.hi = hi;
  const bool forward = b[axis] > a[axis];
  const Box seg = box_of(a, b);
  // A point of the segment's line lies in the open segment when its coordinate along
  // the major axis lies strictly between the ends' (the line is not perpendicular to
  // that axis, so the coordinate tells its points apart).
  const auto within = [&](const Point2& x) { return lo < x[axis] && x[axis] < hi; };
  const double dx = b.x() - a.x(), dy = b.y() - a.y();
  const double near_cross = near * std::sqrt(dx * dx + dy * dy);
  // A vertex off the line, near it over the open segment: a contact on its side.
  const auto close = [&](const Point2& x) {
    return near > 0.0 && within(x) &&
           std::fabs(dx * (x.y() - a.y()) - dy * (x.x() - a.x())) <= near_cross;
  };
  return visit_edges(a, b, s, [&](const Edge& e) {
    if (!boxes_meet(seg, e.box)) return false;
    const int ou = orientation(a, b, e.u), ow = orientation(a, b, e.w);
    if (ou * ow < 0 && orientation(e.u, e.w, a) * orientation(e.u, e.w, b) < 0)
      return true;  // a proper crossing
    // The segment passes through (or starts at) vertex u: the piece after u enters
    // the region at u or not at all until the next contact.
    if (ou == 0 && (same_point(e.u, a) || within(e.u)) && wedge_enters(e.prev, e.u, e.w, a, b))
      return true;
    // The segment starts inside the edge.
    if (in_box(a, e.box) && !same_point(a, e.u) && !same_point(a, e.w) &&
        orientation(e.u, e.w, a) == 0 && cross_sign(e.u, e.w, a, b) > 0)
      return true;
    // Contacts: an end of the edge in the open segment, on the side the edge leaves
    // to (for an edge along the segment, the side its region lies on: left of u -> w,
    // so left of a -> b when they run alike).
    const bool along = ou == 0 && ow == 0;
    const int along_side = (e.w[axis] > e.u[axis]) == forward ? 1 : -1;
    if (ou == 0 && within(e.u)) s.touches.push_back({e.u[axis], along ? along_side : ow, e.u});
    if (ow == 0 && within(e.w)) s.touches.push_back({e.w[axis], along ? along_side : ou, e.w});
    if (ou != 0 && close(e.u)) s.touches.push_back({e.u[axis], ou, e.u});
    if (ow != 0 && close(e.w)) s.touches.push_back({e.w[axis], ow, e.w});
    if (along) {
      const double eu = e.u[axis], ew = e.w[axis];
      const double from = std::max(lo, std::min(eu, ew)), to = std::min(hi, std::max(eu, ew));
      if (from < to) (along_side > 0 ? s.left : s.right).emplace_back(from, to);
    }
    return false;
  });
}

bool VisibilityGraph::blocked(const Point2& a, const Point2& b, Scratch& s) const {
  if (same_point(a, b)) return false;
  if (collect(a, b, s)) return true;
  // Occupied on both sides at one point of the open segment: along a piece of
  // positive length (a seam), or at a point where regions meet. Each side's occupied
  // places (the closed stretches along edges, and the vertices met) are sorted and
  // merged, and the two sides swept together.
  for (const Scratch::Touch& t : s.touches) (t.side > 0 ? s.left : s.right).emplace_back(t.t, t.t);
  if (s.left.empty() || s.right.empty()) return false;
  const auto merge = [](std::vector<std::pair<double, double>>& v) {
    std::sort(v.begin(), v.end());
    std::size_t k = 0;
    for (const auto& x : v) {
      if (k > 0 && x.first <= v[k - 1].second)
        v[k - 1].second = std::max(v[k - 1].second, x.second);
      else
        v[k++] = x;
    }
    v.resize(k);
  };
  merge(s.left);
  merge(s.right);
  for (std::size_t i = 0, j = 0; i < s.left.size() && j < s.right.size();) {
    const double from = std::max(s.left[i].first, s.right[j].first);
    const double to = std::min(s.left[i].second, s.right[j].second);
    if (from < to || (from == to && s.lo < from && from < s.hi)) return true;
    if (s.left[i].second < s.right[j].second)
      ++i;
    else
      ++j;
  }
  return false;
}

std::vector<std::pair<Point2, int>> VisibilityGraph::contacts(const Point2& a, const Point2& b,
                                                              double near) const {
  std::vector<std::pair<Point2, int>> out;
  if (same_point(a, b)) return out;
  ScratchPtr scratch = take_scratch();
  Scratch& s = *scratch;
  collect(a, b, s, near);
  const bool forward =
      std::fabs(b.x() - a.x()) >= std::fabs(b.y() - a.y()) ? b.x() > a.x() : b.y() > a.y();
  std::sort(s.touches.begin(), s.touches.end(),
            [forward](const Scratch::Touch& x, const Scratch::Touch& y) {
              return forward ? x.t < y.t : x.t > y.t;
            });
  for (const Scratch::Touch& t : s.touches) {
    int side = t.side;
    for (const auto& r : side > 0 ? s.right : s.left)
      if (r.first <= t.t && t.t <= r.second) side = 0;
    if (!out.empty() && same_point(out.back().first, t.at)) {
      if (out.back().second != side) out.back().second = 0;
    } else {
      out.emplace_back(t.at, side);
    }
  }
  give_back(std::move(scratch));
  return out;
}

}  // namespace brimquell
