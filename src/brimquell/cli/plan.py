"""The ``plan`` subcommand: plan a path through a world or map and draw it."""

from __future__ import annotations

import os
import secrets
import sys
import time

from . import options

# The built-in arena (shipped with the package, see world/data/README.md): a robot
# 0.40 m long and 0.22 m wide that drives from the arena's left side, between the
# pillars, to its top, turning round to face back the way it came.
ARENA = "tb3_world"
ARENA_FOOTPRINT = (0.40, 0.22)
ARENA_START = (-1.9, -0.55, 0.0)
ARENA_GOAL = (0.55, 1.6, 3.1)


def arena_map() -> str:
    """The file of the built-in arena map."""
    return os.path.join(
        os.path.dirname(os.path.dirname(__file__)), "world", "data", ARENA + ".yaml"
    )


def add_plan_command(subparsers) -> None:
    p = subparsers.add_parser(
        "plan",
        help="plan a path through a world and draw it",
        description="Plan a path for a point, a disc or a footprint (a polygon robot that "
        "turns) between two configurations, moving in straight lines or by a motion "
        "model (--motion: a differential drive, or a car), shorten it, print a summary "
        "and write a picture (and an animation with --animate).",
    )
    p.add_argument(
        "world",
        nargs="?",
        metavar="WORLD",
        help="world file (.geojson, .json or .wkt) or map (.yaml ROS map, .map grid "
        "benchmark, .pgm/.png image with --resolution), or 'tb3_world' for the built-in "
        "arena map (a %g x %g m rectangular robot by default); default: the built-in demo "
        "world" % ARENA_FOOTPRINT,
    )
    p.add_argument(
        "--start",
        nargs="+",
        type=float,
        metavar="V",
        help="start: X Y, or X Y THETA (heading in radians) for a footprint robot or "
        "with --motion (default for the demo world: 0.5 0.5, heading 0)",
    )
    p.add_argument(
        "--goal",
        nargs="+",
        type=float,
        metavar="V",
        help="goal: X Y, or X Y THETA for a footprint robot or with --motion (default for "
        "the demo world: 9.5 9.5, heading 0)",
    )
    options.add_robot(p)
    options.add_motion(p)
    p.add_argument(
        "--planner",
        choices=("prm", "rrt_connect", "exact"),
        default="prm",
        help="prm: a seeded roadmap of --states states (default); rrt_connect: a seeded "
        "bidirectional tree search; exact: the shortest path of a point",
    )
    options.add_states(p, "roadmap states for --planner prm (default: 2000)")
    options.add_k(p, "nearest states each new state tries to join (default: 10)")
    options.add_seed(p, None, "seed of the roadmap or tree (default: a fresh one, printed)")
    options.add_output(
        p,
        "where to write: a picture (default: plan.png), or the path itself as path.csv "
        "(a header, then x,y[,theta][,direction] per state) or path.json (frame_id and "
        "poses x, y, theta, as a ROS nav_msgs/Path)",
        default="plan.png",
    )
    p.add_argument(
        "--step",
        type=options.positive_number,
        default=None,
        metavar="S",
        help="with -o path.csv/.json: states at most S apart along the path (default: "
        "the path's own states; curves of a motion model or a disc's arcs are "
        "resampled to 200 steps)",
    )
    p.add_argument(
        "--animate", default=None, metavar="GIF", help="also write an animation of the robot"
    )
    p.add_argument(
        "--frames",
        type=options.positive_int,
        default=40,
        metavar="N",
        help="frames of the --animate animation (default: 40)",
    )
    p.add_argument("--no-shortcut", action="store_true", help="keep the path as found")
    p.add_argument(
        "--clearance",
        type=options.non_negative_float,
        default=None,
        metavar="C",
        help="keep at least C from the obstacles and the bounds, with every planner "
        "(default: none)",
    )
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
    p.add_argument(
        "--time-limit",
        type=options.positive_seconds,
        default=None,
        metavar="S",
        help="give up after S seconds of roadmap build and search (default: no limit)",
    )
    options.add_progress(
        p, "progress bar (auto: for builds of 50,000 states or more on a terminal)"
    )
    p.set_defaults(func=run_plan)


