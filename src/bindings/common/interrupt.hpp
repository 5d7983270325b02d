// The interruption check that the bindings hand to long-running core work: it lets
// Ctrl-C (or any exception raised by a Python signal handler) abandon the work, which
// then reaches Python as that exception.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace brimquell {

inline const std::function<void()>& python_signal_check() {
  static const std::function<void()> check = [] {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  };
  return check;
}

// The same check for work that runs with the interpreter lock released: it takes the
// lock back for the moment of the check.
inline const std::function<void()>& python_signal_check_released() {
  static const std::function<void()> check = [] {
    pybind11::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  };
  return check;
}

}  // namespace brimquell
