"""Reproducible roadmaps: ``build_roadmap`` on brimquell's own seeded engine."""

from __future__ import annotations

import functools

import numpy as np

import _brimquell

from .. import _native, robots
from .. import _validate as check
from ..motion import Holonomic, motion_or_holonomic, native_motion
from ..world.world import World, as_world
from .files import remember_clearance, remember_robot


def seed_state(seed) -> np.ndarray:
    """The engine state (four uint64 words) for ``seed``: a non-negative integer, a
    ``numpy.random.SeedSequence``, or None for fresh entropy from the OS."""
    if type(seed) is int and seed >= 0:  # the common case, remembered
        return _int_seed_state(seed).copy()
    return check.seed_sequence(seed).generate_state(4, np.uint64)


@functools.lru_cache(maxsize=4096)
def _int_seed_state(seed: int) -> np.ndarray:
    return np.random.SeedSequence(seed).generate_state(4, np.uint64)


def _progress_bar(progress, total):
    if not progress:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:  # pragma: no cover - depends on the environment
        raise ImportError("progress bars need tqdm: pip install 'brimquell[progress]'") from None
    return tqdm(total=total, unit="state", desc="roadmap", leave=False)


def build_roadmap(
    world: World,
    n_states: int,
    k: int = 10,
    seed=None,
    *,
    robot=None,
    motion=None,
    batch_size: int = 256,
    progress: bool = False,
    clearance=None,
    time_limit: float | None = None,
) -> _brimquell.Roadmap:
    """Grow a probabilistic roadmap of ``n_states`` free states over ``world``.

    States are drawn uniformly in the bounds (x then y, rejecting points in
    obstacles) from brimquell's own seeded generator. The first state is added alone;
    every later one is joined to each of its ``k`` nearest stored states (nearest
    first) whose straight edge is free, with the squared length as the edge's cost,
    recorded at both ends as ``_brimquell.build_prm`` does.

    The same world, arguments and integer ``seed`` give a bit-identical roadmap on
    every run and machine (``batch_size`` only sets how often the build looks up
    from its work; it does not change the result). ``seed=None`` draws fresh
    entropy; a ``numpy.random.SeedSequence`` is accepted too (e.g. from ``spawn``).

    The build runs without the interpreter lock, so several threads can build at
    once. Ctrl-C stops it (KeyboardInterrupt) within one batch. ``progress=True``
    shows a tqdm bar. Raises RuntimeError when no new free point turns up in a
    million draws (a world with no free space).

    ``robot`` (default ``Point()``, today's point roadmap, bit for bit) builds for a
    body: for a ``Disc`` the states are drawn as for a point but free for the disc,
    edges pass the capsule test and cost their squared length; for a ``Footprint``
    the states are poses (x, y uniform in the bounds, then theta uniform in
    [-pi, pi) from the same engine), neighbours are the k nearest by the SE(2)
    metric (``position distance + rho * |shorter turn|``), edges are certified motions
    (``World.motions_free``) and cost the squared SE(2) distance. The roadmap
    remembers its robot (``save``, ``load`` and pickling keep it); ``plan`` refuses
    it for another robot.

    ``motion`` (default ``Holonomic()``, the straight motions above) builds for a motion
    model: with ``DiffDrive(...)``, ``Dubins(r)`` or ``ReedsShepp(r)`` the states are
    poses for every robot (a ``Point`` and a ``Disc`` too), drawn as a footprint's are
    and free for the robot; neighbours are the k nearest by the SE(2) metric (rho the
    robot's, or the turning radius of a car); an edge is the model's shortest motion
    (its steering), certified free, and costs its length squared. A symmetric model
    (``DiffDrive(reverse=True)``, ``ReedsShepp``) records each edge at both ends at one
    cost. One that is not (``DiffDrive()``, ``Dubins``) checks both ways: the row for s
    in q's list costs the way q -> s and the row for q in s's list the way s -> q,
    +inf for a way that is blocked (an edge is kept when either way is free). The
    roadmap remembers its model as it remembers its robot; ``plan`` refuses it for
    another model.

    ``clearance=c`` (a number >= 0; None or 0: the builds above, bit for bit) keeps
    every state and every edge at least c from the obstacles and from the sides of
    the bounds (``World.is_free`` and ``World.motions_free`` with ``clearance=c``; a
    point's states are then drawn as a disc's are). The roadmap remembers its
    clearance (``save``, ``load`` and pickling keep it); ``plan`` with another
    clearance still uses it, checking every edge of a route it finds with its own
    clearance.

    ``time_limit`` (seconds, a positive finite number; default None: none) bounds the
    build: once it has passed, the build stops (checked before every state, without the
    interpreter lock) and raises TimeoutError saying how many of the states were built
    (also its attribute ``done``). A build that ends in time is the same as without
    a limit, bit for bit.
    """
    as_world(world)
    n_states = check.count("n_states", n_states, 0)
    k = check.count("k", k, 1)
    batch_size = check.count("batch_size", batch_size, 1)
    limit = check.time_limit(time_limit)
    robot = robots.robot_or_point(robot)
    motion = motion_or_holonomic(motion)
    c = check.clearance(clearance)
    state = seed_state(seed)
    bar = _progress_bar(progress, n_states)
    callback = None
    if bar is not None:

        def callback(done, bar=bar):
            bar.update(done - bar.n)

    try:
        return _build(world, n_states, k, state, batch_size, callback, robot, motion, c, limit)
    except TimeoutError as error:
        if limit is None:
            raise
        done = getattr(error, "done", None)
        timeout = TimeoutError(
            "building the roadmap took longer than the time limit of %s s (%s of %d states "
            "built)" % (_seconds(limit), "?" if done is None else done, n_states)
        )
        setattr(timeout, "done", done)  # noqa: B010 - an attribute TimeoutError lacks
        raise timeout from None
    finally:
        if bar is not None:
            bar.close()


def _seconds(limit: float) -> str:
    """A time limit as its message shows it (0.5, 2, 1e-06)."""
    return "%g" % limit


def _build(world, n_states, k, state, batch_size, callback, robot, motion, c, limit, until=None):
    """The native build for the robot, model and clearance (a point's roadmap keeping
    no clearance remembers no robot). ``until`` (start, goal, further) ends it between
    two batches once start and goal connect through it, and ``further`` of its states
    later (plan's single queries)."""
    query = {}
    if until is not None:
        query = dict(until_start=until[0], until_goal=until[1], further=until[2])
    if isinstance(robot, robots.Point) and isinstance(motion, Holonomic) and c == 0:
        return _native.build_roadmap(
            world._native, n_states, k, state, batch_size, callback, time_limit=limit, **query
        )
    steered = not isinstance(motion, Holonomic)
    roadmap = _native.build_roadmap(
        world._native,
        n_states,
        k,
        state,
        batch_size,
        callback,
        robots.native_body(robot),
        native_motion(motion) if steered else None,
        c,
        limit,
        **query,
    )
    if steered:
        remember_robot(roadmap, robot, motion)
    else:
        remember_robot(roadmap, robot)
    remember_clearance(roadmap, c)
    return roadmap
