"""plan: a short path between any two free points of a world."""

from __future__ import annotations

import contextlib
import math
import time

import numpy as np

import _brimquell

from .. import _native, robots
from .. import _validate as check
from .._validate import INT32_MAX
from ..errors import NoPathError
from ..motion import Holonomic, motion_or_holonomic, native_motion, state_dim
from ..roadmap import seed_state
from ..roadmap.build import _build as _build_roadmap
from ..roadmap.build import _int_seed_state
from ..roadmap.files import motion_of, robot_of
from ..world.world import World, as_world
from .path import Path


def _path(states, robot, motion=None) -> Path:
    """The Path of ``states`` (a fresh float64 array a planner made) for ``robot`` (a
    point's path keeps no robot) moving by ``motion`` (None or Holonomic: kept as
    None)."""
    states = np.ascontiguousarray(states, dtype=np.float64)
    if motion is not None and isinstance(motion, Holonomic):
        motion = None
    if robot is None or isinstance(robot, robots.Point):
        return Path._of(states, None, motion)
    return Path._of(states, robot, motion)


class _Clock:
    """The time left of plan's ``time_limit`` (none: no limit), read on the monotonic
    clock; the native work keeps the same limit by the time it is handed."""

    def __init__(self, limit: float | None):
        self.limit = limit
        self.end = None if limit is None else time.monotonic() + limit

    def left(self, doing: str) -> float | None:
        """Seconds left (None for no limit); NoPathError saying what was being done
        once none are."""
        if self.end is None:
            return None
        left = self.end - time.monotonic()
        if left <= 0.0:
            raise self.expired(doing)
        return left

    def ran_out(self) -> bool:
        return self.end is not None and time.monotonic() >= self.end

    def expired(self, doing: str) -> NoPathError:
        return NoPathError(
            "no path found within the time limit of %g s (%s)" % (self.limit or 0.0, doing),
            None,
        )


_NO_LIMIT = _Clock(None)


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
            if code == _native.Contact.INSIDE_REGION:
                raise ValueError(
                    "%s (%r, %r) lies inside obstacle %d; %s"
                    % (name, float(p[0]), float(p[1]), i, _nearest(world, p, robots.Point()))
                )
        for i, code in enumerate(contact):
            if code != 0:
                raise ValueError(
                    "%s (%r, %r) lies on the boundary of obstacle %d; %s"
                    % (name, float(p[0]), float(p[1]), i, _nearest(world, p, robots.Point()))
                )
    return p


def _links(
    world: World,
    roadmap,
    p: np.ndarray,
    connect: int,
    robot=None,
    motion=None,
    to=False,
    c=0.0,
    clock: _Clock = _NO_LIMIT,
):
    """Roadmap vertices joined to ``p`` by a free edge (a free motion of ``robot``,
    by ``motion`` when that is a model other than Holonomic: from ``p`` to the vertex,
    or with ``to`` from the vertex to ``p``; keeping clearance ``c``): the free ones
    among its ``connect``
    nearest (by the robot's metric), or among 4x, 16x, ... as many while none is free
    and not every stored state was tried. Returns the vertices and how many were
    tried."""
    total = roadmap.n_states  # tree entries: a state added twice counts twice
    if total == 0:
        return [], 0
    steered = motion is not None and not isinstance(motion, Holonomic)
    poses = steered or (robot is not None and robot.dim == 3)
    rho = _neighbor_rho(robot, motion) if steered else (robot.rho if poses else 0.0)
    m = connect
    while True:
        clock.left(_SEARCHING)
        if poses:
            ids, xy = _native.nearest_poses(roadmap, p, min(m, INT32_MAX), rho)
        else:
            ids, xy = _native.nearest_vertices(roadmap, p, min(m, INT32_MAX))
        free: np.ndarray
        if not len(ids):
            free = np.zeros(0, dtype=bool)
        elif steered:
            a, b = np.broadcast_arrays(xy, p) if to else np.broadcast_arrays(p, xy)
            free = _edges_free(world, robot, a, b, motion, c, clock)
        elif (robot is None or isinstance(robot, robots.Point)) and c == 0:
            free = np.asarray(world.segments_free(p, xy))
        else:
            a, b = np.broadcast_arrays(p, xy)
            free = _edges_free(world, robot, a, b, None, c, clock)
        # States at a distance whose square overflows are never listed, so fewer than
        # all vertices may come back even when every state was tried.
        if free.any() or m >= total:
            return ids[free].tolist(), len(ids)
        m *= 4


