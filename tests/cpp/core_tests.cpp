// Tests of the C++ core on its own, without Python: the cases where native code can go
// wrong without the Python tests noticing (empty and degenerate inputs, deep chains,
// NaN, atomic failure) and the geometry pre-tests against the plain full test.
// Build with -DBRIMQUELL_BUILD_TESTS=ON and run with ctest (scripts/cpp_test.sh).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

#include "check.hpp"
#include "core/errors.hpp"
#include "core/geometry/polygon.hpp"
#include "core/geometry/predicates.hpp"
#include "core/graph/roadmap.hpp"
#include "core/planning/interruption.hpp"
#include "core/planning/prm.hpp"
#include "core/planning/search_space.hpp"
#include "core/robot/se2.hpp"
#include "core/search/dijkstra.hpp"
#include "core/search/frontier.hpp"
#include "core/spatial/kd_tree.hpp"
#include "core/spatial/planar_grid.hpp"
#include "core/spatial/pose_grid.hpp"
#include "core/visibility/exact_orientation.hpp"
#include "core/visibility/visibility_graph.hpp"
#include "core/world/obstacle_set.hpp"
#include "core/world/planar_world.hpp"

namespace {

// --- A minimal harness: TEST registers a case, CHECK records a failure and goes on. ---

struct Case {
  const char* name;
  void (*run)();
};
std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}
using brimquell_test::g_failed_checks;

struct Registrar {
  Registrar(const char* name, void (*run)()) { cases().push_back({name, run}); }
};

#define TEST(name)                                \
  void name();                                    \
  const Registrar registrar_##name(#name, &name); \
  void name()

// Runs f on a thread with a small stack (256 KiB), so that code which recursed once per
// level of a deep structure overflows here even at depths that are quick to build.
void on_small_stack(const std::function<void()>& f) {
#if defined(__unix__) || defined(__APPLE__)
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&f)) != 0) {
    f();
  } else {
    pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attr);
#else
  f();
#endif
}

// Whether f throws exactly an E (or something derived from it).
template <typename E>
bool throws(const std::function<void()>& f) {
  try {
    f();
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

using brimquell::kdTree;
using brimquell::Point2;
using brimquell::Polygon;
using brimquell::PolygonPoints;
using brimquell::Roadmap;
using brimquell::RoadmapNode;
using brimquell::Segment2;
using brimquell::State;
using brimquell::StateMatrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

State state2(double x, double y) { return (State(2) << x, y).finished(); }

double squared_distance(const State& a, const State& b) { return (a - b).squaredNorm(); }

// Index of the row of `rows` nearest to q by brute force (first among equals), or -1
// when no row lies at a finite squared distance.
int brute_nearest(const StateMatrix& rows, const State& q) {
  int best = -1;
  double best_d = std::numeric_limits<double>::max();
  for (Eigen::Index i = 0; i < rows.rows(); ++i) {
    const double d = squared_distance(rows.row(i).transpose(), q);
    if (d < best_d) {
      best_d = d;
      best = static_cast<int>(i);
    }
  }
  return best;
}

// --- k-d tree ---

// The pre-order listing names every stored state once, each after the state whose
// subtree holds it (built part, appended part and re-laid-out part alike).
TEST(tree_preorder_lists_every_state_once_parents_first) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  StateMatrix built(300, 2);
  for (int i = 0; i < 300; ++i) built.row(i) << u(rng), u(rng);
  brimquell::kdTree tree(built);
  for (int i = 0; i < 5000; ++i) tree.append_state(state2(u(rng), i % 7 == 0 ? 0.5 : u(rng)));
  std::vector<int> order;
  tree.preorder_indices(order);
  std::vector<int> seen(static_cast<std::size_t>(tree.count_states()), 0);
  for (const int t : order) seen[static_cast<std::size_t>(t)] += 1;
  CHECK(static_cast<int>(order.size()) == tree.count_states());
  CHECK(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; }));
  CHECK(tree.state_at(order[0]) == tree.at_depth(0).row(0).transpose());  // the root first
  brimquell::kdTree empty;
  empty.preorder_indices(order);
  CHECK(order.empty());
}

TEST(empty_tree_answers_and_refuses) {
  for (const kdTree& tree : {kdTree(), kdTree(StateMatrix(0, 3))}) {
    CHECK(tree.empty());
    CHECK(tree.count_states() == 0);
    CHECK(tree.at_depth(0).rows() == 0 && tree.at_depth(0).cols() == 0);
    const State q = state2(0.0, 0.0);
    CHECK(throws<brimquell::EmptyTreeException>([&] { tree.nearest_neighbor(q); }));
    CHECK(throws<brimquell::EmptyTreeException>([&] { tree.k_nearest_neighbors(q, 1); }));
    CHECK(throws<brimquell::EmptyTreeException>([&] { tree.nearest_index(q); }));
  }
  // The first appended state fixes the dimension of an empty tree.
  kdTree tree;
  tree.append_state(state2(1.0, 2.0));
  CHECK(tree.state_dim() == 2 && tree.count_states() == 1);
  CHECK(throws<brimquell::BadStateSizeException>([&] { tree.append_state(State::Zero(3)); }));
  CHECK(tree.count_states() == 1);
  CHECK(throws<std::invalid_argument>([] { kdTree().append_state(State(0)); }));
  CHECK(throws<std::invalid_argument>([] { kdTree(StateMatrix(2, 0)); }));
}

TEST(deep_chain_of_sorted_appends) {
  // Sorted appends to an empty tree make a chain as deep as the tree is large; every
  // query and the destructor must cope without recursing. (Each append walks the whole
  // chain, so the depth is kept moderate and the stack small instead.)
  on_small_stack([] {
    constexpr int n = 20000;
    kdTree tree;
    StateMatrix rows(n, 2);
    for (int i = 0; i < n; ++i) {
      rows.row(i) << i * 0.5, i * 0.25;
      tree.append_state(rows.row(i).transpose());
    }
    CHECK(tree.count_states() == n);
    CHECK(tree.at_depth(n - 1).rows() == 1 && tree.at_depth(n - 1)(0, 0) == (n - 1) * 0.5);
    CHECK(tree.at_depth(n).rows() == 0);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coord(-10.0, n * 0.5 + 10.0);
    for (int trial = 0; trial < 20; ++trial) {
      const State q = state2(coord(rng), coord(rng) * 0.5);
      const int expect = brute_nearest(rows, q);
      CHECK(tree.nearest_neighbor(q) == rows.row(expect).transpose());
      const StateMatrix k = tree.k_nearest_neighbors(q, 3);
      CHECK(k.rows() == 3 && k.row(0) == rows.row(expect));
      CHECK(squared_distance(k.row(0).transpose(), q) <= squared_distance(k.row(1).transpose(), q));
      CHECK(squared_distance(k.row(1).transpose(), q) <= squared_distance(k.row(2).transpose(), q));
    }
  });
}

TEST(nan_and_infinite_rows_are_never_returned) {
  StateMatrix rows(5, 2);
  rows << kNaN, 0.0,  //
      1.0, 1.0,       //
      kInf, 2.0,      //
      0.0, 0.0,       //
      2.0, kNaN;
  const kdTree tree(rows);
  CHECK(tree.count_states() == 5);
  const State q = state2(0.1, 0.1);
  CHECK(tree.nearest_neighbor(q) == state2(0.0, 0.0));
  const StateMatrix k = tree.k_nearest_neighbors(q, 5);
  CHECK(k.rows() == 2);
  CHECK(k.rows() == 2 && k.row(0) == state2(0.0, 0.0).transpose() &&
        k.row(1) == state2(1.0, 1.0).transpose());
  // A query with NaN is at a NaN distance from everything: nothing qualifies.
  CHECK(throws<std::invalid_argument>([&] { tree.nearest_neighbor(state2(kNaN, 0.0)); }));
  CHECK(tree.k_nearest_neighbors(state2(kNaN, 0.0), 3).rows() == 0);
  CHECK(tree.nearest_index(state2(kNaN, 0.0)) == -1);

  // A tree of NaN rows only, built or appended, answers nothing and stays intact.
  StateMatrix nan_rows = StateMatrix::Constant(40, 3, kNaN);
  kdTree nan_tree(nan_rows);
  for (int i = 0; i < 40; ++i) nan_tree.append_state(State::Constant(3, kNaN));
  CHECK(nan_tree.count_states() == 80);
  CHECK(throws<std::invalid_argument>([&] { nan_tree.nearest_neighbor(State::Zero(3)); }));
  CHECK(nan_tree.k_nearest_neighbors(State::Zero(3), 10).rows() == 0);
}

