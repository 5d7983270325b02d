"""Exact shortest paths for a point: ``plan(world, start, goal, planner="exact")``.

The shortest path through free space runs straight between obstacle corners that see
each other. It is taut: it touches the obstacles at the corners it bends around (and
may run along an edge or graze a vertex on the way past), but never enters an
obstacle's interior. The core's predicates count any touch as a collision, so the
optimum is the infimum of the lengths of free paths and is itself not free by
``World.segments_free``; ``Path.touches_obstacles`` says so. As for the other planners,
obstacles are closed and so is what lies outside the bounds: a place where two
obstacles meet (cells touching diagonally) or where an obstacle meets the bounds is a
cut that no free path crosses, and the exact path does not cross it either (it may
graze such a place without passing from one side to the other, as free paths nearby
do); it does not run along the bounds past a wall that touches them. ``clearance=eps``
moves the path off everything it touches and returns a strictly free path (see
``exact_path``).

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
# Vertices this close to a segment of the path, relative to the size of its
# coordinates (at least 1), are moved away from as if they touched it.
_NEAR = 2.0**-30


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

    With ``clearance=eps`` (> 0) and a shortest path that touches an obstacle, every
    place where it touches one becomes a state of the path: its bends (corners it wraps
    around) and the vertices it grazes or runs along on the way past. Each such state v
    moves to v + r * m, where m is the unit vector pointing away from what the path
    touches there (at a bend, the bisector of the outer angle; elsewhere the normal of
    the path on its free side) and r is eps, halved until every segment of the path is
    free by ``World.segments_free`` (at most 30 times; ValueError after that, which an
    admissible path meets only in worlds whose features lie far below eps / 2^30
    apart). Each segment grows by at most the moves of its two ends, so the path is at
    most ``2 * eps * (len(path) - 2)`` longer than the optimum; a grazed vertex, where
    the path runs straight, adds far less (about ``eps**2`` over the distances to its
    neighbours).
    """
    from .plan import NoPathError

    graph = visibility(world)
    states = graph.route(p_start, p_goal)
    if not len(states):
        raise NoPathError(
            "no path: start (%r, %r) and goal (%r, %r) lie in parts of the free space "
            "that no path joins" % (*p_start.tolist(), *p_goal.tolist()),
            None,
        )
    touches = not bool(np.all(_segments_free(world, states)))
    if clearance is None or not touches:
        return states, touches
    points, sides = _contact_states(graph, states)
    moves = _move_directions(points, sides)
    eps = float(clearance)
    for _ in range(_CLEARANCE_HALVINGS):
        moved = points + eps * moves
        if np.all(_segments_free(world, moved)):
            return moved, False
        eps /= 2
    raise ValueError(
        "no free path within clearance %r of the shortest one: moving the places where it "
        "touches the obstacles by %r did not free it" % (float(clearance), eps * 2)
    )


def _segments_free(world, states: np.ndarray) -> np.ndarray:
    return world._native.segments_free(np.hstack([states[:-1], states[1:]]))


def _contact_states(graph, states: np.ndarray):
    """The path through ``states`` (a shortest path) with every place where it touches
    the occupied set as a state, and per state the side of the path where it touches
    (+1 left, -1 right, 0 at the ends): at a bend, the side of the corner's cone (exact;
    the inside of the turn, or either side where the path runs straight on up to
    rounding), elsewhere that of the contact. Vertices that miss a segment only by
    rounding (within ``_NEAR`` of the coordinates' size: the corners of a staircase whose
    steps lie on one line but for rounding) count as contacts too: moving the ends of a
    segment that passes between corners on either side turns it, and it would swing
    into them."""
    bends = graph.corner_sides(states)
    if np.any(bends == 0):
        raise ValueError("the shortest path bends where no corner is")
    near = _NEAR * max(1.0, float(np.abs(states).max()))
    points, sides = [states[0]], [0]
    for i in range(len(states) - 1):
        at, side = graph.contacts(states[i], states[i + 1], near)
        if np.any(side == 0):
            raise ValueError("the shortest path passes between obstacles that meet")
        points.extend(at)
        sides.extend(side.tolist())
        points.append(states[i + 1])
        sides.append(int(bends[i]) if i + 1 < len(states) - 1 else 0)
    return np.array(points, dtype=np.float64), np.array(sides)


def _move_directions(points: np.ndarray, sides: np.ndarray) -> np.ndarray:
    """Per state, the unit vector pointing away from what the path touches there: for
    the incoming and outgoing unit directions d_in and d_out, d_in - d_out at a bend
    (the outer bisector) or, where the path runs nearly straight and that difference
    loses its accuracy, the sum of the two segments' normals on the free side. Zero at
    the ends."""
    moves = np.zeros_like(points)
    if len(points) < 3:
        return moves
    d = np.diff(points, axis=0)
    d /= np.hypot(*d.T)[:, None]
    d_in, d_out = d[:-1], d[1:]
    side = sides[1:-1, None].astype(np.float64)
    bisector = d_in - d_out
    total = d_in + d_out
    # The free side is right of the path where it touches on the left (side +1).
    normal = side * np.stack([total[:, 1], -total[:, 0]], axis=1)
    use = np.where((np.hypot(*bisector.T) >= np.hypot(*total.T))[:, None], bisector, normal)
    moves[1:-1] = use / np.hypot(*use.T)[:, None]
    return moves