_Refused = options.Refused


def _robot(bq, args, arena: bool):
    """The robot the options describe (None: a point; the arena's own by default)."""
    robot = options.robot(bq, args)
    if robot is None and arena:
        return bq.Footprint.rectangle(*ARENA_FOOTPRINT)
    return robot


def _ends(args, robot, motion, default_start, default_goal):
    """Start and goal as the robot needs them: poses (3 values) for a footprint or
    with a motion model, else 2. A default without a heading faces along x."""
    footprint = isinstance(robot, _footprint_type())
    turns = footprint or motion is not None
    out = []
    for name, given, default in (
        ("start", args.start, default_start),
        ("goal", args.goal, default_goal),
    ):
        value = list(given) if given is not None else list(default)
        if given is None and not turns:
            value = value[:2]
        elif given is None and len(value) == 2:
            value.append(0.0)
        if turns and len(value) != 3:
            why = "for a footprint robot" if footprint else f"with --motion {args.motion}"
            raise _Refused(f"--{name} needs X Y THETA (heading in radians) {why}")
        if not turns and len(value) != 2:
            raise _Refused(
                f"--{name} takes X Y; a heading THETA is given only with --footprint, "
                "--footprint-file or --motion"
            )
        out.append(tuple(value))
    return out


def _footprint_type():
    from ..robots import Footprint

    return Footprint


def run_plan(args) -> int:
    import brimquell as bq
    from brimquell.world import example

    options.check_output(args.output)
    if args.animate is not None:
        options.check_output(args.animate)
    arena = args.world == ARENA and not os.path.exists(ARENA)
    try:
        robot = _robot(bq, args, arena)
        motion = options.motion(bq, args)
        if args.planner == "exact" and robot is not None:
            raise _Refused("--planner exact plans for a point; drop --radius/--footprint")
        if args.planner == "exact" and motion is not None:
            raise _Refused("--planner exact plans for a point moving straight; drop --motion")
        if args.world is None:
            world = bq.World.example()
            start, goal = _ends(args, robot, motion, example.START, example.GOAL)
            source = "built-in demo world"
        elif arena:
            world = bq.World.from_map(arena_map(), unknown=args.unknown)
            start, goal = _ends(args, robot, motion, ARENA_START, ARENA_GOAL)
            source = "built-in arena map tb3_world"
        else:
            if args.start is None or args.goal is None:
                raise _Refused("--start and --goal are required with a WORLD file")
            start, goal = _ends(args, robot, motion, None, None)
            world = _read_world(bq, args)
            source = args.world
    except _Refused as e:
        print(f"brimquell plan: {e}", file=sys.stderr)
        return 2
    seed = args.seed if args.seed is not None else secrets.randbits(63)
    progress = options.progress(args, args.states >= 50000 and sys.stderr.isatty())
    body = {} if robot is None else {"robot": robot}
    if motion is not None:
        body["motion"] = motion
    keep = {} if not args.clearance else {"clearance": args.clearance}

    print("world:   %s, %d obstacles, bounds %s" % (source, len(world.obstacles), world.bounds))
    if robot is not None:
        print(f"robot:   {robot!r}")
    if motion is not None:
        print(f"motion:  {motion!r}")
    if keep:
        print(f"keeping: clearance {args.clearance!r}")
    roadmap = None
    started = time.monotonic()
    if args.planner == "prm":
        t0 = time.perf_counter()
        limit = {} if args.time_limit is None else {"time_limit": args.time_limit}
        roadmap = bq.build_roadmap(
            world, args.states, args.k, seed, progress=progress, **body, **keep, **limit
        )
        t_build = time.perf_counter() - t0
        n_edges = len(bq.edges(roadmap).costs)
        print(
            "roadmap: %d states, %d edges, k=%d, seed=%d (%.2f s)"
            % (roadmap.n_states, n_edges, args.k, seed, t_build)
        )
    t0 = time.perf_counter()
    if args.time_limit is not None:
        # What the build left of the limit (a sliver when nothing is: plan then says
        # that time ran out).
        body["time_limit"] = max(args.time_limit - (time.monotonic() - started), 1e-9)
    try:
        if args.planner == "prm":
            path = bq.plan(world, start, goal, roadmap, **body, **keep)
        elif args.planner == "rrt_connect":
            path = bq.plan(world, start, goal, planner="rrt_connect", seed=seed, **body, **keep)
        else:
            exact = {} if args.time_limit is None else {"time_limit": body["time_limit"]}
            path = bq.plan(world, start, goal, planner="exact", **keep, **exact)
    except ValueError as e:
        if not keep or "clearance" not in str(e):
            raise
        print(f"brimquell plan: {e}", file=sys.stderr)
        return 2
    if robot is not None and path.robot is None:
        path = bq.Path(path.states, robot=robot)
    found = path
    if not args.no_shortcut and args.planner != "exact":
        path = path.shortcut(world, args.clearance)
    t_plan = time.perf_counter() - t0
    print(
        "path:    %d states, length %.4f (%s path: %d states, length %.4f) (%.3f s)"
        % (
            len(path),
            path.length,
            "roadmap" if roadmap is not None else args.planner,
            len(found),
            found.length,
            t_plan,
        )
    )

    if _writes_path(args.output):
        _write_path(path, args)
        if args.animate is not None:
            from brimquell.plot import animate

            animate(world, path, args.animate, robot=robot, frames=args.frames)
            print(f"animation: {args.animate}")
        return 0

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from brimquell.plot import animate, draw

    ax = draw(world, roadmap, path, robot=robot)
    if arena:
        _zoom_to_known(ax, world)
    what = "%d states, k=%d" % (roadmap.n_states, args.k) if roadmap is not None else args.planner
    ax.set_title("%s, seed=%d: path length %.3f" % (what, seed, path.length), fontsize=9)
    ax.figure.savefig(args.output, dpi=120, bbox_inches="tight")
    plt.close(ax.figure)
    print(f"picture: {args.output}")
    if args.animate is not None:
        animate(world, path, args.animate, robot=robot, frames=args.frames)
        print(f"animation: {args.animate}")
    return 0