TEST(k_nearest_matches_brute_force_with_duplicates) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> small(0, 6);  // many exact duplicates and ties
  for (const int dim : {1, 2, 3, 5}) {
    StateMatrix rows(300, dim);
    for (Eigen::Index i = 0; i < rows.rows(); ++i)
      for (int j = 0; j < dim; ++j) rows(i, j) = small(rng);
    const kdTree tree(rows);
    for (int trial = 0; trial < 30; ++trial) {
      State q(dim);
      for (int j = 0; j < dim; ++j) q[j] = small(rng) + 0.5 * (trial % 2);
      std::vector<double> all;
      for (Eigen::Index i = 0; i < rows.rows(); ++i)
        all.push_back(squared_distance(rows.row(i).transpose(), q));
      std::sort(all.begin(), all.end());
      const StateMatrix k = tree.k_nearest_neighbors(q, 17);
      CHECK(k.rows() == 17);
      for (Eigen::Index i = 0; i < k.rows(); ++i)
        CHECK(squared_distance(k.row(i).transpose(), q) == all[static_cast<std::size_t>(i)]);
    }
  }
}

// Point sets where the grid's shortcuts could go wrong: exact ties and duplicates (a
// small lattice), a half-lattice mix, one line (a single column of cells), a dense
// cluster with far outliers (cells that fit badly), and coordinates whose squared
// distances overflow.
std::vector<std::array<double, 2>> grid_test_points(int kind, int n, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> lattice(0, 6);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<std::array<double, 2>> out;
  for (int i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        out.push_back({double(lattice(rng)), double(lattice(rng))});
        break;
      case 1:
        out.push_back({unit(rng) < 0 ? lattice(rng) * 0.25 : unit(rng), lattice(rng) * 0.25});
        break;
      case 2:
        out.push_back({3.0, unit(rng)});
        break;
      case 3:
        out.push_back(i % 97 == 0 ? std::array<double, 2>{unit(rng) * 1e6, 1e6}
                                  : std::array<double, 2>{1e-3 * unit(rng), 1e-3 * unit(rng)});
        break;
      default:
        out.push_back({unit(rng) * 1e300, unit(rng) * 1e300});
        break;
    }
  }
  return out;
}

TEST(planar_grid_answers_as_the_tree_walk_or_declines) {
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<int> from_grid, from_tree, tags;
  std::vector<double> coords;
  for (int kind = 0; kind <= 5; ++kind) {
    // kind 5: generic doubles, where nearly every query must be answered.
    const int n = 3000;
    const auto points =
        kind == 5 ? std::vector<std::array<double, 2>>{} : grid_test_points(kind, n, rng);
    kdTree tree;
    brimquell::PlanarGrid grid;
    int asked = 0, answered = 0;
    for (int i = 0; i < n; ++i) {
      const std::array<double, 2> p = kind == 5 ? std::array<double, 2>{unit(rng), unit(rng)}
                                                : points[static_cast<std::size_t>(i)];
      if (i > 0) {
        // Queries at stored points (exact ties at distance 0) and between them.
        const auto& near = kind == 5 ? p : points[static_cast<std::size_t>(rng() % i)];
        const State q =
            i % 3 == 0 ? state2(near[0], near[1]) : state2(p[0] + 0.125 * (i % 2), p[1]);
        const int k = 1 + i % 23;
        ++asked;
        if (grid.k_nearest(q[0], q[1], k, from_grid, coords, tags)) {
          ++answered;
          tree.k_nearest_indices(q, k, from_tree);
          CHECK(from_grid == from_tree);
          for (std::size_t j = 0; j < from_grid.size() && j < from_tree.size(); ++j) {
            const auto s = tree.state_at(from_grid[j]);
            CHECK(s[0] == coords[2 * j] && s[1] == coords[2 * j + 1]);
            CHECK(tags[j] == 7 * from_grid[j] + 3);
          }
        }
      }
      tree.append_state(state2(p[0], p[1]));
      grid.append(p[0], p[1], 7 * i + 3);
    }
    if (kind == 5) CHECK(answered > asked * 9 / 10);
  }
  // A non-finite state turns the grid off: it declines from then on.
  brimquell::PlanarGrid grid;
  for (int i = 0; i < 1000; ++i) grid.append(unit(rng), unit(rng));
  CHECK(grid.k_nearest(0.1, 0.2, 5, from_grid, coords, tags));
  grid.append(kInf, 0.0);
  CHECK(!grid.k_nearest(0.1, 0.2, 5, from_grid, coords, tags));
  CHECK(!grid.k_nearest(kNaN, 0.2, 5, from_grid, coords, tags));
}

// Generic points in blobs of very different density: crowded cells keep most of their
// states in overflow runs (moved several times as they grow) while their queries are
// still answered, across many layouts and the appends between them. The prefetch hints,
// given near and far points, must change nothing.
TEST(planar_grid_crowded_cells_answer_as_the_tree_walk) {
  std::mt19937_64 rng(33);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> spread(0.0, 1.0);
  const std::array<std::array<double, 3>, 4> blobs = {
      {{0.2, 0.3, 0.02}, {0.7, 0.6, 0.01}, {0.5, 0.9, 0.05}, {0.9, 0.1, 0.004}}};
  kdTree tree;
  brimquell::PlanarGrid grid;
  std::vector<int> from_grid, from_tree, tags;
  std::vector<double> coords;
  const int n = 40000;
  int asked = 0, answered = 0, answered_late = 0;
  for (int i = 0; i < n; ++i) {
    std::array<double, 2> p{unit(rng), unit(rng)};
    if (i % 5 != 0) {
      const auto& b = blobs[static_cast<std::size_t>(i % 4)];
      p = {b[0] + b[2] * spread(rng), b[1] + b[2] * spread(rng)};
    }
    const int k = i % 7 == 0 ? 1 + i % 48 : 10;
    grid.prefetch(p[0], p[1], k, false);
    grid.prefetch(unit(rng) * 4.0 - 2.0, i % 11 == 0 ? kNaN : unit(rng), k, i % 2 == 0);
    grid.prefetch(p[0], p[1], k, true);
    if (i % 3 == 0) {
      ++asked;
      if (grid.k_nearest(p[0], p[1], k, from_grid, coords, tags)) {
        ++answered;
        if (i >= n / 2) ++answered_late;
        tree.k_nearest_indices(state2(p[0], p[1]), k, from_tree);
        CHECK(from_grid == from_tree);
        for (std::size_t j = 0; j < from_grid.size() && j < from_tree.size(); ++j) {
          const auto s = tree.state_at(from_grid[j]);
          CHECK(s[0] == coords[2 * j] && s[1] == coords[2 * j + 1]);
          CHECK(tags[j] == from_grid[j] - 5);
        }
      }
    }
    tree.append_state(state2(p[0], p[1]));
    grid.append(p[0], p[1], i - 5);
  }
  CHECK(answered > asked * 9 / 10);
  CHECK(answered_late > asked * 4 / 10);
}

TEST(bulk_linking_builds_the_tree_appends_build) {
  std::mt19937_64 rng(5);
  for (const int dim : {1, 2, 3, 6}) {
    for (int trial = 0; trial < 6; ++trial) {
      std::uniform_int_distribution<int> value(0, trial % 2 ? 5 : 1000000);  // ties, or few
      const int seeds = trial % 3 == 0 ? 0 : 40 + 30 * trial;
      StateMatrix rows(seeds, dim);
      for (Eigen::Index i = 0; i < rows.rows(); ++i)
        for (int j = 0; j < dim; ++j) rows(i, j) = value(rng);
      kdTree one_by_one(rows), in_bulk(rows);
      State s(dim);
      for (int i = 0; i < 2500; ++i) {
        for (int j = 0; j < dim; ++j) s[j] = value(rng);
        if (i % 101 == 7) s[0] = kNaN;  // goes right everywhere
        one_by_one.append_state(s);
        // Mostly deferred; linked in large groups, or in small ones (plain descents),
        // or appended plainly (which links first).
        if (i % 700 == 699)
          in_bulk.append_state(s);
        else
          in_bulk.append_unlinked(s);
        if (i % 997 == 3 || (trial % 2 == 1 && i % 13 == 0)) in_bulk.link_pending();
      }
      CHECK(throws<std::logic_error>([&] { in_bulk.nearest_index(State::Zero(dim)); }));
      in_bulk.link_pending();
      CHECK(in_bulk.count_states() == one_by_one.count_states());
      for (int depth = 0;; ++depth) {
        const StateMatrix a = one_by_one.at_depth(depth), b = in_bulk.at_depth(depth);
        CHECK(a.rows() == b.rows());
        if (a.rows() != b.rows() || a.rows() == 0) break;
        CHECK((a.array() == b.array() || (a.array().isNaN() && b.array().isNaN())).all());
      }
      std::vector<int> x, y;
      for (int t = 0; t < 100; ++t) {
        for (int j = 0; j < dim; ++j) s[j] = value(rng) + 0.5 * (t % 2);
        one_by_one.k_nearest_indices(s, 1 + t % 12, x);
        in_bulk.k_nearest_indices(s, 1 + t % 12, y);
        CHECK(x == y);
      }
    }
  }
}

