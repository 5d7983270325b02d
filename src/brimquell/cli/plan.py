"""The ``plan`` subcommand: plan a path through a world or map and draw it."""

from __future__ import annotations

import secrets
import sys
import time

from . import options


def add_plan_command(subparsers) -> None:
    p = subparsers.add_parser(
        "plan",
        help="plan a path through a world and draw it",
        description="Build a reproducible roadmap over a world, plan the shortest path "
        "between two points, shorten it by line of sight, print a summary and write a "
        "picture.",
    )
    p.add_argument(
        "world",
        nargs="?",
        metavar="WORLD",
        help="world file (.geojson, .json or .wkt) or map (.yaml ROS map, .map grid "
        "benchmark, .pgm/.png image with --resolution); default: the built-in demo world",
    )
    p.add_argument(
        "--start",
        nargs=2,
        type=float,
        metavar=("X", "Y"),
        help="start point (default for the demo world: 0.5 0.5)",
    )
    p.add_argument(
        "--goal",
        nargs=2,
        type=float,
        metavar=("X", "Y"),
        help="goal point (default for the demo world: 9.5 9.5)",
    )
    options.add_states(p, "roadmap states (default: 2000)")
    options.add_k(p, "nearest states each new state tries to join (default: 10)")
    options.add_seed(p, None, "seed of the roadmap (default: a fresh one, printed)")
    options.add_output(p, "picture to write (default: plan.png)", default="plan.png")
    p.add_argument("--no-shortcut", action="store_true", help="keep the roadmap path as found")
    p.add_argument(
        "--resolution",
        type=float,
        default=None,
        metavar="M",
        help="metres per cell of a map (required for a plain image; replaces a map file's)",
    )
    p.add_argument(
        "--unknown",
        choices=("occupied", "free"),
        default="occupied",
        help="how a map's unknown cells count (default: occupied)",
    )
    options.add_progress(
        p, "progress bar (auto: for builds of 50,000 states or more on a terminal)"
    )
    p.set_defaults(func=run_plan)


def run_plan(args) -> int:
    import brimquell as bq
    from brimquell.world import example

    options.check_output(args.output)
    if args.world is None:
        world = bq.World.example()
        start = args.start or example.START
        goal = args.goal or example.GOAL
        source = "built-in demo world"
    else:
        if args.start is None or args.goal is None:
            print(
                "brimquell plan: --start and --goal are required with a WORLD file", file=sys.stderr
            )
            return 2
        world = _read_world(bq, args)
        start, goal, source = args.start, args.goal, args.world
    seed = args.seed if args.seed is not None else secrets.randbits(63)
    progress = options.progress(args, args.states >= 50000 and sys.stderr.isatty())

    t0 = time.perf_counter()
    roadmap = bq.build_roadmap(world, args.states, args.k, seed, progress=progress)
    t_build = time.perf_counter() - t0
    n_edges = len(bq.edges(roadmap).costs)
    print("world:   %s, %d obstacles, bounds %s" % (source, len(world.obstacles), world.bounds))
    print(
        "roadmap: %d states, %d edges, k=%d, seed=%d (%.2f s)"
        % (roadmap.n_states, n_edges, args.k, seed, t_build)
    )
    t0 = time.perf_counter()
    path = bq.plan(world, start, goal, roadmap)
    found = path
    if not args.no_shortcut:
        path = path.shortcut(world)
    t_plan = time.perf_counter() - t0
    print(
        "path:    %d states, length %.4f (roadmap path: %d states, length %.4f) (%.3f s)"
        % (len(path), path.length, len(found), found.length, t_plan)
    )

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from brimquell.plot import draw

    ax = draw(world, roadmap, path)
    ax.set_title(
        "%d states, k=%d, seed=%d: path length %.3f"
        % (roadmap.n_states, args.k, seed, path.length),
        fontsize=9,
    )
    ax.figure.savefig(args.output, dpi=120, bbox_inches="tight")
    plt.close(ax.figure)
    print(f"picture: {args.output}")
    return 0


_MAP_SUFFIXES = (".yaml", ".yml", ".map", ".pgm", ".pnm", ".png")


def _read_world(bq, args):
    if args.world.lower().endswith(_MAP_SUFFIXES):
        return bq.World.from_map(args.world, unknown=args.unknown, resolution=args.resolution)
    return bq.World.from_file(args.world)
