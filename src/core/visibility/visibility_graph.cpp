// The visibility graph: its corners and the edges between corners that see each other
// (found by the outward walk over the edge grid, on several threads).
#include "core/visibility/visibility_graph.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <thread>
#include <utility>

#include "core/planning/interruption.hpp"
#include "core/spatial/grid_cell.hpp"
#include "core/visibility/exact_orientation.hpp"
#include "core/visibility/visibility_parts.hpp"

namespace brimquell {

using namespace visibility_parts;

void VisibilityGraph::ScratchDeleter::operator()(Scratch* s) const noexcept { delete s; }

VisibilityGraph::~VisibilityGraph() = default;

VisibilityGraph::ScratchPtr VisibilityGraph::take_scratch() const {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!pool_.empty()) {
      ScratchPtr s = std::move(pool_.back());
      pool_.pop_back();
      return s;
    }
  }
  return ScratchPtr(new Scratch(edges_.size()));
}

void VisibilityGraph::give_back(ScratchPtr s) const {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (pool_.size() < 8) pool_.push_back(std::move(s));
}

VisibilityGraph::VisibilityGraph(const std::vector<Polygon>& obstacles, const Box& bounds,
                                 int threads) {
  // Each ring without repeated vertices, so that every edge's `prev` is the vertex
  // before its start on the ring.
  std::vector<Point2> ring;
  const auto add_ring = [&](bool hollow) {
    while (ring.size() > 1 && same_point(ring.front(), ring.back())) ring.pop_back();
    const std::size_t n = ring.size();
    ObstacleEdges rec{static_cast<std::int32_t>(edges_.size()), 0, Box{}, hollow};
    if (n > 0) {
      rec.box = Box{ring[0].x(), ring[0].x(), ring[0].y(), ring[0].y()};
      for (const Point2& v : ring) {
        rec.box.min_x = std::min(rec.box.min_x, v.x());
        rec.box.max_x = std::max(rec.box.max_x, v.x());
        rec.box.min_y = std::min(rec.box.min_y, v.y());
        rec.box.max_y = std::max(rec.box.max_y, v.y());
      }
    }
    for (std::size_t i = 0; n > 1 && i < n; ++i) {
      const Point2& u = ring[i];
      const Point2& w = ring[(i + 1) % n];
      edges_.push_back(Edge{ring[(i + n - 1) % n], u, w, box_of(u, w)});
    }
    rec.count = static_cast<std::int32_t>(edges_.size()) - rec.first;
    obstacles_.push_back(rec);
  };
  for (const Polygon& o : obstacles) {
    ring.clear();
    for (int i = 0; i < o.n_points(); ++i) {
      const Point2 v = o.vertex(i);
      if (ring.empty() || !same_point(v, ring.back())) ring.push_back(v);
    }
    add_ring(o.is_hollow());
  }
  const std::size_t n_obstacle_edges = edges_.size();
  // The bounds' ring, clockwise: everything outside the bounds is occupied, so that a
  // place where an obstacle meets the bounds is one where two regions meet.
  const bool finite_bounds = std::isfinite(bounds.min_x) && std::isfinite(bounds.max_x) &&
                             std::isfinite(bounds.min_y) && std::isfinite(bounds.max_y);
  if (finite_bounds && bounds.min_x < bounds.max_x && bounds.min_y < bounds.max_y) {
    ring = {Point2(bounds.min_x, bounds.min_y), Point2(bounds.min_x, bounds.max_y),
            Point2(bounds.max_x, bounds.max_y), Point2(bounds.max_x, bounds.min_y)};
    add_ring(true);
  }
  segments_.reserve(edges_.size());
  for (const Edge& e : edges_) segments_.push_back({e.u.x(), e.u.y(), e.w.x(), e.w.y()});
  build_grid(n_obstacle_edges);

  // Candidate corners: left turns inside the bounds, grouped by location.
  std::vector<Point2> candidates;
  for (std::size_t e = 0; e < n_obstacle_edges; ++e) {
    const Edge& edge = edges_[e];
    if (in_box(edge.u, bounds) && orientation(edge.prev, edge.u, edge.w) > 0)
      candidates.push_back(edge.u);
  }
  std::sort(candidates.begin(), candidates.end(), [](const Point2& a, const Point2& b) {
    return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y());
  });
  candidates.erase(std::unique(candidates.begin(), candidates.end(), same_point), candidates.end());

  // The regions that may hold a location without touching it: per grid cell those
  // whose box meets the cell, and everywhere the hollow ones and those whose box meets
  // many cells.
  std::vector<std::int32_t> wide, cell_obstacle_start, cell_obstacles;
  if (cols_ > 0) {
    constexpr long long kMaxCells = 1024;
    const auto range = [&](const Box& b, int& c0, int& c1, int& r0, int& r1) {
      c0 = grid_cell(b.min_x, grid_box_.min_x, inv_w_, cols_);
      c1 = grid_cell(b.max_x, grid_box_.min_x, inv_w_, cols_);
      r0 = grid_cell(b.min_y, grid_box_.min_y, inv_h_, rows_);
      r1 = grid_cell(b.max_y, grid_box_.min_y, inv_h_, rows_);
    };
    std::vector<std::int32_t> counts(static_cast<std::size_t>(cols_) * rows_ + 1, 0);
    std::vector<std::uint8_t> is_wide(obstacles_.size(), 0);
    for (std::size_t k = 0; k < obstacles_.size(); ++k) {
      const ObstacleEdges& o = obstacles_[k];
      if (o.count == 0) continue;
      int c0, c1, r0, r1;
      range(o.box, c0, c1, r0, r1);
      if (o.hollow || static_cast<long long>(c1 - c0 + 1) * (r1 - r0 + 1) > kMaxCells) {
        is_wide[k] = 1;
        wide.push_back(static_cast<std::int32_t>(k));
        continue;
      }
      for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) ++counts[static_cast<std::size_t>(r) * cols_ + c + 1];
    }
    for (std::size_t c = 1; c < counts.size(); ++c) counts[c] += counts[c - 1];
    cell_obstacle_start = counts;
    cell_obstacles.resize(static_cast<std::size_t>(counts.back()));
    for (std::size_t k = 0; k < obstacles_.size(); ++k) {
      if (obstacles_[k].count == 0 || is_wide[k]) continue;
      int c0, c1, r0, r1;
      range(obstacles_[k].box, c0, c1, r0, r1);
      for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c)
          cell_obstacles[static_cast<std::size_t>(
              counts[static_cast<std::size_t>(r) * cols_ + c]++)] = static_cast<std::int32_t>(k);
    }
  } else {
    for (std::size_t k = 0; k < obstacles_.size(); ++k)
      if (obstacles_[k].count > 0) wide.push_back(static_cast<std::int32_t>(k));
  }
  std::vector<std::int32_t> near;
  std::vector<std::uint8_t> mark(obstacles_.size(), 0);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i % 1024 == 0) poll_interruption();
    const Point2& v = candidates[i];
    near = wide;
    if (cols_ > 0) {
      const auto cell =
          static_cast<std::size_t>(grid_cell(v.y(), grid_box_.min_y, inv_h_, rows_)) * cols_ +
          static_cast<std::size_t>(grid_cell(v.x(), grid_box_.min_x, inv_w_, cols_));
      near.insert(near.end(), cell_obstacles.begin() + cell_obstacle_start[cell],
                  cell_obstacles.begin() + cell_obstacle_start[cell + 1]);
    }
    Incidence cone;
    if (corner_cone(v, near, mark, cone)) {
      corners_.push_back(v);
      cones_.push_back(cone);
    }
  }

  // The corners by grid cell.
  if (cols_ > 0) {
    std::vector<std::int32_t> counts(static_cast<std::size_t>(cols_) * rows_ + 1, 0);
    std::vector<std::int32_t> cell_of(corners_.size());
    for (std::size_t c = 0; c < corners_.size(); ++c) {
      cell_of[c] = grid_cell(corners_[c].y(), grid_box_.min_y, inv_h_, rows_) * cols_ +
                   grid_cell(corners_[c].x(), grid_box_.min_x, inv_w_, cols_);
      ++counts[static_cast<std::size_t>(cell_of[c]) + 1];
    }
    for (std::size_t c = 1; c < counts.size(); ++c) counts[c] += counts[c - 1];
    corner_cell_start_ = counts;
    corner_cells_.resize(corners_.size());
    for (std::size_t c = 0; c < corners_.size(); ++c)
      corner_cells_[static_cast<std::size_t>(counts[static_cast<std::size_t>(cell_of[c])]++)] =
          static_cast<std::int32_t>(c);
  }
  find_edges(threads);
}