// --- Roadmap and dijkstra ---

// Everything observable about a roadmap, for before/after comparisons.
struct Snapshot {
  int state_size;
  int n_states;
  StateMatrix states;
  std::vector<RoadmapNode> nodes;
  int tree_count;  // the state tree's size, seen through a query that returns them all

  explicit Snapshot(const Roadmap& r)
      : state_size(r.state_size()),
        n_states(r.n_states()),
        states(r.states()),
        nodes(r.nodes()),
        tree_count(r.n_states() == 0
                       ? 0
                       : static_cast<int>(r.k_states_nearest(State::Zero(2), 1 << 20).rows())) {}

  bool operator==(const Snapshot& o) const {
    if (state_size != o.state_size || n_states != o.n_states || tree_count != o.tree_count ||
        states != o.states || nodes.size() != o.nodes.size())
      return false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const RoadmapNode &a = nodes[i], &b = o.nodes[i];
      if (a.state != b.state || a.neighbors.rows() != b.neighbors.rows() ||
          a.neighbors.cols() != b.neighbors.cols() || a.neighbors != b.neighbors ||
          a.costs != b.costs)
        return false;
    }
    return true;
  }
};

Roadmap triangle_roadmap() {
  Roadmap r(2);
  r.add_node(state2(0.0, 0.0), StateMatrix(0, 2), Eigen::VectorXd(0));
  StateMatrix n1(1, 2);
  n1 << 0.0, 0.0;
  r.add_node(state2(1.0, 0.0), n1, Eigen::VectorXd::Constant(1, 1.0));
  StateMatrix n2(2, 2);
  n2 << 0.0, 0.0, 1.0, 0.0;
  r.add_node(state2(0.0, 1.0), n2, (Eigen::VectorXd(2) << 1.0, 2.0).finished());
  return r;
}

TEST(failed_add_node_changes_nothing) {
  StateMatrix stored(1, 2);
  stored << 1.0, 0.0;
  StateMatrix with_nan(2, 2);
  with_nan << 1.0, 0.0, kNaN, 0.0;
  StateMatrix missing(2, 2);
  missing << 1.0, 0.0, 5.0, 5.0;  // the first row is stored, the second is not
  StateMatrix too_wide = StateMatrix::Zero(1, 3);
  const Eigen::VectorXd one = Eigen::VectorXd::Constant(1, 1.0);
  const Eigen::VectorXd two = Eigen::VectorXd::Constant(2, 1.0);

  struct Attempt {
    const char* what;
    std::function<void(Roadmap&)> call;
  };
  const std::vector<Attempt> attempts = {
      {"NaN state", [&](Roadmap& r) { r.add_node(state2(kNaN, 0.0), stored, one); }},
      {"NaN neighbour", [&](Roadmap& r) { r.add_node(state2(3.0, 3.0), with_nan, two); }},
      {"too few costs", [&](Roadmap& r) { r.add_node(state2(3.0, 3.0), missing, one); }},
      {"state too long", [&](Roadmap& r) { r.add_node(State::Zero(3), stored, one); }},
      {"empty state", [&](Roadmap& r) { r.add_node(State(0), stored, one); }},
      {"neighbour too wide", [&](Roadmap& r) { r.add_node(state2(3.0, 3.0), too_wide, one); }},
      {"missing neighbour", [&](Roadmap& r) { r.add_node(state2(3.0, 3.0), missing, two); }},
      {"missing neighbour, stored state",
       [&](Roadmap& r) { r.add_node(state2(0.0, 0.0), missing, two); }},
  };
  for (const Attempt& attempt : attempts) {
    Roadmap r = triangle_roadmap();
    const Snapshot before(r);
    bool threw = false;
    try {
      attempt.call(r);
    } catch (const std::exception&) {
      threw = true;
    }
    if (!threw || !(Snapshot(r) == before))
      std::fprintf(stderr, "  add_node case: %s\n", attempt.what);
    CHECK(threw);
    CHECK(Snapshot(r) == before);
    // The roadmap still works after the failure.
    r.add_node(state2(3.0, 3.0), stored, one);
    CHECK(r.n_states() == before.n_states + 1);
    CHECK(r.node_at(state2(1.0, 0.0)).neighbors.rows() == 3);
  }
}

TEST(empty_roadmap_answers_and_refuses) {
  const Roadmap r;
  CHECK(r.state_size() < 0 && r.n_states() == 0);
  CHECK(r.states().rows() == 0 && r.states().cols() == 0);
  CHECK(r.nodes().empty());
  CHECK(throws<brimquell::EmptyTreeException>([&] { r.node_nearest(state2(0.0, 0.0)); }));
  CHECK(throws<brimquell::MissingStateRoadmapException>([&] { r.node_at(state2(0.0, 0.0)); }));
  // start == goal is a path of one row whether stored or not; else no path.
  CHECK(brimquell::dijkstra(r, state2(1.0, 1.0), state2(1.0, 1.0)).rows() == 1);
  CHECK(throws<brimquell::MissingStartException>(
      [&] { brimquell::dijkstra(r, state2(1.0, 1.0), state2(2.0, 2.0)); }));
}

TEST(deep_chain_roadmap_and_long_path) {
  // A path graph of sorted states: a deep chain in the state tree and a path as long as
  // the roadmap through dijkstra.
  on_small_stack([] {
    constexpr int n = 15000;
    Roadmap r(2);
    r.add_node(state2(0.0, 0.0), StateMatrix(0, 2), Eigen::VectorXd(0));
    for (int i = 1; i < n; ++i) {
      StateMatrix prev(1, 2);
      prev << i - 1.0, 0.0;
      r.add_node(state2(i, 0.0), prev, Eigen::VectorXd::Constant(1, 1.0));
    }
    CHECK(r.n_states() == n);
    CHECK(r.state_nearest(state2(n + 5.0, 1.0)) == state2(n - 1.0, 0.0));
    const StateMatrix path = brimquell::dijkstra(r, state2(0.0, 0.0), state2(n - 1.0, 0.0));
    CHECK(path.rows() == n);
    if (path.rows() == n) {
      for (int i = 0; i < n; i += 997) CHECK(path(i, 0) == i);
      CHECK(path(n - 1, 0) == n - 1.0);
    }
  });
}

// A search keeps a read-only copy of the adjacency that copies of the roadmap share;
// changing one copy must leave the other's searches as they were.
TEST(roadmap_copies_search_independently) {
  Roadmap a(2);
  a.add_node(state2(0.0, 0.0), StateMatrix(0, 2), Eigen::VectorXd(0));
  a.add_node(state2(1.0, 0.0), state2(0.0, 0.0).transpose(), Eigen::VectorXd::Constant(1, 5.0));
  a.add_node(state2(2.0, 0.0), state2(1.0, 0.0).transpose(), Eigen::VectorXd::Constant(1, 5.0));
  CHECK(brimquell::dijkstra(a, state2(0.0, 0.0), state2(2.0, 0.0)).rows() == 3);
  Roadmap b = a;
  // A direct edge from the start to the goal, cheaper than the two hops.
  StateMatrix both(2, 2);
  both << 0.0, 0.0, 2.0, 0.0;
  b.add_node(state2(5.0, 5.0), both, Eigen::VectorXd::Constant(2, 1.0));
  CHECK(brimquell::dijkstra(b, state2(0.0, 0.0), state2(2.0, 0.0)).rows() == 3);
  CHECK(brimquell::dijkstra(b, state2(0.0, 0.0), state2(2.0, 0.0))(1, 0) == 5.0);
  CHECK(brimquell::dijkstra(a, state2(0.0, 0.0), state2(2.0, 0.0))(1, 0) == 1.0);
  CHECK(brimquell::dijkstra(a, state2(0.0, 0.0), state2(5.0, 5.0)).rows() == 0);
}

// The frontier must move its entries exactly as std::push_heap / std::pop_heap do with
// the comparison on priority alone, because the order in which equal priorities leave
// decides which of several equally cheap paths a search returns.
TEST(frontier_moves_entries_as_the_standard_heap_does) {
  struct Entry {
    double priority;
    std::int32_t vertex;
  };
  const auto above = [](const Entry& a, const Entry& b) { return a.priority > b.priority; };
  std::mt19937 rng(7);
  for (const int distinct : {1, 3, 50, 1 << 30}) {
    brimquell::Frontier frontier;
    std::vector<Entry> heap;
    std::int32_t next = 0;
    bool same = true;
    for (int step = 0; step < 20000 && same; ++step) {
      // Pushes win two times in three, so the heap grows to a few thousand entries.
      if (heap.empty() || rng() % 3 != 0) {
        const double p = static_cast<double>(rng() % static_cast<unsigned>(distinct));
        heap.push_back({p, next});
        std::push_heap(heap.begin(), heap.end(), above);
        frontier.push(p, next++);
      } else {
        std::pop_heap(heap.begin(), heap.end(), above);
        const Entry want = heap.back();
        heap.pop_back();
        const brimquell::FrontierEntry got = frontier.pop();
        same = got.vertex == want.vertex && got.priority == want.priority;
      }
      same = same && frontier.size() == heap.size();
      for (std::size_t i = 0; same && i < heap.size(); ++i)
        same = frontier.data()[i].vertex == heap[i].vertex;
    }
    CHECK(same);
  }
}

