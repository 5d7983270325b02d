"""Robots with a body: footprint pose tests per second, certified footprint motions per
second, and the median time of plan(..., planner="rrt_connect") for a rectangle robot
on the real maps (depot, 100by100_10). Hand-run; nothing here is a test.

    .venv/bin/python bench/bench_robots_core.py [--runs 30]
"""

from __future__ import annotations

import argparse
import math
import pathlib
import statistics
import time

import numpy as np

import brimquell as bq

MAPS = pathlib.Path("/work/shared/maps")
LOCAL = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "maps"


def _map(name):
    for folder in (MAPS, LOCAL):
        if (folder / f"{name}.yaml").exists():
            return bq.World.from_map(folder / f"{name}.yaml")
    return None


def _poses(world, n, rng):
    x0, y0, x1, y1 = world.bounds
    return np.column_stack(
        [rng.uniform(x0, x1, n), rng.uniform(y0, y1, n), rng.uniform(-math.pi, math.pi, n)]
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    robot = bq.Footprint.rectangle(0.5, 0.3)  # maps at 0.05 m cells: 10 x 6 cells
    for name in ("depot", "100by100_10"):
        world = _map(name)
        if world is None:
            print(f"{name}: map not found")
            continue
        rng = np.random.default_rng(0)
        poses = _poses(world, 200_000, rng)
        t = time.perf_counter()
        free = world.is_free(poses, robot)
        pose_rate = len(poses) / (time.perf_counter() - t)
        ok = poses[free]
        a, b = ok[:20_000], ok[20_000:40_000]
        b = a + np.clip(b - a, -1.0, 1.0)  # motions up to about 1.4 m and 1 rad
        t = time.perf_counter()
        accepted = world.motions_free(a, b, robot)
        motion_rate = len(a) / (time.perf_counter() - t)
        times, failures = [], 0
        for i in range(args.runs):
            start, goal = ok[40_000 + 2 * i], ok[40_001 + 2 * i]
            t = time.perf_counter()
            try:
                bq.plan(world, start, goal, planner="rrt_connect", robot=robot, seed=i)
                times.append(time.perf_counter() - t)
            except bq.NoPathError:
                failures += 1
        print(
            f"{name}: {world!r}\n"
            f"  pose tests       {pose_rate:12.0f} /s ({free.mean():.0%} free)\n"
            f"  motion checks    {motion_rate:12.0f} /s ({accepted.mean():.0%} accepted)\n"
            f"  rrt_connect      median {statistics.median(times) * 1e3:.2f} ms over "
            f"{len(times)} solved runs ({failures} without a path: ends in rooms no path joins)"
        )


if __name__ == "__main__":
    main()
