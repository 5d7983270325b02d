#include "core/planning/seeded_prm.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/planning/interruption.hpp"
#include "core/planning/roadmap_builder.hpp"
#include "core/robot/se2.hpp"

namespace brimquell {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

}  // namespace

SeededEngine::SeededEngine(const std::array<std::uint64_t, 4>& state) noexcept : s_(state) {
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_ = {0x9e3779b97f4a7c15ULL, 1, 2, 3};
}

std::uint64_t SeededEngine::next() noexcept {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

namespace {

// Runs the thread's interruption check before point i is added: a point's k segment
// tests cost far more than the check's look at the clock, and little enough that a
// time limit is kept closely. A time limit leaves with the count of states built.
void poll_for_state(int i) {
  try {
    poll_interruption();
  } catch (TimeLimitException& e) {
    e.set_done(i);
    throw;
  }
}

// Whether the stop rule ends the build at its i states. The rule's own polls (it may
// test many motions) leave a time limit with the count of states built, as the
// build's do.
bool stops_at(const StopRule& stop, const Roadmap& roadmap, int i) {
  if (!stop) return false;
  try {
    return stop(roadmap, i);
  } catch (TimeLimitException& e) {
    e.set_done(i);
    throw;
  }
}

// The engine's free points in the order the build meets them, drawn a few ahead so
// that the builder can fetch what their queries read. A point already stored is drawn
// again by taking the next one, which is what drawing again from the engine would
// give: the points depend on the engine and the world only.
class FreeDraws {
 public:
  FreeDraws(SeededEngine& engine, const PlanarWorld& world) : engine_(engine), world_(world) {}

  // A free point and the draws it took (itself included), or draws == 0 when no free
  // point turned up in kMaxTriesInARow draws.
  struct Draw {
    Point2 p;
    int draws;
  };
  // The i-th coming point (0: the next), drawn when needed.
  const Draw& peek(std::size_t i) {
    while (ahead_.size() - next_ <= i) ahead_.push_back(draw());
    return ahead_[next_ + i];
  }
  Draw take() {
    const Draw d = peek(0);
    if (++next_ == kKept) {
      ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(next_));
      next_ = 0;
    }
    return d;
  }

 private:
  Draw draw() {
    if (failed_) return Draw{Point2(), 0};
    const Box& box = world_.bounds();
    Point2 p;
    for (int attempt = 1; attempt <= kMaxTriesInARow; ++attempt) {
      p.x() = engine_.uniform(box.min_x, box.max_x);
      p.y() = engine_.uniform(box.min_y, box.max_y);
      if (world_.point_free(p)) return Draw{p, attempt};
    }
    failed_ = true;
    return Draw{p, 0};
  }

  SeededEngine& engine_;
  const PlanarWorld& world_;
  static constexpr std::size_t kKept = 64;  // points taken before the buffer is compacted
  std::vector<Draw> ahead_;
  std::size_t next_ = 0;
  bool failed_ = false;
};

}  // namespace

Roadmap build_seeded_roadmap(const PlanarWorld& world, int n_states, int k,
                             const std::array<std::uint64_t, 4>& seed, int batch_size,
                             const std::function<void(int)>& between_batches,
                             const StopRule& stop) {
  if (n_states < 0) throw std::invalid_argument("n_states must not be negative");
  if (k < 1) throw std::invalid_argument("k must be at least 1");
  if (batch_size < 1) throw std::invalid_argument("batch_size must be at least 1");

  SeededEngine engine(seed);
  FreeDraws draws(engine, world);
  RoadmapBuilder builder(2, k, 2);
  const auto free = [&world](const State& q, const Eigen::Map<const State>& s) {
    return world.segment_free(Point2(q[0], q[1]), Point2(s[0], s[1]));
  };
  const auto cost = [](const State& q, const Eigen::Map<const State>& s) {
    const double dx = s[0] - q[0], dy = s[1] - q[1];
    return dx * dx + dy * dy;
  };
  State q(2);
  int built = n_states;
  for (int i = 0; i < n_states; ++i) {
    if (i % batch_size == 0) {
      if (between_batches) between_batches(i);
      if (i > 0 && stops_at(stop, builder.roadmap(), i)) {
        built = i;
        break;
      }
    }
    poll_for_state(i);
    // Draws count as one run per state: kMaxTriesInARow of them without a new free
    // point end the build, whether they missed the free space or met stored points.
    long long attempts = 0;
    for (;;) {
      const FreeDraws::Draw d = draws.take();
      if (d.draws == 0 || attempts + d.draws > kMaxTriesInARow)
        throw std::runtime_error("no new free point found in " + std::to_string(kMaxTriesInARow) +
                                 " draws after " + std::to_string(i) +
                                 " states: the world has (almost) no free space");
      attempts += d.draws;
      if (i + 1 < n_states) {
        const FreeDraws::Draw& next = draws.peek(0);
        builder.prefetch(next.p.x(), next.p.y(), true);
        if (i + 3 < n_states) {
          const FreeDraws::Draw& later = draws.peek(2);
          builder.prefetch(later.p.x(), later.p.y(), false);
        }
      }
      q[0] = d.p.x();
      q[1] = d.p.y();
      builder.find_nearest(q);
      if (!builder.is_stored(q)) break;
      if (attempts >= kMaxTriesInARow)
        throw std::runtime_error("no new free point found in " + std::to_string(kMaxTriesInARow) +
                                 " draws after " + std::to_string(i) +
                                 " states: the world has (almost) no free space");
    }
    builder.add(q, free, cost, k, 2);
  }
  if (between_batches) between_batches(built);
  return builder.finish();
}