std::size_t VisibilityGraph::owner(std::size_t e) const noexcept {
  const auto it =
      std::upper_bound(obstacles_.begin(), obstacles_.end(), static_cast<std::int32_t>(e),
                       [](std::int32_t x, const ObstacleEdges& o) { return x < o.first; });
  return static_cast<std::size_t>(it - obstacles_.begin()) - 1;
}

bool VisibilityGraph::corner_cone(const Point2& v, const std::vector<std::int32_t>& near,
                                  std::vector<std::uint8_t>& mark, Incidence& cone) const {
  // The regions touching v, from the edges of v's cell (an edge through v has v in its
  // box, so it lies in v's cell: grid_cell is monotone): each must have a convex
  // vertex there (an edge passing through v, or a straight or reflex vertex, leaves at
  // most a half-turn free).
  // Without a grid (coordinates too large for one), every edge.
  std::int32_t first = 0, end = static_cast<std::int32_t>(edges_.size());
  if (cols_ > 0) {
    const auto cell =
        static_cast<std::size_t>(grid_cell(v.y(), grid_box_.min_y, inv_h_, rows_)) * cols_ +
        static_cast<std::size_t>(grid_cell(v.x(), grid_box_.min_x, inv_w_, cols_));
    first = cell_start_[cell];
    end = cell_start_[cell + 1];
  }
  std::vector<Incidence> wedges;
  std::vector<std::size_t> touching;
  bool ok = true;
  for (std::int32_t i = first; i < end && ok; ++i) {
    const auto k = cols_ > 0 ? static_cast<std::size_t>(cell_edges_[static_cast<std::size_t>(i)])
                             : static_cast<std::size_t>(i);
    const Edge& e = edges_[k];
    if (!in_box(v, e.box)) continue;
    if (same_point(v, e.u)) {
      ok = orientation(e.prev, e.u, e.w) > 0;
      wedges.push_back(Incidence{e.prev, e.w});
    } else if (!same_point(v, e.w)) {
      if (orientation(e.u, e.w, v) != 0) continue;
      ok = false;
    }
    const std::size_t o = owner(k);
    if (!mark[o]) {
      mark[o] = 1;
      touching.push_back(o);
    }
  }
  // The wedges (each from the direction of next counter-clockwise to that of prev)
  // must lie in one cone of less than a half-turn, from some wedge's next to some
  // wedge's prev.
  if (ok && wedges.size() == 1) {
    cone = wedges[0];
  } else if (ok) {
    ok = false;
    const auto in_cone = [&](const Point2& n, const Point2& p, const Point2& d) {
      return orientation(v, n, d) >= 0 && orientation(v, d, p) >= 0;
    };
    for (std::size_t i = 0; i < wedges.size() && !ok; ++i) {
      for (std::size_t j = 0; j < wedges.size() && !ok; ++j) {
        const Point2& n = wedges[i].next;
        const Point2& p = wedges[j].prev;
        if (orientation(v, n, p) <= 0) continue;
        ok = std::all_of(wedges.begin(), wedges.end(), [&](const Incidence& w) {
          return in_cone(n, p, w.next) && in_cone(n, p, w.prev);
        });
        if (ok) cone = Incidence{p, n};
      }
    }
  }
  // No other region may hold v (crossing parity of the ray from v to the right; none
  // of their edges passes through v).
  for (std::size_t k = 0; k < near.size() && ok; ++k) {
    const auto o_index = static_cast<std::size_t>(near[k]);
    const ObstacleEdges& o = obstacles_[o_index];
    if (mark[o_index] || (!o.hollow && !in_box(v, o.box))) continue;
    bool inside = false;
    for (std::int32_t i = o.first; i < o.first + o.count; ++i) {
      const Edge& e = edges_[static_cast<std::size_t>(i)];
      if ((e.u.y() > v.y()) != (e.w.y() > v.y())) {
        const int side = orientation(e.u, e.w, v);
        if (e.w.y() > e.u.y() ? side > 0 : side < 0) inside = !inside;
      }
    }
    ok = inside == o.hollow;
  }
  for (const std::size_t o : touching) mark[o] = 0;
  return ok;
}

