#!/usr/bin/env python3
"""All speed comparisons in one run: ours against each peer, measured side by side.

Prints one table of ratios (our time / the peer's time: below 1 we are faster) with the
target for each row, and with --json PATH writes the same rows as JSON. Run
bench/setup.sh first: it builds the OMPL C++ harness and installs OMPL for Python.
Rows whose peer is missing are reported as such, not skipped silently.

Workloads:
- build_prm over 20 random polygons in the unit square (k = 10, batch 1000, about
  41,000 states) against OMPL's PRM grown to the same number of states with the same k,
  in C++ (default motion validator) and driven from Python with a Python validity
  checker (shapely's contains per obstacle, as a user writes it first; a hand-tuned
  pure-Python crossing test is reported beside it);
- brimquell.build_roadmap (the package's seeded builder) on the same world and number of
  states, against build_prm;
- build_prm without obstacles at 40k, 160k and 640k states, each in fresh processes:
  time per state (the median of --repeat processes per size: a 40k build lasts a tenth
  of a second, and single ones swing by a fifth on a shared machine) and peak memory
  per state (the largest seen);
- dijkstra corner to corner on the 41,000-state roadmap against scipy's csgraph
  search (whole graph from the start) and networkx.dijkstra_path;
- nearest and 10-nearest queries, one per call, in 6-D (10^5 and 10^6 states) and 2-D,
  against cKDTree.query one per call;
- KD_Tree construction from 10^6 x 2 against cKDTree;
- the car bench (``bench_cars.py``, run as it is, ``--quick`` with ours): RRT-Connect
  for Reeds-Shepp and Dubins cars on two real maps against OMPL's car spaces;
- the single-query bench (``bench_single.py``, ``--quick`` with ours): plan's
  rrt_connect and roadmap-free prm on the 70-disc world and a 15 x 15 grid against
  OMPL's RRT-Connect and PRM to its first solution.
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from _common import best_time, star_polygon  # noqa: E402

import _brimquell as bq  # noqa: E402

HARNESS = os.path.join(HERE, "build", "prm_harness")


def world_polygons(seed=2024, count=20, n_vertices=8):
    """`count` solid star-shaped obstacles covering about a quarter of the unit square."""
    rng = np.random.default_rng(seed)
    radius = np.sqrt(0.25 / (np.pi * count))
    return [
        star_polygon(rng, n_vertices, rng.uniform(radius, 1.0 - radius, 2), radius)
        for _ in range(count)
    ]


def obstacle_space(polys):
    return bq.PolygonSpace([bq.Polygon(p) for p in polys], (0.0, 1.0), (0.0, 1.0))


def build_to_states(space, states, batch, k, repeat):
    """build_prm with a target count that ends it after `states` states; best time."""
    # Calibrate the accepted edges per growth state on a small build first.
    probe = bq.build_prm(batch + 4 * batch * k, batch, k, space)
    grown = probe.n_states - batch
    edges = sum(node.neighbors.shape[0] for node in probe.nodes) // 2
    per_state = edges / grown
    target = batch + int(per_state * (states - batch) * 0.995)
    # Edges per state grow with the roadmap (nearer neighbours are blocked less often):
    # correct the target from a full-size build until it ends at the wanted size.
    for _ in range(4):
        n = bq.build_prm(target, batch, k, space).n_states
        if n == states:
            break
        target = batch + int(
            (target - batch) * (states - batch) / max(n - batch, 1) * (0.995 if n < states else 1.0)
        )
    best, roadmap = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        roadmap = bq.build_prm(target, batch, k, space)
        best = min(best, time.perf_counter() - t0)
    return roadmap, best, target


# --- peers ---------------------------------------------------------------------------


def ompl_cpp(polys, states, k, repeat):
    if not os.access(HARNESS, os.X_OK):
        return None, "harness not built (run bench/setup.sh)"
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("%d\n" % len(polys))
        for p in polys:
            f.write("%d %s\n" % (len(p), " ".join(f"{x:.17g} {y:.17g}" for x, y in p)))
        path = f.name
    try:
        best = float("inf")
        for _ in range(repeat):
            out = subprocess.run(
                [HARNESS, path, str(states), str(k)], check=True, capture_output=True, text=True
            ).stdout.split()
            best = min(best, float(out[2]))
            got = int(out[0])
        return best / got, "OMPL %s PRM, %d states" % ("C++", got)
    finally:
        os.unlink(path)


OMPL_PY = r"""
import sys, time, json
import numpy as np
from ompl import base as ob, geometric as og
polys = json.loads(sys.argv[1]); states = int(sys.argv[2]); k = int(sys.argv[3])
checker = sys.argv[4]

