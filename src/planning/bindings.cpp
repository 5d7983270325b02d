// Python bindings of the search spaces: conversion and registration only.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/casters.hpp"
#include "module/interrupt.hpp"
#include "module/registration.hpp"
#include "planning/interruption.hpp"
#include "planning/search_space.hpp"

namespace py = pybind11;

namespace brimquell {

void register_planning(py::module_& m) {
  // Registered module-locally: SearchSpace is a C++ name in the global namespace (see
  // search_space.hpp), which another extension in the same process may register too.
  // A process-wide registration would then make whichever is imported second fail.
  py::class_<SearchSpace>(m, "SearchSpace", py::module_local())
      .def(py::init<>())
      .def("sample_free_space", [](const SearchSpace& space, int n) -> StateMatrix {
        // Sampling a nearly blocked world can take long: let Ctrl-C interrupt it.
        const InterruptionScope interruption(python_signal_check());
        return space.sample_free_space(n);
      });

  py::class_<PolygonSpace, SearchSpace>(m, "PolygonSpace", py::module_local())
      .def(py::init<std::vector<Polygon>, std::pair<double, double>, std::pair<double, double>>());
}

}  // namespace brimquell
