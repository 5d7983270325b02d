"""plan: a short path between any two free points of a world."""

from __future__ import annotations

import math

import numpy as np

import _brimquell

from .. import _native, robots
from .. import _validate as check
from .._validate import INT32_MAX
from ..motion import Holonomic, motion_or_holonomic
from ..roadmap import build_roadmap, seed_state
from ..roadmap.files import robot_of
from ..world import World
from .path import Path


def _path(states, robot) -> Path:
    """The Path of ``states`` (a fresh float64 array a planner made) for ``robot`` (a
    point's path keeps no robot)."""
    states = np.ascontiguousarray(states, dtype=np.float64)
    if robot is None or isinstance(robot, robots.Point):
        return Path._of(states, None)
    return Path._of(states, robot)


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
    x, y = p.tolist()
    x0, y0, x1, y1 = world.bounds
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        raise ValueError(f"{name} ({x!r}, {y!r}) lies outside the world's bounds {world.bounds!r}")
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


def _links(world: World, roadmap, p: np.ndarray, connect: int, robot=None):
    """Roadmap vertices joined to ``p`` by a free edge (a free motion of ``robot``):
    the free ones among its ``connect`` nearest (by the robot's metric), or among 4x,
    16x, ... as many while none is free and not every stored state was tried.
    Returns the vertices and how many were tried."""
    total = roadmap.n_states  # tree entries: a state added twice counts twice
    if total == 0:
        return [], 0
    poses = robot is not None and robot.dim == 3
    m = connect
    while True:
        if poses:
            ids, xy = _native.nearest_poses(roadmap, p, min(m, INT32_MAX), robot.rho)
        else:
            ids, xy = _native.nearest_vertices(roadmap, p, min(m, INT32_MAX))
        if robot is None or isinstance(robot, robots.Point):
            free = world.segments_free(p, xy) if len(ids) else np.zeros(0, dtype=bool)
        else:
            free = world.motions_free(p, xy, robot) if len(ids) else np.zeros(0, dtype=bool)
        # States at a distance whose square overflows are never listed, so fewer than
        # all vertices may come back even when every state was tried.
        if free.any() or m >= total:
            return ids[free].tolist(), len(ids)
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
    planner: str = "prm",
    clearance: float | None = None,
    robot=None,
    max_states: int = 100_000,
    range: float | None = None,
    motion=None,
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

    ``planner="exact"`` returns the exact shortest path instead (no roadmap;
    ``roadmap``, ``n_states``, ``k``, ``seed``, ``connect`` and ``weight`` are not
    used), of a point or of a disc. For a point: the visibility graph of the world's
    corners, built once and kept with the world, searched by A*. That path is taut: it
    touches the obstacles at the corners it bends around, so it is the infimum of the
    free paths' lengths and not free by ``World.segments_free`` itself
    (``Path.touches_obstacles`` is then True). Like every free path it never crosses a
    place where obstacles meet each other or the bounds. For ``robot=Disc(r)``: the
    shortest path of the disc's centre, straight pieces tangent to circles of radius r
    about the corners and arcs of those circles, held exactly (``Path.arcs``; ``length``
    and ``resample`` follow the arcs); the disc is free all along it (it may be tangent
    to an obstacle, and stays strictly inside the bounds). ``clearance=c`` asks the
    same of a point: a path that keeps a distance of at least c from every obstacle and
    from the bounds, the path of a disc of radius c (its ``robot`` is ``Disc(c)``); a
    tiny c gives a strictly free path barely longer than the point's optimum. A gap
    narrower than 2r (or 2c) is closed. See ``brimquell.planning.exact``.

    ``planner="prm"`` (the default; ``"roadmap"`` is its earlier name) is the roadmap
    planner above.

    ``robot`` (default ``Point()``) plans for a body: ``Disc(radius)`` with start and
    goal (x, y), ``Footprint(vertices)`` with poses (x, y, theta) (theta taken modulo
    a full turn, into [-pi, pi)). The roadmap must have been built for the same robot
    (ValueError naming both otherwise; one is built for it when none is given); start
    and goal are joined to it by free motions of the body, and the route is searched
    by the robot's metric (for a footprint: SE(2) distance, position distance plus
    rho times the shorter turn, with the SE(2) distance to the goal as heuristic).
    Paths have 2 or 3 columns accordingly. ``planner="exact"`` is for a point or a
    disc.

    ``planner="rrt_connect"`` needs no roadmap: two trees grown from start and goal
    toward each other (RRT-Connect) for any robot, natively without the interpreter
    lock, each step at most ``range`` long (default: 0.2 of the bounds' diagonal) and
    every motion certified free. The same ``seed`` gives the same path, bit for bit.
    It raises NoPathError once ``max_states`` states are in the trees without
    joining, or once it has drawn ``100 * max_states`` random configurations (each one
    attempt to extend a tree) without joining, whichever comes first: trees that
    cannot grow (ends sealed in, a ``range`` too short to move the robot at all,
    which is accepted) store nothing, and the query still ends, in time linear in
    ``max_states``. The path is returned as found (no smoothing).

    Raises ValueError naming the point when start or goal is not finite, outside the
    bounds, inside an obstacle or on an obstacle's boundary (for a body: a pose in
    collision), and NoPathError (its ``side`` says which end is cut off) when no path
    exists.
    """
    check.world(world)
    robot = robots.robot_or_point(robot)
    motion = motion_or_holonomic(motion)
    if not isinstance(motion, Holonomic):
        raise NotImplementedError(f"planning for {motion!r} is not available yet")
    if planner not in _PLANNERS:
        raise ValueError(
            "planner must be 'prm', 'roadmap', 'exact' or 'rrt_connect', got %r" % (planner,)
        )
    if isinstance(robot, robots.Point):
        p_start, p_goal = _point("start", start, world), _point("goal", goal, world)
    else:
        p_start = _configuration("start", start, world, robot)
        p_goal = _configuration("goal", goal, world, robot)
    if planner == "exact":
        if not isinstance(robot, (robots.Point, robots.Disc)):
            raise ValueError(f"planner='exact' plans for a Point or a Disc, not for {robot!r}")
        return _exact(world, p_start, p_goal, clearance, robot)
    if clearance is not None:
        raise ValueError("clearance applies to planner='exact' only")
    if planner == "rrt_connect":
        return _rrt_connect(world, robot, p_start, p_goal, seed, max_states, range)
    connect = check.count("connect", connect, 1)
    check.weight(weight)
    if roadmap is None:
        roadmap = build_roadmap(world, n_states, k, seed, robot=robot)
    else:
        check.roadmap(roadmap)
        built_for = robot_of(roadmap)
        if built_for != robot:
            raise ValueError(
                f"roadmap was built for {built_for!r}, not for robot {robot!r}: build one "
                "with build_roadmap(..., robot=robot)"
            )
    if roadmap.n_states and roadmap.state_size != robot.dim:
        raise ValueError(
            "roadmap must hold %d-D states, it holds %d-D ones" % (robot.dim, roadmap.state_size)
        )

    if p_start.tolist() == p_goal.tolist():  # both finite, of one shape
        return _path(p_start[None, :], robot)
    start_links, tried_s = _links(world, roadmap, p_start, connect, robot)
    goal_links, tried_g = _links(world, roadmap, p_goal, connect, robot)
    direct = bool(world.motions_free(p_start, p_goal, robot))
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
                "%s (%s) sees none of the %d nearest roadmap states"
                % (
                    name,
                    ", ".join(map(repr, (p_start if name == "start" else p_goal).tolist())),
                    tried_s if name == "start" else tried_g,
                )
                for name in cut
            )
            raise NoPathError(
                "no path: {} {} cut off from the roadmap: {}".format(
                    " and ".join(cut), "are" if len(cut) == 2 else "is", detail
                ),
                side,
            )
    return _path(
        _free_route(
            world, roadmap, p_start, p_goal, start_links, goal_links, direct, weight, robot
        ),
        robot,
    )


_PLANNERS = ("prm", "roadmap", "exact", "rrt_connect")


def _configuration(name: str, value, world: World, robot) -> np.ndarray:
    """A start or goal for a body: ``robot.dim`` finite values (theta wrapped), with
    the body free there (ValueError naming the configuration otherwise)."""
    q = check.configurations(name, value, robot.dim)
    if q.ndim != 1:
        raise ValueError(f"{name} must be one configuration, got shape {q.shape}")
    values = q.tolist()
    if not all(map(math.isfinite, values)):
        raise ValueError(f"{name} must be finite, got {tuple(values)!r}")
    q = q.copy()
    if robot.dim == 3:
        q[2] = values[2] = robots.wrap_scalar(values[2])
    x0, y0, x1, y1 = world.bounds
    if not (x0 <= values[0] <= x1 and y0 <= values[1] <= y1):
        raise ValueError(
            f"{name} ({_shown(values)}) lies outside the world's bounds {world.bounds!r}"
        )
    if not world._native.states_free(robots.native_body(robot), q.reshape(1, -1))[0]:
        raise ValueError(
            f"{name} ({_shown(values)}) is in collision for {robot!r} (it meets an "
            "obstacle or leaves the bounds)"
        )
    return q


def _shown(values) -> str:
    return ", ".join(repr(float(v)) for v in values)


def _rrt_connect(world, robot, p_start, p_goal, seed, max_states, range_) -> Path:
    max_states = check.count("max_states", max_states, 2)
    x0, y0, x1, y1 = world.bounds
    if range_ is None:
        range_ = 0.2 * float(np.hypot(x1 - x0, y1 - y0))
    else:
        range_ = check.positive_number("range", range_)
    start = np.ascontiguousarray(p_start, dtype=np.float64)
    goal = np.ascontiguousarray(p_goal, dtype=np.float64)
    if start.tolist() == goal.tolist():
        return _path(start[None, :], robot)
    states, n_tree, draws = _native.rrt_connect(
        world._native,
        robots.native_body(robot),
        start,
        goal,
        seed_state(seed),
        max_states,
        range_,
    )
    if not len(states):
        if n_tree < max_states:  # the draws ran out first
            raise NoPathError(
                "no path: rrt_connect's trees did not join within %d states (%d in the "
                "trees after %d draws, the most it makes for max_states=%d: the trees "
                "could hardly grow)" % (max_states, n_tree, draws, max_states),
                None,
            )
        raise NoPathError(
            "no path: rrt_connect's trees did not join within %d states (%d in the trees)"
            % (max_states, n_tree),
            None,
        )
    return _path(states, robot)


def _exact(world, p_start, p_goal, clearance, robot) -> Path:
    from .exact import disc_path, exact_path

    if clearance is not None:
        clearance = check.positive_number("clearance", clearance)
    if isinstance(robot, robots.Disc):
        if clearance is not None:
            raise ValueError(
                f"clearance applies to a point: give robot={robot!r} or clearance, not both"
            )
        disc = robot
    elif clearance is None:
        states, touches = exact_path(world, p_start, p_goal)
        return Path(states, touches_obstacles=touches)
    else:
        # A path keeping clearance c is the path of a disc of radius c.
        disc = robots.Disc(clearance)
        body = robots.native_body(disc)
        for name, p in (("start", p_start), ("goal", p_goal)):
            if not world._native.states_free(body, p.reshape(1, -1))[0]:
                raise ValueError(
                    f"{name} ({_shown(p.tolist())}) lies within clearance {clearance!r} of an "
                    "obstacle or of the bounds"
                )
    states, arcs = disc_path(world, p_start, p_goal, disc.radius)
    return Path._of_arcs(states, arcs, disc)


def _free_route(
    world, roadmap, p_start, p_goal, start_links, goal_links, direct, weight, robot=None
):
    """The states of the shortest route whose every edge is free in ``world``.

    The roadmap may have been built for another world (or grown since): the edges of
    each route found are checked, and the search runs again without the blocked ones,
    which are remembered for this query only. The links were checked already. After
    a few rounds every edge of the roadmap is checked at once, so that a roadmap with
    many blocked edges costs one more search, not one search per blocked edge. Each
    round excludes at least one more edge, so the rounds end.
    """
    excluded = [np.zeros((0, 2), dtype=np.int64)]
    rho = robot.rho if robot is not None and robot.dim == 3 else 0.0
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
            np.concatenate(excluded) if len(excluded) > 1 else excluded[0],
            rho,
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
        last = len(route) - 2
        blocked = ~_edges_free(world, robot, xy[1:last], xy[2 : last + 1])
        if not blocked.any():
            return xy
        pairs = np.stack([route[1:last], route[2 : last + 1]], axis=1)[blocked]
        excluded.append(pairs)
        rounds += 1
        if rounds >= _PATH_ROUNDS and not checked_all:
            checked_all = True
            excluded.append(_blocked_edges(world, roadmap, robot))


def _edges_free(world, robot, a, b) -> np.ndarray:
    """Whether each motion a[i] -> b[i] is free for ``robot`` (a point by default)."""
    if robot is None or isinstance(robot, robots.Point):
        return world._native.segments_free(np.concatenate((a, b), axis=1))
    return world._native.motions_free(
        robots.native_body(robot), np.ascontiguousarray(a), np.ascontiguousarray(b)
    )


def _blocked_edges(world, roadmap, robot=None) -> np.ndarray:
    """Every roadmap edge that is not free in ``world``, as (m, 2) vertex pairs."""
    # Every stored row: a row whose reverse is missing (a restored file may hold one)
    # is checked too.
    a, b, _ = _native.roadmap_edges(roadmap, False)
    # The states are read after the edges: vertices only ever get added, so every
    # vertex the edges name has its state here.
    states = _native.vertex_states(roadmap)
    free = _edges_free(world, robot, states[a], states[b])
    return np.stack([a, b], axis=1)[~free].astype(np.int64)