def _body_rho(robot) -> float:
    """The largest distance of the robot's body from its turning point (0 for a
    point, the radius of a disc)."""
    return robots.native_body(robots.robot_or_point(robot)).rho


def _neighbor_rho(robot, motion) -> float:
    """The rho of the SE(2) metric that finds a state's neighbours for ``motion``: the
    body's, or a car's turning radius (as the roadmap builder takes it)."""
    return getattr(motion, "turning_radius", None) or _body_rho(robot)


# What prm was doing when its time ran out, past its roadmap's build.
_SEARCHING = "prm: searching the roadmap"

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
    time_limit: float | None = None,
) -> Path:
    """The shortest path from ``start`` to ``goal`` through ``roadmap``.

    Without a roadmap one is grown for the query, from the engine of ``seed``, in
    batches of 32 states: until start and goal connect through it (each state joined
    to the start when the robot moves freely from the start to it, to the goal when it
    moves freely from it to the goal, and to the states its edges join, either way),
    then by a further quarter of the states it holds
    (more states for a shorter route, at a quarter more of the work), and never past
    ``n_states``. That roadmap is ``build_roadmap(world, m, k, seed)`` for the m
    states it ended with, bit for bit; it is searched as a given one is. Should that
    search find no path (the links are to the ``connect`` nearest states, not to all
    the start sees), the whole ``build_roadmap(world, n_states, k, seed)`` is
    searched instead; when start and goal never connect, that is the roadmap too.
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

    ``clearance=c`` (a number >= 0; None or 0: none) works with every planner and
    robot: with ``"prm"`` and ``"rrt_connect"`` every state and motion of the path
    keeps a distance of at least c from every obstacle and from the sides of the
    bounds, for the robot's body (``World.is_free`` and ``World.motions_free`` with
    ``clearance=c``). Start and goal must keep it (ValueError naming them). A roadmap
    is built with the clearance (``build_roadmap(..., clearance=c)``); a given
    roadmap built for another clearance (or none) is used all the same: the links and
    every edge of a route found are checked with c, and blocked ones searched around,
    as for a roadmap built for another world.

    ``planner="prm"`` (the default; ``"roadmap"`` is its earlier name) is the roadmap
    planner above.

    ``robot`` (default ``Point()``, or the robot ``roadmap`` was built for, with its
    motion model unless ``motion`` is given) plans for a body: ``Disc(radius)`` with start and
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

    ``motion`` (default ``Holonomic()``, the straight motions above) plans for a
    motion model: ``DiffDrive(reverse=...)``, ``Dubins(r)`` or ``ReedsShepp(r)``. Start
    and goal are then poses (x, y, theta; theta wrapped) for every robot, a point's and
    a disc's too, and every motion of the path is the model's shortest motion between
    two consecutive states (its steering), certified free (``World.motions_free(...,
    motion=)``). The direct motion from start to goal is tried first: when it is free
    the path is ``[start, goal]`` (in free space, the shortest steering curve). Else
    ``"prm"`` searches a roadmap built for the robot and the model (``build_roadmap(...,
    robot=, motion=)``; one built for another model is refused with ValueError naming
    both): start is joined to the vertices it drives to freely, the goal to those that
    drive to it, and the route is the shortest by the steering's lengths (A* with the
    position distance, or the SE(2) distance for a differential drive, to the goal as
    heuristic); its edges are checked in the travel direction as above.
    ``"rrt_connect"`` grows its trees by the model's steering (the goal's tree
    backwards, so that each of its states drives to its parent). ``planner="exact"``
    refuses a model (ValueError). The Path keeps the model (``Path.motion``).

    ``time_limit`` (seconds, a positive finite number; default None: none) bounds the
    query for every planner: prm's roadmap build (when no roadmap is given) and its
    search, rrt_connect's trees (it stops at ``max_states``, its draws or the time
    limit, whichever comes first), the exact planners' graph builds and searches. The
    native work keeps the limit itself, without the interpreter lock; once it has
    passed, NoPathError (``side`` None) says that time ran out, and what was being
    done. A query that ends in time returns what it returns without a limit, bit for
    bit.

    Raises ValueError naming the point when start or goal is not finite, outside the
    bounds, inside an obstacle or on an obstacle's boundary (for a body: a pose in
    collision), and NoPathError (its ``side`` says which end is cut off) when no path
    exists.
    """
    if (
        planner == "rrt_connect"
        and robot is None
        and motion is None
        and clearance is None
        and range is None
        and type(world) is World
    ):
        # A point's tree query, the most common single query: the checks below, made
        # in one native call while both ends are free (else by the path below, which
        # says what is wrong with them).
        path = _rrt_point(world, start, goal, seed, max_states, time_limit)
        if path is not None:
            return path
    clock = _Clock(check.time_limit(time_limit))
    as_world(world)
    if planner not in _PLANNERS:
        raise ValueError(
            "planner must be 'prm', 'roadmap', 'exact' or 'rrt_connect', got %r" % (planner,)
        )
    if roadmap is not None and planner in ("prm", "roadmap"):
        # A roadmap knows the robot and the model it was built for: left out, the
        # robot is taken from it, and with it the model unless one is given. A robot
        # given without a model moves straight, as always.
        if robot is None:
            robot = robot_of(roadmap)
            if motion is None:
                motion = motion_of(roadmap)
    robot = robots.robot_or_point(robot)
    motion = motion_or_holonomic(motion)
    if not isinstance(motion, Holonomic):
        if planner == "exact":
            raise ValueError(
                f"planner='exact' plans straight motions of a Point only, not {motion!r}"
            )
        p_start = _configuration("start", start, world, robot, motion)
        p_goal = _configuration("goal", goal, world, robot, motion)
        with _explained(world, robot, p_start, p_goal, clock, motion):
            return _plan_steered(
                world,
                robot,
                motion,
                p_start,
                p_goal,
                roadmap,
                planner=planner,
                n_states=n_states,
                k=k,
                seed=seed,
                connect=connect,
                weight=weight,
                c=check.clearance(clearance),
                max_states=max_states,
                range_=range,
                clock=clock,
            )
    if isinstance(robot, robots.Point):
        p_start, p_goal = _point("start", start, world), _point("goal", goal, world)
    else:
        p_start = _configuration("start", start, world, robot)
        p_goal = _configuration("goal", goal, world, robot)
    with _explained(world, robot, p_start, p_goal, clock):
        return _plan_holonomic(
            world,
            robot,
            p_start,
            p_goal,
            roadmap,
            planner=planner,
            n_states=n_states,
            k=k,
            seed=seed,
            connect=connect,
            weight=weight,
            clearance=clearance,
            max_states=max_states,
            range_=range,
            clock=clock,
        )


