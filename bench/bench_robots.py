#!/usr/bin/env python3
"""A rectangular robot on real maps: RRT-Connect and PRM in SE(2) against OMPL.

On ``depot`` and ``100by100_10`` (``shared/maps``), for a rectangle of ``--length`` x
``--width`` metres (default 0.125 x 0.09: 2.5 x 1.8 cells of 0.05 m), with seeded random
problems whose start and goal poses are free both for our exact test
(``World.is_free(..., robot=)``) and for the peers' cell test (``robot_cells.py``):

- median time to a first solution of ``plan(..., robot=rect, planner="rrt_connect")``
  against OMPL's RRT-Connect in C++ (``ompl/rrt_harness.cpp``, target <= 0.25) and
  driven from Python with a numpy validity checker (``ompl/rrt_python.py``, target <=
  0.02; fewer problems, it is slow); an unsolved problem counts as the time budget;
- success rate of each within the same time budget per problem (ours >= OMPL's);
- ``build_roadmap(..., robot=rect)`` per state against OMPL's PRM grown to the same
  number of states with the same k;
- path lengths after each side's own shortening (ours ``Path.shortcut``, OMPL's
  ``PathSimplifier.simplifyMax``), both by brimquell's SE(2) metric
  (|dxy| + rho * |turn|), medians over the problems both solved.

Both sides solve every problem in each of ``--rounds`` rounds (default 3) and, per
problem, the round with the median time counts. Ratios are ours / peer, measured in the
same run. Run ``bash bench/setup.sh`` first.
"""

import argparse
import datetime
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from robot_cells import CellGrid  # noqa: E402

import brimquell as bq  # noqa: E402

MAPS = os.path.join(HERE, "..", "..", "shared", "maps")
HARNESS = os.path.join(HERE, "build", "rrt_harness")
PY_PEER = os.path.join(HERE, "ompl", "rrt_python.py")


def random_poses(world, grid, robot, length, width, n, rng):
    """``n`` (start, goal) pose pairs free for our test and for the cell test."""
    x0, y0, x1, y1 = world.bounds
    out = []
    while len(out) < 2 * n:
        m = 4 * (2 * n - len(out)) + 64
        poses = np.column_stack(
            [
                rng.uniform(x0, x1, m),
                rng.uniform(y0, y1, m),
                rng.uniform(-math.pi, math.pi, m),
            ]
        )
        poses = poses[np.asarray(world.is_free(poses, robot=robot), dtype=bool)]
        for p in poses:
            if len(out) < 2 * n and grid.pose_free(p[0], p[1], p[2], length, width):
                out.append(p)
    out = np.array(out)
    return list(zip(out[0::2], out[1::2]))


def ours_rrt(world, robot, problems, budget, max_states, motion=None):
    """Per problem: solved within the budget, time to the path, shortening time, raw
    and shortened length (``motion``: the robot's motion model, None for holonomic)."""
    rows = []
    for i, (s, g) in enumerate(problems):
        t0 = time.perf_counter()
        try:
            path = bq.plan(
                world,
                s,
                g,
                robot=robot,
                motion=motion,
                planner="rrt_connect",
                seed=i,
                max_states=max_states,
            )
        except bq.NoPathError:
            rows.append((False, time.perf_counter() - t0, 0.0, math.nan, math.nan))
            continue
        t = time.perf_counter() - t0
        t1 = time.perf_counter()
        short = path.shortcut(world)
        rows.append((t <= budget, t, time.perf_counter() - t1, path.length, short.length))
    return rows


def peer_rrt(command, timeout):
    try:
        out = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "timed out"
    if out.returncode != 0 or not out.stdout.strip():
        last = (out.stderr.strip().splitlines() or ["no output"])[-1]
        return None, last
    rows = []
    for line in out.stdout.splitlines():
        _, solved, t, ts, raw, simple = line.split()
        rows.append((solved == "1", float(t), float(ts), float(raw), float(simple)))
    return rows, ""


