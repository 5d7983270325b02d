#include "core/spatial/kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "core/limits.hpp"

namespace brimquell {
namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Squared Euclidean distance, summed exactly as a dot product of the difference
// vector with itself in Eigen: sequential for up to three coordinates (which is what
// Eigen's reduction does there), Eigen itself beyond, so ties resolve identically.
double squared_distance(const double* s, const double* q, int dim, State& scratch) noexcept {
  switch (dim) {
    case 1: {
      const double d0 = q[0] - s[0];
      return d0 * d0;
    }
    case 2: {
      const double d0 = q[0] - s[0], d1 = q[1] - s[1];
      return d0 * d0 + d1 * d1;
    }
    case 3: {
      const double d0 = q[0] - s[0], d1 = q[1] - s[1], d2 = q[2] - s[2];
      return d0 * d0 + d1 * d1 + d2 * d2;
    }
    default:
      for (int i = 0; i < dim; ++i) scratch[i] = q[i] - s[i];
      return scratch.dot(scratch);
  }
}

// Subtrees are also skipped when a lower bound on the squared distance of all their
// states (from the box their split values confine them to, shrunk by kBoxShrink against
// rounding, unused below kBoxFloor or beyond kMaxBoxDim coordinates) is not below the
// admission bound; why that changes no result: docs/proofs.md, "k-d tree walk".
constexpr int kMaxBoxDim = 1024;
constexpr double kBoxShrink = 1.0 - 0x1p-30;
constexpr double kBoxFloor = 0x1p-900;

inline bool box_rules_out(double box, double bound) noexcept {
  return box > kBoxFloor && box * kBoxShrink >= bound;
}

// Calls f(std::integral_constant<int, D>) with D = dim for the dimensions that get code
// of their own (1 to 8) and D = 0 (any dimension, read at run time) for the others. The
// one place where the tree picks its code by dimension.
template <typename F>
decltype(auto) with_dimension(int dim, F&& f) {
  switch (dim) {
    case 1:
      return f(std::integral_constant<int, 1>{});
    case 2:
      return f(std::integral_constant<int, 2>{});
    case 3:
      return f(std::integral_constant<int, 3>{});
    case 4:
      return f(std::integral_constant<int, 4>{});
    case 5:
      return f(std::integral_constant<int, 5>{});
    case 6:
      return f(std::integral_constant<int, 6>{});
    case 7:
      return f(std::integral_constant<int, 7>{});
    case 8:
      return f(std::integral_constant<int, 8>{});
    default:
      return f(std::integral_constant<int, 0>{});
  }
}

// One pending step of the walk: visit `node`, split on `axis` (its depth mod dim), if
// `plane` (the squared distance to the splitting plane that separates it from the
// query; -infinity for the root) is still below the admission bound when the step is
// taken and `box` (the lower bound above; -infinity when unused) does not rule it out.
// For D coordinates fixed at compile time the step carries its per-coordinate gaps;
// for D = 0 they lie in a parallel array (dim entries per step).
template <int D>
struct SearchStep {
  std::int32_t node;
  std::int32_t axis;
  double plane;
  double box;
  double gap[D];
};
template <>
struct SearchStep<0> {
  std::int32_t node;
  std::int32_t axis;
  double plane;
  double box;
};

// Per-thread scratch so that queries allocate nothing once warmed up.
struct QueryScratch {
  std::vector<SearchStep<0>> stack;  // the walk's steps for D = 0
  std::vector<double> gaps;          // their gaps, dim entries per step
  std::vector<double> current_gaps;  // the gaps of the node being visited (D = 0)
  State difference;
  std::vector<double> slot_distances;
  std::vector<std::int32_t> slot_nodes;
  struct HeapEntry {
    double distance;
    std::int64_t order;  // admission order: later admissions sort after earlier ones
    std::int32_t node;
    bool operator<(const HeapEntry& o) const noexcept {
      return distance < o.distance || (distance == o.distance && order < o.order);
    }
  };
  std::vector<HeapEntry> heap;
};

[[gnu::noinline]] QueryScratch& scratch_for(int dim) {
  thread_local QueryScratch scratch;
  if (scratch.difference.size() != dim) scratch.difference.resize(dim);
  return scratch;
}

// The per-thread steps of the walk for D coordinates (D > 0), kept between queries.
template <int D>
[[gnu::noinline]] std::vector<SearchStep<D>>& steps_for() {
  thread_local std::vector<SearchStep<D>> steps;
  return steps;
}

// The walk's stack of steps for D coordinates: gaps inside the steps for D > 0, in the
// scratch's parallel array for D = 0. Entries are reached by index, since growing the
// stack moves them.
template <int D>
class StepStack {
 public:
  StepStack(QueryScratch& scratch, int dim)
      : steps_(pick(scratch)), gaps_(scratch.gaps), dim_(static_cast<std::size_t>(dim)) {
    if (steps_.size() < 64) steps_.resize(64);
    if constexpr (D == 0)
      if (gaps_.size() < steps_.size() * dim_) gaps_.resize(steps_.size() * dim_);
  }
  SearchStep<D>& operator[](std::size_t i) noexcept { return steps_[i]; }
  double* gaps(std::size_t i) noexcept {
    if constexpr (D == 0) {
      return gaps_.data() + i * dim_;
    } else {
      return steps_[i].gap;
    }
  }
  // Makes room for entry i.
  void reserve_for(std::size_t i) {
    if (i < steps_.size()) return;
    steps_.resize(2 * steps_.size());
    if constexpr (D == 0) gaps_.resize(steps_.size() * dim_);
  }

