// The planners that sample: the seeded roadmap build and RRT-Connect.
#include "bindings/_native/convert.hpp"
#include "core/motion/steering.hpp"
#include "core/planning/query_connection.hpp"
#include "core/planning/rrt_connect.hpp"
#include "core/planning/seeded_prm.hpp"
#include "core/world/planar_world.hpp"

namespace brimquell {

void native::register_planning(py::module_& m) {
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
        return released(time_limit, [&] {
          if (steered(motion))
            return build_seeded_roadmap(world, robot, *motion, n_states, k, seed, batch_size,
                                        between, clearance, stop);
          if ((body != nullptr && body->kind != Body::kPoint) || clearance > 0.0)
            return build_seeded_roadmap(world, robot, n_states, k, seed, batch_size, between,
                                        clearance, stop);
          return build_seeded_roadmap(world, n_states, k, seed, batch_size, between, stop);
        });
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
}

}  // namespace brimquell