@contextlib.contextmanager
def _explained(world, robot, p_start, p_goal, clock: _Clock, motion=None):
    """NoPathError raised for a body (a Disc or a Footprint) gets, when a point would
    cross between start and goal, the reason the body does not (diagnose.py); its
    side stays. A query that ran out of time is not explained: the body may fit."""
    try:
        yield
    except NoPathError as e:
        if isinstance(robot, robots.Point) or clock.ran_out():
            raise
        from .diagnose import body_explanation

        why = body_explanation(world, robot, p_start, p_goal, motion)
        if why is None:
            raise
        raise NoPathError(f"{e}; {why}", e.side) from None


def _plan_holonomic(
    world,
    robot,
    p_start,
    p_goal,
    roadmap,
    *,
    planner,
    n_states,
    k,
    seed,
    connect,
    weight,
    clearance,
    max_states,
    range_,
    clock,
) -> Path:
    """plan for straight motions (start and goal are checked configurations)."""
    if planner == "exact":
        if not isinstance(robot, (robots.Point, robots.Disc)):
            raise ValueError(f"planner='exact' plans for a Point or a Disc, not for {robot!r}")
        return _exact(world, p_start, p_goal, clearance, robot, clock)
    c = check.clearance(clearance)
    _check_clearance(world, robot, None, c, p_start, p_goal)
    if planner == "rrt_connect":
        return _rrt_connect(world, robot, p_start, p_goal, seed, max_states, range_, None, c, clock)
    connect = check.count("connect", connect, 1)
    check.weight(weight)
    grower = None
    if roadmap is None:
        grower = _Grower(world, p_start, p_goal, n_states, k, seed, robot, None, c, clock)
        roadmap = grower.first()
    else:
        _check_roadmap_for(roadmap, robot, Holonomic())

    if p_start.tolist() == p_goal.tolist():  # both finite, of one shape
        return _path(p_start[None, :], robot)
    direct = bool(world.motions_free(p_start, p_goal, robot, clearance=c))
    while True:
        try:
            start_links, tried_s = _links(world, roadmap, p_start, connect, robot, c=c, clock=clock)
            goal_links, tried_g = _links(world, roadmap, p_goal, connect, robot, c=c, clock=clock)
            if not direct:
                _raise_if_cut_off(p_start, p_goal, start_links, goal_links, tried_s, tried_g)
            route = _free_route(
                world,
                roadmap,
                p_start,
                p_goal,
                start_links,
                goal_links,
                direct,
                weight,
                robot,
                c=c,
                clock=clock,
            )
        except NoPathError:
            if grower is None or clock.ran_out() or not grower.stopped_early(roadmap):
                raise
            roadmap = grower.full()
            continue
        return _path(route, robot)