 private:
  static std::vector<SearchStep<D>>& pick(QueryScratch& scratch) {
    if constexpr (D == 0) {
      return scratch.stack;
    } else {
      return steps_for<D>();
    }
  }
  std::vector<SearchStep<D>>& steps_;
  std::vector<double>& gaps_;
  std::size_t dim_;
};

// squared_distance for D coordinates (D > 0), by the same operations: Eigen's reduction
// over a difference vector of D entries runs the same steps whatever storage holds the
// vector (its order depends only on the length), here a local array it reads in place.
template <int D>
inline double squared_distance_fixed(const double* s, const double* q) noexcept {
  if constexpr (D == 1) {
    const double d0 = q[0] - s[0];
    return d0 * d0;
  } else if constexpr (D == 2) {
    const double d0 = q[0] - s[0], d1 = q[1] - s[1];
    return d0 * d0 + d1 * d1;
  } else if constexpr (D == 3) {
    const double d0 = q[0] - s[0], d1 = q[1] - s[1], d2 = q[2] - s[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
  } else {
    alignas(16) double diff[D];
    for (int i = 0; i < D; ++i) diff[i] = q[i] - s[i];
    const Eigen::Map<const State, Eigen::Aligned16> v(diff, D);
    return v.dot(v);
  }
}

// Asks for the record of `slot` (coordinates, then links; `stride` doubles) to be
// brought into cache ahead of its visit. A hint only: it changes no result.
inline void prefetch_record(const double* nodes, std::int32_t slot, std::size_t stride) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  const double* r = nodes + static_cast<std::size_t>(slot) * stride;
  __builtin_prefetch(r);
  if (stride >= 3) __builtin_prefetch(r + stride - 1);  // a record may span two cache lines
#else
  (void)nodes;
  (void)slot;
  (void)stride;
#endif
}

// The walk shared by both queries: the plain depth-first walk (the node, then its near
// subtree, then its far one) over `dim` coordinates, with D = dim fixed at compile time
// or D = 0. `bound()` is the admission bound, which never rises during a walk;
// `offer(d, slot)` admits a slot at squared distance d (only called with d < bound()).
// The near child is visited at once and a far child is kept only while its step could
// still pass; both skip only steps the plain walk would pop and skip, so the visits
// and offers are the plain walk's, in its order (docs/proofs.md, "k-d tree walk").
template <int D, typename Bound, typename Offer>
void walk_over(const double* nodes, int dim, std::int32_t root, const double* q,
               QueryScratch& scratch, Bound bound, Offer offer) {
  const int nd = D > 0 ? D : dim;
  const auto stride = static_cast<std::size_t>(nd) + 1;
  const bool use_box = D > 0 || dim <= kMaxBoxDim;
  StepStack<D> stack(scratch, nd);
  // The gaps of the node being visited.
  double local_gaps[D > 0 ? D : 1];
  double* g = local_gaps;
  if constexpr (D == 0) {
    if (scratch.current_gaps.size() < static_cast<std::size_t>(nd))
      scratch.current_gaps.resize(static_cast<std::size_t>(nd));
    g = scratch.current_gaps.data();
  }
  std::size_t n = 0;
  {
    SearchStep<D>& first = stack[n];
    first.node = root;
    first.axis = 0;
    first.plane = kMinusInfinity;
    first.box = kMinusInfinity;
    std::fill_n(stack.gaps(n), nd, 0.0);
    ++n;
  }
  while (n > 0) {
    --n;
    double limit = bound();
    if (!(stack[n].plane < limit) || box_rules_out(stack[n].box, limit)) continue;
    const double box = stack[n].box;
    std::int32_t node = stack[n].node;
    int axis = stack[n].axis;
    if (use_box) std::copy_n(stack.gaps(n), nd, g);
    for (;;) {
      const double* s = nodes + static_cast<std::size_t>(node) * stride;
      double d;
      if constexpr (D > 0) {
        d = squared_distance_fixed<D>(s, q);
      } else {
        d = squared_distance(s, q, nd, scratch.difference);
      }
      if (d < limit) {
        offer(d, node);
        limit = bound();
      }
      std::int32_t links[2];
      std::memcpy(links, s + nd, sizeof links);
      const double qa = q[axis];
      const double split = s[axis];
      const bool go_left = qa < split;
      const std::int32_t near = go_left ? links[0] : links[1];
      const std::int32_t far = go_left ? links[1] : links[0];
      const int next_axis = axis + 1 == nd ? 0 : axis + 1;
      if (far >= 0) {
        const double delta = qa - split;
        const double plane = near >= 0 ? delta * delta : kMinusInfinity;
        if (plane < limit) {
          stack.reserve_for(n);
          double far_box = kMinusInfinity;
          if (use_box) {
            double* f = stack.gaps(n);
            std::copy_n(g, nd, f);
            // The far side lies beyond the split value; a NaN split changes nothing.
            const double gap = std::fabs(delta);
            if (gap > f[axis]) f[axis] = gap;
            double sum = 0.0;
            for (int i = 0; i < nd; ++i) sum += f[i] * f[i];
            far_box = sum;
          }
          if (!box_rules_out(far_box, limit)) {
            SearchStep<D>& step = stack[n];
            step.node = far;
            step.axis = next_axis;
            step.plane = plane;
            step.box = far_box;
            ++n;
            prefetch_record(nodes, far, stride);
          }
        }
      }
      if (near < 0 || box_rules_out(box, limit)) break;
      node = near;
      axis = next_axis;
    }
  }
}

template <typename Bound, typename Offer>
void walk(const double* nodes, int dim, std::int32_t root, const double* q, QueryScratch& scratch,
          Bound bound, Offer offer) {
  with_dimension(dim, [&](auto d) {
    walk_over<decltype(d)::value>(nodes, dim, root, q, scratch, bound, offer);
  });
}

// Orders NaN before every number and is otherwise plain less-than, so sorting and
// selecting are well defined for any input. Placing NaN low keeps searches exact for
// the other states: a node whose split value is NaN then has only NaN values on its
// left, which no query admits, and the walk (which goes right at a NaN split) never
// needs to enter that side.
inline bool axis_less(double a, double b) noexcept {
  return a < b || (std::isnan(a) && !std::isnan(b));
}

// A range of the build: its positions [begin, end), its depth, and the slot of the
// node whose child it becomes (-1: the root).
struct BuildRange {
  std::int32_t begin, end, depth, parent;
  bool right;
};

// Median construction without recursion over `count` items that `less(axis)` orders
// and `select(begin, mid, end, axis)` partitions. Selecting the median puts the same
// elements on each side as a full sort of the range would, up to the order of values
// equal to the median, which a full (unstable) sort leaves open as well; each side is
// then ordered again on its own axis. The node of a range is the item left at its
// middle position, which no later step moves, so positions are the nodes' slots.
template <typename Select>
std::int32_t build_links(std::int32_t count, int dim, std::vector<std::int32_t>& left,
                         std::vector<std::int32_t>& right, Select select) {
  std::int32_t root = -1;
  left.assign(static_cast<std::size_t>(count), -1);
  right.assign(static_cast<std::size_t>(count), -1);
  std::vector<BuildRange> pending{{0, count, 0, -1, false}};
  while (!pending.empty()) {
    const BuildRange r = pending.back();
    pending.pop_back();
    const int axis = r.depth % dim;
    const std::int32_t mid = r.begin + (r.end - r.begin) / 2;
    select(r.begin, mid, r.end, axis);
    if (r.parent < 0) {
      root = mid;
    } else if (r.right) {
      right[static_cast<std::size_t>(r.parent)] = mid;
    } else {
      left[static_cast<std::size_t>(r.parent)] = mid;
    }
    if (r.begin < mid) pending.push_back({r.begin, mid, r.depth + 1, mid, false});
    if (mid + 1 < r.end) pending.push_back({mid + 1, r.end, r.depth + 1, mid, true});
  }
  return root;
}

// Records of D coordinates and the insertion index, moved as a whole by the selection
// so that every range of the build stays one contiguous block of memory.
template <int D>
struct BuildRecord {
  double c[D];
  std::int64_t index;
};

template <int D>
void build_records(const Eigen::Ref<const StateMatrix>& states, std::vector<double>& coords,
                   std::vector<std::int32_t>& index_of_slot, std::vector<std::int32_t>& left,
                   std::vector<std::int32_t>& right, std::int32_t& root) {
  const auto n = static_cast<std::int32_t>(states.rows());
  std::vector<BuildRecord<D>> recs(static_cast<std::size_t>(n));
  for (int j = 0; j < D; ++j)
    for (std::int32_t i = 0; i < n; ++i) recs[static_cast<std::size_t>(i)].c[j] = states(i, j);
  for (std::int32_t i = 0; i < n; ++i) recs[static_cast<std::size_t>(i)].index = i;
  root =
      build_links(n, D, left, right, [&](std::int32_t b, std::int32_t m, std::int32_t e, int axis) {
        std::nth_element(recs.begin() + b, recs.begin() + m, recs.begin() + e,
                         [axis](const BuildRecord<D>& x, const BuildRecord<D>& y) {
                           return axis_less(x.c[axis], y.c[axis]);
                         });
      });
  coords.resize(static_cast<std::size_t>(n) * D);
  index_of_slot.resize(static_cast<std::size_t>(n));
  for (std::int32_t p = 0; p < n; ++p) {
    const auto& r = recs[static_cast<std::size_t>(p)];
    std::copy(r.c, r.c + D, coords.begin() + static_cast<std::ptrdiff_t>(p) * D);
    index_of_slot[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(r.index);
  }
}

// Any dimension: the selection permutes insertion indices and reads coordinates
// through them.
void build_indices(const Eigen::Ref<const StateMatrix>& states, std::vector<double>& coords,
                   std::vector<std::int32_t>& index_of_slot, std::vector<std::int32_t>& left,
                   std::vector<std::int32_t>& right, std::int32_t& root) {
  const auto n = static_cast<std::int32_t>(states.rows());
  const auto dim = static_cast<int>(states.cols());
  std::vector<double> rows(static_cast<std::size_t>(n) * dim);
  for (std::int32_t i = 0; i < n; ++i)
    for (int j = 0; j < dim; ++j) rows[static_cast<std::size_t>(i) * dim + j] = states(i, j);
  index_of_slot.resize(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) index_of_slot[static_cast<std::size_t>(i)] = i;
  auto& order = index_of_slot;
  root = build_links(
      n, dim, left, right, [&](std::int32_t b, std::int32_t m, std::int32_t e, int axis) {
        std::nth_element(order.begin() + b, order.begin() + m, order.begin() + e,
                         [&](std::int32_t x, std::int32_t y) {
                           return axis_less(rows[static_cast<std::size_t>(x) * dim + axis],
                                            rows[static_cast<std::size_t>(y) * dim + axis]);
                         });
      });
  coords.resize(rows.size());
  for (std::int32_t p = 0; p < n; ++p)
    std::copy_n(
        rows.begin() + static_cast<std::ptrdiff_t>(order[static_cast<std::size_t>(p)]) * dim, dim,
        coords.begin() + static_cast<std::ptrdiff_t>(p) * dim);
}

}  // namespace

kdTree::Children kdTree::children_of(std::int32_t slot) const noexcept {
  Children c;
  std::memcpy(&c, coords_of(slot) + dim_, sizeof c);
  return c;
}

void kdTree::set_children(std::int32_t slot, const Children& c) noexcept {
  std::memcpy(nodes_.data() + static_cast<std::size_t>(slot) * stride() + dim_, &c, sizeof c);
}

kdTree::kdTree(const Eigen::Ref<const StateMatrix>& states) {
  const Eigen::Index rows = states.rows();
  if (rows == 0) return;
  if (states.cols() == 0) throw std::invalid_argument("states must have at least one coordinate");
  if (rows > std::numeric_limits<std::int32_t>::max())
    throw std::length_error("a k-d tree holds at most 2^31 - 1 states");
  dim_ = static_cast<int>(states.cols());
  count_ = laid_ = static_cast<int>(rows);

  std::vector<double> coords;
  std::vector<std::int32_t> left, right;
  with_dimension(dim_, [&](auto d) {
    constexpr int D = decltype(d)::value;
    if constexpr (D > 0) {
      build_records<D>(states, coords, index_of_laid_, left, right, root_);
    } else {
      build_indices(states, coords, index_of_laid_, left, right, root_);
    }
  });
  slot_of_laid_.resize(index_of_laid_.size());
  for (std::size_t p = 0; p < index_of_laid_.size(); ++p)
    slot_of_laid_[static_cast<std::size_t>(index_of_laid_[p])] = static_cast<std::int32_t>(p);
  nodes_.resize(static_cast<std::size_t>(rows) * stride());
  for (std::int32_t p = 0; p < count_; ++p) {
    std::copy_n(coords.begin() + static_cast<std::ptrdiff_t>(p) * dim_, dim_,
                nodes_.begin() + static_cast<std::ptrdiff_t>(p * stride()));
    set_children(p, {left[static_cast<std::size_t>(p)], right[static_cast<std::size_t>(p)]});
  }
}

std::int32_t kdTree::store_node(const Eigen::Ref<const State>& s) {
  if (count_ == 0) {
    if (s.size() == 0) throw std::invalid_argument("a state must have at least one coordinate");
    dim_ = static_cast<int>(s.size());
  } else if (s.size() != dim_) {
    throw BadStateSizeException();
  }
  if (count_ == std::numeric_limits<std::int32_t>::max())
    throw std::length_error("a k-d tree holds at most 2^31 - 1 states");
  const auto node = static_cast<std::int32_t>(count_);
  nodes_.insert(nodes_.end(), s.data(), s.data() + dim_);
  nodes_.push_back(0.0);
  set_children(node, Children{});
  ++count_;
  return node;
}

void kdTree::append_unlinked(const Eigen::Ref<const State>& s) {
  const std::int32_t node = store_node(s);
  if (first_unlinked_ < 0) first_unlinked_ = node;
}

void kdTree::link_pending() {
  if (first_unlinked_ < 0) return;
  // Appending states one by one sends each down from the root; the states that reach
  // a node, in their order, are split there by its value into those going left and
  // those going right, each group keeping its order, and the first state of a group
  // that finds the child missing becomes that child, the rest of the group going on
  // below it. So each node can split its whole group at once: a pass over the group
  // per level of the tree, reading the tree's nodes once. A state travels with its
  // coordinates, so that a pass reads memory in order.
  const std::size_t width = stride();  // coordinates, then the node's slot
  const auto first = static_cast<std::size_t>(first_unlinked_);
  const std::size_t n = static_cast<std::size_t>(count_) - first;
  first_unlinked_ = -1;
  if (n <= kTreeFewToLink) {
    for (std::size_t i = 0; i < n; ++i) link_one(static_cast<std::int32_t>(first + i));
    if (count_ - laid_ >= std::max(laid_, kTreeMinRelayout)) relayout();
    return;
  }
  std::vector<double> buffers[2];
  buffers[0].resize(n * width);
  buffers[1].resize(n * width);
  for (std::size_t i = 0; i < n; ++i) {
    const auto slot = static_cast<std::int32_t>(first + i);  // appended: slot = index
    double* rec = buffers[0].data() + i * width;
    std::copy_n(coords_of(slot), dim_, rec);
    std::memcpy(rec + dim_, &slot, sizeof slot);
  }
  const auto slot_in = [&](const double* rec) {
    std::int32_t slot;
    std::memcpy(&slot, rec + dim_, sizeof slot);
    return slot;
  };
  struct Group {
    std::int32_t node;  // every state of the group descends through this node
    int axis;
    std::size_t begin, end;
    int buffer;
  };
  std::vector<Group> groups;
  std::size_t begin = 0;
  if (root_ < 0) {
    root_ = slot_in(buffers[0].data());
    begin = 1;
  }
  if (begin < n) groups.push_back({root_, 0, begin, n, 0});
  while (!groups.empty()) {
    const Group g = groups.back();
    groups.pop_back();
    const double* from = buffers[g.buffer].data();
    double* to = buffers[g.buffer ^ 1].data();
    const double split = coords_of(g.node)[g.axis];
    std::size_t lefts = 0;
    for (std::size_t i = g.begin; i < g.end; ++i) lefts += split > from[i * width + g.axis];
    std::size_t l = g.begin, r = g.begin + lefts;
    for (std::size_t i = g.begin; i < g.end; ++i) {
      const double* rec = from + i * width;
      std::size_t& at = split > rec[g.axis] ? l : r;
      std::copy_n(rec, width, to + at * width);
      ++at;
    }
    Children c = children_of(g.node);
    const int next_axis = g.axis + 1 == dim_ ? 0 : g.axis + 1;
    const std::size_t mid = g.begin + lefts;
    for (int side = 0; side < 2; ++side) {
      std::size_t b = side == 0 ? g.begin : mid;
      const std::size_t e = side == 0 ? mid : g.end;
      if (b == e) continue;
      std::int32_t& child = side == 0 ? c.left : c.right;
      if (child < 0) child = slot_in(to + b++ * width);
      if (b < e) groups.push_back({child, next_axis, b, e, g.buffer ^ 1});
    }
    set_children(g.node, c);
  }
  buffers[0] = {};  // free before a relayout needs memory of its own
  buffers[1] = {};
  if (count_ - laid_ >= std::max(laid_, kTreeMinRelayout)) relayout();
}

void kdTree::link_one(std::int32_t node) {
  if (root_ < 0) {
    root_ = node;
    return;
  }
  // Plain descent: strictly smaller values go left; greater, equal or unordered right.
  const double* s = coords_of(node);
  std::int32_t cur = root_;
  int axis = 0;  // depth mod dim_, advanced without a division per level
  for (;;) {
    Children c = children_of(cur);
    const bool left = coords_of(cur)[axis] > s[axis];
    std::int32_t& next = left ? c.left : c.right;
    if (next < 0) {
      next = node;
      set_children(cur, c);
      return;
    }
    cur = next;
    if (++axis == dim_) axis = 0;
  }
}

void kdTree::append_state(const Eigen::Ref<const State>& s) {
  link_pending();
  link_one(store_node(s));
  if (count_ - laid_ >= std::max(laid_, kTreeMinRelayout)) relayout();
}

void kdTree::relayout() {
  const auto n = static_cast<std::size_t>(count_);
  const std::size_t width = stride();
  std::vector<double> nodes;
  nodes.reserve(std::max(nodes_.capacity(), n * width));
  nodes.resize(n * width);
  std::vector<std::int32_t> index_of_slot(n);
  // Pre-order by an explicit stack (right pushed before left), numbering each node as
  // it is taken; a child's link is set once the child has its number.
  struct Pending {
    std::int32_t old_slot;
    std::int32_t parent;  // new slot of the parent, -1 for the root
    bool right;
  };
  std::vector<Pending> stack{{root_, -1, false}};
  std::int32_t next = 0;
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    const std::int32_t slot = next++;
    const double* from = coords_of(p.old_slot);
    double* to = nodes.data() + static_cast<std::size_t>(slot) * width;
    std::copy_n(from, dim_, to);
    const Children none;
    std::memcpy(to + dim_, &none, sizeof none);
    if (p.parent >= 0) {
      double* parent = nodes.data() + static_cast<std::size_t>(p.parent) * width;
      Children c;
      std::memcpy(&c, parent + dim_, sizeof c);
      (p.right ? c.right : c.left) = slot;
      std::memcpy(parent + dim_, &c, sizeof c);
    }
    index_of_slot[static_cast<std::size_t>(slot)] = static_cast<std::int32_t>(index_of(p.old_slot));
    const Children c = children_of(p.old_slot);
    if (c.right >= 0) stack.push_back({c.right, slot, true});
    if (c.left >= 0) stack.push_back({c.left, slot, false});
  }
  std::vector<std::int32_t> slot_of_index(n);
  for (std::size_t s = 0; s < n; ++s)
    slot_of_index[static_cast<std::size_t>(index_of_slot[s])] = static_cast<std::int32_t>(s);
  nodes_.swap(nodes);
  index_of_laid_.swap(index_of_slot);
  slot_of_laid_.swap(slot_of_index);
  laid_ = count_;
  root_ = 0;
}

