"""Path shortening: `Path.shortcut` against the greedy cuts alone and the exact optimum.

A world of 70 discs (each a 128-gon, radius drawn in [1, 3]) placed at random without
overlapping (at least 0.5 apart, seeded) in a 64 x 66 box, and 100 seeded random free
start/goal pairs. Each pair is planned by `plan(..., planner="rrt_connect", seed=i)` and
shortened twice: by `shortcut(world)` and by `shortcut(world, max_rounds=0)` (the greedy
line-of-sight cuts alone, the former behaviour). Printed: the median length of each
over the exact optimum (`plan(..., planner="exact")`), the count of queries where the
full shortcut is longer than the greedy one (it never should be), and the median time
per shortcut of each (best of `--repeat` runs per query).

    .venv/bin/python bench/bench_shortcut.py [--pairs 100] [--repeat 3]
"""

import argparse
import datetime
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from _common import disc_world  # noqa: E402 - the benches run from bench/

import brimquell as bq


def free_pairs(world, n, seed=11):
    rng = np.random.default_rng(seed)
    x0, y0, x1, y1 = world.bounds
    out = []
    while len(out) < n:
        a, b = rng.uniform([x0, y0], [x1, y1], (2, 2))
        if world.is_free(a) and world.is_free(b) and np.hypot(*(a - b)) > 1.0:
            out.append((a, b))
    return out


def timed(fn, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--pairs", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    commit = subprocess.run(
        ["git", "rev-parse", "--short", "HEAD"], cwd=here, capture_output=True, text=True
    ).stdout.strip()
    print(f"date {datetime.date.today()}, commit {commit or '?'}, python {sys.version.split()[0]}")
    print(f"cores {os.cpu_count()}, load {os.getloadavg()[0]:.2f}")
    world = disc_world()
    pairs = free_pairs(world, args.pairs)
    full_ratio, greedy_ratio, raw_ratio = [], [], []
    full_time, greedy_time = [], []
    longer = 0
    for i, (a, b) in enumerate(pairs):
        best = bq.plan(world, a, b, planner="exact").length
        path = bq.plan(world, a, b, planner="rrt_connect", seed=i)
        tg, greedy = timed(lambda: path.shortcut(world, max_rounds=0), args.repeat)
        tf, full = timed(lambda: path.shortcut(world), args.repeat)
        if full.length > greedy.length:
            longer += 1
        raw_ratio.append(path.length / best)
        greedy_ratio.append(greedy.length / best)
        full_ratio.append(full.length / best)
        greedy_time.append(tg)
        full_time.append(tf)
    med = statistics.median
    print("world: 70 discs (128-gons, radius 1-3, apart) in 64 x 66")
    print(f"queries: {len(pairs)}, rrt_connect seeded by query")
    print(
        f"median length / exact optimum: rrt_connect {med(raw_ratio):.4f}, "
        f"greedy shortcut {med(greedy_ratio):.4f}, shortcut {med(full_ratio):.4f} (target <= 1.05)"
    )
    print(
        f"worst length / exact optimum: greedy {max(greedy_ratio):.4f}, shortcut {max(full_ratio):.4f}"
    )
    print(f"queries where shortcut is longer than the greedy one: {longer}")
    print(
        f"median time per shortcut: greedy {med(greedy_time) * 1e3:.3f} ms, "
        f"shortcut {med(full_time) * 1e3:.3f} ms (ratio {med(full_time) / med(greedy_time):.1f})"
    )
    print(f"load after {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