if checker == "shapely":
    # What a Python user writes first: shapely polygons, each asked per state.
    from shapely.geometry import Point, Polygon
    obstacles = [Polygon(p) for p in polys]

    def valid(state):
        p = Point(state[0], state[1])
        return not any(o.contains(p) for o in obstacles)
else:
    # A hand-tuned pure-Python checker: box reject, then an even-odd crossing test.
    rings = []
    for p in polys:
        xs = [v[0] for v in p]; ys = [v[1] for v in p]
        rings.append((xs, ys, min(xs), max(xs), min(ys), max(ys)))

    def valid(state):
        x, y = state[0], state[1]
        for xs, ys, x0, x1, y0, y1 in rings:
            if x < x0 or x > x1 or y < y0 or y > y1:
                continue
            inside = False
            j = len(xs) - 1
            for i in range(len(xs)):
                if (ys[i] > y) != (ys[j] > y) and \
                   x < (xs[j] - xs[i]) * (y - ys[i]) / (ys[j] - ys[i]) + xs[i]:
                    inside = not inside
                j = i
            if inside:
                return False
        return True

space = ob.RealVectorStateSpace(2)
space.setBounds(0.0, 1.0)
si = ob.SpaceInformation(space)
si.setStateValidityChecker(valid)
si.setup()
prm = og.PRM(si)
prm.setProblemDefinition(ob.ProblemDefinition(si))
prm.setMaxNearestNeighbors(k)
prm.setup()
t0 = time.perf_counter()
prm.growRoadmapPtc(ob.PlannerTerminationCondition(lambda: prm.milestoneCount() >= states))
t = time.perf_counter() - t0
print(prm.milestoneCount(), t, flush=True)
"""


def ompl_python(polys, states, k, checker):
    try:
        out = subprocess.run(
            [
                sys.executable,
                "-c",
                OMPL_PY,
                json.dumps([p.tolist() for p in polys]),
                str(states),
                str(k),
                checker,
            ],
            capture_output=True,
            text=True,
            timeout=1800,
        )
    except subprocess.TimeoutExpired:
        return None, "timed out"
    if out.returncode != 0 or not out.stdout.strip():
        last = (out.stderr.strip().splitlines() or ["no output"])[-1]
        return None, f"OMPL for Python unavailable: {last}"
    got, t = out.stdout.split()
    return float(t) / int(got), f"OMPL Python PRM, {got} states, {checker} checker"


SCALING = r"""
import sys, time
import _brimquell as bq

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024

