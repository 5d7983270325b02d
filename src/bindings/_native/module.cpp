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
#include "core/graph/roadmap_internal.hpp"
#include "core/graph/roadmap_io.hpp"
#include "core/io/crc32.hpp"
#include "core/io/npz.hpp"
#include "core/motion/motion_samples.hpp"
#include "core/motion/steering.hpp"
#include "core/planning/interruption.hpp"
#include "core/planning/query_connection.hpp"
#include "core/planning/rrt_connect.hpp"
#include "core/planning/seeded_prm.hpp"
#include "core/robot/se2.hpp"
#include "core/search/route.hpp"
#include "core/spatial/kd_tree_io.hpp"
#include "core/visibility/disc_paths.hpp"
#include "core/visibility/exact_orientation.hpp"
#include "core/visibility/visibility_graph.hpp"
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
namespace {

template <typename T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <typename T>
py::array_t<T> to_numpy(const std::vector<T>& v) {
  py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(T));
  return out;
}

py::array_t<double> to_numpy_2d(const std::vector<double>& v, py::ssize_t cols) {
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
void require_rows_of(const CArray<double>& a, py::ssize_t cols, const char* function,
                     const char* argument) {
  if (a.ndim() != 2 || a.shape(1) != cols)
    throw std::invalid_argument(std::string(function) + ": " + argument + " must have shape (n, " +
                                std::to_string(cols) + ")");
}

// The refusal of configurations that are not rows of the body's dim() values.
void require_states_of(const CArray<double>& a, const Body& body, const char* function,
                       const char* argument) {
  require_rows_of(a, body.dim(), function, argument);
}

// Whether `model` (None: holonomic) moves by anything but straight motions, when its
// states are poses for every body.
bool steered(const MotionModel* model) {
  return model != nullptr && model->kind != MotionModel::kHolonomic;
}

// The values in a state of `body` moving by `model`.
int state_dim(const Body& body, const MotionModel* model) {
  return steered(model) ? 3 : body.dim();
}

// A clearance to keep: finite and not negative (0: none).
double require_clearance(double clearance, const char* function) {
  if (!(clearance >= 0.0 && std::isfinite(clearance)))
    throw std::invalid_argument(std::string(function) +
                                ": clearance must be finite and not negative");
  return clearance;
}

}  // namespace
}  // namespace brimquell

