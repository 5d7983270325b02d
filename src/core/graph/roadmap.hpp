// Roadmap: the planning graph. Vertices are states with their neighbour states and
// edge costs; every edge is recorded at both ends; a k-d tree indexes the states.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "core/graph/state_less.hpp"
#include "core/spatial/kd_tree.hpp"
#include "core/spatial/state.hpp"

namespace brimquell {

// A vertex as handed out: copies of its state, neighbour states (one per row, in the
// order the edges were recorded) and the cost of each edge.
struct RoadmapNode {
  State state;
  StateMatrix neighbors;
  Eigen::VectorXd costs;
};

class RoadmapInternals;  // index-based access for the core's own planners (roadmap_internal.hpp)
struct SearchGraph;      // the adjacency laid out for searches (search_graph.hpp)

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

  // Vertex number of `state` (vertices are numbered in the order their states were
  // first stored), or -1 when it is not stored (always for NaN).
  int find(StateView state) const noexcept;
  // The tree of every added state, by insertion index (one entry per add_node).
  const kdTree& state_tree() const noexcept { return tree_; }

 private:
  friend class RoadmapInternals;

  // Where a vertex's lists live in the adjacency store: `capacity` slots of ids and
  // costs from `offset` in chunk `chunk` (-1: no block yet).
  struct Block {
    std::int32_t chunk = -1;
    std::int32_t offset = 0;
  };

  // One record per distinct state. The vertex's coordinates are not copied here: the
  // tree holds every added state, so the key (the state as first stored, which the
  // ordered listings show) and the latest state (which the vertex's node shows) are
  // tree entries.
  struct VertexRecord {
    Block block;
    std::int32_t capacity = 0;
    std::int32_t rows = 0;     // neighbour rows
    std::int32_t n_costs = 0;  // costs, as passed: at least `rows`
    std::int32_t key_entry = 0;
    std::int32_t last_entry = 0;
    // Set when some row's coordinates differ in their bits from the key of the vertex
    // it names (-0.0 against 0.0); those rows keep their own copy in odd_rows_.
    std::int32_t has_odd_rows = 0;
    Eigen::Index cols = 0;  // column count of the neighbour matrix, as passed with no rows
  };

  // The adjacency of all vertices: ids and costs in parallel arrays, in chunks that
  // never move, carved into blocks of a few size classes (each about 1.4 times the
  // one below). A list that outgrows its block moves to a block of a larger class, and
  // the old block waits in its class's free list for the next list of that size.
  class AdjacencyStore {
   public:
    static int class_of(std::int64_t n, std::int32_t* capacity);
    Block allocate(int size_class, std::int32_t capacity);
    // Starts a chunk of exactly `size` slots, which the allocations that follow fill
    // until it is full (for a restore, which knows the size of every list at once).
    void add_chunk(std::int32_t size);
    void release(Block b, int size_class) {
      free_[static_cast<std::size_t>(size_class)].push_back(b);
    }
    std::int32_t* ids(Block b) const noexcept {
      return chunks_[static_cast<std::size_t>(b.chunk)].ids.get() + b.offset;
    }
    double* costs(Block b) const noexcept {
      return chunks_[static_cast<std::size_t>(b.chunk)].costs.get() + b.offset;
    }

   private:
    struct Chunk {
      Chunk() = default;
      Chunk(Chunk&&) noexcept = default;
      Chunk& operator=(Chunk&&) noexcept = default;
      // Copies what is in use, so that a copied roadmap owns its own lists.
      Chunk(const Chunk& o)
          : ids(new std::int32_t[static_cast<std::size_t>(o.size)]),
            costs(new double[static_cast<std::size_t>(o.size)]),
            size(o.size),
            used(o.used) {
        std::copy(o.ids.get(), o.ids.get() + used, ids.get());
        std::copy(o.costs.get(), o.costs.get() + used, costs.get());
      }
      Chunk& operator=(const Chunk& o) {
        Chunk copy(o);
        return *this = std::move(copy);
      }
      std::unique_ptr<std::int32_t[]> ids;
      std::unique_ptr<double[]> costs;
      std::int32_t size = 0;
      std::int32_t used = 0;
    };
    std::vector<Chunk> chunks_;
    std::vector<std::vector<Block>> free_;
  };

