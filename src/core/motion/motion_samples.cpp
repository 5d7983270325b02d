/*
 * Turns steerings into sampled poses, lengths and single poses, holding no state between calls.
 * Resampling runs in two passes: the first steers every motion and counts the poses, the second
 * walks the stored pieces and writes them. Both passes take their counts from parts_of, so the
 * reserved room matches what is written. The bulk functions steer each row on its own.
 */
#include "core/motion/motion_samples.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/limits.hpp"

namespace brimquell {
namespace {

// The parts a piece of length `length` is split into; any length that is not a
// positive number (a spin of rho 0, NaN) gives one part.
double parts_of(double length, double step) noexcept {
  // A length of 1.0 at step 0.4 gives ceil(2.5) = 3 parts, each no longer than the step. The count
  // stays a double, so a huge one can still be compared with the limit.
  const double p = std::ceil(length / step);
  return p >= 1.0 ? p : 1.0;
}

[[noreturn]] void too_many_poses() {
  throw std::invalid_argument("resample_motions: the step is too small for the path: more than " +
                              std::to_string(static_cast<long long>(kMaxResampledPoses)) +
                              " poses");
}

}  // namespace

MotionSamples resample_motions(const MotionModel& model, double rho, const double* states,
                               std::size_t n, double step) {
  if (!(std::isfinite(step) && step > 0.0))
    throw std::invalid_argument("resample_motions: step must be a positive finite number");
  // Segment indices are stored as 32-bit integers, so the count of states must fit one.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::invalid_argument("resample_motions: too many states");
  MotionSamples out;
  if (n == 0) return out;
  // Kept for the second pass, which then splits the very pieces counted here without steering
  // again. The size n - 1 relies on the return for n == 0 above.
  std::vector<Steering> steerings(n - 1);
  double total = 1.0;  // the first state
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Steering& s = steerings[i] = steer(model, rho, states + 3 * i, states + 3 * (i + 1));
    if (s.count == 0) total += 1.0;
    for (int k = 0; k < s.count; ++k)
      total += parts_of(piece_length(s.pieces[static_cast<std::size_t>(k)], rho), step);
    // Tested before the conversion to an integer below and before any pose is stored, so an
    // oversized or infinite total never reaches either.
    if (!(total <= kMaxResampledPoses)) too_many_poses();
  }
  const auto m = static_cast<std::size_t>(total);
  out.poses.reserve(3 * m);
  out.directions.reserve(m - 1);
  out.segments.reserve(m - 1);
  out.poses.insert(out.poses.end(), states, states + 3);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Steering& s = steerings[i];
    const double* b = states + 3 * (i + 1);
    const auto segment = static_cast<std::int32_t>(i);
    if (s.count == 0) {
      out.poses.insert(out.poses.end(), b, b + 3);
      out.directions.push_back(0);
      out.segments.push_back(segment);
      continue;
    }
    // The pose where the current piece starts; it moves on to the piece's end after each one.
    double at[3] = {states[3 * i], states[3 * i + 1], states[3 * i + 2]};
    for (int k = 0; k < s.count; ++k) {
      const MotionPiece& piece = s.pieces[static_cast<std::size_t>(k)];
      const auto parts = static_cast<std::size_t>(parts_of(piece_length(piece, rho), step));
      const auto direction = static_cast<std::int8_t>(piece_direction(piece));
      const bool last_piece = k + 1 == s.count;
      for (std::size_t j = 1; j <= parts; ++j) {
        // Writing the given state keeps rounding in the pieces out of the path's own states; the
        // next motion starts afresh from that state too.
        if (last_piece && j == parts) {
          out.poses.insert(out.poses.end(), b, b + 3);
        } else {
          double pose[3];
          // Each pose is measured from the piece's start, at 1/3, 2/3 and 1 for three parts, so
          // rounding does not build up from part to part.
          piece_pose(at, piece, static_cast<double>(j) / static_cast<double>(parts), pose);
          out.poses.insert(out.poses.end(), pose, pose + 3);
        }
        out.directions.push_back(direction);
        out.segments.push_back(segment);
      }
      double end[3];
      piece_pose(at, piece, 1.0, end);
      std::copy(end, end + 3, at);
    }
  }
  return out;
}

void motion_lengths(const MotionModel& model, double rho, const double* a, const double* b,
                    std::size_t n, double* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = steer(model, rho, a + 3 * i, b + 3 * i).length;
}

void motion_poses(const MotionModel& model, double rho, const double* a, const double* b,
                  const double* t, std::size_t n, double* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const double *from = a + 3 * i, *to = b + 3 * i;
    double* pose = out + 3 * i;
    // Written as a negation so that a NaN share also gives the first pose. Neither end needs a
    // steering.
    if (!(t[i] > 0.0)) {
      std::copy(from, from + 3, pose);
    } else if (t[i] >= 1.0) {
      std::copy(to, to + 3, pose);
    } else {
      const Steering s = steer(model, rho, from, to);
      steering_pose(from, s, rho, t[i] * s.length, pose);
    }
  }
}

}  // namespace brimquell
