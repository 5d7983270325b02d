"""The ``batch``, ``problems`` and ``bench`` subcommands of the command line."""

from __future__ import annotations

import sys


def _cli():
    from . import cli

    return cli


def _add_random_world_arguments(p) -> None:
    """The options that describe the random worlds of 'problems' and 'bench'."""
    cli = _cli()
    p.add_argument(
        "--worlds",
        type=cli._positive_int,
        default=4,
        metavar="W",
        help="number of random worlds (default: 4)",
    )
    p.add_argument(
        "--obstacles",
        type=cli._positive_int,
        default=12,
        metavar="M",
        help="obstacles per world (default: 12)",
    )
    p.add_argument("--size", type=float, default=1.5, help="obstacle size (default: 1.5)")


def add_problems_command(subparsers) -> None:
    cli = _cli()
    p = subparsers.add_parser(
        "problems",
        help="write a file of random problems on random worlds",
        description="Draw random worlds and random free start/goal pairs on them and "
        "write them as a JSON Lines problem file for 'brimquell batch'.",
    )
    p.add_argument("-o", "--output", required=True, metavar="FILE", help="problem file to write")
    p.add_argument(
        "-n",
        "--problems",
        type=cli._positive_int,
        default=1000,
        metavar="N",
        help="number of problems (default: 1000)",
    )
    _add_random_world_arguments(p)
    p.add_argument(
        "--states",
        type=cli._positive_int,
        default=2000,
        metavar="N",
        help="roadmap states of each problem (default: 2000)",
    )
    p.add_argument(
        "--k",
        type=cli._positive_int,
        default=10,
        metavar="K",
        help="roadmap k of each problem (default: 10)",
    )
    p.add_argument("--shortcut", action="store_true", help="smooth each path by line of sight")
    p.add_argument("--seed", type=cli._seed, default=0, metavar="S", help="seed (default: 0)")
    p.set_defaults(func=run_problems)


def run_problems(args) -> int:
    from .batch import random_problems, random_world, write_problems

    worlds = [
        random_world(args.obstacles, args.size, seed=args.seed * 1000003 + i)
        for i in range(args.worlds)
    ]
    problems = random_problems(
        worlds, args.problems, args.seed, n_states=args.states, k=args.k, shortcut=args.shortcut
    )
    n = write_problems(args.output, problems)
    print("wrote %d problems on %d worlds to %s" % (n, len(worlds), args.output))
    return 0


def add_batch_command(subparsers) -> None:
    cli = _cli()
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
    p.add_argument(
        "--workers",
        type=cli._positive_int,
        default=None,
        metavar="N",
        help="worker processes (default: all cores; 1 runs in this process)",
    )
    p.add_argument(
        "--scheduler",
        default=None,
        metavar="ADDRESS",
        help="Dask scheduler address, e.g. tcp://10.0.0.5:8786",
    )
    p.add_argument(
        "--seed",
        type=cli._seed,
        default=None,
        metavar="S",
        help="base seed (default: the resumed run's, else a fresh one, printed)",
    )
    p.add_argument(
        "--flush-every",
        type=cli._positive_int,
        default=1000,
        metavar="N",
        help="write a part every N results (and every 10 s; default: 1000)",
    )
    p.add_argument(
        "--no-share",
        action="store_true",
        help="build a roadmap per problem instead of one per world",
    )
    p.add_argument(
        "--progress",
        choices=("auto", "on", "off"),
        default="auto",
        help="progress bar (auto: on a terminal)",
    )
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

    from .batch import read_problems
    from .store import plan_to_file

    if args.workers is not None and args.scheduler is not None:
        print("brimquell batch: give --workers or --scheduler, not both", file=sys.stderr)
        return 2
    progress = {"on": True, "off": False}.get(args.progress, sys.stderr.isatty())
    problems = read_problems(args.problems)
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


def _int_list(text):
    return [int(v) for v in text.split(",") if v.strip()]


def add_bench_command(subparsers) -> None:
    cli = _cli()
    p = subparsers.add_parser(
        "bench",
        help="sweep roadmap settings over random worlds: table and plot",
        description="Run a grid of roadmap settings (states x k x shortcut, and batch "
        "sizes) on the same random problems over random worlds; print success rate, "
        "path length, build and query time per setting and draw them.",
    )
    p.add_argument(
        "--states",
        type=_int_list,
        default=[250, 500, 1000, 2000],
        metavar="N,N,...",
        help="roadmap sizes (default: 250,500,1000,2000)",
    )
    p.add_argument(
        "--k", type=_int_list, default=[5, 10], metavar="K,K,...", help="k values (default: 5,10)"
    )
    p.add_argument(
        "--batch",
        type=_int_list,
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
    _add_random_world_arguments(p)
    p.add_argument(
        "--problems",
        type=cli._positive_int,
        default=100,
        metavar="P",
        help="problems in all (default: 100)",
    )
    p.add_argument("--seed", type=cli._seed, default=0, metavar="S", help="seed (default: 0)")
    p.add_argument(
        "--workers",
        type=cli._positive_int,
        default=None,
        metavar="N",
        help="worker processes (default: all cores)",
    )
    p.add_argument("--scheduler", default=None, metavar="ADDRESS", help="Dask scheduler address")
    p.add_argument(
        "-o",
        "--output",
        default="sweep.png",
        metavar="FILE",
        help="plot to write (default: sweep.png)",
    )
    p.add_argument(
        "--optimality",
        action="store_true",
        help="also report length / optimal length per setting (median, 90th percentile)",
    )
    p.set_defaults(func=run_bench)


def run_bench(args) -> int:
    from .batch import random_world
    from .sweep import sweep

    if args.workers is not None and args.scheduler is not None:
        print("brimquell bench: give --workers or --scheduler, not both", file=sys.stderr)
        return 2
    _cli()._check_output(args.output)
    grid = {"n_states": args.states, "k": args.k}
    if args.batch:
        grid["batch_size"] = args.batch
    grid["shortcut"] = {"both": [False, True], "on": [True], "off": [False]}[args.shortcut]
    worlds = [
        random_world(args.obstacles, args.size, seed=args.seed * 1000003 + i)
        for i in range(args.worlds)
    ]
    report = sweep(
        worlds,
        args.problems,
        grid,
        seed=args.seed,
        workers=args.workers,
        scheduler=args.scheduler,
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
