// Entry point of the _brimquell extension module. The module macro checks the
// interpreter's major.minor version against the one this module was built for.
#include "module/registration.hpp"

PYBIND11_MODULE(_brimquell, m) {
  // Base groups first: the roadmap group's signatures name classes registered before it.
  brimquell::register_geometry(m);
  brimquell::register_kdtree(m);
  brimquell::register_roadmap(m);
  brimquell::register_planning(m);
}
