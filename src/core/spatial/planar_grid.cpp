#include "core/spatial/planar_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "core/spatial/grid_cell.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brimquell {
namespace detail {
namespace {
constexpr std::size_t kHugePage = std::size_t{1} << 21;
// Below this the translation cache covers an array well enough with small pages.
constexpr std::size_t kLargeBlock = 2 * kHugePage;
}  // namespace

void* allocate_large(std::size_t bytes, std::size_t alignment) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargeBlock) {
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, bytes) != 0) throw std::bad_alloc();
    // Only a hint, for the whole huge pages inside the block (so none reaches past it):
    // where the system declines, the block keeps small pages and works the same.
    madvise(p, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
    return p;
  }
#endif
  return ::operator new(bytes, std::align_val_t{alignment});
}

void release_large(void* p, std::size_t bytes, std::size_t alignment) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargeBlock) {
    std::free(p);
    return;
  }
#endif
  (void)bytes;
  ::operator delete(p, std::align_val_t{alignment});
}
}  // namespace detail

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The order of doubles as unsigned integers (-0.0 just below 0.0), for bisection.
std::uint64_t order_key(double v) noexcept {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return (b >> 63) != 0 ? ~b : b | 0x8000000000000000ULL;
}

double from_order_key(std::uint64_t k) noexcept {
  const std::uint64_t b = (k >> 63) != 0 ? k & 0x7fffffffffffffffULL : ~k;
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Cells along a side of `extent` for about `cells` cells in all over extent x other.
int side_cells(double extent, double other, double cells) noexcept {
  if (!(extent > 0.0) || !std::isfinite(extent)) return 1;
  double n = other > 0.0 && std::isfinite(other) ? std::sqrt(cells * (extent / other)) : cells;
  if (!(n >= 1.0)) n = 1.0;  // also NaN
  return static_cast<int>(std::min<double>(std::round(n), kGridMaxSide));
}

}  // namespace

int PlanarGrid::cell_of(double v, double origin, double inv, int cells) noexcept {
  return cells == 1 ? 0 : grid_cell(v, origin, inv, cells);
}

double PlanarGrid::threshold(int next, double origin, double inv, int cells) noexcept {
  // cell_of is monotone over the finite doubles, 0 at the lowest and cells - 1 at the
  // highest, so bisection over their order finds the first double of cell `next`.
  std::uint64_t lo = order_key(-kLargest), hi = order_key(kLargest);
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (cell_of(from_order_key(mid), origin, inv, cells) >= next)
      hi = mid;
    else
      lo = mid;
  }
  return from_order_key(hi);
}

void PlanarGrid::append(double x, double y, std::int32_t tag) {
  const auto id = static_cast<std::int32_t>(count_);
  ++count_;
  if (!usable_) return;
  if (!(std::isfinite(x) && std::isfinite(y)) || count_ == std::numeric_limits<int>::max()) {
    turn_off();
    return;
  }
  if (blocks_.empty()) {
    pending_.push_back(Entry{x, y, id, tag});
    if (count_ >= kGridFirstLayout) rebuild();
    return;
  }
  insert(Entry{x, y, id, tag});
  if (usable_ && count_ >= rebuild_at_) rebuild();
}

void PlanarGrid::turn_off() {
  usable_ = false;
  blocks_ = {};
  spill_ = {};
  bound_x_ = bound_y_ = {};
  pending_ = {};
}

