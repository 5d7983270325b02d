#include "core/planning/prm.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/planning/interruption.hpp"
#include "core/planning/roadmap_builder.hpp"

namespace brimquell {

Roadmap build_prm(int target_count, int batch_size, int k, const SearchSpace& space,
                  const std::function<void()>& between_passes) {
  if (space.state_dim < 1)
    throw std::invalid_argument(
        "build_prm needs a space whose states have at least one coordinate");
  if (target_count > batch_size && (k < 1 || batch_size < 1))
    throw std::invalid_argument(
        "build_prm needs k and batch_size of at least 1 when target_count exceeds batch_size");

  // Sampling polls the same check, so that seeding and long passes in a nearly
  // blocked world can be abandoned too, not only the gaps between passes.
  const InterruptionScope interruption(between_passes);
  RoadmapBuilder builder(space.state_dim, k);
  const auto free = [&space](const State& a, const Eigen::Map<const State>& b) {
    return space.edge_is_free(a, b);
  };
  const auto cost = [&space](const State& a, const Eigen::Map<const State>& b) {
    return space.edge_cost(a, b);
  };
  {
    const StateMatrix seeds = space.sample_free_space(batch_size);
    State q(seeds.cols());
    for (Eigen::Index i = 0; i < seeds.rows(); ++i) {
      q = seeds.row(i).transpose();
      builder.add_isolated(q, 0);
    }
  }

  long long count = batch_size;
  int isolated_in_a_row = 0;
  State q;
  while (count < target_count) {
    if (between_passes) between_passes();
    const StateMatrix batch = space.sample_free_space(batch_size);
    q.resize(batch.cols());
    const bool lookahead = batch.cols() == 2;
    for (Eigen::Index j = 0; j < batch.rows(); ++j) {
      q = batch.row(j).transpose();
      if (lookahead) {
        // What the queries of the next samples read is asked for ahead, which hides
        // its misses in large roadmaps.
        if (j + 3 < batch.rows()) builder.prefetch(batch(j + 3, 0), batch(j + 3, 1), false);
        if (j + 1 < batch.rows()) builder.prefetch(batch(j + 1, 0), batch(j + 1, 1), true);
      }
      builder.find_nearest(q);
      // Once the target is reached, each remaining sample of the pass takes at most its
      // first free edge.
      const long long room = std::max(1LL, static_cast<long long>(target_count) - count);
      const int edges = builder.add(q, free, cost, room, space.state_dim);
      count += edges;
      if (edges > 0) {
        isolated_in_a_row = 0;
      } else if (++isolated_in_a_row >= kMaxTriesInARow) {
        throw std::runtime_error("build_prm gave up: " + std::to_string(kMaxTriesInARow) +
                                 " new states in a row accepted no edge; reached " +
                                 std::to_string(count) + " of target_count " +
                                 std::to_string(target_count) + " with " +
                                 std::to_string(builder.roadmap().n_states()) + " states");
      }
    }
  }
  return builder.finish();
}

}  // namespace brimquell