TEST(dijkstra_refuses_negative_costs_and_never_takes_nan_ones) {
  for (const double bad : {-1.0, kNaN}) {
    Roadmap r(2);
    r.add_node(state2(0.0, 0.0), StateMatrix(0, 2), Eigen::VectorXd(0));
    StateMatrix prev(1, 2);
    prev << 0.0, 0.0;
    r.add_node(state2(1.0, 0.0), prev, Eigen::VectorXd::Constant(1, bad));
    const auto search = [&] { return brimquell::dijkstra(r, state2(0.0, 0.0), state2(1.0, 0.0)); };
    if (bad < 0) {
      CHECK(throws<std::invalid_argument>(search));
    } else {
      // An edge whose cost is NaN is never relaxed: the goal is simply unreachable.
      const StateMatrix path = search();
      CHECK(path.rows() == 0 && path.cols() == 0);
    }
  }
}

// --- Geometry: the segment-polygon pre-tests against the full test ---

// The full test without any pre-test: every edge in order, then both end points.
int reference_segment_intersects_polygon(const Segment2& segment, const Polygon& polygon) {
  for (int i = 0; i < polygon.n_points(); ++i) {
    const int r =
        brimquell::segments_intersect(segment, {polygon.vertex(i), polygon.vertex(i + 1)});
    if (r > 0) return r;
  }
  if (brimquell::inside_polygon(segment.first, polygon) &&
      brimquell::inside_polygon(segment.second, polygon))
    return 3;
  return 0;
}

// A star-shaped ring of n vertices around (cx, cy), counter-clockwise unless `hollow`.
Polygon star(int n, double cx, double cy, double r_in, double r_out, bool hollow,
             std::mt19937& rng) {
  std::uniform_real_distribution<double> radius(r_in, r_out);
  PolygonPoints pts(n, 2);
  for (int i = 0; i < n; ++i) {
    const double a = 6.283185307179586 * i / n;
    const double r = radius(rng);
    const int row = hollow ? n - 1 - i : i;
    pts(row, 0) = cx + r * std::cos(a);
    pts(row, 1) = cy + r * std::sin(a);
  }
  return Polygon(pts);
}

TEST(edge_pre_tests_agree_with_the_full_test) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> coord(-6.0, 6.0);
  std::uniform_int_distribution<int> pick(0, 1 << 30);
  int compared = 0, met = 0;
  // Small polygons use only the whole-polygon box; above 32 vertices the runs of 16
  // edges have boxes of their own.
  for (const int n : {3, 7, 33, 64, 200, 1001}) {
    for (const bool hollow : {false, true}) {
      const Polygon p = star(n, 0.5, -0.25, 1.0, 4.0, hollow, rng);
      std::vector<Segment2> segments;
      for (int i = 0; i < 1500; ++i)
        segments.push_back({Point2(coord(rng), coord(rng)), Point2(coord(rng), coord(rng))});
      // Segments through, along and ending on vertices and edges, and degenerate ones.
      for (int i = 0; i < 300; ++i) {
        const Point2 a = p.vertex(pick(rng)), b = p.vertex(pick(rng));
        const Point2 far(coord(rng), coord(rng));
        segments.push_back({a, b});
        segments.push_back({a, far});
        segments.push_back({a, a});
        segments.push_back({0.5 * (a + p.vertex(pick(rng) + 1)), far});
        const int e = pick(rng);
        const Point2 c = p.vertex(e), d = p.vertex(e + 1);
        segments.push_back({c + 0.25 * (d - c), c + 2.0 * (d - c)});  // along an edge
      }
      // Segments far away, huge or with non-finite coordinates.
      segments.push_back({Point2(100.0, 100.0), Point2(101.0, 100.0)});
      segments.push_back({Point2(-1e300, 0.0), Point2(1e300, 0.0)});
      segments.push_back({Point2(kNaN, 0.0), Point2(1.0, 1.0)});
      segments.push_back({Point2(-kInf, 0.0), Point2(kInf, 0.5)});
      for (const Segment2& s : segments) {
        const int got = brimquell::segment_intersects_polygon(s, p);
        const int want = reference_segment_intersects_polygon(s, p);
        if (got != want) {
          std::fprintf(stderr, "  n=%d hollow=%d (%.17g,%.17g)-(%.17g,%.17g): %d, want %d\n", n,
                       hollow, s.first.x(), s.first.y(), s.second.x(), s.second.y(), got, want);
        }
        CHECK(got == want);
        ++compared;
        met += want != 0;
      }
    }
  }
  // The table must exercise both outcomes, or it proves little.
  CHECK(met > compared / 10 && met < compared - compared / 10);
}

// PolygonSpace tests an edge only against the solid obstacles its grid finds near the
// edge (hollow ones and ones with non-finite vertices always); the answer must be that
// of the plain loop over every obstacle, at any scale and offset of the world.
// direction_key: one key per direction modulo pi, and two keys lie no farther apart on
// their circle of length 2 than the directions' angle (and at least half of it), which
// is what lets the grid certify an angle from keys. atan2 in long double is the
// reference.
TEST(direction_keys_follow_the_angle) {
  using brimquell::direction_key;
  CHECK(direction_key(1.0, 0.0) == 0.0 && direction_key(-3.0, 0.0) == 0.0);
  CHECK(direction_key(0.0, 2.0) == 1.0 && direction_key(0.0, -2.0) == 1.0);
  CHECK(direction_key(-0.0, 5.0) == 1.0 && direction_key(1.0, 1.0) == 0.5);
  CHECK(std::isnan(direction_key(0.0, 0.0)));
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const long double pi = 3.141592653589793238462643383279503L;
  const auto angle = [&](double x, double y) {  // in [0, pi)
    long double a = std::atan2(static_cast<long double>(y), static_cast<long double>(x));
    while (a < 0) a += pi;
    while (a >= pi) a -= pi;
    return a;
  };
  const auto around = [](long double d, long double period) {
    d = std::fabs(d);
    return std::min(d, period - d);
  };
  for (int i = 0; i < 20000; ++i) {
    const double scale = std::pow(10.0, 12.0 * unit(rng));
    const double x = scale * unit(rng), y = scale * unit(rng);
    CHECK(direction_key(x, y) == direction_key(-x, -y));
    // A second direction close to the first (down to rounding) or anywhere.
    const double turn = i % 2 ? std::pow(10.0, -16.0 + 15.0 * (unit(rng) + 1.0) / 2.0) : 4.0;
    const double c = std::cos(turn), s = std::sin(turn);
    const double x2 = c * x - s * y, y2 = s * x + c * y;
    const long double keys = around(static_cast<long double>(direction_key(x, y)) -
                                        static_cast<long double>(direction_key(x2, y2)),
                                    2.0L);
    const long double angles = around(angle(x, y) - angle(x2, y2), pi);
    CHECK(keys <= angles + 0x1p-50L);
    CHECK(keys >= 0.5L * angles - 0x1p-50L);
  }
}