states, k, batch = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
space = bq.PolygonSpace([], (0.0, 1.0), (0.0, 1.0))
bq.build_prm(batch * 3, batch, k, space)  # warm up allocator and code
target = batch + k * (states - batch) - k * batch // 2
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident size to the current one
base = status("VmRSS")
t0 = time.perf_counter()
r = bq.build_prm(target, batch, k, space)
t = time.perf_counter() - t0
peak = status("VmHWM")
print(r.n_states, t, peak - base, status("VmRSS") - base)
"""


def scaling_run(states, k, batch, repeat):
    """Builds in `repeat` fresh processes: states, median time per state, and the
    largest peak and kept memory per state."""
    runs = []
    for _ in range(repeat):
        out = subprocess.run(
            [sys.executable, "-c", SCALING, str(states), str(k), str(batch)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split()
        n = int(out[0])
        runs.append((n, float(out[1]) / n, int(out[2]) / n, int(out[3]) / n))
    return (
        runs[0][0],
        float(np.median([r[1] for r in runs])),
        max(r[2] for r in runs),
        max(r[3] for r in runs),
        [r[1] for r in runs],
    )


def per_call(fn, queries, repeat):
    def loop():
        for q in queries:
            fn(q)

    return best_time(loop, repeat) / len(queries)


# --- the run -------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", metavar="PATH", help="also write the rows as JSON")
    parser.add_argument(
        "--quick",
        action="store_true",
        help="small sizes everywhere (a smoke run; figures not comparable)",
    )
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument(
        "--skip",
        nargs="*",
        default=[],
        choices=["prm", "ompl-python", "scaling", "dijkstra", "kdtree", "cars", "single"],
    )
    args = parser.parse_args()
    q = args.quick
    rep = args.repeat
    rows = []

    def row(work, ours, peer, peer_name, target, unit="s", note=""):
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
                "unit": unit,
                "target": None if target is None else "{} {:g}".format(*target),
                "met": met,
                "note": note,
            }
        )
        print_row(rows[-1])

    print(
        "brimquell benchmarks, %s, python %s, numpy %s, %d cpu(s)"
        % (
            datetime.date.today().isoformat(),
            sys.version.split()[0],
            np.__version__,
            os.cpu_count() or 0,
        )
    )
    print("ratio = ours / peer (below 1: we are faster); times per state or per call\n")
    sys.stdout.flush()

    roadmap = None
    polys = world_polygons()
    if "prm" not in args.skip or "dijkstra" not in args.skip:
        space = obstacle_space(polys)
        roadmap, t, target = build_to_states(space, 5000 if q else 41000, 1000, 10, 1 if q else rep)
        n = roadmap.n_states
        ours_prm = t / n
        print("build_prm: %d states, target_count %d, %.3f s\n" % (n, target, t))
    if "prm" not in args.skip:
        peer, name = ompl_cpp(polys, n, 10, 1 if q else rep)
        row(
            "build_prm, 20 polygons, k 10, batch 1000, %d states" % n,
            ours_prm,
            peer,
            name,
            ("<=", 0.15),
            unit="s/state",
        )
    if "prm" not in args.skip and "ompl-python" not in args.skip:
        peer, name = ompl_python(polys, n, 10, "shapely")
        row(
            "same, OMPL driven from Python (shapely validity checker)",
            ours_prm,
            peer,
            name,
            ("<=", 1 / 50),
            unit="s/state",
        )
        peer, name = ompl_python(polys, n, 10, "hand-tuned")
        row(
            "same, OMPL from Python (hand-tuned pure-Python checker)",
            ours_prm,
            peer,
            name,
            None,
            unit="s/state",
        )

    if "prm" not in args.skip:
        # The package's seeded builder grows through the same engine as build_prm: the
        # same world and number of states, per state.
        import brimquell

        world = brimquell.World([bq.Polygon(p) for p in polys], (0.0, 0.0, 1.0, 1.0))
        best = float("inf")
        for seed in range(1 if q else rep):
            t0 = time.perf_counter()
            seeded = brimquell.build_roadmap(world, n, 10, seed=seed, batch_size=1000)
            best = min(best, time.perf_counter() - t0)
        row(
            "brimquell.build_roadmap, same world and states, against build_prm",
            best / seeded.n_states,
            ours_prm,
            "_brimquell.build_prm %d states" % n,
            ("<=", 1.05),
            unit="s/state",
        )
    if "scaling" not in args.skip:
        sizes = [4000, 16000] if q else [40000, 160000, 640000]
        results = {}
        for s in sizes:
            results[s] = scaling_run(s, 10, 1000, rep)
            n, per, peak, kept, each = results[s]
            print(
                "scaling: %d states, median %.2f us/state (runs: %s), peak %.0f B/state, "
                "kept %.0f B/state"
                % (n, per * 1e6, " ".join("%.2f" % (t * 1e6) for t in each), peak, kept)
            )
        print()
        small, large = results[sizes[0]], results[sizes[-1]]
        row(
            "build_prm per state at %d / at %d states (no obstacles)" % (large[0], small[0]),
            large[1],
            small[1],
            "N log N predicts %.2f" % (np.log(large[0]) / np.log(small[0])),
            ("<=", 1.3),
            unit="s/state",
        )
        for s in sizes:
            row(
                "peak memory of a build_prm roadmap, k 10, %d states" % results[s][0],
                results[s][2],
                None,
                "",
                None,
                unit="B/state",
                note="target <= 600 B/state: %s" % ("met" if results[s][2] <= 600 else "not met"),
            )

    if "dijkstra" not in args.skip and roadmap is not None:
        import networkx as nx
        from scipy.sparse.csgraph import dijkstra as cs_dijkstra

        import brimquell

        g = brimquell.to_networkx(roadmap)
        mat, states = brimquell.to_scipy(roadmap)
        index = {s: i for i, s in enumerate(map(tuple, states.tolist()))}
        start = roadmap.state_nearest(np.array([0.0, 0.0]))
        goal = roadmap.state_nearest(np.array([1.0, 1.0]))
        si, gi = index[tuple(start)], index[tuple(goal)]
        path = bq.dijkstra(roadmap, start, goal)
        ref = states[nx.dijkstra_path(g, si, gi, weight="cost")]
        cost = float(np.sum(np.diff(path, axis=0) ** 2))
        ref_cost = float(np.sum(np.diff(ref, axis=0) ** 2))
        if not np.isclose(cost, ref_cost, rtol=1e-9):
            raise SystemExit(f"dijkstra disagrees with networkx: {cost!r} vs {ref_cost!r}")
        t_ours = best_time(lambda: bq.dijkstra(roadmap, start, goal), rep)
        t_cs = best_time(
            lambda: cs_dijkstra(mat, directed=True, indices=si, return_predecessors=True), rep
        )
        t_nx = best_time(lambda: nx.dijkstra_path(g, si, gi, weight="cost"), 1 if q else 2)
        row(
            "dijkstra corner to corner, %d states" % roadmap.n_states,
            t_ours,
            t_cs,
            "scipy csgraph.dijkstra (search alone, whole graph)",
            ("<=", 0.5),
        )
        row("same", t_ours, t_nx, "networkx.dijkstra_path", ("<=", 1 / 30))

        # The first search after a change also lays out the roadmap's search graph,
        # which later searches reuse: add an isolated state before each timed search.
        far = iter(range(1, 1000))

        def first_search():
            roadmap.add_node(np.array([-1.0, -float(next(far))]), np.zeros((0, 2)), [])
            t0 = time.perf_counter()
            bq.dijkstra(roadmap, start, goal)
            return time.perf_counter() - t0

        t_first = min(first_search() for _ in range(rep))
        row(
            "dijkstra, first search after a change",
            t_first,
            t_cs,
            "scipy csgraph.dijkstra (search alone, whole graph)",
            None,
            note="includes laying out the search graph; no target",
        )

    if "kdtree" not in args.skip:
        from scipy.spatial import cKDTree

        rng = np.random.default_rng(77)
        nq = 300 if q else 3000
        cases = [(6, 10**5), (6, 10**6), (2, 10**5), (2, 10**6)]
        if q:
            cases = [(6, 10**4), (2, 10**4)]
        for dim, n in cases:
            data = np.asfortranarray(rng.uniform(0.0, 1.0, (n, dim)))
            tree, ct = bq.KD_Tree(data), cKDTree(data)
            queries = list(rng.uniform(0.0, 1.0, (nq, dim)))
            for qq in queries[:50]:
                d_ours = np.sort(np.sum((tree.k_nearest_neighbors(qq, 10) - qq) ** 2, axis=1))
                d_ref = np.sort(ct.query(qq, 10)[0] ** 2)
                if not np.allclose(d_ours, d_ref, rtol=1e-12, atol=0):
                    raise SystemExit("k-d tree disagrees with cKDTree")
            bound = ("<=", 0.7) if dim == 6 else ("<=", 0.2)
            t_ours = per_call(tree.nearest_neighbor, queries, rep)
            t_ref = per_call(ct.query, queries, rep)
            row(
                "nearest_neighbor per call, %d states in %d-D" % (n, dim),
                t_ours,
                t_ref,
                "cKDTree.query per call",
                bound,
            )
            t_ours = per_call(lambda x: tree.k_nearest_neighbors(x, 10), queries, rep)
            t_ref = per_call(lambda x: ct.query(x, 10), queries, rep)
            row(
                "k_nearest_neighbors(q, 10) per call, %d states in %d-D" % (n, dim),
                t_ours,
                t_ref,
                "cKDTree.query(q, 10) per call",
                bound,
            )
        n = 10**5 if q else 10**6
        data = np.asfortranarray(rng.uniform(0.0, 1.0, (n, 2)))
        t_ours = best_time(lambda: bq.KD_Tree(data), rep)
        t_ref = best_time(lambda: cKDTree(data), rep)
        row("KD_Tree build, %d x 2" % n, t_ours, t_ref, "cKDTree", ("<=", 0.7))

    if "cars" not in args.skip:
        rows.extend(car_rows(q))
    if "single" not in args.skip:
        rows.extend(script_rows("bench_single.py", "single point queries against OMPL", q))

    print()
    print_table(rows)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(
                {"date": datetime.date.today().isoformat(), "commit": commit(), "rows": rows},
                f,
                indent=1,
            )


def commit():
    try:
        return subprocess.run(
            ["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True
        ).stdout.strip()
    except OSError:
        return ""


def car_rows(quick):
    """The rows of bench_cars.py (its own output shown as it runs), or one row saying why
    they are missing."""
    out = os.path.join(tempfile.mkdtemp(prefix="run_all_"), "cars.json")
    command = [sys.executable, os.path.join(HERE, "bench_cars.py"), "--json", out]
    done = subprocess.run(command + (["--quick"] if quick else []))
    if done.returncode != 0 or not os.path.exists(out):
        return [
            {
                "work": "bench_cars.py (Reeds-Shepp and Dubins cars against OMPL)",
                "ours": None,
                "peer": None,
                "peer_name": "bench_cars.py failed (exit %d)" % done.returncode,
                "ratio": None,
                "unit": "s",
                "target": None,
                "met": None,
                "note": "",
            }
        ]
    with open(out) as f:
        return json.load(f)["rows"]


def script_rows(script, what, quick):
    """The rows of another bench script run with --json (its own output shown as it
    runs), or one row saying why they are missing."""
    out = os.path.join(tempfile.mkdtemp(prefix="run_all_"), "rows.json")
    command = [sys.executable, os.path.join(HERE, script), "--json", out]
    done = subprocess.run(command + (["--quick"] if quick else []))
    if done.returncode != 0 or not os.path.exists(out):
        return [
            {
                "work": "%s (%s)" % (script, what),
                "ours": None,
                "peer": None,
                "peer_name": "%s failed (exit %d)" % (script, done.returncode),
                "ratio": None,
                "unit": "s",
                "target": None,
                "met": None,
                "note": "",
            }
        ]
    with open(out) as f:
        return json.load(f)["rows"]


def fmt(v, unit):
    if v is None:
        return "-"
    if unit == "m":
        return f"{v:.2f} m"
    if unit == "share":
        return f"{100 * v:.0f}%"
    if unit == "B/state":
        return f"{v:.0f} B/state"
    per = "/state" if unit == "s/state" else ""
    if v < 1e-3:
        return f"{v * 1e6:.1f} us{per}"
    if v < 1.0:
        return f"{v * 1e3:.1f} ms{per}"
    return f"{v:.2f} s{per}"


def print_row(r):
    print(
        "  %-58s ours %-14s peer %-14s ratio %s"
        % (
            r["work"][:58],
            fmt(r["ours"], r["unit"]),
            fmt(r["peer"], r["unit"]),
            "-" if r["ratio"] is None else "{:.3f}".format(r["ratio"]),
        )
    )
    sys.stdout.flush()


def print_table(rows):
    print("| work | ours | peer in the same run | ratio ours/peer | target | met |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        peer = (
            r["peer_name"]
            if r["peer"] is None
            else "{} {}".format(r["peer_name"], fmt(r["peer"], r["unit"]))
        )
        met = {True: "yes", False: "no", None: ""}[r["met"]]
        if r["note"]:
            met = met + "; " + r["note"] if met else r["note"]
        print(
            "| {} | {} | {} | {} | {} | {} |".format(
                r["work"],
                fmt(r["ours"], r["unit"]),
                peer.strip(),
                "-" if r["ratio"] is None else "{:.3f}".format(r["ratio"]),
                r["target"] or "",
                met,
            )
        )


if __name__ == "__main__":
    main()
