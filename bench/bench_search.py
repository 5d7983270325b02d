"""The package's squared-cost search against the core's dijkstra on the same roadmap.

A roadmap of --states states (build_roadmap, k 10) on a random world; --queries pairs
of its states, far apart. For each pair, ``plan(world, a, b, roadmap, weight="cost")``
(links, the route search and the check of the route's edges, Python included) against
``_brimquell.dijkstra(roadmap, a, b)`` (the core's search between two stored states),
both warm (the search graph laid out), taken in turns, best of --repeat each. Both must
give the same states. Printed: medians over the queries and their ratio (plan /
dijkstra, target <= 1.0), and the plan's parts: the route search alone
(``_native.shortest_route`` with the plan's links) and the rest.
"""

import argparse
import importlib
import statistics
import time

import numpy as np
from _common import header, table

import _brimquell
import brimquell as bq
from brimquell import _native

plan_module = importlib.import_module("brimquell.planning.plan")


def best(fn, repeat):
    t = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--states", type=int, nargs="+", default=[2000, 20000])
    ap.add_argument("--queries", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    header("plan(weight='cost') against dijkstra on the same roadmap")
    world = bq.random_world(15, 1.5, seed=0)
    rows, parts = [], []
    for n in args.states:
        roadmap = bq.build_roadmap(world, n, 10, seed=4)
        states = _native.vertex_states(roadmap)
        rng = np.random.default_rng(7)
        pairs = []
        while len(pairs) < args.queries:
            i, j = rng.integers(0, len(states), 2)
            a, b = states[i], states[j]
            if np.hypot(*(a - b)) < 5.0:
                continue
            if not len(_brimquell.dijkstra(roadmap, a, b)):
                continue
            pairs.append((a, b))
        tp, td, tr = [], [], []
        for a, b in pairs:
            ref = np.asarray(_brimquell.dijkstra(roadmap, a, b))
            got = bq.plan(world, a, b, roadmap, weight="cost").states
            # the plan's path may join the start and goal states by a link of cost 0
            got = np.array([s for k, s in enumerate(got) if k == 0 or not (s == got[k - 1]).all()])
            assert got.shape == ref.shape and (got == ref).all(), (a, b)

            def p(a=a, b=b):
                bq.plan(world, a, b, roadmap, weight="cost")

            def d(a=a, b=b):
                _brimquell.dijkstra(roadmap, a, b)

            sl = plan_module._links(world, roadmap, a, 10)[0]
            gl = plan_module._links(world, roadmap, b, 10)[0]
            empty = np.zeros((0, 2), dtype=np.int64)

            def r(a=a, b=b, sl=sl, gl=gl):
                _native.shortest_route(roadmap, a, b, sl, gl, False, True, empty, 0.0, None, None)

            x = y = z = float("inf")
            for _ in range(args.repeat):
                x = min(x, best(p, 1))
                y = min(y, best(d, 1))
                z = min(z, best(r, 1))
            tp.append(x)
            td.append(y)
            tr.append(z)
        mp, md, mr = statistics.median(tp), statistics.median(td), statistics.median(tr)
        ratios = [x / y for x, y in zip(tp, td)]
        rows.append(
            [
                "%d states" % n,
                "%.3f ms" % (1e3 * mp),
                "%.3f ms" % (1e3 * md),
                "%.3f" % (mp / md),
                "%.3f" % max(ratios),
                "yes" if mp / md <= 1.0 else "no",
            ]
        )
        parts.append(["%d states" % n, "%.3f ms" % (1e3 * mr), "%.3f ms" % (1e3 * (mp - mr))])
    table(
        ["roadmap", "plan weight=cost", "dijkstra", "ratio (medians)", "worst ratio", "<= 1.0"],
        rows,
    )
    table(["roadmap", "route search alone", "rest of plan"], parts)


if __name__ == "__main__":
    main()
