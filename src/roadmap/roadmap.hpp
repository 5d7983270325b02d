// Roadmap: the planning graph. Vertices are states with their neighbour states and
// edge costs; every edge is recorded at both ends; a k-d tree indexes the states.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <exception>
#include <map>
#include <vector>

#include "kdtree/kd_tree.hpp"
#include "roadmap/state_less.hpp"

namespace brimquell {

// A vertex as handed out: copies of its state, neighbour states (one per row, in the
// order the edges were recorded) and the cost of each edge.
struct RoadmapNode {
  State state;
  StateMatrix neighbors;
  Eigen::VectorXd costs;
};

// A state that the roadmap does not hold.
class MissingStateRoadmapException : public std::exception {
 public:
  const char* what() const noexcept override { return "Given state is missing from the Roadmap"; }
};

class Roadmap {
 public:
  // A negative state_size lets the first add_node fix it.
  explicit Roadmap(int state_size = -1) noexcept : state_size_(state_size) {}

  int state_size() const noexcept { return state_size_; }
  // Number of successful add_node calls (a state added twice counts twice).
  int n_states() const noexcept { return n_states_; }

  // Adds or replaces the vertex of `state` with `neighbors` (stored states, one per row)
  // and `costs` (one per row, stored as passed), and appends `state` with the same cost
  // to each neighbour's lists (once per distinct neighbour, with the cost of its last
  // row). Checks everything before changing anything; only the adoption of state_size
  // by a roadmap that had none survives a failure. Throws BadStateSizeException for a
  // state or neighbour width other than state_size (checked first); then
  // std::invalid_argument for a state with no coordinates, NaN in `state` or
  // `neighbors`, or fewer costs than rows; MissingStateRoadmapException for a
  // neighbour row that is not stored.
  void add_node(const Eigen::Ref<const State>& state,
                const Eigen::Ref<const StateMatrix>& neighbors,
                const Eigen::Ref<const Eigen::VectorXd>& costs);

  // Copy of the vertex of `state`; MissingStateRoadmapException when not stored.
  RoadmapNode node_at(const Eigen::Ref<const State>& state) const;
  // Every vertex, in StateLess order of the states.
  std::vector<RoadmapNode> nodes() const;
  // n_states rows by state_size columns: the distinct states in StateLess order, then
  // zero rows for the states added more than once. 0 x 0 while the size is unknown.
  StateMatrix states() const;

  // Queries through the state tree; they throw as kdTree's nearest queries do.
  RoadmapNode node_nearest(const Eigen::Ref<const State>& state) const;
  std::vector<RoadmapNode> k_nodes_nearest(const Eigen::Ref<const State>& state, int k) const;
  State state_nearest(const Eigen::Ref<const State>& state) const;
  StateMatrix k_states_nearest(const Eigen::Ref<const State>& state, int k) const;

  // --- Index-based access for the shortest-path search and the roadmap builder. ---
  // Vertices are numbered in the order their states were first stored. Every
  // neighbour row of a vertex is a stored state, so it is kept with its vertex number.
  struct Vertex {
    State state;                          // as passed by the latest add_node of it
    std::vector<double> neighbor_coords;  // row-major, neighbor_ids.size() rows
    Eigen::Index neighbor_cols = 0;       // column count, as passed when there are no rows
    std::vector<std::int32_t> neighbor_ids;
    std::vector<double> costs;  // as passed; may be longer than the rows
  };
  int vertex_count() const noexcept { return static_cast<int>(vertices_.size()); }
  const Vertex& vertex(int id) const noexcept { return vertices_[static_cast<std::size_t>(id)]; }
  // Vertex number of `state`, or -1 when it is not stored (always for NaN).
  int find(StateView state) const noexcept;
  const kdTree& state_tree() const noexcept { return tree_; }
  // Vertex number of the state the tree stored at insertion index `tree_index`.
  int vertex_of_tree_entry(int tree_index) const noexcept {
    return tree_vertex_[static_cast<std::size_t>(tree_index)];
  }
  // add_node whose neighbour matrix has `cols` columns and one row per tree entry in
  // `tree_indices` (stored states by construction), with one cost each.
  void add_node_from_tree(const Eigen::Ref<const State>& state,
                          const std::vector<int>& tree_indices, const std::vector<double>& costs,
                          Eigen::Index cols);

 private:
  // The checks every add_node makes first: the state's length and the width of `rows`
  // neighbour rows of `cols` columns (BadStateSizeException, adopting an unknown
  // state_size as a failed add_node does), then a usable state (std::invalid_argument
  // for no coordinates or NaN). Returns the state_size the roadmap will have; adopting
  // it is the caller's.
  int checked_size(const Eigen::Ref<const State>& state, Eigen::Index rows, Eigen::Index cols);
  // Records the reverse edges, stores the vertex, appends to the tree. `rows` neighbour
  // rows of `cols` coordinates are in `flat_rows` (row-major) with vertex numbers `ids`.
  void link_and_store(const Eigen::Ref<const State>& state, const std::int32_t* ids,
                      const double* flat_rows, Eigen::Index rows, Eigen::Index cols,
                      const double* costs, Eigen::Index n_costs);
  RoadmapNode export_vertex(int id) const;

  std::map<State, std::int32_t, StateLess> index_;  // the ordered store, state -> vertex
  std::vector<Vertex> vertices_;
  std::vector<std::int32_t> tree_vertex_;  // tree insertion index -> vertex
  kdTree tree_;
  int state_size_;
  int n_states_ = 0;

  // Scratch reused across calls so that adding a vertex allocates only what it keeps.
  std::vector<std::int32_t> scratch_ids_;
  std::vector<double> scratch_rows_;
  std::vector<std::int32_t> last_row_;  // per vertex: last row naming it, or -1
};

}  // namespace brimquell
