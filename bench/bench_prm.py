#!/usr/bin/env python3
"""Roadmap construction throughput: build_prm over worlds of growing complexity.

There is no installed peer to compare with, so this reports throughput: states added
per second, accepted edges per second and candidate edge tests per second, plus the
rate of free-space sampling alone. Candidate edge tests are counted as k per growth
state, which is exact until the target count is reached and an upper bound for the
remainder of the last pass (at most one batch).
"""

import argparse

import numpy as np
from _common import best_time, fmt_time, header, random_obstacles, table

import _brimquell as bq


def count_edges(roadmap):
    # every edge is recorded at both ends
    return sum(node.neighbors.shape[0] for node in roadmap.nodes) // 2


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--targets", type=int, nargs="+", default=[20000, 100000])
    parser.add_argument("--batch", type=int, default=500)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument(
        "--samples", type=int, default=100000, help="states drawn by the sampling-only measurement"
    )
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    header("build_prm throughput (batch %d, k %d)" % (args.batch, args.k))
    rng = np.random.default_rng(99)
    worlds = [
        ("empty", 0, 0),
        ("10 x 8-gon", 10, 8),
        ("50 x 8-gon", 50, 8),
        ("10 x 64-gon", 10, 64),
        ("200 x 8-gon", 200, 8),
        ("50 x 64-gon", 50, 64),
    ]

    sample_rows, build_rows = [], []
    for name, count, nv in worlds:
        polys = [bq.Polygon(p) for p in random_obstacles(rng, count, nv)]
        assert all(p.is_solid for p in polys)
        space = bq.PolygonSpace(polys, (0.0, 10.0), (0.0, 10.0))

        t = best_time(lambda: space.sample_free_space(args.samples), args.repeat)
        sample_rows.append(
            [
                name,
                str(count * nv),
                str(args.samples),
                fmt_time(t),
                "%.2f M/s" % (args.samples / t / 1e6),
            ]
        )

        for target in args.targets:
            t = best_time(lambda: bq.build_prm(target, args.batch, args.k, space), args.repeat)
            roadmap = bq.build_prm(target, args.batch, args.k, space)
            n = roadmap.n_states
            edges = count_edges(roadmap)
            tests = args.k * (n - args.batch)
            build_rows.append(
                [
                    name,
                    str(count * nv),
                    str(target),
                    str(n),
                    str(edges),
                    fmt_time(t),
                    "%.0f k/s" % (n / t / 1e3),
                    "%.0f k/s" % (edges / t / 1e3),
                    "%.2f M/s" % (tests / t / 1e6),
                ]
            )

    print("Free-space sampling alone (sample_free_space)")
    table(["world", "vertices", "samples", "time", "rate"], sample_rows)
    print("build_prm, best of %d runs" % args.repeat)
    table(
        ["world", "vertices", "target", "states", "edges", "time", "states", "edges", "edge tests"],
        build_rows,
    )


if __name__ == "__main__":
    main()
