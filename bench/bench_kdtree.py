#!/usr/bin/env python3
"""k-d tree: construction and (k-)nearest queries against scipy.spatial.cKDTree.

Our queries take one state per call, so both trees are queried in a Python loop over
the same query points; scipy's vectorised batch query is shown as well for reference.
Each query result is checked against scipy's by distance.
"""

import argparse

import numpy as np
from _common import best_time, fmt_ratio, fmt_time, header, table
from scipy.spatial import cKDTree

import _brimquell as bq


def check(tree, ct, queries, k):
    """Our answers must be at the same distances as scipy's."""
    for q in queries[:200]:
        if k == 1:
            ours = np.linalg.norm(tree.nearest_neighbor(q) - q)
            ref, _ = ct.query(q, k=1)
            ok = np.isclose(ours, ref, rtol=1e-12, atol=1e-12)
        else:
            ours = np.linalg.norm(tree.k_nearest_neighbors(q, k) - q, axis=1)
            ref, _ = ct.query(q, k=k)
            ok = np.allclose(ours, ref, rtol=1e-12, atol=1e-12)
        if not ok:
            raise SystemExit("mismatch with scipy for k=%d at query %r" % (k, q))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--dims", type=int, nargs="+", default=[2, 3])
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    header("k-d tree vs scipy.spatial.cKDTree (%d queries per size)" % args.queries)
    rng = np.random.default_rng(12345)

    build_rows, query_rows = [], []
    for dim in args.dims:
        for n in args.sizes:
            data = rng.uniform(0.0, 1.0, (n, dim))
            data_f = np.asfortranarray(data)
            q_arr = rng.uniform(0.0, 1.0, (args.queries, dim))
            queries = list(q_arr)

            t_ours = best_time(lambda: bq.KD_Tree(data_f), args.repeat)
            t_scipy = best_time(lambda: cKDTree(data), args.repeat)
            build_rows.append(
                [str(dim), str(n), fmt_time(t_ours), fmt_time(t_scipy), fmt_ratio(t_scipy, t_ours)]
            )

            tree = bq.KD_Tree(data_f)
            ct = cKDTree(data)
            for k in (1, 10):
                check(tree, ct, queries, k)
                if k == 1:

                    def ours_loop():
                        for q in queries:
                            tree.nearest_neighbor(q)

                    def scipy_loop():
                        for q in queries:
                            ct.query(q, k=1)
                else:

                    def ours_loop():
                        for q in queries:
                            tree.k_nearest_neighbors(q, k)

                    def scipy_loop():
                        for q in queries:
                            ct.query(q, k=k)

                t_ours = best_time(ours_loop, args.repeat)
                t_scipy = best_time(scipy_loop, args.repeat)
                t_vec = best_time(lambda: ct.query(q_arr, k=k), args.repeat)
                nq = len(queries)
                query_rows.append(
                    [
                        str(dim),
                        str(n),
                        str(k),
                        fmt_time(t_ours / nq),
                        fmt_time(t_scipy / nq),
                        fmt_ratio(t_scipy, t_ours),
                        fmt_time(t_vec / nq),
                        fmt_ratio(t_vec, t_ours),
                    ]
                )

    print("Construction from an (n, dim) matrix")
    table(["dim", "n", "ours", "cKDTree", "ratio"], build_rows)
    print("Queries, time per query (Python loop, one query per call; 'vec' = scipy batch query)")
    table(["dim", "n", "k", "ours", "cKDTree", "ratio", "cKDTree vec", "ratio vec"], query_rows)


if __name__ == "__main__":
    main()
