// The one place where the core's exceptions (core/errors.hpp) become Python exceptions,
// shared by both modules. Each core type has one fixed Python type and text:
//
//   BadStateSizeException, EmptyTreeException,   _brimquell's exception types of the same
//   MissingStateRoadmapException                  names, with the core's message
//   InvalidPolygonException                       RuntimeError "Caught an unknown exception!"
//   MissingStartException                         IndexError "invalid map<K, T> key"
//   TimeLimitException                            TimeoutError with the core's message,
//                                                 its done() as the attribute `done`
//                                                 (None when unknown)
//
// The three Python types are made once, by _brimquell (define_core_exception, where its
// registration order puts them); brimquell._native adopts them from the imported
// _brimquell. Every other exception is left to pybind11's own translation.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#include "core/errors.hpp"

namespace brimquell {

// The Python types of the core's own exception classes, as _brimquell defines them.
struct CoreExceptionTypes {
  pybind11::handle bad_state_size;
  pybind11::handle empty_tree;
  pybind11::handle missing_state;
};

// One instance per module. The handles hold a reference for the life of the process.
inline CoreExceptionTypes& core_exception_types() {
  static CoreExceptionTypes types;
  return types;
}

namespace detail_errors {

template <typename E>
pybind11::handle& slot();
template <>
inline pybind11::handle& slot<BadStateSizeException>() {
  return core_exception_types().bad_state_size;
}
template <>
inline pybind11::handle& slot<EmptyTreeException>() {
  return core_exception_types().empty_tree;
}
template <>
inline pybind11::handle& slot<MissingStateRoadmapException>() {
  return core_exception_types().missing_state;
}

inline void translate(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const BadStateSizeException& e) {
    PyErr_SetString(core_exception_types().bad_state_size.ptr(), e.what());
  } catch (const EmptyTreeException& e) {
    PyErr_SetString(core_exception_types().empty_tree.ptr(), e.what());
  } catch (const MissingStateRoadmapException& e) {
    PyErr_SetString(core_exception_types().missing_state.ptr(), e.what());
  } catch (const InvalidPolygonException&) {
    PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
  } catch (const MissingStartException&) {
    PyErr_SetString(PyExc_IndexError, "invalid map<K, T> key");
  } catch (const TimeLimitException& e) {
    pybind11::object error =
        pybind11::reinterpret_borrow<pybind11::object>(PyExc_TimeoutError)(pybind11::str(e.what()));
    if (e.done() >= 0)
      error.attr("done") = pybind11::int_(e.done());
    else
      error.attr("done") = pybind11::none();
    PyErr_SetObject(PyExc_TimeoutError, error.ptr());
  }
}

}  // namespace detail_errors

// Makes the Python type `name` (derived from Exception) for the core's exception class E
// as an attribute of `m`; _brimquell only.
template <typename E>
void define_core_exception(pybind11::module_& m, const char* name) {
  pybind11::exception<E> type(m, name);
  detail_errors::slot<E>() = type.release();
}

// Takes the Python types from the imported _brimquell module; brimquell._native only.
inline void adopt_core_exceptions(const pybind11::module_& brimquell_module) {
  const auto take = [&](const char* name) {
    pybind11::object type = brimquell_module.attr(name);
    return type.release();
  };
  CoreExceptionTypes& types = core_exception_types();
  types.bad_state_size = take("BadStateSizeException");
  types.empty_tree = take("EmptyTreeException");
  types.missing_state = take("MissingStateRoadmapException");
}

// Installs the translation for the exceptions thrown by the calling module's functions.
inline void register_core_exception_translator() {
  pybind11::register_local_exception_translator(&detail_errors::translate);
}

}  // namespace brimquell
