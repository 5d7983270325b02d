#include "core/visibility/visibility_graph.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

#include "core/spatial/grid_cell.hpp"
#include "core/visibility/exact_orientation.hpp"

namespace brimquell {
namespace {

using visibility::cross_sign;
using visibility::orientation;

bool same_point(const Point2& p, const Point2& q) noexcept {
  return p.x() == q.x() && p.y() == q.y();
}

bool in_box(const Point2& p, const Box& b) noexcept {
  return p.x() >= b.min_x && p.x() <= b.max_x && p.y() >= b.min_y && p.y() <= b.max_y;
}

bool boxes_meet(const Box& a, const Box& b) noexcept {
  return a.min_x <= b.max_x && b.min_x <= a.max_x && a.min_y <= b.max_y && b.min_y <= a.max_y;
}

Box box_of(const Point2& a, const Point2& b) noexcept {
  return Box{std::min(a.x(), b.x()), std::max(a.x(), b.x()), std::min(a.y(), b.y()),
             std::max(a.y(), b.y())};
}

// Whether the ray from vertex u in direction (d1 - d0) enters the occupied region at
// once, where that region lies left of the edges prev -> u and u -> next: their
// intersection at a left turn, their union at a right turn, one half-plane when
// straight. A ray along an edge stays on the boundary.
bool wedge_enters(const Point2& prev, const Point2& u, const Point2& next, const Point2& d0,
                  const Point2& d1) noexcept {
  const int turn = orientation(prev, u, next);
  const int c1 = cross_sign(prev, u, d0, d1);
  if (turn == 0) return c1 > 0;
  const int c2 = cross_sign(u, next, d0, d1);
  return turn > 0 ? (c1 > 0 && c2 > 0) : (c1 > 0 || c2 > 0);
}

double distance(const Point2& a, const Point2& b) noexcept {
  const double dx = b.x() - a.x(), dy = b.y() - a.y();
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

struct VisibilityGraph::Scratch {
  std::vector<std::uint32_t> stamp;
  std::uint32_t mark = 0;
  std::vector<std::pair<double, double>> left, right;  // collinear overlaps by side
  explicit Scratch(std::size_t n_edges) : stamp(n_edges, 0) {}
  void next_query() {
    if (++mark == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      mark = 1;
    }
    left.clear();
    right.clear();
  }
};

VisibilityGraph::VisibilityGraph(const std::vector<Polygon>& obstacles, const Box& bounds) {
  for (const Polygon& o : obstacles) {
    const int n = o.n_points();
    ObstacleEdges rec{static_cast<std::int32_t>(edges_.size()), 0, Box{}, o.is_hollow()};
    const PolygonPoints& pts = o.points();
    rec.box = Box{pts.col(0).minCoeff(), pts.col(0).maxCoeff(), pts.col(1).minCoeff(),
                  pts.col(1).maxCoeff()};
    for (int i = 0; i < n; ++i) {
      const Point2 u = o.vertex(i), w = o.vertex(i + 1);
      if (same_point(u, w)) continue;
      edges_.push_back(Edge{o.vertex(i - 1), u, w, box_of(u, w)});
    }
    rec.count = static_cast<std::int32_t>(edges_.size()) - rec.first;
    obstacles_.push_back(rec);
  }
  build_grid();
  Scratch scratch(edges_.size());

  // Candidate corners: left turns inside the bounds, grouped by location.
  struct Candidate {
    Point2 at;
    Incidence inc;
    std::int32_t obstacle;
  };
  std::vector<Candidate> candidates;
  for (std::size_t k = 0; k < obstacles_.size(); ++k) {
    const ObstacleEdges& rec = obstacles_[k];
    for (std::int32_t e = rec.first; e < rec.first + rec.count; ++e) {
      const Edge& edge = edges_[static_cast<std::size_t>(e)];
      if (!in_box(edge.u, bounds)) continue;
      if (orientation(edge.prev, edge.u, edge.w) > 0)
        candidates.push_back(
            Candidate{edge.u, Incidence{edge.prev, edge.w}, static_cast<std::int32_t>(k)});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return a.at.x() < b.at.x() || (a.at.x() == b.at.x() && a.at.y() < b.at.y());
                   });
  incidence_start_.push_back(0);
  for (std::size_t i = 0; i < candidates.size();) {
    std::size_t j = i;
    while (j < candidates.size() && same_point(candidates[j].at, candidates[i].at)) ++j;
    // A location is kept when, for one of its obstacles, the direction pointing away
    // from that obstacle's corner leads into free space: corners buried inside other
    // obstacles or on a seam between them are not corners of the free space.
    // Several obstacles with a corner here (touching in a point, as diagonal cells
    // do) are kept as they are: a path may pass between them and bend there.
    bool keep = j - i > 1;
    for (std::size_t c = i; c < j && !keep; ++c) {
      const Point2& u = candidates[c].at;
      const Point2 away = (u - candidates[c].inc.prev) + (u - candidates[c].inc.next);
      keep = !ray_enters(u, Point2(0.0, 0.0), away, scratch) ||
             !only_seams_touch(u, candidates[c].inc, candidates[c].obstacle);
    }
    if (keep) {
      corners_.push_back(candidates[i].at);
      for (std::size_t c = i; c < j; ++c) incidences_.push_back(candidates[c].inc);
      incidence_start_.push_back(static_cast<std::int32_t>(incidences_.size()));
    }
    i = j;
  }

  // Edges: pairs tangent at both ends that see each other.
  const std::size_t n = corners_.size();
  std::vector<std::vector<std::int32_t>> adj(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!tangent_at(i, corners_[j]) || !tangent_at(j, corners_[i])) continue;
      if (blocked(corners_[i], corners_[j], scratch)) continue;
      adj[i].push_back(static_cast<std::int32_t>(j));
      adj[j].push_back(static_cast<std::int32_t>(i));
    }
  }
  adjacency_start_.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    adjacency_start_[i + 1] = adjacency_start_[i] + static_cast<std::int64_t>(adj[i].size());
  adjacency_.reserve(static_cast<std::size_t>(adjacency_start_[n]));
  weights_.reserve(static_cast<std::size_t>(adjacency_start_[n]));
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::int32_t j : adj[i]) {
      adjacency_.push_back(j);
      weights_.push_back(distance(corners_[i], corners_[static_cast<std::size_t>(j)]));
    }
    std::vector<std::int32_t>().swap(adj[i]);
  }
}