class _Grower:
    """The roadmap of a single query without one: grown batch by batch, from the seed's
    engine, until start and goal connect through it, then by a further
    ``_QUERY_FURTHER`` of its states (at most ``n_states``). Its first m states are a
    build of m states' (``build_roadmap(world, m, k, seed)``, bit for bit). Should the
    search still find no path on it (its links are the ``connect`` nearest, not every
    state the start sees), the build of all ``n_states`` is searched instead."""

    def __init__(self, world, p_start, p_goal, n_states, k, seed, robot, motion, c, clock):
        self.world, self.p_start, self.p_goal = world, p_start, p_goal
        self.n_states = check.count("n_states", n_states, 0)
        self.k = check.count("k", k, 1)
        self.state = seed_state(seed)  # one draw of entropy for seed=None, kept
        self.robot, self.motion, self.c, self.clock = robot, motion, c, clock

    def first(self):
        until = (self.p_start, self.p_goal, _QUERY_FURTHER)
        return self._build(until)

    def stopped_early(self, roadmap) -> bool:
        return roadmap.n_states < self.n_states

    def full(self):
        return self._build(None)

    def _build(self, until):
        clock = self.clock
        try:
            return _build_roadmap(
                self.world,
                self.n_states,
                self.k,
                self.state,
                _QUERY_BATCH,
                None,
                self.robot,
                motion_or_holonomic(self.motion),
                self.c,
                clock.left("prm: building the roadmap"),
                until,
            )
        except TimeoutError as error:
            if clock.end is None:
                raise
            done = getattr(error, "done", None)
            raise clock.expired(
                "prm: %s of %d roadmap states built"
                % ("?" if done is None else done, self.n_states)
            ) from None


# A single query's roadmap grows in batches of this many states, and once start and
# goal connect through it, by this share of its states more: states that a route can
# use to be shorter, for a quarter more of the work.
_QUERY_BATCH = 32
_QUERY_FURTHER = 0.25


_PLANNERS = ("prm", "roadmap", "exact", "rrt_connect")