void PlanarGrid::insert(const Entry& e) {
  const int c = cell_of(e.x, origin_x_, inv_w_, cols_);
  const int r = cell_of(e.y, origin_y_, inv_h_, rows_);
  Block& block = blocks_[static_cast<std::size_t>(r) * cols_ + c];
  if (block.count < kInline) {
    block.entries[block.count++] = e;
    return;
  }
  const std::int32_t extra = block.count - kInline;  // states in the overflow run
  if (extra == 0 || (extra >= 4 && (extra & (extra - 1)) == 0)) {
    // No run yet, or a full one: a run of twice the room (4 to start) at the pool's end.
    const std::int64_t room = extra == 0 ? 4 : 2 * std::int64_t{extra};
    if (spill_used_ + room > std::numeric_limits<std::int32_t>::max()) {
      turn_off();  // beyond the slots a run's start can name
      return;
    }
    const auto end = static_cast<std::size_t>(spill_used_ + room);
    if (spill_.size() < end) spill_.resize(std::max(end, 2 * spill_.size()));
    std::copy_n(spill_.begin() + block.spill, extra, spill_.begin() + spill_used_);
    block.spill = spill_used_;
    spill_used_ = static_cast<std::int32_t>(spill_used_ + room);
  }
  spill_[static_cast<std::size_t>(block.spill) + static_cast<std::size_t>(extra)] = e;
  ++block.count;
}

void PlanarGrid::rebuild() {
  // Every state from wherever it is kept now.
  std::vector<Entry> all;
  if (blocks_.empty()) {
    all.swap(pending_);
  } else {
    all.reserve(static_cast<std::size_t>(count_));
    for (const Block& block : blocks_) {
      all.insert(all.end(), block.entries, block.entries + std::min(block.count, kInline));
      if (block.count > kInline)
        all.insert(all.end(), spill_.begin() + block.spill,
                   spill_.begin() + block.spill + (block.count - kInline));
    }
    blocks_ = {};
    spill_ = {};
  }
  const std::size_t n = all.size();
  double min_x = kInfinity, max_x = -kInfinity, min_y = kInfinity, max_y = -kInfinity;
  for (const Entry& e : all) {
    min_x = std::min(min_x, e.x);
    max_x = std::max(max_x, e.x);
    min_y = std::min(min_y, e.y);
    max_y = std::max(max_y, e.y);
  }
  const double w = max_x - min_x, h = max_y - min_y;
  const double target = std::max(1.0, static_cast<double>(n) / kGridStatesPerCell);
  cols_ = side_cells(w, h, target);
  rows_ = h > 0.0 && std::isfinite(h)
              ? std::clamp(static_cast<int>(std::round(target / cols_)), 1, kGridMaxSide)
              : 1;
  if (!(w > 0.0 && std::isfinite(w))) cols_ = 1;
  origin_x_ = min_x;
  origin_y_ = min_y;
  inv_w_ = cols_ > 1 ? cols_ / w : 0.0;
  inv_h_ = rows_ > 1 ? rows_ / h : 0.0;
  if (!(std::isfinite(inv_w_) && inv_w_ > 0.0)) cols_ = 1, inv_w_ = 0.0;
  if (!(std::isfinite(inv_h_) && inv_h_ > 0.0)) rows_ = 1, inv_h_ = 0.0;
  area_ = cols_ > 1 && rows_ > 1 ? static_cast<double>(cols_) * rows_ / (inv_w_ * inv_h_) : 0.0;
  if (!std::isfinite(area_)) area_ = 0.0;
  bound_x_.resize(static_cast<std::size_t>(cols_ - 1));
  for (int c = 1; c < cols_; ++c)
    bound_x_[static_cast<std::size_t>(c - 1)] = threshold(c, origin_x_, inv_w_, cols_);
  bound_y_.resize(static_cast<std::size_t>(rows_ - 1));
  for (int r = 1; r < rows_; ++r)
    bound_y_[static_cast<std::size_t>(r - 1)] = threshold(r, origin_y_, inv_h_, rows_);

  blocks_.assign(static_cast<std::size_t>(cols_) * rows_, Block{});
  spill_used_ = 0;
  for (const Entry& e : all) {
    insert(e);
    if (!usable_) return;
  }
  rebuild_at_ =
      count_ > std::numeric_limits<int>::max() / 2 ? std::numeric_limits<int>::max() : 2 * count_;
}

