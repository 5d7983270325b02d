#include "core/graph/roadmap_io.hpp"

#include <cstring>
#include <stdexcept>

#include "core/graph/roadmap_internal.hpp"

namespace brimquell {
namespace {

[[noreturn]] void bad_record(const char* what) {
  throw std::invalid_argument(std::string("roadmap record: ") + what);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

RoadmapRecord export_roadmap(const Roadmap& roadmap) {
  const int n = RoadmapInternals::vertex_count(roadmap);
  if (roadmap.n_states() != n)
    throw std::invalid_argument(
        "this roadmap holds a state that was added more than once; it does not keep the "
        "replaced neighbour lists that an exact copy would need");
  RoadmapRecord r;
  r.state_size = roadmap.state_size();
  r.dim = r.state_size > 0 ? r.state_size : 0;
  r.neighbor_offsets.reserve(static_cast<std::size_t>(n) + 1);
  r.cost_offsets.reserve(static_cast<std::size_t>(n) + 1);
  r.neighbor_offsets.push_back(0);
  r.cost_offsets.push_back(0);
  for (int v = 0; v < n; ++v) {
    const VertexView x = RoadmapInternals::vertex(roadmap, v);
    const auto dim = static_cast<std::size_t>(r.dim);
    r.states.insert(r.states.end(), x.state, x.state + dim);
    r.neighbor_ids.insert(r.neighbor_ids.end(), x.neighbor_ids, x.neighbor_ids + x.rows);
    for (int i = 0; i < x.rows; ++i) {
      const double* row = RoadmapInternals::row_coords(roadmap, v, i);
      r.neighbor_coords.insert(r.neighbor_coords.end(), row, row + dim);
    }
    r.neighbor_cols.push_back(static_cast<std::int64_t>(x.neighbor_cols));
    r.costs.insert(r.costs.end(), x.costs, x.costs + x.n_costs);
    r.neighbor_offsets.push_back(static_cast<std::int64_t>(r.neighbor_ids.size()));
    r.cost_offsets.push_back(static_cast<std::int64_t>(r.costs.size()));
  }
  return r;
}

Roadmap restore_roadmap(const RoadmapRecord& rec) {
  const std::size_t n = rec.neighbor_cols.size();
  const auto dim = static_cast<std::size_t>(rec.dim);
  if (rec.dim < 0 || (rec.state_size > 0 ? rec.dim != rec.state_size : rec.dim != 0))
    bad_record("dim does not match state_size");
  if (n > 0 && rec.dim == 0) bad_record("vertices need a known state size");
  if (n > static_cast<std::size_t>(INT32_MAX)) bad_record("too many vertices");
  if (rec.states.size() != n * dim) bad_record("states has the wrong length");
  if (rec.neighbor_offsets.size() != n + 1 || rec.cost_offsets.size() != n + 1)
    bad_record("offsets have the wrong length");
  if (rec.neighbor_offsets[0] != 0 || rec.cost_offsets[0] != 0)
    bad_record("offsets must start at 0");
  for (std::size_t v = 0; v < n; ++v)
    if (rec.neighbor_offsets[v + 1] < rec.neighbor_offsets[v] ||
        rec.cost_offsets[v + 1] < rec.cost_offsets[v])
      bad_record("offsets must not decrease");
  if (static_cast<std::size_t>(rec.neighbor_offsets[n]) != rec.neighbor_ids.size() ||
      rec.neighbor_coords.size() != rec.neighbor_ids.size() * dim ||
      static_cast<std::size_t>(rec.cost_offsets[n]) != rec.costs.size())
    bad_record("neighbour or cost arrays have the wrong length");

  Roadmap roadmap(rec.state_size);
  for (std::size_t v = 0; v < n; ++v) {
    const auto begin = static_cast<std::size_t>(rec.neighbor_offsets[v]);
    const auto end = static_cast<std::size_t>(rec.neighbor_offsets[v + 1]);
    // A vertex's own rows name vertices stored before it; the rows after them are
    // reverse edges from later vertices, which their own add_node will append.
    std::size_t own_end = begin;
    while (own_end < end && rec.neighbor_ids[own_end] >= 0 &&
           static_cast<std::size_t>(rec.neighbor_ids[own_end]) < v)
      ++own_end;
    const bool has_reverse = own_end < end;
    const auto rows = static_cast<Eigen::Index>(own_end - begin);
    const auto cost_begin = static_cast<std::size_t>(rec.cost_offsets[v]);
    const auto cost_end = static_cast<std::size_t>(rec.cost_offsets[v + 1]);
    // A reverse edge truncates the list of costs to one per row before appending its
    // own, so only a vertex without reverse edges can carry costs past its rows.
    const std::size_t n_costs =
        has_reverse ? static_cast<std::size_t>(rows) : cost_end - cost_begin;
    if (n_costs < static_cast<std::size_t>(rows) || cost_begin + n_costs > cost_end)
      bad_record("fewer costs than neighbour rows");

    const Eigen::Index cols = rows > 0 || has_reverse
                                  ? static_cast<Eigen::Index>(dim)
                                  : static_cast<Eigen::Index>(rec.neighbor_cols[v]);
    if (cols < 0) bad_record("negative column count");
    StateMatrix neighbors(rows, cols);
    for (Eigen::Index i = 0; i < rows; ++i)
      for (Eigen::Index j = 0; j < cols; ++j)
        neighbors(i, j) = rec.neighbor_coords[(begin + static_cast<std::size_t>(i)) * dim +
                                              static_cast<std::size_t>(j)];
    const Eigen::Map<const State> state(rec.states.data() + v * dim,
                                        static_cast<Eigen::Index>(dim));
    const Eigen::Map<const Eigen::VectorXd> costs(rec.costs.data() + cost_begin,
                                                  static_cast<Eigen::Index>(n_costs));
    try {
      roadmap.add_node(state, neighbors, costs);
    } catch (const std::exception& e) {
      bad_record(e.what());
    }
    if (RoadmapInternals::vertex_count(roadmap) != static_cast<int>(v) + 1)
      bad_record("a state appears twice");
  }

  // The replay re-creates what the record claims only if the record came from a
  // roadmap: compare everything.
  const RoadmapRecord again = export_roadmap(roadmap);
  if (again.state_size != rec.state_size || !same_bits(again.states, rec.states) ||
      again.neighbor_offsets != rec.neighbor_offsets || again.neighbor_ids != rec.neighbor_ids ||
      !same_bits(again.neighbor_coords, rec.neighbor_coords) ||
      again.neighbor_cols != rec.neighbor_cols || again.cost_offsets != rec.cost_offsets ||
      !same_bits(again.costs, rec.costs))
    bad_record("neighbour lists are not those any sequence of add_node calls leaves");
  return roadmap;
}

EdgeList roadmap_edges(const Roadmap& roadmap, bool unique) {
  EdgeList out;
  const int n = RoadmapInternals::vertex_count(roadmap);
  std::size_t total = 0;
  for (int v = 0; v < n; ++v)
    total += static_cast<std::size_t>(RoadmapInternals::vertex(roadmap, v).rows);
  if (unique) total = total / 2 + 1;
  out.from.reserve(total);
  out.to.reserve(total);
  out.costs.reserve(total);
  for (int v = 0; v < n; ++v) {
    const VertexView x = RoadmapInternals::vertex(roadmap, v);
    for (int i = 0; i < x.rows; ++i) {
      const std::int32_t w = x.neighbor_ids[i];
      if (unique && w < v) continue;
      out.from.push_back(v);
      out.to.push_back(w);
      out.costs.push_back(x.costs[i]);
    }
  }
  return out;
}

}  // namespace brimquell
