#include "core/visibility/exact_orientation.hpp"

#include <array>
#include <cmath>
#include <cstddef>

namespace brimquell {
namespace visibility {
namespace {

// a + b = s + e exactly (Knuth's two-sum).
inline void two_sum(double a, double b, double& s, double& e) noexcept {
  s = a + b;
  const double bv = s - a;
  const double av = s - bv;
  e = (a - av) + (b - bv);
}

// a * b = p + e exactly (the fused multiply-add rounds only once).
inline void two_product(double a, double b, double& p, double& e) noexcept {
  p = a * b;
  e = std::fma(a, b, -p);
}

// The sign of the exact sum of `n` doubles: each is added into a non-overlapping
// expansion (components by increasing magnitude, zeros dropped), whose sign is that of
// its largest component.
template <std::size_t N>
int exact_sum_sign(const std::array<double, N>& terms) noexcept {
  std::array<double, N + 1> e{};
  std::size_t len = 0;
  for (const double t : terms) {
    double q = t;
    std::size_t out = 0;
    for (std::size_t i = 0; i < len; ++i) {
      double s, err;
      two_sum(q, e[i], s, err);
      q = s;
      if (err != 0.0) e[out++] = err;
    }
    if (q != 0.0) e[out++] = q;
    len = out;
  }
  if (len == 0) return 0;
  return e[len - 1] > 0.0 ? 1 : -1;
}

}  // namespace

int cross_sign_exact(const Point2& p0, const Point2& p1, const Point2& q0,
                     const Point2& q1) noexcept {
  const double ux = p1.x() - p0.x(), uy = p1.y() - p0.y();
  const double vx = q1.x() - q0.x(), vy = q1.y() - q0.y();
  // A difference of two doubles is zero only when they are equal, so a zero factor is
  // exact: then both exact products vanish (common on axis-aligned maps).
  if ((ux == 0.0 || vy == 0.0) && (uy == 0.0 || vx == 0.0)) return 0;
  // (p1x - p0x)(q1y - q0y) - (p1y - p0y)(q1x - q0x) expanded into eight products.
  const double a[8][2] = {{p1.x(), q1.y()}, {-p1.x(), q0.y()}, {-p0.x(), q1.y()},
                          {p0.x(), q0.y()}, {-p1.y(), q1.x()}, {p1.y(), q0.x()},
                          {p0.y(), q1.x()}, {-p0.y(), q0.x()}};
  std::array<double, 16> terms{};
  for (int i = 0; i < 8; ++i) two_product(a[i][0], a[i][1], terms[2 * i], terms[2 * i + 1]);
  return exact_sum_sign(terms);
}

}  // namespace visibility
}  // namespace brimquell
