#include "core/graph/roadmap.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/limits.hpp"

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

// A 64-bit hash of a state's coordinates in which -0.0 and 0.0 agree, as they do under
// StateLess. NaN never needs care: no stored key holds one, so a state with NaN equals
// no key whatever its hash.
std::uint64_t hash_state(const double* x, Eigen::Index n) noexcept {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double v = x[i] == 0.0 ? 0.0 : x[i];
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    h = (h ^ b) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  h ^= h >> 29;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 32;
  return h;
}

// Equality under StateLess for states of one length without NaN in `key`.
inline bool same_state(const double* a, const double* key, Eigen::Index n) noexcept {
  for (Eigen::Index i = 0; i < n; ++i)
    if (!(a[i] == key[i])) return false;
  return true;
}

// A hint that *p will be read (or written) soon; nothing where the compiler has none.
inline void prefetch(const void* p) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

inline bool same_bits(const double* a, const double* b, Eigen::Index n) noexcept {
  return std::memcmp(a, b, static_cast<std::size_t>(n) * sizeof(double)) == 0;
}

constexpr std::int64_t kMaxListLength = 1 << 30;
// Lists of up to this many rows find repeated neighbours by a scan, longer ones by a
// mark per vertex.
constexpr Eigen::Index kScanRows = 16;

}  // namespace

int Roadmap::AdjacencyStore::class_of(std::int64_t n, std::int32_t* capacity) {
  if (n > kMaxListLength) throw std::length_error("a roadmap vertex holds at most 2^30 neighbours");
  // Classes 2, 3, 4, 6, 8, 12, 16, ...: each 1.5 or 4/3 times the one below.
  std::int32_t cap = 2;
  int c = 0;
  while (cap < n) {
    cap = (c % 2 == 0) ? cap / 2 * 3 : cap / 3 * 4;
    ++c;
  }
  *capacity = cap;
  return c;
}

Roadmap::Block Roadmap::AdjacencyStore::allocate(int size_class, std::int32_t capacity) {
  if (free_.size() <= static_cast<std::size_t>(size_class))
    free_.resize(static_cast<std::size_t>(size_class) + 1);
  auto& list = free_[static_cast<std::size_t>(size_class)];
  if (!list.empty()) {
    const Block b = list.back();
    list.pop_back();
    return b;
  }
  if (chunks_.empty() || chunks_.back().size - chunks_.back().used < capacity) {
    // Chunks double up to a fixed size, so small roadmaps stay small and large ones
    // never copy their adjacency to grow. A list longer than that gets its own chunk.
    std::int32_t size = chunks_.empty() ? kAdjacencyFirstChunk
                                        : std::min(kAdjacencyLargestChunk, chunks_.back().size * 2);
    if (size < capacity) size = capacity;
    if (chunks_.size() >= static_cast<std::size_t>(INT32_MAX))
      throw std::length_error("roadmap adjacency store is full");
    Chunk c;
    c.ids.reset(new std::int32_t[static_cast<std::size_t>(size)]);
    c.costs.reset(new double[static_cast<std::size_t>(size)]);
    c.size = size;
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_.back();
  const Block b{static_cast<std::int32_t>(chunks_.size() - 1), c.used};
  c.used += capacity;
  return b;
}

void Roadmap::reserve_lists(VertexRecord& rec, std::int64_t need, std::int32_t keep) {
  if (need <= rec.capacity) return;
  std::int32_t cap = 0;
  const int cls = AdjacencyStore::class_of(need, &cap);
  const Block fresh = store_.allocate(cls, cap);
  if (rec.block.chunk >= 0) {
    if (keep > 0) {
      std::memcpy(store_.ids(fresh), store_.ids(rec.block), static_cast<std::size_t>(keep) * 4);
      std::memcpy(store_.costs(fresh), store_.costs(rec.block), static_cast<std::size_t>(keep) * 8);
    }
    std::int32_t old_cap = 0;
    store_.release(rec.block, AdjacencyStore::class_of(rec.capacity, &old_cap));
  }
  rec.block = fresh;
  rec.capacity = cap;
}

std::int32_t Roadmap::add_rows(VertexRecord& rec, std::int32_t added) {
  const std::int32_t r = rec.rows;
  reserve_lists(rec, static_cast<std::int64_t>(r) + added, r);
  rec.rows = r + added;
  rec.n_costs = rec.rows;
  rec.cols = state_size_;
  return r;
}

void Roadmap::set_odd_row(int vertex, int row, const double* coords) {
  const auto key = (static_cast<std::uint64_t>(vertex) << 32) | static_cast<std::uint32_t>(row);
  odd_rows_[key] = odd_coords_.size();
  odd_coords_.insert(odd_coords_.end(), coords, coords + state_size_);
  vertices_[static_cast<std::size_t>(vertex)].has_odd_rows = 1;
}

void Roadmap::clear_odd_rows(int vertex, VertexRecord& rec) {
  if (!rec.has_odd_rows) return;
  for (std::int32_t i = 0; i < rec.rows; ++i)
    odd_rows_.erase((static_cast<std::uint64_t>(vertex) << 32) | static_cast<std::uint32_t>(i));
  rec.has_odd_rows = 0;
}

const double* Roadmap::row_coords(int vertex, int row) const noexcept {
  const VertexRecord& rec = vertices_[static_cast<std::size_t>(vertex)];
  if (rec.has_odd_rows) {
    const auto it = odd_rows_.find((static_cast<std::uint64_t>(vertex) << 32) |
                                   static_cast<std::uint32_t>(row));
    if (it != odd_rows_.end()) return odd_coords_.data() + it->second;
  }
  return key_of(store_.ids(rec.block)[row]);
}

int Roadmap::find(StateView state) const noexcept {
  if (slots_.empty() || state.size != state_size_) return -1;
  const std::uint64_t h = hash_state(state.data, state.size);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.vertex < 0) return -1;
    if (s.tag == tag && same_state(state.data, key_of(s.vertex), state.size)) return s.vertex;
  }
}

