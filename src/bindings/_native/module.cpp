// brimquell._native: the package's own native helpers, built from the same core as
// _brimquell. It imports _brimquell first and takes and returns _brimquell's own
// Polygon, Roadmap and KD_Tree objects (one type registry). Conversion and
// registration only; the work is in the core.
//
// Threads: _brimquell's methods hold the interpreter lock, also those that change a
// Roadmap or KD_Tree (add_node, append_state). So a function here reads a roadmap or
// tree only while it holds the lock; where it lets go of the lock for long work
// (shortest_route), it first takes what it needs as a copy or shared snapshot that no
// later change touches. PlanarWorld never changes after construction.
#include "bindings/_native/convert.hpp"

PYBIND11_MODULE(_native, m) {
  using namespace brimquell;
  using namespace brimquell::native;
  // The core's Python types are registered by _brimquell; importing it first makes
  // them known here, so they are taken and returned as those very types.
  adopt_core_exceptions(py::module_::import("_brimquell"));
  register_core_exception_translator();

  register_robots(m);
  register_steering(m);
  register_world(m);
  register_visibility(m);
  register_planning(m);
  register_roadmaps(m);
  register_geometry(m);
}
