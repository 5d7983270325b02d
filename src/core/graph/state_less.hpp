// StateLess: the strict ordering of states used by every map keyed by state.
#pragma once

#include <Eigen/Core>

namespace brimquell {

// A borrowed view of a state's coordinates, so that lookups need not copy the state.
struct StateView {
  const double* data;
  Eigen::Index size;
  template <typename Derived>
  StateView(const Eigen::DenseBase<Derived>& v) noexcept  // NOLINT: implicit by design
      : data(v.derived().data()), size(v.size()) {}
  StateView(const double* d, Eigen::Index n) noexcept : data(d), size(n) {}
};

// Lexicographic on the coordinates from index 0; a proper prefix orders before the
// longer state. NaN orders neither way against anything, so states holding NaN make
// the ordering inconsistent: the roadmap refuses to store them.
struct StateLess {
  using is_transparent = void;
  bool operator()(StateView a, StateView b) const noexcept {
    for (Eigen::Index i = 0;; ++i) {
      if (i >= a.size) return i < b.size;
      if (i >= b.size) return false;
      if (a.data[i] < b.data[i]) return true;
      if (b.data[i] < a.data[i]) return false;
    }
  }
};

}  // namespace brimquell
