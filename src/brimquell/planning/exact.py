"""Exact shortest paths for a point: ``plan(world, start, goal, planner="exact")``.

The shortest path through free space runs straight between obstacle corners that see
each other. It is taut: it touches the obstacles at the corners it bends around (and
may run along an edge or pass through a vertex), but never enters an obstacle's
interior. The core's predicates count any touch as a collision, so the optimum is the
infimum of the lengths of free paths and is itself not free by ``World.segments_free``;
``Path.touches_obstacles`` says so. ``clearance=eps`` moves each bend off its corner
and returns a strictly free path (see ``exact_path``).

The visibility graph (corners and the edges tangent at both ends between corners that
see each other, decided with exact orientation tests) is built natively once per world
and kept with it (``World.visibility()``); each query joins start and goal to it and
searches it with A* under the straight-line heuristic.
"""

from __future__ import annotations

import numpy as np

from .. import _native

# Halvings of the clearance tried before giving up on a strictly free path.
_CLEARANCE_HALVINGS = 30


def visibility(world) -> _native.VisibilityGraph:
    """The visibility graph of ``world``, built on the first call and kept with it."""
    try:
        graph = world._visibility
    except AttributeError:
        graph = None
    if graph is None:
        graph = _native.VisibilityGraph(list(world._obstacles), world._bounds)
        world._visibility = graph
    return graph


def optimal_length(world, start, goal) -> float | None:
    """The length of the shortest path from ``start`` to ``goal``, or None when none
    joins them (both must be free points of ``world``)."""
    states = visibility(world).route(
        np.asarray(start, dtype=np.float64), np.asarray(goal, dtype=np.float64)
    )
    if not len(states):
        return None
    return float(np.sum(np.hypot(*np.diff(states, axis=0).T)))


def exact_path(world, p_start: np.ndarray, p_goal: np.ndarray, clearance):
    """The states of the shortest path from ``p_start`` to ``p_goal`` (free points of
    ``world``) and whether it touches an obstacle; raises NoPathError when none joins
    them.

    With ``clearance=eps`` (> 0), each bend v of the shortest path, between states a
    and b, moves to v + r * m, where m is the unit vector pointing away from the
    corner's wedge (opposite the sum of the unit vectors from v to a and to b) and r is
    eps, halved until every segment of the path is free by ``World.segments_free``
    (at most 30 times; ValueError after that). A moved bend lies at distance r from
    the wedge the path wrapped, and each segment grows by at most the moves of its two
    ends, so the path is at most ``2 * eps * bends`` longer than the optimum, where
    ``bends`` is the number of corners it bends around (``len(path) - 2``).
    """
    from .plan import NoPathError

    states = visibility(world).route(p_start, p_goal)
    if not len(states):
        raise NoPathError(
            "no path: start (%r, %r) and goal (%r, %r) lie in parts of the free space "
            "that no path joins" % (*p_start.tolist(), *p_goal.tolist()),
            None,
        )
    touches = not bool(np.all(_segments_free(world, states)))
    if clearance is None or not touches:
        return states, touches
    eps = float(clearance)
    moves = _bend_directions(states)
    for _ in range(_CLEARANCE_HALVINGS):
        moved = states.copy()
        moved[1:-1] += eps * moves
        if np.all(_segments_free(world, moved)):
            return moved, False
        eps /= 2
    raise ValueError(
        "no free path within clearance %r of the shortest one: it passes through a "
        "gap or along a line it cannot leave by moving its bends" % float(clearance)
    )


def _segments_free(world, states: np.ndarray) -> np.ndarray:
    return world._native.segments_free(np.hstack([states[:-1], states[1:]]))


def _bend_directions(states: np.ndarray) -> np.ndarray:
    """Unit vectors pointing away from each inner state's bend (zero where the path
    runs straight through)."""
    v = states[1:-1]
    to_prev = states[:-2] - v
    to_next = states[2:] - v
    to_prev /= np.hypot(*to_prev.T)[:, None]
    to_next /= np.hypot(*to_next.T)[:, None]
    m = -(to_prev + to_next)
    norm = np.hypot(*m.T)[:, None]
    return np.divide(m, norm, out=np.zeros_like(m), where=norm > 0)
