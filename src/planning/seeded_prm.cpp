/*
 * Grows a planar roadmap one random state at a time from a given seed. Each free point not yet
 * stored is linked to those of its k nearest stored states that a free segment reaches, then
 * added, so later points can link to it. The same world, seed, count and k draw the same numbers;
 * batch_size only sets when the callback runs.
 */
#include "planning/seeded_prm.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "roadmap/roadmap_internal.hpp"

namespace brimquell {
namespace {

// k must lie in 1..63: at 0 the right shift would be by 64 bits, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

}  // namespace

SeededEngine::SeededEngine(const std::array<std::uint64_t, 4>& state) noexcept : s_(state) {
  // The xor, shift and rotate steps of next() turn four zeros into four zeros, so that state would
  // yield 0 forever.
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_ = {0x9e3779b97f4a7c15ULL, 1, 2, 3};
}

std::uint64_t SeededEngine::next() noexcept {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

Roadmap build_seeded_roadmap(const PlanarWorld& world, int n_states, int k,
                             const std::array<std::uint64_t, 4>& seed, int batch_size,
                             const std::function<void(int)>& between_batches) {
  if (n_states < 0) throw std::invalid_argument("n_states must not be negative");
  if (k < 1) throw std::invalid_argument("k must be at least 1");
  if (batch_size < 1) throw std::invalid_argument("batch_size must be at least 1");

  SeededEngine engine(seed);
  const Box& box = world.bounds();
  Roadmap roadmap(2);
  std::vector<int> nearest;
  std::vector<int> accepted;
  std::vector<double> costs;
  State q(2);
  for (int i = 0; i < n_states; ++i) {
    // With n_states 5 and batch_size 2 the callback gets 0, 2 and 4 here, then 5 after the loop.
    if (between_batches && i % batch_size == 0) between_batches(i);
    Point2 p;
    for (int attempt = 1;; ++attempt) {
      p.x() = engine.uniform(box.min_x, box.max_x);
      p.y() = engine.uniform(box.min_y, box.max_y);
      // Refusing stored points keeps the states distinct, so no vertex is replaced or linked to
      // itself.
      if (world.point_free(p) && roadmap.find(StateView(p.data(), 2)) < 0) break;
      if (attempt >= kMaxFreeDraws)
        throw std::runtime_error("no new free point found in " + std::to_string(kMaxFreeDraws) +
                                 " draws after " + std::to_string(i) +
                                 " states: the world has (almost) no free space");
    }
    q[0] = p.x();
    q[1] = p.y();
    accepted.clear();
    costs.clear();
    if (i > 0) {
      roadmap.state_tree().k_nearest_indices(q, k, nearest);
      for (const int t : nearest) {
        const auto s = roadmap.state_tree().state_at(t);
        if (!world.segment_free(p, Point2(s[0], s[1]))) continue;
        const double dx = s[0] - q[0], dy = s[1] - q[1];
        accepted.push_back(t);
        // The cost is the squared length: one edge of length 2 costs 4, two of length 1 cost 2
        // together.
        costs.push_back(dx * dx + dy * dy);
      }
    }
    RoadmapInternals::add_node_from_tree(roadmap, q, accepted, costs, 2);
  }
  if (between_batches) between_batches(n_states);
  return roadmap;
}

}  // namespace brimquell