def _plan_steered(
    world,
    robot,
    motion,
    p_start,
    p_goal,
    roadmap,
    *,
    planner,
    n_states,
    k,
    seed,
    connect,
    weight,
    c,
    max_states,
    range_,
    clock,
) -> Path:
    """plan for a motion model other than Holonomic (start and goal are checked poses),
    keeping clearance ``c``."""
    _check_clearance(world, robot, motion, c, p_start, p_goal)
    if planner != "rrt_connect":
        connect = check.count("connect", connect, 1)
        check.weight(weight)
        if roadmap is not None:
            _check_roadmap_for(roadmap, robot, motion)
    if p_start.tolist() == p_goal.tolist():
        return _path(p_start[None, :], robot, motion)
    # rrt_connect tries the direct motion first itself (natively, the same test).
    if planner != "rrt_connect" and world.motions_free(p_start, p_goal, robot, motion, clearance=c):
        return _path(np.stack([p_start, p_goal]), robot, motion)
    if planner == "rrt_connect":
        return _rrt_connect(
            world, robot, p_start, p_goal, seed, max_states, range_, motion, c, clock
        )
    grower = None
    if roadmap is None:
        grower = _Grower(world, p_start, p_goal, n_states, k, seed, robot, motion, c, clock)
        roadmap = grower.first()
    while True:
        start_links, tried_s = _links(
            world, roadmap, p_start, connect, robot, motion, c=c, clock=clock
        )
        goal_links, tried_g = _links(
            world, roadmap, p_goal, connect, robot, motion, to=True, c=c, clock=clock
        )
        try:
            _raise_if_cut_off(p_start, p_goal, start_links, goal_links, tried_s, tried_g, motion)
        except NoPathError:
            if grower is None or clock.ran_out() or not grower.stopped_early(roadmap):
                raise
            roadmap = grower.full()
            continue
        try:
            route = _free_route(
                world,
                roadmap,
                p_start,
                p_goal,
                start_links,
                goal_links,
                False,
                weight,
                robot,
                motion,
                c,
                clock,
            )
        except NoPathError:
            if clock.ran_out():  # the search's time is up, not its links
                raise
            # A model's edges may hold one way only (a car near a wall may reach a state
            # and never leave it): the links may all lie in parts of the roadmap that
            # do not reach one another while farther states would join them. Links to
            # 4x as many states are tried, until every state was.
            if min(tried_s, tried_g) >= roadmap.n_states:
                if grower is None or not grower.stopped_early(roadmap):
                    raise
                roadmap = grower.full()
            else:
                connect *= 4
            continue
        return _path(route, robot, motion)


def _check_roadmap_for(roadmap, robot, motion) -> None:
    """Refuses (ValueError naming both) a roadmap built for another robot or model, or
    holding states of another width."""
    check.roadmap(roadmap)
    built_for = robot_of(roadmap)
    if built_for != robot:
        raise ValueError(
            f"roadmap was built for {built_for!r}, not for robot {robot!r}: build one "
            "with build_roadmap(..., robot=robot)"
        )
    moved_by = motion_of(roadmap)
    if moved_by != motion_or_holonomic(motion):
        raise ValueError(
            f"roadmap was built for motion {moved_by!r}, not for motion {motion!r}: build "
            "one with build_roadmap(..., motion=motion)"
        )
    dim = state_dim(robot, motion)
    if roadmap.n_states and roadmap.state_size != dim:
        raise ValueError(
            "roadmap must hold %d-D states, it holds %d-D ones" % (dim, roadmap.state_size)
        )


def _check_clearance(world, robot, motion, c, p_start, p_goal) -> None:
    """Refuses (ValueError naming it) a start or goal that does not keep clearance
    ``c`` for ``robot`` (checked free already)."""
    if c == 0:
        return
    for name, q in (("start", p_start), ("goal", p_goal)):
        if not world.is_free(q, robot, motion, clearance=c):
            raise ValueError(
                f"{name} ({_shown(q.tolist())}) lies within clearance {c!r} of an obstacle "
                f"or of the bounds for {robot!r}"
            )


