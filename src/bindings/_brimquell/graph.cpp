// Python bindings of the roadmap and dijkstra: conversion and registration only.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/_brimquell/registration.hpp"
#include "bindings/common/errors.hpp"
#include "core/graph/roadmap.hpp"
#include "core/search/dijkstra.hpp"

namespace py = pybind11;

namespace brimquell {

void register_roadmap_classes(py::module_& m) {
  // Array results are returned by value so that Python always gets a fresh copy.
  py::class_<RoadmapNode>(m, "RoadmapNode")
      .def(py::init<>())
      .def_property_readonly("state", [](const RoadmapNode& n) -> State { return n.state; })
      .def_property_readonly("neighbors",
                             [](const RoadmapNode& n) -> StateMatrix { return n.neighbors; })
      .def_property_readonly("costs",
                             [](const RoadmapNode& n) -> Eigen::VectorXd { return n.costs; });

  py::class_<Roadmap>(m, "Roadmap")
      .def(py::init<int>())
      .def_property_readonly("state_size", &Roadmap::state_size)
      .def_property_readonly("n_states", &Roadmap::n_states)
      .def_property_readonly("nodes", &Roadmap::nodes)
      .def_property_readonly("states", &Roadmap::states)
      // The lambdas below only route their vector arguments through the fast converters.
      .def("add_node", [](Roadmap& r, const State& state, const StateMatrix& neighbors,
                          const Eigen::VectorXd& costs) { r.add_node(state, neighbors, costs); })
      .def("node_at", [](const Roadmap& r, const State& s) { return r.node_at(s); })
      .def("node_nearest", [](const Roadmap& r, const State& s) { return r.node_nearest(s); })
      .def("k_nodes_nearest",
           [](const Roadmap& r, const State& s, int k) { return r.k_nodes_nearest(s, k); })
      .def("state_nearest", [](const Roadmap& r, const State& s) { return r.state_nearest(s); })
      .def("k_states_nearest",
           [](const Roadmap& r, const State& s, int k) { return r.k_states_nearest(s, k); });
}

void register_roadmap_search(py::module_& m) {
  // Only routes start and goal through the fast converters.
  m.def("dijkstra", [](const Roadmap& r, const State& start, const State& goal) {
    return dijkstra(r, start, goal);
  });

  define_core_exception<MissingStateRoadmapException>(m, "MissingStateRoadmapException");
}

}  // namespace brimquell
