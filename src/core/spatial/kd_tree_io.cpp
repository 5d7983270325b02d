#include "core/spatial/kd_tree_io.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace brimquell {

kdTreeLinks kdTreeIO::export_links(const kdTree& tree) {
  kdTreeLinks out;
  if (tree.count_ == 0) return out;
  // Nodes are exported by insertion index, whatever order the tree stores them in.
  const auto n = static_cast<std::size_t>(tree.count_);
  out.dim = tree.dim_;
  out.coords.reserve(n * static_cast<std::size_t>(tree.dim_));
  out.left.reserve(n);
  out.right.reserve(n);
  for (int i = 0; i < tree.count_; ++i) {
    const std::int32_t slot = tree.slot_of(i);
    const double* c = tree.coords_of(slot);
    out.coords.insert(out.coords.end(), c, c + tree.dim_);
    const kdTree::Children links = tree.children_of(slot);
    out.left.push_back(links.left < 0 ? -1 : tree.index_of(links.left));
    out.right.push_back(links.right < 0 ? -1 : tree.index_of(links.right));
  }
  out.root = tree.index_of(tree.root_);
  return out;
}

kdTree kdTreeIO::restore_links(const kdTreeLinks& links) {
  const std::size_t n = links.left.size();
  kdTree tree;
  if (n == 0) {
    if (links.root != -1 || !links.right.empty() || !links.coords.empty())
      throw std::invalid_argument("k-d tree record: an empty tree has no root and no states");
    return tree;
  }
  if (links.dim < 1) throw std::invalid_argument("k-d tree record: dim must be at least 1");
  if (links.right.size() != n || links.coords.size() != n * static_cast<std::size_t>(links.dim))
    throw std::invalid_argument("k-d tree record: array lengths do not match");
  if (n > static_cast<std::size_t>(INT32_MAX))
    throw std::invalid_argument("k-d tree record: too many states");
  if (links.root < 0 || static_cast<std::size_t>(links.root) >= n)
    throw std::invalid_argument("k-d tree record: root out of range");

  // Every node must be reached exactly once from the root: then the links form one
  // tree, with no cycle and no shared child, and every walk of the tree ends.
  std::vector<char> seen(n, 0);
  std::vector<std::int32_t> stack{links.root};
  seen[static_cast<std::size_t>(links.root)] = 1;
  std::size_t reached = 1;
  while (!stack.empty()) {
    const std::int32_t node = stack.back();
    stack.pop_back();
    for (const std::int32_t child : {links.left[node], links.right[node]}) {
      if (child == -1) continue;
      if (child < 0 || static_cast<std::size_t>(child) >= n)
        throw std::invalid_argument("k-d tree record: child index out of range");
      if (seen[static_cast<std::size_t>(child)])
        throw std::invalid_argument("k-d tree record: a node is reached twice");
      seen[static_cast<std::size_t>(child)] = 1;
      ++reached;
      stack.push_back(child);
    }
  }
  if (reached != n) throw std::invalid_argument("k-d tree record: some nodes are unreachable");

  // Every state must lie on its side of each ancestor's split, as insertion and the
  // balanced build place them (axis = depth mod dim): in the left subtree at or below
  // the split value, in the right one at or above it. Queries prune by these planes,
  // so a tree that breaks them would answer wrongly. A NaN coordinate puts its state
  // at a NaN distance from every query, never returned, so it may lie on either side;
  // a NaN split sends every query right and never searches left, where only states
  // with NaN on that axis may lie. One walk, undoing each bound on the way back up.
  {
    const auto dim = static_cast<std::size_t>(links.dim);
    std::vector<double> at_most(dim, std::numeric_limits<double>::infinity());
    std::vector<double> at_least(dim, -std::numeric_limits<double>::infinity());
    std::vector<char> nan_only(dim, 0);
    struct Frame {
      std::int32_t node;
      std::size_t axis;
      int stage;  // 0: check the node, go left; 1: undo, go right; 2: undo, done
      double saved_bound;
      char saved_nan_only;
    };
    const auto coord = [&](std::int32_t node, std::size_t axis) {
      return links.coords[static_cast<std::size_t>(node) * dim + axis];
    };
    std::vector<Frame> walk{{links.root, 0, 0, 0.0, 0}};
    while (!walk.empty()) {
      Frame& f = walk.back();
      const std::size_t a = f.axis;
      const double split = coord(f.node, a);
      const std::size_t next_axis = a + 1 == dim ? 0 : a + 1;
      const auto node = static_cast<std::size_t>(f.node);
      if (f.stage == 0) {
        for (std::size_t i = 0; i < dim; ++i) {
          const double v = coord(f.node, i);
          if (!std::isnan(v) && (nan_only[i] || v > at_most[i] || v < at_least[i]))
            throw std::invalid_argument(
                "k-d tree record: a state lies on the wrong side of an ancestor's split");
        }
        f.stage = 1;
        f.saved_bound = at_most[a];
        f.saved_nan_only = nan_only[a];
        if (std::isnan(split))
          nan_only[a] = 1;
        else
          at_most[a] = split;  // at most the old bound: the node itself passed it
        if (links.left[node] != -1) walk.push_back({links.left[node], next_axis, 0, 0.0, 0});
        continue;
      }
      if (f.stage == 1) {
        at_most[a] = f.saved_bound;
        nan_only[a] = f.saved_nan_only;
        f.stage = 2;
        f.saved_bound = at_least[a];
        if (!std::isnan(split)) at_least[a] = split;
        if (links.right[node] != -1) walk.push_back({links.right[node], next_axis, 0, 0.0, 0});
        continue;
      }
      at_least[a] = f.saved_bound;
      walk.pop_back();
    }
  }

  tree.dim_ = links.dim;
  tree.count_ = static_cast<int>(n);
  tree.root_ = links.root;
  // Restored nodes are stored in insertion order.
  tree.nodes_.resize(n * tree.stride());
  for (std::size_t i = 0; i < n; ++i) {
    const auto slot = static_cast<std::int32_t>(i);
    std::copy_n(links.coords.begin() + static_cast<std::ptrdiff_t>(i * links.dim), links.dim,
                tree.nodes_.begin() + static_cast<std::ptrdiff_t>(i * tree.stride()));
    tree.set_children(slot, {links.left[i], links.right[i]});
  }
  return tree;
}