// Edges: pairs tangent at both ends that see each other. Each corner i finds its
// neighbours j > i by the outward walk (in small worlds, by testing every j > i);
// corners are shared out in blocks among the threads, and the lists are merged in
// corner order, so the graph does not depend on the number of threads. Each corner's
// neighbours end up in increasing order.
void VisibilityGraph::find_edges(int threads) {
  const std::size_t n = corners_.size();
  std::vector<std::vector<std::int32_t>> up(n);
  constexpr std::size_t kBlock = 16;
  std::atomic<std::size_t> next{0};
  // Set by the first error: every thread leaves at its next corner.
  std::atomic<bool> abandoned{false};
  // The calling thread runs its interruption check before every corner (a corner's
  // walk may take milliseconds in a large world); the other threads have none
  // installed (poll_interruption does nothing there).
  const auto work = [&]() {
    ScratchPtr s = take_scratch();
    for (;;) {
      const std::size_t first = next.fetch_add(kBlock);
      if (first >= n) break;
      for (std::size_t i = first; i < std::min(n, first + kBlock); ++i) {
        poll_interruption();
        if (abandoned.load(std::memory_order_relaxed)) break;
        const Point2 p = corners_[i];
        std::vector<std::int32_t>& out = up[i];
        const auto keep = [&](std::size_t j) {
          return j > i && tangent_at(j, p) && tangent_at(i, corners_[j]);
        };
        if (n < kMinCornersForWalk) {
          for (std::size_t j = i + 1; j < n; ++j)
            if (keep(j) && !blocked(p, corners_[j], *s))
              out.push_back(static_cast<std::int32_t>(j));
          continue;
        }
        for_visible_corners(p, static_cast<std::int64_t>(i), *s, keep,
                            [&](std::size_t j) { out.push_back(static_cast<std::int32_t>(j)); });
        std::sort(out.begin(), out.end());
      }
    }
    give_back(std::move(s));
  };
  // Automatic: one thread per hardware thread, but one for small worlds, where
  // starting threads costs more than it saves.
  if (threads <= 0)
    threads = n < kMinCornersPerThread
                  ? 1
                  : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads),
                                                   std::max<std::size_t>(1, n / kBlock)));
  if (threads <= 1) {
    work();
  } else {
    // The calling thread works too (and so polls); the first error stops every thread.
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(threads));
    const auto guarded = [&](int t) {
      try {
        work();
      } catch (...) {
        errors[static_cast<std::size_t>(t)] = std::current_exception();
        abandoned.store(true);
        next.store(n);
      }
    };
    std::vector<std::thread> pool;
    try {
      for (int t = 1; t < threads; ++t) pool.emplace_back(guarded, t);
    } catch (...) {
      next.store(n);
      for (std::thread& t : pool) t.join();
      throw;
    }
    guarded(0);
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& e : errors)
      if (e) std::rethrow_exception(e);
  }

  // For corner i: first the j < i that listed i (in increasing j), then its own list.
  adjacency_start_.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    adjacency_start_[i + 1] += static_cast<std::int64_t>(up[i].size());
    for (const std::int32_t j : up[i]) ++adjacency_start_[static_cast<std::size_t>(j) + 1];
  }
  for (std::size_t i = 0; i < n; ++i) adjacency_start_[i + 1] += adjacency_start_[i];
  adjacency_.resize(static_cast<std::size_t>(adjacency_start_[n]));
  weights_.resize(static_cast<std::size_t>(adjacency_start_[n]));
  std::vector<std::int64_t> fill(adjacency_start_.begin(), adjacency_start_.end() - 1);
  const auto put = [&](std::size_t i, std::size_t j) {
    const auto k = static_cast<std::size_t>(fill[i]++);
    adjacency_[k] = static_cast<std::int32_t>(j);
    weights_[k] = distance(corners_[i], corners_[j]);
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::int32_t j : up[i]) {
      put(i, static_cast<std::size_t>(j));
      put(static_cast<std::size_t>(j), i);
    }
    std::vector<std::int32_t>().swap(up[i]);
  }
}

