"""Single point queries: plan's rrt_connect and roadmap-free prm against OMPL C++.

Two worlds: the 70-disc world of bench_shortcut.py (70 discs as 128-gons in a 64 x 66
box) and a 15 x 15 occupancy grid (cells of side 1, about a quarter blocked, seeded).
On each, `--problems` seeded start/goal pairs that are free for us and for the peer's
checker and joined by some path (the exact planner finds one). Rows, ratio = ours /
OMPL in the same run:

- median time to a path of `plan(world, a, b, planner="rrt_connect", seed=i)` (the
  Python call included) against OMPL's RRT-Connect (its `solve`; target <= 0.5);
- median time to a path of `plan(world, a, b, seed=i)` (prm without a roadmap: it grows
  one until start and goal connect) against OMPL's PRM to its first solution (target
  <= 0.5);
- success within the budget, ours against OMPL's (target: ours >= OMPL's); and the
  median path length over the problems both solved (information).

OMPL (`bench/ompl/discs_harness.cpp`, built by bench/setup.sh) plans in a 2-D real
vector space bounded by the world, with the cheapest validity checker there is: a point
is valid when it lies in no circle (the discs themselves, a little larger than our
128-gons), or when its grid cell is free; motions by OMPL's default motion validator at
its default resolution. Ours are certified exactly against the polygons.

Each side solves every problem `--rounds` times (default 3); per problem the round with
the median time counts, then the median over the problems.

    .venv/bin/python bench/bench_single.py [--problems 100] [--rounds 3] [--json PATH]
"""

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from _common import DISC_BOX, disc_layout, disc_world  # noqa: E402

import brimquell as bq  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "build", "discs_harness")
TARGET = 0.5


def grid_cells(seed=5, size=15, blocked=0.25):
    """A size x size occupancy grid (row 0 on top), about `blocked` of it occupied."""
    rng = np.random.default_rng(seed)
    return rng.random((size, size)) < blocked


def disc_problems(world, layout, n, seed=11):
    """Free pairs more than 1 apart, outside every true circle too."""
    rng = np.random.default_rng(seed)
    x0, y0, x1, y1 = world.bounds
    out = []
    while len(out) < n:
        a, b = rng.uniform([x0, y0], [x1, y1], (2, 2))
        if not (world.is_free(a) and world.is_free(b)) or np.hypot(*(a - b)) <= 1.0:
            continue
        if any(np.hypot(*(p - c)) <= r for p in (a, b) for c, r in layout):
            continue
        if _reachable(world, a, b):
            out.append((a, b))
    return out


def grid_problems(world, occupied, n, seed=13):
    """Pairs of points inside free cells, in distinct cells, joined by a free path."""
    rng = np.random.default_rng(seed)
    rows, cols = occupied.shape
    free = [(r, c) for r in range(rows) for c in range(cols) if not occupied[r, c]]
    out = []
    while len(out) < n:
        (ra, ca), (rb, cb) = (free[i] for i in rng.choice(len(free), 2, replace=False))
        a = np.array([ca + rng.uniform(0.05, 0.95), rows - 1 - ra + rng.uniform(0.05, 0.95)])
        b = np.array([cb + rng.uniform(0.05, 0.95), rows - 1 - rb + rng.uniform(0.05, 0.95)])
        if _reachable(world, a, b):
            out.append((a, b))
    return out


def _reachable(world, a, b):
    try:
        bq.plan(world, a, b, planner="exact")
        return True
    except bq.NoPathError:
        return False


def ours(world, problems, planner, rounds, budget):
    """Per problem: (solved, median seconds over the rounds, path length)."""
    out = []
    for i, (a, b) in enumerate(problems):
        times, length, solved = [], float("nan"), True
        for _ in range(rounds):
            t0 = time.perf_counter()
            try:
                path = bq.plan(world, a, b, planner=planner, seed=i, time_limit=budget)
                length = path.length
            except bq.NoPathError:
                solved = False
            times.append(time.perf_counter() - t0)
        out.append((solved, statistics.median(times), length))
    return out


