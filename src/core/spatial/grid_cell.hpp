// The cell of a coordinate in a uniform grid, shared by the grids over states and over
// obstacles and obstacle edges.
#pragma once

#include <cmath>

namespace brimquell {

// Column (or row) of coordinate v in a grid of `cells` cells from `origin`, each 1/inv
// wide: floor((v - origin) * inv) clamped to 0 .. cells - 1. Monotone in v (each
// rounding is, and so are floor and the clamp); NaN maps to 0.
inline int grid_cell(double v, double origin, double inv, int cells) noexcept {
  const double t = std::floor((v - origin) * inv);
  if (!(t > 0.0)) return 0;
  if (t >= cells - 1) return cells - 1;
  return static_cast<int>(t);
}

}  // namespace brimquell
