"""What a failed query tells its user: why a body found no path where a point would
have, and the nearest free place to a start or goal in collision.

Everything here runs on the failure path only, and each search is bounded (a fixed
number of candidate configurations, a fixed number of disc planners), so a failing
query costs at most a small constant more than it did.
"""

from __future__ import annotations

import math
import time

import numpy as np

from .. import _native, robots
from ..motion import Holonomic
from .exact import visibility

# The bisection on the widest disc that passes stops after this many steps or this
# many seconds, whichever comes first (each step builds one disc planner).
_WIDEST_STEPS = 12
_WIDEST_SECONDS = 1.0
# The nearest-free search: a square of (2 * _REACH + 1)^2 positions per scale, each
# scale _GROWTH times the last, the first one a _FIRST_STEP-th of the bounds'
# diagonal, and _HEADINGS headings per position for poses.
_REACH = 6
_GROWTH = 4
_SCALES = 5
_FIRST_STEP = 1000.0
_HEADINGS = 16


def body_explanation(world, robot, p_start, p_goal, motion=None) -> str | None:
    """Why ``robot`` (a Disc or a Footprint) found no path from ``p_start`` to
    ``p_goal`` when a point crosses the free space between their positions, or None
    when no point path joins them either (nothing more to say) or the positions are
    not free points.

    For a disc the exact disc planner decides whether the disc fits: when it does not,
    the message says so with the radius of the widest disc that passes; when it does,
    the failure is the roadmap's or the tree's (more states help), or the motion
    model's. For a footprint,
    whose fit depends on its turns, the widest disc is given as a measure of the
    narrowest passage next to the footprint's reach."""
    a = np.ascontiguousarray(p_start[:2], dtype=np.float64)
    b = np.ascontiguousarray(p_goal[:2], dtype=np.float64)
    if not (world.segments_free(a, a) and world.segments_free(b, b)):
        return None
    if not len(visibility(world).route(a, b)):
        return None
    if isinstance(robot, robots.Disc):
        if _disc_passes(world, a, b, robot.radius):
            if motion is not None and not isinstance(motion, Holonomic):
                return (
                    f"{robot!r} fits through the free space between start and goal (the "
                    "exact disc planner finds a path), so the turns of "
                    f"{motion!r} do not, or this planner missed them"
                )
            return (
                f"a path exists for {robot!r} (the exact disc planner, "
                "plan(..., planner='exact'), finds one): this planner missed it; try "
                "more states or another seed"
            )
        widest = _widest_disc(world, a, b, robot.radius)
        passage = (
            "; the widest disc that passes has radius ~%s" % _short(widest)
            if widest is not None
            else ""
        )
        return (
            f"{robot!r} does not fit through the free space between start and goal, "
            f"which a point can cross{passage}"
        )
    reach = float(robot.rho)
    widest = _widest_disc(world, a, b, reach)
    if widest is None:
        passage = ""
    elif widest >= reach:
        passage = "; a disc of the footprint's reach %s passes too" % _short(reach)
    else:
        passage = (
            "; the widest disc that passes has radius ~%s, the footprint reaches %s from its turning point"
            % (
                _short(widest),
                _short(reach),
            )
        )
    return (
        f"the free space between start and goal, which a point can cross, may be too "
        f"narrow for {robot!r}{passage}"
    )


def _short(value: float) -> str:
    return "%.3g" % value


def _disc_passes(world, a, b, radius: float) -> bool:
    """Whether the exact disc planner joins ``a`` and ``b`` for a disc of ``radius``
    (both must be free places of that disc: else it does not)."""
    body = robots.native_body(robots.Disc(radius))
    if not all(world._native.states_free(body, np.stack([a, b]))):
        return False
    # A planner of its own for this radius: the world's few kept planners are left
    # as they were for the radii its user plans with.
    planner = _native.DiscPaths(visibility(world), world.obstacles, world.bounds, radius)
    return bool(len(planner.route(a, b)[0]))


def _widest_disc(world, a, b, upper: float) -> float | None:
    """The radius of the widest disc that passes from ``a`` to ``b`` (below
    ``upper``), found by bisection to a few digits within a bounded time, or None
    when none was found (even a small disc does not pass)."""
    lo, hi = 0.0, float(upper)
    if not hi > 0:
        return None
    deadline = time.monotonic() + _WIDEST_SECONDS
    if _disc_passes(world, a, b, hi):
        return hi
    for _ in range(_WIDEST_STEPS):
        if time.monotonic() > deadline:
            break
        mid = 0.5 * (lo + hi)
        if _disc_passes(world, a, b, mid):
            lo = mid
        else:
            hi = mid
    return lo if lo > 0 else None


