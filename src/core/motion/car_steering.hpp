// The shortest curves of bounded curvature between two poses, for the car models of
// steer(): Dubins (forward only) and Reeds-Shepp (forward and backward). Each is
// computed from a to b as given (steer() picks the end of a symmetric motion).
#pragma once

#include "core/motion/steering.hpp"

namespace brimquell {

Steering steer_dubins(double turning_radius, const double* a, const double* b);
Steering steer_reeds_shepp(double turning_radius, const double* a, const double* b);

}  // namespace brimquell
