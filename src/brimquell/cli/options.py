"""The command line's shared options and argument types, each defined once."""

from __future__ import annotations

import argparse
import math
import os


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}")
    return value


def positive_number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text!r}")
    return value


positive_seconds = positive_number


def non_negative_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number >= 0, got {text!r}") from None
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a number >= 0, got {text!r}")
    return value


def seed(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a non-negative integer, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be a non-negative integer, got {text!r}")
    return value


def int_list(text):
    return [int(v) for v in text.split(",") if v.strip()]


# argparse names the type in its message for a bad value ("invalid _int_list value").
int_list.__name__ = "_int_list"


def check_output(path: str) -> None:
    """Refuse an output file that could not be written, before any work: OSError
    naming it when its folder is missing or not writable, or it is a folder."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise IsADirectoryError(f"{path}: is a folder, not a file to write")
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"{path}: cannot write here, no folder {folder}")
    if not os.access(folder, os.W_OK | os.X_OK) or (
        os.path.exists(path) and not os.access(path, os.W_OK)
    ):
        raise PermissionError(f"{path}: cannot write here, no permission")


# --- options shared by several subcommands ------------------------------------------------


def add_states(p, help: str) -> None:
    p.add_argument("--states", type=positive_int, default=2000, metavar="N", help=help)


def add_k(p, help: str) -> None:
    p.add_argument("--k", type=positive_int, default=10, metavar="K", help=help)


def add_seed(p, default, help: str) -> None:
    p.add_argument("--seed", type=seed, default=default, metavar="S", help=help)


def add_output(p, help: str, default=None) -> None:
    """``-o/--output FILE``; required when there is no default."""
    if default is None:
        p.add_argument("-o", "--output", required=True, metavar="FILE", help=help)
    else:
        p.add_argument("-o", "--output", default=default, metavar="FILE", help=help)


def add_workers(p, help: str) -> None:
    p.add_argument("--workers", type=positive_int, default=None, metavar="N", help=help)


def add_scheduler(p, help: str) -> None:
    """``--scheduler ADDRESS`` and the ``--timeout SECONDS`` its connection may take."""
    p.add_argument("--scheduler", default=None, metavar="ADDRESS", help=help)
    p.add_argument(
        "--timeout",
        type=positive_seconds,
        default=30.0,
        metavar="SECONDS",
        help="seconds to wait for the Dask scheduler to answer (default: 30)",
    )


def add_progress(p, help: str) -> None:
    p.add_argument("--progress", choices=("auto", "on", "off"), default="auto", help=help)


def add_random_worlds(p) -> None:
    """The options that describe the random worlds of 'problems' and 'bench'."""
    p.add_argument(
        "--worlds",
        type=positive_int,
        default=4,
        metavar="W",
        help="number of random worlds (default: 4)",
    )
    p.add_argument(
        "--obstacles",
        type=positive_int,
        default=12,
        metavar="M",
        help="obstacles per world (default: 12)",
    )
    p.add_argument("--size", type=float, default=1.5, help="obstacle size (default: 1.5)")


# --- reading them back ------------------------------------------------------------------


def progress(args, auto: bool) -> bool:
    """The --progress choice: on, off, or ``auto``'s answer."""
    return {"on": True, "off": False}.get(args.progress, auto)


def workers_or_scheduler(args) -> bool:
    """False (after saying so) when both --workers and --scheduler are given."""
    import sys

    if args.workers is not None and args.scheduler is not None:
        print(f"brimquell {args.command}: give --workers or --scheduler, not both", file=sys.stderr)
        return False
    return True


def random_worlds(args) -> list:
    """The random worlds the --worlds, --obstacles, --size and --seed options describe."""
    from ..batch import random_world

    return [
        random_world(args.obstacles, args.size, seed=args.seed * 1000003 + i)
        for i in range(args.worlds)
    ]


def add_robot(p) -> None:
    """The robot options: a disc, a rectangle or a polygon from a file (a point if none)."""
    body = p.add_mutually_exclusive_group()
    body.add_argument(
        "--radius", type=float, default=None, metavar="R", help="a disc robot of radius R"
    )
    body.add_argument(
        "--footprint",
        nargs=2,
        type=float,
        default=None,
        metavar=("L", "W"),
        help="a rectangular robot L long (along its heading) and W wide, centred on its pose",
    )
    body.add_argument(
        "--footprint-file",
        default=None,
        metavar="F",
        help="a polygon robot: a JSON file holding a list of [x, y] vertices in the "
        "robot's frame (it turns about the frame's origin)",
    )


def robot(bq, args):
    """The robot that ``add_robot``'s options describe (None: a point). ValueError for
    a footprint file that cannot be read as one, naming it."""
    if args.radius is not None:
        return bq.Disc(args.radius)
    if args.footprint is not None:
        return bq.Footprint.rectangle(*args.footprint)
    if args.footprint_file is not None:
        import json

        try:
            with open(args.footprint_file, encoding="utf-8") as f:
                vertices = json.load(f)
        except ValueError as e:
            raise ValueError(
                f"{args.footprint_file}: not a JSON list of [x, y] vertices ({e})"
            ) from None
        try:
            return bq.Footprint(vertices)
        except (TypeError, ValueError) as e:
            raise ValueError(f"{args.footprint_file}: {e}") from None
    return None


# --- motion models ------------------------------------------------------------------------


class Refused(Exception):
    """Options that contradict each other: the message says which (exit status 2)."""


MOTIONS = ("holonomic", "diff-drive", "dubins", "reeds-shepp")
# The models that drive along arcs of a least turning radius.
_CARS = ("dubins", "reeds-shepp")


def motion_list(text: str) -> list:
    """A comma-separated list of motion model names."""
    names = [v.strip() for v in text.split(",") if v.strip()]
    bad = [v for v in names if v not in MOTIONS]
    if bad or not names:
        raise argparse.ArgumentTypeError(
            "must be a comma-separated list of %s, got %r" % (", ".join(MOTIONS), text)
        )
    return names


# argparse names the type in its message for a bad value.
motion_list.__name__ = "_motion_list"


def add_motion(p, many: bool = False) -> None:
    """``--motion`` (one model, or with ``many`` a comma-separated list of them),
    ``--turning-radius R`` and ``--reverse``."""
    if many:
        p.add_argument(
            "--motion",
            type=motion_list,
            default=None,
            metavar="M,M,...",
            help="motion models to compare (%s; default: holonomic); with any but "
            "holonomic the problems are poses" % ", ".join(MOTIONS),
        )
    else:
        p.add_argument(
            "--motion",
            choices=MOTIONS,
            default=None,
            help="how the robot moves: holonomic (straight, in any direction; the "
            "default), diff-drive (turns on the spot and drives along its heading), "
            "dubins (a car driving forward) or reeds-shepp (a car driving forward and "
            "backward); with any but holonomic, start and goal are poses X Y THETA",
        )
    p.add_argument(
        "--turning-radius",
        type=positive_number,
        default=None,
        metavar="R",
        help="the least turning radius of --motion dubins or reeds-shepp (required for them)",
    )
    p.add_argument(
        "--reverse",
        action="store_true",
        help="with --motion diff-drive: the robot may drive backwards too",
    )


def motions(bq, args) -> list:
    """The motion models ``add_motion``'s options describe, in order (None for
    holonomic). ``Refused`` for a turning radius without a car model or a car model
    without one, and for ``--reverse`` without diff-drive."""
    names = args.motion if isinstance(args.motion, list) else [args.motion or "holonomic"]
    cars = [n for n in names if n in _CARS]
    if cars and args.turning_radius is None:
        raise Refused(f"--motion {cars[0]} needs --turning-radius R")
    if not cars and args.turning_radius is not None:
        raise Refused("--turning-radius is given only with --motion dubins or reeds-shepp")
    if args.reverse and "diff-drive" not in names:
        raise Refused("--reverse is given only with --motion diff-drive")
    made = {
        "holonomic": lambda: None,
        "diff-drive": lambda: bq.DiffDrive(reverse=args.reverse),
        "dubins": lambda: bq.Dubins(args.turning_radius),
        "reeds-shepp": lambda: bq.ReedsShepp(args.turning_radius),
    }
    return [made[n]() for n in names]


def motion(bq, args):
    """The one motion model ``add_motion``'s options describe (None: holonomic)."""
    return motions(bq, args)[0]