StateMatrix kdTree::at_depth(int depth) const {
  if (first_unlinked_ >= 0) throw std::logic_error("k-d tree listed with states not linked");
  if (count_ == 0) return StateMatrix(0, 0);
  std::vector<std::int32_t> found;
  if (depth >= 0) {
    std::vector<std::pair<std::int32_t, int>> stack{{root_, 0}};
    while (!stack.empty()) {
      const auto [node, d] = stack.back();
      stack.pop_back();
      if (d == depth) {
        found.push_back(node);
        continue;
      }
      // Right first onto the stack so that the left subtree is collected first.
      const Children c = children_of(node);
      if (c.right >= 0) stack.emplace_back(c.right, d + 1);
      if (c.left >= 0) stack.emplace_back(c.left, d + 1);
    }
  }
  StateMatrix out(static_cast<Eigen::Index>(found.size()), dim_);
  for (std::size_t i = 0; i < found.size(); ++i)
    for (int j = 0; j < dim_; ++j) out(static_cast<Eigen::Index>(i), j) = coords_of(found[i])[j];
  return out;
}

void kdTree::preorder_indices(std::vector<int>& out) const {
  if (first_unlinked_ >= 0) throw std::logic_error("k-d tree listed with states not linked");
  out.clear();
  if (count_ == 0) return;
  out.reserve(static_cast<std::size_t>(count_));
  std::vector<std::int32_t> stack{root_};
  while (!stack.empty()) {
    const std::int32_t node = stack.back();
    stack.pop_back();
    out.push_back(index_of(node));
    const Children c = children_of(node);
    if (c.right >= 0) stack.push_back(c.right);
    if (c.left >= 0) stack.push_back(c.left);
  }
}

