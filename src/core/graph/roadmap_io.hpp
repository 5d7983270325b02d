// Exact export and restore of a roadmap (for saving and pickling), and a fast listing
// of its edges. Everything goes through the roadmap's index-based access: vertices
// are numbered in the order their states were first stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/graph/roadmap.hpp"

namespace brimquell {

// A roadmap as plain arrays, vertex by vertex in insertion order.
struct RoadmapRecord {
  int state_size = -1;
  int dim = 0;                                 // coordinates per state: state_size, or 0
  std::vector<double> states;                  // dim per vertex
  std::vector<std::int64_t> neighbor_offsets;  // vertex v's rows: [offsets[v], offsets[v+1])
  std::vector<std::int32_t> neighbor_ids;      // vertex number of each neighbour row
  std::vector<double> neighbor_coords;         // dim per neighbour row, as stored
  std::vector<std::int64_t> neighbor_cols;     // per vertex: column count of its neighbour matrix
  std::vector<std::int64_t> cost_offsets;      // vertex v's costs: [offsets[v], offsets[v+1])
  std::vector<double> costs;                   // as stored (a list may be longer than its rows)
};

// A record's arrays where they lie, without copying them into a RoadmapRecord (for a
// caller that holds them elsewhere, as numpy arrays). The coordinates and the costs
// (neighbor_coords, costs) may lie at any address, as they do in a file's bytes: they
// are read byte-wise; the other arrays must be aligned for their type.
template <typename T>
struct ArrayView {
  const T* data = nullptr;
  std::size_t size = 0;
};
struct RoadmapRecordView {
  int state_size = -1;
  int dim = 0;
  ArrayView<double> states;
  ArrayView<std::int64_t> neighbor_offsets;
  ArrayView<std::int32_t> neighbor_ids;
  ArrayView<double> neighbor_coords;
  ArrayView<std::int64_t> neighbor_cols;
  ArrayView<std::int64_t> cost_offsets;
  ArrayView<double> costs;
};

// The view of a record's arrays held in any contiguous containers with data() and
// size() (vectors, numpy arrays), in RoadmapRecord's order.
template <typename States, typename Offsets, typename Ids, typename Coords, typename Cols,
          typename CostOffsets, typename Costs>
RoadmapRecordView record_view(int state_size, int dim, const States& states,
                              const Offsets& neighbor_offsets, const Ids& neighbor_ids,
                              const Coords& neighbor_coords, const Cols& neighbor_cols,
                              const CostOffsets& cost_offsets, const Costs& costs) {
  const auto view = [](const auto& a) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(a.data())>>;
    return ArrayView<T>{a.data(), static_cast<std::size_t>(a.size())};
  };
  RoadmapRecordView r;
  r.state_size = state_size;
  r.dim = dim;
  r.states = view(states);
  r.neighbor_offsets = view(neighbor_offsets);
  r.neighbor_ids = view(neighbor_ids);
  r.neighbor_coords = view(neighbor_coords);
  r.neighbor_cols = view(neighbor_cols);
  r.cost_offsets = view(cost_offsets);
  r.costs = view(costs);
  return r;
}

// Everything needed to rebuild `roadmap` exactly. Throws std::invalid_argument when a
// state was added more than once (n_states above the number of vertices): the
// roadmap does not keep the history of replaced lists that an exact rebuild needs.
RoadmapRecord export_roadmap(const Roadmap& roadmap);

// Rebuilds the roadmap of `record` exactly: the roadmap that replaying one add_node per
// vertex, in order, with the vertex's own neighbour rows (those naming earlier
// vertices) would leave, the rows that name later vertices being those vertices'
// reverse edges. With `per_side_costs` (the record of a directed roadmap, which prices
// the way back on its own), a reverse row's cost may differ from its own row's where
// neither is NaN; it is restored as recorded. Each vertex's lists are stored once, straight from
// the record, after checks that accept exactly the records such a replay gives back bit for bit
// (states, rows, column counts, costs; see roadmap_io.cpp). Throws std::invalid_argument for any
// record that no roadmap exports.
Roadmap restore_roadmap(const RoadmapRecord& record, bool per_side_costs = false);
Roadmap restore_roadmap(const RoadmapRecordView& record, bool per_side_costs = false);

// Every stored neighbour row as (vertex, neighbour vertex, cost), vertex by vertex in
// row order. With `unique`, only rows whose neighbour number is not below the
// vertex's own, which lists each edge recorded at both ends once.
struct EdgeList {
  std::vector<std::int64_t> from;
  std::vector<std::int64_t> to;
  std::vector<double> costs;
};
EdgeList roadmap_edges(const Roadmap& roadmap, bool unique);
// The number of rows roadmap_edges(roadmap, unique) lists, without listing them.
std::size_t roadmap_edge_count(const Roadmap& roadmap, bool unique);

}  // namespace brimquell
