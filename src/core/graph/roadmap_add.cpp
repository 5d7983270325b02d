// Roadmap: adding a vertex with its edges, in two phases (resolve, then change).
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/graph/roadmap.hpp"
#include "core/graph/roadmap_detail.hpp"
#include "core/limits.hpp"

namespace brimquell {

using namespace roadmap_detail;

namespace {
constexpr const char* kStateSizeMessage =
    "Given state does not have the same size as the Roadmap's state space";
constexpr const char* kNeighborSizeMessage =
    "Given neighbor state does not have the same size as the Roadmap's state space";
}  // namespace

int Roadmap::checked_size(const Eigen::Ref<const State>& state, Eigen::Index rows,
                          Eigen::Index cols) {
  const int size = state_size_ < 0 ? static_cast<int>(state.size()) : state_size_;
  if (state.size() != size) throw BadStateSizeException(kStateSizeMessage);
  if (rows > 0 && cols != size) {
    state_size_ = size;
    throw BadStateSizeException(kNeighborSizeMessage);
  }
  // Unusable states are refused only once every size check has passed.
  if (state.size() == 0) throw std::invalid_argument("a state must have at least one coordinate");
  if (has_nan(state.data(), state.size())) throw std::invalid_argument("state contains NaN");
  return size;
}

void Roadmap::add_node(const Eigen::Ref<const State>& state,
                       const Eigen::Ref<const StateMatrix>& neighbors,
                       const Eigen::Ref<const Eigen::VectorXd>& costs) {
  const Eigen::Index rows = neighbors.rows();
  // The size checks come first, as for any add_node; the refusals of unusable input
  // that follow them change nothing, not even an unknown state_size.
  const int size = checked_size(state, rows, neighbors.cols());
  if (rows > 0 && neighbors.hasNaN()) throw std::invalid_argument("neighbors contain NaN");
  if (costs.size() < rows)
    throw std::invalid_argument("costs has fewer entries than neighbors has rows");
  state_size_ = size;

  // Phase one: resolve every neighbour before touching anything. Rows whose bits
  // differ from the stored key (-0.0 for 0.0) keep their own coordinates.
  scratch_ids_.clear();
  scratch_odd_.assign(static_cast<std::size_t>(rows), nullptr);
  scratch_rows_.resize(static_cast<std::size_t>(rows * neighbors.cols()));
  if (rows > 0) {
    const Eigen::Index cols = neighbors.cols();
    for (Eigen::Index i = 0; i < rows; ++i) {
      double* row = scratch_rows_.data() + i * cols;
      for (Eigen::Index j = 0; j < cols; ++j) row[j] = neighbors(i, j);
      const int id = find(StateView(row, cols));
      if (id < 0) throw MissingStateRoadmapException();
      scratch_ids_.push_back(id);
      if (!same_bits(row, key_of(id), cols)) scratch_odd_[static_cast<std::size_t>(i)] = row;
    }
  }
  // Phase two cannot fail short of running out of memory.
  link_and_store(state, scratch_ids_.data(), scratch_odd_.data(), rows, neighbors.cols(),
                 costs.data(), costs.size());
}

void Roadmap::add_node_from_tree(const Eigen::Ref<const State>& state,
                                 const std::vector<int>& tree_indices,
                                 const std::vector<double>& costs, Eigen::Index cols,
                                 const std::vector<int>* vertices, bool known_new,
                                 const double* reverse_costs) {
  const auto rows = static_cast<Eigen::Index>(tree_indices.size());
  state_size_ = checked_size(state, rows, cols);
  scratch_ids_.clear();
  scratch_odd_.assign(static_cast<std::size_t>(rows), nullptr);
  const bool no_state_added_twice =
      vertices_.size() == static_cast<std::size_t>(tree_.count_states());
  for (Eigen::Index i = 0; i < rows; ++i) {
    const int t = tree_indices[static_cast<std::size_t>(i)];
    const std::int32_t id = vertices != nullptr ? (*vertices)[static_cast<std::size_t>(i)]
                                                : tree_vertex_[static_cast<std::size_t>(t)];
    scratch_ids_.push_back(id);
    // Only a state added again can differ in its bits from its vertex's key.
    // Until a state is added again, every vertex's key is the one entry naming it.
    if (no_state_added_twice) continue;
    const std::int32_t key = vertices_[static_cast<std::size_t>(id)].key_entry;
    if (key != t) {
      const double* coords = tree_.state_at(t).data();
      if (!same_bits(coords, tree_.state_at(key).data(), cols))
        scratch_odd_[static_cast<std::size_t>(i)] = coords;
    }
  }
  link_and_store(state, scratch_ids_.data(), scratch_odd_.data(), rows, cols, costs.data(),
                 static_cast<Eigen::Index>(costs.size()), known_new, reverse_costs);
}

void Roadmap::link_and_store(const Eigen::Ref<const State>& state, const std::int32_t* ids,
                             const double* const* odd, Eigen::Index rows, Eigen::Index cols,
                             const double* costs, Eigen::Index n_costs, bool known_new,
                             const double* reverse_costs) {
  // A change may not race with anything, searches included, so no atomic is needed.
  if (search_graph_) search_graph_.reset();
  // A vertex known to be new is not looked up; during a bulk build it is not indexed
  // either until a lookup needs the index (see index_upto).
  if (!known_new) index_upto(vertices_.size());
  int self = known_new ? -1 : find(StateView(state.data(), state.size()));
  const bool is_new = self < 0;
  if (is_new) self = static_cast<int>(vertices_.size());
  // Replacing a vertex's lists drops what was appended to them, so whatever is held
  // back is appended first. New vertices only append.
  if (!is_new) apply_reverse_edges();
  const bool hold_back = defer_reverse_edges_ && is_new;
  // The held-back rows are appended in bulk before they would outgrow a buffer of
  // about as many rows as there are vertices: a pass then visits the records and
  // lists in the order they lie in memory, once per ten or so new states at k = 10.
  if (hold_back && pending_.size() + static_cast<std::size_t>(rows) > pending_limit_) {
    apply_reverse_edges();
    pending_limit_ = std::max<std::size_t>(kMinPendingEdges, vertices_.size());
    pending_.reserve(pending_limit_);
  }
  const int entry = tree_.count_states();
  // The rows naming this vertex carry `state` as passed; when it is stored again with
  // other bits than its key, those rows keep their own copy.
  const bool state_is_odd = !is_new && !same_bits(state.data(), key_of(self), state.size());
  {
    std::int32_t unused = 0;  // refuses lists too long for the store before any change
    AdjacencyStore::class_of(std::max<Eigen::Index>(rows, n_costs), &unused);
  }

  // The neighbours' lists lie anywhere in the store: ask for all of their next slots
  // before writing any, so that the misses overlap instead of queueing.
  for (Eigen::Index i = 0; i < rows && !hold_back; ++i) {
    const VertexRecord& v = vertices_[static_cast<std::size_t>(ids[i])];
    if (v.block.chunk >= 0 && v.rows < v.capacity) {
      prefetch(store_.ids(v.block) + v.rows);
      prefetch(store_.costs(v.block) + v.rows);
    }
  }

  // Reverse edges. Each neighbour's new lists are its old lists plus one row, so when a
  // neighbour is named on several rows only its last row counts: one reverse edge with
  // that row's cost (or its reverse cost). The costs past the rows (given to a vertex that then had
  // no rows) are dropped by the first reverse edge, as resizing the costs to the rows plus one
  // would.
  const bool marks = rows > kScanRows;
  if (marks) {
    if (last_row_.size() < vertices_.size()) last_row_.resize(vertices_.size(), -1);
    for (Eigen::Index i = 0; i < rows; ++i)
      last_row_[static_cast<std::size_t>(ids[i])] = static_cast<std::int32_t>(i);
  }
  for (Eigen::Index i = 0; i < rows; ++i) {
    const std::int32_t id = ids[i];
    if (marks) {
      if (last_row_[static_cast<std::size_t>(id)] != i) continue;
    } else {
      bool later = false;
      for (Eigen::Index j = i + 1; j < rows; ++j) later |= ids[j] == id;
      if (later) continue;
    }
    const double back = reverse_costs != nullptr ? reverse_costs[i] : costs[i];
    if (hold_back) {
      pending_.push_back(PendingEdge{id, self, back});
      continue;
    }
    VertexRecord& v = vertices_[static_cast<std::size_t>(id)];
    const std::int32_t r = add_rows(v, 1);
    store_.ids(v.block)[r] = self;
    store_.costs(v.block)[r] = back;
    if (state_is_odd) set_odd_row(id, r, state.data());
  }
  if (marks)
    for (Eigen::Index i = 0; i < rows; ++i) last_row_[static_cast<std::size_t>(ids[i])] = -1;

  // Store the vertex itself, replacing the lists of a state stored before (a vertex
  // naming itself thus keeps exactly the lists passed).
  if (defer_tree_links_)
    tree_.append_unlinked(state);
  else
    tree_.append_state(state);
  tree_vertex_.push_back(self);
  if (is_new) {
    VertexRecord rec;
    rec.key_entry = entry;
    vertices_.push_back(rec);
    if (!(known_new && defer_reverse_edges_)) index_upto(vertices_.size());
  }
  VertexRecord& v = vertices_[static_cast<std::size_t>(self)];
  clear_odd_rows(self, v);
  const std::int64_t need = std::max<Eigen::Index>(rows, n_costs);
  // Every edge is recorded at both ends, so a vertex that names a few neighbours is
  // likely to be named by about as many later: room for them from the start spares
  // the moves to ever larger blocks (long lists grow by moves as before).
  reserve_lists(v, rows <= kScanRows ? need + rows : need, 0);
  if (rows > 0) std::memcpy(store_.ids(v.block), ids, static_cast<std::size_t>(rows) * 4);
  if (n_costs > 0) std::memcpy(store_.costs(v.block), costs, static_cast<std::size_t>(n_costs) * 8);
  v.rows = static_cast<std::int32_t>(rows);
  v.n_costs = static_cast<std::int32_t>(n_costs);
  v.cols = cols;
  v.last_entry = entry;
  for (Eigen::Index i = 0; i < rows; ++i)
    if (odd[i] != nullptr) set_odd_row(self, static_cast<int>(i), odd[i]);
  ++n_states_;
}

}  // namespace brimquell
