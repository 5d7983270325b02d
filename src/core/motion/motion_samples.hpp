// Poses along the motions of a path: the path resampled along its steerings (every
// piece of every motion split into equal parts), and the pose at a share of one
// motion's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/motion/steering.hpp"

namespace brimquell {

struct MotionSamples {
  std::vector<double> poses;            // m rows of (x, y, theta)
  std::vector<std::int8_t> directions;  // m - 1: each part's piece_direction
  std::vector<std::int32_t> segments;   // m - 1: the path segment each part lies on
};

// The n states' path resampled along the motions of `model` between consecutive
// states: each piece split into ceil(piece_length / step) equal parts (one at least,
// so a piece of no length still gives its end), the pieces' ends among the poses. The
// first pose is states[0], each motion's last pose the next state itself (not the end
// the pieces reach); a motion between equal poses (no pieces) gives that state once
// more, as a part of direction 0. Throws std::invalid_argument for a step that is not
// positive and finite, or that would give more than kMaxResampledPoses poses.
MotionSamples resample_motions(const MotionModel& model, double rho, const double* states,
                               std::size_t n, double step);

// The pose at the share t of the length of the motion from a to b (steering_pose):
// a itself for t <= 0 and b itself for t >= 1.
void motion_pose(const MotionModel& model, double rho, const double* a, const double* b, double t,
                 double* out) noexcept;

}  // namespace brimquell
