// Roadmap: its vertices as RoadmapNode copies, in key order, and the nearest-state
// queries through the state tree.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/graph/roadmap.hpp"
#include "core/graph/roadmap_detail.hpp"
#include "core/limits.hpp"

namespace brimquell {

using namespace roadmap_detail;

// Copies one vertex out by number, so the result stays valid when the roadmap changes. `id` is not
// checked here: callers pass numbers from find, ordered_vertices or tree_vertex_. The state comes
// from the vertex's last tree entry, which may differ from its key in the sign of a zero.
RoadmapNode Roadmap::export_vertex(int id) const {
  const VertexRecord& v = vertices_[static_cast<std::size_t>(id)];
  RoadmapNode node;
  node.state = tree_.state_at(v.last_entry);
  // With no rows the matrix is still 0 x cols, so the recorded column count survives.
  node.neighbors.resize(v.rows, v.cols);
  for (Eigen::Index i = 0; i < v.rows; ++i) {
    const double* row = row_coords(id, static_cast<int>(i));
    for (Eigen::Index j = 0; j < v.cols; ++j) node.neighbors(i, j) = row[j];
  }
  // Sized apart from the rows, since a vertex may hold more costs than rows. One without costs may
  // have no block in the store, hence the test before asking for its address.
  node.costs.resize(v.n_costs);
  if (v.n_costs > 0)
    std::memcpy(node.costs.data(), store_.costs(v.block), static_cast<std::size_t>(v.n_costs) * 8);
  return node;
}

std::vector<std::int32_t> Roadmap::ordered_vertices() const {
  // The keys are pairwise distinct under StateLess (the index merges equal states and
  // refuses NaN), so sorting them gives the one order an ordered map would hold.
  std::vector<std::int32_t> order(vertices_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i);
  const Eigen::Index n = state_size_;
  std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    return StateLess{}(StateView(key_of(a), n), StateView(key_of(b), n));
  });
  return order;
}

// find also gives -1 for a state of another length, so that ends in the same exception as an
// unknown state.
RoadmapNode Roadmap::node_at(const Eigen::Ref<const State>& state) const {
  const int id = find(state);
  if (id < 0) throw MissingStateRoadmapException();
  return export_vertex(id);
}

std::vector<RoadmapNode> Roadmap::nodes() const {
  std::vector<RoadmapNode> out;
  out.reserve(vertices_.size());
  for (const std::int32_t v : ordered_vertices()) out.push_back(export_vertex(v));
  return out;
}

StateMatrix Roadmap::states() const {
  if (state_size_ < 0) return StateMatrix(0, 0);
  // n_states_ exceeds the vertex count once a state has been added again; the surplus rows stay
  // zero. With n_states_ = 3 and two vertices, row 2 is all zeros.
  StateMatrix out = StateMatrix::Zero(n_states_, state_size_);
  Eigen::Index row = 0;
  for (const std::int32_t v : ordered_vertices())
    out.row(row++) = Eigen::Map<const State>(key_of(v), state_size_).transpose();
  return out;
}

RoadmapNode Roadmap::node_nearest(const Eigen::Ref<const State>& state) const {
  const int t = tree_.nearest_index(state);
  if (t < 0) (void)tree_.nearest_neighbor(state);  // throws the tree's own error
  // Tree entries and vertices are numbered separately, so the index found must go through
  // tree_vertex_.
  return export_vertex(tree_vertex_[static_cast<std::size_t>(t)]);
}

std::vector<RoadmapNode> Roadmap::k_nodes_nearest(const Eigen::Ref<const State>& state,
                                                  int k) const {
  std::vector<int> found;
  tree_.k_nearest_indices(state, k, found);
  std::vector<RoadmapNode> out;
  out.reserve(found.size());
  // Keeps the tree's order, and entries sharing a vertex would each give a copy of it.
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