void kdTree::check_query(const Eigen::Ref<const State>& q) const {
  if (first_unlinked_ >= 0) throw std::logic_error("k-d tree queried with states not linked");
  if (count_ == 0) throw EmptyTreeException();
  if (q.size() != dim_) throw BadStateSizeException();
}

std::int32_t kdTree::nearest_slot(const Eigen::Ref<const State>& q) const {
  check_query(q);
  QueryScratch& scratch = scratch_for(dim_);
  double best_distance = kLargest;
  std::int32_t best_node = -1;
  walk(
      nodes_.data(), dim_, root_, q.data(), scratch, [&]() { return best_distance; },
      [&](double d, std::int32_t slot) {
        best_distance = d;
        best_node = slot;
      });
  return best_node;
}

int kdTree::nearest_index(const Eigen::Ref<const State>& q) const {
  const std::int32_t slot = nearest_slot(q);
  return slot < 0 ? -1 : index_of(slot);
}

const std::int32_t* kdTree::k_nearest_slots(const Eigen::Ref<const State>& q, int k,
                                            int& found) const {
  check_query(q);
  found = 0;
  const int slots = k < count_ ? k : count_;
  if (slots <= 0) return nullptr;
  QueryScratch& scratch = scratch_for(dim_);

  // Admission keeps the slots sorted by distance, equal distances in admission order,
  // and drops the last slot when a nearer state arrives. For many slots the same list
  // is kept as a max-heap on (distance, admission order): the entry a sorted list would
  // drop is exactly the heap's top, and sorting the heap at the end gives the list.
  auto& dist = scratch.slot_distances;
  auto& nodes = scratch.slot_nodes;
  if (nodes.size() < static_cast<std::size_t>(slots)) nodes.resize(static_cast<std::size_t>(slots));
  if (slots > kTreeSortedListLimit) {
    auto& heap = scratch.heap;
    heap.clear();
    int filled = 0;
    std::int64_t admitted = 0;
    walk(
        nodes_.data(), dim_, root_, q.data(), scratch,
        [&]() { return filled < slots ? kLargest : heap.front().distance; },
        [&](double d, std::int32_t slot) {
          if (filled == slots) {
            std::pop_heap(heap.begin(), heap.end());
            heap.pop_back();
          } else {
            ++filled;
          }
          heap.push_back({d, admitted++, slot});
          std::push_heap(heap.begin(), heap.end());
        });
    std::sort_heap(heap.begin(), heap.end());
    for (const auto& e : heap) nodes[static_cast<std::size_t>(found++)] = e.node;
    return nodes.data();
  }
  dist.assign(static_cast<std::size_t>(slots), kLargest);
  int filled = 0;
  walk(
      nodes_.data(), dim_, root_, q.data(), scratch,
      [&]() { return dist[static_cast<std::size_t>(slots - 1)]; },
      [&](double d, std::int32_t slot) {
        // One backward pass drops the last slot (d is below it) and moves every strictly
        // farther entry up by one; d lands behind the entries at an equal distance.
        double* dd = dist.data();
        std::int32_t* nn = nodes.data();
        int j = slots - 1;
        while (j > 0 && dd[j - 1] > d) {
          dd[j] = dd[j - 1];
          nn[j] = nn[j - 1];
          --j;
        }
        dd[j] = d;
        nn[j] = slot;
        if (filled < slots) ++filled;
      });
  found = filled;
  return nodes.data();
}

