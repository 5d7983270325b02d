"""OMPL's RRT-Connect driven from Python for a rectangular robot on an occupancy grid:
the same SE(2) space, metric weight, motion resolution and cell test as
``rrt_harness.cpp``, with the validity checker written in Python (numpy per state).
With SPACE ``dubins`` or ``reeds-shepp`` it plans in OMPL's car space of that turning
radius instead, with the space's motion validator, and measures lengths by the space's
distance (metres of car travel), as the C++ harness does.

usage: rrt_python.py GRID PROBLEMS LENGTH WIDTH BUDGET_SECONDS SEED [SPACE TURNING_RADIUS]
prints, per problem: index solved seconds_to_first simplify_seconds raw_length simplified_length
"""

import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from robot_cells import CellGrid  # noqa: E402


def read_grid(path):
    with open(path) as f:
        rows, cols, res, x0, y0 = f.readline().split()
        lines = [f.readline().strip() for _ in range(int(rows))]
    blocked = np.array([[ch == "1" for ch in line] for line in lines], dtype=bool)
    return CellGrid(blocked, float(res), (float(x0), float(y0)))


def our_length(path, rho):
    total = 0.0
    for i in range(1, path.getStateCount()):
        a, b = path.getState(i - 1), path.getState(i)
        turn = abs(b.getYaw() - a.getYaw())
        if turn > math.pi:
            turn = 2 * math.pi - turn
        total += math.hypot(b.getX() - a.getX(), b.getY() - a.getY()) + rho * turn
    return total


def main():
    from ompl import base as ob
    from ompl import geometric as og
    from ompl import util as ou

    grid_file, problems_file = sys.argv[1], sys.argv[2]
    length, width, budget, seed = (float(v) for v in sys.argv[3:7])
    kind = sys.argv[7] if len(sys.argv) > 7 else "se2"
    if kind not in ("se2", "dubins", "reeds-shepp"):
        raise SystemExit(f"unknown space {kind!r}")
    car = kind != "se2"
    grid = read_grid(grid_file)
    rho = math.hypot(length / 2, width / 2)
    try:
        ou.setLogLevel(ou.LOG_ERROR)
        ou.RNG.setSeed(int(seed))
    except AttributeError:
        pass

    if kind == "dubins":
        space = ob.DubinsStateSpace(float(sys.argv[8]))
    elif kind == "reeds-shepp":
        space = ob.ReedsSheppStateSpace(float(sys.argv[8]))
    else:
        space = ob.SE2StateSpace()
    bounds = ob.RealVectorBounds(2)
    bounds.setLow(0, grid.x0)
    bounds.setHigh(0, grid.x1)
    bounds.setLow(1, grid.y0)
    bounds.setHigh(1, grid.y1)
    space.setBounds(bounds)
    if not car:
        space.setSubspaceWeight(1, rho)
    si = ob.SpaceInformation(space)
    if kind == "dubins":
        si.setMotionValidator(ob.DubinsMotionValidator(si))
    elif kind == "reeds-shepp":
        si.setMotionValidator(ob.ReedsSheppMotionValidator(si))

    def measure(path):
        return path.length() if car else our_length(path, rho)

    def valid(state):
        return grid.pose_free(state.getX(), state.getY(), state.getYaw(), length, width)

    si.setStateValidityChecker(valid)
    si.setStateValidityCheckingResolution(0.5 * grid.res / space.getMaximumExtent())
    si.setup()

    problems = np.loadtxt(problems_file, ndmin=2)
    for index, p in enumerate(problems):
        start, goal = space.allocState(), space.allocState()
        start.setXY(p[0], p[1])
        start.setYaw(p[2])
        goal.setXY(p[3], p[4])
        goal.setYaw(p[5])
        pdef = ob.ProblemDefinition(si)
        pdef.setStartAndGoalStates(start, goal)
        planner = og.RRTConnect(si)
        planner.setProblemDefinition(pdef)
        planner.setup()
        t0 = time.perf_counter()
        planner.solve(budget)
        t1 = time.perf_counter()
        solved = pdef.hasExactSolution()
        raw = simple = float("nan")
        t_simplify = 0.0
        if solved:
            path = pdef.getSolutionPath()
            raw = measure(path)
            t2 = time.perf_counter()
            og.PathSimplifier(si).simplifyMax(path)
            t_simplify = time.perf_counter() - t2
            simple = measure(path)
        print(index, int(solved), t1 - t0, t_simplify, raw, simple, flush=True)
    # The bindings report their own objects as leaked at a normal exit: leave quietly.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