  // The checks every add_node makes first: the state's length and the width of `rows`
  // neighbour rows of `cols` columns (BadStateSizeException, adopting an unknown
  // state_size as a failed add_node does), then a usable state (std::invalid_argument
  // for no coordinates or NaN). Returns the state_size the roadmap will have; adopting
  // it is the caller's.
  int checked_size(const Eigen::Ref<const State>& state, Eigen::Index rows, Eigen::Index cols);
  // add_node whose neighbour matrix has `cols` columns and one row per tree entry in
  // `tree_indices` (stored states by construction), with one cost each.
  // `vertices`, when given, holds the vertex of each tree entry (as vertex_of_tree_entry
  // would say), which spares looking them up.
  // `known_new` says that no stored state equals `state`, which spares the lookup.
  // `reverse_costs`, when given, holds one cost per row for the reverse edge that row
  // records in its neighbour's lists (a directed roadmap: the cost of the way back);
  // else the reverse edges carry the rows' own costs.
  void add_node_from_tree(const Eigen::Ref<const State>& state,
                          const std::vector<int>& tree_indices, const std::vector<double>& costs,
                          Eigen::Index cols, const std::vector<int>* vertices = nullptr,
                          bool known_new = false, const double* reverse_costs = nullptr);
  // Records the reverse edges, stores the vertex, appends to the tree. Row i names
  // vertex ids[i]; odd[i] points at its coordinates when their bits differ from that
  // vertex's key, else is null. The reverse edge of row i costs reverse_costs[i] when
  // given, else costs[i].
  void link_and_store(const Eigen::Ref<const State>& state, const std::int32_t* ids,
                      const double* const* odd, Eigen::Index rows, Eigen::Index cols,
                      const double* costs, Eigen::Index n_costs, bool known_new = false,
                      const double* reverse_costs = nullptr);
  // Makes room for `need` entries in the lists of `rec`, keeping the first `keep`.
  void reserve_lists(VertexRecord& rec, std::int64_t need, std::int32_t keep);
  // Appends `added` rows to the lists of `rec` (whose ids and costs the caller
  // writes) and returns the first of them. The costs past the rows go, as resizing the
  // costs to the rows would drop them.
  std::int32_t add_rows(VertexRecord& rec, std::int32_t added);
  void set_odd_row(int vertex, int row, const double* coords);
  void clear_odd_rows(int vertex, VertexRecord& rec);
  const double* key_of(int vertex) const noexcept {
    return tree_.state_at(vertices_[static_cast<std::size_t>(vertex)].key_entry).data();
  }
  // Coordinates of row `row` of vertex `vertex`'s neighbour list.
  const double* row_coords(int vertex, int row) const noexcept;
  // Hints to the processor that add_node_from_tree(state, ...) follows: the hash slot
  // of `state` and the records of `vertices`. Changes nothing.
  void prefetch_for_add(const Eigen::Ref<const State>& state,
                        const std::vector<int>& vertices) const noexcept;
  // Inserts vertices indexed_ .. count - 1, whose keys are in the tree, into the hash
  // index, growing it first when it would be more than half full.
  void index_upto(std::size_t count);
  // Inserts vertices indexed_ .. count - 1 into an index with room for them.
  void place_in_index(std::size_t count);
  // Appends the held-back reverse edges to their vertices' lists, each vertex's in the
  // order they were held back, which is the order they would have been appended in.
  void apply_reverse_edges();
  // Starts holding back the reverse edges of new vertices (defer_reverse_edges_).
  void begin_reverse_edge_deferral();
  // Applies them and ends the deferral, freeing its buffers.
  void end_reverse_edge_deferral();
  // Vertex numbers in StateLess order of their keys.
  std::vector<std::int32_t> ordered_vertices() const;
  RoadmapNode export_vertex(int id) const;

  // Exact lookup by state: open addressing over vertex numbers with a tag of the
  // state's hash beside each, at most half full. The hash treats -0.0 as 0.0, so that
  // it agrees with the equality of StateLess on states without NaN (the only ones
  // stored); a state with NaN equals no key and is never found.
  struct Slot {
    std::int32_t vertex = -1;
    std::uint32_t tag = 0;
  };
  std::vector<Slot> slots_;
  // Vertices below this are in the index. Only during a bulk build can it lag behind
  // the vertex count (see link_and_store).
  std::size_t indexed_ = 0;
  std::vector<VertexRecord> vertices_;
  AdjacencyStore store_;
  std::vector<std::int32_t> tree_vertex_;  // tree insertion index -> vertex
  kdTree tree_;
  std::unordered_map<std::uint64_t, std::size_t> odd_rows_;  // (vertex, row) -> offset
  std::vector<double> odd_coords_;
  int state_size_;
  int n_states_ = 0;
  // Made by the first search after a change and dropped by the next change; shared,
  // never modified, by copies of the roadmap. Read and replaced atomically.
  mutable std::shared_ptr<const SearchGraph> search_graph_;
  // While set, added states are stored in the tree unlinked (kdTree::append_unlinked);
  // whoever sets it links them (RoadmapInternals::link_tree) before the tree is used.
  bool defer_tree_links_ = false;
  // While set, the reverse edges of a new vertex are held back in `pending_` and
  // appended in bulk, grouped by vertex, whenever enough have gathered, before any
  // change that could drop or reorder a list (adding a state again), and when the
  // deferral ends. Whoever sets it ends it (RoadmapInternals::apply_reverse_edges)
  // before anyone reads the lists.
  bool defer_reverse_edges_ = false;
  struct PendingEdge {
    std::int32_t to;    // the vertex whose lists gain the row
    std::int32_t from;  // the vertex the row names
    double cost;
  };
  std::vector<PendingEdge> pending_;
  std::size_t pending_limit_ = 0;            // the next bulk append comes at this size
  std::vector<std::int32_t> pending_order_;  // buffers of apply_reverse_edges
  std::vector<std::int32_t> pending_end_;

  // Scratch reused across calls so that adding a vertex allocates only what it keeps.
  std::vector<std::int32_t> scratch_ids_;
  std::vector<const double*> scratch_odd_;
  std::vector<double> scratch_rows_;
  std::vector<std::int32_t> last_row_;  // per vertex, for long neighbour lists only
};

}  // namespace brimquell