def median_round(rounds):
    """Per problem, the row of the round with the median time (rounds: one list of
    rows per round, problems in the same order)."""
    out = []
    for rows in zip(*rounds):
        ranked = sorted(rows, key=lambda r: r[1])
        out.append(ranked[(len(ranked) - 1) // 2])
    return out


def summary(rows, budget):
    times = [t if ok else max(t, budget) for ok, t, _, _, _ in rows]
    return {
        "median_time": float(np.median(times)),
        "success": sum(1 for r in rows if r[0] and r[1] <= budget) / len(rows),
        "solved": sum(1 for r in rows if r[0]),
        "n": len(rows),
    }


def lengths(ours, peer):
    both = [(a[4], b[4]) for a, b in zip(ours, peer) if a[0] and b[0]]
    if not both:
        return None
    o, p = np.array(both).T
    return float(np.median(o)), float(np.median(p)), len(both)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maps", nargs="+", default=["depot", "100by100_10"])
    parser.add_argument("--length", type=float, default=0.125)
    parser.add_argument("--width", type=float, default=0.09)
    parser.add_argument("--problems", type=int, default=100)
    parser.add_argument("--python-problems", type=int, default=20)
    parser.add_argument("--budget", type=float, default=10.0, help="seconds per problem")
    parser.add_argument("--prm-states", type=int, default=5000)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument(
        "--rounds", type=int, default=3, help="rounds of every problem per side (median)"
    )
    parser.add_argument("--skip", nargs="*", default=[], choices=["python", "prm"])
    parser.add_argument("--quick", action="store_true", help="a smoke run (few problems)")
    parser.add_argument("--json", metavar="PATH", help="also write the rows as JSON")
    args = parser.parse_args()
    if args.quick:
        args.problems, args.python_problems = 5, 2
        args.budget, args.prm_states = 2.0, 500

    robot = bq.Footprint.rectangle(args.length, args.width)
    print(
        "bench_robots %s: rectangle %g x %g m (rho %.4f), %d problems per map "
        "(%d for OMPL from Python), budget %g s per problem"
        % (
            datetime.date.today().isoformat(),
            args.length,
            args.width,
            robot.rho,
            args.problems,
            args.python_problems,
            args.budget,
        )
    )
    print("ratio = ours / peer (below 1: we are faster)\n")
    sys.stdout.flush()
    rows = []

    def row(work, ours, peer, peer_name, target, note=""):
        ratio = ours / peer if (ours is not None and peer) else None
        met = None
        if target is not None and ratio is not None:
            op, bound = target
            met = ratio <= bound if op == "<=" else ratio >= bound
        rows.append(
            {
                "work": work,
                "ours": ours,
                "peer": peer,
                "peer_name": peer_name,
                "ratio": ratio,
                "target": None if target is None else "{} {:g}".format(*target),
                "met": met,
                "note": note,
            }
        )
        r = rows[-1]
        print(
            "%-58s ours %-12s peer %-12s ratio %-8s %s %s"
            % (
                work,
                "-" if ours is None else "%.4g" % ours,
                "-" if peer is None else "%.4g" % peer,
                "-" if ratio is None else "%.3f" % ratio,
                ""
                if r["target"] is None
                else "target %s: %s" % (r["target"], "met" if met else "NOT met"),
                note,
            )
        )
        sys.stdout.flush()

    tmp = tempfile.mkdtemp(prefix="bench_robots_")
    for name in args.maps:
        world = bq.World.from_map(os.path.join(MAPS, name + ".yaml"))
        grid = CellGrid.of_world(world)
        grid_file = os.path.join(tmp, name + ".grid")
        grid.write(grid_file)
        rng = np.random.default_rng(np.random.SeedSequence([args.seed, len(name)]))
        problems = random_poses(world, grid, robot, args.length, args.width, args.problems, rng)
        problems_file = os.path.join(tmp, name + ".problems")
        np.savetxt(problems_file, [np.concatenate([s, g]) for s, g in problems], fmt="%.17g")
        print("%s: %s, %d problems" % (name, world, len(problems)))

        # Each side solves every problem in each of --rounds rounds (ours with the same
        # seed, OMPL with its generator running on); per problem the round with the
        # median time counts, which evens out the machine's noise and first-touch costs
        # alike for both sides.
        mine_rounds, cpp_rounds, why = [], [], ""
        for r in range(args.rounds):
            t0 = time.perf_counter()
            mine_rounds.append(ours_rrt(world, robot, problems, args.budget, 100_000))
            print("  ours, round %d: %.1f s in all" % (r + 1, time.perf_counter() - t0))
            if os.access(HARNESS, os.X_OK) and not why:
                rows, why = peer_rrt(
                    [
                        HARNESS,
                        "rrt",
                        grid_file,
                        problems_file,
                        str(args.length),
                        str(args.width),
                        str(args.budget),
                        str(args.seed + r),
                    ],
                    timeout=args.budget * len(problems) * 2 + 60,
                )
                if rows:
                    cpp_rounds.append(rows)
            elif not why:
                why = "harness not built (run bench/setup.sh)"
        ours = median_round(mine_rounds)
        mine = summary(ours, args.budget)
        cpp = median_round(cpp_rounds) if cpp_rounds and not why else None
        peer = summary(cpp, args.budget) if cpp else None
        row(
            "%s: rrt_connect median time to first solution" % name,
            mine["median_time"],
            peer and peer["median_time"],
            "OMPL C++ RRT-Connect" + ("" if cpp else ": " + why),
            ("<=", 0.25),
        )
        row(
            "%s: success within %g s, ours vs OMPL C++" % (name, args.budget),
            mine["success"],
            peer and peer["success"],
            "OMPL C++ RRT-Connect",
            (">=", 1.0),
            note="ours %d/%d, OMPL %s"
            % (
                round(mine["success"] * mine["n"]),
                mine["n"],
                "-" if not peer else "%d/%d" % (round(peer["success"] * peer["n"]), peer["n"]),
            ),
        )
        if cpp:
            both = lengths(ours, cpp)
            if both:
                row(
                    "%s: path length after shortening, ours vs OMPL C++" % name,
                    both[0],
                    both[1],
                    "OMPL C++ simplifyMax",
                    None,
                    note="medians over %d problems both solved" % both[2],
                )
            simplify = np.median([r[2] for r in cpp if r[0]] or [math.nan])
            ours_short = np.median([r[2] for r in ours if r[0]] or [math.nan])
            row(
                "%s: shortening time, Path.shortcut vs simplifyMax" % name,
                float(ours_short),
                float(simplify),
                "OMPL C++ PathSimplifier.simplifyMax",
                None,
            )

        if "python" not in args.skip:
            n_py = min(args.python_problems, len(problems))
            py_file = os.path.join(tmp, name + ".py.problems")
            np.savetxt(py_file, [np.concatenate([s, g]) for s, g in problems[:n_py]], fmt="%.17g")
            pyrows, why = peer_rrt(
                [
                    sys.executable,
                    PY_PEER,
                    grid_file,
                    py_file,
                    str(args.length),
                    str(args.width),
                    str(args.budget),
                    str(args.seed),
                ],
                timeout=args.budget * n_py * 2 + 120,
            )
            sub = summary(ours[:n_py], args.budget)
            peer = summary(pyrows, args.budget) if pyrows else None
            row(
                "%s: same, OMPL from Python (numpy checker), %d problems" % (name, n_py),
                sub["median_time"],
                peer and peer["median_time"],
                "OMPL Python RRT-Connect" + ("" if pyrows else ": " + why),
                ("<=", 0.02),
            )
            row(
                "%s: success within %g s, ours vs OMPL Python" % (name, args.budget),
                sub["success"],
                peer and peer["success"],
                "OMPL Python RRT-Connect",
                (">=", 1.0),
                note="ours %d/%d, OMPL %s"
                % (
                    round(sub["success"] * sub["n"]),
                    sub["n"],
                    "-" if not peer else "%d/%d" % (round(peer["success"] * peer["n"]), peer["n"]),
                ),
            )

        if "prm" not in args.skip:
            t0 = time.perf_counter()
            roadmap = bq.build_roadmap(world, args.prm_states, args.k, args.seed, robot=robot)
            t = time.perf_counter() - t0
            ours_per = t / roadmap.n_states
            peer_per, peer_name = None, "harness not built"
            if os.access(HARNESS, os.X_OK):
                out = subprocess.run(
                    [
                        HARNESS,
                        "prm",
                        grid_file,
                        str(args.length),
                        str(args.width),
                        str(roadmap.n_states),
                        str(args.k),
                    ],
                    capture_output=True,
                    text=True,
                    check=True,
                ).stdout.split()
                peer_per = float(out[2]) / int(out[0])
                peer_name = "OMPL C++ PRM, %s states, %s edges" % (out[0], out[1])
            row(
                "%s: build_roadmap per state, k %d, %d states" % (name, args.k, roadmap.n_states),
                ours_per,
                peer_per,
                peer_name,
                None,
            )
        print()

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"date": datetime.date.today().isoformat(), "rows": rows}, f, indent=1)


if __name__ == "__main__":
    main()
