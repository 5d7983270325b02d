#!/usr/bin/env python3
"""Occupancy-grid maps: reading 100by100_10 into a world, and build_roadmap / plan on it.

Loads the 2000 x 2000 cell map of ``shared/maps`` (time, obstacle count and the peak
memory the load adds, measured in a fresh process), then builds seeded roadmaps and plans
on the map world and on a 20-obstacle ``random_world`` at the same number of states, and
reports the per-state times and their ratio (map / random world; the target is at most 2).
"""

import argparse
import json
import os
import subprocess
import sys
import time

from _common import fmt_time, header, table

import brimquell as bq

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_MAP = os.path.join(HERE, "..", "..", "shared", "maps", "100by100_10.yaml")

LOAD = """
import json, resource, sys, time
import brimquell as bq
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
w = bq.World.from_map(sys.argv[1])
t = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": t, "obstacles": len(w.obstacles), "peak_kib": peak,
                  "added_kib": peak - before, "cells": w._raster.cells.size}))
"""


def load_in_fresh_process(path):
    out = subprocess.run(
        [sys.executable, "-c", LOAD, path], capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout)


def per_state(world, n_states, k, seed, queries):
    t0 = time.perf_counter()
    roadmap = bq.build_roadmap(world, n_states, k, seed)
    t_build = time.perf_counter() - t0
    t0 = time.perf_counter()
    found = 0
    for start, goal in queries:
        try:
            bq.plan(world, start, goal, roadmap)
            found += 1
        except bq.NoPathError:
            pass
    t_plan = (time.perf_counter() - t0) / len(queries)
    return t_build / n_states, t_plan / n_states, found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--map", default=DEFAULT_MAP)
    parser.add_argument("--states", type=int, nargs="+", default=[5000, 20000])
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    header("maps: reading %s, build_roadmap and plan per state" % os.path.basename(args.map))

    loads = [load_in_fresh_process(args.map) for _ in range(args.repeat)]
    best = min(loads, key=lambda r: r["seconds"])
    rows = [
        [
            "load %d cells" % best["cells"],
            fmt_time(best["seconds"]),
            "%d" % best["obstacles"],
            "%.0f MiB" % (best["peak_kib"] / 1024),
            "%.0f MiB" % (best["added_kib"] / 1024),
        ]
    ]
    table(["work", "best time", "obstacles", "process peak", "added by the load"], rows)

    world = bq.World.from_map(args.map)
    other = bq.random_world(20, 1.5, seed=0)
    rows = []
    for n in args.states:
        results = {}
        for name, w in (("map", world), ("random_world(20)", other)):
            problems = bq.random_problems(w, args.queries, seed=1)
            queries = [(p.start, p.goal) for p in problems]
            runs = [per_state(w, n, args.k, 7, queries) for _ in range(args.repeat)]
            results[name] = (min(r[0] for r in runs), min(r[1] for r in runs), runs[0][2])
        (mb, mp, mf), (rb, rp, rf) = results["map"], results["random_world(20)"]
        rows.append(
            [
                "%d" % n,
                "%.2f us" % (mb * 1e6),
                "%.2f us" % (rb * 1e6),
                "%.2f" % (mb / rb),
                "%.3f us" % (mp * 1e6),
                "%.3f us" % (rp * 1e6),
                "%.2f" % (mp / rp),
                "%d/%d, %d/%d" % (mf, args.queries, rf, args.queries),
            ]
        )
    table(
        [
            "states",
            "build/state map",
            "build/state random",
            "ratio",
            "plan/state map",
            "plan/state random",
            "ratio",
            "found map, random",
        ],
        rows,
    )
    print("ratio = map / random_world (target <= 2); times are the best of %d runs" % args.repeat)


if __name__ == "__main__":
    main()
