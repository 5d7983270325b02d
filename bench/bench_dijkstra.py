#!/usr/bin/env python3
"""Shortest paths on PRM roadmaps: dijkstra against networkx.dijkstra_path.

Roadmaps of several sizes are grown with build_prm over a world with random polygon
obstacles. Each roadmap is converted to a networkx graph (and, for reference, to a
scipy sparse matrix) outside the timed region; then the same start/goal pairs are
solved by all of them and the path costs compared. Both our search and networkx stop
when the goal is settled; scipy.sparse.csgraph.dijkstra has no goal and always
settles every state reachable from the start, so it is shown for reference only.
"""

import argparse

import networkx as nx
import numpy as np
from _common import best_time, fmt_ratio, fmt_time, header, random_obstacles, table
from scipy.sparse.csgraph import dijkstra as csgraph_dijkstra

import _brimquell as bq
import brimquell


def path_cost(path):
    """Sum of the squared step lengths: the roadmap's own edge cost."""
    if path.shape[0] < 2:
        return 0.0
    return float(np.sum(np.diff(path, axis=0) ** 2))


def to_graphs(roadmap):
    """The roadmap as brimquell exports it: a networkx graph (nodes are state indices,
    weight ``cost``), a CSR matrix of the stored costs, the states and each state's
    index."""
    g = brimquell.to_networkx(roadmap)
    mat, states = brimquell.to_scipy(roadmap)
    index = {s: i for i, s in enumerate(map(tuple, states.tolist()))}
    return g, mat, states, index


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--targets",
        type=int,
        nargs="+",
        default=[10000, 50000, 200000, 400000],
        help="build_prm target counts (seed states plus edges)",
    )
    parser.add_argument("--batch", type=int, default=500)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument(
        "--pairs",
        type=int,
        default=5,
        help="start/goal pairs per roadmap (first one corner to corner)",
    )
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    header(
        "dijkstra vs networkx %s dijkstra_path (%d start/goal pairs per roadmap)"
        % (nx.__version__, args.pairs)
    )
    rng = np.random.default_rng(7)
    obstacles = [bq.Polygon(p) for p in random_obstacles(rng, 12, 8)]
    space = bq.PolygonSpace(obstacles, (0.0, 10.0), (0.0, 10.0))
    print(
        "world: [0, 10]^2 with %d random 8-vertex obstacles; build_prm batch %d, k %d"
        % (len(obstacles), args.batch, args.k)
    )
    print()

    rows = []
    for target in args.targets:
        roadmap = bq.build_prm(target, args.batch, args.k, space)
        g, mat, states, index = to_graphs(roadmap)
        n_edges = g.number_of_edges()

        corners = [((0.2, 0.2), (9.8, 9.8))]
        corners += [
            (tuple(rng.uniform(0, 10, 2)), tuple(rng.uniform(0, 10, 2)))
            for _ in range(args.pairs - 1)
        ]
        pairs = [
            (roadmap.state_nearest(np.array(a)), roadmap.state_nearest(np.array(b)))
            for a, b in corners
        ]
        nx_pairs = [(index[tuple(s)], index[tuple(t)]) for s, t in pairs]

        # same answers (by cost; equal-cost paths may differ in their states)
        found = 0
        for (s, t), (ns, nt) in zip(pairs, nx_pairs):
            ours = bq.dijkstra(roadmap, s, t)
            try:
                ref = states[nx.dijkstra_path(g, ns, nt, weight="cost")]
            except nx.NetworkXNoPath:
                ref = np.zeros((0, 0))
            if (ours.shape[0] == 0) != (ref.shape[0] == 0):
                raise SystemExit("reachability differs from networkx")
            if ours.shape[0]:
                found += 1
                if not np.isclose(path_cost(ours), path_cost(ref), rtol=1e-9):
                    raise SystemExit(
                        f"path cost differs from networkx: {path_cost(ours)!r} vs {path_cost(ref)!r}"
                    )

        def ours_run():
            for s, t in pairs:
                bq.dijkstra(roadmap, s, t)

        def nx_run():
            for s, t in nx_pairs:
                try:
                    nx.dijkstra_path(g, s, t, weight="cost")
                except nx.NetworkXNoPath:
                    pass

        src = [s for s, _ in nx_pairs]

        def scipy_run():
            for i in src:
                csgraph_dijkstra(mat, directed=True, indices=i, return_predecessors=True)

        t_ours = best_time(ours_run, args.repeat)
        # networkx is slow on the big roadmaps; repeat it only while that stays cheap
        t_nx = best_time(nx_run, 1)
        if t_nx * (args.repeat - 1) < 2.0:
            t_nx = min(t_nx, best_time(nx_run, args.repeat - 1))
        t_sp = best_time(scipy_run, args.repeat)
        npairs = len(pairs)
        rows.append(
            [
                str(roadmap.n_states),
                str(n_edges),
                "%d/%d" % (found, npairs),
                fmt_time(t_ours / npairs),
                fmt_time(t_nx / npairs),
                fmt_ratio(t_nx, t_ours),
                fmt_time(t_sp / npairs),
                fmt_ratio(t_sp, t_ours),
            ]
        )

    print("Time per start/goal query")
    table(["states", "edges", "found", "ours", "networkx", "ratio", "csgraph (all)", "ratio"], rows)


if __name__ == "__main__":
    main()
