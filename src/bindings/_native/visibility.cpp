// The exact planners: a point's visibility graph and a disc's shortest paths.
#include "bindings/_native/convert.hpp"
#include "core/visibility/disc_paths.hpp"
#include "core/visibility/visibility_graph.hpp"
#include "core/world/planar_world.hpp"

namespace brimquell {

void native::register_visibility(py::module_& m) {
  // Immutable once built: routes run without the interpreter lock, from any thread.
  py::class_<VisibilityGraph>(m, "VisibilityGraph")
      .def(py::init([](std::vector<Polygon> obstacles, std::array<double, 4> b, int threads,
                       std::optional<double> time_limit) {
             // Built without the interpreter lock; Ctrl-C (or any signal handler's
             // exception) or the time limit (TimeoutError) abandons the build.
             return released(time_limit, [&] {
               return std::make_unique<VisibilityGraph>(obstacles, Box{b[0], b[2], b[1], b[3]},
                                                        threads);
             });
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
            const std::vector<Point2> path =
                released(time_limit, [&] { return g.route(start, goal); });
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
             return released(time_limit, [&] {
               return std::make_unique<DiscPaths>(graph, obstacles, Box{b[0], b[2], b[1], b[3]},
                                                  radius);
             });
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
            const DiscPath path = released(time_limit, [&] { return d.route(start, goal); });
            std::vector<double> xy, arcs;
            for (const Point2& p : path.states) xy.insert(xy.end(), {p.x(), p.y()});
            for (const auto& a : path.arcs) arcs.insert(arcs.end(), a.begin(), a.end());
            return py::make_tuple(to_numpy_2d(xy, 2), to_numpy_2d(arcs, 3));
          },
          py::arg("start"), py::arg("goal"), py::arg("time_limit") = py::none());
}

}  // namespace brimquell