int PlanarGrid::likely_cells(double x, double y, int k, std::size_t* cells) const noexcept {
  const int cq = cell_of(x, origin_x_, inv_w_, cols_);
  const int rq = cell_of(y, origin_y_, inv_h_, rows_);
  int n = 0;
  for (int r = std::max(0, rq - 1); r <= std::min(rows_ - 1, rq + 1); ++r) {
    const std::size_t row = static_cast<std::size_t>(r) * cols_;
    for (int c = std::max(0, cq - 1); c <= std::min(cols_ - 1, cq + 1); ++c) cells[n++] = row + c;
  }
  // A query reads the 3 x 3 cells around it nearly always, and the cell two columns or
  // rows away on a side when the k + 1 nearest reach past that side. Where the states
  // spread evenly, those lie within about (k + 1) / (pi * density) (squared) of the
  // query, so such a cell closer than that, with some margin, counts as likely too.
  // Written without branches, as the outcome varies from query to query.
  const double reach = 1.5 / 3.141592653589793 * (k + 1) * area_ / count_;
  const std::size_t here = static_cast<std::size_t>(rq) * cols_ + static_cast<std::size_t>(cq);
  const auto side = [&](bool inside, double gap, std::size_t cell) {
    cells[n] = cell;
    n += inside && gap * gap < reach;
  };
  side(cq >= 2, cq >= 2 ? x - bound_x_[static_cast<std::size_t>(cq - 2)] : 0.0, here - 2);
  side(cq + 2 < cols_, cq + 2 < cols_ ? bound_x_[static_cast<std::size_t>(cq + 1)] - x : 0.0,
       here + 2);
  side(rq >= 2, rq >= 2 ? y - bound_y_[static_cast<std::size_t>(rq - 2)] : 0.0,
       here - 2 * static_cast<std::size_t>(cols_));
  side(rq + 2 < rows_, rq + 2 < rows_ ? bound_y_[static_cast<std::size_t>(rq + 1)] - y : 0.0,
       here + 2 * static_cast<std::size_t>(cols_));
  return n;
}

void PlanarGrid::prefetch(double x, double y, int k, bool states) const noexcept {
#if defined(__GNUC__) || defined(__clang__)
  if (blocks_.empty() || !(std::isfinite(x) && std::isfinite(y))) return;
  std::size_t cells[13];
  const int n = likely_cells(x, y, k, cells);
  const Block* blocks = blocks_.data();
  for (int i = 0; i < n; ++i) {
    const Block* block = blocks + cells[i];
    if (!states) {
      __builtin_prefetch(block);
      continue;
    }
    const std::int32_t count = block->count;
    if (count > 2) __builtin_prefetch(reinterpret_cast<const char*>(block) + 64);
    if (count > kInline) {
      const Entry* run = spill_.data() + block->spill;
      __builtin_prefetch(run);
      __builtin_prefetch(run + (count - kInline - 1));
    }
  }
#else
  (void)x, (void)y, (void)k, (void)states;
#endif
}

