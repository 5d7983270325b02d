#include "kdtree/kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace brimquell {
namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Above this many slots the k-nearest list is kept as a heap instead of a sorted array.
constexpr int kSortedListLimit = 32;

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

// One pending step of the depth-first search: visit `node` at `depth` if `plane` (the
// squared distance to the splitting plane that separates it from the query) is still
// below the admission bound when the step is taken. Near children carry -infinity.
struct SearchStep {
  std::int32_t node;
  std::int32_t depth;
  double plane;
};

// Schedules the children of the node of `step` (coordinates s): the near child (the
// side insertion sends q to: left only when q is strictly below the split value) is
// pushed last so that its whole subtree is searched first; the far child is entered
// only if its plane is still below the bound by then, or unconditionally when there is
// no near child.
inline void push_children(std::vector<SearchStep>& stack, const SearchStep& step, std::int32_t left,
                          std::int32_t right, const double* q, const double* s, int dim) {
  const int axis = step.depth % dim;
  const bool go_left = q[axis] < s[axis];
  const std::int32_t near = go_left ? left : right;
  const std::int32_t far = go_left ? right : left;
  if (far >= 0) {
    const double delta = q[axis] - s[axis];
    stack.push_back({far, step.depth + 1, near >= 0 ? delta * delta : kMinusInfinity});
  }
  if (near >= 0) stack.push_back({near, step.depth + 1, kMinusInfinity});
}

// Per-thread scratch so that queries allocate nothing once warmed up.
struct QueryScratch {
  std::vector<SearchStep> stack;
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

QueryScratch& scratch_for(int dim) {
  thread_local QueryScratch scratch;
  if (scratch.difference.size() != dim) scratch.difference.resize(dim);
  scratch.stack.clear();
  return scratch;
}

// Orders NaN before every number and is otherwise plain less-than, so sorting and
// selecting are well defined for any input. Placing NaN low keeps searches exact for
// the other states: a node whose split value is NaN then has only NaN values on its
// left, which no query admits, and the walk (which goes right at a NaN split) never
// needs to enter that side.
inline bool axis_less(double a, double b) noexcept {
  return a < b || (std::isnan(a) && !std::isnan(b));
}

}  // namespace

kdTree::kdTree(const Eigen::Ref<const StateMatrix>& states) {
  const Eigen::Index rows = states.rows();
  if (rows == 0) return;
  if (states.cols() == 0) throw std::invalid_argument("states must have at least one coordinate");
  dim_ = static_cast<int>(states.cols());
  count_ = static_cast<int>(rows);
  coords_.resize(static_cast<std::size_t>(rows) * dim_);
  for (Eigen::Index i = 0; i < rows; ++i)
    for (int j = 0; j < dim_; ++j) coords_[static_cast<std::size_t>(i) * dim_ + j] = states(i, j);
  children_.assign(static_cast<std::size_t>(rows), Children{});

  // Median construction without recursion. Selecting the median with nth_element puts
  // the same elements on each side as a full sort of the range would, up to the order
  // of values equal to the median, which a full (unstable) sort leaves open as well;
  // each side is then ordered again on its own axis.
  std::vector<std::int32_t> order(static_cast<std::size_t>(rows));
  for (Eigen::Index i = 0; i < rows; ++i) order[i] = static_cast<std::int32_t>(i);
  struct Range {
    std::int32_t begin, end, depth, parent;
    bool right;
  };
  std::vector<Range> pending{{0, static_cast<std::int32_t>(rows), 0, -1, false}};
  while (!pending.empty()) {
    const Range r = pending.back();
    pending.pop_back();
    const int axis = r.depth % dim_;
    const std::int32_t mid = r.begin + (r.end - r.begin) / 2;
    std::nth_element(order.begin() + r.begin, order.begin() + mid, order.begin() + r.end,
                     [&](std::int32_t a, std::int32_t b) {
                       return axis_less(coords_of(a)[axis], coords_of(b)[axis]);
                     });
    const std::int32_t node = order[mid];
    if (r.parent < 0) {
      root_ = node;
    } else if (r.right) {
      children_[r.parent].right = node;
    } else {
      children_[r.parent].left = node;
    }
    if (r.begin < mid) pending.push_back({r.begin, mid, r.depth + 1, node, false});
    if (mid + 1 < r.end) pending.push_back({mid + 1, r.end, r.depth + 1, node, true});
  }
}

void kdTree::append_state(const Eigen::Ref<const State>& s) {
  if (count_ == 0) {
    if (s.size() == 0) throw std::invalid_argument("a state must have at least one coordinate");
    dim_ = static_cast<int>(s.size());
  } else if (s.size() != dim_) {
    throw BadStateSizeException();
  }
  const auto node = static_cast<std::int32_t>(count_);
  coords_.insert(coords_.end(), s.data(), s.data() + dim_);
  children_.push_back(Children{});
  ++count_;
  if (root_ < 0) {
    root_ = node;
    return;
  }
  // Plain descent: strictly smaller values go left; greater, equal or unordered right.
  std::int32_t cur = root_;
  int axis = 0;  // depth mod dim_, advanced without a division per level
  for (;;) {
    std::int32_t& next =
        coords_of(cur)[axis] > s[axis] ? children_[cur].left : children_[cur].right;
    if (next < 0) {
      next = node;
      return;
    }
    cur = next;
    if (++axis == dim_) axis = 0;
  }
}