def _raise_if_cut_off(p_start, p_goal, start_links, goal_links, tried_s, tried_g, motion=None):
    """NoPathError naming the end(s) that reach no roadmap state."""
    cut = [name for name, links in (("start", start_links), ("goal", goal_links)) if not links]
    if not cut:
        return
    side = "both" if len(cut) == 2 else cut[0]
    if motion is not None and not isinstance(motion, Holonomic):
        how = {
            "start": "drives freely to none",
            "goal": "is driven to freely from none",
        }
    else:
        how = {"start": "sees none", "goal": "sees none"}
    detail = "; ".join(
        "%s (%s) %s of the %d nearest roadmap states"
        % (
            name,
            ", ".join(map(repr, (p_start if name == "start" else p_goal).tolist())),
            how[name],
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


def _configuration(name: str, value, world: World, robot, motion=None) -> np.ndarray:
    """A start or goal for a body: ``robot.dim`` finite values (a pose of 3 for every
    robot with a motion model other than Holonomic; theta wrapped), with the body free
    there (ValueError naming the configuration otherwise)."""
    dim = state_dim(robot, motion)
    q = check.configurations(name, value, dim)
    if q.ndim != 1:
        raise ValueError(f"{name} must be one configuration, got shape {q.shape}")
    values = q.tolist()
    if not all(map(math.isfinite, values)):
        raise ValueError(f"{name} must be finite, got {tuple(values)!r}")
    q = q.copy()
    if dim == 3:
        q[2] = values[2] = robots.wrap_scalar(values[2])
    x0, y0, x1, y1 = world.bounds
    if not (x0 <= values[0] <= x1 and y0 <= values[1] <= y1):
        raise ValueError(
            f"{name} ({_shown(values)}) lies outside the world's bounds {world.bounds!r}"
        )
    if not world._native.states_free(robots.native_body(robot), q.reshape(1, -1))[0]:
        raise ValueError(
            f"{name} ({_shown(values)}) is in collision for {robot!r} (it meets an "
            f"obstacle or leaves the bounds); {_nearest(world, q, robot, motion)}"
        )
    return q


def _nearest(world, q, robot, motion=None) -> str:
    """Where the configuration ``q`` in collision could go instead (diagnose.py)."""
    from .diagnose import nearest_free, nearest_text

    return nearest_text(nearest_free(world, q, robot, motion))


def _shown(values) -> str:
    return ", ".join(repr(float(v)) for v in values)


def _rrt_point(world, start, goal, seed, max_states, time_limit) -> Path | None:
    """plan(world, start, goal, planner="rrt_connect", seed=seed, max_states=max_states,
    time_limit=time_limit) for a point, or None when start or goal is not a free point
    given as a tuple, list or array (plan's own checks then say why). The same path and
    errors as _rrt_connect's."""
    clock = _NO_LIMIT if time_limit is None else _Clock(check.time_limit(time_limit))
    if not (_two_numbers(start) and _two_numbers(goal)):
        return None
    try:
        # Rows (start, start) and (goal, goal), in one conversion.
        ends = np.array((start, start, goal, goal), dtype=np.float64).reshape(2, 4)
    except (TypeError, ValueError, OverflowError):
        return None
    # A degenerate segment is free exactly when its point is finite, in the bounds and
    # touches no obstacle.
    native = world._native
    free = native.segments_free(ends)
    if not (free[0] and free[1]):
        return None
    max_states = check.count("max_states", max_states, 2)
    p_start, p_goal = ends[0, :2], ends[1, :2]
    if ends[0, 0] == ends[1, 0] and ends[0, 1] == ends[1, 1]:
        return Path._of(ends[0:1, :2].copy(), None, None)
    try:
        states, n_tree, draws = _native.rrt_connect(
            native,
            robots.native_body(_POINT),  # kept by the Point class
            p_start,
            p_goal,
            # An int's engine state is remembered; the core only reads it.
            _int_seed_state(seed) if type(seed) is int and seed >= 0 else seed_state(seed),
            max_states,
            _default_range(world),
            None,
            0.0,
            clock.left("rrt_connect: 2 states in the trees"),
        )
    except TimeoutError as error:
        if clock.end is None:
            raise
        raise _rrt_expired(clock, error) from None
    if not len(states):
        return _rrt_path(states, n_tree, draws, max_states, None, None)
    return Path._of(states, None, None)  # a fresh float64 array from the core


def _two_numbers(value) -> bool:
    """Whether ``value`` is plainly a point: a tuple or list of two Python floats or
    ints (or numpy float64s), or an array of shape (2,) of floats or integers."""
    kind = type(value)
    if kind is tuple or kind is list:
        return len(value) == 2 and type(value[0]) in _NUMBERS and type(value[1]) in _NUMBERS
    return kind is np.ndarray and value.shape == (2,) and value.dtype.kind in "fiu"


_NUMBERS = (float, int, np.float64)
_POINT = robots.Point()


def _default_range(world) -> float:
    """rrt_connect's step when none is given: 0.2 of the bounds' diagonal."""
    bounds = world.bounds
    range_ = _RANGES.get(bounds)
    if range_ is None:
        x0, y0, x1, y1 = bounds
        range_ = 0.2 * float(np.hypot(x1 - x0, y1 - y0))
        if len(_RANGES) < 1024:
            _RANGES[bounds] = range_
    return range_


_RANGES: dict = {}  # the default step of the bounds seen (a few worlds' worth)


def _rrt_path(states, n_tree, draws, max_states, robot, motion) -> Path:
    """The Path of rrt_connect's states, or NoPathError saying why the trees did not
    join."""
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
    return _path(states, robot, motion)


def _rrt_connect(
    world,
    robot,
    p_start,
    p_goal,
    seed,
    max_states,
    range_,
    motion=None,
    c=0.0,
    clock=_NO_LIMIT,
) -> Path:
    max_states = check.count("max_states", max_states, 2)
    if range_ is None:
        range_ = _default_range(world)
    else:
        range_ = check.positive_number("range", range_)
    start = np.ascontiguousarray(p_start, dtype=np.float64)
    goal = np.ascontiguousarray(p_goal, dtype=np.float64)
    if start.tolist() == goal.tolist():
        return _path(start[None, :], robot, motion)
    steered = motion is not None and not isinstance(motion, Holonomic)
    try:
        states, n_tree, draws = _native.rrt_connect(
            world._native,
            robots.native_body(robot),
            start,
            goal,
            seed_state(seed),
            max_states,
            range_,
            native_motion(motion) if steered else None,
            c,
            clock.left("rrt_connect: 2 states in the trees"),
        )
    except TimeoutError as error:
        if clock.end is None:
            raise
        raise _rrt_expired(clock, error) from None
    return _rrt_path(states, n_tree, draws, max_states, robot, motion)


def _rrt_expired(clock, error: TimeoutError) -> NoPathError:
    """NoPathError saying that rrt_connect's time ran out (with the states in its
    trees)."""
    done = getattr(error, "done", None)
    return clock.expired("rrt_connect: %s states in the trees" % ("?" if done is None else done))


def _exact(world, p_start, p_goal, clearance, robot, clock=_NO_LIMIT) -> Path:
    try:
        return _exact_within(world, p_start, p_goal, clearance, robot, clock)
    except TimeoutError:
        if clock.end is None:
            raise
        raise clock.expired("exact: %s" % _exact_doing(robot, clearance)) from None


def _exact_doing(robot, clearance) -> str:
    if isinstance(robot, robots.Disc) or clearance is not None:
        return "the disc's shortest paths"
    return "the visibility graph"


def _exact_within(world, p_start, p_goal, clearance, robot, clock) -> Path:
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
        states, touches = exact_path(
            world, p_start, p_goal, clock.left("exact: the visibility graph")
        )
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
    states, arcs = disc_path(
        world, p_start, p_goal, disc.radius, clock.left("exact: the disc's shortest paths")
    )
    return Path._of_arcs(states, arcs, disc)


def _free_route(
    world,
    roadmap,
    p_start,
    p_goal,
    start_links,
    goal_links,
    direct,
    weight,
    robot=None,
    motion=None,
    c=0.0,
    clock: _Clock = _NO_LIMIT,
):
    """The states of the shortest route whose every edge is free in ``world``
    (keeping clearance ``c``).

    The roadmap may have been built for another world (or grown since): the edges of
    each route found are checked, and the search runs again without the blocked ones,
    which are remembered for this query only. The links were checked already. After
    a few rounds every edge of the roadmap is checked at once, so that a roadmap with
    many blocked edges costs one more search, not one search per blocked edge. Each
    round excludes at least one more edge, so the rounds end.
    """
    excluded = [np.zeros((0, 2), dtype=np.int64)]
    steered = motion is not None and not isinstance(motion, Holonomic)
    if steered:
        rho = _body_rho(robot)
        model = native_motion(motion)
    else:
        rho = robot.rho if robot is not None and robot.dim == 3 else 0.0
        model = None
    rounds = 0
    checked_all = False
    while True:
        try:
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
                model,
                clock.left(_SEARCHING),
            )
        except TimeoutError:
            if clock.end is None:
                raise
            raise clock.expired(_SEARCHING) from None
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
        blocked = ~_edges_free(world, robot, xy[1:last], xy[2 : last + 1], motion, c, clock)
        if not blocked.any():
            return xy
        pairs = np.stack([route[1:last], route[2 : last + 1]], axis=1)[blocked]
        excluded.append(pairs)
        rounds += 1
        if rounds >= _PATH_ROUNDS and not checked_all:
            checked_all = True
            excluded.append(_blocked_edges(world, roadmap, robot, motion, c, clock))


def _edges_free(world, robot, a, b, motion=None, c=0.0, clock: _Clock = _NO_LIMIT) -> np.ndarray:
    """Whether each motion a[i] -> b[i] is free for ``robot`` (a point by default),
    moving by ``motion`` (None: holonomic), keeping clearance ``c``, tested within the
    time left."""
    try:
        if motion is not None and not isinstance(motion, Holonomic):
            return world._native.motions_free(
                robots.native_body(robots.robot_or_point(robot)),
                np.ascontiguousarray(a),
                np.ascontiguousarray(b),
                native_motion(motion),
                c,
                clock.left(_SEARCHING),
            )
        if (robot is None or isinstance(robot, robots.Point)) and c == 0:
            ab = np.concatenate((a, b), axis=1)
            if clock.end is None or len(ab) <= _SEGMENTS_PER_LOOK:
                return world._native.segments_free(ab)
            # Segment tests are quick: the clock is read between slices of them.
            parts = []
            for i in range(0, len(ab), _SEGMENTS_PER_LOOK):
                clock.left(_SEARCHING)
                parts.append(world._native.segments_free(ab[i : i + _SEGMENTS_PER_LOOK]))
            return np.concatenate(parts)
        return world._native.motions_free(
            robots.native_body(robots.robot_or_point(robot)),
            np.ascontiguousarray(a),
            np.ascontiguousarray(b),
            None,
            c,
            clock.left(_SEARCHING),
        )
    except TimeoutError:
        if clock.end is None:
            raise
        raise clock.expired(_SEARCHING) from None


# Segments tested between two looks at the clock (a few milliseconds of tests).
_SEGMENTS_PER_LOOK = 4096


def _blocked_edges(
    world, roadmap, robot=None, motion=None, c=0.0, clock: _Clock = _NO_LIMIT
) -> np.ndarray:
    """Every roadmap edge that is not free in ``world``, as (m, 2) vertex pairs (each
    stored row (v, w) checked from v to w: a directed roadmap's ways one by one)."""
    # Every stored row: a row whose reverse is missing (a restored file may hold one)
    # is checked too.
    a, b, _ = _native.roadmap_edges(roadmap, False)
    # The states are read after the edges: vertices only ever get added, so every
    # vertex the edges name has its state here.
    states = _native.vertex_states(roadmap)
    free = _edges_free(world, robot, states[a], states[b], motion, c, clock)
    return np.stack([a, b], axis=1)[~free].astype(np.int64)
