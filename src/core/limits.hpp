// The core's tuning constants and give-up limits, each named once. None of them changes
// a result: the limits decide when a hopeless run gives up (and the counts appear in its
// message), the rest trade memory against time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brimquell {

// --- Sampling ---

// Tries in a row that may all fail before sampling gives up: sample_free_space's draws
// for one row, the seeded builder's draws for one new free point, and build_prm's new
// states that accept no edge. Any success resets the run, so only a world that is (all
// but) blocked gets there, which no caller can mean to wait for.
inline constexpr int kMaxTriesInARow = 1000000;

// Draws between two polls of the thread's interruption check: often enough that an
// interrupt takes effect within milliseconds even against obstacles of many vertices,
// rarely enough that polling costs nothing measurable.
inline constexpr int kDrawsPerPoll = 4096;

// --- Bodies (world/body_queries.cpp) ---

// Pose evaluations a footprint motion may spend on certifying itself; a motion that
// is not certified by then (one that grazes an obstacle for long) counts as blocked.
inline constexpr int kMaxCertifyEvaluations = 2048;
// How far one clearance evaluation looks: this many times the body's reach (rho), or
// this share of the motion's length L when that is more (so a long motion in open
// space needs no more than about 1 / (2 * share) evaluations).
inline constexpr double kCertifyReachRho = 4.0;
inline constexpr double kCertifyReachMotion = 1.0 / 32;

// --- Planar grid (spatial/planar_grid.*) ---

// Below this many states a tree walk is as quick, so the grid waits.
inline constexpr int kGridFirstLayout = 256;
// States per cell right after a layout; the grid is laid out again (finer) when the
// count has doubled, so cells hold two to four states on average.
inline constexpr int kGridStatesPerCell = 2;
// Cells per side at most.
inline constexpr int kGridMaxSide = 4096;
// Cells plus states a query may read before it declines: a grid that fits the states
// badly (a dense cluster in one cell, say) then costs a bounded amount before the tree
// walk takes over.
inline constexpr int kGridQueryBudget = 600;
// Queries for more than this many neighbours decline (their list would not stay in
// registers and caches, and the planners ask for few).
inline constexpr int kGridMaxNeighbors = 48;

// Random configurations rrt_connect may draw per state of its max_states budget before
// it gives up: each draw is one attempt to extend a tree, and trees that cannot grow
// (a start sealed in, a range too short to move) would otherwise draw forever.
inline constexpr long long kRrtDrawsPerState = 100;
// A tree planner with a motion model grows from the state of least steering length
// among this many nearest by the SE(2) metric (the metric alone misjudges cars).
inline constexpr int kRrtSteeringCandidates = 8;
// A planar rrt_connect tree of up to this many states finds its nearest state by a
// scan in index order (the same answer as its pose grid's, faster while it is small).
inline constexpr int kRrtLinearNearestStates = 256;

// --- Pose grid (spatial/pose_grid.*) ---

// States per cell right after a layout; laid out again (finer) once the count exceeds
// kPoseGridRelayoutFactor times the cells, so cells hold two to eight on average.
inline constexpr int kPoseGridStatesPerCell = 2;
inline constexpr int kPoseGridRelayoutFactor = 4;
// Cells per side at most.
inline constexpr int kPoseGridMaxSide = 1024;

// --- Obstacle grid (world/obstacle_set.*) ---

// With fewer solid obstacles than this, every query tests them all.
inline constexpr std::size_t kObstacleGridMinObstacles = 4;
// Cells per held obstacle (the grid is square: sqrt of this times the count per side),
// and the side's bounds.
inline constexpr double kObstacleGridCellsPerObstacle = 4.0;
inline constexpr int kObstacleGridMinSide = 2;
inline constexpr int kObstacleGridMaxSide = 64;

// --- k-d tree (spatial/kd_tree.*) ---

// Above this many slots the k-nearest list is kept as a heap instead of a sorted array.
inline constexpr int kTreeSortedListLimit = 32;
// The tree is stored again in walk order once at least this many states were appended
// since the last time (or the build), and at least as many as were laid out then.
inline constexpr int kTreeMinRelayout = 1024;
// Up to this many pending states are linked by plain descents (link_pending).
inline constexpr std::size_t kTreeFewToLink = 32;

// --- Roadmap adjacency (graph/roadmap*) ---

// Slots of the adjacency store's first chunk; each next chunk doubles up to the largest.
inline constexpr std::int32_t kAdjacencyFirstChunk = 256;
inline constexpr std::int32_t kAdjacencyLargestChunk = 1 << 16;
// Held-back reverse edges are appended once at least this many have gathered (or as
// many as there are vertices, when that is more).
inline constexpr std::size_t kMinPendingEdges = 1 << 12;

// --- Motions (motion/motion_samples.*) ---

// Poses a path may be resampled into along its motions: a step that asks for more
// (far too small for the path's length) is refused rather than filling the memory.
inline constexpr double kMaxResampledPoses = 1 << 30;

}  // namespace brimquell
