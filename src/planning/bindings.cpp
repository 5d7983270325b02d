// Python bindings of the search spaces: conversion and registration only.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/casters.hpp"
#include "module/registration.hpp"
#include "planning/search_space.hpp"

namespace py = pybind11;

namespace brimquell {

void register_planning(py::module_& m) {
  py::class_<SearchSpace>(m, "SearchSpace")
      .def(py::init<>())
      .def("sample_free_space", &SearchSpace::sample_free_space);

  py::class_<PolygonSpace, SearchSpace>(m, "PolygonSpace")
      .def(py::init<std::vector<Polygon>, std::pair<double, double>, std::pair<double, double>>());
}

}  // namespace brimquell
