"""The ``problems``, ``batch`` and ``bench`` subcommands of the command line."""

from __future__ import annotations

import sys
from collections.abc import Iterable

from . import options


def add_problems_command(subparsers) -> None:
    p = subparsers.add_parser(
        "problems",
        help="write a file of random problems on random worlds",
        description="Draw random worlds and random free start/goal pairs on them and "
        "write them as a JSON Lines problem file for 'brimquell batch'.",
    )
    options.add_output(p, "problem file to write")
    p.add_argument(
        "-n",
        "--problems",
        type=options.positive_int,
        default=1000,
        metavar="N",
        help="number of problems (default: 1000)",
    )
    options.add_random_worlds(p)
    options.add_states(p, "roadmap states of each problem (default: 2000)")
    options.add_k(p, "roadmap k of each problem (default: 10)")
    p.add_argument("--shortcut", action="store_true", help="smooth each path by line of sight")
    options.add_robot(p)
    options.add_motion(p)
    options.add_seed(p, 0, "seed (default: 0)")
    p.set_defaults(func=run_problems)


def run_problems(args) -> int:
    import brimquell as bq

    from ..batch import random_problems, write_problems

    try:
        motion = options.motion(bq, args)
    except options.Refused as e:
        print(f"brimquell {args.command}: {e}", file=sys.stderr)
        return 2
    robot = options.robot(bq, args)
    worlds = options.random_worlds(args)
    body = {} if robot is None else {"robot": robot}
    if motion is not None:
        body["motion"] = motion
    problems = random_problems(
        worlds,
        args.problems,
        args.seed,
        n_states=args.states,
        k=args.k,
        shortcut=args.shortcut,
        **body,
    )
    n = write_problems(args.output, problems)
    print("wrote %d problems on %d worlds to %s" % (n, len(worlds), args.output))
    return 0


def add_batch_command(subparsers) -> None:
    p = subparsers.add_parser(
        "batch",
        help="plan many problems in parallel, streaming results to a file",
        description="Plan every problem of a JSON Lines problem file on a process pool or "
        "a Dask cluster and stream the results to a Parquet (name ending in .parquet) or "
        ".npz result folder. Run it again to resume a stopped run: problems already "
        "stored are skipped.",
    )
    p.add_argument("problems", metavar="PROBLEMS", help="JSON Lines problem file")
    p.add_argument(
        "--out", required=True, metavar="OUT", help="result folder, e.g. results.parquet"
    )
    options.add_workers(p, "worker processes (default: all cores; 1 runs in this process)")
    options.add_scheduler(p, "Dask scheduler address, e.g. tcp://10.0.0.5:8786")
    options.add_seed(p, None, "base seed (default: the resumed run's, else a fresh one, printed)")
    p.add_argument(
        "--flush-every",
        type=options.positive_int,
        default=1000,
        metavar="N",
        help="write a part every N results (and every 10 s; default: 1000)",
    )
    p.add_argument(
        "--no-share",
        action="store_true",
        help="build a roadmap per problem instead of one per world",
    )
    options.add_progress(p, "progress bar (auto: on a terminal)")
    p.set_defaults(func=run_batch)


def _count_lines(path) -> int:
    """The number of problem records (for the progress bar). A line that is not a
    record is counted too: reading the problems reports it by its number."""
    import json

    n = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            try:
                rec = json.loads(line)
            except ValueError:
                rec = None
            if not isinstance(rec, dict) or rec.get("type", "problem") != "world":
                n += 1
    return n


class _Sized:
    """An iterable with a known length (for the progress bar), read lazily."""

    def __init__(self, it, n):
        self._it, self._n = it, n

    def __iter__(self):
        return iter(self._it)

    def __len__(self):
        return self._n


