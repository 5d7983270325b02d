#!/usr/bin/env python3
"""Car-like robots on real maps: RRT-Connect for Reeds-Shepp and Dubins cars against OMPL.

On ``depot`` and ``100by100_10`` (``shared/maps``), a rectangle car of ``--length`` x
``--width`` metres (default 0.4 x 0.25: 8 x 5 cells of 0.05 m) with a turning radius of
``--radius`` metres (default 0.5), on seeded random problems whose start and goal poses
are free both for our exact test (``World.is_free(..., robot=)``) and for the peers' cell
test (``robot_cells.py``), for each of ``ReedsShepp`` and ``Dubins``:

- median time to a first solution of ``plan(..., robot=car, motion=model,
  planner="rrt_connect")`` (the Python call included) against OMPL's RRT-Connect in its
  ``ReedsSheppStateSpace`` / ``DubinsStateSpace`` in C++ (``ompl/rrt_harness.cpp``,
  target <= 0.25) and driven from Python with a numpy validity checker
  (``ompl/rrt_python.py``, target <= 0.02; fewer problems, it is slow); an unsolved
  problem counts as the time budget;
- success rate of each within the same time budget per problem (ours >= OMPL's);
- path length after each side's own shortening (ours ``Path.shortcut``, OMPL's
  ``PathSimplifier.simplifyMax``), both in metres travelled (OMPL's: the car space's
  distance summed along its simplified path), medians over the problems both solved
  (target: ours <= OMPL's).

OMPL checks motions every half cell of travel with its car space's motion validator;
ours are certified exactly. Both sides solve every problem in each of ``--rounds``
rounds (default 3) and, per problem, the round with the median time counts. Ratios are
ours / peer, measured in the same run. A side that cannot run (the harness not built,
OMPL for Python missing, or a brimquell without car planning) is reported in its rows.
Run ``bash bench/setup.sh`` first.
"""

import os

# numpy's idle BLAS threads would spin on the cores the planners time.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import datetime  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_robots import (  # noqa: E402
    HARNESS,
    MAPS,
    PY_PEER,
    lengths,
    median_round,
    ours_rrt,
    random_poses,
    summary,
)
from robot_cells import CellGrid  # noqa: E402

import brimquell as bq  # noqa: E402

MODELS = {"reeds-shepp": "ReedsShepp", "dubins": "Dubins"}


def commit():
    """The short commit hash, marked ``-dirty`` when tracked files differ from it."""
    try:
        head = subprocess.run(
            ["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", HERE, "status", "--porcelain", "--untracked-files=no"],
            capture_output=True,
            text=True,
        ).stdout.strip()
    except OSError:
        return "unknown"
    return (head or "unknown") + ("-dirty" if dirty else "")


def machine_note():
    try:
        from importlib.metadata import version

        ompl_py = version("ompl")
    except Exception:  # noqa: BLE001 - any failure means: not installed
        ompl_py = "not installed"
    return "python %s, numpy %s, ompl (Python) %s, %s, %d cpu(s), OPENBLAS_NUM_THREADS=%s" % (
        platform.python_version(),
        np.__version__,
        ompl_py,
        platform.machine(),
        os.cpu_count() or 0,
        os.environ.get("OPENBLAS_NUM_THREADS", "unset"),
    )


def load_note():
    try:
        return "load average %.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        return "load average unknown"


def ours_rounds(world, car, motion, problems, budget, rounds, max_states):
    """Our rows of each round, or the reason brimquell cannot plan for ``motion``."""
    out = []
    for r in range(rounds):
        t0 = time.perf_counter()
        try:
            out.append(ours_rrt(world, car, problems, budget, max_states, motion=motion))
        except (NotImplementedError, TypeError) as e:
            return None, "brimquell cannot plan for %r here (%s: %s)" % (
                motion,
                type(e).__name__,
                e,
            )
        print("  ours, round %d: %.1f s in all" % (r + 1, time.perf_counter() - t0))
        sys.stdout.flush()
    return out, ""