def _writes_path(output: str) -> bool:
    return output.lower().endswith((".csv", ".json"))


def _write_path(path, args) -> None:
    """Writes the path as CSV or JSON (by -o's suffix), resampled by --step (or, for
    curves, to 200 steps)."""
    step = args.step
    curved = path.motion.kind != "holonomic" or path.arcs is not None
    if step is None and curved and path.length > 0:
        step = path.length / 200
    if step is not None:
        path = path.resample(step)
    if args.output.lower().endswith(".csv"):
        path.to_csv(args.output)
    else:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(path.to_json())
    print(f"path: {args.output} ({len(path)} states)")


def _zoom_to_known(ax, world) -> None:
    """Limit the axes to the map's known (free or occupied) cells, with a margin."""
    import numpy as np

    from ..world import maps

    raster = world._raster
    rows, cols = np.nonzero(raster.cells != maps.UNKNOWN)
    if len(rows) == 0:
        return
    res = raster.resolution
    x0, y0, _, y1 = raster.bounds
    pad = 10 * res
    ax.set_xlim(x0 + cols.min() * res - pad, x0 + (cols.max() + 1) * res + pad)
    ax.set_ylim(y1 - (rows.max() + 1) * res - pad, y1 - rows.min() * res + pad)


_MAP_SUFFIXES = (".yaml", ".yml", ".map", ".pgm", ".pnm", ".png")


def _read_world(bq, args):
    if args.world.lower().endswith(_MAP_SUFFIXES):
        return bq.World.from_map(args.world, unknown=args.unknown, resolution=args.resolution)
    return bq.World.from_file(args.world)