def run_batch(args) -> int:
    import time

    from ..batch import read_problems
    from ..storage import plan_to_file

    if not options.workers_or_scheduler(args):
        return 2
    progress = options.progress(args, sys.stderr.isatty())
    problems: Iterable = read_problems(args.problems)
    if progress:
        problems = _Sized(problems, _count_lines(args.problems))
    t0 = time.perf_counter()
    try:
        counts = plan_to_file(
            problems,
            args.out,
            seed=args.seed,
            workers=args.workers,
            scheduler=args.scheduler,
            timeout=args.timeout,
            share_roadmaps=not args.no_share,
            flush_every=args.flush_every,
            progress=progress,
        )
    except KeyboardInterrupt:
        print(
            f"brimquell batch: stopped; the results so far are in {args.out}, run the same "
            "command again to resume",
            file=sys.stderr,
        )
        return 130
    seconds = time.perf_counter() - t0
    where = (
        f"Dask scheduler {args.scheduler}"
        if args.scheduler
        else "%s worker process(es)" % (args.workers or "all")
    )
    print("seed:     %d" % counts["seed"])
    print(
        "problems: %d computed on %s in %.2f s (%d already stored)"
        % (counts["computed"], where, seconds, counts["stored"])
    )
    print(
        "results:  %d ok, %d no path, %d errors -> %s"
        % (counts["ok"], counts["no_path"], counts["error"], args.out)
    )
    return 0


def add_bench_command(subparsers) -> None:
    p = subparsers.add_parser(
        "bench",
        help="sweep roadmap settings over random worlds: table and plot",
        description="Run a grid of roadmap settings (states x k x shortcut, and batch "
        "sizes and motion models) on the same random problems over random worlds; print "
        "success rate, path length, build and query time per setting and draw them.",
    )
    p.add_argument(
        "--states",
        type=options.int_list,
        default=[250, 500, 1000, 2000],
        metavar="N,N,...",
        help="roadmap sizes (default: 250,500,1000,2000)",
    )
    p.add_argument(
        "--k",
        type=options.int_list,
        default=[5, 10],
        metavar="K,K,...",
        help="k values (default: 5,10)",
    )
    p.add_argument(
        "--batch",
        type=options.int_list,
        default=None,
        metavar="B,B,...",
        help="build batch sizes (default: the builder's)",
    )
    p.add_argument(
        "--shortcut",
        choices=("both", "on", "off"),
        default="both",
        help="line-of-sight smoothing (default: both)",
    )
    options.add_random_worlds(p)
    p.add_argument(
        "--problems",
        type=options.positive_int,
        default=100,
        metavar="P",
        help="problems in all (default: 100)",
    )
    options.add_seed(p, 0, "seed (default: 0)")
    options.add_workers(p, "worker processes (default: all cores)")
    options.add_scheduler(p, "Dask scheduler address")
    options.add_output(p, "plot to write (default: sweep.png)", default="sweep.png")
    options.add_motion(p, many=True)
    p.add_argument(
        "--optimality",
        action="store_true",
        help="also report length / optimal length per setting (median, 90th percentile)",
    )
    p.set_defaults(func=run_bench)


def run_bench(args) -> int:
    import brimquell as bq

    from ..batch.sweep import sweep

    if not options.workers_or_scheduler(args):
        return 2
    try:
        motions = options.motions(bq, args)
    except options.Refused as e:
        print(f"brimquell {args.command}: {e}", file=sys.stderr)
        return 2
    options.check_output(args.output)
    grid = {"n_states": args.states, "k": args.k}
    if args.batch:
        grid["batch_size"] = args.batch
    grid["shortcut"] = {"both": [False, True], "on": [True], "off": [False]}[args.shortcut]
    if args.motion is not None:
        grid["motion"] = motions
    worlds = options.random_worlds(args)
    report = sweep(
        worlds,
        args.problems,
        grid,
        seed=args.seed,
        workers=args.workers,
        scheduler=args.scheduler,
        timeout=args.timeout,
        min_distance=5.0,
        progress=sys.stderr.isatty(),
        optimality=args.optimality,
    )
    print(
        "%d problems on %d random worlds (%d obstacles of size %g), seed %d"
        % (args.problems, args.worlds, args.obstacles, args.size, args.seed)
    )
    print(report.table())
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = report.plot(args.output)
    plt.close(fig)
    print(f"picture: {args.output}")
    return 0