StateMatrix kdTree::at_depth(int depth) const {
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
      if (children_[node].right >= 0) stack.emplace_back(children_[node].right, d + 1);
      if (children_[node].left >= 0) stack.emplace_back(children_[node].left, d + 1);
    }
  }
  StateMatrix out(static_cast<Eigen::Index>(found.size()), dim_);
  for (std::size_t i = 0; i < found.size(); ++i)
    for (int j = 0; j < dim_; ++j) out(static_cast<Eigen::Index>(i), j) = coords_of(found[i])[j];
  return out;
}

void kdTree::check_query(const Eigen::Ref<const State>& q) const {
  if (count_ == 0) throw EmptyTreeException();
  if (q.size() != dim_) throw BadStateSizeException();
}

int kdTree::nearest_index(const Eigen::Ref<const State>& q) const {
  check_query(q);
  QueryScratch& scratch = scratch_for(dim_);
  const double* qd = q.data();
  double best_distance = kLargest;
  std::int32_t best_node = -1;
  auto& stack = scratch.stack;
  stack.push_back({root_, 0, kMinusInfinity});
  while (!stack.empty()) {
    const SearchStep step = stack.back();
    stack.pop_back();
    if (!(step.plane < best_distance)) continue;
    const double* s = coords_of(step.node);
    const double d = squared_distance(s, qd, dim_, scratch.difference);
    if (d < best_distance) {
      best_distance = d;
      best_node = step.node;
    }
    push_children(stack, step, children_[step.node].left, children_[step.node].right, qd, s, dim_);
  }
  return best_node;
}

void kdTree::k_nearest_indices(const Eigen::Ref<const State>& q, int k,
                               std::vector<int>& out) const {
  check_query(q);
  out.clear();
  const int slots = k < count_ ? k : count_;
  if (slots <= 0) return;
  QueryScratch& scratch = scratch_for(dim_);
  const double* qd = q.data();
  auto& stack = scratch.stack;

  // Admission keeps the slots sorted by distance, equal distances in admission order,
  // and drops the last slot when a nearer state arrives. For many slots the same list
  // is kept as a max-heap on (distance, admission order): the entry a sorted list would
  // drop is exactly the heap's top, and sorting the heap at the end gives the list.
  const bool use_heap = slots > kSortedListLimit;
  auto& dist = scratch.slot_distances;
  auto& nodes = scratch.slot_nodes;
  auto& heap = scratch.heap;
  int filled = 0;
  std::int64_t admitted = 0;
  if (use_heap) {
    heap.clear();
  } else {
    dist.assign(static_cast<std::size_t>(slots), kLargest);
    nodes.assign(static_cast<std::size_t>(slots), -1);
  }
  auto bound = [&]() {
    if (use_heap) return filled < slots ? kLargest : heap.front().distance;
    return dist[slots - 1];
  };

  stack.push_back({root_, 0, kMinusInfinity});
  while (!stack.empty()) {
    const SearchStep step = stack.back();
    stack.pop_back();
    if (!(step.plane < bound())) continue;
    const double* s = coords_of(step.node);
    const double d = squared_distance(s, qd, dim_, scratch.difference);
    if (d < bound()) {
      if (use_heap) {
        if (filled == slots) {
          std::pop_heap(heap.begin(), heap.end());
          heap.pop_back();
        } else {
          ++filled;
        }
        heap.push_back({d, admitted++, step.node});
        std::push_heap(heap.begin(), heap.end());
      } else {
        int i = 0;
        while (dist[i] <= d) ++i;  // first slot strictly farther; exists since d < last
        for (int j = slots - 1; j > i; --j) {
          dist[j] = dist[j - 1];
          nodes[j] = nodes[j - 1];
        }
        dist[i] = d;
        nodes[i] = step.node;
        if (filled < slots) ++filled;
      }
    }
    push_children(stack, step, children_[step.node].left, children_[step.node].right, qd, s, dim_);
  }

  if (use_heap) {
    std::sort_heap(heap.begin(), heap.end());
    for (const auto& e : heap) out.push_back(e.node);
  } else {
    for (int i = 0; i < filled; ++i) out.push_back(nodes[i]);
  }
}

State kdTree::nearest_neighbor(const Eigen::Ref<const State>& q) const {
  const int index = nearest_index(q);
  if (index < 0)
    throw std::invalid_argument(
        "no stored state lies at a finite squared distance from the query "
        "(NaN or infinite coordinates)");
  return state_at(index);
}

StateMatrix kdTree::k_nearest_neighbors(const Eigen::Ref<const State>& q, int k) const {
  std::vector<int> indices;
  k_nearest_indices(q, k, indices);
  StateMatrix out(static_cast<Eigen::Index>(indices.size()), dim_);
  for (std::size_t i = 0; i < indices.size(); ++i)
    out.row(static_cast<Eigen::Index>(i)) = state_at(indices[i]).transpose();
  return out;
}

}  // namespace brimquell
