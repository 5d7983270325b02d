// Python bindings of build_prm and the search spaces: conversion and registration only.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/_brimquell/registration.hpp"
#include "bindings/common/interrupt.hpp"
#include "core/planning/interruption.hpp"
#include "core/planning/prm.hpp"
#include "core/planning/search_space.hpp"

namespace py = pybind11;

namespace brimquell {

void register_build_prm(py::module_& m) {
  // Registered with the roadmap group, before SearchSpace: its signature names the
  // space by its bare type name. Ctrl-C abandons the build.
  m.def("build_prm", [](int target_count, int batch_size, int k, const SearchSpace& space) {
    return build_prm(target_count, batch_size, k, space, python_signal_check());
  });
}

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