def peer_runs(command, problems, seed, budget, scratch):
    """A peer's rows for ``problems`` (an (n, 6) array), ``command(problems_file, seed)``
    its command line. Debian's OMPL is built with assertions on, and one in its Dubins
    space aborts on rare pose pairs: the peer is then started again after the problem
    it aborted on, which counts as unsolved within the budget. Returns the rows, the
    number of aborts and, when the peer could not run, None and the reason."""
    rows, aborts = [], 0
    while len(rows) < len(problems):
        rest = problems[len(rows) :]
        np.savetxt(scratch, rest, fmt="%.17g")
        try:
            out = subprocess.run(
                command(scratch, seed + 7919 * aborts),
                capture_output=True,
                text=True,
                timeout=budget * len(rest) * 2 + 120,
            )
        except subprocess.TimeoutExpired:
            return None, aborts, "timed out"
        got = []
        for line in out.stdout.splitlines():
            _, solved, t, ts, raw, simple = line.split()
            got.append((solved == "1", float(t), float(ts), float(raw), float(simple)))
        rows += got
        if out.returncode < 0 and len(got) < len(rest):  # killed by a signal: an abort
            aborts += 1
            rows.append((False, budget, 0.0, math.nan, math.nan))
        elif out.returncode != 0 or len(got) < len(rest):
            last = (out.stderr.strip().splitlines() or ["no output"])[-1]
            return None, aborts, last
    return rows, aborts, ""


def cpp_rounds(grid_file, problems, args, model, scratch):
    """OMPL C++'s rows of each round (its generator seeded per round) and its aborts,
    or None and the reason they are missing."""
    if not os.access(HARNESS, os.X_OK):
        return None, 0, "harness not built (run bench/setup.sh)"
    out, aborts = [], 0
    for r in range(args.rounds):
        t0 = time.perf_counter()
        rows, n, why = peer_runs(
            lambda file, seed: [
                HARNESS,
                "rrt",
                grid_file,
                file,
                str(args.length),
                str(args.width),
                str(args.budget),
                str(seed),
                model,
                str(args.radius),
            ],
            problems,
            args.seed + r,
            args.budget,
            scratch,
        )
        if not rows:
            return None, 0, why
        out.append(rows)
        aborts += n
        print(
            "  OMPL C++, round %d: %.1f s in all%s"
            % (r + 1, time.perf_counter() - t0, ", %d abort(s)" % n if n else "")
        )
        sys.stdout.flush()
    return out, aborts, ""


