// Python bindings of Polygon and the planar predicates: conversion and registration only.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/_brimquell/registration.hpp"
#include "core/geometry/polygon.hpp"
#include "core/geometry/predicates.hpp"

namespace py = pybind11;

namespace brimquell {

void register_geometry(py::module_& m) {
  py::class_<Polygon>(m, "Polygon")
      .def(py::init([](const Eigen::Ref<const PolygonPoints>& points) {
        return Polygon(PolygonPoints(points));
      }))
      // Array results are returned by value so that Python gets a fresh copy.
      .def_property_readonly("points", [](const Polygon& p) -> PolygonPoints { return p.points(); })
      .def_property_readonly("n_points", &Polygon::n_points)
      .def_property_readonly("orientation", &Polygon::orientation)
      .def_property_readonly("is_solid", &Polygon::is_solid)
      .def_property_readonly("is_hollow", &Polygon::is_hollow)
      .def("__getitem__", &Polygon::vertex)
      // Indexing wraps around and never raises IndexError, so Python's fallback
      // iteration would never end: iterate each vertex once instead.
      .def("__iter__", [](const Polygon& p) {
        py::list vertices;
        for (int i = 0; i < p.n_points(); ++i) vertices.append(py::cast(p.vertex(i)));
        return py::iter(vertices);
      });

  m.def("inside_polygon", &inside_polygon);
  m.def("segments_intersect", &segments_intersect);
  m.def("segment_intersects_polygon", &segment_intersects_polygon);
}

}  // namespace brimquell
