/*
 * Converts a k-d tree to and from a flat record of packed coordinates, child links and a root, all
 * numbered by insertion index. Export translates the tree's internal slots into those indices.
 * Restore checks the record's sizes, ranges and links before it fills the tree, so a malformed
 * record throws and no partly built tree is returned.
 */
#include "kdtree/kd_tree_io.hpp"

#include <algorithm>
#include <stdexcept>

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
    // Child links hold slots, so they need the same translation as the nodes; a negative link
    // means no child and becomes -1 without a lookup.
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
  // The walk below indexes both link arrays by node, so their lengths must agree first.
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
      // Only -1 marks a missing child; other negative values are rejected as out of range.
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
  // Catches what the walk cannot see: with n = 3, a childless root 0 and nodes 1 and 2 linking to
  // each other, reached stays 1.
  if (reached != n) throw std::invalid_argument("k-d tree record: some nodes are unreachable");

  tree.dim_ = links.dim;
  tree.count_ = static_cast<int>(n);
  tree.root_ = links.root;
  // Restored nodes are stored in insertion order.
  tree.nodes_.resize(n * tree.stride());
  for (std::size_t i = 0; i < n; ++i) {
    const auto slot = static_cast<std::int32_t>(i);
    // The record packs dim values per state, while stored nodes start stride() elements apart, so
    // the two offsets differ.
    std::copy_n(links.coords.begin() + static_cast<std::ptrdiff_t>(i * links.dim), links.dim,
                tree.nodes_.begin() + static_cast<std::ptrdiff_t>(i * tree.stride()));
    // Slot i holds state i here, so the record's links and root serve as slots untranslated.
    tree.set_children(slot, {links.left[i], links.right[i]});
  }
  return tree;
}

}  // namespace brimquell
