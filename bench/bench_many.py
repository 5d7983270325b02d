"""Throughput of plan_many: serial against a pool of 2 worker processes, loading a shared
roadmap from its saved bytes against building it, and the overhead of the Dask path.

Every configuration runs the same problems with the same seed; the script checks that
the results agree before it reports a time. Speed-ups are wall times of whole runs,
including starting the pool (forked by the fork server that the process's first pool
starts: that first start is reported on its own), serial and pool runs taken in turns;
the Dask cluster is started once, outside the timing.
Ends with one table of the figures that have targets (ratios measured in this run).
"""

import argparse
import concurrent.futures as cf
import io
import multiprocessing
import os
import resource
import time

from _common import fmt_ratio, header, table

import brimquell as bq
from brimquell.batch import worker as batch_worker
from brimquell.roadmap import files

HERE = os.path.dirname(os.path.abspath(__file__))


def _spin(n: int) -> float:
    t = time.perf_counter()
    s = 0
    for i in range(n):
        s += i * i
    return time.perf_counter() - t


def capacity(n: int = 10_000_000) -> float:
    """What this machine gives two processes at once: the time of one pure-CPU loop
    alone against the slower of two run side by side (2.0 on two free cores; less when
    the cores are shared with other work or are siblings of one)."""
    alone = _spin(n)
    ctx = multiprocessing.get_context("spawn")
    with cf.ProcessPoolExecutor(2, mp_context=ctx) as pool:
        list(pool.map(_spin, [1000, 1000]))  # started
        both = list(pool.map(_spin, [n, n]))
    return 2 * alone / max(both)


