"""Exact shortest paths: ``plan(world, start, goal, planner="exact")``, for a point or a
disc.

The shortest path of a point through free space runs straight between obstacle corners
that see each other. It is taut: it touches the obstacles at the corners it bends
around (and may run along an edge or graze a vertex on the way past), but never enters
an obstacle's interior. The core's predicates count any touch as a collision, so the
optimum is the infimum of the lengths of free paths and is itself not free by
``World.segments_free``; ``Path.touches_obstacles`` says so. As for the other planners,
obstacles are closed and so is what lies outside the bounds: a place where two
obstacles meet (cells touching diagonally) or where an obstacle meets the bounds is a
cut that no free path crosses, and the exact path does not cross it either (it may
graze such a place without passing from one side to the other, as free paths nearby
do); it does not run along the bounds past a wall that touches them.

The visibility graph (corners and the edges tangent at both ends between corners that
see each other, decided with exact orientation tests) is built natively once per world
and kept with it (``World.visibility()``); each query joins start and goal to it and
searches it with A* under the straight-line heuristic.

A disc of radius r (``robot=Disc(r)``; or ``clearance=r``, a path that keeps at least r
from every obstacle and from the bounds, which is the same) moves its centre through
the obstacles grown by r. Its shortest path is made of straight pieces tangent to the
circles of radius r about the corners and of arcs of those circles, and the path holds
the arcs exactly (``Path.arcs``). Every position of the disc along it is free: it may
be tangent to an obstacle, never overlap one, and stays strictly inside the bounds.
The native planner (``_native.DiscPaths``) is made once per world and radius, over the
point's visibility graph, and kept with the world for a few radii (``disc_paths``).
"""

from __future__ import annotations

import time

import numpy as np

from .. import _native
from ..errors import NoPathError
from .arcs import lengths

# The disc planners a world keeps: at most this many radii, the oldest dropped first.
_DISC_RADII = 4


def visibility(world, time_limit: float | None = None) -> _native.VisibilityGraph:
    """The visibility graph of ``world``, built on the first call and kept with it
    (a build that takes longer than ``time_limit`` seconds raises TimeoutError and
    keeps nothing)."""
    return world._visibility_graph(time_limit)


def disc_paths(world, radius: float, time_limit: float | None = None) -> _native.DiscPaths:
    """The planner of a disc of ``radius`` (> 0) in ``world``: made on the first call
    for that radius and kept with the world, with those of the last few radii (within
    ``time_limit`` seconds for the visibility graph and the planner together, else
    TimeoutError)."""
    radius = float(radius)
    kept = world._disc_planners()
    planner = kept.get(radius)
    if planner is None:
        left = _Left(time_limit)
        graph = visibility(world, left())
        planner = _native.DiscPaths(graph, world.obstacles, world.bounds, radius, time_limit=left())
        while len(kept) >= _DISC_RADII:
            kept.pop(next(iter(kept)))
        kept[radius] = planner
    return planner


def optimal_length(world, start, goal, radius: float | None = None) -> float | None:
    """The length of the shortest path from ``start`` to ``goal``, or None when none
    joins them: of a point (both must be free points of ``world``), or with ``radius``
    of a disc of that radius (both free places of the disc)."""
    start = np.asarray(start, dtype=np.float64)
    goal = np.asarray(goal, dtype=np.float64)
    if radius is not None:
        states, arcs = disc_paths(world, radius).route(start, goal)
        if not len(states):
            return None
        return float(np.sum(lengths(states, arcs)))
    states = visibility(world).route(start, goal)
    if not len(states):
        return None
    return float(np.sum(np.hypot(*np.diff(states, axis=0).T)))


class _Left:
    """The seconds left of a time limit (None: none) as each step starts; TimeoutError
    once none are."""

    def __init__(self, limit: float | None):
        self.end = None if limit is None else time.monotonic() + limit

    def __call__(self) -> float | None:
        if self.end is None:
            return None
        left = self.end - time.monotonic()
        if left <= 0.0:
            raise TimeoutError("the time limit passed")
        return left


def _no_path(p_start, p_goal, what=""):
    return NoPathError(
        "no path%s: start (%r, %r) and goal (%r, %r) lie in parts of the free space "
        "that no path joins" % (what, *p_start.tolist(), *p_goal.tolist()),
        None,
    )


def exact_path(world, p_start: np.ndarray, p_goal: np.ndarray, time_limit: float | None = None):
    """The states of the shortest path of a point from ``p_start`` to ``p_goal`` (free
    points of ``world``) and whether it touches an obstacle; raises NoPathError when
    none joins them, TimeoutError when the graph and the search take longer than
    ``time_limit`` seconds."""
    left = _Left(time_limit)
    graph = visibility(world, left())
    states = graph.route(p_start, p_goal, time_limit=left())
    if not len(states):
        raise _no_path(p_start, p_goal)
    touches = not bool(np.all(_segments_free(world, states)))
    return states, touches


def disc_path(
    world, p_start: np.ndarray, p_goal: np.ndarray, radius: float, time_limit: float | None = None
):
    """The states and arcs (``planning.arcs``) of the shortest path of a disc of
    ``radius`` from ``p_start`` to ``p_goal`` (free places of the disc in ``world``);
    raises NoPathError when none joins them, TimeoutError when the planner and the
    search take longer than ``time_limit`` seconds."""
    left = _Left(time_limit)
    planner = disc_paths(world, radius, left())
    states, arcs = planner.route(p_start, p_goal, time_limit=left())
    if not len(states):
        raise _no_path(p_start, p_goal, " for a disc of radius %r" % float(radius))
    return states, arcs


def _segments_free(world, states: np.ndarray) -> np.ndarray:
    return world._native.segments_free(np.hstack([states[:-1], states[1:]]))