TEST(obstacle_grid_agrees_with_the_plain_loop) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 1 << 30);
  int compared = 0, blocked = 0, inside = 0;
  const double sizes[] = {1e-6, 0.01, 0.08, 0.3};
  const double reach[] = {0.0, 1e-16, 1e-12, 1e-6, 0.01, 0.5, 1e6};
  for (const double scale : {1.0, 1e-9, 1e9, 1e-150, 1e150}) {
    for (const double offset : {0.0, 1e6 * scale, -1e12 * scale}) {
      for (const int n_hollow : {0, 1, 2}) {
        for (int trial = 0; trial < 3; ++trial) {
          std::vector<Polygon> obstacles;
          const int n_solid = 4 + pick(rng) % 26;
          for (int i = 0; i < n_solid; ++i) {
            const double r = scale * sizes[pick(rng) % 4];
            const double cx = offset + scale * unit(rng), cy = offset + scale * unit(rng);
            try {  // tiny rings whose orientation is undecided are refused: skip them
              if (trial == 0 && i % 2 == 0) {  // axis-aligned boxes: edges on shared lines
                PolygonPoints box(4, 2);
                box << cx, cy, cx + r, cy, cx + r, cy + r, cx, cy + r;
                obstacles.emplace_back(box);
              } else {
                obstacles.push_back(star(3 + pick(rng) % 40, cx, cy, 0.3 * r, r, false, rng));
              }
            } catch (const brimquell::InvalidPolygonException&) {
            }
          }
          for (int i = 0; i < n_hollow; ++i)
            obstacles.push_back(star(8, offset + 0.5 * scale, offset + 0.5 * scale, 0.3 * scale,
                                     0.6 * scale, true, rng));
          if (trial == 2) {  // a ring with an infinite vertex (away from its lowest one)
            PolygonPoints inf_ring(4, 2);
            inf_ring << offset, offset, offset + scale, offset, offset + scale, kInf, offset,
                offset + scale;
            obstacles.emplace_back(inf_ring);
            CHECK(!obstacles.back().box_is_finite());
          }
          std::shuffle(obstacles.begin(), obstacles.end(), rng);
          const brimquell::PolygonSpace space(obstacles, {offset, offset + scale},
                                              {offset, offset + scale});
          const brimquell::ObstacleSet set(obstacles);
          // End points: random, on vertices, on edge lines, just outside box corners,
          // near vertices, far away.
          auto point = [&]() -> Point2 {
            const Polygon& o = obstacles[static_cast<std::size_t>(pick(rng)) % obstacles.size()];
            const int e = pick(rng);
            const Point2 c = o.vertex(e), d = o.vertex(e + 1);
            switch (pick(rng) % 6) {
              case 0:
                return Point2(offset + scale * (1.4 * unit(rng) - 0.2),
                              offset + scale * (1.4 * unit(rng) - 0.2));
              case 1:
                return c;
              case 2:
                return c + (unit(rng) < 0.5 ? -0.5 : 1.5) * (d - c);
              case 3: {
                const auto& pts = o.points();
                const double away = reach[pick(rng) % 4];
                const double x = pick(rng) % 2 ? pts.col(0).maxCoeff() : pts.col(0).minCoeff();
                const double y = pick(rng) % 2 ? pts.col(1).maxCoeff() : pts.col(1).minCoeff();
                return Point2(x + away * (std::fabs(x) + scale), y - away * (std::fabs(y) + scale));
              }
              case 4:
                return c +
                       Point2(scale * 1e-4 * (unit(rng) - 0.5), scale * 1e-4 * (unit(rng) - 0.5));
              default:
                return Point2(offset + scale * 1e6 * (unit(rng) - 0.5),
                              offset + scale * 1e6 * (unit(rng) - 0.5));
            }
          };
          for (int i = 0; i < 400; ++i) {
            const Point2 a = point();
            Point2 b = point();
            if (i % 3 == 0)
              b = a + reach[pick(rng) % 7] * scale * Point2(unit(rng) - 0.5, unit(rng) - 0.5);
            bool want = true;
            for (const Polygon& o : obstacles)
              if (brimquell::segment_intersects_polygon({a, b}, o) != brimquell::kNoContact)
                want = false;
            const bool got = space.edge_is_free(a, b);
            if (got != want)
              std::fprintf(stderr, "  scale=%g (%.17g,%.17g)-(%.17g,%.17g): %d, want %d\n", scale,
                           a.x(), a.y(), b.x(), b.y(), got, want);
            CHECK(got == want);
            CHECK(set.meets({a, b}) == !want);
            // Point queries go through the same grid: the first obstacle holding the
            // point, as a scan in order finds it.
            for (const Point2& p : {a, b}) {
              int first = -1;
              for (std::size_t o = 0; o < obstacles.size() && first < 0; ++o)
                if (brimquell::inside_polygon(p, obstacles[o])) first = static_cast<int>(o);
              CHECK(set.first_containing(p) == first);
              CHECK(set.contains(p) == (first >= 0));
              CHECK(space.point_in_obstacles(p) == (first >= 0));
              inside += first >= 0;
            }
            ++compared;
            blocked += !want;
          }
        }
      }
    }
  }
  // Non-finite and extreme end points take the plain loop; they must agree as well.
  std::vector<Polygon> obstacles;
  for (int i = 0; i < 12; ++i)
    obstacles.push_back(star(9, unit(rng), unit(rng), 0.02, 0.1, false, rng));
  const brimquell::PolygonSpace space(obstacles, {0.0, 1.0}, {0.0, 1.0});
  for (const Point2 odd : {Point2(kNaN, 0.5), Point2(kInf, 0.5), Point2(0.5, -kInf),
                           Point2(1e308, -1e308), Point2(5e-324, 0.5)}) {
    for (const Polygon& o : obstacles) {
      const Point2 b = o.vertex(0);
      bool want = true;
      for (const Polygon& p : obstacles)
        if (brimquell::segment_intersects_polygon({odd, b}, p) != brimquell::kNoContact)
          want = false;
      CHECK(space.edge_is_free(odd, b) == want);
    }
  }
  CHECK(blocked > compared / 10 && blocked < compared - compared / 10);
  CHECK(inside > compared / 50);

  // Large worlds, as maps in metres or millimetres give them: a map's axis-aligned
  // rectangles (cells of a raster, touching neighbours), the same raster turned by 0.3
  // rad (edges of far apart obstacles collinear to within rounding, where a segment
  // along the line meets edges whose cross product is all rounding), or random stars,
  // at coordinates from 10 to 1e6. Most segments there cross every edge at a clear angle and take
  // the small margins; segments exactly along an axis, or within 1e-17 .. 1e-5 rad of an edge (on
  // both sides of the grid's 2^-21 rad), test the boundary of that rule.
  int large = 0, large_blocked = 0;
  for (const double scale : {10.0, 1e3, 1e6}) {
    for (const double offset : {0.0, 0.37 * scale}) {
      for (const int kind : {0, 1, 2}) {  // raster, turned raster, stars
        std::vector<Polygon> obstacles;
        const int side = 24;
        const double cell = scale / side;
        for (int i = 0; i < 160; ++i) {
          const double x0 = offset + cell * (pick(rng) % side);
          const double y0 = offset + cell * (pick(rng) % side);
          if (kind < 2) {  // runs of whole cells, edges on the raster's lines
            const double w = cell * (1 + pick(rng) % 3), h = cell * (1 + pick(rng) % 2);
            PolygonPoints box(4, 2);
            box << x0, y0, x0 + w, y0, x0 + w, y0 + h, x0, y0 + h;
            if (kind == 1) {
              const double cs = std::cos(0.3), sn = std::sin(0.3);
              for (int k = 0; k < 4; ++k) {
                const double x = box(k, 0) - offset, y = box(k, 1) - offset;
                box(k, 0) = offset + 0.5 * scale + (cs * x - sn * y);
                box(k, 1) = offset + (sn * x + cs * y);
              }
            }
            obstacles.emplace_back(box);
          } else {
            obstacles.push_back(star(3 + pick(rng) % 12, x0, y0, 0.2 * cell, cell, false, rng));
          }
        }
        const brimquell::ObstacleSet set(obstacles);
        const auto free_by_loop = [&](const Point2& a, const Point2& b) {
          for (const Polygon& o : obstacles)
            if (brimquell::segment_intersects_polygon({a, b}, o) != brimquell::kNoContact)
              return false;
          return true;
        };
        const auto anywhere = [&]() {
          return Point2(offset + scale * (1.1 * unit(rng) - 0.05),
                        offset + scale * (1.1 * unit(rng) - 0.05));
        };
        const double angles[] = {1e-17, 1e-14, 1e-10, 1e-7, 4.7e-7, 9e-7, 1e-6, 2e-6, 1e-5};
        for (int i = 0; i < 900; ++i) {
          const Polygon& o = obstacles[static_cast<std::size_t>(pick(rng)) % obstacles.size()];
          const int e = pick(rng);
          const Point2 c = o.vertex(e), d = o.vertex(e + 1);
          const double length = cell * (0.05 + (kind == 1 ? 12.0 : 4.0) * unit(rng));
          Point2 a = anywhere(), b;
          switch (i % 4) {
            case 0:  // random
              b = a + length * Point2(unit(rng) - 0.5, unit(rng) - 0.5);
              break;
            case 1: {  // exactly along an axis, often along an edge's line
              if (pick(rng) % 2) a = c + cell * (unit(rng) - 0.5) * (d - c).normalized();
              b = pick(rng) % 2 ? Point2(a.x() + length * (unit(rng) - 0.5), a.y())
                                : Point2(a.x(), a.y() + length * (unit(rng) - 0.5));
              break;
            }
            default: {  // nearly parallel to an edge, starting beside or on its line
              const double phi = (pick(rng) % 2 ? 1.0 : -1.0) * angles[pick(rng) % 9];
              const Point2 v = (d - c).normalized();
              const Point2 r(std::cos(phi) * v.x() - std::sin(phi) * v.y(),
                             std::sin(phi) * v.x() + std::cos(phi) * v.y());
              const Point2 n(-v.y(), v.x());
              const double beside = (pick(rng) % 3) * cell * 1e-9 * (unit(rng) - 0.5);
              a = c + (unit(rng) * 1.5 - 0.25) * (d - c) + beside * n - 0.5 * length * r;
              b = a + length * r;
              if (i % 8 == 3) std::swap(a, b);
            }
          }
          const bool want = free_by_loop(a, b);
          if (set.meets({a, b}) == want)
            std::fprintf(stderr, "  large scale=%g (%.17g,%.17g)-(%.17g,%.17g): want free %d\n",
                         scale, a.x(), a.y(), b.x(), b.y(), want);
          CHECK(set.meets({a, b}) == !want);
          ++large;
          large_blocked += !want;
        }
      }
    }
  }
  CHECK(large_blocked > large / 10 && large_blocked < large - large / 10);

  // A segment and an obstacle edge on one line, with a gap between them: their cross
  // product is all rounding, and the edge test can report a meeting however far apart
  // they lie. The grid must visit such an obstacle (the segment is not transversal to
  // it), so that it answers as the plain loop.
  int collinear_met = 0;
  for (int i = 0; i < 3000; ++i) {
    const double s = std::pow(10.0, 1.0 + 3.0 * unit(rng));
    const double turn = 3.141592653589793 * unit(rng);
    const Point2 a(s * unit(rng), s * unit(rng));
    const Point2 b = a + s * (0.01 + 0.3 * unit(rng)) * Point2(std::cos(turn), std::sin(turn));
    const Point2 c = a + (1.05 + 2.0 * unit(rng)) * (b - a);
    const Point2 d = c + (0.05 + unit(rng)) * (b - a);
    const Point2 apex = 0.5 * (c + d) + 0.01 * Point2(c.y() - d.y(), d.x() - c.x());
    PolygonPoints sliver(3, 2);
    sliver << c.x(), c.y(), d.x(), d.y(), apex.x(), apex.y();
    std::vector<Polygon> obstacles{Polygon(sliver)};
    const Point2 side = 0.3 * s * Point2(-std::sin(turn), std::cos(turn));
    for (int k = 1; k <= 4; ++k) {  // beside the line, so that the set has a grid
      const Point2 at = a + k * side;
      obstacles.push_back(star(5, at.x(), at.y(), 0.01 * s, 0.02 * s, false, rng));
    }
    const brimquell::ObstacleSet set(obstacles);
    bool want = true;
    for (const Polygon& o : obstacles)
      if (brimquell::segment_intersects_polygon({a, b}, o) != brimquell::kNoContact) want = false;
    if (set.meets({a, b}) == want)
      std::fprintf(stderr, "  collinear (%.17g,%.17g)-(%.17g,%.17g): want free %d\n", a.x(), a.y(),
                   b.x(), b.y(), want);
    CHECK(set.meets({a, b}) == !want);
    collinear_met += !want;
  }
  CHECK(collinear_met > 10);  // the rounding meetings do occur
}

