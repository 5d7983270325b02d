// kdTree: exact nearest and k-nearest neighbour search by squared Euclidean distance
// over states of one fixed dimension.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "core/errors.hpp"
#include "core/spatial/state.hpp"

namespace brimquell {

struct kdTreeIO;  // exact export and restore of a tree's structure (kd_tree_io.hpp)

// A binary tree whose node at depth d splits on coordinate d mod state_dim. Built once
// by a balanced median construction, then grown by plain descent (equal coordinates go
// right), never rebalanced. Nodes live in one flat array of records linked by slot
// numbers, so no walk and no destruction recurses, however deep an unbalanced chain of
// appends grows.
class kdTree {
 public:
  kdTree() = default;

  // Holds every row of `states`. A matrix with no rows gives an empty tree whose
  // dimension the first appended state fixes. Throws std::invalid_argument for rows
  // with no coordinates.
  explicit kdTree(const Eigen::Ref<const StateMatrix>& states);

  // Adds a copy of `s`. The first state of an empty tree fixes the dimension (it must
  // have at least one coordinate, else std::invalid_argument); later states of another
  // length throw BadStateSizeException and change nothing.
  void append_state(const Eigen::Ref<const State>& s);

  // append_state without the descent: the state is stored (state_at sees it) but not
  // yet linked into the tree. Until link_pending() runs, the tree must not be queried,
  // listed or exported, nor appended to with append_state (which links first). Its
  // owner uses this to link many states at once, which reads the tree once instead of
  // once per state. Same checks and throws as append_state.
  void append_unlinked(const Eigen::Ref<const State>& s);
  // Links every state stored by append_unlinked, exactly as appending them one by one in
  // their order would have.
  void link_pending();

  bool empty() const noexcept { return count_ == 0; }
  int state_dim() const noexcept { return dim_; }
  // Number of stored states (0 for an empty tree); duplicates count separately. Every
  // node is reachable from the root and each insertion adds exactly one node, so this
  // equals the sum of the level sizes without walking the tree.
  int count_states() const noexcept { return count_; }

  // The states at `depth` (root = 0) from left to right, one per row. An empty tree
  // gives 0 x 0; a depth with no node (negative, or below the leaves) 0 x state_dim.
  StateMatrix at_depth(int depth) const;

  // Copy of the stored state nearest to q; among equally near states the first one
  // met by the search walk. Throws EmptyTreeException (checked first),
  // BadStateSizeException, or std::invalid_argument when no stored state lies at a
  // squared distance below the largest finite double (NaN or infinite coordinates).
  State nearest_neighbor(const Eigen::Ref<const State>& q) const;

  // The min(k, count) nearest stored states, nearest first, equal distances in walk
  // order. States at a squared distance not below the largest finite double are left
  // out, so fewer rows can come back; k <= 0 gives 0 x state_dim. Throws as above.
  StateMatrix k_nearest_neighbors(const Eigen::Ref<const State>& q, int k) const;

  // Index-based forms of the two queries, for callers that keep data per stored
  // state. Indices count insertions from 0. nearest_index gives -1 when no state is
  // admitted; k_nearest_indices replaces the contents of `out`. Same throws.
  int nearest_index(const Eigen::Ref<const State>& q) const;
  void k_nearest_indices(const Eigen::Ref<const State>& q, int k, std::vector<int>& out) const;

  // The insertion indices of all stored states in depth-first pre-order (left subtree
  // before right), which keeps every subtree together: states near in this order are
  // mostly near in space. Replaces the contents of `out`.
  void preorder_indices(std::vector<int>& out) const;

  // The stored state with insertion index `index` (0 <= index < count_states()).
  Eigen::Map<const State> state_at(int index) const {
    return Eigen::Map<const State>(coords_of(slot_of(index)), dim_);
  }

 private:
  friend struct kdTreeIO;

  // Child links of a node, stored in the last double-sized word of its record.
  struct Children {
    std::int32_t left = -1;
    std::int32_t right = -1;
  };
  static_assert(sizeof(Children) == sizeof(double), "a node record packs its links in a word");

  void check_query(const Eigen::Ref<const State>& q) const;
  // The queries by storage slot. nearest_slot gives -1 when no state is admitted;
  // k_nearest_slots sets `found` and returns the found slots, nearest first, in
  // per-thread memory that the next query on this thread overwrites. Both check q first.
  std::int32_t nearest_slot(const Eigen::Ref<const State>& q) const;
  const std::int32_t* k_nearest_slots(const Eigen::Ref<const State>& q, int k, int& found) const;
  std::size_t stride() const noexcept { return static_cast<std::size_t>(dim_) + 1; }
  const double* coords_of(std::int32_t slot) const noexcept {
    return nodes_.data() + static_cast<std::size_t>(slot) * stride();
  }
  Children children_of(std::int32_t slot) const noexcept;
  void set_children(std::int32_t slot, const Children& c) noexcept;
  // Storage slot of insertion index `index`, and back. The first `laid_` insertions are
  // stored in a permuted order: the order the median construction leaves the rows of
  // the build matrix (each subtree in one contiguous block), or, after relayout(), the
  // order the walk visits the nodes. Later insertions are stored in insertion order
  // after them.
  std::int32_t slot_of(int index) const noexcept {
    return index < laid_ ? slot_of_laid_[static_cast<std::size_t>(index)] : index;
  }
  int index_of(std::int32_t slot) const noexcept {
    return slot < laid_ ? index_of_laid_[static_cast<std::size_t>(slot)] : slot;
  }
  // Stores every node again, in depth-first pre-order (left before right), so that a
  // walk, which follows that order apart from its choice of side, reads memory mostly
  // forwards and the upper levels share few cache lines. The tree itself (its links,
  // as insertion indices) and every result stay as they were. Called from append_state
  // whenever the appended part has grown as large as the laid-out part, so the
  // copying costs amortised O(1) per append.
  void relayout();
  // Stores s as a node without links; the checks of append_state.
  std::int32_t store_node(const Eigen::Ref<const State>& s);
  // Links a stored node by descent from the root (or makes it the root).
  void link_one(std::int32_t node);

  int dim_ = 0;
  int count_ = 0;
  int laid_ = 0;             // number of insertions stored in a permuted order (see slot_of)
  int first_unlinked_ = -1;  // first insertion not yet linked (-1: all are linked)
  std::int32_t root_ = -1;
  // One record of dim_ + 1 doubles per node: its coordinates, then its child links, so
  // that a visit touches one short stretch of memory.
  std::vector<double> nodes_;
  std::vector<std::int32_t> slot_of_laid_;   // insertion index -> slot, first laid_ ones
  std::vector<std::int32_t> index_of_laid_;  // slot -> insertion index, first laid_ slots
};

}  // namespace brimquell
