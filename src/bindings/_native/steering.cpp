// Steering: the lengths and pieces of motion models' motions, and poses along them.
#include "core/motion/steering.hpp"

#include "bindings/_native/convert.hpp"
#include "core/motion/motion_samples.hpp"
#include "core/robot/se2.hpp"
#include "core/world/planar_world.hpp"

namespace brimquell {

// Checks the shapes of pose arrays, then passes bare pointers and a row count to the core's
// steering functions. The calls over many rows let go of the interpreter lock while the core
// computes; steering_pieces, which handles one motion, keeps it. Arrays are created and results
// converted only with the lock held, so a change must keep Python objects out of the released
// blocks.
void native::register_steering(py::module_& m) {
  // Steering: lengths of many motions, the pieces of one, a path resampled along its
  // motions, and poses at shares of motions. `rho` is the body's (the price of spins
  // and slides per radian); poses are rows (x, y, theta).
  m.def(
      "steer_lengths",
      [](const MotionModel& motion, double rho, const CArray<double>& a, const CArray<double>& b) {
        // The core sees only pointers and n, so these checks are what keeps it from reading past
        // the end of a shorter or narrower array.
        require_rows_of(a, 3, "steer_lengths", "a");
        require_rows_of(b, 3, "steer_lengths", "b");
        if (a.shape(0) != b.shape(0))
          throw std::invalid_argument("steer_lengths: a and b must have the same rows");
        const auto n = static_cast<std::size_t>(a.shape(0));
        // Allocated before the lock is let go, since creating an array needs it; the core then
        // writes the lengths straight into it.
        py::array_t<double> out(static_cast<py::ssize_t>(n));
        double* o = out.mutable_data();
        const double* da = a.data();
        const double* db = b.data();
        {
          py::gil_scoped_release release;
          motion_lengths(motion, rho, da, db, n, o);
        }
        return out;
      },
      py::arg("motion"), py::arg("rho"), py::arg("a"), py::arg("b"));
  m.def(
      "steering_pieces",
      [](const MotionModel& motion, double rho, const std::array<double, 3>& a,
         const std::array<double, 3>& b) {
        const Steering s = steer(motion, rho, a.data(), b.data());
        py::array_t<double> out({static_cast<py::ssize_t>(s.count), py::ssize_t{6}});
        double* o = out.mutable_data();
        // Only the first count entries of pieces belong to this motion. Piece 2 fills doubles 12
        // to 17 of the output.
        for (int i = 0; i < s.count; ++i) {
          const MotionPiece& p = s.pieces[static_cast<std::size_t>(i)];
          // The kind is stored as a double because the row shares one array type with the
          // measures.
          const double row[6] = {
              static_cast<double>(p.kind), p.travel, p.curvature, p.turn, p.dx, p.dy};
          std::copy(row, row + 6, o + 6 * i);
        }
        return out;
      },
      py::arg("motion"), py::arg("rho"), py::arg("a"), py::arg("b"));
  m.def(
      "resample_motions",
      [](const MotionModel& motion, double rho, const CArray<double>& states, double step) {
        require_rows_of(states, 3, "resample_motions", "states");
        const auto n = static_cast<std::size_t>(states.shape(0));
        const double* d = states.data();
        // The number of samples isn't known beforehand, so the core fills its own vectors and they
        // become arrays once the lock is back.
        MotionSamples samples;
        {
          py::gil_scoped_release release;
          samples = resample_motions(motion, rho, d, n, step);
        }
        return py::make_tuple(to_numpy_2d(samples.poses, 3), to_numpy(samples.directions),
                              to_numpy(samples.segments));
      },
      py::arg("motion"), py::arg("rho"), py::arg("states"), py::arg("step"));
  m.def(
      "motion_poses",
      [](const MotionModel& motion, double rho, const CArray<double>& a, const CArray<double>& b,
         const CArray<double>& t) {
        require_rows_of(a, 3, "motion_poses", "a");
        require_rows_of(b, 3, "motion_poses", "b");
        // The ndim test on t comes before its shape is read, because a zero-dimensional array has
        // no axis 0.
        if (a.shape(0) != b.shape(0) || t.ndim() != 1 || t.shape(0) != a.shape(0))
          throw std::invalid_argument("motion_poses: a, b and t must have the same rows");
        const auto n = static_cast<std::size_t>(a.shape(0));
        // Row i is the pose for a[i], b[i] and t[i]; a motion wanted at several shares has to be
        // repeated in a and b.
        py::array_t<double> out({static_cast<py::ssize_t>(n), py::ssize_t{3}});
        double* o = out.mutable_data();
        const double* da = a.data();
        const double* db = b.data();
        const double* dt = t.data();
        {
          py::gil_scoped_release release;
          motion_poses(motion, rho, da, db, dt, n, o);
        }
        return out;
      },
      py::arg("motion"), py::arg("rho"), py::arg("a"), py::arg("b"), py::arg("t"));
}

}  // namespace brimquell