// A true answer is exactly the tree walk's: the search keeps the k + 1 smallest distances
// met, skips a cell only when a lower bound from the cell thresholds rules out all of its
// states, and answers only when the values kept are strictly increasing and finite (why
// that suffices: docs/proofs.md, "Planar grid").
bool PlanarGrid::k_nearest(double qx, double qy, int k, std::vector<int>& out,
                           std::vector<double>& coords, std::vector<int>& tags) const {
  if (!usable_ || blocks_.empty() || k < 1 || k > kGridMaxNeighbors ||
      !(std::isfinite(qx) && std::isfinite(qy)))
    return false;
  const int want = std::min(k + 1, count_);
  double dist[kGridMaxNeighbors + 1];
  const Entry* found[kGridMaxNeighbors + 1];
  std::fill_n(dist, want, kInfinity);
  std::fill_n(found, want, nullptr);
  int filled = 0;
  int budget = kGridQueryBudget;
  const int cq = cell_of(qx, origin_x_, inv_w_, cols_);
  const int rq = cell_of(qy, origin_y_, inv_h_, rows_);
  const double* bx = bound_x_.data();
  const double* by = bound_y_.data();
  const Entry* spill = spill_.data();
  // Squared gap from the query to column c (row r): 0 in its own.
  const auto gap_x = [&](int c) {
    const double g = c > cq ? bx[c - 1] - qx : c < cq ? qx - bx[c] : 0.0;
    return g * g;
  };
  const auto gap_y = [&](int r) {
    const double g = r > rq ? by[r - 1] - qy : r < rq ? qy - by[r] : 0.0;
    return g * g;
  };
  // The K-th smallest value met so far (infinite until K are met), the admission bound.
  double worst = kInfinity;
  for (int ring = 0;; ++ring) {
    const int c0 = std::max(0, cq - ring), c1 = std::min(cols_ - 1, cq + ring);
    const int r0 = std::max(0, rq - ring), r1 = std::min(rows_ - 1, rq + ring);
    for (int r = r0; r <= r1; ++r) {
      const double gy2 = gap_y(r);
      // The ring's top and bottom rows are read whole, the rows between at both ends
      // (ring >= 1 there), left before right; the loop reads each cell in its place.
      const bool whole = r == rq - ring || r == rq + ring;
      const int first = whole ? c0 : cq - ring, last = whole ? c1 : cq + ring;
      const int step = whole ? 1 : 2 * ring;
      const Block* row = blocks_.data() + static_cast<std::size_t>(r) * cols_;
      for (int c = first; c <= last; c += step) {
        if (c < 0 || c >= cols_) continue;
        if (!(gap_x(c) + gy2 < worst)) continue;
        const Block& block = row[c];
        const std::int32_t count = block.count;
        budget -= 1 + count;
        // The block's states, then those in its overflow run.
        const Entry* p = block.entries;
        std::int32_t run = std::min(count, std::int32_t{kInline});
        for (int part = 0;; ++part) {
          for (std::int32_t i = 0; i < run; ++i) {
            const double d0 = qx - p[i].x, d1 = qy - p[i].y;
            const double d = d0 * d0 + d1 * d1;
            if (!(d < worst)) continue;
            // One backward pass drops the last entry and moves the farther ones up.
            int j = want - 1;
            while (j > 0 && dist[j - 1] > d) {
              dist[j] = dist[j - 1];
              found[j] = found[j - 1];
              --j;
            }
            dist[j] = d;
            found[j] = p + i;
            worst = dist[want - 1];
            if (filled < want) ++filled;
          }
          if (part == 1 || count <= kInline) break;
          p = spill + block.spill;
          run = count - kInline;
        }
      }
    }
    // Everything beyond this ring lies past one of its four sides.
    double beyond = kInfinity;
    if (cq + ring < cols_ - 1) beyond = std::min(beyond, gap_x(cq + ring + 1));
    if (cq - ring > 0) beyond = std::min(beyond, gap_x(cq - ring - 1));
    if (rq + ring < rows_ - 1) beyond = std::min(beyond, gap_y(rq + ring + 1));
    if (rq - ring > 0) beyond = std::min(beyond, gap_y(rq - ring - 1));
    if (!(beyond < worst)) break;
    if (budget < 0) return false;
  }
  if (filled < want) return false;
  for (int i = 1; i < want; ++i)
    if (!(dist[i - 1] < dist[i])) return false;
  const int m = std::min(k, count_);
  if (!(dist[m - 1] < kLargest)) return false;
  out.resize(static_cast<std::size_t>(m));
  coords.resize(2 * static_cast<std::size_t>(m));
  tags.resize(static_cast<std::size_t>(m));
  for (int i = 0; i < m; ++i) {
    const Entry& e = *found[i];
    out[static_cast<std::size_t>(i)] = e.id;
    tags[static_cast<std::size_t>(i)] = e.tag;
    coords[2 * static_cast<std::size_t>(i)] = e.x;
    coords[2 * static_cast<std::size_t>(i) + 1] = e.y;
  }
  return true;
}

}  // namespace brimquell