void Roadmap::prefetch_for_add(const Eigen::Ref<const State>& state,
                               const std::vector<int>& vertices) const noexcept {
  if (!slots_.empty() && state.size() == state_size_) {
    const std::size_t mask = slots_.size() - 1;
    prefetch(&slots_[static_cast<std::size_t>(hash_state(state.data(), state.size())) & mask]);
  }
  if (defer_reverse_edges_) return;  // the records are not read then
  for (const int v : vertices) prefetch(&vertices_[static_cast<std::size_t>(v)]);
}

void Roadmap::index_upto(std::size_t count) {
  if (2 * count > slots_.size()) {
    // Rehash into the smallest power of two (16 at least) that stays at most half
    // full. The indexed vertices are read back from the tree in vertex order, which is
    // the order their keys were stored in, rather than in the old slots' order, which
    // is random.
    std::size_t size = slots_.empty() ? 16 : slots_.size() * 2;
    while (2 * count > size) size *= 2;
    slots_ = {};
    slots_.assign(size, Slot{});
    const std::size_t done = indexed_;
    indexed_ = 0;
    place_in_index(done);
  }
  place_in_index(count);
}

void Roadmap::place_in_index(std::size_t count) {
  // The slots of the vertices a few ahead are asked for early: the probes are
  // independent, and in a large index each one misses the cache.
  // Each hash is kept from its prefetch to its insertion in a ring of kAhead.
  constexpr std::size_t kAhead = 8;
  const std::size_t mask = slots_.size() - 1;
  std::uint64_t ring[kAhead];
  const auto hash_ahead = [&](std::size_t v) {
    const std::uint64_t h = hash_state(key_of(static_cast<int>(v)), state_size_);
    prefetch(&slots_[static_cast<std::size_t>(h) & mask]);
    ring[v % kAhead] = h;
  };
  for (std::size_t v = indexed_; v < std::min(count, indexed_ + kAhead); ++v) hash_ahead(v);
  for (std::size_t v = indexed_; v < count; ++v) {
    const std::uint64_t h = ring[v % kAhead];
    if (v + kAhead < count) hash_ahead(v + kAhead);
    std::size_t i = static_cast<std::size_t>(h) & mask;
    while (slots_[i].vertex >= 0) i = (i + 1) & mask;
    slots_[i] = Slot{static_cast<std::int32_t>(v), static_cast<std::uint32_t>(h >> 32)};
  }
  indexed_ = std::max(indexed_, count);
}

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
                                 const std::vector<int>* vertices, bool known_new) {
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
                 static_cast<Eigen::Index>(costs.size()), known_new);
}

