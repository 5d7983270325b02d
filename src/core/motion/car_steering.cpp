#include "core/motion/car_steering.hpp"

#include <stdexcept>

namespace brimquell {

Steering steer_dubins(double, const double*, const double*) {
  throw std::logic_error("Dubins steering is not built yet");
}

Steering steer_reeds_shepp(double, const double*, const double*) {
  throw std::logic_error("Reeds-Shepp steering is not built yet");
}

}  // namespace brimquell
