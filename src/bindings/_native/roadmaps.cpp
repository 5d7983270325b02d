// Roadmaps: their nearest states, edges and routes, and the pieces of their files
// (records, checksums, npz members, k-d trees).
#include "bindings/_native/convert.hpp"
#include "core/graph/roadmap_internal.hpp"
#include "core/graph/roadmap_io.hpp"
#include "core/io/crc32.hpp"
#include "core/io/npz.hpp"
#include "core/motion/steering.hpp"
#include "core/robot/se2.hpp"
#include "core/search/route.hpp"
#include "core/spatial/kd_tree_io.hpp"

namespace brimquell {

// Turns Python arguments into the core's types, calls the core and hands results back as plain
// Python values, NumPy arrays or restored core objects. Two pairs mirror each other: what
// export_roadmap and export_kdtree give out is what restore_roadmap and restore_kdtree take in.
// Queries that return vertex numbers also return the states belonging to them, read in the same
// call, so a caller need not look them up in a roadmap that may have grown. The interpreter lock
// is let go only around work on pinned bytes, own copies or a snapshot, never while a live Roadmap
// or tree is being read.
void native::register_roadmaps(py::module_& m) {
  // A linear scan rather than a tree search: it measures the distance to each vertex, then sorts
  // only as far as the k nearest. An empty roadmap passes the pose check and gives two empty
  // arrays.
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
          // A distance that is infinite or NaN is left out. NaN would also break the ordering that
          // the sort below relies on.
          if (std::isfinite(d)) all.emplace_back(d, v);
        }
        // Clamps k to what was found: with 3 finite distances, k = 5 gives 3 and k = -1 gives 0,
        // so the sort's middle iterator stays inside the vector.
        const auto m =
            static_cast<std::size_t>(std::max(0, std::min<int>(k, static_cast<int>(all.size()))));
        // Pairs compare by distance first and vertex number second, so (1.0, 2) comes before (1.0,
        // 7) and equal distances give a repeatable order.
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

  // The keys are spelled like restore_roadmap's arguments, so the dict can be passed back as
  // keywords; rename them together. per_side_costs is not among them, so the caller has to
  // remember it for a directed roadmap.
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
        // PyBUF_SIMPLE asks for one contiguous block. An object that can't give it leaves a Python
        // error set, which is passed on as it is.
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        // Declared before the lock is released, so it is destroyed after the lock is taken back:
        // PyBuffer_Release needs the interpreter lock. Swapping the two declarations would break
        // that order.
        const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
        const auto* p = static_cast<const unsigned char*>(view.buf);
        const auto n = static_cast<std::size_t>(view.len);
        // The bytes stay exported, so in place, while the lock is let go.
        py::gil_scoped_release release;
        return crc32(value, p, n);
      },
      py::arg("data"), py::arg("value") = 0);

  // Returns None when the core does not find the data plain, which is an answer and not an error;
  // otherwise one tuple per member, with the offset and size of its data.
  m.def(
      "plain_npz_members",
      [](const py::object& data) -> py::object {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
        // Filled with C++ values only, so the scan can run without the lock. The Python list and
        // tuples are built after the inner block has taken it back.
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
        // The declared return type is py::object, so the move turns the list into it without
        // another reference.
        return std::move(out);
      },
      py::arg("data"));

  // Three parallel arrays: entry i of each describes the same edge.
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
        // A state size that is not positive becomes 0, since an array can't have a negative
        // extent; the result then has no columns.
        const py::ssize_t dim = r.state_size() > 0 ? r.state_size() : 0;
        py::array_t<double> out({static_cast<py::ssize_t>(n), dim});
        double* o = out.mutable_data();
        // Row v holds vertex v, so the row index is the vertex number. With dim 3, vertex 2 fills
        // doubles 6 to 8, copied as 24 bytes.
        for (int v = 0; v < n; ++v)
          std::memcpy(o + v * dim, RoadmapInternals::vertex(r, v).state,
                      static_cast<std::size_t>(dim) * 8);
        return out;
      },
      py::arg("roadmap"));

  // Asks the state tree for k entries and keeps its order. Fewer than k vertices can come back,
  // because repeated entries of a vertex are dropped and not replaced: entries of vertices 4, 4
  // and 7 give 4 and 7.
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
        // One flag per vertex, indexed by vertex number and not by tree entry; the two numberings
        // can differ.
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
        // The loop below reads the pairs through a bare pointer, so the shape must hold first. To
        // exclude nothing, pass an array of shape (0, 2).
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
        // Three values make it a query between poses; with two, rho is not used.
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
        // The search borrows graph and q by reference; both outlive it because released returns
        // only when the work has ended.
        const std::vector<int> route =
            released(time_limit, [&] { return shortest_route(graph, q); });
        // The route's states from the same snapshot.
        std::vector<std::int64_t> ids(route.begin(), route.end());
        std::vector<double> xy;
        xy.reserve(dim * route.size());
        for (const int v : route) {
          // The query's own ends are marked by special numbers, which stay in the returned ids.
          // They have no entry in the snapshot, so their values come from the arguments.
          if (v == kRouteStart || v == kRouteGoal) {
            const std::vector<double>& p = v == kRouteStart ? start_q : goal_q;
            xy.insert(xy.end(), p.begin(), p.end());
          } else {
            // The snapshot has its own numbering, so the vertex number is translated before it is
            // used as an index. At index 4 the position is at 8 and 9 of xy and the heading at 4
            // of theta.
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

  // The tuple's order is the order of restore_kdtree's arguments, so it can be unpacked straight
  // into that call.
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
        // Copied, unlike restore_roadmap's arrays, which is what lets the rebuild run without the
        // lock.
        l.coords = to_vector(coords);
        l.left = to_vector(left);
        l.right = to_vector(right);
        l.root = root;
        py::gil_scoped_release release;  // works on its own copies
        return kdTreeIO::restore_links(l);
      },
      py::arg("dim"), py::arg("coords"), py::arg("left"), py::arg("right"), py::arg("root"));

  // The core takes a PolygonPoints, so the ring is copied out of the caller's array before the
  // test.
  m.def(
      "ring_is_simple",
      [](const Eigen::Ref<const PolygonPoints>& points) {
        return ring_is_simple(PolygonPoints(points));
      },
      py::arg("points"));
}

}  // namespace brimquell
