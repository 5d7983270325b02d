// A second extension module, built with the C++ tests: it registers with pybind11 a
// class of the plain global name that the core's SearchSpace has.
// tests/core/test_module.py imports it beside _brimquell, in either order, and checks
// that neither module takes the other's class for its own.
#include <pybind11/pybind11.h>

class SearchSpace {
 public:
  int answer() const { return 42; }
};

PYBIND11_MODULE(_other_extension, m) {
  pybind11::class_<SearchSpace>(m, "SearchSpace")
      .def(pybind11::init<>())
      .def("answer", &SearchSpace::answer);
}
