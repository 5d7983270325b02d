// The conversions that every file of brimquell._native shares: numpy arrays in and
// out, the checks of their shapes, and the run of work over rows without the
// interpreter lock. Registration only calls these; the work is in the core.
#pragma once

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/common/casters.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/interrupt.hpp"
#include "core/motion/steering.hpp"
#include "core/planning/interruption.hpp"
#include "core/world/planar_world.hpp"

namespace py = pybind11;

// PlanarWorld is taken only as this module's own class and only once its __init__
// ran, as the core's classes are (module/casters.hpp).
namespace pybind11 {
namespace detail {
template <>
class type_caster<brimquell::PlanarWorld> : public initialized_caster<brimquell::PlanarWorld> {};
}  // namespace detail
}  // namespace pybind11

namespace brimquell {

template <typename T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <typename T>
py::array_t<T> to_numpy(const std::vector<T>& v) {
  py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(T));
  return out;
}

inline py::array_t<double> to_numpy_2d(const std::vector<double>& v, py::ssize_t cols) {
  const py::ssize_t rows = cols > 0 ? static_cast<py::ssize_t>(v.size()) / cols : 0;
  py::array_t<double> out({rows, cols});
  if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(double));
  return out;
}

template <typename T>
std::vector<T> to_vector(const CArray<T>& a) {
  return std::vector<T>(a.data(), a.data() + a.size());
}

// The refusal of an array argument that is not one row of `cols` numbers per item,
// named after the function and the argument that received it.
inline void require_rows_of(const CArray<double>& a, py::ssize_t cols, const char* function,
                            const char* argument) {
  if (a.ndim() != 2 || a.shape(1) != cols)
    throw std::invalid_argument(std::string(function) + ": " + argument + " must have shape (n, " +
                                std::to_string(cols) + ")");
}

// The refusal of configurations that are not rows of the body's dim() values.
inline void require_states_of(const CArray<double>& a, const Body& body, const char* function,
                              const char* argument) {
  require_rows_of(a, body.dim(), function, argument);
}

// Whether `model` (None: holonomic) moves by anything but straight motions, when its
// states are poses for every body.
inline bool steered(const MotionModel* model) {
  return model != nullptr && model->kind != MotionModel::kHolonomic;
}

// The values in a state of `body` moving by `model`.
inline int state_dim(const Body& body, const MotionModel* model) {
  return steered(model) ? 3 : body.dim();
}

// A clearance to keep: finite and not negative (0: none).
inline double require_clearance(double clearance, const char* function) {
  if (!(clearance >= 0.0 && std::isfinite(clearance)))
    throw std::invalid_argument(std::string(function) +
                                ": clearance must be finite and not negative");
  return clearance;
}

// What `work()` returns, run without the interpreter lock with the interruption
// check installed: Ctrl-C (or any signal handler's exception) abandons the work, and
// so does `time_limit` seconds passing (TimeoutError). The work must not touch Python
// objects.
template <typename Work>
auto released(std::optional<double> time_limit, Work&& work) {
  const ReleasedCheck check(deadline_of(time_limit));
  py::gil_scoped_release release;
  const InterruptionScope interruption(check.function());
  return work();
}

// One bool per row of n, written by `fill(out)` as released() runs its work.
template <typename Fill>
py::array_t<bool> bools_per_row(std::size_t n, Fill&& fill,
                                std::optional<double> time_limit = std::nullopt) {
  py::array_t<bool> out(static_cast<py::ssize_t>(n));
  bool* o = out.mutable_data();
  released(time_limit, [&] { fill(o); });
  return out;
}

// The registration routines, called on import in the order module.cpp lists them
// (a signature names only classes registered before it).
namespace native {
void register_robots(py::module_& m);  // Body, Motion
void register_steering(
    py::module_& m);  // steer_lengths, steering_pieces, resample_motions, motion_poses
void register_world(py::module_& m);       // PlanarWorld
void register_visibility(py::module_& m);  // VisibilityGraph, DiscPaths
void register_planning(py::module_& m);    // build_roadmap, rrt_connect
void register_roadmaps(
    py::module_& m);  // nearest_poses ... shortest_route, the file and k-d tree helpers
void register_geometry(py::module_& m);  // ring_is_simple, check_ring, orientation
}  // namespace native

}  // namespace brimquell
