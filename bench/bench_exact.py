"""Exact shortest paths: plan(..., planner="exact") against extremitypathfinder.

Same worlds (random worlds of 20 obstacles with the overlapping ones dropped, as the
peer wants disjoint holes), same 200 start/goal pairs: preparation time (our
visibility graph against the peer's prepare()), median query time, and whether the
lengths agree to 1e-9 relative. Then our build time (wall, on every hardware thread),
memory and corner and edge counts on the map worlds, and the median query there
through `plan` (Python included) and through the native route alone. Ratios are
ours / peer's (below 1 we are faster). Without the peer the map rows still run.

    pip install extremitypathfinder      # into a separate venv with numpy<2 and brimquell
    cd bench && ../.venv/bin/python bench_exact.py [map.yaml ...]
"""

import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np
from shapely.geometry import Polygon as ShapelyPolygon

import brimquell as bq

PAIRS = 200
# Wall time targets of the visibility build per map, in seconds (two cores).
BUILD_TARGETS = {"100by100_10": 3.0}


def disjoint_world(seed):
    world = bq.random_world(20, 1.5, seed=seed)
    kept = []
    for p in world.obstacles:
        poly = ShapelyPolygon(p.points)
        if all(poly.distance(q) > 1e-6 for q in kept):
            kept.append(poly)
    return bq.World([np.asarray(q.exterior.coords)[:-1] for q in kept], bounds=world.bounds)


def pairs(world, n, rng):
    x0, y0, x1, y1 = world.bounds
    out = []
    while len(out) < n:
        a, b = rng.uniform([x0, y0], [x1, y1], (2, 2))
        if world.is_free(a) and world.is_free(b):
            out.append((a, b))
    return out


def peer_environment(world):
    """The peer's environment, stored and prepared (store() prepares too)."""
    from extremitypathfinder import PolygonEnvironment

    x0, y0, x1, y1 = world.bounds
    env = PolygonEnvironment()
    holes = [p.points[::-1].tolist() for p in world.obstacles]  # clockwise
    env.store([(x0, y0), (x1, y0), (x1, y1), (x0, y1)], holes, validate=False)
    return env


def ours_fresh(world):
    return bq.World([p.points for p in world.obstacles], bounds=world.bounds)


def peer_rows(rng):
    try:
        import extremitypathfinder  # noqa: F401

        peer = True
    except ImportError:
        print("extremitypathfinder is not installed: its columns are skipped")
        peer = False
    worlds = [disjoint_world(s) for s in range(5)]
    prep_ours, prep_peer, q_ours, q_peer = [], [], [], []
    worst = 0.0
    for world in worlds:
        fresh = ours_fresh(world)
        t = time.perf_counter()
        fresh.visibility()
        prep_ours.append(time.perf_counter() - t)
        if peer:
            t = time.perf_counter()
            env = peer_environment(world)
            prep_peer.append(time.perf_counter() - t)
        for a, b in pairs(world, PAIRS // len(worlds), rng):
            t = time.perf_counter()
            path = bq.plan(fresh, a, b, planner="exact")
            q_ours.append(time.perf_counter() - t)
            if not peer:
                continue
            t = time.perf_counter()
            _, length = env.find_shortest_path(tuple(a), tuple(b), verify=False)
            q_peer.append(time.perf_counter() - t)
            if length is not None:
                worst = max(worst, abs(path.length - length) / max(length, 1e-300))
    po, qo = statistics.median(prep_ours), statistics.median(q_ours)
    print("worlds: %s obstacles" % [len(w.obstacles) for w in worlds])
    print("| work | ours | extremitypathfinder | ratio | target |")
    print("|---|---|---|---|---|")
    if not peer:
        print("| preparation (median of 5 worlds) | %.3f ms | | | |" % (1e3 * po))
        print("| query, median of %d (plan, Python included) | %.3f ms | | | |"
              % (len(q_ours), 1e3 * qo))  # fmt: skip
        return
    pp, qp = statistics.median(prep_peer), statistics.median(q_peer)
    print("| preparation (median of 5 worlds) | %.3f ms | %.1f ms | %.4f | <= 0.1 |"
          % (1e3 * po, 1e3 * pp, po / pp))  # fmt: skip
    print("| query, median of %d (plan, Python included) | %.3f ms | %.3f ms | %.4f | <= 0.1 |"
          % (len(q_ours), 1e3 * qo, 1e3 * qp, qo / qp))  # fmt: skip
    print("| largest relative length difference | %.2e | | | <= 1e-9 |" % worst)


def map_rows(names, rng):
    print("| map | obstacles | corners | edges | build (wall, CPU) | memory "
          "| query median (plan) | query median (route) |")  # fmt: skip
    print("|---|---|---|---|---|---|---|---|")
    targets = []
    for name in names:
        if not Path(name).exists():
            continue
        world = bq.World.from_map(name)
        t, c = time.perf_counter(), time.process_time()
        g = world.visibility()
        build, cpu = time.perf_counter() - t, time.process_time() - c
        if Path(name).stem in BUILD_TARGETS:
            target = BUILD_TARGETS[Path(name).stem]
            targets.append("%s: build %.2f s wall (target <= %.0f s: %s)"
                           % (Path(name).name, build, target,
                              "met" if build <= target else "not met"))  # fmt: skip
        qs, rs = [], []
        for a, b in pairs(world, 200, rng):
            t = time.perf_counter()
            try:
                bq.plan(world, a, b, planner="exact")
            except bq.NoPathError:
                pass
            qs.append(time.perf_counter() - t)
            t = time.perf_counter()
            g.route(a, b)
            rs.append(time.perf_counter() - t)
        print("| %s | %d | %d | %d | %.2f s, %.2f s | %.1f MB | %.3f ms | %.3f ms |"
              % (Path(name).name, len(world.obstacles), g.n_corners, g.n_edges, build, cpu,
                 g.memory_bytes / 1e6, 1e3 * statistics.median(qs),
                 1e3 * statistics.median(rs)))  # fmt: skip
    for line in targets:
        print(line)


def main():
    rng = np.random.default_rng(0)
    peer_rows(rng)
    print("hardware threads: %d" % (os.cpu_count() or 1))
    map_rows(sys.argv[1:] or ["../tests/data/maps/tb3_world.yaml",
                              "/work/shared/maps/depot.yaml",
                              "/work/shared/maps/100by100_10.yaml"], rng)  # fmt: skip
    return 0


if __name__ == "__main__":
    sys.exit(main())