def nearest_free(world, q: np.ndarray, robot, motion=None) -> tuple[float, ...] | None:
    """The free configuration nearest ``q`` found on a few grids about it (positions
    a fixed number of steps away at growing step sizes; for poses, every
    ``_HEADINGS``-th of a turn as well), or None. Nearest is by position distance
    plus the body's reach times the turn for poses; the coordinates are rounded to a
    few digits past the grid's step before they are checked, so the configuration
    shown is one that is free. The grid's answer is then brought closer by bisection
    on the straight line from ``q``'s position to it."""
    q = np.asarray(q, dtype=np.float64)
    x0, y0, x1, y1 = world.bounds
    step = finest = math.hypot(x1 - x0, y1 - y0) / _FIRST_STEP
    offsets = np.arange(-_REACH, _REACH + 1, dtype=np.float64)
    gx, gy = np.meshgrid(offsets, offsets, indexing="ij")
    grid = np.stack([gx.ravel(), gy.ravel()], axis=1)
    grid = grid[np.any(grid != 0, axis=1)]
    poses = len(q) == 3
    # A point's and a disc's heading does not change whether they are free.
    turning = isinstance(robot, robots.Footprint)
    rho = float(robots.native_body(robot).rho) if poses else 0.0
    for _ in range(_SCALES):
        digits = max(0, 2 - math.floor(math.log10(step)))
        xy = np.round(q[:2] + step * grid, digits)
        if poses:
            turns = np.arange(_HEADINGS) * (2 * math.pi / _HEADINGS) if turning else np.zeros(1)
            theta = robots.wrap_angle(np.round(q[2] + turns, 4)) if turning else q[2:3]
            cand = np.column_stack([np.repeat(xy, len(theta), axis=0), np.tile(theta, len(xy))])
            cost = np.hypot(cand[:, 0] - q[0], cand[:, 1] - q[1]) + rho * np.abs(
                robots.wrap_angle(cand[:, 2] - q[2])
            )
        else:
            cand = xy
            cost = np.hypot(cand[:, 0] - q[0], cand[:, 1] - q[1])
        free = _free(world, cand, robot, motion)
        if free.any():
            best = cand[free][int(np.argmin(cost[free]))]
            return tuple(float(v) for v in _closer(world, q, best, robot, motion, finest))
        step *= _GROWTH
    return None


# Bisection steps that bring a free configuration found on a grid closer to the one
# in collision, along the straight line between their positions.
_CLOSER_STEPS = 24


def _closer(world, q, found, robot, motion, step: float) -> np.ndarray:
    """A free configuration on the segment from ``q``'s position to ``found``'s (with
    ``found``'s heading) as near ``q`` as bisection gets, rounded to a few digits past
    ``step`` and checked again; ``found`` itself if rounding made it collide."""
    lo, hi = 0.0, 1.0  # q's side collides, found's side is free
    a, b = np.asarray(q[:2], dtype=np.float64), found[:2]
    best = found
    for _ in range(_CLOSER_STEPS):
        mid = 0.5 * (lo + hi)
        cand = found.copy()
        cand[:2] = a + mid * (b - a)
        if _free(world, cand[None, :], robot, motion)[0]:
            hi, best = mid, cand
        else:
            lo = mid
    # Rounded, the nearest may land on an obstacle's edge: a few rounding units
    # farther out along the line are tried too.
    digits = max(0, 2 - math.floor(math.log10(step)))
    unit = 10.0**-digits / max(float(np.hypot(*(b - a))), 1e-300)
    for extra in range(4):
        t = min(1.0, hi + extra * unit)
        rounded = best.copy()
        rounded[:2] = np.round(a + t * (b - a), digits)
        if _free(world, rounded[None, :], robot, motion)[0]:
            return rounded
    return found


def _free(world, cand: np.ndarray, robot, motion) -> np.ndarray:
    if isinstance(robot, robots.Point) and cand.shape[1] == 2:
        # As plan checks a point: free of every obstacle's boundary too.
        return world.segments_free(cand, cand)
    return np.asarray(world.is_free(cand, robot=robot, motion=motion), dtype=bool)


def nearest_text(found) -> str:
    """The sentence a collision error ends with."""
    if found is None:
        return "no free pose was found nearby"
    return "nearest free pose found: (%s)" % ", ".join(repr(v) for v in found)