def peer(world_file, problems, mode, rounds, budget, scratch):
    """The harness on `rounds` copies of the problems (its generator runs on between
    them); per problem the round with the median time."""
    if not os.path.exists(HARNESS):
        return None
    pfile = os.path.join(scratch, "problems.txt")
    with open(pfile, "w") as f:
        for _ in range(rounds):
            for a, b in problems:
                f.write("%.17g %.17g %.17g %.17g\n" % (a[0], a[1], b[0], b[1]))
    lines = subprocess.run(
        [HARNESS, mode, world_file, pfile, str(budget), "1"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    values = np.array(lines, dtype=float).reshape(-1, 4)
    n = len(problems)
    out = []
    for i in range(n):
        runs = sorted(
            ((values[i + r * n, 2], values[i + r * n, 1] == 1, values[i + r * n, 3]))
            for r in range(rounds)
        )
        t, solved, length = runs[len(runs) // 2]
        out.append((bool(solved), t if solved else budget, length))
    return out


def summary(mine, theirs):
    t_ours = statistics.median(t for _, t, _ in mine)
    t_peer = statistics.median(t for _, t, _ in theirs)
    both = [(m[2], p[2]) for m, p in zip(mine, theirs) if m[0] and p[0]]
    length = statistics.median(m / p for m, p in both) if both else float("nan")
    return {
        "ours_ms": 1e3 * t_ours,
        "peer_ms": 1e3 * t_peer,
        "ratio": t_ours / t_peer,
        "ours_solved": int(sum(s for s, _, _ in mine)),
        "peer_solved": int(sum(s for s, _, _ in theirs)),
        "length_ratio": float(length),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--problems", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--budget", type=float, default=5.0)
    ap.add_argument("--json", default=None, help="write run_all.py's rows there")
    ap.add_argument("--quick", action="store_true", help="10 problems, 1 round")
    args = ap.parse_args()
    if args.quick:
        args.problems, args.rounds = 10, 1
    commit = subprocess.run(
        ["git", "rev-parse", "--short", "HEAD"], cwd=HERE, capture_output=True, text=True
    ).stdout.strip()
    print(
        "date %s, commit %s, python %s, cores %d, load %.2f"
        % (
            datetime.date.today(),
            commit or "?",
            sys.version.split()[0],
            os.cpu_count() or 0,
            os.getloadavg()[0],
        )
    )
    layout = disc_layout()
    discs = disc_world()
    occupied = grid_cells()
    grid = bq.World.from_grid(occupied)
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        disc_file = os.path.join(scratch, "discs.txt")
        with open(disc_file, "w") as f:
            f.write("discs %g %g %g %g %d\n" % (*DISC_BOX, len(layout)))
            for c, r in layout:
                f.write("%.17g %.17g %.17g\n" % (c[0], c[1], r))
        grid_file = os.path.join(scratch, "grid.txt")
        with open(grid_file, "w") as f:
            f.write("grid %d %d 1 0 0\n" % occupied.shape)
            for line in occupied:
                f.write("".join("1" if v else "0" for v in line) + "\n")
        worlds = [
            ("70 discs", discs, disc_file, disc_problems(discs, layout, args.problems)),
            ("15 x 15 grid", grid, grid_file, grid_problems(grid, occupied, args.problems)),
        ]
        for name, world, wfile, problems in worlds:
            for planner, mode, label in (
                ("rrt_connect", "rrt", "rrt_connect vs RRT-Connect"),
                ("prm", "prm", "prm (no roadmap) vs PRM to first solution"),
            ):
                # One warm-up call: imports and caches of the first query are not timed.
                bq.plan(world, *problems[0], planner=planner, seed=0)
                mine = ours(world, problems, planner, args.rounds, args.budget)
                theirs = peer(wfile, problems, mode, args.rounds, args.budget, scratch)
                row = {"world": name, "work": label, "problems": len(problems)}
                if theirs is None:
                    row["note"] = "OMPL harness not built (bash bench/setup.sh)"
                else:
                    row.update(summary(mine, theirs))
                rows.append(row)
    print(f"load after {os.getloadavg()[0]:.2f}")
    print()
    head = "%-13s %-42s %10s %10s %7s %7s %9s %8s" % (
        "world",
        "work",
        "ours ms",
        "OMPL ms",
        "ratio",
        "target",
        "solved",
        "length",
    )
    print(head)
    print("-" * len(head))
    for r in rows:
        if "note" in r:
            print("%-13s %-42s %s" % (r["world"], r["work"], r["note"]))
            continue
        met = "met" if r["ratio"] <= TARGET else "NOT met"
        print(
            "%-13s %-42s %10.3f %10.3f %7.3f %7s %9s %8.3f"
            % (
                r["world"],
                r["work"],
                r["ours_ms"],
                r["peer_ms"],
                r["ratio"],
                f"<={TARGET} {met}",
                "%d/%d" % (r["ours_solved"], r["peer_solved"]),
                r["length_ratio"],
            )
        )
    print("\nratio: ours / OMPL (median time to a path); solved: ours/OMPL of", args.problems)
    print("length: median of ours / OMPL's path length over the problems both solved")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": [run_all_row(r) for r in rows], "single": rows}, f, indent=1)


def run_all_row(r):
    """A row as run_all.py prints them (times in seconds)."""
    work = "%s, %s" % (r["work"], r["world"])
    if "note" in r:
        return {
            "work": work,
            "ours": None,
            "peer": None,
            "peer_name": r["note"],
            "ratio": None,
            "unit": "s",
            "target": None,
            "met": None,
            "note": "",
        }
    return {
        "work": work,
        "ours": r["ours_ms"] / 1e3,
        "peer": r["peer_ms"] / 1e3,
        "peer_name": "OMPL C++",
        "ratio": r["ratio"],
        "unit": "s",
        "target": "<= %g" % TARGET,
        "met": bool(r["ratio"] <= TARGET and r["ours_solved"] >= r["peer_solved"]),
        "note": "solved %d/%d of %d" % (r["ours_solved"], r["peer_solved"], r["problems"]),
    }


if __name__ == "__main__":
    main()