kdTree kdTreeIO::from_insertions(const double* states, std::size_t n, int dim) {
  kdTree tree;
  if (n == 0) return tree;
  // Appending the states one by one sends each down from the root, so the states that
  // reach a node are split there, in their order, into those going left (strictly
  // below its value) and the rest, the first of each side becoming that side's child
  // (kdTree::link_pending). Here every node is made that way from the group that
  // reaches it: the group's first state is the node, and the rest split into two
  // groups, each keeping its order. A group that starts at position b of the split
  // arrays is the subtree whose pre-order number is b (its node, then the left group,
  // then the right one), so each node goes straight to its slot in pre-order, with
  // its children's slots, and no relayout follows. The groups are lists of insertion
  // indices, split between two arrays, one of which ends as the slots' indices.
  const auto width = static_cast<std::size_t>(dim) + 1;
  tree.dim_ = dim;
  tree.count_ = static_cast<int>(n);
  tree.nodes_.resize(n * width);
  tree.slot_of_laid_.resize(n);
  tree.index_of_laid_.resize(n);
  std::vector<std::int32_t> other(n);
  std::vector<unsigned char> side(n);  // by position: whether the state there goes left
  for (std::size_t i = 0; i < n; ++i) tree.index_of_laid_[i] = static_cast<std::int32_t>(i);
  struct Group {
    std::size_t begin, end;
    int axis;
    int buffer;  // 0: index_of_laid_, 1: other
  };
  // For states of D coordinates (D = 0: dim); the usual widths get their own code.
  const auto split_all = [&](auto width_of_state) {
    constexpr int D = decltype(width_of_state)::value;
    const std::size_t k = D > 0 ? D : static_cast<std::size_t>(dim);
    // The node at slot `at`, of state `index`, with the given children.
    const auto make_node = [&](std::size_t at, std::int32_t index, const kdTree::Children& c) {
      double* node = tree.nodes_.data() + at * (k + 1);
      std::copy_n(states + static_cast<std::size_t>(index) * k, k, node);
      std::memcpy(node + k, &c, sizeof c);
      tree.index_of_laid_[at] = index;
      tree.slot_of_laid_[static_cast<std::size_t>(index)] = static_cast<std::int32_t>(at);
    };
    std::vector<Group> groups;
    groups.reserve(64);  // a stack as deep as the tree, which is rarely deeper
    groups.push_back({0, n, 0, 0});
    while (!groups.empty()) {
      const Group g = groups.back();
      groups.pop_back();
      // The group's positions are its own in both arrays, its first one included.
      const std::int32_t* from = g.buffer == 0 ? tree.index_of_laid_.data() : other.data();
      std::int32_t* to = g.buffer == 0 ? other.data() : tree.index_of_laid_.data();
      const std::int32_t first = from[g.begin];
      const auto axis = static_cast<std::size_t>(g.axis);
      const double split = states[static_cast<std::size_t>(first) * k + axis];
      const auto goes_left = [&](std::int32_t i) {
        return split > states[static_cast<std::size_t>(i) * k + axis];
      };
      // Each state's side, found once: the second pass only reads it back.
      std::size_t lefts = 0;
      for (std::size_t i = g.begin + 1; i < g.end; ++i) {
        const bool left = goes_left(from[i]);
        side[i] = left;
        lefts += left;
      }
      const std::size_t mid = g.begin + 1 + lefts;
      std::size_t l = g.begin + 1, r = mid;
      for (std::size_t i = g.begin + 1; i < g.end; ++i) {
        const bool left = side[i] != 0;
        to[left ? l : r] = from[i];
        l += left;
        r += !left;
      }
      kdTree::Children c;
      if (mid > g.begin + 1) c.left = static_cast<std::int32_t>(g.begin + 1);
      if (mid < g.end) c.right = static_cast<std::int32_t>(mid);
      make_node(g.begin, first, c);
      const int next_axis = g.axis + 1 == dim ? 0 : g.axis + 1;
      // A group of one is a leaf, made at once. Left last onto the stack, so that it is
      // split next: the walk goes through memory in order.
      if (g.end - mid == 1)
        make_node(mid, to[mid], kdTree::Children{});
      else if (mid < g.end)
        groups.push_back({mid, g.end, next_axis, g.buffer ^ 1});
      if (mid - g.begin == 2)
        make_node(g.begin + 1, to[g.begin + 1], kdTree::Children{});
      else if (mid > g.begin + 1)
        groups.push_back({g.begin + 1, mid, next_axis, g.buffer ^ 1});
    }
  };
  if (dim == 2)
    split_all(std::integral_constant<int, 2>());
  else if (dim == 3)
    split_all(std::integral_constant<int, 3>());
  else
    split_all(std::integral_constant<int, 0>());
  tree.laid_ = tree.count_;
  tree.root_ = 0;
  return tree;
}

}  // namespace brimquell