PYBIND11_MODULE(_native, m) {
  using namespace brimquell;
  // The core's Python types are registered by _brimquell; importing it first makes
  // them known here, so they are taken and returned as those very types.
  adopt_core_exceptions(py::module_::import("_brimquell"));
  register_core_exception_translator();

  // A robot's body: kind 0 point, 1 disc (radius), 2 footprint (vertices, n x 2).
  py::class_<Body>(m, "Body")
      .def(py::init([](int kind, double radius, const CArray<double>& vertices) {
             if (kind == Body::kDisc) return Body::disc(radius);
             if (kind == Body::kFootprint) {
               require_rows_of(vertices, 2, "Body", "vertices");
               std::vector<Point2> v;
               for (py::ssize_t i = 0; i < vertices.shape(0); ++i)
                 v.emplace_back(vertices.at(i, 0), vertices.at(i, 1));
               return Body::footprint(std::move(v));
             }
             if (kind != Body::kPoint) throw std::invalid_argument("unknown body kind");
             return Body::point();
           }),
           py::arg("kind"), py::arg("radius"), py::arg("vertices"))
      .def_property_readonly("dim", &Body::dim)
      .def_readonly("rho", &Body::rho);

  // A motion model: kind 0 holonomic, 1 differential drive (reverse), 2 Dubins and
  // 3 Reeds-Shepp (turning_radius).
  py::class_<MotionModel>(m, "Motion")
      .def(py::init([](int kind, double turning_radius, bool reverse) {
             switch (kind) {
               case MotionModel::kHolonomic:
                 return MotionModel::holonomic();
               case MotionModel::kDiffDrive:
                 return MotionModel::diff_drive(reverse);
               case MotionModel::kDubins:
                 return MotionModel::dubins(turning_radius);
               case MotionModel::kReedsShepp:
                 return MotionModel::reeds_shepp(turning_radius);
               default:
                 throw std::invalid_argument("unknown motion kind");
             }
           }),
           py::arg("kind"), py::arg("turning_radius") = 0.0, py::arg("reverse") = false)
      .def_property_readonly("kind", [](const MotionModel& m) { return static_cast<int>(m.kind); })
      .def_readonly("turning_radius", &MotionModel::turning_radius)
      .def_readonly("reverse", &MotionModel::reverse)
      .def_property_readonly("symmetric", &MotionModel::symmetric);

  // Steering: lengths of many motions, the pieces of one, a path resampled along its
  // motions, and poses at shares of motions. `rho` is the body's (the price of spins
  // and slides per radian); poses are rows (x, y, theta).
  m.def(
      "steer_lengths",
      [](const MotionModel& motion, double rho, const CArray<double>& a, const CArray<double>& b) {
        require_rows_of(a, 3, "steer_lengths", "a");
        require_rows_of(b, 3, "steer_lengths", "b");
        if (a.shape(0) != b.shape(0))
          throw std::invalid_argument("steer_lengths: a and b must have the same rows");
        const auto n = static_cast<std::size_t>(a.shape(0));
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
        for (int i = 0; i < s.count; ++i) {
          const MotionPiece& p = s.pieces[static_cast<std::size_t>(i)];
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
        if (a.shape(0) != b.shape(0) || t.ndim() != 1 || t.shape(0) != a.shape(0))
          throw std::invalid_argument("motion_poses: a, b and t must have the same rows");
        const auto n = static_cast<std::size_t>(a.shape(0));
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

  py::class_<PlanarWorld>(m, "PlanarWorld")
      .def(py::init([](std::vector<Polygon> obstacles, std::array<double, 4> b) {
             return PlanarWorld(std::move(obstacles), Box{b[0], b[2], b[1], b[3]});
           }),
           py::arg("obstacles"), py::arg("bounds"))
      .def(
          "points_free",
          [](const PlanarWorld& w, const CArray<double>& xy) {
            require_rows_of(xy, 2, "points_free", "xy");
            const auto n = static_cast<std::size_t>(xy.shape(0));
            py::array_t<bool> out(static_cast<py::ssize_t>(n));
            bool* o = out.mutable_data();
            const double* d = xy.data();
            {
              py::gil_scoped_release release;
              w.points_free(d, n, o);
            }
            return out;
          },
          py::arg("xy"))
      .def(
          "segments_free",
          [](const PlanarWorld& w, const CArray<double>& ab) {
            require_rows_of(ab, 4, "segments_free", "segments");
            const auto n = static_cast<std::size_t>(ab.shape(0));
            py::array_t<bool> out(static_cast<py::ssize_t>(n));
            bool* o = out.mutable_data();
            const double* d = ab.data();
            {
              py::gil_scoped_release release;
              w.segments_free(d, n, o);
            }
            return out;
          },
          py::arg("segments"))
      .def(
          "states_free",
          [](const PlanarWorld& w, const Body& body, const CArray<double>& q, double clearance) {
            // Rows of the body's dim() values, or poses (3 values) for any body.
            require_clearance(clearance, "states_free");
            if (!(q.ndim() == 2 && q.shape(1) == 3))
              require_states_of(q, body, "states_free", "states");
            const auto n = static_cast<std::size_t>(q.shape(0));
            const int stride = static_cast<int>(q.shape(1));
            py::array_t<bool> out(static_cast<py::ssize_t>(n));
            bool* o = out.mutable_data();
            const double* d = q.data();
            {
              py::gil_scoped_release release;
              w.states_free(body, d, n, stride, o, clearance);
            }
            return out;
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
            if (a.shape(0) != b.shape(0))
              throw std::invalid_argument("motions_free: a and b must have the same rows");
            const auto n = static_cast<std::size_t>(a.shape(0));
            py::array_t<bool> out(static_cast<py::ssize_t>(n));
            bool* o = out.mutable_data();
            const double* da = a.data();
            const double* db = b.data();
            const ReleasedCheck check(deadline_of(time_limit));
            {
              py::gil_scoped_release release;
              const InterruptionScope interruption(check.function());
              if (steered(motion))
                w.motions_free(body, *motion, da, db, n, o, clearance);
              else
                w.motions_free(body, da, db, n, o, clearance);
            }
            return out;
          },
          py::arg("body"), py::arg("a"), py::arg("b"), py::arg("motion") = nullptr,
          py::arg("clearance") = 0.0, py::arg("time_limit") = py::none())
      .def(
          "pose_clearance",
          [](const PlanarWorld& w, const Body& body, const std::array<double, 3>& pose,
             double cap) {
            if (body.kind != Body::kFootprint)
              throw std::invalid_argument("pose_clearance: a footprint's body only");
            return w.pose_clearance(body, pose.data(), cap);
          },
          py::arg("body"), py::arg("pose"), py::arg("cap"))
      .def(
          "obstacle_at",
          [](const PlanarWorld& w, const Eigen::Vector2d& p) {
            const int i = w.obstacle_at(p);
            return i < 0 ? py::object(py::none()) : py::object(py::int_(i));
          },
          py::arg("point"));

  // Immutable once built: routes run without the interpreter lock, from any thread.
  py::class_<VisibilityGraph>(m, "VisibilityGraph")
      .def(py::init([](std::vector<Polygon> obstacles, std::array<double, 4> b, int threads,
                       std::optional<double> time_limit) {
             // Built without the interpreter lock; Ctrl-C (or any signal handler's
             // exception) or the time limit (TimeoutError) abandons the build.
             const ReleasedCheck check(deadline_of(time_limit));
             py::gil_scoped_release release;
             const InterruptionScope interruption(check.function());
             return std::make_unique<VisibilityGraph>(obstacles, Box{b[0], b[2], b[1], b[3]},
                                                      threads);
           }),
           py::arg("obstacles"), py::arg("bounds"), py::arg("threads") = 0,
           py::arg("time_limit") = py::none())
      .def_property_readonly("n_corners", &VisibilityGraph::n_corners)
      .def_property_readonly("n_edges", &VisibilityGraph::n_edges)
      .def_property_readonly("memory_bytes", &VisibilityGraph::memory_bytes)
      .def("corners",
           [](const VisibilityGraph& g) {
             std::vector<double> xy;
             for (const Point2& p : g.corners()) xy.insert(xy.end(), {p.x(), p.y()});
             return to_numpy_2d(xy, 2);
           })
      .def("edges",
           [](const VisibilityGraph& g) {
             // (i, j) with i < j, by i then j.
             std::vector<std::int32_t> ij;
             for (std::size_t i = 0; i < g.n_corners(); ++i)
               for (const std::int32_t j : g.neighbours(i))
                 if (static_cast<std::size_t>(j) > i)
                   ij.insert(ij.end(), {static_cast<std::int32_t>(i), j});
             py::array_t<std::int32_t> out(
                 {static_cast<py::ssize_t>(ij.size() / 2), py::ssize_t{2}});
             std::copy(ij.begin(), ij.end(), out.mutable_data());
             return out;
           })
      .def(
          "visible_corners",
          [](const VisibilityGraph& g, const Eigen::Vector2d& p) {
            std::vector<std::int32_t> v;
            {
              py::gil_scoped_release release;
              v = g.visible_corners(p);
            }
            return py::array_t<std::int32_t>(static_cast<py::ssize_t>(v.size()), v.data());
          },
          py::arg("point"))
      .def(
          "blocked",
          [](const VisibilityGraph& g, const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
            py::gil_scoped_release release;
            return g.blocked(a, b);
          },
          py::arg("a"), py::arg("b"))
      .def(
          "contacts",
          [](const VisibilityGraph& g, const Eigen::Vector2d& a, const Eigen::Vector2d& b,
             double near) {
            // The points where the open segment (a, b), which must not be blocked,
            // touches the occupied set, from a to b, and the side the occupied set lies
            // on there (+1 left of a -> b, -1 right, 0 both); with near > 0 also the
            // vertices within that distance of it, on their side.
            std::vector<std::pair<Point2, int>> found;
            {
              py::gil_scoped_release release;
              found = g.contacts(a, b, near);
            }
            std::vector<double> xy;
            std::vector<std::int32_t> sides;
            for (const auto& c : found) {
              xy.insert(xy.end(), {c.first.x(), c.first.y()});
              sides.push_back(c.second);
            }
            return py::make_tuple(to_numpy_2d(xy, 2), to_numpy(sides));
          },
          py::arg("a"), py::arg("b"), py::arg("near") = 0.0)
      .def(
          "corner_sides",
          [](const VisibilityGraph& g, const CArray<double>& states) {
            // For a path through `states` ((n, 2)), per inner state the side of the
            // path its corner's cone lies on (+1 left, -1 right, 0 for no corner).
            if (states.ndim() != 2 || states.shape(1) != 2)
              throw std::invalid_argument("states must be an (n, 2) array");
            const auto n = states.shape(0);
            const double* xy = states.data();
            py::array_t<std::int32_t> out(std::max<py::ssize_t>(n - 2, 0));
            std::int32_t* side = out.mutable_data();
            const auto at = [xy](py::ssize_t i) { return Point2(xy[2 * i], xy[2 * i + 1]); };
            for (py::ssize_t i = 1; i + 1 < n; ++i)
              side[i - 1] = g.corner_side(at(i - 1), at(i), at(i + 1));
            return out;
          },
          py::arg("states"))
      .def(
          "route",
          [](const VisibilityGraph& g, const Eigen::Vector2d& start, const Eigen::Vector2d& goal,
             std::optional<double> time_limit) {
            std::vector<Point2> path;
            const ReleasedCheck check(deadline_of(time_limit));
            {
              py::gil_scoped_release release;
              const InterruptionScope interruption(check.function());
              path = g.route(start, goal);
            }
            std::vector<double> xy;
            for (const Point2& p : path) xy.insert(xy.end(), {p.x(), p.y()});
            return to_numpy_2d(xy, 2);
          },
          py::arg("start"), py::arg("goal"), py::arg("time_limit") = py::none());

  // The shortest paths of a disc among the obstacles of a point's VisibilityGraph,
  // which it keeps alive. Immutable once built (but for what it learns of the corners'
  // visibility, under a lock): routes run without the interpreter lock.
  py::class_<DiscPaths>(m, "DiscPaths")
      .def(py::init([](const VisibilityGraph& graph, std::vector<Polygon> obstacles,
                       std::array<double, 4> b, double radius, std::optional<double> time_limit) {
             const ReleasedCheck check(deadline_of(time_limit));
             py::gil_scoped_release release;
             const InterruptionScope interruption(check.function());
             return std::make_unique<DiscPaths>(graph, obstacles, Box{b[0], b[2], b[1], b[3]},
                                                radius);
           }),
           py::arg("graph"), py::arg("obstacles"), py::arg("bounds"), py::arg("radius"),
           py::arg("time_limit") = py::none(), py::keep_alive<1, 2>())
      .def_property_readonly("radius", &DiscPaths::radius)
      .def_property_readonly("n_corners", &DiscPaths::n_corners)
      .def_property_readonly("n_live_corners", &DiscPaths::n_live_corners)
      .def(
          "free_arcs",
          [](const DiscPaths& d, std::size_t i) {
            // Corner i's free arcs, one row (from, to) each: angles about the corner,
            // counter-clockwise from `from` to `to`.
            if (i >= d.n_corners()) throw std::invalid_argument("no such corner");
            std::vector<double> v;
            for (const auto& a : d.free_arcs(i)) v.insert(v.end(), {a.first, a.second});
            return to_numpy_2d(v, 2);
          },
          py::arg("corner"))
      .def(
          "capsule_free",
          [](const DiscPaths& d, const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
            py::gil_scoped_release release;
            return d.capsule_free(a, b);
          },
          py::arg("a"), py::arg("b"))
      .def(
          "route",
          [](const DiscPaths& d, const Eigen::Vector2d& start, const Eigen::Vector2d& goal,
             std::optional<double> time_limit) {
            // (states (m, 2), arcs (m - 1, 3)): per piece (cx, cy, sweep), sweep 0 for a
            // straight piece; no states when no path joins start and goal.
            DiscPath path;
            const ReleasedCheck check(deadline_of(time_limit));
            {
              py::gil_scoped_release release;
              const InterruptionScope interruption(check.function());
              path = d.route(start, goal);
            }
            std::vector<double> xy, arcs;
            for (const Point2& p : path.states) xy.insert(xy.end(), {p.x(), p.y()});
            for (const auto& a : path.arcs) arcs.insert(arcs.end(), a.begin(), a.end());
            return py::make_tuple(to_numpy_2d(xy, 2), to_numpy_2d(arcs, 3));
          },
          py::arg("start"), py::arg("goal"), py::arg("time_limit") = py::none());

  m.def(
      "build_roadmap",
      [](const PlanarWorld& world, int n_states, int k, std::array<std::uint64_t, 4> seed,
         int batch_size, std::function<void(int)> progress, const Body* body,
         const MotionModel* motion, double clearance, std::optional<double> time_limit,
         std::optional<CArray<double>> until_start, std::optional<CArray<double>> until_goal,
         double further) {
        require_clearance(clearance, "build_roadmap");
        const Body robot = body != nullptr ? *body : Body::point();
        const MotionModel model = steered(motion) ? *motion : MotionModel::holonomic();
        // With a query (until_start and until_goal), the build ends between two batches
        // once they connect through it, and a further fraction later (QueryConnection).
        std::optional<QueryConnection> query;
        StopRule stop;
        if (until_start.has_value() != until_goal.has_value())
          throw std::invalid_argument("build_roadmap: give both until_start and until_goal");
        if (until_start) {
          const int dim = state_dim(robot, motion);
          if (until_start->size() != dim || until_goal->size() != dim)
            throw std::invalid_argument("build_roadmap: until_start and until_goal need " +
                                        std::to_string(dim) + " values");
          const std::vector<double> s = to_vector(*until_start), g = to_vector(*until_goal);
          query.emplace(world, robot, model, s.data(), g.data(), clearance, further);
          stop = [&query](const Roadmap& r, int built) { return (*query)(r, built); };
        }
        // Runs without the interpreter lock; between batches it takes the lock back to
        // let Ctrl-C (or any signal handler's exception) abandon the build and to
        // report progress. The check before every state keeps the time limit
        // (TimeoutError, its `done` the states built) and looks for signals too.
        const auto between = [&progress](int done) {
          py::gil_scoped_acquire acquire;
          if (PyErr_CheckSignals() != 0) throw py::error_already_set();
          if (progress) progress(done);
        };
        const ReleasedCheck check(deadline_of(time_limit));
        py::gil_scoped_release release;
        const InterruptionScope interruption(check.function());
        if (steered(motion))
          return build_seeded_roadmap(world, robot, *motion, n_states, k, seed, batch_size, between,
                                      clearance, stop);
        if ((body != nullptr && body->kind != Body::kPoint) || clearance > 0.0)
          return build_seeded_roadmap(world, robot, n_states, k, seed, batch_size, between,
                                      clearance, stop);
        return build_seeded_roadmap(world, n_states, k, seed, batch_size, between, stop);
      },
      py::arg("world"), py::arg("n_states"), py::arg("k"), py::arg("seed"), py::arg("batch_size"),
      py::arg("progress") = nullptr, py::arg("body") = nullptr, py::arg("motion") = nullptr,
      py::arg("clearance") = 0.0, py::arg("time_limit") = py::none(),
      py::arg("until_start") = py::none(), py::arg("until_goal") = py::none(),
      py::arg("further") = 0.0);

  m.def(
      "rrt_connect",
      [](const PlanarWorld& world, const Body& body, const CArray<double>& start,
         const CArray<double>& goal, std::array<std::uint64_t, 4> seed, int max_states,
         double range, const MotionModel* motion, double clearance,
         std::optional<double> time_limit) {
        require_clearance(clearance, "rrt_connect");
        const int dim = state_dim(body, motion);
        if (start.size() != dim || goal.size() != dim)
          throw std::invalid_argument(
              "rrt_connect: start and goal need the body's dim values (3 with a motion model)");
        const MotionModel model = motion != nullptr ? *motion : MotionModel::holonomic();
        const std::vector<double> s = to_vector(start), g = to_vector(goal);
        // Runs without the interpreter lock; it takes it back now and then to let
        // Ctrl-C abandon the search, and stops at the time limit (TimeoutError, its
        // `done` the states in the trees).
        const ReleasedCheck check(deadline_of(time_limit));
        RrtConnectResult r;
        {
          py::gil_scoped_release release;
          r = rrt_connect(world, body, model, s.data(), g.data(), seed, max_states, range,
                          check.function(), clearance);
        }
        return py::make_tuple(to_numpy_2d(r.states, dim), r.tree_states, r.draws);
      },
      py::arg("world"), py::arg("body"), py::arg("start"), py::arg("goal"), py::arg("seed"),
      py::arg("max_states"), py::arg("range"), py::arg("motion") = nullptr,
      py::arg("clearance") = 0.0, py::arg("time_limit") = py::none());

  m.def(
      "nearest_poses",
      [](const Roadmap& r, const std::array<double, 3>& pose, int k, double rho) {
        const int n = RoadmapInternals::vertex_count(r);
        if (n > 0 && r.state_size() != 3)
          throw std::invalid_argument("nearest_poses needs a roadmap of poses");
        // Every vertex by its SE(2) distance, ties by vertex number.
        std::vector<std::pair<double, int>> all;
        all.reserve(static_cast<std::size_t>(n));
        for (int v = 0; v < n; ++v) {
          const double d = se2_distance(pose.data(), RoadmapInternals::vertex(r, v).state, rho);
          if (std::isfinite(d)) all.emplace_back(d, v);
        }
        const auto m =
            static_cast<std::size_t>(std::max(0, std::min<int>(k, static_cast<int>(all.size()))));
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(m), all.end());
        std::vector<std::int64_t> out;
        std::vector<double> states;
        for (std::size_t i = 0; i < m; ++i) {
          out.push_back(all[i].second);
          const double* s = RoadmapInternals::vertex(r, all[i].second).state;
          states.insert(states.end(), s, s + 3);
        }
        return py::make_tuple(to_numpy(out), to_numpy_2d(states, 3));
      },
      py::arg("roadmap"), py::arg("pose"), py::arg("k"), py::arg("rho"));

  m.def(
      "export_roadmap",
      [](const Roadmap& r) {
        const RoadmapRecord rec = export_roadmap(r);
        py::dict d;
        d["state_size"] = rec.state_size;
        d["dim"] = rec.dim;
        d["states"] = to_numpy_2d(rec.states, rec.dim);
        d["neighbor_offsets"] = to_numpy(rec.neighbor_offsets);
        d["neighbor_ids"] = to_numpy(rec.neighbor_ids);
        d["neighbor_coords"] = to_numpy_2d(rec.neighbor_coords, rec.dim);
        d["neighbor_cols"] = to_numpy(rec.neighbor_cols);
        d["cost_offsets"] = to_numpy(rec.cost_offsets);
        d["costs"] = to_numpy(rec.costs);
        return d;
      },
      py::arg("roadmap"));

  m.def(
      "restore_roadmap",
      [](int state_size, int dim, const CArray<double>& states,
         const CArray<std::int64_t>& neighbor_offsets, const CArray<std::int32_t>& neighbor_ids,
         const CArray<double>& neighbor_coords, const CArray<std::int64_t>& neighbor_cols,
         const CArray<std::int64_t>& cost_offsets, const CArray<double>& costs,
         bool per_side_costs) {
        // Read in place: the arrays live (and the interpreter lock is held) until it returns.
        // per_side_costs: a directed roadmap's record, whose ways back have their own costs.
        return restore_roadmap(record_view(state_size, dim, states, neighbor_offsets, neighbor_ids,
                                           neighbor_coords, neighbor_cols, cost_offsets, costs),
                               per_side_costs);
      },
      py::arg("state_size"), py::arg("dim"), py::arg("states"), py::arg("neighbor_offsets"),
      py::arg("neighbor_ids"), py::arg("neighbor_coords"), py::arg("neighbor_cols"),
      py::arg("cost_offsets"), py::arg("costs"), py::arg("per_side_costs") = false);

  m.def(
      "crc32",
      [](const py::object& data, std::uint32_t value) {
        // Any object holding its bytes in one piece (bytes, a memoryview's slice of them).
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
        const auto* p = static_cast<const unsigned char*>(view.buf);
        const auto n = static_cast<std::size_t>(view.len);
        // The bytes stay exported, so in place, while the lock is let go.
        py::gil_scoped_release release;
        return crc32(value, p, n);
      },
      py::arg("data"), py::arg("value") = 0);

  m.def(
      "plain_npz_members",
      [](const py::object& data) -> py::object {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
        std::vector<NpyMember> members;
        bool plain;
        {
          py::gil_scoped_release release;
          plain = plain_npz_members(static_cast<const unsigned char*>(view.buf),
                                    static_cast<std::size_t>(view.len), members);
        }
        if (!plain) return py::none();
        py::list out;
        for (const NpyMember& m : members) {
          py::tuple shape(m.shape.size());
          for (std::size_t i = 0; i < m.shape.size(); ++i) shape[i] = py::int_(m.shape[i]);
          out.append(
              py::make_tuple(m.name, m.descr, m.fortran_order, shape, m.data_offset, m.data_size));
        }
        return std::move(out);
      },
      py::arg("data"));

  m.def(
      "roadmap_edges",
      [](const Roadmap& r, bool unique) {
        const EdgeList e = roadmap_edges(r, unique);
        return py::make_tuple(to_numpy(e.from), to_numpy(e.to), to_numpy(e.costs));
      },
      py::arg("roadmap"), py::arg("unique"));

  m.def("roadmap_edge_count", &roadmap_edge_count, py::arg("roadmap"), py::arg("unique"));

  m.def(
      "vertex_states",
      [](const Roadmap& r) {
        const int n = RoadmapInternals::vertex_count(r);
        const py::ssize_t dim = r.state_size() > 0 ? r.state_size() : 0;
        py::array_t<double> out({static_cast<py::ssize_t>(n), dim});
        double* o = out.mutable_data();
        for (int v = 0; v < n; ++v)
          std::memcpy(o + v * dim, RoadmapInternals::vertex(r, v).state,
                      static_cast<std::size_t>(dim) * 8);
        return out;
      },
      py::arg("roadmap"));

  m.def(
      "nearest_vertices",
      [](const Roadmap& r, const Eigen::Vector2d& point, int k) {
        if (RoadmapInternals::vertex_count(r) > 0 && r.state_size() != 2)
          throw std::invalid_argument("nearest_vertices needs a roadmap of 2-D states");
        std::vector<int> found;
        r.state_tree().k_nearest_indices(point, k, found);
        // A state added twice is in the tree twice; list each vertex once. Its state
        // comes along, read in the same call, so that the pair stays consistent
        // however the roadmap grows afterwards.
        std::vector<std::int64_t> out;
        std::vector<double> xy;
        std::vector<char> listed(static_cast<std::size_t>(RoadmapInternals::vertex_count(r)), 0);
        for (const int t : found) {
          const int v = RoadmapInternals::vertex_of_tree_entry(r, t);
          if (listed[static_cast<std::size_t>(v)]) continue;
          listed[static_cast<std::size_t>(v)] = 1;
          out.push_back(v);
          const double* s = RoadmapInternals::vertex(r, v).state;
          xy.insert(xy.end(), s, s + 2);
        }
        return py::make_tuple(to_numpy(out), to_numpy_2d(xy, 2));
      },
      py::arg("roadmap"), py::arg("point"), py::arg("k"));

  m.def(
      "shortest_route",
      [](const Roadmap& r, const std::vector<double>& start_q, const std::vector<double>& goal_q,
         std::vector<int> start_links, std::vector<int> goal_links, bool direct, bool stored_costs,
         const CArray<std::int64_t>& excluded_edges, double rho, const MotionModel* motion,
         std::optional<double> time_limit) {
        if (excluded_edges.ndim() != 2 || excluded_edges.shape(1) != 2)
          throw std::invalid_argument("shortest_route: excluded_edges must have shape (n, 2)");
        const std::size_t dim = start_q.size();
        if ((dim != 2 && dim != 3) || goal_q.size() != dim)
          throw std::invalid_argument("shortest_route: start and goal need 2 or 3 values");
        const Eigen::Vector2d start(start_q[0], start_q[1]), goal(goal_q[0], goal_q[1]);
        RouteQuery q{start,        goal, std::move(start_links), std::move(goal_links), direct,
                     stored_costs, {}};
        if (steered(motion) && dim != 3)
          throw std::invalid_argument("shortest_route: a motion model's start and goal are poses");
        if (dim == 3) {
          q.poses = true;
          q.rho = rho;
          q.start_theta = start_q[2];
          q.goal_theta = goal_q[2];
        }
        if (motion != nullptr) q.model = *motion;
        // Numbers beyond int name no vertex; they are dropped rather than wrapped.
        const auto fits = [](std::int64_t v) {
          return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
        };
        const std::int64_t* e = excluded_edges.data();
        for (py::ssize_t i = 0; i < excluded_edges.shape(0); ++i)
          if (fits(e[2 * i]) && fits(e[2 * i + 1]))
            q.excluded_edges.emplace_back(static_cast<int>(e[2 * i]),
                                          static_cast<int>(e[2 * i + 1]));
        // The roadmap is read here, with the interpreter lock held, so no other thread
        // can change it meanwhile (its mutators hold the lock too); the search then
        // runs without the lock on this snapshot alone.
        const RouteGraph graph = route_graph(r);
        std::vector<int> route;
        const ReleasedCheck check(deadline_of(time_limit));
        {
          py::gil_scoped_release release;
          const InterruptionScope interruption(check.function());
          route = shortest_route(graph, q);
        }
        // The route's states from the same snapshot.
        std::vector<std::int64_t> ids(route.begin(), route.end());
        std::vector<double> xy;
        xy.reserve(dim * route.size());
        for (const int v : route) {
          if (v == kRouteStart || v == kRouteGoal) {
            const std::vector<double>& p = v == kRouteStart ? start_q : goal_q;
            xy.insert(xy.end(), p.begin(), p.end());
          } else {
            const std::size_t i =
                static_cast<std::size_t>(graph.graph->number_of[static_cast<std::size_t>(v)]);
            xy.push_back(graph.xy()[2 * i]);
            xy.push_back(graph.xy()[2 * i + 1]);
            if (dim == 3) xy.push_back(graph.theta()[i]);
          }
        }
        return py::make_tuple(to_numpy(ids), to_numpy_2d(xy, static_cast<py::ssize_t>(dim)));
      },
      py::arg("roadmap"), py::arg("start"), py::arg("goal"), py::arg("start_links"),
      py::arg("goal_links"), py::arg("direct"), py::arg("stored_costs"), py::arg("excluded_edges"),
      py::arg("rho") = 0.0, py::arg("motion") = nullptr, py::arg("time_limit") = py::none());

  m.def(
      "export_kdtree",
      [](const kdTree& tree) {
        const kdTreeLinks l = kdTreeIO::export_links(tree);
        return py::make_tuple(l.dim, to_numpy_2d(l.coords, l.dim), to_numpy(l.left),
                              to_numpy(l.right), l.root);
      },
      py::arg("tree"));

  m.def(
      "restore_kdtree",
      [](int dim, const CArray<double>& coords, const CArray<std::int32_t>& left,
         const CArray<std::int32_t>& right, std::int32_t root) {
        kdTreeLinks l;
        l.dim = dim;
        l.coords = to_vector(coords);
        l.left = to_vector(left);
        l.right = to_vector(right);
        l.root = root;
        py::gil_scoped_release release;  // works on its own copies
        return kdTreeIO::restore_links(l);
      },
      py::arg("dim"), py::arg("coords"), py::arg("left"), py::arg("right"), py::arg("root"));

  m.def(
      "ring_is_simple",
      [](const Eigen::Ref<const PolygonPoints>& points) {
        return ring_is_simple(PolygonPoints(points));
      },
      py::arg("points"));

  m.def(
      "check_ring",
      [](const Eigen::Ref<const PolygonPoints>& points) {
        return check_ring(PolygonPoints(points));
      },
      py::arg("points"));

  m.def(
      "orientation",
      [](double ax, double ay, double bx, double by, double cx, double cy) {
        return visibility::orientation(Point2(ax, ay), Point2(bx, by), Point2(cx, cy));
      },
      py::arg("ax"), py::arg("ay"), py::arg("bx"), py::arg("by"), py::arg("cx"), py::arg("cy"));
}
