// The registration routines, called on import in the order module.cpp lists them.
// Every bindings file includes this header, and through it the shared conversions of
// casters.hpp, which must be in force before any bound signature names those types.
#pragma once

#include <pybind11/pybind11.h>

#include "bindings/common/casters.hpp"

namespace brimquell {

void register_geometry(pybind11::module_& m);  // Polygon, then the three predicates
void register_kdtree(pybind11::module_& m);    // KD_Tree, then its two exception types
// The roadmap group, in three steps so that build_prm (bound with the planning code)
// keeps its place between the roadmap classes and dijkstra.
void register_roadmap_classes(pybind11::module_& m);  // RoadmapNode, Roadmap
void register_build_prm(pybind11::module_& m);        // build_prm
void register_roadmap_search(pybind11::module_& m);   // dijkstra, MissingStateRoadmapException
void register_planning(pybind11::module_& m);         // SearchSpace, PolygonSpace

}  // namespace brimquell
