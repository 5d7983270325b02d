#include "core/graph/roadmap_io.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "core/graph/roadmap_detail.hpp"
#include "core/graph/roadmap_internal.hpp"
#include "core/spatial/kd_tree_io.hpp"

namespace brimquell {
namespace {

// The most slots a restore puts in its one chunk; lists past that take chunks as they
// come, as a growing roadmap's do.
constexpr std::int64_t kOneChunk = std::int64_t{1} << 29;

[[noreturn]] void bad_record(const char* what) {
  throw std::invalid_argument(std::string("roadmap record: ") + what);
}

// The double at p, which need not be aligned for a double (a record's coordinates and
// costs may lie in a file's bytes at any address: they are read byte-wise).
inline double load_double(const double* p) noexcept {
  double x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Whether n doubles agree bit for bit (either may lie at any address).
inline bool equal_bits(const double* a, const double* b, Eigen::Index n) noexcept {
  for (Eigen::Index i = 0; i < n; ++i) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  return true;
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

Roadmap restore_roadmap(const RoadmapRecord& rec, bool per_side_costs) {
  return restore_roadmap(
      record_view(rec.state_size, rec.dim, rec.states, rec.neighbor_offsets, rec.neighbor_ids,
                  rec.neighbor_coords, rec.neighbor_cols, rec.cost_offsets, rec.costs),
      per_side_costs);
}

Roadmap restore_roadmap(const RoadmapRecordView& rec, bool per_side_costs) {
  const std::size_t n = rec.neighbor_cols.size;
  const auto dim = static_cast<std::size_t>(rec.dim);
  if (rec.dim < 0 || (rec.state_size > 0 ? rec.dim != rec.state_size : rec.dim != 0))
    bad_record("dim does not match state_size");
  if (n > 0 && rec.dim == 0) bad_record("vertices need a known state size");
  if (n > static_cast<std::size_t>(INT32_MAX)) bad_record("too many vertices");
  if (rec.states.size != n * dim) bad_record("states has the wrong length");
  if (rec.neighbor_offsets.size != n + 1 || rec.cost_offsets.size != n + 1)
    bad_record("offsets have the wrong length");
  if (rec.neighbor_offsets.data[0] != 0 || rec.cost_offsets.data[0] != 0)
    bad_record("offsets must start at 0");
  for (std::size_t v = 0; v < n; ++v)
    if (rec.neighbor_offsets.data[v + 1] < rec.neighbor_offsets.data[v] ||
        rec.cost_offsets.data[v + 1] < rec.cost_offsets.data[v])
      bad_record("offsets must not decrease");
  if (static_cast<std::size_t>(rec.neighbor_offsets.data[n]) != rec.neighbor_ids.size ||
      rec.neighbor_coords.size != rec.neighbor_ids.size * dim ||
      static_cast<std::size_t>(rec.cost_offsets.data[n]) != rec.costs.size)
    bad_record("neighbour or cost arrays have the wrong length");

  return RoadmapInternals::from_record(rec, per_side_costs);
}

// Replaying a record calls add_node(states[v], own rows, costs) for v = 0, 1, ..., where
// the own rows are the leading rows of v that name earlier vertices, and then compares
// the export with the record. That export is the record exactly when:
//  - every vertex passes add_node's checks, in its order: enough costs (a vertex with
//    reverse rows is passed one per own row, one without all of its costs), a column
//    count of at least 0, no NaN in the state or the own rows, every own row a stored
//    state (lookup under StateLess equality, so -0.0 finds 0.0), lists within the
//    store's limit; and then its state equals no earlier one (else the vertex count
//    would not grow). These refusals come first, in vertex order, as in the replay.
//  - each own row names, by its coordinates, the vertex its id says: the states are
//    distinct, so the lookup finds that vertex or another one, and the rows keep the
//    bits they were passed with (those that differ from the key are copied aside);
//  - the rows after a vertex's own rows are exactly the reverse edges later vertices
//    append: for u = v + 1, v + 2, ... naming v, one row (id u, u's state bit for bit,
//    the cost of u's last own row naming v, or with per_side_costs any number but NaN
//    in its place: a directed roadmap's way back), in the order of u;
//  - a vertex with reverse rows has one cost per row (the first reverse edge truncates
//    the costs to the rows), and a vertex with any row has state_size columns (a
//    reverse edge sets them; own rows must have them).
// So the restore does the replay's work once, without its lookups: one pass over the
// vertices checks each one as add_node would, stores its own rows and costs as
// recorded, and appends the reverse edges its own rows make to the earlier vertices'
// lists, where the record says they end (a list that would grow past that differs from
// the record); the coordinates of the record's reverse rows are checked there too. A
// second pass compares the ids and costs of the reverse rows so made with the
// record's, vertex by vertex in memory order. Every id is thus checked to be a vertex
// before it is used as one. The tree is built from the states at the end, as
// appending them in order builds it (kdTreeIO::from_insertions).
Roadmap RoadmapInternals::from_record(const RoadmapRecordView& rec, bool per_side_costs) {
  Roadmap r(rec.state_size);
  const std::size_t n = rec.neighbor_cols.size;
  if (n == 0) return r;
  // The work on the lists, the hash index and the checks, for states of D coordinates
  // (D = 0: the record's dim); the usual widths get their own code, with the
  // per-coordinate loops unrolled.
  const auto restore_lists = [&](auto width) {
    constexpr int D = decltype(width)::value;
    const Eigen::Index dim = D > 0 ? D : static_cast<Eigen::Index>(rec.dim);
    const auto d = static_cast<std::size_t>(dim);
    const std::int64_t* offsets = rec.neighbor_offsets.data;
    const std::int64_t* cost_offsets = rec.cost_offsets.data;
    const std::int32_t* ids = rec.neighbor_ids.data;
    const double* coords = rec.neighbor_coords.data;
    const double* states = rec.states.data;
    const double* costs = rec.costs.data;
    const auto state_of = [&](std::size_t v) { return states + v * d; };
    // The leading rows of vertex v that name earlier vertices (a negative id counts as
    // large).
    const auto own_end_of = [&](std::size_t v) {
      std::int64_t at = offsets[v];
      const std::int64_t end = offsets[v + 1];
      while (at < end && static_cast<std::uint32_t>(ids[at]) < v) ++at;
      return at;
    };

    // Whether the record's lists differ from the replay's; refused once every vertex has
    // passed its own checks (the replay finds out only by comparing at the end).
    bool other_lists = false;
    // Per vertex, where its lists are stored, its own rows, and the part of its lists
    // that the reverse edges of later vertices fill: from `next` (at first the end of
    // its own rows) to `end` (the end of its rows in the record).
    struct Lists {
      std::int32_t* ids;
      double* costs;
      std::int32_t own, next, end;
    };
    std::vector<Lists> lists(n);
    std::vector<std::int32_t> last_row;  // per vertex, for long lists with repeats only
    std::vector<double> odd;             // rows of other bits than their states, aligned
    // The size class and capacity of a list of `need` entries, as
    // AdjacencyStore::class_of gives them (throwing past its limit), from a table for
    // the short lists that most are.
    constexpr std::int64_t kShort = 256;
    struct SizeClass {
      int size_class;
      std::int32_t capacity;
    };
    SizeClass short_classes[kShort + 1];
    for (std::int64_t need = 0; need <= kShort; ++need) {
      SizeClass& c = short_classes[need];
      c.size_class = Roadmap::AdjacencyStore::class_of(need, &c.capacity);
    }
    const auto size_class = [&](std::int64_t need) {
      if (need <= kShort) return short_classes[need];
      SizeClass c;
      c.size_class = Roadmap::AdjacencyStore::class_of(need, &c.capacity);
      return c;
    };
    // Every list in one chunk of exactly their total size, in vertex order (then the
    // lists that the first pass fills go through memory in order too).
    std::int64_t total = 0;
    for (std::size_t v = 0; v < n && total <= kOneChunk; ++v) {
      const std::int64_t need =
          std::max(offsets[v + 1] - offsets[v], cost_offsets[v + 1] - cost_offsets[v]);
      if (need > kOneChunk)
        total = need;
      else if (need > 0)
        total += size_class(need).capacity;
    }
    if (total > 0 && total <= kOneChunk) r.store_.add_chunk(static_cast<std::int32_t>(total));
    r.vertices_.reserve(n);
    r.tree_vertex_.resize(n);
    for (std::size_t v = 0; v < n; ++v) r.tree_vertex_[v] = static_cast<std::int32_t>(v);
    // The index the replay grows, at its final size: the vertices go in in their order,
    // each at the first free slot of its probe, as they would after any rehash.
    std::size_t n_slots = 16;
    while (2 * n > n_slots) n_slots *= 2;
    r.slots_.assign(n_slots, Roadmap::Slot{});
    const std::size_t mask = n_slots - 1;
    // The vertex of a state among those indexed so far, or -1 (Roadmap::find, reading
    // the keys from the record, as the tree is not built yet).
    const auto find = [&](const double* x) {
      const std::uint64_t h = roadmap_detail::hash_state(x, dim);
      const auto tag = static_cast<std::uint32_t>(h >> 32);
      for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
        const Roadmap::Slot& s = r.slots_[i];
        if (s.vertex < 0) return -1;
        if (s.tag == tag && roadmap_detail::same_state(x, state_of(s.vertex), dim)) return s.vertex;
      }
    };
    // Each probe misses the cache in a large index: the slots of the vertices a few
    // ahead are asked for early, their hashes kept in a ring until used.
    constexpr std::size_t kAhead = 8;
    std::uint64_t ring[kAhead];
    const auto hash_ahead = [&](std::size_t v) {
      const std::uint64_t h = roadmap_detail::hash_state(state_of(v), dim);
      roadmap_detail::prefetch(&r.slots_[static_cast<std::size_t>(h) & mask]);
      ring[v % kAhead] = h;
    };
    for (std::size_t v = 0; v < std::min(n, kAhead); ++v) hash_ahead(v);

    // The reverse edges go to random places in the lists: the lists records of the
    // vertices named a few vertices ahead are asked for early, and then the places in
    // their lists the next reverse edges go to.
    constexpr std::size_t kListsAhead = 8, kPlacesAhead = 4;
    const auto prefetch_rows = [&](std::size_t u, bool places) {
      const std::int64_t to = offsets[u + 1];
      for (std::int64_t at = offsets[u]; at < to; ++at) {
        const auto w = static_cast<std::uint32_t>(ids[at]);
        if (w >= u) break;  // the own rows end
        const Lists& x = lists[w];
        if (!places) {
          roadmap_detail::prefetch(&x);
        } else if (x.ids != nullptr) {
          roadmap_detail::prefetch(x.ids + x.next);
          roadmap_detail::prefetch(x.costs + x.next);
        }
      }
    };
    for (std::size_t v = 0; v < n; ++v) {
      if (v + kListsAhead < n) prefetch_rows(v + kListsAhead, false);
      if (v + kPlacesAhead < n) prefetch_rows(v + kPlacesAhead, true);
      const std::int64_t begin = offsets[v];
      const std::int64_t end = offsets[v + 1];
      const std::int64_t own_end = own_end_of(v);
      const bool has_reverse = own_end < end;
      const std::int64_t rows = own_end - begin;
      const std::int64_t cost_begin = cost_offsets[v];
      const std::int64_t cost_end = cost_offsets[v + 1];
      const std::int64_t passed_costs = has_reverse ? rows : cost_end - cost_begin;
      if (passed_costs < rows || cost_begin + passed_costs > cost_end)
        bad_record("fewer costs than neighbour rows");
      if (rows == 0 && !has_reverse && rec.neighbor_cols.data[v] < 0)
        bad_record("negative column count");

      // add_node's own checks, in its order: NaN in the state, NaN in any row, then the
      // lookup of each row in turn. A row with the bits of the (stored, so NaN-free)
      // state it names passes them all; the others are looked at once the rows are
      // through, so that NaN in a later row is still refused before a missing row.
      const double* state = state_of(v);
      if (roadmap_detail::has_nan(state, dim)) bad_record("state contains NaN");
      const double* own = coords + static_cast<std::size_t>(begin) * d;
      // The vertex's lists, taken before its checks where they cannot be refused for
      // their length (a refused record is dropped whole), so that the own rows and
      // their costs are stored on the way.
      const std::int64_t all_rows = end - begin;
      const std::int64_t all_costs = cost_end - cost_begin;
      const std::int64_t need = std::max(all_rows, all_costs);
      Roadmap::VertexRecord x;
      const auto take_lists = [&] {
        const SizeClass c = size_class(need);
        x.block = r.store_.allocate(c.size_class, c.capacity);
        x.capacity = c.capacity;
      };
      if (need > 0 && need <= kOneChunk) take_lists();
      std::int32_t* ids_to = x.block.chunk >= 0 ? r.store_.ids(x.block) : nullptr;
      double* costs_to = x.block.chunk >= 0 ? r.store_.costs(x.block) : nullptr;
      bool odd_rows = false;  // rows whose bits differ from the state they name
      // Whether two rows may name one vertex: their ids' low 8 bits meet in a mask. Only
      // a list with repeated rows must be searched for them (below), and most have none.
      bool repeats = rows > 64;
      std::uint64_t seen[4] = {0, 0, 0, 0};
      std::int64_t other = -1;  // the first row of other bits than the state it names
      const auto me = static_cast<std::int32_t>(v);
      for (std::int64_t i = 0; i < rows; ++i) {
        const auto w = static_cast<std::size_t>(ids[begin + i]);
        if (ids_to != nullptr) {
          ids_to[i] = ids[begin + i];
          costs_to[i] = load_double(costs + cost_begin + i);
        }
        const std::uint64_t bit = std::uint64_t{1} << (w & 63);
        repeats |= (seen[(w >> 6) & 3] & bit) != 0;
        seen[(w >> 6) & 3] |= bit;
        if (other < 0 && !equal_bits(own + static_cast<std::size_t>(i) * d, state_of(w), dim))
          other = i;
      }
      if (other >= 0) {
        // Those rows, copied aside (the record's coordinates need not be aligned).
        odd.resize(static_cast<std::size_t>(rows - other) * d);
        std::memcpy(odd.data(), own + static_cast<std::size_t>(other) * d,
                    odd.size() * sizeof(double));
        if (roadmap_detail::has_nan(odd.data(), (rows - other) * dim))
          bad_record("neighbors contain NaN");
        for (std::int64_t i = other; i < rows; ++i) {
          const double* row = odd.data() + static_cast<std::size_t>(i - other) * d;
          const double* named = state_of(static_cast<std::size_t>(ids[begin + i]));
          if (equal_bits(row, named, dim)) continue;
          if (roadmap_detail::same_state(row, named, dim)) {
            odd_rows = true;
            continue;
          }
          if (find(row) < 0) throw MissingStateRoadmapException();
          other_lists = true;  // the row names another vertex than its id says
        }
      }
      size_class(std::max(rows, passed_costs));  // refuses lists too long for the store
      const std::uint64_t h = ring[v % kAhead];
      if (v + kAhead < n) hash_ahead(v + kAhead);
      const auto tag = static_cast<std::uint32_t>(h >> 32);
      std::size_t slot = static_cast<std::size_t>(h) & mask;
      for (; r.slots_[slot].vertex >= 0; slot = (slot + 1) & mask) {
        const Roadmap::Slot& sl = r.slots_[slot];
        if (sl.tag == tag && roadmap_detail::same_state(state, state_of(sl.vertex), dim))
          bad_record("a state appears twice");
      }

      // Store the vertex with its own rows and costs as recorded.
      r.slots_[slot] = Roadmap::Slot{me, tag};
      x.key_entry = x.last_entry = me;
      if (need > kOneChunk) {  // refuses too long lists
        take_lists();
        ids_to = r.store_.ids(x.block);
        costs_to = r.store_.costs(x.block);
        std::copy_n(ids + begin, rows, ids_to);
        std::memcpy(costs_to, costs + cost_begin, static_cast<std::size_t>(rows) * sizeof(double));
      }
      if (passed_costs > rows)  // costs past the rows, which a vertex without reverse rows may have
        std::memcpy(costs_to + rows, costs + cost_begin + rows,
                    static_cast<std::size_t>(passed_costs - rows) * sizeof(double));
      Lists& mine = lists[v];
      mine.ids = ids_to;
      mine.costs = costs_to;
      mine.own = mine.next = static_cast<std::int32_t>(rows);
      mine.end = static_cast<std::int32_t>(all_rows);
      x.rows = static_cast<std::int32_t>(all_rows);
      x.n_costs = static_cast<std::int32_t>(all_costs);
      x.cols = static_cast<Eigen::Index>(rec.neighbor_cols.data[v]);
      r.vertices_.push_back(x);
      for (std::int64_t i = 0; i < rows && odd_rows; ++i) {
        const double* row = own + static_cast<std::size_t>(i) * d;
        if (!equal_bits(row, state_of(static_cast<std::size_t>(ids[begin + i])), dim))
          r.set_odd_row(me, static_cast<int>(i),
                        odd.data() + static_cast<std::size_t>(i - other) * d);
      }
      if (all_rows > 0 && rec.neighbor_cols.data[v] != dim) other_lists = true;
      if (has_reverse && all_costs != all_rows) other_lists = true;
      if (other_lists) continue;
      // v's reverse rows carry the bits of the (later) states they name, checked while
      // v's rows are at hand; their ids and costs are checked in the second pass.
      for (std::int64_t at = own_end; at < end; ++at) {
        const auto u = static_cast<std::uint32_t>(ids[at]);
        if (u <= v || u >= n ||
            !equal_bits(coords + static_cast<std::size_t>(at) * d, state_of(u), dim)) {
          other_lists = true;
          break;
        }
      }
      if (other_lists) continue;

      // The reverse edges v's own rows append: one per named vertex, with the cost of
      // the last row naming it, in the order of the vertices that append them. Each
      // goes where the record has it, within the capacity of the named vertex's lists;
      // one past the end of its rows in the record is a list the record does not have.
      // Of repeated rows only the last counts: found by a scan in a short list, by a
      // mark per vertex in a long one.
      const bool marks = repeats && rows > roadmap_detail::kScanRows;
      if (marks) {
        if (last_row.empty()) last_row.assign(n, -1);
        for (std::int64_t i = 0; i < rows; ++i)
          last_row[static_cast<std::size_t>(ids[begin + i])] = static_cast<std::int32_t>(i);
      }
      for (std::int64_t i = 0; i < rows; ++i) {
        const std::int32_t w = ids[begin + i];
        if (marks) {
          if (last_row[static_cast<std::size_t>(w)] != i) continue;
        } else if (repeats) {
          bool later = false;
          for (std::int64_t j = i + 1; j < rows; ++j) later |= ids[begin + j] == w;
          if (later) continue;
        }
        Lists& to = lists[static_cast<std::size_t>(w)];
        if (to.next == to.end) {
          other_lists = true;
          break;
        }
        to.ids[to.next] = me;
        to.costs[to.next] = load_double(costs + cost_begin + i);
        ++to.next;
      }
      if (marks)
        for (std::int64_t i = 0; i < rows; ++i)
          last_row[static_cast<std::size_t>(ids[begin + i])] = -1;
    }

    // The reverse rows made against the record's, ids and costs.
    for (std::size_t v = 0; v < n && !other_lists; ++v) {
      const Lists& x = lists[v];
      if (x.next != x.end) {
        other_lists = true;
        break;
      }
      if (x.own == x.end) continue;
      const std::int64_t own_end = offsets[v] + x.own;
      const auto count = static_cast<std::size_t>(x.end - x.own);
      // A vertex with reverse rows has one cost per row (checked in the first pass).
      // Compared bit for bit, differences gathered rather than branched on.
      const std::int32_t* made = x.ids + x.own;
      const std::int32_t* recorded = ids + own_end;
      double* made_costs = x.costs + x.own;
      const double* recorded_costs = costs + cost_offsets[v] + x.own;
      // With per-side costs a reverse row may hold a cost of its own (a directed
      // roadmap prices each way), any number but NaN where the two differ, and keeps it.
      std::uint64_t differ = 0;
      for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t a, b;
        std::memcpy(&a, made_costs + i, 8);
        std::memcpy(&b, recorded_costs + i, 8);
        const double recorded_cost = load_double(recorded_costs + i);
        const bool own_cost =
            per_side_costs && !std::isnan(made_costs[i]) && !std::isnan(recorded_cost);
        differ |= (own_cost ? 0 : a ^ b) | static_cast<std::uint32_t>(made[i] ^ recorded[i]);
        made_costs[i] = recorded_cost;
      }
      if (differ != 0) {
        other_lists = true;
        break;
      }
    }
    if (other_lists)
      bad_record("neighbour lists are not those any sequence of add_node calls leaves");
  };
  try {
    if (rec.dim == 2)
      restore_lists(std::integral_constant<int, 2>());
    else if (rec.dim == 3)
      restore_lists(std::integral_constant<int, 3>());
    else
      restore_lists(std::integral_constant<int, 0>());
    r.tree_ = kdTreeIO::from_insertions(rec.states.data, n, rec.dim);
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::exception& e) {
    // The replay turned whatever add_node threw into this.
    bad_record(e.what());
  }
  r.indexed_ = n;
  r.n_states_ = static_cast<int>(n);
  return r;
}

EdgeList roadmap_edges(const Roadmap& roadmap, bool unique) {
  EdgeList out;
  const int n = RoadmapInternals::vertex_count(roadmap);
  const std::size_t total = roadmap_edge_count(roadmap, unique);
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

std::size_t roadmap_edge_count(const Roadmap& roadmap, bool unique) {
  std::size_t count = 0;
  const int n = RoadmapInternals::vertex_count(roadmap);
  for (int v = 0; v < n; ++v) {
    const VertexView x = RoadmapInternals::vertex(roadmap, v);
    if (!unique) {
      count += static_cast<std::size_t>(x.rows);
      continue;
    }
    for (int i = 0; i < x.rows; ++i)
      if (x.neighbor_ids[i] >= v) ++count;
  }
  return count;
}

}  // namespace brimquell
