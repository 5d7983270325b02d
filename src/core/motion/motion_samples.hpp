// Motions in bulk: a path resampled along its steerings (every piece of every motion
// split into equal parts), the lengths of many motions, and poses at shares of their
// lengths.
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

// For i < n: out[i] the length of the motion from pose a[i] to pose b[i] (rows of
// three values).
void motion_lengths(const MotionModel& model, double rho, const double* a, const double* b,
                    std::size_t n, double* out) noexcept;

// For i < n: out[i] the pose at the share t[i] of the length of the motion from a[i]
// to b[i] (steering_pose): a[i] itself for t[i] <= 0 and b[i] itself for t[i] >= 1.
void motion_poses(const MotionModel& model, double rho, const double* a, const double* b,
                  const double* t, std::size_t n, double* out) noexcept;

}  // namespace brimquell
