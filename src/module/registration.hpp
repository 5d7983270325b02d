// The four registration routines, one per subsystem, called in this order on import.
#pragma once

#include <pybind11/pybind11.h>

namespace brimquell {

void register_geometry(pybind11::module_& m);
void register_kdtree(pybind11::module_& m);
void register_roadmap(pybind11::module_& m);
void register_planning(pybind11::module_& m);

}  // namespace brimquell
