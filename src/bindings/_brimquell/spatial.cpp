// Python bindings of the k-d tree and its exception types: conversion and registration only.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "bindings/_brimquell/registration.hpp"
#include "bindings/common/errors.hpp"
#include "core/spatial/kd_tree.hpp"

namespace py = pybind11;

namespace brimquell {

void register_kdtree(py::module_& m) {
  py::class_<kdTree>(m, "KD_Tree")
      .def(py::init([](const Eigen::Ref<const StateMatrix>& states) { return kdTree(states); }))
      // The lambdas below only route their state arguments through the fast converters.
      .def("append_state", [](kdTree& tree, const State& s) { tree.append_state(s); })
      .def("nearest_neighbor",
           [](const kdTree& tree, const State& q) { return tree.nearest_neighbor(q); })
      .def("k_nearest_neighbors",
           [](const kdTree& tree, const State& q, int k) { return tree.k_nearest_neighbors(q, k); })
      .def("count_states", &kdTree::count_states)
      .def("at_depth", &kdTree::at_depth);

  define_core_exception<BadStateSizeException>(m, "BadStateSizeException");
  define_core_exception<EmptyTreeException>(m, "EmptyTreeException");
}

}  // namespace brimquell