namespace {

void check_build_arguments(int n_states, int k, int batch_size) {
  if (n_states < 0) throw std::invalid_argument("n_states must not be negative");
  if (k < 1) throw std::invalid_argument("k must be at least 1");
  if (batch_size < 1) throw std::invalid_argument("batch_size must be at least 1");
}

// The build of a body's roadmap: n_states new free states of `dim` values (x, y
// uniform in the bounds, then theta uniform in [-pi, pi) for poses), each handed to
// add(q) once the builder has found its neighbours.
template <typename Add>
Roadmap grow_roadmap(const PlanarWorld& world, const Body& body, RoadmapBuilder& builder, int dim,
                     int n_states, const std::array<std::uint64_t, 4>& seed, int batch_size,
                     const std::function<void(int)>& between_batches, double clearance,
                     const StopRule& stop, Add&& add) {
  SeededEngine engine(seed);
  const Box& box = world.bounds();
  const auto give_up = [](int i) {
    return std::runtime_error("no new free state found in " + std::to_string(kMaxTriesInARow) +
                              " draws after " + std::to_string(i) +
                              " states: the world has (almost) no free space for the robot");
  };
  State q(dim);
  int built = n_states;
  for (int i = 0; i < n_states; ++i) {
    if (i % batch_size == 0) {
      if (between_batches) between_batches(i);
      if (i > 0 && stops_at(stop, builder.roadmap(), i)) {
        built = i;
        break;
      }
    }
    try {
      poll_interruption();
      // As for points: kMaxTriesInARow draws without a new free state end the build.
      for (int attempt = 1;; ++attempt) {
        if (attempt > kMaxTriesInARow) throw give_up(i);
        q[0] = engine.uniform(box.min_x, box.max_x);
        q[1] = engine.uniform(box.min_y, box.max_y);
        if (dim == 3) q[2] = wrap_angle(engine.uniform(-kPi, kPi));
        if (!world.state_free(body, q.data(), clearance)) continue;
        builder.find_nearest(q);
        if (!builder.is_stored(q)) break;
      }
      add(q);  // its motion tests poll too: a body's state may cost milliseconds
    } catch (TimeLimitException& e) {
      e.set_done(i);
      throw;
    }
  }
  if (between_batches) between_batches(built);
  return builder.finish();
}

}  // namespace

Roadmap build_seeded_roadmap(const PlanarWorld& world, const Body& body, int n_states, int k,
                             const std::array<std::uint64_t, 4>& seed, int batch_size,
                             const std::function<void(int)>& between_batches, double clearance,
                             const StopRule& stop) {
  if (!(clearance > 0.0)) clearance = 0.0;
  if (body.kind == Body::kPoint && clearance == 0.0)
    return build_seeded_roadmap(world, n_states, k, seed, batch_size, between_batches, stop);
  check_build_arguments(n_states, k, batch_size);

  const int dim = body.dim();
  RoadmapBuilder builder(dim, k, dim);
  if (dim == 3) builder.use_pose_metric(world.bounds(), body.rho);
  const auto free = [&](const State& q, const Eigen::Map<const State>& s) {
    poll_interruption();
    return world.motion_free(body, q.data(), s.data(), clearance);
  };
  const auto cost = [&](const State& q, const Eigen::Map<const State>& s) {
    if (dim == 3) {
      const double d = se2_distance(q.data(), s.data(), body.rho);
      return d * d;
    }
    const double dx = s[0] - q[0], dy = s[1] - q[1];
    return dx * dx + dy * dy;
  };
  return grow_roadmap(world, body, builder, dim, n_states, seed, batch_size, between_batches,
                      clearance, stop, [&](const State& q) { builder.add(q, free, cost, k, dim); });
}

Roadmap build_seeded_roadmap(const PlanarWorld& world, const Body& body, const MotionModel& model,
                             int n_states, int k, const std::array<std::uint64_t, 4>& seed,
                             int batch_size, const std::function<void(int)>& between_batches,
                             double clearance, const StopRule& stop) {
  if (model.kind == MotionModel::kHolonomic)
    return build_seeded_roadmap(world, body, n_states, k, seed, batch_size, between_batches,
                                clearance, stop);
  if (!(clearance > 0.0)) clearance = 0.0;
  check_build_arguments(n_states, k, batch_size);

  RoadmapBuilder builder(3, k, 3);
  builder.use_pose_metric(world.bounds(), model.neighbor_rho(body.rho));
  const double inf = std::numeric_limits<double>::infinity();
  const bool symmetric = model.symmetric();
  // The squared length of the model's motion from x to y when it is free, else
  // +infinity; a symmetric motion from its canonical end, as motion_free takes it.
  const auto priced = [&](const double* x, const double* y) {
    poll_interruption();
    if (symmetric && pose_precedes(y, x)) std::swap(x, y);
    const Steering steering = steer(model, body.rho, x, y);
    return world.steering_free(body, x, steering, y, clearance) ? steering.length * steering.length
                                                                : inf;
  };
  const auto edge = [&](const State& q, const Eigen::Map<const State>& s, double& there,
                        double& back) {
    there = priced(q.data(), s.data());
    back = symmetric ? there : priced(s.data(), q.data());
    return there < inf || back < inf;
  };
  return grow_roadmap(world, body, builder, 3, n_states, seed, batch_size, between_batches,
                      clearance, stop,
                      [&](const State& q) { builder.add_directed(q, edge, k, 3); });
}

}  // namespace brimquell