void Roadmap::link_and_store(const Eigen::Ref<const State>& state, const std::int32_t* ids,
                             const double* const* odd, Eigen::Index rows, Eigen::Index cols,
                             const double* costs, Eigen::Index n_costs, bool known_new) {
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
  // that row's cost. The costs past the rows (given to a vertex that then had no
  // rows) are dropped by the first reverse edge, as resizing the costs to the rows
  // plus one would.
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
    if (hold_back) {
      pending_.push_back(PendingEdge{id, self, costs[i]});
      continue;
    }
    VertexRecord& v = vertices_[static_cast<std::size_t>(id)];
    const std::int32_t r = add_rows(v, 1);
    store_.ids(v.block)[r] = self;
    store_.costs(v.block)[r] = costs[i];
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

void Roadmap::apply_reverse_edges() {
  if (pending_.empty()) return;
  // A stable counting sort by the vertex that gains each row keeps each vertex's rows
  // in the order they were held back. It sorts positions rather than the rows, which
  // keeps its memory small; its buffers are kept for the next pass.
  const std::size_t n = vertices_.size();
  const std::size_t m = pending_.size();
  std::vector<std::int32_t>& end = pending_end_;
  end.assign(n + 1, 0);
  for (const PendingEdge& e : pending_) ++end[static_cast<std::size_t>(e.to) + 1];
  for (std::size_t v = 0; v < n; ++v) end[v + 1] += end[v];
  std::vector<std::int32_t>& order = pending_order_;
  order.resize(m);
  for (std::size_t i = 0; i < m; ++i)
    order[static_cast<std::size_t>(end[static_cast<std::size_t>(pending_[i].to)]++)] =
        static_cast<std::int32_t>(i);
  // Now vertex v's rows are at order[end[v - 1] .. end[v]) (from 0 for v = 0). The
  // vertices are visited in increasing order, so their records stream in; their lists
  // lie roughly in that order too. The lists and rows of a vertex a few ahead are
  // asked for early.
  constexpr std::size_t kAhead = 8;
  const auto ask = [&](std::size_t v) {
    const std::size_t b = v == 0 ? 0 : static_cast<std::size_t>(end[v - 1]);
    const auto e = static_cast<std::size_t>(end[v]);
    if (b == e) return;
    const VertexRecord& x = vertices_[v];
    if (x.block.chunk >= 0 && x.rows < x.capacity) {
      prefetch(store_.ids(x.block) + x.rows);
      prefetch(store_.costs(x.block) + x.rows);
    }
    for (std::size_t t = b; t < e; ++t) prefetch(&pending_[static_cast<std::size_t>(order[t])]);
  };
  for (std::size_t v = 0; v < std::min(n, kAhead); ++v) ask(v);
  std::size_t b = 0;
  for (std::size_t v = 0; v < n; ++v) {
    if (v + kAhead < n) ask(v + kAhead);
    const auto e = static_cast<std::size_t>(end[v]);
    if (b == e) continue;
    VertexRecord& x = vertices_[v];
    const std::int32_t r = add_rows(x, static_cast<std::int32_t>(e - b));
    std::int32_t* ids = store_.ids(x.block) + r;
    double* costs = store_.costs(x.block) + r;
    for (std::size_t t = b; t < e; ++t) {
      const PendingEdge& p = pending_[static_cast<std::size_t>(order[t])];
      ids[t - b] = p.from;
      costs[t - b] = p.cost;
    }
    b = e;
  }
  pending_.clear();
}

void Roadmap::begin_reverse_edge_deferral() {
  defer_reverse_edges_ = true;
  pending_limit_ = std::max<std::size_t>(kMinPendingEdges, vertices_.size());
  pending_.reserve(pending_limit_);
}

void Roadmap::end_reverse_edge_deferral() {
  apply_reverse_edges();
  index_upto(vertices_.size());
  defer_reverse_edges_ = false;
  pending_ = {};
  pending_order_ = {};
  pending_end_ = {};
}

RoadmapNode Roadmap::export_vertex(int id) const {
  const VertexRecord& v = vertices_[static_cast<std::size_t>(id)];
  RoadmapNode node;
  node.state = tree_.state_at(v.last_entry);
  node.neighbors.resize(v.rows, v.cols);
  for (Eigen::Index i = 0; i < v.rows; ++i) {
    const double* row = row_coords(id, static_cast<int>(i));
    for (Eigen::Index j = 0; j < v.cols; ++j) node.neighbors(i, j) = row[j];
  }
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
  StateMatrix out = StateMatrix::Zero(n_states_, state_size_);
  Eigen::Index row = 0;
  for (const std::int32_t v : ordered_vertices())
    out.row(row++) = Eigen::Map<const State>(key_of(v), state_size_).transpose();
  return out;
}

RoadmapNode Roadmap::node_nearest(const Eigen::Ref<const State>& state) const {
  const int t = tree_.nearest_index(state);
  if (t < 0) (void)tree_.nearest_neighbor(state);  // throws the tree's own error
  return export_vertex(tree_vertex_[static_cast<std::size_t>(t)]);
}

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
