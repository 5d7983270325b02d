/*
 * Stores a graph whose vertices are distinct states and answers lookups by value and by nearness.
 * Both ways of adding check sizes, gather neighbour numbers and coordinates in scratch buffers,
 * and hand them to one routine that writes the reverse edges, the vertex and the tree entry. An
 * ordered map leads from a state to its vertex number, and an array leads there from a tree entry,
 * so node queries of both kinds end in the same copying export. The scratch buffers are members,
 * so adds must not run concurrently on one roadmap.
 */
#include "roadmap/roadmap.hpp"

#include <cmath>
#include <stdexcept>

namespace brimquell {
namespace {

constexpr const char* kStateSizeMessage =
    "Given state does not have the same size as the Roadmap's state space";
constexpr const char* kNeighborSizeMessage =
    "Given neighbor state does not have the same size as the Roadmap's state space";

bool has_nan(const double* data, Eigen::Index n) noexcept {
  for (Eigen::Index i = 0; i < n; ++i)
    if (std::isnan(data[i])) return true;
  return false;
}

}  // namespace

int Roadmap::find(StateView state) const noexcept {
  // Under StateLess a NaN coordinate compares equal to anything; it must match nothing.
  if (has_nan(state.data, state.size)) return -1;
  const auto it = index_.find(state);
  return it == index_.end() ? -1 : it->second;
}

int Roadmap::checked_size(const Eigen::Ref<const State>& state, Eigen::Index rows,
                          Eigen::Index cols) {
  const int size = state_size_ < 0 ? static_cast<int>(state.size()) : state_size_;
  if (state.size() != size) throw BadStateSizeException(kStateSizeMessage);
  if (rows > 0 && cols != size) {
    // With the size still unknown, a state of length 2 and neighbours of width 3 fix it at 2 even
    // though the call fails.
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
  // Surplus costs are accepted and stored; too few would make link_and_store read past the end.
  if (costs.size() < rows)
    throw std::invalid_argument("costs has fewer entries than neighbors has rows");
  state_size_ = size;

  // Phase one: resolve every neighbour before touching anything.
  scratch_ids_.clear();
  scratch_rows_.clear();
  if (rows > 0) {
    scratch_rows_.resize(static_cast<std::size_t>(rows * neighbors.cols()));
    State row(neighbors.cols());
    for (Eigen::Index i = 0; i < rows; ++i) {
      row = neighbors.row(i).transpose();
      const int id = find(row);
      if (id < 0) throw MissingStateRoadmapException();
      scratch_ids_.push_back(id);
      // Keeps the coordinates as passed, which may differ from the stored ones where the ordering
      // treats both as equal, as with 0.0 and -0.0.
      for (Eigen::Index j = 0; j < neighbors.cols(); ++j)
        scratch_rows_[static_cast<std::size_t>(i * neighbors.cols() + j)] = row[j];
    }
  }
  // Phase two cannot fail short of running out of memory.
  link_and_store(state, scratch_ids_.data(), scratch_rows_.data(), rows, neighbors.cols(),
                 costs.data(), costs.size());
}

// Skips the lookup by value: the indices must be valid tree entries and costs must hold at least
// one value per index, since neither is checked here.
void Roadmap::add_node_from_tree(const Eigen::Ref<const State>& state,
                                 const std::vector<int>& tree_indices,
                                 const std::vector<double>& costs, Eigen::Index cols) {
  const auto rows = static_cast<Eigen::Index>(tree_indices.size());
  state_size_ = checked_size(state, rows, cols);
  scratch_ids_.clear();
  scratch_rows_.clear();
  for (const int t : tree_indices) {
    scratch_ids_.push_back(tree_vertex_[static_cast<std::size_t>(t)]);
    const auto s = tree_.state_at(t);
    scratch_rows_.insert(scratch_rows_.end(), s.data(), s.data() + cols);
  }
  link_and_store(state, scratch_ids_.data(), scratch_rows_.data(), rows, cols, costs.data(),
                 static_cast<Eigen::Index>(costs.size()));
}

void Roadmap::link_and_store(const Eigen::Ref<const State>& state, const std::int32_t* ids,
                             const double* flat_rows, Eigen::Index rows, Eigen::Index cols,
                             const double* costs, Eigen::Index n_costs) {
  int self = find(state);
  const bool is_new = self < 0;
  if (is_new) self = static_cast<int>(vertices_.size());
  const auto dim = static_cast<std::size_t>(state.size());

  // Reverse edges. Each neighbour's new lists are its old lists plus one row, so when a
  // neighbour is named on several rows only its last row counts: one reverse edge with
  // that row's cost.
  if (last_row_.size() < vertices_.size()) last_row_.resize(vertices_.size(), -1);
  // Later rows overwrite earlier ones: for ids 4, 7, 4 the entry of 4 ends at 2, so row 0 is
  // skipped below and vertex 4 gets one reverse edge with costs[2].
  for (Eigen::Index i = 0; i < rows; ++i) last_row_[ids[i]] = static_cast<std::int32_t>(i);
  for (Eigen::Index i = 0; i < rows; ++i) {
    const std::int32_t id = ids[i];
    if (last_row_[id] != i) continue;
    last_row_[id] = -1;
    Vertex& v = vertices_[id];
    const std::size_t r = v.neighbor_ids.size();
    // A vertex without neighbours may still hold another column count and surplus costs, so its
    // lists are set afresh rather than extended.
    if (r == 0) {
      v.neighbor_coords.assign(state.data(), state.data() + dim);
      v.neighbor_cols = state_size_;
      v.neighbor_ids.assign(1, self);
      v.costs.assign(1, costs[i]);
    } else {
      v.neighbor_coords.insert(v.neighbor_coords.end(), state.data(), state.data() + dim);
      v.neighbor_ids.push_back(self);
      // Costs may outnumber the rows: with 2 rows and 5 costs, resizing to 3 drops the surplus and
      // the new cost lands at index 2, beside its row.
      v.costs.resize(r + 1);
      v.costs[r] = costs[i];
    }
  }
  for (Eigen::Index i = 0; i < rows; ++i) last_row_[ids[i]] = -1;

  // Store the vertex itself, replacing the lists of a state stored before (a vertex
  // naming itself thus keeps exactly the lists passed).
  if (is_new) {
    vertices_.emplace_back();
    // The key keeps the coordinates first stored; a later add of an equal state renews only
    // v.state.
    index_.emplace(State(state), self);
    last_row_.push_back(-1);
  }
  // Looked up only after emplace_back, which can move the vertices and would leave an earlier
  // reference dangling.
  Vertex& v = vertices_[static_cast<std::size_t>(self)];
  v.state = state;
  v.neighbor_coords.assign(flat_rows, flat_rows + rows * cols);
  v.neighbor_cols = cols;
  v.neighbor_ids.assign(ids, ids + rows);
  v.costs.assign(costs, costs + n_costs);

  // Runs for repeated states too, so one vertex can own several tree entries; tree_vertex_ must
  // grow in step with the tree, as its position is the insertion index.
  tree_.append_state(state);
  tree_vertex_.push_back(self);
  ++n_states_;
}

RoadmapNode Roadmap::export_vertex(int id) const {
  const Vertex& v = vertices_[static_cast<std::size_t>(id)];
  RoadmapNode node;
  node.state = v.state;
  const auto rows = static_cast<Eigen::Index>(v.neighbor_ids.size());
  node.neighbors.resize(rows, v.neighbor_cols);
  for (Eigen::Index i = 0; i < rows; ++i)
    for (Eigen::Index j = 0; j < v.neighbor_cols; ++j)
      node.neighbors(i, j) = v.neighbor_coords[static_cast<std::size_t>(i * v.neighbor_cols + j)];
  node.costs =
      Eigen::Map<const Eigen::VectorXd>(v.costs.data(), static_cast<Eigen::Index>(v.costs.size()));
  return node;
}

RoadmapNode Roadmap::node_at(const Eigen::Ref<const State>& state) const {
  const int id = find(state);
  if (id < 0) throw MissingStateRoadmapException();
  return export_vertex(id);
}

std::vector<RoadmapNode> Roadmap::nodes() const {
  std::vector<RoadmapNode> out;
  out.reserve(index_.size());
  for (const auto& entry : index_) out.push_back(export_vertex(entry.second));
  return out;
}

StateMatrix Roadmap::states() const {
  if (state_size_ < 0) return StateMatrix(0, 0);
  // n_states_ counts repeats and so is never below the map's size: adding A, B, A gives three
  // rows, the last left zero.
  StateMatrix out = StateMatrix::Zero(n_states_, state_size_);
  Eigen::Index row = 0;
  for (const auto& entry : index_) out.row(row++) = entry.first.transpose();
  return out;
}

RoadmapNode Roadmap::node_nearest(const Eigen::Ref<const State>& state) const {
  const int t = tree_.nearest_index(state);
  // Must not fall through: -1 cast to std::size_t would index far outside tree_vertex_.
  if (t < 0) (void)tree_.nearest_neighbor(state);  // throws the tree's own error
  return export_vertex(tree_vertex_[static_cast<std::size_t>(t)]);
}

// A state added twice has two tree entries, so its vertex can appear twice in the result and use
// up two of the k places.
std::vector<RoadmapNode> Roadmap::k_nodes_nearest(const Eigen::Ref<const State>& state,
                                                  int k) const {
  std::vector<int> found;
  tree_.k_nearest_indices(state, k, found);
  std::vector<RoadmapNode> out;
  out.reserve(found.size());
  for (const int t : found) out.push_back(export_vertex(tree_vertex_[static_cast<std::size_t>(t)]));
  return out;
}

State Roadmap::state_nearest(const Eigen::Ref<const State>& state) const {
  return tree_.nearest_neighbor(state);
}

StateMatrix Roadmap::k_states_nearest(const Eigen::Ref<const State>& state, int k) const {
  return tree_.k_nearest_neighbors(state, k);
}

}  // namespace brimquell
