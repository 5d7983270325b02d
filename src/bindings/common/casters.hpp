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
// - Read-only matrix references (the Polygon and KD_Tree constructors) read a float64
//   array in place only when numpy reports it aligned; an array that starts at an odd
//   address or has odd strides is read through an aligned copy instead, with the same
//   values and the same signature text.
// - The module's classes, as arguments (self included), take only instances of this
//   module's own classes, and refuse objects whose __init__ never ran (made with
//   Class.__new__(Class)) with TypeError: pybind11 would otherwise hand the bound code
//   memory that holds no constructed object.
#pragma once

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/geometry/polygon.hpp"
#include "core/graph/roadmap.hpp"
#include "core/planning/search_space.hpp"
#include "core/spatial/kd_tree.hpp"

namespace pybind11 {
namespace detail {

template <typename Plain>
struct aligned_ref_caster {
  using Ref = Eigen::Ref<const Plain>;
  // The same reference type over unaligned storage: a distinct type that pybind11's own
  // Eigen caster handles, with the same shape rules and the same signature text.
  using Inner =
      Eigen::Ref<const Eigen::Matrix<typename Plain::Scalar, Plain::RowsAtCompileTime,
                                     Plain::ColsAtCompileTime, Plain::Options | Eigen::DontAlign>>;

  static constexpr auto name = make_caster<Inner>::name;

  bool load(handle src, bool convert) {
    object source = reinterpret_borrow<object>(src);
    if (isinstance<array>(src) &&
        (reinterpret_borrow<array>(src).flags() & npy_api::NPY_ARRAY_ALIGNED_) == 0) {
      if (!convert) return false;  // needs a copy, as any other conversion does
      auto& api = npy_api::get();
      PyObject* copy =
          api.PyArray_FromAny_(src.ptr(), dtype::of<typename Plain::Scalar>().release().ptr(), 0, 0,
                               npy_api::NPY_ARRAY_ENSUREARRAY_ | npy_api::NPY_ARRAY_ALIGNED_ |
                                   npy_api::NPY_ARRAY_F_CONTIGUOUS_ | npy_api::NPY_ARRAY_FORCECAST_,
                               nullptr);
      if (copy == nullptr) {
        PyErr_Clear();
        return false;
      }
      source = reinterpret_steal<object>(copy);
    }
    if (!inner.load(source, convert)) return false;
    const Inner& view = inner;
    ref.reset(new Ref(Eigen::Map<const Plain, 0, Eigen::OuterStride<>>(
        view.data(), view.rows(), view.cols(), Eigen::OuterStride<>(view.outerStride()))));
    return true;
  }

  operator Ref*() { return ref.get(); }
  operator Ref&() { return *ref; }
  template <typename T>
  using cast_op_type = pybind11::detail::cast_op_type<T>;

 private:
  make_caster<Inner> inner;  // holds the array read (the argument or its copy) for the call
  std::unique_ptr<Ref> ref;
};

template <>
struct type_caster<Eigen::Ref<const brimquell::StateMatrix>>
    : aligned_ref_caster<brimquell::StateMatrix> {};

template <>
struct type_caster<Eigen::Ref<const brimquell::PolygonPoints>>
    : aligned_ref_caster<brimquell::PolygonPoints> {};

// Throws TypeError when `src` is an instance of a bound class whose native object was
// never constructed (the check pybind11 makes after Class(...) but not after __new__).
inline void require_initialized(handle src) {
  values_and_holders vhs(src.ptr());
  for (const auto& vh : vhs) {
    if (!vh.holder_constructed() && !vhs.is_redundant_value_and_holder(vh))
      throw type_error(get_fully_qualified_tp_name(Py_TYPE(src.ptr())) +
                       " object is not initialized: its __init__ was never called");
  }
}

// Loads only instances of the class as this module registered it (Python subclasses
// included), and only initialised ones. pybind11 alone would also take an object of
// another extension's class that carries the same C++ name (its module-local lookup
// falls back to such a registration), and hand over a different type's object.
template <typename T>
struct initialized_caster : type_caster_base<T> {
  bool load(handle src, bool convert) {
    if (!src || src.is_none()) return type_caster_base<T>::load(src, convert);
    static PyTypeObject* const own =
        reinterpret_cast<PyTypeObject*>(get_type_handle(typeid(T), true).ptr());
    if (!PyObject_TypeCheck(src.ptr(), own)) return false;
    require_initialized(src);
    return type_caster_base<T>::load(src, convert);
  }
};

template <>
class type_caster<brimquell::Polygon> : public initialized_caster<brimquell::Polygon> {};
template <>
class type_caster<brimquell::kdTree> : public initialized_caster<brimquell::kdTree> {};
template <>
class type_caster<brimquell::RoadmapNode> : public initialized_caster<brimquell::RoadmapNode> {};
template <>
class type_caster<brimquell::Roadmap> : public initialized_caster<brimquell::Roadmap> {};
template <>
class type_caster<SearchSpace> : public initialized_caster<SearchSpace> {};
template <>
class type_caster<brimquell::PolygonSpace> : public initialized_caster<brimquell::PolygonSpace> {};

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
