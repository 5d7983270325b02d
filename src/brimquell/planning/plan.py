"""plan: a short path between any two free points of a world."""

from __future__ import annotations

import numpy as np

import _brimquell

from .. import _native
from .. import _validate as check
from .._validate import INT32_MAX
from ..roadmap import build_roadmap
from ..world import World
from .path import Path


class NoPathError(RuntimeError):
    """No path joins start and goal through the roadmap.

    ``side`` says where the break is: ``"start"`` or ``"goal"`` when that point reaches
    no roadmap state by a free straight edge, ``"both"`` when neither does, and None
    when both reach the roadmap but in parts of it that are not connected.
    """

    def __init__(self, message: str, side: str | None):
        super().__init__(message)
        self.side = side

    def __reduce__(self):
        # Pickled with its side, so that it crosses process boundaries (a pool's
        # worker raising it) intact.
        return (type(self), (str(self), self.side))


def _point(name: str, value, world: World) -> np.ndarray:
    p = check.finite_point(name, value)
    x0, y0, x1, y1 = world.bounds
    if not (x0 <= p[0] <= x1 and y0 <= p[1] <= y1):
        raise ValueError(
            f"{name} ({float(p[0])!r}, {float(p[1])!r}) lies outside the world's bounds {world.bounds!r}"
        )
    # A degenerate segment is free exactly when the point touches no obstacle; only
    # then is each obstacle asked which it is (interior first, then boundary).
    if not world.segments_free(p, p):
        contact = [
            _brimquell.segment_intersects_polygon((p, p), polygon) for polygon in world.obstacles
        ]
        for i, code in enumerate(contact):
            if code == _INSIDE_REGION:
                raise ValueError(
                    "%s (%r, %r) lies inside obstacle %d" % (name, float(p[0]), float(p[1]), i)
                )
        for i, code in enumerate(contact):
            if code != 0:
                raise ValueError(
                    "%s (%r, %r) lies on the boundary of obstacle %d"
                    % (name, float(p[0]), float(p[1]), i)
                )
    return p


def _links(world: World, roadmap, p: np.ndarray, connect: int):
    """Roadmap vertices joined to ``p`` by a free edge: the free ones among its
    ``connect`` nearest, or among 4x, 16x, ... as many while none is free and not
    every stored state was tried. Returns the vertices and how many were tried."""
    total = roadmap.n_states  # tree entries: a state added twice counts twice
    if total == 0:
        return [], 0
    m = connect
    while True:
        ids, xy = _native.nearest_vertices(roadmap, p, min(m, INT32_MAX))
        free = world.segments_free(p, xy) if len(ids) else np.zeros(0, dtype=bool)
        # States at a distance whose square overflows are never listed, so fewer than
        # all vertices may come back even when every state was tried.
        if free.any() or m >= total:
            return [int(v) for v in ids[free]], len(ids)
        m *= 4


# segment_intersects_polygon's answer for a segment inside the occupied region.
_INSIDE_REGION = 3
# Rounds in which only the found path's edges are checked; after them every edge of
# the roadmap is checked at once.
_PATH_ROUNDS = 3


