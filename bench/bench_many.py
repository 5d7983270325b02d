"""Throughput of plan_many: serial against a pool of 2 worker processes, and the
per-problem overhead of the Dask path against the process pool.

Every configuration runs the same problems with the same seed; the script checks that
the results agree before it reports a time. Times are wall times of whole runs,
including starting the pool (the Dask cluster is started once, outside the timing).
"""

import argparse
import concurrent.futures as cf
import multiprocessing
import time

from _common import fmt_ratio, header, table

import brimquell as bq


def run(problems, executor=None, **kw):
    t0 = time.perf_counter()
    results = list(bq.plan_many(problems, executor, seed=1, **kw))
    return time.perf_counter() - t0, sorted(r.outcome() for r in results)


def best(repeat, problems, executor=None, **kw):
    times, outcome = [], None
    for _ in range(repeat):
        t, outcome = run(problems, executor, **kw)
        times.append(t)
    return min(times), outcome


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument(
        "--problems",
        type=int,
        default=400,
        help="problems with their own roadmap (10x as many share roadmaps)",
    )
    ap.add_argument("--states", type=int, default=2000, help="roadmap states")
    ap.add_argument("--worlds", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--no-dask", action="store_true")
    args = ap.parse_args()
    header("plan_many: serial vs 2 worker processes, and Dask's overhead per problem")

    worlds = [bq.random_world(15, 1.5, seed=i) for i in range(args.worlds)]
    workloads = {
        # every problem builds its own roadmap: independent, evenly sized tasks
        "own roadmap": (
            bq.random_problems(
                worlds, args.problems, seed=2, n_states=args.states, k=10, shortcut=True
            ),
            {"share_roadmaps": False},
        ),
        # problems of a world share one roadmap per worker (each worker builds it once)
        "shared roadmaps": (
            bq.random_problems(
                worlds, args.problems * 10, seed=2, n_states=args.states, k=10, shortcut=True
            ),
            {},
        ),
    }
    rows = []
    for name, (problems, kw) in workloads.items():
        t1, ref = best(args.repeat, problems, workers=1, **kw)
        t2, got = best(args.repeat, problems, workers=2, **kw)
        assert got == ref, "results differ between serial and the pool"
        n = len(problems)
        rows.append([name, str(n), "%.0f" % (n / t1), "%.0f" % (n / t2), fmt_ratio(t1, t2)])
    print("Throughput (problems per second), pool started inside the timing:")
    table(["workload", "problems", "serial", "2 workers", "speed-up"], rows)

    if args.no_dask:
        return
    import distributed

    # Overhead per problem: tiny problems (a 50-state roadmap shared by all, so almost
    # no work), sent one per task, on a warm pool and a warm cluster of 2 processes.
    tiny = bq.random_problems(worlds[:1], 2000, seed=3, n_states=50, k=5)
    ctx = multiprocessing.get_context("spawn")
    rows = []
    with (
        cf.ProcessPoolExecutor(2, mp_context=ctx) as pool,
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        dask = client.get_executor()
        run(tiny[:50], pool, chunksize=1)  # warm up both
        run(tiny[:50], dask, chunksize=1)
        per = {}
        for chunksize in (1, 16):
            tp, ref = best(args.repeat, tiny, pool, chunksize=chunksize)
            td, got = best(args.repeat, tiny, dask, chunksize=chunksize)
            assert got == ref, "results differ between the pool and Dask"
            n = len(tiny)
            per[chunksize] = (tp / n, td / n)
            rows.append(
                [
                    str(chunksize),
                    "%.0f us" % (1e6 * tp / n),
                    "%.0f us" % (1e6 * td / n),
                    "%.0f us" % (1e6 * (td - tp) / n),
                    fmt_ratio(td, tp),
                ]
            )
        # The real workload on Dask against the pool (same cluster, warm)
        problems, kw = workloads["own roadmap"]
        tp, ref = best(args.repeat, problems, pool, **kw)
        td, got = best(args.repeat, problems, dask, **kw)
        assert got == ref
    print("Time per problem on tiny problems (warm pool / warm cluster, 2 processes each):")
    table(["problems per task", "process pool", "Dask", "Dask extra", "Dask / pool"], rows)
    print(
        f"'own roadmap' workload: process pool {len(problems) / tp:.0f} problems/s, Dask {len(problems) / td:.0f} problems/s "
        f"(Dask / pool time {fmt_ratio(td, tp)})"
    )


if __name__ == "__main__":
    main()
