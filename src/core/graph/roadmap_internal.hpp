// Index-based access to a Roadmap for the core's own planners, searches and record
// code (build_prm, dijkstra, the seeded builder, the route search, export and
// restore). Not part of the roadmap's interface: its users must keep the roadmap's
// invariants, which the public operations keep by themselves.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph/roadmap.hpp"

namespace brimquell {

struct RoadmapRecordView;  // roadmap_io.hpp

// A vertex in place: its state (as passed by the latest add_node of it), its
// neighbour rows by vertex number with their costs (costs as passed, so there may be
// more costs than rows), and the column count its neighbour matrix has. Valid until
// the roadmap next changes.
struct VertexView {
  const double* state;
  const std::int32_t* neighbor_ids;
  const double* costs;
  int rows;
  int n_costs;
  Eigen::Index neighbor_cols;
};

class RoadmapInternals {
 public:
  // Vertices are numbered in the order their states were first stored.
  static int vertex_count(const Roadmap& r) noexcept {
    return static_cast<int>(r.vertices_.size());
  }
  static VertexView vertex(const Roadmap& r, int v) noexcept {
    const Roadmap::VertexRecord& x = r.vertices_[static_cast<std::size_t>(v)];
    const bool has_block = x.block.chunk >= 0;
    return VertexView{r.tree_.state_at(x.last_entry).data(),
                      has_block ? r.store_.ids(x.block) : nullptr,
                      has_block ? r.store_.costs(x.block) : nullptr,
                      x.rows,
                      x.n_costs,
                      x.cols};
  }
  // The roadmap's search graph as it is now, made on first use after a change.
  static std::shared_ptr<const SearchGraph> search_graph(const Roadmap& r);
  // The coordinates of row `row` of vertex `v`'s neighbour matrix, as recorded.
  static const double* row_coords(const Roadmap& r, int v, int row) noexcept {
    return r.row_coords(v, row);
  }
  // Vertex number of the state the tree stored at insertion index `tree_index`.
  static int vertex_of_tree_entry(const Roadmap& r, int tree_index) noexcept {
    return r.tree_vertex_[static_cast<std::size_t>(tree_index)];
  }
  // A hint that add_node_from_tree(r, state, ...) follows, naming `vertices`; changes
  // nothing.
  static void prefetch_for_add(const Roadmap& r, const Eigen::Ref<const State>& state,
                               const std::vector<int>& vertices) noexcept {
    r.prefetch_for_add(state, vertices);
  }
  // Until link_tree runs, states added through add_node_from_tree are stored in the
  // state tree without linking them into it (see kdTree::append_unlinked): the caller
  // must not query the tree, nor let anyone else see the roadmap, in between.
  static void defer_tree_links(Roadmap& r) noexcept { r.defer_tree_links_ = true; }
  // Links every deferred state and ends the deferral.
  static void link_tree(Roadmap& r) {
    r.tree_.link_pending();
    r.defer_tree_links_ = false;
  }
  // Until apply_reverse_edges runs, the reverse edges that adding a new state records
  // in its neighbours' lists are held back and appended in bulk later, in the same
  // order per list (adding a state again appends the held-back ones first). The
  // caller must not read any vertex's lists, nor let anyone else see the roadmap, in
  // between.
  static void defer_reverse_edges(Roadmap& r) { r.begin_reverse_edge_deferral(); }
  // Appends every held-back reverse edge and ends the deferral.
  static void apply_reverse_edges(Roadmap& r) { r.end_reverse_edge_deferral(); }
  // Roadmap::find, with every vertex added so far in the index (during a bulk build,
  // new vertices may join the index late).
  static int find_while_building(Roadmap& r, const Eigen::Ref<const State>& state) {
    r.index_upto(r.vertices_.size());
    return r.find(StateView(state.data(), state.size()));
  }
  // Links the deferred states, the deferral going on.
  static void link_tree_so_far(Roadmap& r) { r.tree_.link_pending(); }
  // The roadmap of `record`, built directly from it (each vertex's lists stored once)
  // after checks equivalent to replaying it through add_node; restore_roadmap's work
  // once it has checked the record's array lengths and offsets (roadmap_io.cpp).
  // `per_side_costs` as restore_roadmap takes it.
  static Roadmap from_record(const RoadmapRecordView& record, bool per_side_costs = false);
  // add_node whose neighbour matrix has `cols` columns and one row per tree entry in
  // `tree_indices` (stored states by construction), with one cost each.
  // `vertices`, when given, holds the vertex of each tree entry (vertex_of_tree_entry),
  // which spares looking them up. `known_new` says that no stored state equals
  // `state` (under StateLess equality), which spares looking it up too; while reverse
  // edges are deferred, such a vertex also joins the hash index only when a lookup
  // needs it or the deferral ends. `reverse_costs`, when given, holds per row the cost
  // of the reverse edge it records in its neighbour's lists (a directed roadmap: row s
  // of q's list costs q -> s, row q of s's list s -> q); else both ends carry one cost.
  static void add_node_from_tree(Roadmap& r, const Eigen::Ref<const State>& state,
                                 const std::vector<int>& tree_indices,
                                 const std::vector<double>& costs, Eigen::Index cols,
                                 const std::vector<int>* vertices = nullptr, bool known_new = false,
                                 const std::vector<double>* reverse_costs = nullptr) {
    r.add_node_from_tree(state, tree_indices, costs, cols, vertices, known_new,
                         reverse_costs != nullptr ? reverse_costs->data() : nullptr);
  }
};

}  // namespace brimquell