def plan(
    world: World,
    start,
    goal,
    roadmap: _brimquell.Roadmap | None = None,
    *,
    n_states: int = 2000,
    k: int = 10,
    seed=None,
    connect: int = 10,
    weight: str = "length",
    planner: str = "roadmap",
    clearance: float | None = None,
) -> Path:
    """The shortest path from ``start`` to ``goal`` through ``roadmap``.

    Without a roadmap one is built with ``build_roadmap(world, n_states, k, seed)``.
    Start and goal need not be roadmap states: each is joined by free straight edges
    to those of its ``connect`` nearest roadmap states that it can see (4x, 16x, ...
    as many are tried while none is visible), and directly to the other when the
    straight segment between them is free. The roadmap itself is not changed.

    The path is always free in ``world``: every roadmap edge it uses is checked
    there, and blocked edges are searched around (for this query only), so a
    roadmap built for another world, e.g. before obstacles were added, can be
    reused; roadmap states that are not free in ``world`` are never used. Another
    thread may grow the roadmap meanwhile: the search uses the roadmap as it was at
    one moment.

    ``weight="length"`` (default) minimises Euclidean length (A* with the
    straight-line heuristic); ``weight="cost"`` minimises the roadmap's stored edge
    costs (squared lengths for built roadmaps), the joining edges priced by squared
    length.

    ``planner="exact"`` returns the shortest path of a point instead (no roadmap;
    ``roadmap``, ``n_states``, ``k``, ``seed``, ``connect`` and ``weight`` are not
    used): the visibility graph of the world's corners, built once and kept with the
    world, searched by A*. That path is taut: it touches the obstacles at the corners
    it bends around, so it is the infimum of the free paths' lengths and not free by
    ``World.segments_free`` itself (``Path.touches_obstacles`` is then True).
    ``clearance=eps`` returns a strictly free path at most ``2 * eps`` per bend longer
    than the optimum (see ``brimquell.planning.exact.exact_path``).

    Raises ValueError naming the point when start or goal is not finite, outside the
    bounds, inside an obstacle or on an obstacle's boundary, and NoPathError (its ``side`` says which end is cut
    off) when no path exists.
    """
    check.world(world)
    p_start, p_goal = _point("start", start, world), _point("goal", goal, world)
    if planner == "exact":
        return _exact(world, p_start, p_goal, clearance)
    if planner != "roadmap":
        raise ValueError(f"planner must be 'roadmap' or 'exact', got {planner!r}")
    if clearance is not None:
        raise ValueError("clearance applies to planner='exact' only")
    connect = check.count("connect", connect, 1)
    check.weight(weight)
    if roadmap is None:
        roadmap = build_roadmap(world, n_states, k, seed)
    else:
        check.roadmap(roadmap)
    if roadmap.n_states and roadmap.state_size != 2:
        raise ValueError("roadmap must hold 2-D states, it holds %d-D ones" % roadmap.state_size)

    if np.array_equal(p_start, p_goal):
        return Path(p_start[None, :])
    start_links, tried_s = _links(world, roadmap, p_start, connect)
    goal_links, tried_g = _links(world, roadmap, p_goal, connect)
    direct = bool(world.segments_free(p_start, p_goal))
    if not direct and not (start_links and goal_links):
        cut = [
            name
            for name, links, tried in (
                ("start", start_links, tried_s),
                ("goal", goal_links, tried_g),
            )
            if not links
        ]
        if cut:
            side = "both" if len(cut) == 2 else cut[0]
            detail = "; ".join(
                "%s (%r, %r) sees none of the %d nearest roadmap states"
                % (
                    (name,)
                    + tuple((p_start if name == "start" else p_goal).tolist())
                    + (tried_s if name == "start" else tried_g,)
                )
                for name in cut
            )
            raise NoPathError(
                "no path: {} {} cut off from the roadmap: {}".format(
                    " and ".join(cut), "are" if len(cut) == 2 else "is", detail
                ),
                side,
            )
    return Path(
        _free_route(world, roadmap, p_start, p_goal, start_links, goal_links, direct, weight)
    )


def _exact(world, p_start, p_goal, clearance) -> Path:
    from .exact import exact_path

    if clearance is not None:
        clearance = check.positive_number("clearance", clearance)
    states, touches = exact_path(world, p_start, p_goal, clearance)
    return Path(states, touches_obstacles=touches)


def _free_route(world, roadmap, p_start, p_goal, start_links, goal_links, direct, weight):
    """The states of the shortest route whose every edge is free in ``world``.

    The roadmap may have been built for another world (or grown since): the edges of
    each route found are checked, and the search runs again without the blocked ones,
    which are remembered for this query only. The links were checked already. After
    a few rounds every edge of the roadmap is checked at once, so that a roadmap with
    many blocked edges costs one more search, not one search per blocked edge. Each
    round excludes at least one more edge, so the rounds end.
    """
    excluded = [np.zeros((0, 2), dtype=np.int64)]
    rounds = 0
    checked_all = False
    while True:
        route, xy = _native.shortest_route(
            roadmap,
            p_start,
            p_goal,
            start_links,
            goal_links,
            direct,
            weight == "cost",
            np.concatenate(excluded),
        )
        if not len(route):
            pairs = np.unique(np.sort(np.concatenate(excluded), axis=1), axis=0)
            detail = (
                "; %d of its edges are blocked in this world" % len(pairs) if len(pairs) else ""
            )
            raise NoPathError(
                "no path: start and goal reach the roadmap, but parts of it that are "
                "not connected to each other%s (try more states or a larger k)" % detail,
                None,
            )
        # Edges between roadmap vertices (the first and last edges are links, checked
        # already). A free edge has both ends free, so a state inside an obstacle or
        # outside the bounds never survives this check on any of its edges.
        inner = slice(1, len(route) - 2)
        blocked = ~world._native.segments_free(np.hstack([xy[:-1], xy[1:]])[inner])
        if not blocked.any():
            return xy
        pairs = np.stack([route[:-1], route[1:]], axis=1)[inner][blocked]
        excluded.append(pairs)
        rounds += 1
        if rounds >= _PATH_ROUNDS and not checked_all:
            checked_all = True
            excluded.append(_blocked_edges(world, roadmap))


def _blocked_edges(world, roadmap) -> np.ndarray:
    """Every roadmap edge that is not free in ``world``, as (m, 2) vertex pairs."""
    # Every stored row: a row whose reverse is missing (a restored file may hold one)
    # is checked too.
    a, b, _ = _native.roadmap_edges(roadmap, False)
    # The states are read after the edges: vertices only ever get added, so every
    # vertex the edges name has its state here.
    states = _native.vertex_states(roadmap)
    free = world._native.segments_free(np.hstack([states[a], states[b]]))
    return np.stack([a, b], axis=1)[~free].astype(np.int64)
