// build_prm: grows a probabilistic roadmap from a search space.
#pragma once

#include <functional>

#include "core/graph/roadmap.hpp"
#include "core/limits.hpp"
#include "core/planning/search_space.hpp"

namespace brimquell {

// Draws `batch_size` seeds as isolated vertices, then runs growth passes of
// `batch_size` samples, each connected to the free edges among its k nearest stored
// states, until the count of seeds plus accepted edges reaches `target_count` (a pass
// is never cut short; once the target is reached, each remaining sample takes at most
// its first free edge). `between_passes`, when set, runs before every growth pass and,
// as the thread's interruption check (interruption.hpp), every few thousand sampling
// attempts; it may throw to abandon the build.
// Throws std::invalid_argument for a space with state_dim < 1, or for k or batch_size
// below 1 when target_count > batch_size (such a build could never end), and
// std::runtime_error after kMaxTriesInARow new states in a row without an
// edge. What sampling throws (a world with no free space to hit) passes through.
Roadmap build_prm(int target_count, int batch_size, int k, const SearchSpace& space,
                  const std::function<void()>& between_passes = {});

}  // namespace brimquell
