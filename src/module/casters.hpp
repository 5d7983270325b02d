// Conversions shared by the bindings. Include this before any use of these types in every
// bindings file.
//
// - Pairs and lists of polygons or nodes convert exactly as pybind11's own casters do;
//   only the names they print in signatures differ, using the typing spellings
//   "Tuple[...]" and "List[...]" of the module's documented signatures.
// - Points and states (fixed 2-vectors and dynamic vectors of doubles) take a fast path
//   for the two forms nearly every call passes, a one-dimensional float64 array and a
//   tuple or list of Python floats, and hand everything else to pybind11's Eigen caster.
//   Both paths accept the same objects and produce the same values: the fast path only
//   reads doubles that the Eigen caster would copy unchanged.
#pragma once

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <utility>
#include <vector>

#include "geometry/polygon.hpp"
#include "roadmap/roadmap.hpp"

namespace pybind11 {
namespace detail {

template <typename Vec>
struct fast_vector_caster {
  static constexpr int kSize = Vec::RowsAtCompileTime;  // Eigen::Dynamic (-1) or fixed
  // The same vector type without alignment: a distinct type that pybind11's own Eigen
  // caster handles, with the same shape rules and the same signature text.
  using Fallback = Eigen::Matrix<double, kSize, 1, Eigen::DontAlign>;

  PYBIND11_TYPE_CASTER(Vec, make_caster<Fallback>::name);

  bool load(handle src, bool convert) {
    if (isinstance<array_t<double>>(src)) {
      // A native-order float64 array, accepted without conversion in either pass.
      const auto a = reinterpret_borrow<array>(src);
      if (a.ndim() == 1 && (kSize < 0 || a.shape(0) == kSize)) {
        const auto n = static_cast<Eigen::Index>(a.shape(0));
        const auto* bytes = static_cast<const char*>(a.data());
        const auto stride = a.strides(0);
        value.resize(n);
        for (Eigen::Index i = 0; i < n; ++i)
          std::memcpy(&value[i], bytes + i * stride, sizeof(double));  // may be unaligned
        return true;
      }
    } else if (convert && (PyTuple_Check(src.ptr()) || PyList_Check(src.ptr()))) {
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(src.ptr());
      PyObject** items = PySequence_Fast_ITEMS(src.ptr());
      bool all_floats = kSize < 0 || n == kSize;
      for (Py_ssize_t i = 0; all_floats && i < n; ++i) all_floats = PyFloat_CheckExact(items[i]);
      if (all_floats) {
        value.resize(static_cast<Eigen::Index>(n));
        for (Py_ssize_t i = 0; i < n; ++i) value[i] = PyFloat_AS_DOUBLE(items[i]);
        return true;
      }
    }
    make_caster<Fallback> fallback;
    if (!fallback.load(src, convert)) return false;
    value = cast_op<Fallback&>(fallback);
    return true;
  }

  static handle cast(const Vec& src, return_value_policy /*policy*/, handle parent) {
    // Always a fresh array owning its own copy.
    return make_caster<Fallback>::cast(Fallback(src), return_value_policy::move, parent);
  }
};

template <>
struct type_caster<Eigen::Vector2d> : fast_vector_caster<Eigen::Vector2d> {};

template <>
struct type_caster<Eigen::VectorXd> : fast_vector_caster<Eigen::VectorXd> {};

template <>
class type_caster<brimquell::Segment2>
    : public tuple_caster<std::pair, brimquell::Point2, brimquell::Point2> {
 public:
  static constexpr auto name =
      const_name("Tuple[") +
      concat(make_caster<brimquell::Point2>::name, make_caster<brimquell::Point2>::name) +
      const_name("]");
};

template <>
class type_caster<std::pair<double, double>> : public tuple_caster<std::pair, double, double> {
 public:
  static constexpr auto name = const_name("Tuple[") +
                               concat(make_caster<double>::name, make_caster<double>::name) +
                               const_name("]");
};

template <typename T>
struct typing_list_caster : list_caster<std::vector<T>, T> {
  static constexpr auto name = const_name("List[") + make_caster<T>::name + const_name("]");
};

template <>
struct type_caster<std::vector<brimquell::Polygon>> : typing_list_caster<brimquell::Polygon> {};

template <>
struct type_caster<std::vector<brimquell::RoadmapNode>>
    : typing_list_caster<brimquell::RoadmapNode> {};

}  // namespace detail
}  // namespace pybind11