TEST(polygon_refusals_and_nonfinite_vertices) {
  try {
    Polygon(PolygonPoints::Zero(2, 2));
    CHECK(false);
  } catch (const brimquell::InvalidPolygonException& e) {
    CHECK(e.failure() == brimquell::kTooFewVertices);
  }
  PolygonPoints nan_ring(3, 2);
  nan_ring << 0.0, 0.0, 1.0, kNaN, 0.0, 1.0;
  // A NaN vertex either makes the orientation undecidable or gives a polygon whose
  // predicates still answer (without the box pre-tests).
  try {
    const Polygon p(nan_ring);
    CHECK(!p.box_is_finite());
    const Segment2 s{Point2(-1.0, 0.5), Point2(2.0, 0.5)};
    CHECK(brimquell::segment_intersects_polygon(s, p) ==
          reference_segment_intersects_polygon(s, p));
  } catch (const brimquell::InvalidPolygonException& e) {
    CHECK(e.failure() == brimquell::kOrientationUndecided);
  }
}

// --- Planning ---

TEST(build_prm_on_an_open_space) {
  const brimquell::PolygonSpace space({}, {0.0, 1.0}, {0.0, 1.0});
  const Roadmap r = brimquell::build_prm(200, 20, 5, space);
  CHECK(r.n_states() >= 20);
  CHECK(r.state_size() == 2);
  int edges = 0;
  for (const RoadmapNode& node : r.nodes()) edges += static_cast<int>(node.neighbors.rows());
  CHECK(edges > 0);
  CHECK(throws<std::invalid_argument>([&] { brimquell::build_prm(10, 0, 5, space); }));
}

// A space that draws from a fixed stream (so that two builds see the same samples),
// mostly from a coarse lattice so that neighbour queries meet many equal distances and
// repeated states, and whose edges are blocked by a band across the middle.
class StreamSpace : public SearchSpace {
 public:
  explicit StreamSpace(std::uint64_t seed) : SearchSpace(2), rng_(seed) {}
  StateMatrix sample_free_space(int n) const override {
    std::uniform_int_distribution<int> lattice(0, 40);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    StateMatrix out(n, 2);
    for (int i = 0; i < n; ++i) {
      const bool on_lattice = unit(rng_) < 0.7;
      out(i, 0) = on_lattice ? lattice(rng_) / 40.0 : unit(rng_);
      out(i, 1) = on_lattice ? lattice(rng_) / 40.0 : unit(rng_);
    }
    return out;
  }
  bool edge_is_free(const Eigen::Ref<const State>& a,
                    const Eigen::Ref<const State>& b) const override {
    const bool a_below = a[1] < 0.45, b_below = b[1] < 0.45;
    return a_below == b_below || std::fabs(a[0] - b[0]) < 0.02;
  }
  double edge_cost(const Eigen::Ref<const State>& a,
                   const Eigen::Ref<const State>& b) const override {
    return (a - b).squaredNorm();
  }

 private:
  mutable std::mt19937_64 rng_;
};

// build_prm's loop written with the roadmap's public operations: the tree walk finds
// the neighbours and add_node finds their vertices by state.
Roadmap reference_build(int target_count, int batch_size, int k, const SearchSpace& space) {
  Roadmap roadmap;
  const StateMatrix seeds = space.sample_free_space(batch_size);
  for (Eigen::Index i = 0; i < seeds.rows(); ++i)
    roadmap.add_node(seeds.row(i).transpose(), StateMatrix(0, 2), Eigen::VectorXd(0));
  long long count = batch_size;
  while (count < target_count) {
    const StateMatrix batch = space.sample_free_space(batch_size);
    for (Eigen::Index j = 0; j < batch.rows(); ++j) {
      const State q = batch.row(j).transpose();
      const StateMatrix near = roadmap.k_states_nearest(q, k);
      StateMatrix accepted(0, 2);
      std::vector<double> costs;
      for (Eigen::Index i = 0; i < near.rows(); ++i) {
        const State s = near.row(i).transpose();
        if (!space.edge_is_free(q, s)) continue;
        accepted.conservativeResize(accepted.rows() + 1, 2);
        accepted.row(accepted.rows() - 1) = s.transpose();
        costs.push_back(space.edge_cost(q, s));
        if (++count >= target_count) break;
      }
      roadmap.add_node(
          q, accepted,
          Eigen::Map<const Eigen::VectorXd>(costs.data(), static_cast<Eigen::Index>(costs.size())));
    }
  }
  return roadmap;
}

TEST(build_prm_matches_the_plain_loop_with_ties_and_repeats) {
  for (const int k : {1, 6, 15}) {
    for (const int batch : {50, 400}) {
      const int target = 40 * batch + 2500 * k;
      const StreamSpace a(1000 + k + batch), b(1000 + k + batch);
      const Roadmap built = brimquell::build_prm(target, batch, k, a);
      const Roadmap reference = reference_build(target, batch, k, b);
      CHECK(Snapshot(built) == Snapshot(reference));
      // The tree is linked and whole: listings by depth agree too.
      for (int depth = 0; depth < 40; ++depth) {
        const StateMatrix x = built.state_tree().at_depth(depth);
        const StateMatrix y = reference.state_tree().at_depth(depth);
        CHECK(x.rows() == y.rows() && x.cols() == y.cols() && x == y);
      }
    }
  }
}