std::size_t VisibilityGraph::memory_bytes() const noexcept {
  return sizeof(*this) + edges_.capacity() * sizeof(Edge) +
         obstacles_.capacity() * sizeof(ObstacleEdges) + corners_.capacity() * sizeof(Point2) +
         incidence_start_.capacity() * sizeof(std::int32_t) +
         incidences_.capacity() * sizeof(Incidence) +
         adjacency_start_.capacity() * sizeof(std::int64_t) +
         adjacency_.capacity() * sizeof(std::int32_t) + weights_.capacity() * sizeof(double) +
         cell_start_.capacity() * sizeof(std::int32_t) +
         cell_edges_.capacity() * sizeof(std::int32_t);
}

// About one edge per cell, in cells of the hull's proportions. Cells are never smaller
// than 2^-20 of the hull's extent, so that the 1 % widening of the walk in visit_edges
// stays far above the rounding of its arithmetic.
void VisibilityGraph::build_grid() {
  if (edges_.empty()) return;
  Box hull = edges_[0].box;
  for (const Edge& e : edges_) {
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

bool VisibilityGraph::blocked(const Point2& a, const Point2& b, Scratch& s) const {
  if (same_point(a, b)) return false;
  s.next_query();
  const int axis = std::fabs(b.x() - a.x()) >= std::fabs(b.y() - a.y()) ? 0 : 1;
  const double lo = std::min(a[axis], b[axis]), hi = std::max(a[axis], b[axis]);
  const bool forward = b[axis] > a[axis];
  const Box seg = box_of(a, b);
  const bool hit = visit_edges(a, b, s, [&](const Edge& e) {
    if (!boxes_meet(seg, e.box)) return false;
    const int ou = orientation(a, b, e.u), ow = orientation(a, b, e.w);
    if (ou * ow < 0 && orientation(e.u, e.w, a) * orientation(e.u, e.w, b) < 0)
      return true;  // a proper crossing
    if (ou == 0) {
      // The segment passes through (or starts at) vertex u: the piece after u enters
      // the region at u or not at all until the next contact.
      if (same_point(e.u, a) || (!same_point(e.u, b) && lo < e.u[axis] && e.u[axis] < hi)) {
        if (wedge_enters(e.prev, e.u, e.w, a, b)) return true;
      }
    }
    // The segment starts inside the edge.
    if (in_box(a, e.box) && !same_point(a, e.u) && !same_point(a, e.w) &&
        orientation(e.u, e.w, a) == 0 && cross_sign(e.u, e.w, a, b) > 0)
      return true;
    if (ou == 0 && ow == 0) {
      const double eu = e.u[axis], ew = e.w[axis];
      const double from = std::max(lo, std::min(eu, ew)), to = std::min(hi, std::max(eu, ew));
      if (from < to) {
        // The occupied side lies left of u -> w: left of a -> b when they run alike.
        ((ew > eu) == forward ? s.left : s.right).emplace_back(from, to);
      }
    }
    return false;
  });
  if (hit) return true;
  // A seam: occupied on both sides along a piece of positive length.
  for (const auto& l : s.left)
    for (const auto& r : s.right)
      if (std::max(l.first, r.first) < std::min(l.second, r.second)) return true;
  return false;
}

bool VisibilityGraph::ray_enters(const Point2& p, const Point2& d0, const Point2& d1,
                                 Scratch&) const {
  for (const ObstacleEdges& o : obstacles_) {
    if (!o.hollow && !in_box(p, o.box)) continue;
    bool on_boundary = false;
    bool inside = false;  // the crossing parity of a ray from p to the right
    for (std::int32_t k = o.first; k < o.first + o.count; ++k) {
      const Edge& e = edges_[static_cast<std::size_t>(k)];
      if (same_point(p, e.u)) {
        on_boundary = true;
        if (wedge_enters(e.prev, e.u, e.w, d0, d1)) return true;
        continue;
      }
      if (in_box(p, e.box) && !same_point(p, e.w) && orientation(e.u, e.w, p) == 0) {
        on_boundary = true;
        if (cross_sign(e.u, e.w, d0, d1) > 0) return true;
        continue;
      }
      if ((e.u.y() > p.y()) != (e.w.y() > p.y())) {
        const int side = orientation(e.u, e.w, p);
        if (e.w.y() > e.u.y() ? side > 0 : side < 0) inside = !inside;
      }
    }
    if (!on_boundary && inside != o.hollow) return true;
  }
  return false;
}

// Whether every obstacle other than `own` that touches u does so in the interior of an
// edge on the line of one of own's edges at u. The occupied region around u is then
// own's wedge together with half-planes along its sides, and the free space near u is
// a convex cone (or nothing), where no shortest path bends.
bool VisibilityGraph::only_seams_touch(const Point2& u, const Incidence& inc,
                                       std::int32_t own) const {
  for (std::size_t k = 0; k < obstacles_.size(); ++k) {
    const ObstacleEdges& o = obstacles_[k];
    if (static_cast<std::int32_t>(k) == own || !in_box(u, o.box)) continue;
    for (std::int32_t i = o.first; i < o.first + o.count; ++i) {
      const Edge& e = edges_[static_cast<std::size_t>(i)];
      if (!in_box(u, e.box)) continue;
      if (same_point(u, e.u) || same_point(u, e.w)) return false;
      if (orientation(e.u, e.w, u) != 0) continue;
      const bool on_prev_line =
          orientation(inc.prev, u, e.u) == 0 && orientation(inc.prev, u, e.w) == 0;
      const bool on_next_line =
          orientation(u, inc.next, e.u) == 0 && orientation(u, inc.next, e.w) == 0;
      if (!on_prev_line && !on_next_line) return false;
    }
  }
  return true;
}

bool VisibilityGraph::tangent_at(std::size_t c, const Point2& x) const noexcept {
  const Point2& v = corners_[c];
  for (std::int32_t k = incidence_start_[c]; k < incidence_start_[c + 1]; ++k) {
    const Incidence& inc = incidences_[static_cast<std::size_t>(k)];
    if (orientation(x, v, inc.prev) * orientation(x, v, inc.next) >= 0) return true;
  }
  return false;
}

std::vector<Point2> VisibilityGraph::route(const Point2& start, const Point2& goal) const {
  if (same_point(start, goal)) return {start};
  Scratch s(edges_.size());
  if (!blocked(start, goal, s)) return {start, goal};
  const std::size_t n = corners_.size();
  const double inf = std::numeric_limits<double>::infinity();
  // Nodes 0 .. n - 1 are the corners, n the goal. A corner's link to the goal is
  // tested when the search first takes that corner (NaN: not yet tested).
  std::vector<double> to_goal(n, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> g(n + 1, inf);
  std::vector<std::int32_t> parent(n + 1, -1);  // -1: reached from the start
  std::vector<char> done(n + 1, 0);
  using Item = std::pair<double, std::int32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> open;
  const auto h = [&](std::size_t c) { return c == n ? 0.0 : distance(corners_[c], goal); };
  for (std::size_t c = 0; c < n; ++c) {
    if (!tangent_at(c, start) || blocked(start, corners_[c], s)) continue;
    g[c] = distance(start, corners_[c]);
    open.emplace(g[c] + h(c), static_cast<std::int32_t>(c));
  }
  while (!open.empty()) {
    const auto [f, node] = open.top();
    open.pop();
    const auto u = static_cast<std::size_t>(node);
    if (done[u]) continue;
    done[u] = 1;
    if (u == n) break;
    const auto relax = [&](std::size_t v, double w) {
      const double cand = g[u] + w;
      if (!done[v] && cand < g[v]) {
        g[v] = cand;
        parent[v] = static_cast<std::int32_t>(u);
        open.emplace(cand + h(v), static_cast<std::int32_t>(v));
      }
    };
    if (std::isnan(to_goal[u]))
      to_goal[u] =
          tangent_at(u, goal) && !blocked(goal, corners_[u], s) ? distance(corners_[u], goal) : inf;
    if (to_goal[u] < inf) relax(n, to_goal[u]);
    for (std::int64_t k = adjacency_start_[u]; k < adjacency_start_[u + 1]; ++k)
      relax(static_cast<std::size_t>(adjacency_[static_cast<std::size_t>(k)]),
            weights_[static_cast<std::size_t>(k)]);
  }
  if (!done[n]) return {};
  std::vector<Point2> out{goal};
  for (std::int32_t v = parent[n]; v >= 0; v = parent[static_cast<std::size_t>(v)])
    out.push_back(corners_[static_cast<std::size_t>(v)]);
  out.push_back(start);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace brimquell
