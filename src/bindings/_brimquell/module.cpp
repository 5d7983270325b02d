// Entry point of the _brimquell extension module. The module macro checks the
// interpreter's major.minor version against the one this module was built for.
#include "bindings/_brimquell/registration.hpp"
#include "bindings/common/errors.hpp"

PYBIND11_MODULE(_brimquell, m) {
  // Base groups first: later signatures name the classes registered before them.
  brimquell::register_geometry(m);
  brimquell::register_kdtree(m);
  brimquell::register_roadmap_classes(m);
  brimquell::register_build_prm(m);
  brimquell::register_roadmap_search(m);
  brimquell::register_planning(m);
  brimquell::register_core_exception_translator();
}