def fmt(v, unit):
    if v is None:
        return "-"
    if unit == "m":
        return "%.2f m" % v
    if unit == "share":
        return "%.0f%%" % (100 * v)
    if v < 1e-3:
        return "%.1f us" % (v * 1e6)
    if v < 1.0:
        return "%.3f ms" % (v * 1e3)
    return "%.2f s" % v


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maps", nargs="+", default=["depot", "100by100_10"])
    parser.add_argument("--models", nargs="+", default=list(MODELS), choices=list(MODELS))
    parser.add_argument("--length", type=float, default=0.4)
    parser.add_argument("--width", type=float, default=0.25)
    parser.add_argument("--radius", type=float, default=0.5, help="turning radius (m)")
    parser.add_argument("--problems", type=int, default=100, help="problems per map")
    parser.add_argument(
        "--python-problems", type=int, default=15, help="of those, for OMPL from Python"
    )
    parser.add_argument("--budget", type=float, default=10.0, help="seconds per problem")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument(
        "--rounds", type=int, default=3, help="rounds of every problem per side (median)"
    )
    parser.add_argument("--max-states", type=int, default=100_000, help="ours, per problem")
    parser.add_argument("--skip", nargs="*", default=[], choices=["python"])
    parser.add_argument("--quick", action="store_true", help="a smoke run (few problems)")
    parser.add_argument("--json", metavar="PATH", help="also write the rows as JSON")
    args = parser.parse_args()
    if args.quick:
        args.problems, args.python_problems, args.budget, args.rounds = 3, 2, 2.0, 1

    car = bq.Footprint.rectangle(args.length, args.width)
    date, head, note = datetime.date.today().isoformat(), commit(), machine_note()
    load_before = load_note()
    print(
        "bench_cars %s at commit %s: rectangle car %g x %g m, turning radius %g m, "
        "%d problems per map (%d for OMPL from Python), budget %g s per problem, %d round(s)"
        % (
            date,
            head,
            args.length,
            args.width,
            args.radius,
            args.problems,
            args.python_problems,
            args.budget,
            args.rounds,
        )
    )
    print(note + "; " + load_before)
    print("ratio = ours / peer (below 1: ours is faster or shorter)\n")
    sys.stdout.flush()
    rows = []

    def row(work, ours, peer, peer_name, target, unit, note=""):
        """``target``: ("<=", bound) on the ratio, or ">=" for ours >= the peer's."""
        ratio = ours / peer if (ours is not None and peer) else None
        met = None
        if target == ">=":
            met = None if ours is None or peer is None else ours >= peer
        elif target is not None and ratio is not None:
            met = ratio <= target[1]
        rows.append(
            {
                "work": work,
                "ours": ours,
                "peer": peer,
                "peer_name": peer_name,
                "ratio": ratio,
                "unit": unit,
                "target": None
                if target is None
                else ("ours >= peer's" if target == ">=" else "<= %g" % target[1]),
                "met": met,
                "note": note,
            }
        )
        r = rows[-1]
        print(
            "  %-60s ours %-10s peer %-10s ratio %-7s %s %s"
            % (
                work,
                fmt(ours, unit),
                fmt(peer, unit),
                "-" if ratio is None else "%.3f" % ratio,
                "" if r["target"] is None else "target %s: %s" % (r["target"], _met(met)),
                _join(peer_name if peer is None else "", note),
            )
        )
        sys.stdout.flush()

    def success_row(work, mine, peer, peer_name, extra=""):
        row(
            work,
            mine and mine["success"],
            peer and peer["success"],
            peer_name,
            ">=",
            "share",
            note=_join("ours %s, OMPL %s" % (_solved(mine), _solved(peer)), extra),
        )

    tmp = tempfile.mkdtemp(prefix="bench_cars_")
    for name in args.maps:
        world = bq.World.from_map(os.path.join(MAPS, name + ".yaml"))
        grid = CellGrid.of_world(world)
        grid_file = os.path.join(tmp, name + ".grid")
        grid.write(grid_file)
        rng = np.random.default_rng(np.random.SeedSequence([args.seed, len(name)]))
        problems = random_poses(world, grid, car, args.length, args.width, args.problems, rng)
        pairs = np.array([np.concatenate([s, g]) for s, g in problems])
        scratch = os.path.join(tmp, name + ".problems")
        n_py = min(args.python_problems, len(problems))
        print("%s: %s, %d problems" % (name, world, len(problems)))

        for model in args.models:
            motion = getattr(bq, MODELS[model])(args.radius)
            tag = "%s %s" % (name, model)
            print(" %s:" % tag)
            # Each side solves every problem in each round (ours with the same seeds,
            # OMPL with its generator seeded per round); per problem the round with the
            # median time counts, which evens out the machine's noise and first-touch
            # costs alike for both sides.
            mine_rounds, mine_why = ours_rounds(
                world, car, motion, problems, args.budget, args.rounds, args.max_states
            )
            peer_rounds, aborts, peer_why = cpp_rounds(grid_file, pairs, args, model, scratch)
            ours = median_round(mine_rounds) if mine_rounds else None
            cpp = median_round(peer_rounds) if peer_rounds else None
            mine = summary(ours, args.budget) if ours else None
            peer = summary(cpp, args.budget) if cpp else None
            cpp_name = "OMPL C++ RRT-Connect" + ("" if cpp else ": " + peer_why)
            missing = "" if ours else "ours missing: " + mine_why
            if not ours:
                print("  " + missing)
            aborted = (
                "OMPL aborted in %d of %d runs, each counted unsolved"
                % (aborts, args.rounds * len(problems))
                if aborts
                else ""
            )
            row(
                "%s: rrt_connect median time to first solution" % tag,
                mine and mine["median_time"],
                peer and peer["median_time"],
                cpp_name,
                ("<=", 0.25),
                "s",
                note=_join(missing, aborted),
            )
            success_row(
                "%s: success within %g s, ours vs OMPL C++" % (tag, args.budget),
                mine,
                peer,
                cpp_name,
                aborted,
            )
            both = lengths(ours, cpp) if ours and cpp else None
            if both:
                row(
                    "%s: path length after shortening, ours vs OMPL C++" % tag,
                    both[0],
                    both[1],
                    "OMPL C++ simplifyMax",
                    ("<=", 1.0),
                    "m",
                    note="medians over %d problems both solved" % both[2],
                )
            else:
                # One side is missing: the other's median over its own solved problems.
                row(
                    "%s: path length after shortening, ours vs OMPL C++" % tag,
                    _median_solved(ours, 4),
                    _median_solved(cpp, 4),
                    "OMPL C++ simplifyMax" + ("" if cpp else ": " + peer_why),
                    ("<=", 1.0),
                    "m",
                    note=_join("ours missing" if not ours else "", "medians of one side alone"),
                )
            row(
                "%s: shortening time, Path.shortcut vs simplifyMax" % tag,
                _median_solved(ours, 2),
                _median_solved(cpp, 2),
                "OMPL C++ PathSimplifier.simplifyMax" + ("" if cpp else ": " + peer_why),
                None,
                "s",
                note="ours missing" if not ours else "",
            )

            if "python" not in args.skip:
                t0 = time.perf_counter()
                pyrows, py_aborts, py_why = peer_runs(
                    lambda file, seed: [
                        sys.executable,
                        PY_PEER,
                        grid_file,
                        file,
                        str(args.length),
                        str(args.width),
                        str(args.budget),
                        str(seed),
                        model,
                        str(args.radius),
                    ],
                    pairs[:n_py],
                    args.seed,
                    args.budget,
                    scratch,
                )
                if pyrows:
                    print("  OMPL Python: %.1f s in all" % (time.perf_counter() - t0))
                py_aborted = (
                    "OMPL aborted in %d of %d runs, each counted unsolved" % (py_aborts, n_py)
                    if py_aborts
                    else ""
                )
                sub = summary(ours[:n_py], args.budget) if ours else None
                py = summary(pyrows, args.budget) if pyrows else None
                py_name = "OMPL Python RRT-Connect" + ("" if pyrows else ": " + py_why)
                row(
                    "%s: same, OMPL from Python (numpy checker), %d problems" % (tag, n_py),
                    sub and sub["median_time"],
                    py and py["median_time"],
                    py_name,
                    ("<=", 0.02),
                    "s",
                    note=_join(missing, py_aborted),
                )
                success_row(
                    "%s: success within %g s, ours vs OMPL Python" % (tag, args.budget),
                    sub,
                    py,
                    py_name,
                    py_aborted,
                )
        print()

    load_after = load_note()
    print(
        "bench_cars %s at commit %s; %s; %s before, %s after"
        % (date, head, note, load_before, load_after.replace("load average ", ""))
    )
    print("| work | ours | peer in the same run | ratio ours/peer | target | met |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        peer = (
            r["peer_name"]
            if r["peer"] is None
            else "%s %s" % (r["peer_name"], fmt(r["peer"], r["unit"]))
        )
        met = _met(r["met"]) if r["target"] else ""
        if r["note"]:
            met = (met + "; " if met else "") + r["note"]
        print(
            "| %s | %s | %s | %s | %s | %s |"
            % (
                r["work"],
                fmt(r["ours"], r["unit"]),
                peer,
                "-" if r["ratio"] is None else "%.3f" % r["ratio"],
                r["target"] or "",
                met,
            )
        )
    sys.stdout.flush()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(
                {
                    "date": date,
                    "commit": head,
                    "machine": note,
                    "load": [load_before, load_after],
                    "rows": rows,
                },
                f,
                indent=1,
            )


def _join(*notes):
    return "; ".join(n for n in notes if n)


def _met(met):
    return {True: "met", False: "NOT met", None: "not measured"}[met]


def _solved(s):
    return "-" if not s else "%d/%d" % (round(s["success"] * s["n"]), s["n"])


def _median_solved(rows, column):
    got = [r[column] for r in rows or [] if r[0]]
    return float(np.median(got)) if got else None


if __name__ == "__main__":
    main()