void kdTree::k_nearest_indices(const Eigen::Ref<const State>& q, int k,
                               std::vector<int>& out) const {
  int found = 0;
  const std::int32_t* slots = k_nearest_slots(q, k, found);
  out.resize(static_cast<std::size_t>(found));
  for (int i = 0; i < found; ++i) out[static_cast<std::size_t>(i)] = index_of(slots[i]);
}

State kdTree::nearest_neighbor(const Eigen::Ref<const State>& q) const {
  const std::int32_t slot = nearest_slot(q);
  if (slot < 0)
    throw std::invalid_argument(
        "no stored state lies at a finite squared distance from the query "
        "(NaN or infinite coordinates)");
  return Eigen::Map<const State>(coords_of(slot), dim_);
}

StateMatrix kdTree::k_nearest_neighbors(const Eigen::Ref<const State>& q, int k) const {
  int found = 0;
  const std::int32_t* slots = k_nearest_slots(q, k, found);
  // Column by column, the order the matrix is stored in.
  StateMatrix out(static_cast<Eigen::Index>(found), dim_);
  double* to = out.data();
  for (int j = 0; j < dim_; ++j)
    for (int i = 0; i < found; ++i) *to++ = coords_of(slots[i])[j];
  return out;
}

}  // namespace brimquell