def cpu_seconds() -> float:
    """CPU seconds the machine has spent so far (all its processes: a pool's workers
    are children of the fork server, not of this process, so this process's own
    accounts miss them; run the script on an otherwise idle machine). Without
    /proc/stat: this process and its ended children."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
        busy = sum(int(x) for x in fields[1:4] + fields[6:8])  # user nice system irq softirq
        return busy / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        me, kids = (
            resource.getrusage(who) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)
        )
        return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def steal_seconds() -> float:
    """CPU seconds this virtual machine wanted but the host gave to others (0 where
    the kernel does not report it)."""
    try:
        with open("/proc/stat") as f:
            return int(f.readline().split()[8]) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return 0.0


def run(problems, executor=None, **kw):
    t0 = time.perf_counter()
    results = list(bq.plan_many(problems, executor, seed=1, **kw))
    return time.perf_counter() - t0, sorted(r.outcome() for r in results)


def best(repeat, problems, executor=None, cpu=None, **kw):
    """Best wall time of ``repeat`` runs and the outcome; ``cpu`` (a list) receives the
    CPU seconds of the best run (with its own pool's, once that pool has ended)."""
    times, outcome = [], None
    for _ in range(repeat):
        batch_worker._cache.clear()  # a serial run builds its shared roadmaps each time
        c0, s0 = cpu_seconds(), steal_seconds()
        t, outcome = run(problems, executor, **kw)
        if cpu is not None and (not times or t < min(times)):
            cpu[:] = [cpu_seconds() - c0, steal_seconds() - s0]
        times.append(t)
    return min(times), outcome


def _half(problems, kw, barrier, times):
    batch_worker._cache.clear()
    barrier.wait()
    t0 = time.perf_counter()
    list(bq.plan_many(problems, seed=1, workers=1, **kw))
    times.put(time.perf_counter() - t0)


def halves(problems, **kw) -> float:
    """Wall seconds of the problems split in two halves (every other problem) that two
    processes, started and holding their halves beforehand, run serially side by side:
    what this machine gives two processes on this very work, with no pool at all."""
    ctx = multiprocessing.get_context("spawn")
    barrier, times = ctx.Barrier(3), ctx.Queue()
    procs = [
        ctx.Process(target=_half, args=(problems[part::2], kw, barrier, times)) for part in (0, 1)
    ]
    for p in procs:
        p.start()
    barrier.wait()
    t0 = time.perf_counter()
    for _ in procs:
        times.get()
    wall = time.perf_counter() - t0
    for p in procs:
        p.join()
    return wall


def serial_and_pool(repeat, problems, **kw):
    """Best wall times of serial runs and of runs on a pool of 2 started inside the
    timing, taken in turns (serial, pool, serial, ...) so that a change in what else
    the machine runs falls on both; their CPU seconds (each of its best run) and the
    outcome, checked equal."""
    times = {1: [], 2: [], "halves": []}
    cpu = {1: [], 2: []}
    outcome = {}
    for _ in range(repeat):
        for workers in (1, 2):
            c = []
            t, outcome[workers] = best(1, problems, workers=workers, cpu=c, **kw)
            if not times[workers] or t < min(times[workers]):
                cpu[workers] = c
            times[workers].append(t)
        times["halves"].append(halves(problems, **kw))
    assert outcome[1] == outcome[2], "results differ between serial and the pool"
    return min(times[1]), min(times[2]), cpu[1], cpu[2], min(times["halves"])


def pool_start(problems) -> tuple:
    """Seconds of a whole run of two tiny problems on a pool of 2: the first pool of
    this process (which starts the fork server) and a later one."""
    out = []
    for _ in range(2):
        t0 = time.perf_counter()
        list(bq.plan_many(problems[:2], seed=1, workers=2))
        out.append(time.perf_counter() - t0)
    return tuple(out)


def load_against_build(world, n_states, repeat):
    """Best seconds to build a roadmap and to load it from its saved bytes."""
    roadmap = bq.build_roadmap(world, n_states, 10, seed=4)
    data = io.BytesIO()
    files.save(roadmap, data)
    blob = data.getvalue()
    tb = tl = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        bq.build_roadmap(world, n_states, 10, seed=4)
        tb = min(tb, time.perf_counter() - t0)
        t0 = time.perf_counter()
        files.load(io.BytesIO(blob))
        tl = min(tl, time.perf_counter() - t0)
    return tb, tl, len(blob)


def load() -> str:
    """The load average and, where the kernel reports it, the share of time some task
    waited for a core (``/proc/pressure/cpu``: other containers' work shows there)."""
    text = "load average %.2f %.2f %.2f" % os.getloadavg()
    try:
        with open("/proc/pressure/cpu") as f:
            some = f.readline().split()
        text += ", cpu pressure (some) " + " ".join(some[1:4])
    except (OSError, IndexError):
        pass
    return text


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
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-dask", action="store_true")
    args = ap.parse_args()
    header("plan_many: serial vs 2 worker processes, roadmap bytes, Dask's overhead")
    print("before:", load())
    cap_before = capacity()
    print(f"two processes at once get {cap_before:.2f}x the work of one (pure CPU loop)")
    summary = []  # work, figure, target, met

    worlds = [bq.random_world(15, 1.5, seed=i) for i in range(args.worlds)]
    depot = bq.World.from_map(os.path.join(HERE, "..", "tests", "data", "maps", "depot.yaml"))
    rect = bq.Footprint.rectangle(0.125, 0.09)
    workloads = {
        # every problem builds its own roadmap: independent, evenly sized tasks
        "own roadmap": (
            bq.random_problems(
                worlds, args.problems, seed=2, n_states=args.states, k=10, shortcut=True
            ),
            {"share_roadmaps": False},
        ),
        # problems of a world share one roadmap, built once per run and sent as bytes
        "shared roadmaps": (
            bq.random_problems(
                worlds, args.problems * 10, seed=2, n_states=args.states, k=10, shortcut=True
            ),
            {},
        ),
        # a rectangular robot (0.125 x 0.09 m, 2.5 x 1.8 cells) on the depot map: free
        # poses, SE(2) roadmaps of a tenth as many states, shared or each its own
        "robot on depot, shared": (
            bq.random_problems(
                depot,
                args.problems * 10,
                seed=2,
                robot=rect,
                n_states=args.states // 10,
                k=10,
                shortcut=True,
            ),
            {},
        ),
        "robot on depot, own": (
            bq.random_problems(
                depot,
                args.problems // 4,
                seed=2,
                robot=rect,
                n_states=args.states // 2,
                k=10,
                shortcut=True,
            ),
            {"share_roadmaps": False},
        ),
    }
    rows, serial = [], {}  # serial: the serial time of each workload
    tiny = bq.random_problems(worlds[:1], 2, seed=3, n_states=50, k=5)
    first, later = pool_start(tiny)
    print(
        f"A run of 2 tiny problems on a pool of 2, start and end included: first pool of\n"
        f"this process {1e3 * first:.0f} ms (starts the fork server), later pools "
        f"{1e3 * later:.0f} ms\n"
    )
    for name, (problems, kw) in workloads.items():
        t1, t2, c1, c2, th = serial_and_pool(args.repeat, problems, **kw)
        serial[name] = t1
        n = len(problems)
        rows.append(
            [
                name,
                str(n),
                "%.0f" % (n / t1),
                "%.0f" % (n / t2),
                fmt_ratio(t1, t2),
                fmt_ratio(t1, th),
                "%.2f s" % c1[0],
                "%.2f s" % c2[0],
                "%.2f" % (c2[0] / c1[0]),
                "%.2f / %.2f s" % (c1[1], c2[1]),
            ]
        )
        print(f"{name} measured; {load()}")
        summary.append(
            [
                f"{name}: {n} problems on {len({id(p.world) for p in problems})} "
                f"world(s), {problems[0].n_states} states, 2 workers against serial",
                f"{fmt_ratio(t1, t2)} (two halves: {fmt_ratio(t1, th)})",
                ">= 1.8x",
                "yes" if t1 / t2 >= 1.8 else "no",
            ]
        )
    print(
        "Throughput (problems per second), pool started inside the timing, and the CPU\n"
        "seconds the machine spent on each (the pool's: this process, the workers and\n"
        "their start; a CPU ratio near 1 means the pool wastes nothing and its speed-up\n"
        "is bounded by the cores that other work leaves free), and the CPU seconds the\n"
        "host gave to other machines while this one wanted them (steal). 'two halves' is\n"
        "the machine's own ceiling for the work: its two halves run serially, side by side,\n"
        "in two processes started beforehand (no pool, no start, no sending):"
    )
    table(
        [
            "workload",
            "problems",
            "serial",
            "2 workers",
            "speed-up",
            "two halves",
            "CPU serial",
            "CPU pool",
            "ratio",
            "stolen serial / pool",
        ],
        rows,
    )

    tb, tl, size = load_against_build(worlds[0], args.states, 5 * args.repeat)
    print(
        f"A {args.states}-state roadmap: build {1e3 * tb:.2f} ms, load from its saved bytes "
        f"({size / 1e6:.2f} MB) {1e3 * tl:.2f} ms\n"
    )
    summary.append(
        [f"load a {args.states}-state roadmap from bytes / build it", "%.2f" % (tl / tb), "", ""]
    )
    summary.append(
        [
            "a run of 2 tiny problems on a pool of 2: first / later pools of a process",
            "%.0f / %.0f ms" % (1e3 * first, 1e3 * later),
            "",
            "",
        ]
    )

    if not args.no_dask:
        summary += dask_overhead(args, worlds, workloads, serial)
    print("after:", load())
    cap_after = capacity()
    summary.append(
        [
            "this machine: two pure-CPU processes at once against one, before / after",
            f"{cap_before:.2f}x / {cap_after:.2f}x",
            "",
            "",
        ]
    )
    print("Summary:")
    table(["work", "figure", "target", "met"], summary)


def dask_overhead(args, worlds, workloads, serial):
    import distributed

    # Overhead per problem: tiny problems (a 50-state roadmap shared by all, so almost
    # no work), on a warm pool and a warm cluster of 2 processes.
    tiny = bq.random_problems(worlds[:1], 2000, seed=3, n_states=50, k=5)
    ctx = multiprocessing.get_context("spawn")
    rows, summary, per = [], [], {}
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
        for chunksize in (1, 16, 250, None):
            tp, ref = best(args.repeat, tiny, pool, chunksize=chunksize)
            td, got = best(args.repeat, tiny, dask, chunksize=chunksize)
            assert got == ref, "results differ between the pool and Dask"
            n = len(tiny)
            per[chunksize] = (tp / n, td / n)
            rows.append(
                [
                    "default" if chunksize is None else str(chunksize),
                    "%.0f us" % (1e6 * tp / n),
                    "%.0f us" % (1e6 * td / n),
                    "%.0f us" % (1e6 * (td - tp) / n),
                    fmt_ratio(td, tp),
                ]
            )
        # The real workloads on Dask against the pool (same cluster, warm)
        real = []
        for name, (problems, kw) in workloads.items():
            tp, ref = best(args.repeat, problems, pool, **kw)
            td, got = best(args.repeat, problems, dask, **kw)
            assert got == ref
            real.append((name, len(problems), tp, td))
    print("Time per problem on tiny problems (warm pool / warm cluster, 2 processes each):")
    table(["problems per task", "process pool", "Dask", "Dask extra", "Dask / pool"], rows)
    # Per-task overhead: what one more task costs (chunks of 1 against chunks of 16;
    # chunks of 250 are too few for 2 workers to share evenly).
    n = len(tiny)
    tasks = n - n / 16
    for i, name in enumerate(("process pool", "Dask")):
        print(
            "%s: about %.2f ms per task beyond the problems' work"
            % (name, 1e3 * (per[1][i] - per[16][i]) * n / tasks)
        )
    print()
    for name, count, tp, td in real:
        print(
            f"'{name}' workload: process pool {count / tp:.0f} problems/s, Dask "
            f"{count / td:.0f} problems/s (Dask / pool time {fmt_ratio(td, tp)})"
        )
        summary.append(
            [
                f"{name}: a warm pool of 2 workers against serial",
                fmt_ratio(serial[name], tp),
                "",
                "",
            ]
        )
    print()
    extra = per[None][1] - per[None][0]
    summary.append(
        [
            "Dask overhead per problem at the default chunk size (tiny problems, vs pool)",
            "%.3f ms" % (1e3 * extra),
            "<= 1 ms",
            "yes" if extra <= 1e-3 else "no",
        ]
    )
    return summary


if __name__ == "__main__":
    main()