// Mostly uniform states, with every `period`-th sample one of a few fixed states in
// turn: a state added again now and then (with -0.0 standing for 0.0 in one of them),
// in builds long enough that many new states come between the repeats.
class RepeatSpace : public StreamSpace {
 public:
  RepeatSpace(std::uint64_t seed, int period) : StreamSpace(seed), period_(period), rng_(seed) {}
  StateMatrix sample_free_space(int n) const override {
    static const double fixed[3][2] = {{0.5, 0.5}, {0.0, 0.25}, {-0.0, 0.25}};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    StateMatrix out(n, 2);
    for (int i = 0; i < n; ++i, ++drawn_) {
      const bool repeat = drawn_ % period_ == period_ - 1;
      out(i, 0) = repeat ? fixed[(drawn_ / period_) % 3][0] : unit(rng_);
      out(i, 1) = repeat ? fixed[(drawn_ / period_) % 3][1] : unit(rng_);
    }
    return out;
  }

 private:
  int period_;
  mutable std::mt19937_64 rng_;
  mutable long long drawn_ = 0;
};

TEST(build_prm_matches_the_plain_loop_with_rare_repeats) {
  for (const int period : {700, 4000}) {
    const int k = 10, batch = 1000, target = 150000;
    const RepeatSpace a(77 + period, period), b(77 + period, period);
    const Roadmap built = brimquell::build_prm(target, batch, k, a);
    const Roadmap reference = reference_build(target, batch, k, b);
    CHECK(built.n_states() > 12000);
    CHECK(Snapshot(built) == Snapshot(reference));
  }
}

}  // namespace

// --- exact orientation: the visibility graph's only arithmetic decision ---

// Points on the grid 2^-40 * integer (integers below 2^45), nearly collinear: the sign of
// the cross product of differences, computed on integers in 128 bits, is exact.
TEST(cross_sign_is_exact_on_nearly_collinear_points) {
  std::mt19937_64 rng(7);
  const double unit = 0x1p-40;
  const auto to_int = [&](double v) { return static_cast<__int128>(std::llround(v / unit)); };
  int zeros = 0, mismatches = 0;
  for (int trial = 0; trial < 200000; ++trial) {
    std::uniform_int_distribution<long long> big(0, (1LL << 44) - 1), small(-3, 3);
    const long long ax = big(rng), ay = big(rng), dx = big(rng) >> 20, dy = big(rng) >> 20;
    const long long t = small(rng) + 5;
    // c = a + t * d plus a perturbation of at most 3 units: on or beside the line a-b.
    const brimquell::Point2 a(ax * unit, ay * unit), b((ax + dx) * unit, (ay + dy) * unit);
    const brimquell::Point2 c((ax + t * dx + small(rng)) * unit, (ay + t * dy + small(rng)) * unit);
    const __int128 exact = (to_int(b.x()) - to_int(a.x())) * (to_int(c.y()) - to_int(a.y())) -
                           (to_int(b.y()) - to_int(a.y())) * (to_int(c.x()) - to_int(a.x()));
    const int want = exact > 0 ? 1 : exact < 0 ? -1 : 0;
    zeros += want == 0;
    mismatches += brimquell::visibility::orientation(a, b, c) != want;
    mismatches += brimquell::visibility::cross_sign(a, b, a, c) != want;
  }
  CHECK(mismatches == 0);
  CHECK(zeros > 100);  // the degenerate case was exercised
}

// A segment along a seam between two squares meets the union's interior; along their
// common outer edge it does not. Through the point where two squares touch diagonally,
// from one side to the other, it is cut, as segments_free has it; grazing that point
// without crossing is allowed. A wall touching the bounds cuts the bounds too.
TEST(visibility_blocks_seams_pinches_and_walls_at_the_bounds) {
  const auto square = [](double x, double y) {
    brimquell::PolygonPoints p(4, 2);
    p << x, y, x + 1, y, x + 1, y + 1, x, y + 1;
    return brimquell::Polygon(p);
  };
  const brimquell::VisibilityGraph seam({square(0, 0), square(1, 0)}, {-1, 3, -1, 3});
  CHECK(seam.blocked({1, 0}, {1, 1}));
  CHECK(seam.blocked({1, -0.5}, {1, 1.5}));
  CHECK(!seam.blocked({0, 1}, {2, 1}));
  const brimquell::VisibilityGraph pinch({square(0, 0), square(1, 1)}, {-1, 3, -1, 3});
  CHECK(pinch.blocked({0, 2}, {2, 0}));
  CHECK(pinch.blocked({0, 0}, {2, 2}));
  CHECK(pinch.blocked({0, 1}, {2, 1}));  // along both squares' edges
  CHECK(!pinch.blocked({0, 1}, {1, 1}));
  CHECK(pinch.n_corners() == 6);  // (1, 1) is none
  // Around one of the squares, by two of its corners.
  CHECK(pinch.route({0.5, 1.5}, {1.5, 0.5}).size() == 5);
  CHECK(pinch.contacts({-0.5, 0.5}, {0.5, 1.5}).size() == 1);  // grazes (0, 1)
  // A wall from the bottom of the bounds to their top: no way past, not even along
  // the bounds.
  brimquell::PolygonPoints wall(4, 2);
  wall << 1, 0, 2, 0, 2, 3, 1, 3;
  const brimquell::VisibilityGraph walled({brimquell::Polygon(wall)}, {0, 3, 0, 3});
  CHECK(walled.n_corners() == 0);
  CHECK(walled.blocked({0, 3}, {3, 3}));
  CHECK(walled.route({0.5, 1.5}, {2.5, 1.5}).empty());
}

// An interruption check that throws abandons the build, from any number of threads:
// the tenth poll comes while the edges are found (the corners take one per 1024).
TEST(visibility_build_polls_the_interruption_check) {
  std::vector<brimquell::Polygon> squares;
  for (int k = 0; k < 600; ++k) {
    brimquell::PolygonPoints p(4, 2);
    const double x = 2.0 * (k % 30), y = 2.0 * (k / 30);
    p << x, y, x + 1, y, x + 1, y + 1, x, y + 1;
    squares.emplace_back(p);
  }
  for (const int threads : {1, 2, 4}) {
    int polls = 0;
    const std::function<void()> check = [&polls] {
      if (++polls == 10) throw std::runtime_error("interrupted");
    };
    const brimquell::InterruptionScope scope(check);
    bool thrown = false;
    try {
      const brimquell::VisibilityGraph g(squares, {-1, 61, -1, 41}, threads);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    CHECK(thrown);
    CHECK(polls == 10);
  }
}

// The edges are found on several threads and merged in corner order: the same graph on
// any number of threads (the Python tests compare it with brute force).
TEST(visibility_graph_is_the_same_on_any_number_of_threads) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> at(0.0, 20.0);
  std::vector<brimquell::Polygon> squares;
  for (int k = 0; k < 40; ++k) {
    const double x = std::floor(at(rng)), y = std::floor(at(rng));
    brimquell::PolygonPoints p(4, 2);
    p << x, y, x + 1, y, x + 1, y + 1, x, y + 1;
    squares.emplace_back(p);
  }
  const brimquell::Box bounds{-1, 22, -1, 22};
  const brimquell::VisibilityGraph one(squares, bounds, 1);
  for (const int threads : {2, 3, 8}) {
    const brimquell::VisibilityGraph many(squares, bounds, threads);
    CHECK(many.n_corners() == one.n_corners());
    CHECK(many.n_edges() == one.n_edges());
    for (std::size_t i = 0; i < one.n_corners(); ++i)
      CHECK(many.neighbours(i) == one.neighbours(i));
  }
  CHECK(one.n_edges() > 0);
  // Every edge joins corners that see each other.
  for (std::size_t i = 0; i < one.n_corners(); ++i)
    for (const std::int32_t j : one.neighbours(i))
      CHECK(!one.blocked(one.corners()[i], one.corners()[static_cast<std::size_t>(j)]));
}

// --- Bodies: discs, footprints and their motions in the one obstacle world. ---

brimquell::Polygon ring_of(std::vector<std::array<double, 2>> pts) {
  brimquell::PolygonPoints p(static_cast<Eigen::Index>(pts.size()), 2);
  for (std::size_t i = 0; i < pts.size(); ++i)
    p.row(static_cast<Eigen::Index>(i)) << pts[i][0], pts[i][1];
  return brimquell::Polygon(p);
}

