// Tests of restore_roadmap against the plain replay it stands for: replaying a record
// through add_node, vertex by vertex, and comparing the export with the record (with
// per-side costs, but for the costs of the ways back, which a directed roadmap prices
// on their own). Random
// roadmaps (any k, 2 and 3 coordinates, repeated rows, -0.0 rows, costs past the rows,
// empty matrices of other widths) must come back exactly as the replay gives them, and
// random damage to their records must be refused exactly when the replay refuses it.
// Build with -DBRIMQUELL_BUILD_TESTS=ON and run with ctest (scripts/cpp_test.sh).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/errors.hpp"
#include "core/graph/roadmap.hpp"
#include "core/graph/roadmap_internal.hpp"
#include "core/graph/roadmap_io.hpp"
#include "core/spatial/kd_tree_io.hpp"

namespace {

using brimquell::Roadmap;
using brimquell::RoadmapRecord;
using brimquell::State;
using brimquell::StateMatrix;

using brimquell_test::g_failed_checks;

constexpr double kInf = std::numeric_limits<double>::infinity();

[[noreturn]] void bad_record(const char* what) {
  throw std::invalid_argument(std::string("roadmap record: ") + what);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same_record(const RoadmapRecord& a, const RoadmapRecord& b) {
  return a.state_size == b.state_size && a.dim == b.dim && same_bits(a.states, b.states) &&
         a.neighbor_offsets == b.neighbor_offsets && a.neighbor_ids == b.neighbor_ids &&
         same_bits(a.neighbor_coords, b.neighbor_coords) && a.neighbor_cols == b.neighbor_cols &&
         a.cost_offsets == b.cost_offsets && same_bits(a.costs, b.costs);
}

// Where the costs of the reverse rows of a well-formed record lie: the rows of each
// vertex after its leading rows that name earlier vertices (a vertex with such rows
// has one cost per row).
std::vector<char> reverse_cost_marks(const RoadmapRecord& rec) {
  std::vector<char> marks(rec.costs.size(), 0);
  const std::size_t n = rec.neighbor_cols.size();
  for (std::size_t v = 0; v < n; ++v) {
    const auto begin = static_cast<std::size_t>(rec.neighbor_offsets[v]);
    const auto end = static_cast<std::size_t>(rec.neighbor_offsets[v + 1]);
    std::size_t own_end = begin;
    while (own_end < end && rec.neighbor_ids[own_end] >= 0 &&
           static_cast<std::size_t>(rec.neighbor_ids[own_end]) < v)
      ++own_end;
    const auto cost_begin = static_cast<std::size_t>(rec.cost_offsets[v]);
    for (std::size_t at = own_end; at < end; ++at) {
      const std::size_t c = cost_begin + (at - begin);
      if (c < static_cast<std::size_t>(rec.cost_offsets[v + 1])) marks[c] = 1;
    }
  }
  return marks;
}

// Equal records, but that the costs of `a`'s reverse rows may differ in `b` where
// neither is NaN.
bool same_record_but_ways_back(const RoadmapRecord& a, const RoadmapRecord& b) {
  if (a.costs.size() != b.costs.size()) return false;
  RoadmapRecord c = b;
  const std::vector<char> marks = reverse_cost_marks(a);
  for (std::size_t i = 0; i < c.costs.size(); ++i)
    if (marks[i] && !std::isnan(a.costs[i]) && !std::isnan(c.costs[i])) c.costs[i] = a.costs[i];
  return same_record(a, c);
}

// The reference: one add_node per vertex with its own rows (those naming earlier
// vertices), then the export compared with the record (with `per_side`, but for the
// costs of the ways back). Refuses with std::invalid_argument, as restore_roadmap does.
Roadmap replay(const RoadmapRecord& rec, bool per_side = false) {
  const std::size_t n = rec.neighbor_cols.size();
  const auto dim = static_cast<std::size_t>(rec.dim);
  if (rec.dim < 0 || (rec.state_size > 0 ? rec.dim != rec.state_size : rec.dim != 0))
    bad_record("dim does not match state_size");
  if (n > 0 && rec.dim == 0) bad_record("vertices need a known state size");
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
    std::size_t own_end = begin;
    while (own_end < end && rec.neighbor_ids[own_end] >= 0 &&
           static_cast<std::size_t>(rec.neighbor_ids[own_end]) < v)
      ++own_end;
    const bool has_reverse = own_end < end;
    const auto rows = static_cast<Eigen::Index>(own_end - begin);
    const auto cost_begin = static_cast<std::size_t>(rec.cost_offsets[v]);
    const auto cost_end = static_cast<std::size_t>(rec.cost_offsets[v + 1]);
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
    if (brimquell::RoadmapInternals::vertex_count(roadmap) != static_cast<int>(v) + 1)
      bad_record("a state appears twice");
  }
  const RoadmapRecord made = brimquell::export_roadmap(roadmap);
  if (!(per_side ? same_record_but_ways_back(made, rec) : same_record(made, rec)))
    bad_record("neighbour lists are not those any sequence of add_node calls leaves");
  return roadmap;
}

// A roadmap grown by add_node on a small lattice of states (so that rows repeat and
// costs tie), with the oddities add_node allows: rows given as -0.0 where 0.0 is
// stored, repeated rows, more costs than rows, empty matrices of any width.
Roadmap random_roadmap(std::mt19937_64& rng, int dim, int n, int k) {
  Roadmap r(rng() % 4 == 0 ? -1 : dim);
  std::vector<State> stored;
  std::set<std::vector<double>> seen;
  const auto pick = [&](int m) { return static_cast<int>(rng() % static_cast<unsigned>(m)); };
  for (int tries = 0; static_cast<int>(stored.size()) < n && tries < 20 * n; ++tries) {
    State s(dim);
    for (int j = 0; j < dim; ++j) s(j) = pick(7) - 3.0;  // includes 0.0
    std::vector<double> key(s.data(), s.data() + dim);
    if (!seen.insert(key).second) continue;
    const int rows = stored.empty() || pick(6) == 0 ? 0 : pick(k + 1);
    StateMatrix nb(rows, rows > 0 ? dim : pick(5));
    for (int i = 0; i < rows; ++i) {
      const State& t = stored[static_cast<std::size_t>(pick(static_cast<int>(stored.size())))];
      for (int j = 0; j < dim; ++j) nb(i, j) = t(j) == 0.0 && pick(3) == 0 ? -0.0 : t(j);
    }
    Eigen::VectorXd costs(rows + (pick(4) == 0 ? pick(3) : 0));
    for (Eigen::Index i = 0; i < costs.size(); ++i) costs(i) = pick(5) * 0.5;
    r.add_node(s, nb, costs);
    stored.push_back(s);
  }
  return r;
}

// Whether the offsets still fit the arrays, which the changes below that move rows and
// costs about need (a change that broke them has already made the record refused).
bool offsets_fit(const RoadmapRecord& rec) {
  const std::size_t n = rec.neighbor_cols.size();
  if (rec.neighbor_offsets.size() != n + 1 || rec.cost_offsets.size() != n + 1) return false;
  for (std::size_t v = 0; v <= n; ++v)
    if (rec.neighbor_offsets[v] < (v == 0 ? 0 : rec.neighbor_offsets[v - 1]) ||
        rec.cost_offsets[v] < (v == 0 ? 0 : rec.cost_offsets[v - 1]))
      return false;
  return static_cast<std::size_t>(rec.neighbor_offsets[n]) == rec.neighbor_ids.size() &&
         static_cast<std::size_t>(rec.cost_offsets[n]) == rec.costs.size() &&
         rec.neighbor_coords.size() == rec.neighbor_ids.size() * static_cast<std::size_t>(rec.dim);
}

// One random change to a record, of the kinds a damaged or crafted file carries.
void mutate(RoadmapRecord& rec, std::mt19937_64& rng) {
  const auto pick = [&](std::size_t m) { return static_cast<std::size_t>(rng() % m); };
  const std::size_t n = rec.neighbor_cols.size();
  const std::size_t rows = rec.neighbor_ids.size();
  const auto dim = static_cast<std::size_t>(rec.dim);
  const auto flip = [&](std::vector<double>& a) {
    if (a.empty()) return;
    double& x = a[pick(a.size())];
    std::uint64_t b;
    std::memcpy(&b, &x, 8);
    b ^= std::uint64_t{1} << (pick(4) == 0 ? 63 : pick(64));
    std::memcpy(&x, &b, 8);
  };
  const bool fit = offsets_fit(rec);
  switch (pick(14)) {
    case 0:  // swap two ids
      if (rows > 1) std::swap(rec.neighbor_ids[pick(rows)], rec.neighbor_ids[pick(rows)]);
      break;
    case 1:  // a row names another vertex (or none)
      if (rows > 0) rec.neighbor_ids[pick(rows)] = static_cast<std::int32_t>(pick(n + 2)) - 1;
      break;
    case 2:  // a bit of a neighbour's coordinates
      flip(rec.neighbor_coords);
      break;
    case 3:  // a bit of a state
      flip(rec.states);
      break;
    case 4:  // a bit of a cost
      flip(rec.costs);
      break;
    case 5:  // an offset moves
      if (n > 0) {
        auto& off = pick(2) == 0 ? rec.neighbor_offsets : rec.cost_offsets;
        off[1 + pick(n)] += pick(2) == 0 ? 1 : -1;
      }
      break;
    case 6:  // a cost is dropped
      if (!rec.costs.empty() && fit) {
        const std::size_t at = pick(rec.costs.size());
        rec.costs.erase(rec.costs.begin() + static_cast<std::ptrdiff_t>(at));
        for (auto& o : rec.cost_offsets)
          if (o > static_cast<std::int64_t>(at)) --o;
      }
      break;
    case 7:  // a cost is added
      if (n > 0 && fit) {
        const std::size_t v = pick(n);
        const auto at = static_cast<std::size_t>(rec.cost_offsets[v + 1]);
        rec.costs.insert(rec.costs.begin() + static_cast<std::ptrdiff_t>(at), 1.0);
        for (std::size_t w = v + 1; w <= n; ++w) ++rec.cost_offsets[w];
      }
      break;
    case 8:  // two rows of a vertex trade places (ids, coordinates and costs)
      if (n > 0 && fit) {
        const std::size_t v = pick(n);
        const auto b = static_cast<std::size_t>(rec.neighbor_offsets[v]);
        const auto e = static_cast<std::size_t>(rec.neighbor_offsets[v + 1]);
        if (e - b < 2) break;
        const std::size_t i = b + pick(e - b), j = b + pick(e - b);
        std::swap(rec.neighbor_ids[i], rec.neighbor_ids[j]);
        for (std::size_t c = 0; c < dim; ++c)
          std::swap(rec.neighbor_coords[i * dim + c], rec.neighbor_coords[j * dim + c]);
        const auto cb = static_cast<std::size_t>(rec.cost_offsets[v]);
        if (cb + (j - b) < static_cast<std::size_t>(rec.cost_offsets[v + 1]) &&
            cb + (i - b) < static_cast<std::size_t>(rec.cost_offsets[v + 1]))
          std::swap(rec.costs[cb + (i - b)], rec.costs[cb + (j - b)]);
      }
      break;
    case 9:  // a state is given twice
      if (n > 1 && rec.states.size() == n * dim) {
        const std::size_t a = pick(n), b = pick(n);
        for (std::size_t c = 0; c < dim; ++c) rec.states[b * dim + c] = rec.states[a * dim + c];
      }
      break;
    case 10:  // a column count changes
      if (n > 0) rec.neighbor_cols[pick(n)] += static_cast<std::int64_t>(pick(5)) - 2;
      break;
    case 11:  // NaN somewhere
      if (!rec.neighbor_coords.empty() && pick(2) == 0)
        rec.neighbor_coords[pick(rec.neighbor_coords.size())] = std::nan("");
      else if (!rec.states.empty())
        rec.states[pick(rec.states.size())] = std::nan("");
      break;
    case 12:  // a row with its coordinates moves to the end of another vertex
      if (n > 1 && rows > 0 && fit) {
        const std::size_t v = pick(n);
        const std::size_t at = static_cast<std::size_t>(rec.neighbor_offsets[v + 1]);
        const std::size_t from = pick(rows);
        const std::int32_t id = rec.neighbor_ids[from];
        std::vector<double> c(
            rec.neighbor_coords.begin() + static_cast<std::ptrdiff_t>(from * dim),
            rec.neighbor_coords.begin() + static_cast<std::ptrdiff_t>((from + 1) * dim));
        rec.neighbor_ids.insert(rec.neighbor_ids.begin() + static_cast<std::ptrdiff_t>(at), id);
        rec.neighbor_coords.insert(
            rec.neighbor_coords.begin() + static_cast<std::ptrdiff_t>(at * dim), c.begin(),
            c.end());
        for (std::size_t w = v + 1; w <= n; ++w) ++rec.neighbor_offsets[w];
        const auto cat = static_cast<std::size_t>(rec.cost_offsets[v + 1]);
        rec.costs.insert(rec.costs.begin() + static_cast<std::ptrdiff_t>(cat), 0.5);
        for (std::size_t w = v + 1; w <= n; ++w) ++rec.cost_offsets[w];
      }
      break;
    default:  // a coordinate of a row becomes -0.0 for 0.0 (or the other way round)
      for (std::size_t i = 0; i < rec.neighbor_coords.size(); ++i) {
        double& x = rec.neighbor_coords[(i + pick(rec.neighbor_coords.size())) %
                                        rec.neighbor_coords.size()];
        if (x == 0.0) {
          x = std::signbit(x) ? 0.0 : -0.0;
          break;
        }
      }
      break;
  }
}

enum class Outcome { kRestored, kRefused, kOtherError };

Outcome run(const std::function<Roadmap(const RoadmapRecord&)>& restore, const RoadmapRecord& rec,
            Roadmap* out) {
  try {
    *out = restore(rec);
    return Outcome::kRestored;
  } catch (const std::invalid_argument&) {
    return Outcome::kRefused;
  } catch (...) {
    return Outcome::kOtherError;
  }
}

// Both roadmaps answer alike: the same export, the same tree, the same lookups. With
// `ways_back`, the costs of reverse rows may differ (neither NaN).
bool same_roadmap(const Roadmap& a, const Roadmap& b, bool ways_back = false) {
  const RoadmapRecord ra = brimquell::export_roadmap(a), rb = brimquell::export_roadmap(b);
  if (!(ways_back ? same_record_but_ways_back(ra, rb) : same_record(ra, rb))) return false;
  if (a.n_states() != b.n_states() || a.state_size() != b.state_size()) return false;
  const auto ta = brimquell::kdTreeIO::export_links(a.state_tree());
  const auto tb = brimquell::kdTreeIO::export_links(b.state_tree());
  if (ta.dim != tb.dim || !same_bits(ta.coords, tb.coords) || ta.left != tb.left ||
      ta.right != tb.right || ta.root != tb.root)
    return false;
  const int n = brimquell::RoadmapInternals::vertex_count(a);
  for (int v = 0; v < n; ++v) {
    const double* s = brimquell::RoadmapInternals::vertex(a, v).state;
    if (b.find(brimquell::StateView(s, a.state_size())) != v) return false;
  }
  return true;
}

// The restore and the replay with per-side costs.
Roadmap restore_per_side(const RoadmapRecord& rec) { return brimquell::restore_roadmap(rec, true); }
Roadmap replay_per_side(const RoadmapRecord& rec) { return replay(rec, true); }
Roadmap restore_plain(const RoadmapRecord& rec) { return brimquell::restore_roadmap(rec); }
Roadmap replay_plain(const RoadmapRecord& rec) { return replay(rec); }

int test_round_trips_and_damage() {
  std::mt19937_64 rng(20261217);
  int restored = 0, refused = 0, mutated = 0, disagreements = 0;
  for (int round = 0; round < 400; ++round) {
    // Now and then a larger roadmap with long lists: ids past 255 and lists past 64 rows
    // take the other ways of finding repeated rows.
    const bool large = round % 25 == 7;
    const int dim = large ? 4 : 1 + round % 4;  // 1 and 4 take the code for any width
    const int n = large             ? 300 + static_cast<int>(rng() % 300)
                  : round % 10 == 0 ? round % 3
                                    : 1 + static_cast<int>(rng() % 60);
    const int k = large
                      ? 40 + static_cast<int>(rng() % 60)
                      : static_cast<int>(rng() % 24);  // above 16 rows, repeats are found by marks
    const Roadmap original = random_roadmap(rng, dim, n, k);
    const RoadmapRecord rec = brimquell::export_roadmap(original);
    Roadmap fast, slow;
    const Outcome f = run(restore_plain, rec, &fast);
    const Outcome s = run(replay_plain, rec, &slow);
    CHECK(f == Outcome::kRestored && s == Outcome::kRestored);
    if (f == Outcome::kRestored && s == Outcome::kRestored) {
      CHECK(same_record(brimquell::export_roadmap(fast), rec));
      CHECK(same_roadmap(fast, slow));
      CHECK(same_roadmap(fast, original));
      ++restored;
      // The record with costs of their own on some ways back (+infinity among them), as
      // a directed roadmap's: with per-side costs restored exactly and accepted by the
      // replay; without, refused by both.
      RoadmapRecord directed = rec;
      const std::vector<char> marks = reverse_cost_marks(rec);
      bool changed = false;
      for (std::size_t i = 0; i < directed.costs.size(); ++i) {
        if (!marks[i] || rng() % 2 != 0) continue;
        const double c = rng() % 3 == 0 ? kInf : 0.25 * static_cast<double>(rng() % 9);
        changed |= c != directed.costs[i];
        directed.costs[i] = c;
      }
      Roadmap fd, sd;
      const Outcome fo = run(restore_per_side, directed, &fd);
      const Outcome so = run(replay_per_side, directed, &sd);
      CHECK(fo == Outcome::kRestored && so == Outcome::kRestored);
      if (fo == Outcome::kRestored && so == Outcome::kRestored) {
        CHECK(same_record(brimquell::export_roadmap(fd), directed));
        CHECK(same_roadmap(fd, sd, true));
      }
      if (changed) {
        CHECK(run(restore_plain, directed, &fd) == Outcome::kRefused);
        CHECK(run(replay_plain, directed, &sd) == Outcome::kRefused);
      }
    }
    for (int m = 0; m < 40; ++m) {
      RoadmapRecord bad = rec;
      const int changes = 1 + static_cast<int>(rng() % 3);
      for (int c = 0; c < changes; ++c) mutate(bad, rng);
      Roadmap a, b;
      const Outcome fa = run(restore_plain, bad, &a);
      const Outcome sb = run(replay_plain, bad, &b);
      ++mutated;
      if (fa != sb || fa == Outcome::kOtherError ||
          (fa == Outcome::kRestored && !same_roadmap(a, b))) {
        if (++disagreements <= 5)
          std::fprintf(stderr, "  round %d mutation %d: fast %d, replay %d\n", round, m,
                       static_cast<int>(fa), static_cast<int>(sb));
      }
      refused += fa == Outcome::kRefused;
      // With per-side costs: the same verdicts, and a restored record comes back exactly.
      const Outcome pa = run(restore_per_side, bad, &a);
      const Outcome pb = run(replay_per_side, bad, &b);
      if (pa != pb || pa == Outcome::kOtherError ||
          (pa == Outcome::kRestored &&
           (!same_roadmap(a, b, true) || !same_record(brimquell::export_roadmap(a), bad)))) {
        if (++disagreements <= 5)
          std::fprintf(stderr, "  round %d mutation %d, per side: fast %d, replay %d\n", round, m,
                       static_cast<int>(pa), static_cast<int>(pb));
      }
    }
  }
  CHECK(disagreements == 0);
  // The damage must mostly be caught, and the intact records all restored.
  CHECK(restored == 400);
  CHECK(refused > mutated / 2);
  std::printf("  %d records restored, %d of %d damaged ones refused\n", restored, refused, mutated);
  return 0;
}

}  // namespace

int main() {
  const int before = g_failed_checks;
  try {
    test_round_trips_and_damage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "  unexpected exception: %s\n", e.what());
    ++g_failed_checks;
  }
  const bool ok = g_failed_checks == before;
  std::printf("%s restore_matches_the_replay_on_random_and_damaged_records\n",
              ok ? "PASS" : "FAIL");
  std::printf("%d passed, %d failed\n", ok ? 1 : 0, ok ? 0 : 1);
  return ok ? 0 : 1;
}
