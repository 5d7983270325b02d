// Conversions shared by the bindings. Pairs and lists of polygons or nodes convert exactly as
// pybind11's own casters do; only the names they print in signatures differ, using the
// typing spellings "Tuple[...]" and "List[...]" of the module's documented signatures.
// Include this before any use of these types in every bindings file.
#pragma once

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "geometry/polygon.hpp"
#include "roadmap/roadmap.hpp"

namespace pybind11 {
namespace detail {

template <>
class type_caster<brimquell::Segment2>
    : public tuple_caster<std::pair, brimquell::Point2, brimquell::Point2> {
 public:
  static constexpr auto name = const_name("Tuple[") +
                               concat(make_caster<brimquell::Point2>::name,
                                      make_caster<brimquell::Point2>::name) +
                               const_name("]");
};

template <>
class type_caster<std::pair<double, double>> : public tuple_caster<std::pair, double, double> {
 public:
  static constexpr auto name =
      const_name("Tuple[") + concat(make_caster<double>::name, make_caster<double>::name) +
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
