// PlanarWorld: the obstacle world's state and motion queries, many rows per call.
#include "bindings/_native/convert.hpp"
#include "core/motion/steering.hpp"
#include "core/world/planar_world.hpp"

namespace brimquell {

// Exposes PlanarWorld to Python as a constructor, four batch queries that answer one bool per row,
// and two single-item queries. A batch query first checks its arrays' shapes, because the core
// then receives only raw pointers and a row count and could not notice a mismatch. The pointers
// and the count are taken before bools_per_row is called, so the callback handed to it touches no
// Python object. That callback fills the output buffer it is given, one entry per input row.
void native::register_world(py::module_& m) {
  py::class_<PlanarWorld>(m, "PlanarWorld")
      .def(py::init([](std::vector<Polygon> obstacles, std::array<double, 4> b) {
             // Python gives bounds as min x, min y, max x, max y, while Box stores both x limits
             // before both y limits, hence the swapped middle indices: (0, 1, 10, 5) becomes min_x
             // 0, max_x 10, min_y 1, max_y 5.
             return PlanarWorld(std::move(obstacles), Box{b[0], b[2], b[1], b[3]});
           }),
           py::arg("obstacles"), py::arg("bounds"))
      .def(
          "points_free",
          [](const PlanarWorld& w, const CArray<double>& xy) {
            require_rows_of(xy, 2, "points_free", "xy");
            const auto n = static_cast<std::size_t>(xy.shape(0));
            const double* d = xy.data();
            return bools_per_row(n, [&](bool* o) { w.points_free(d, n, o); });
          },
          py::arg("xy"))
      .def(
          "segments_free",
          [](const PlanarWorld& w, const CArray<double>& ab) {
            require_rows_of(ab, 4, "segments_free", "segments");
            const auto n = static_cast<std::size_t>(ab.shape(0));
            const double* d = ab.data();
            return bools_per_row(n, [&](bool* o) { w.segments_free(d, n, o); });
          },
          py::arg("segments"))
      .def(
          "states_free",
          [](const PlanarWorld& w, const Body& body, const CArray<double>& q, double clearance) {
            // Rows of the body's dim() values, or poses (3 values) for any body.
            require_clearance(clearance, "states_free");
            // The ndim test must come first, since a one-dimensional array has no shape(1) to
            // read.
            if (!(q.ndim() == 2 && q.shape(1) == 3))
              require_states_of(q, body, "states_free", "states");
            const auto n = static_cast<std::size_t>(q.shape(0));
            // The column count goes to the core as the stride, so it can step through rows of
            // either accepted width.
            const int stride = static_cast<int>(q.shape(1));
            const double* d = q.data();
            return bools_per_row(n,
                                 [&](bool* o) { w.states_free(body, d, n, stride, o, clearance); });
          },
          py::arg("body"), py::arg("states"), py::arg("clearance") = 0.0)
      .def(
          "motions_free",
          [](const PlanarWorld& w, const Body& body, const CArray<double>& a,
             const CArray<double>& b, const MotionModel* motion, double clearance,
             std::optional<double> time_limit) {
            // Configurations of the body's dim() values, or poses with a motion model.
            require_clearance(clearance, "motions_free");
            const int dim = state_dim(body, motion);
            require_rows_of(a, dim, "motions_free", "a");
            require_rows_of(b, dim, "motions_free", "b");
            // One n drives both pointers, so a shorter b would be read past its end.
            if (a.shape(0) != b.shape(0))
              throw std::invalid_argument("motions_free: a and b must have the same rows");
            const auto n = static_cast<std::size_t>(a.shape(0));
            const double* da = a.data();
            const double* db = b.data();
            return bools_per_row(
                n,
                [&](bool* o) {
                  // A motion of None arrives as a null pointer, so it is dereferenced only once
                  // steered() has accepted it.
                  if (steered(motion))
                    w.motions_free(body, *motion, da, db, n, o, clearance);
                  else
                    w.motions_free(body, da, db, n, o, clearance);
                },
                time_limit);
          },
          py::arg("body"), py::arg("a"), py::arg("b"), py::arg("motion") = nullptr,
          py::arg("clearance") = 0.0, py::arg("time_limit") = py::none())
      .def(
          "pose_clearance",
          [](const PlanarWorld& w, const Body& body, const std::array<double, 3>& pose,
             double cap) {
            if (body.kind != Body::kFootprint)
              throw std::invalid_argument("pose_clearance: a footprint's body only");
            // The std::array parameter already fixes the pose at three values, so no length check
            // is needed.
            return w.pose_clearance(body, pose.data(), cap);
          },
          py::arg("body"), py::arg("pose"), py::arg("cap"))
      .def(
          "obstacle_at",
          [](const PlanarWorld& w, const Eigen::Vector2d& p) {
            const int i = w.obstacle_at(p);
            // A negative index becomes None, while 0 is a real obstacle, so Python callers must
            // test for None rather than truthiness. Both arms are wrapped in py::object to give
            // the conditional one type.
            return i < 0 ? py::object(py::none()) : py::object(py::int_(i));
          },
          py::arg("point"));
}

}  // namespace brimquell