int VisibilityGraph::corner_side(const Point2& a, const Point2& v, const Point2& b) const {
  const auto it =
      std::lower_bound(corners_.begin(), corners_.end(), v, [](const Point2& p, const Point2& q) {
        return p.x() < q.x() || (p.x() == q.x() && p.y() < q.y());
      });
  if (it == corners_.end() || !same_point(*it, v) || same_point(a, v) || same_point(b, v)) return 0;
  const Incidence& cone = cones_[static_cast<std::size_t>(it - corners_.begin())];
  // The sign of (x - v) . (y - v): (x - v) x (q1 - q0) with q1 - q0 = (y - v) turned a
  // quarter counter-clockwise, all coordinates as they are (exact_orientation).
  const auto dot_sign = [&](const Point2& x, const Point2& y) {
    return cross_sign(v, x, Point2(y.y(), v.x()), Point2(v.y(), y.x()));
  };
  // Directions by their angle counter-clockwise from the cone's side `prev`: the cone
  // lies left of the path when, turning from there through the free side, the way
  // back to a comes before the way on to b (the left of the path is the turn from the
  // way on to the way back).
  const Point2& ref = cone.prev;
  const auto half = [&](const Point2& x) {
    const int c = orientation(v, ref, x);
    return c > 0 || (c == 0 && dot_sign(ref, x) > 0) ? 0 : 1;
  };
  const int ha = half(a), hb = half(b);
  const bool a_first = ha != hb ? ha < hb : orientation(v, a, b) > 0;
  return a_first ? 1 : -1;
}

