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
bool crosses(const Point2& a, const Point2& b, const Point2& u, const Point2& w) noexcept {
  return orientation(a, b, u) * orientation(a, b, w) < 0 &&
         orientation(u, w, a) * orientation(u, w, b) < 0;
}

}  // namespace

struct VisibilityGraph::Scratch {
  std::vector<std::uint32_t> stamp;
  std::uint32_t mark = 0;
  std::vector<std::pair<double, double>> left, right;  // collinear overlaps by side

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
        hide_d2(kBins),
        block_d2(kBins / kBlock),
        hide_edge(kBins),
        seen(n_edges, 0) {}
  void next_query() {
    if (++mark == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      mark = 1;
    }
    left.clear();
    right.clear();
  }
  void next_walk() {
    if (++seen_mark == 0) {
      std::fill(seen.begin(), seen.end(), 0);
      seen_mark = 1;
    }
    std::fill(hide_d2.begin(), hide_d2.end(), std::numeric_limits<double>::infinity());
    std::fill(block_d2.begin(), block_d2.end(), std::numeric_limits<double>::infinity());
  }
  // Bins k0 .. k1 (taken modulo kBins, k1 - k0 < kBins) changed: their blocks' maxima.
  void update_blocks(int k0, int k1) {
    for (int b = k0 / kBlock - (k0 < 0 ? 1 : 0); b * kBlock <= k1; ++b) {
      const auto first = static_cast<std::size_t>((b * kBlock) & (kBins - 1));
      block_d2[first / kBlock] =
          *std::max_element(hide_d2.begin() + static_cast<std::ptrdiff_t>(first),
                            hide_d2.begin() + static_cast<std::ptrdiff_t>(first + kBlock));
    }
  }
  // Whether every bin k0 .. k1 (modulo kBins) has hide_d2 below d2.
  bool all_below(int k0, int k1, double d2) const {
    int k = k0;
    while (k <= k1) {
      const auto b = static_cast<std::size_t>(k & (kBins - 1));
      const int end = k + (kBlock - static_cast<int>(b % kBlock));  // past b's block
      if (!(block_d2[b / kBlock] < d2)) {
        if (b % kBlock == 0 && end - 1 <= k1) return false;
        for (int j = k; j < std::min(end, k1 + 1); ++j)
          if (!(hide_d2[static_cast<std::size_t>(j & (kBins - 1))] < d2)) return false;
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
  segments_.reserve(edges_.size());
  for (const Edge& e : edges_) segments_.push_back({e.u.x(), e.u.y(), e.w.x(), e.w.y()});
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
  const auto work = [&]() {
    ScratchPtr s = take_scratch();
    for (;;) {
      const std::size_t first = next.fetch_add(kBlock);
      if (first >= n) break;
      for (std::size_t i = first; i < std::min(n, first + kBlock); ++i) {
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
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t]() {
        try {
          work();
        } catch (...) {
          errors[static_cast<std::size_t>(t)] = std::current_exception();
          next.store(n);
        }
      });
    }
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

std::size_t VisibilityGraph::memory_bytes() const noexcept {
  return sizeof(*this) + edges_.capacity() * sizeof(Edge) +
         obstacles_.capacity() * sizeof(ObstacleEdges) + corners_.capacity() * sizeof(Point2) +
         incidence_start_.capacity() * sizeof(std::int32_t) +
         incidences_.capacity() * sizeof(Incidence) +
         adjacency_start_.capacity() * sizeof(std::int64_t) +
         adjacency_.capacity() * sizeof(std::int32_t) + weights_.capacity() * sizeof(double) +
         cell_start_.capacity() * sizeof(std::int32_t) +
         cell_edges_.capacity() * sizeof(std::int32_t) +
         segments_.capacity() * sizeof(std::array<double, 4>) +
         corner_cell_start_.capacity() * sizeof(std::int32_t) +
         corner_cells_.capacity() * sizeof(std::int32_t);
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
  // With one obstacle there, no corner in the directions strictly between the lines of
  // its two edges (its wedge and the opposite one) passes tangent_at(own, .): those
  // are closed too.
  if (own >= 0 && incidence_start_[static_cast<std::size_t>(own) + 1] -
                          incidence_start_[static_cast<std::size_t>(own)] ==
                      1) {
    const Incidence& inc =
        incidences_[static_cast<std::size_t>(incidence_start_[static_cast<std::size_t>(own)])];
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

inline bool VisibilityGraph::tangent_at(std::size_t c, const Point2& x) const noexcept {
  const Point2& v = corners_[c];
  for (std::int32_t k = incidence_start_[c]; k < incidence_start_[c + 1]; ++k) {
    const Incidence& inc = incidences_[static_cast<std::size_t>(k)];
    if (orientation(x, v, inc.prev) * orientation(x, v, inc.next) >= 0) return true;
  }
  return false;
}

// A* from the start to the goal over the corners, with the links from the start and to
// the goal tested only when the search needs them: every corner tangent as seen from
// the start is queued with its link's length, and blocked() decides that link when the
// corner comes first in the queue by it; a settled corner's link to the goal is tested
// then. This settles the same nodes in the same order, with the same costs and parents,
// as seeding the search with the start's visible corners (docs/proofs.md).
std::vector<Point2> VisibilityGraph::route(const Point2& start, const Point2& goal) const {
  if (same_point(start, goal)) return {start};
  ScratchPtr scratch = take_scratch();
  Scratch& s = *scratch;
  if (!blocked(start, goal, s)) {
    give_back(std::move(scratch));
    return {start, goal};
  }
  const std::size_t n = corners_.size();
  const double inf = std::numeric_limits<double>::infinity();
  // Nodes 0 .. n - 1 are the corners, n the goal. A node's fields are valid when its
  // stamp is this search's. g is the best cost over corner-to-corner edges (and the
  // goal's links), link the start's link: its length, and whether it is untested,
  // seen or blocked.
  s.next_search(n + 1);
  const std::uint32_t now = s.search;
  Scratch::Node* nodes = s.nodes.data();
  const auto touch = [&](std::size_t v) -> Scratch::Node& {
    Scratch::Node& x = nodes[v];
    if (x.stamp != now) {
      x.stamp = now;
      x.g = inf;
      x.h = v == n ? 0.0 : distance(corners_[v], goal);
      x.link_state = kNoLink;
      x.parent = -1;  // -1: reached from the start
      x.done = 0;
    }
    return x;
  };
  // Binary min-heaps on (f, node), a total order: the pops do not depend on the order
  // of the pushes, nor on how the entries are split between the two heaps (the start's
  // links in one, built at once; the search's pushes in the other).
  using Item = std::pair<double, std::int32_t>;
  const std::greater<Item> later;
  std::vector<Item>& first = s.first;
  std::vector<Item>& open = s.heap;
  for (std::size_t c = 0; c < n; ++c) {
    if (!tangent_at(c, start)) continue;
    Scratch::Node& x = touch(c);
    const double link = s.links[c] = distance(start, corners_[c]);
    x.link_state = kUntested;
    first.emplace_back(link + x.h, static_cast<std::int32_t>(c));
  }
  std::make_heap(first.begin(), first.end(), later);
  touch(n);
  while (!open.empty() || !first.empty()) {
    Item top;
    if (open.empty() || (!first.empty() && later(open.front(), first.front()))) {
      std::pop_heap(first.begin(), first.end(), later);
      top = first.back();
      first.pop_back();
    } else {
      std::pop_heap(open.begin(), open.end(), later);
      top = open.back();
      open.pop_back();
    }
    const auto u = static_cast<std::size_t>(top.second);
    Scratch::Node& x = nodes[u];
    if (x.done) continue;
    // u's cost is the smaller of its link from the start (when the start sees it; the
    // link wins ties, as it came first) and g.
    if (x.link_state == kUntested && s.links[u] <= x.g)
      x.link_state = blocked(start, corners_[u], s) ? kBlocked : kSeen;
    if (x.link_state == kSeen && s.links[u] <= x.g) {
      x.g = s.links[u];
      x.parent = -1;
    } else if (!(top.first == x.g + x.h)) {
      continue;  // the entry of a blocked link; g's own entry is still queued
    }
    x.done = 1;
    if (u == n) break;
    const double gu = x.g;
    const auto relax = [&](std::size_t v, double w) {
      Scratch::Node& y = touch(v);
      const double cand = gu + w;
      if (!y.done && cand < y.g) {
        y.g = cand;
        y.parent = static_cast<std::int32_t>(u);
        open.emplace_back(cand + y.h, static_cast<std::int32_t>(v));
        std::push_heap(open.begin(), open.end(), later);
      }
    };
    if (tangent_at(u, goal) && !blocked(goal, corners_[u], s))
      relax(n, distance(corners_[u], goal));
    for (std::int64_t k = adjacency_start_[u]; k < adjacency_start_[u + 1]; ++k)
      relax(static_cast<std::size_t>(adjacency_[static_cast<std::size_t>(k)]),
            weights_[static_cast<std::size_t>(k)]);
  }
  std::vector<Point2> out;
  if (nodes[n].done) {
    out.push_back(goal);
    for (std::int32_t v = nodes[n].parent; v >= 0; v = nodes[static_cast<std::size_t>(v)].parent)
      out.push_back(corners_[static_cast<std::size_t>(v)]);
    out.push_back(start);
    std::reverse(out.begin(), out.end());
  }
  give_back(std::move(scratch));
  return out;
}

}  // namespace brimquell