// A solid unit square at (4..5, 4..5) and a hollow ring (clockwise) around 0..10.
TEST(bodies_against_solid_and_hollow_obstacles) {
  using brimquell::Body;
  const brimquell::PlanarWorld world(
      {ring_of({{4, 4}, {5, 4}, {5, 5}, {4, 5}}), ring_of({{1, 1}, {1, 9}, {9, 9}, {9, 1}})},
      {0, 10, 0, 10});
  const Body disc = Body::disc(0.5);
  CHECK(world.disc_free({3.5, 4.5}, 0.5));   // tangent to the square: free
  CHECK(!world.disc_free({3.6, 4.5}, 0.5));  // overlaps it
  CHECK(world.disc_free({1.5, 5}, 0.5));     // tangent to the hollow ring's inside
  CHECK(!world.disc_free({1.4, 5}, 0.5));    // reaches past it
  CHECK(!world.disc_free({0.5, 0.5}, 0.1));  // in the hollow ring's occupied outside
  const double a[2] = {2, 4.5}, b[2] = {7, 4.5}, c[2] = {2, 3.0}, d[2] = {7, 3.0};
  CHECK(!world.motion_free(disc, a, b));
  CHECK(world.motion_free(disc, c, d));  // passes 1 below the square
  const Body box = Body::footprint({{-0.5, -0.25}, {0.5, -0.25}, {0.5, 0.25}, {-0.5, 0.25}});
  const double touching[3] = {3.5, 4.5, 0.0};  // right side on the square's left side
  const double near[3] = {3.49, 4.5, 0.0};
  const double turned[3] = {3.49, 4.5, brimquell::kPi / 2};
  const double hollow_touch[3] = {1.5, 5, 0.0};
  CHECK(!world.pose_free(box, touching));
  CHECK(world.pose_free(box, near));
  CHECK(world.pose_free(box, turned));
  CHECK(!world.pose_free(box, hollow_touch));
  // Turning in place in the open is free; next to the square it sweeps into it.
  const double far_a[3] = {2.0, 4.5, 0.0}, far_b[3] = {2.0, 4.5, brimquell::kPi / 2};
  CHECK(world.pose_free(box, far_a) && world.pose_free(box, far_b));
  CHECK(world.motion_free(box, far_a, far_b));
  const double big_still[3] = {3.7, 4.5, brimquell::kPi / 2};
  CHECK(world.pose_free(box, big_still));
  const double big_flat[3] = {3.7, 4.5, 0.0};
  CHECK(!world.pose_free(box, big_flat));
  CHECK(!world.motion_free(box, big_still, big_flat));
  // A solid obstacle inside the footprint.
  const Body wide = Body::footprint({{-2, -2}, {2, -2}, {2, 2}, {-2, 2}});
  const double around[3] = {4.5, 4.5, 0.0};
  CHECK(!world.pose_free(wide, around));
}

// A wall a thousandth of the robot's size thick is never crossed, by any body.
TEST(thin_walls_stop_every_body) {
  using brimquell::Body;
  const double t = 0.5e-3;
  const brimquell::PlanarWorld world({ring_of({{5, 0.5}, {5 + t, 0.5}, {5 + t, 9.5}, {5, 9.5}})},
                                     {0, 10, 0, 10});
  const Body box = Body::footprint({{-0.25, -0.15}, {0.25, -0.15}, {0.25, 0.15}, {-0.25, 0.15}});
  const double a[3] = {2, 5, 0.3}, b[3] = {8, 5, -2.9};
  CHECK(world.pose_free(box, a) && world.pose_free(box, b));
  CHECK(!world.motion_free(box, a, b));
  const double over_a[3] = {2, 9.9 - 0.3, 0}, over_b[3] = {8, 9.9 - 0.3, 0};
  // Above the wall (it ends at 9.5) the box (0.3 high) collides at y = 9.6 ...
  CHECK(!world.motion_free(box, over_a, over_b));
  // ... and passes at y = 9.75.
  const double go_a[3] = {2, 9.75, 0}, go_b[3] = {8, 9.75, 0};
  CHECK(world.motion_free(box, go_a, go_b));
  const double da[2] = {2, 5}, db[2] = {8, 5};
  CHECK(!world.motion_free(Body::disc(0.25), da, db));
  CHECK(!world.motion_free(Body::point(), da, db));
}

// A half turn has no shorter way round: from either end it must be the same motion,
// so the world gives one answer both ways, and interpolation from either end lands on
// the same poses. A stick turning about one end sweeps up at heading pi/2 and down at
// -pi/2; a block above it leaves only the way through -pi/2, the one that keeps off the
// seam at +-pi. The last pair's headings are far outside [-pi, pi): their differences
// wrap to -pi one way and not quite the other.
TEST(half_turns_are_one_motion_from_either_end) {
  using brimquell::kPi;
  const brimquell::PlanarWorld above({ring_of({{4.8, 5.5}, {5.2, 5.5}, {5.2, 5.8}, {4.8, 5.8}})},
                                     {0, 10, 0, 10});
  const brimquell::PlanarWorld below({ring_of({{4.8, 4.2}, {5.2, 4.2}, {5.2, 4.5}, {4.8, 4.5}})},
                                     {0, 10, 0, 10});
  const auto stick =
      brimquell::Body::footprint({{-0.1, -0.05}, {1.0, -0.05}, {1.0, 0.05}, {-0.1, 0.05}});
  const double pairs[][2] = {
      {0.0, -kPi}, {2.0, 2.0 - kPi}, {3.0 - kPi, 3.0}, {0.0, 15.707963267948964}};
  for (const auto& h : pairs) {
    const double a[3] = {5, 5, h[0]}, b[3] = {5, 5, h[1]};
    CHECK(brimquell::motion_turn(a, b) == -brimquell::motion_turn(b, a));
    CHECK(std::fabs(brimquell::motion_turn(a, b)) == kPi);
    CHECK(above.motion_free(stick, a, b) == above.motion_free(stick, b, a));
    CHECK(below.motion_free(stick, a, b) == below.motion_free(stick, b, a));
    for (const double s : {0.125, 0.5, 0.75}) {
      double there[3], back[3];
      brimquell::se2_interpolate(a, b, s, there);
      brimquell::se2_interpolate(b, a, 1.0 - s, back);
      CHECK(std::fabs(brimquell::shorter_turn(there[2], back[2])) < 1e-12);
    }
  }
  const double a[3] = {5, 5, 0.0}, b[3] = {5, 5, -kPi};
  CHECK(above.motion_free(stick, a, b) && above.motion_free(stick, b, a));
  CHECK(!below.motion_free(stick, a, b) && !below.motion_free(stick, b, a));
  double mid[3];
  brimquell::se2_interpolate(b, a, 0.5, mid);
  CHECK(std::fabs(mid[2] + kPi / 2) < 1e-12);
  // Turns short of a half turn keep the shorter way, from either end.
  const double c[3] = {5, 5, 0.0}, d[3] = {5, 5, std::nextafter(-kPi, 0.0)};
  CHECK(brimquell::motion_turn(c, d) == brimquell::shorter_turn(0.0, d[2]));
  CHECK(brimquell::motion_turn(d, c) == brimquell::shorter_turn(d[2], 0.0));
}

// PoseGrid's k nearest equal a brute force under the SE(2) metric, with poses on both
// sides of the wrap and exact ties broken by insertion order.
TEST(pose_grid_matches_brute_force) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const double rho : {0.0, 0.3, 4.0}) {
    brimquell::PoseGrid grid(3, {0, 10, 0, 10}, rho);
    std::vector<std::array<double, 3>> all;
    for (int i = 0; i < 3000; ++i) {
      std::array<double, 3> q{};
      if (i % 5 == 0 && !all.empty()) {
        q = all[static_cast<std::size_t>(i / 7)];  // exact repeats: ties
      } else {
        q = {std::floor(u(rng) * 40) / 4, std::floor(u(rng) * 40) / 4,
             u(rng) < 0.5 ? -brimquell::kPi + 1e-3 * u(rng) : brimquell::kPi - 1e-3 * u(rng)};
        if (i % 3 == 0) q[2] = brimquell::wrap_angle(u(rng) * 7 - 3.5);
      }
      all.push_back(q);
      grid.insert(q.data(), i);
      if (i % 97 != 0) continue;
      for (int trial = 0; trial < 10; ++trial) {
        const double query[3] = {u(rng) * 12 - 1, u(rng) * 12 - 1,
                                 trial % 2 ? brimquell::kPi - 1e-4 : -brimquell::kPi};
        std::vector<std::pair<double, int>> brute;
        for (int j = 0; j < static_cast<int>(all.size()); ++j)
          brute.emplace_back(
              brimquell::se2_distance(query, all[static_cast<std::size_t>(j)].data(), rho), j);
        std::sort(brute.begin(), brute.end());
        for (const int k : {1, 5, 12}) {
          std::vector<int> got;
          grid.k_nearest(query, k, got);
          const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(k), brute.size());
          CHECK(got.size() == want);
          for (std::size_t r = 0; r < std::min(got.size(), want); ++r)
            CHECK(got[r] == brute[r].second);
        }
      }
    }
  }
}

int main() {
  int passed = 0, failed = 0;
  for (const Case& c : cases()) {
    const int before = g_failed_checks;
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    try {
      c.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "  unexpected exception: %s\n", e.what());
      ok = false;
    } catch (...) {
      std::fprintf(stderr, "  unexpected exception\n");
      ok = false;
    }
    ok = ok && g_failed_checks == before;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%s %s (%.2f s)\n", ok ? "PASS" : "FAIL", c.name, took.count());
    (ok ? passed : failed) += 1;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