std::vector<std::int32_t> VisibilityGraph::neighbours(std::size_t i) const {
  return std::vector<std::int32_t>(adjacency_.begin() + adjacency_start_[i],
                                   adjacency_.begin() + adjacency_start_[i + 1]);
}

std::vector<std::int32_t> VisibilityGraph::visible_corners(const Point2& p) const {
  ScratchPtr s = take_scratch();
  std::vector<std::int32_t> out;
  for_visible_corners(
      p, -1, *s, [&](std::size_t c) { return tangent_at(c, p); },
      [&](std::size_t c) { out.push_back(static_cast<std::int32_t>(c)); });
  give_back(std::move(s));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::int32_t> VisibilityGraph::seen_corners(const Point2& p) const {
  ScratchPtr s = take_scratch();
  std::vector<std::int32_t> out;
  for_visible_corners(
      p, -1, *s, [&](std::size_t c) { return !same_point(corners_[c], p); },
      [&](std::size_t c) { out.push_back(static_cast<std::int32_t>(c)); });
  give_back(std::move(s));
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t VisibilityGraph::memory_bytes() const noexcept {
  return sizeof(*this) + edges_.capacity() * sizeof(Edge) +
         obstacles_.capacity() * sizeof(ObstacleEdges) + corners_.capacity() * sizeof(Point2) +
         cones_.capacity() * sizeof(Incidence) +
         adjacency_start_.capacity() * sizeof(std::int64_t) +
         adjacency_.capacity() * sizeof(std::int32_t) + weights_.capacity() * sizeof(double) +
         cell_start_.capacity() * sizeof(std::int32_t) +
         cell_edges_.capacity() * sizeof(std::int32_t) +
         segments_.capacity() * sizeof(std::array<double, 4>) +
         corner_cell_start_.capacity() * sizeof(std::int32_t) +
         corner_cells_.capacity() * sizeof(std::int32_t);
}

// The outward walk (docs/proofs.md, "Visibility graph"). Cells are taken ring by ring
// around p's cell (ring r: Chebyshev distance r in cell indices). An edge met in a
// visited cell becomes the occluder of every bin whose directions (widened by kSlack)
// lie strictly inside the edge's angular span from p: a point in such a direction
// farther than the edge's far end is behind the edge, and the open segment from p to it
// crosses the edge properly, so it is blocked. A cell of ring r >= 1 is skipped (its
// edges and corners never visited) when p lies outside the cell widened by 1 % and every
// bin its directions touch has an occluder nearer than the cell. When a whole ring is
// skipped and p lies in the grid's box, every farther corner is hidden too: the walk
// stops. Corners in visited cells are tested with keep, then against their bin's
// occluder (exactly), then with blocked().
template <typename Keep, typename Found>
void VisibilityGraph::for_visible_corners(const Point2& p, std::int64_t own, Scratch& s,
                                          Keep&& keep, Found&& found) const {
  if (corners_.empty()) return;
  if (cols_ == 0) {
    for (std::size_t c = 0; c < corners_.size(); ++c)
      if (keep(c) && !blocked(p, corners_[c], s)) found(c);
    return;
  }
  s.next_walk();
  const double px = p.x(), py = p.y();
  const int pc = grid_cell(px, grid_box_.min_x, inv_w_, cols_);
  const int pr = grid_cell(py, grid_box_.min_y, inv_h_, rows_);
  const bool inside = in_box(p, grid_box_);
  const double pad_x = 0.01 * cell_w_, pad_y = 0.01 * cell_h_;

  // p is corner `own`: keep passes only corners after it, which lie no further left
  // (corners are sorted by x, then y), so the directions pointing strictly left are
  // closed from the start (bound 0, hide_edge -1).
  if (own >= 0) {
    const int k0 = static_cast<int>(std::ceil((1.0 + kSlack) * kBinScale));
    const int k1 = static_cast<int>(std::floor((3.0 - kSlack) * kBinScale)) - 1;
    for (int k = k0; k <= k1; ++k) {
      s.hide_d2[static_cast<std::size_t>(k)] = 0.0;
      s.hide_edge[static_cast<std::size_t>(k)] = -1;
    }
    s.update_blocks(k0, k1);
  }
  // No corner in the directions strictly between the lines of the sides of own's cone
  // (the cone and the opposite one) passes tangent_at(own, .): those are closed too.
  if (own >= 0) {
    const Incidence& inc = cones_[static_cast<std::size_t>(own)];
    const double ap = pseudo_angle(inc.prev.x() - px, inc.prev.y() - py);
    const double an = pseudo_angle(inc.next.x() - px, inc.next.y() - py);
    double lo = an, width = ap - an;
    if (width < 0.0) width += 4.0;
    if (width > 2.0) {
      lo = ap;
      width = 4.0 - width;
    }
    if (width < 1.999) {
      for (const double from : {lo, lo + 2.0}) {
        const int k0 = static_cast<int>(std::ceil((from + kSlack) * kBinScale));
        const int k1 = static_cast<int>(std::floor((from + width - kSlack) * kBinScale)) - 1;
        for (int k = k0; k <= k1; ++k) {
          s.hide_d2[static_cast<std::size_t>(k & (kBins - 1))] = 0.0;
          s.hide_edge[static_cast<std::size_t>(k & (kBins - 1))] = -1;
        }
        if (k0 <= k1) s.update_blocks(k0, k1);
      }
    }
  }
  const auto bin_of = [](double a) {
    const int k = static_cast<int>(std::floor(a * kBinScale));
    return k & (kBins - 1);
  };
  // Takes edge e as an occluder of the bins strictly inside its span.
  const auto take_edge = [&](std::size_t e) {
    if (s.seen[e] == s.seen_mark) return;
    s.seen[e] = s.seen_mark;
    const std::array<double, 4>& uw = segments_[e];
    const double ux = uw[0] - px, uy = uw[1] - py;
    const double wx = uw[2] - px, wy = uw[3] - py;
    if ((ux == 0.0 && uy == 0.0) || (wx == 0.0 && wy == 0.0)) return;
    const double au = pseudo_angle(ux, uy), aw = pseudo_angle(wx, wy);
    double lo = au, width = aw - au;
    if (width < 0.0) width += 4.0;
    if (width > 2.0) {
      lo = aw;
      width = 4.0 - width;
    }
    if (!(width < 1.999)) return;
    const int k0 = static_cast<int>(std::ceil((lo + kSlack) * kBinScale));
    const int k1 = static_cast<int>(std::floor((lo + width - kSlack) * kBinScale)) - 1;
    if (k1 < k0) return;
    const double d2 = std::max(ux * ux + uy * uy, wx * wx + wy * wy) * (1.0 + kGrow);
    bool lowered = false;
    for (int k = k0; k <= k1; ++k) {
      const int b = k & (kBins - 1);
      if (d2 < s.hide_d2[static_cast<std::size_t>(b)]) {
        s.hide_d2[static_cast<std::size_t>(b)] = d2;
        s.hide_edge[static_cast<std::size_t>(b)] = static_cast<std::int32_t>(e);
        lowered = true;
      }
    }
    if (lowered) s.update_blocks(k0, k1);
  };
  // Whether every point of cells c0 .. c1 x r0 .. r1, widened by 1 % of a cell, is
  // hidden.
  const auto hidden_cells = [&](int c0, int c1, int r0, int r1) {
    const double x0 = grid_box_.min_x + c0 * cell_w_ - pad_x;
    const double x1 = grid_box_.min_x + (c1 + 1) * cell_w_ + pad_x;
    const double y0 = grid_box_.min_y + r0 * cell_h_ - pad_y;
    const double y1 = grid_box_.min_y + (r1 + 1) * cell_h_ + pad_y;
    const double dx = px < x0 ? x0 - px : (px > x1 ? px - x1 : 0.0);
    const double dy = py < y0 ? y0 - py : (py > y1 ? py - y1 : 0.0);
    if (dx == 0.0 && dy == 0.0) return false;
    const double near2 = (dx * dx + dy * dy) * (1.0 - kGrow);
    const double a0 = pseudo_angle(x0 - px, y0 - py);
    double lo = 0.0, hi = 0.0;
    const double xs[2] = {x0, x1}, ys[2] = {y0, y1};
    for (const double x : xs)
      for (const double y : ys) {
        double d = pseudo_angle(x - px, y - py) - a0;
        if (d > 2.0) d -= 4.0;
        if (d < -2.0) d += 4.0;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
      }
    // The true span is below 2 (p lies outside the convex cell); an offset near +-2
    // might be wrapped the wrong way, and then too the computed span is near 2.
    if (!(hi - lo <= 1.99) || !std::isfinite(a0)) return false;
    const int k0 = static_cast<int>(std::floor((a0 + lo - kSlack) * kBinScale));
    const int k1 = static_cast<int>(std::floor((a0 + hi + kSlack) * kBinScale));
    return s.all_below(k0, k1, near2);
  };

  const int max_ring = std::max({pc, cols_ - 1 - pc, pr, rows_ - 1 - pr});
  for (int ring = 0; ring <= max_ring; ++ring) {
    s.ring_cells.clear();
    const auto visit_cell = [&](int c, int r) {
      const auto cell = static_cast<std::size_t>(r) * cols_ + c;
      for (std::int32_t i = cell_start_[cell]; i < cell_start_[cell + 1]; ++i)
        take_edge(static_cast<std::size_t>(cell_edges_[static_cast<std::size_t>(i)]));
      s.ring_cells.push_back(static_cast<std::int32_t>(cell));
    };
    // A side of the ring (a run of cells one wide, clipped to the grid) is skipped as a
    // whole when hidden, else halved until its cells are hidden or visited.
    const auto visit_run = [&](int c0, int c1, int r0, int r1) {
      c0 = std::max(c0, 0);
      c1 = std::min(c1, cols_ - 1);
      r0 = std::max(r0, 0);
      r1 = std::min(r1, rows_ - 1);
      if (c0 > c1 || r0 > r1) return;
      s.runs.clear();
      s.runs.push_back({c0, c1, r0, r1});
      while (!s.runs.empty()) {
        const std::array<int, 4> run = s.runs.back();
        s.runs.pop_back();
        if (ring > 0 && hidden_cells(run[0], run[1], run[2], run[3])) continue;
        if (run[0] == run[1] && run[2] == run[3]) {
          visit_cell(run[0], run[2]);
        } else if (run[1] - run[0] >= run[3] - run[2]) {
          const int mid = run[0] + (run[1] - run[0]) / 2;
          s.runs.push_back({mid + 1, run[1], run[2], run[3]});
          s.runs.push_back({run[0], mid, run[2], run[3]});
        } else {
          const int mid = run[2] + (run[3] - run[2]) / 2;
          s.runs.push_back({run[0], run[1], mid + 1, run[3]});
          s.runs.push_back({run[0], run[1], run[2], mid});
        }
      }
    };
    if (ring == 0) {
      visit_run(pc, pc, pr, pr);
    } else {
      visit_run(pc - ring, pc + ring, pr - ring, pr - ring);
      visit_run(pc - ring, pc + ring, pr + ring, pr + ring);
      visit_run(pc - ring, pc - ring, pr - ring + 1, pr + ring - 1);
      visit_run(pc + ring, pc + ring, pr - ring + 1, pr + ring - 1);
    }
    if (s.ring_cells.empty() && ring > 0 && inside) break;
    for (const std::int32_t cell : s.ring_cells) {
      const auto k = static_cast<std::size_t>(cell);
      for (std::int32_t i = corner_cell_start_[k]; i < corner_cell_start_[k + 1]; ++i) {
        const auto c = static_cast<std::size_t>(corner_cells_[static_cast<std::size_t>(i)]);
        if (!keep(c)) continue;
        const Point2& q = corners_[c];
        const double dx = q.x() - px, dy = q.y() - py;
        const double a = pseudo_angle(dx, dy);
        if (a >= 0.0 && a <= 4.0) {  // not NaN (q == p, or overflow)
          const auto b = static_cast<std::size_t>(bin_of(a));
          if (s.hide_d2[b] < dx * dx + dy * dy && s.hide_edge[b] >= 0) {
            const Edge& e = edges_[static_cast<std::size_t>(s.hide_edge[b])];
            if (crosses(p, q, e.u, e.w)) continue;
          }
        }
        if (!blocked(p, q, s)) found(c);
      }
    }
  }
}

}  // namespace brimquell
