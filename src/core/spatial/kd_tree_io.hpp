// Exact export and restore of a k-d tree: the stored states with the tree's links, so
// that a restored tree has the same structure and therefore answers every query, ties
// included, exactly as the original.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/spatial/kd_tree.hpp"

namespace brimquell {

// A tree as plain arrays. Nodes are numbered by insertion index; `left`/`right` give
// each node's children (-1 for none) and `root` the root (-1 for an empty tree).
struct kdTreeLinks {
  int dim = 0;                 // 0 for an empty tree
  std::vector<double> coords;  // dim coordinates per node, node by node
  std::vector<std::int32_t> left;
  std::vector<std::int32_t> right;
  std::int32_t root = -1;
};

struct kdTreeIO {
  static kdTreeLinks export_links(const kdTree& tree);
  // Rebuilds the tree described by `links`. Throws std::invalid_argument unless the
  // links form one binary tree over all nodes (every node reached once from the root,
  // children in range) with dim >= 1 coordinates per node whose states lie on their
  // side of every ancestor's split (see kd_tree_io.cpp), or describe an empty tree.
  static kdTree restore_links(const kdTreeLinks& links);
  // The tree that appending the n states at `states` (dim >= 1 coordinates each, one
  // state after another) one by one builds, without a descent per state, laid out in
  // pre-order as a relayout lays it out. For a roadmap's restore, whose tree holds its
  // vertices' states in their order.
  static kdTree from_insertions(const double* states, std::size_t n, int dim);
};

}  // namespace brimquell
