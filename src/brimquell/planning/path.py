"""Path: a polyline through free space, with shortcutting and resampling."""

from __future__ import annotations

import math

import numpy as np

from .. import _native
from .. import _validate as check
from ..errors import NoPathError
from ..motion import Holonomic, motion_or_holonomic, native_motion, state_dim
from ..robots import Point, native_body, robot_or_point
from ..robots import wrap_angle as wrap
from ..world.world import World, as_world
from . import path_export
from .arcs import lengths as arc_lengths
from .arcs import resample as arc_resample
from .exact import optimal_length


def _robot(robot, columns: int, motion=None):
    """The robot a path keeps: None for a point (given as None or ``Point()``), else the
    robot, whose states (by ``motion``: poses for any model but Holonomic) must have
    as many values as the states have columns."""
    if robot is None:
        return None
    robot = robot_or_point(robot)
    dim = state_dim(robot, motion)
    if dim != columns:
        raise ValueError(
            "a %s's states have %d columns, these have %d" % (robot.kind, dim, columns)
        )
    return None if isinstance(robot, Point) else robot


def _motion(motion, columns: int):
    """The motion model a path keeps: None for Holonomic (given as None or
    ``Holonomic()``), else the model, whose states are poses (3 columns)."""
    if motion is None:
        return None
    motion = motion_or_holonomic(motion)
    if isinstance(motion, Holonomic):
        return None
    if columns != 3:
        raise ValueError(f"a path moving by {motion!r} has poses (3 columns), these have {columns}")
    return motion


_add = np.add.reduce  # np.sum's reduction, without its dispatch

# A body's shortcut: rounds of cutting again through poses spread along the path, and
# the parts each segment is split into for them.
_ROUNDS = 4
_SPREAD = 8
# The local improvement after the greedy cuts: the shares of the shorter segment at
# which a bend is cut, the steps toward the middle of its neighbours' motion a state
# is pulled by (largest first), the pairs of places cut between in each round, the
# fixed seed they are drawn from, the least gain (a share of the path's length) a
# change must bring, and the least share a round must shorten the path by to go on.
_CORNER_SHARES = np.array([0.5, 0.25, 0.1, 0.03])
_PULL_STEPS = np.array([1.0, 0.5, 0.25, 0.1, 0.03, 0.01])
_PLACES = 48
_SEED = 20261218
_MIN_STEP = 1e-6
_MIN_GAIN = 1e-5


def turns(a, b) -> np.ndarray:
    """The shorter turn from heading ``a`` to heading ``b``, in [-pi, pi)."""
    return wrap(np.asarray(b, dtype=np.float64) - np.asarray(a, dtype=np.float64))


def motion_turns(a, b) -> np.ndarray:
    """The signed turn of each motion from pose ``a[i]`` to pose ``b[i]`` ((n, 3)
    arrays, or single poses): the shorter turn, except for a half turn.

    A half turn (the shorter turn is -pi from one end or the other) has no shorter way
    round; the core takes it clockwise from its leading end, the one of higher wrapped
    heading (ties, which no half turn has, by x, y and the heading as given), and
    counterclockwise toward it. It so keeps off the seam at +-pi, and the motion from
    ``a`` to ``b`` is the one from ``b`` to ``a``: the same poses, which is what
    ``World.motions_free`` certifies either way."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    turn = turns(a[..., 2], b[..., 2])
    # Only a turn within rounding of pi can be a half turn, from this end or the other
    # (whose turn rounds alike while the headings differ by less than a full turn).
    near = ~(np.abs(turn) < _NEAR_HALF) | ~(np.abs(b[..., 2] - a[..., 2]) < _FULL_TURN)
    if not near.any():
        return turn
    back = turns(b[..., 2], a[..., 2])
    half = near & ((turn == -_PI) | (back == -_PI))
    if half.any():
        turn = np.where(half, np.where(_leads(a, b), -_PI, _PI), turn)
    return turn


def _leads(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Whether pose ``a[i]`` leads its half turn to ``b[i]``: the core's order of the
    two ends (wrapped heading, then x, y and the heading as given; greater leads)."""
    ta, tb = wrap(a[..., 2]), wrap(b[..., 2])
    keys = [(ta, tb), (a[..., 0], b[..., 0]), (a[..., 1], b[..., 1]), (a[..., 2], b[..., 2])]
    out = np.zeros(np.broadcast(ta, tb).shape, dtype=bool)
    decided = np.zeros_like(out)
    for u, v in keys:
        out = np.where(decided, out, u > v)
        decided = decided | (u != v)
    return out


_PI = math.pi
_FULL_TURN = 2 * math.pi
# Turns at least this far from 0 are looked at as possible half turns.
_NEAR_HALF = math.pi - 1e-9


class Path:
    """A polyline through free space: ``states`` is an (n, 2) array of points, or for a
    robot that turns (a ``Footprint``) an (n, 3) array of poses (x, y, theta), start first.

    ``robot`` is the body that moves along it (None: a point), ``motion`` how it moves
    between the states (a model of ``brimquell.motion``; any model but ``Holonomic()``
    has poses for states, whatever the robot).

    ``Holonomic()`` (the default): between two poses the position moves straight and
    the heading turns the shorter way at a proportional rate (a half turn, which has
    no shorter way, keeps off the seam at +-pi: the same motion whichever end it
    starts from, see ``motion_turns``). ``length`` is measured by the robot's metric:
    for a footprint the sum of the SE(2) distances ``|dxy| + rho * |shorter turn|`` (rho:
    the footprint's largest vertex distance from its turning point), otherwise the
    Euclidean length (of the positions, for poses without a robot).

    Another model: between two poses the robot follows the model's shortest motion
    (its steering), and ``length`` is the sum of the model's distances: for
    ``Dubins`` and ``ReedsShepp`` the metres the reference point travels along the
    arcs and straights, for ``DiffDrive`` the straights' metres plus rho times the
    spins' radians (rho: the robot's reach, a disc's radius, 0 for a point).
    ``directions`` and ``cusps`` tell where a car drives backwards.

    ``cost`` is the sum of the squared segment distances by the same measure (the
    measure roadmaps price edges with).
    """

    __slots__ = ("_states", "_touches", "_robot", "_motion", "_arcs")

    def __init__(self, states, *, robot=None, motion=None, touches_obstacles: bool = False):
        self._states = check.path_states(states)
        self._motion = _motion(motion, self._states.shape[1])
        self._robot = _robot(robot, self._states.shape[1], self._motion)
        self._touches = bool(touches_obstacles)
        self._arcs = None

    @classmethod
    def _of(cls, states: np.ndarray, robot, motion=None) -> Path:
        """The path of ``states`` that a planner just made (a fresh, finite float64
        array of ``state_dim(robot, motion)`` columns; ``robot`` a body or None,
        ``motion`` a model other than Holonomic or None): no checks, no copy."""
        path = cls.__new__(cls)
        states.setflags(write=False)
        path._states, path._robot, path._touches, path._motion = states, robot, False, motion
        path._arcs = None
        return path

    @classmethod
    def _of_arcs(cls, states: np.ndarray, arcs: np.ndarray, robot) -> Path:
        """``_of`` for a path whose pieces may be arcs: ``arcs`` (a fresh float64 array
        of one row (cx, cy, sweep) per piece, see ``planning.arcs``)."""
        path = cls._of(states, robot)
        arcs.setflags(write=False)
        path._arcs = arcs  # type: ignore[assignment]
        return path

    @property
    def arcs(self):
        """None for a polyline; else per piece from state i to i + 1 a row (cx, cy,
        sweep): an arc about (cx, cy) sweeping that signed angle, or a straight piece
        where sweep is 0 (read-only; see ``brimquell.planning.arcs``)."""
        return self._arcs

    def __setstate__(self, state):
        # Paths pickled before the flag (or the robot, or the motion) existed carry
        # only their states.
        _, slots = state if isinstance(state, tuple) else (None, state)
        self._states = slots["_states"]
        self._touches = bool(slots.get("_touches", False))
        self._robot = slots.get("_robot")
        self._motion = slots.get("_motion")
        self._arcs = slots.get("_arcs")

    @property
    def robot(self):
        """The robot that moves along the path (None for a point)."""
        return self._robot

    @property
    def motion(self):
        """How the robot moves between the states: a motion model (``Holonomic()``
        for straight motions, the default)."""
        return motion_or_holonomic(self._motion)

    @property
    def touches_obstacles(self) -> bool:
        """Whether the path touches an obstacle's boundary: only an exact shortest path
        (``plan(..., planner="exact")`` without ``clearance``) may; it is then not free
        by ``World.segments_free``."""
        return self._touches

    def optimality(self, world: World) -> float:
        """This path's length over the length of the shortest path between its ends
        in ``world`` (1.0 for an optimal path); ``inf`` when the ends coincide but the
        path does not stay there. Raises NoPathError when no path joins the ends.
        Defined for the paths of a point and of a disc (``robot=Disc(r)``, measured
        against the disc's exact shortest path); ValueError for other robots."""
        as_world(world)
        radius = getattr(self._robot, "radius", None)
        if (self._robot is not None and radius is None) or self._states.shape[1] != 2:
            raise ValueError("optimality is defined for the paths of a point robot or a disc only")
        best = optimal_length(world, self._states[0], self._states[-1], radius)
        if best is None:
            raise NoPathError("no path joins this path's ends in the world", None)
        length = self.length
        if best == 0.0:
            return 1.0 if length == 0.0 else float("inf")
        return length / best

    @property
    def states(self) -> np.ndarray:
        """The (n, 2) states or (n, 3) poses (read-only)."""
        return self._states

    def _distances(self, a: np.ndarray, b: np.ndarray) -> np.ndarray:
        """The robot's distances between the states ``a[i]`` and ``b[i]``."""
        # The sum of the two squares, as a sum over the rows' axis adds them.
        dxy = b[:, :2] - a[:, :2]
        dxy *= dxy
        d = np.sqrt(dxy[:, 0] + dxy[:, 1])
        rho = getattr(self._robot, "rho", None)
        if rho is not None:
            d = d + rho * np.abs(turns(a[:, 2], b[:, 2]))
        return d

    def _segment_distances(self) -> np.ndarray:
        s = self._states
        if self._motion is not None:
            return self._lengths(s[:-1], s[1:])
        if self._arcs is not None:
            return arc_lengths(s, self._arcs)
        return self._distances(s[:-1], s[1:])

    def _rho(self) -> float:
        """The robot's reach from its turning point, which prices its spins (the
        core body's rho; 0 for a point)."""
        if self._robot is None:
            return 0.0
        return native_body(self._robot).rho

    def _native_motion(self):
        return native_motion(self._motion)

    @property
    def directions(self) -> np.ndarray:
        """The driving direction of each driving piece of the path's motions, in
        travel order (int8: +1 forward, -1 backward): the arcs and straights of a car,
        the straights of a differential drive; spins on the spot are not driving
        pieces. Empty for a holonomic path, whose motions are slides in any
        direction. A ``Dubins`` path never has -1."""
        s = self._states
        if self._motion is None or len(s) < 2:
            return np.zeros(0, dtype=np.int8)
        # A step no shorter than any motion splits every piece into one part.
        step = max(float(self._segment_distances().max()), 1.0)
        _, directions, _ = _native.resample_motions(self._native_motion(), self._rho(), s, step)
        return directions[directions != 0]

    @property
    def cusps(self) -> np.ndarray:
        """The indices into ``directions`` where the direction changes (``i`` where
        ``directions[i] != directions[i - 1]``): where a car stops and reverses."""
        d = self.directions
        return np.flatnonzero(d[1:] != d[:-1]) + 1

    @property
    def length(self) -> float:
        """The path's length by the planner's metric (see the class docstring)."""
        return float(_add(self._segment_distances()))

    def _pieces(self) -> list:
        """The steering pieces of each motion (rows: kind, travel, curvature, turn, dx,
        dy), for a path with a motion model."""
        s, motion, rho = self._states, self._native_motion(), self._rho()
        return [_native.steering_pieces(motion, rho, a, b) for a, b in zip(s[:-1], s[1:])]

    @property
    def xy_length(self) -> float:
        """The metres the robot's reference point travels (spins on the spot add
        nothing): the positions' Euclidean length for straight motions, the arcs'
        and straights' lengths for a motion model, the arcs' for a disc's exact path."""
        s = self._states
        if len(s) < 2:
            return 0.0
        if self._arcs is not None:
            return self.length
        if self._motion is None:
            d = np.diff(s[:, :2], axis=0)
            return float(_add(np.hypot(d[:, 0], d[:, 1])))
        return float(sum(np.abs(p[:, 1]).sum() for p in self._pieces()))

    @property
    def rotation(self) -> float:
        """The radians the robot's heading turns in all (absolute turns added up): the
        turns of the motions between poses (a car's arcs, a differential drive's spins,
        the shorter turns of straight motions); 0 for a path of points, which has no
        heading."""
        s = self._states
        if len(s) < 2 or s.shape[1] != 3:
            return 0.0
        if self._motion is None:
            return float(_add(np.abs(motion_turns(s[:-1], s[1:]))))
        total = 0.0
        for p in self._pieces():
            total += float(np.abs(p[:, 3]).sum() + np.abs(p[:, 1] * p[:, 2]).sum())
        return total

    def _state_directions(self):
        """One driving direction per state for hand-over (the first driving piece of
        the motion leaving it; the last state: of the motion reaching it; 0 where a
        motion only turns on the spot), or None for a path without a motion model."""
        if self._motion is None:
            return None
        n = len(self._states)
        out = np.zeros(n, dtype=np.int8)
        for i, p in enumerate(self._pieces()):
            driving = p[(p[:, 0] == 2) | (p[:, 0] == 3)]
            if len(driving):
                out[i] = -1 if driving[0, 1] < 0 else 1
                if i + 1 == n - 1:
                    out[i + 1] = -1 if driving[-1, 1] < 0 else 1
        return out

    def to_csv(self, path=None):
        """Writes the path as CSV to ``path`` (a file name or an open text file), or
        returns the text when ``path`` is None: a header line, then one row per state,
        ``x,y,theta`` for poses and ``x,y`` for points, plus ``direction`` (+1 forward,
        -1 backward, 0 a turn on the spot) for a path with a motion model. Floats are
        written exactly (``repr``). Resample first for poses along the true curves."""
        directions = self._state_directions()
        if path is None:
            return path_export.csv_text(self, directions)
        path_export.write_csv(self, path, directions)
        return None

    def to_json(self, frame_id: str = "map") -> str:
        """The path as JSON text in the shape of a ROS ``nav_msgs/Path`` reduced to
        position and yaw: ``{"frame_id": ..., "poses": [{"x": .., "y": .., "theta":
        ..}, ...]}``. A path of points gets each state's direction of travel as its
        yaw. Resample first for poses along the true curves."""
        return path_export.json_text(self, frame_id)

    @property
    def cost(self) -> float:
        d = self._segment_distances()
        return float(_add(d * d))

    def __len__(self):
        return len(self._states)

    def __array__(self, dtype=None, copy=None):
        return np.array(self._states, dtype=dtype)

    def __repr__(self):
        return "Path(%d states, length=%.6g)" % (len(self), self.length)

    def _with(self, states) -> Path:
        return Path(states, robot=self._robot, motion=self._motion)

    def _free(self, world: World, a, later, c: float = 0.0) -> np.ndarray:
        """Whether the robot moves freely from state ``a`` to each of ``later`` (by the
        path's motion model: the drive from ``a`` to each), keeping clearance ``c``."""
        if self._motion is not None:
            return np.asarray(
                world.motions_free(a, later, robot=self._robot, motion=self._motion, clearance=c),
                dtype=bool,
            )
        if self._robot is None:
            if self._states.shape[1] != 2:
                raise ValueError(
                    "a path of poses needs its robot to be checked: Path(states, robot=...)"
                )
            if c == 0:
                return world.segments_free(a, later)
        return np.asarray(world.motions_free(a, later, robot=self._robot, clearance=c), dtype=bool)

    def shortcut(self, world: World, clearance=None, *, max_rounds: int = 25) -> Path:
        """A shorter path between the same ends, every motion of it free in ``world``.

        First greedy line-of-sight cuts: from each kept state, jump to the farthest
        later state that the robot reaches by a free motion (checked in ``world``:
        ``World.segments_free`` for a point, ``World.motions_free`` for a body; with a
        motion model, the model's own drive from the kept state to the later one, so
        only shortcuts the model can drive are kept). For a robot with a body or a
        motion model, whose paths bend at sampled poses rather than at obstacle
        corners, the shortened path is then cut again through poses spread along it
        (each segment split in ``_SPREAD``, along its motion) while that shortens it,
        for at most ``_ROUNDS`` rounds.

        Then up to ``max_rounds`` rounds of local improvement, each of:

        - cutting corners: each bend replaced by a motion between two states on its
          two segments (the states along the motions: the model's steering for a
          model), the farthest from the bend of a few that is free;
        - for holonomic motions, pulling each state toward the middle of the motion
          between its neighbours (the farthest of a few steps that is free), which
          draws the path taut against the obstacles;
        - cuts between states at seeded pseudo-random places along the path (inside
          segments, not only at states), and dropping states whose neighbours are
          joined by a free motion.

        Every change is kept only when it shortens the path by at least a millionth
        of its length and each new motion is free by the same checks; the rounds stop
        when one shortens the path by less than 1e-5 of its length (or after
        ``max_rounds``, a non-negative integer). ``max_rounds=0`` gives the greedy
        cuts alone.
        The same path and world always give the same result (the places are drawn
        from a fixed seed). The result is never longer than this path nor than the
        greedy cuts' result (if rounding ever made it so, the shorter is returned).

        ``clearance=c`` (a number >= 0; None or 0: none) keeps only shortcuts whose
        motions keep a distance of at least c from the obstacles and the bounds
        (``World.motions_free(..., clearance=c)``); the path's own motions are kept
        as they are."""
        as_world(world)
        c = check.clearance(clearance)
        max_rounds = check.count("max_rounds", max_rounds, 0)
        if self._arcs is not None:
            return self  # a disc's exact path: nothing to cut
        out = self._greedy(world, c)
        length = out.length  # each path's length measured once
        if self._robot is not None or self._motion is not None:
            for _ in range(_ROUNDS):
                if len(out) < 3:
                    break
                dense = out._split(_SPREAD)
                again = dense._greedy(world, c)
                again_length = again.length
                if not again_length < length * (1 - 1e-9):
                    break
                out, length = again, again_length
        if max_rounds and len(out) >= 3:
            tighter = out._refine(world, c, max_rounds)
            tighter_length = tighter.length
            if tighter_length < length:
                out, length = tighter, tighter_length
        return out if length <= self.length else self

    # --- local improvement ----------------------------------------------------------

    def _lengths(self, a: np.ndarray, b: np.ndarray) -> np.ndarray:
        """The lengths of the motions from ``a[i]`` to ``b[i]``, as ``length`` measures."""
        if self._motion is not None:
            return _native.steer_lengths(self._native_motion(), self._rho(), a, b)
        return self._distances(a, b)

    def _free_rows(self, world: World, c, a: np.ndarray, b: np.ndarray) -> np.ndarray:
        """Whether the motion from ``a[i]`` to ``b[i]`` is free, for each row."""
        if not len(a):
            return np.zeros(0, dtype=bool)
        if self._motion is not None:
            out = world.motions_free(a, b, robot=self._robot, motion=self._motion, clearance=c)
        elif self._robot is None and c == 0:
            out = world.segments_free(a, b)
        else:
            out = world.motions_free(a, b, robot=self._robot, clearance=c)
        return np.asarray(out, dtype=bool).reshape(-1)

    def _along(self, a: np.ndarray, b: np.ndarray, t: np.ndarray) -> np.ndarray:
        """The states at the shares ``t[i]`` of the motions from ``a[i]`` to ``b[i]``
        (``a[i]`` itself at 0, ``b[i]`` at 1)."""
        if self._motion is not None:
            out = self._motion_poses(a, b, t)
        else:
            out = a + t[:, None] * (b - a)
            if a.shape[1] == 3:
                out[:, 2] = wrap(a[:, 2] + t * motion_turns(a, b))
        out[t == 0.0] = a[t == 0.0]
        out[t == 1.0] = b[t == 1.0]
        return out

    def _refine(self, world: World, c, max_rounds: int) -> Path:
        """Rounds of corner cuts, pulls (holonomic motions only), cuts between places
        along the path and drops (see ``shortcut``), from this path's states."""
        s = np.array(self._states)
        d = self._lengths(s[:-1], s[1:])
        rng = np.random.default_rng(_SEED)
        pulls = self._motion is None
        for _ in range(max_rounds):
            before = float(_add(d))
            s, d = self._cut_corners(world, c, s, d)
            if pulls:
                for parity in (1, 2):
                    s, d = self._pull(world, c, s, d, parity)
            s, d = self._cut_places(world, c, s, d, rng)
            s, d = self._drop(world, c, s, d)
            if not float(_add(d)) < before * (1 - _MIN_GAIN):
                break
        return Path._of(s, self._robot, self._motion)

    def _cut(self, world, c, s, d, i, ti, j, tj):
        """Apply the best of the cuts ``k`` (each replacing segments ``i[k]`` to
        ``j[k] > i[k]`` by the motions ``s[i] -> P -> Q -> s[j + 1]``, with P at the
        share ``ti[k]`` of segment ``i[k]`` and Q at ``tj[k]`` of segment ``j[k]``)
        that shorten the path and whose new motions are all free, no two of them on
        a common segment, the greatest gains first. Returns the new states and
        segment lengths."""
        if not len(i):
            return s, d
        p = self._along(s[i], s[i + 1], ti)
        q = self._along(s[j], s[j + 1], tj)
        head = self._lengths(s[i], p)
        tail = self._lengths(q, s[j + 1])
        mid = self._lengths(p, q)
        cum = np.concatenate([[0.0], np.cumsum(d)])
        gain = (cum[j + 1] - cum[i]) - (head + mid + tail)
        keep = gain > _MIN_STEP * max(float(cum[-1]), 1e-300)
        if not keep.any():
            return s, d
        k = np.flatnonzero(keep)
        free = self._free_rows(world, c, p[k], q[k])
        k = k[free]
        # The pieces of the cut segments kept at each end: the same motions in
        # principle, checked again all the same (the states are computed anew).
        side_a = k[ti[k] > 0.0]
        side_b = k[tj[k] < 1.0]
        ok = np.ones(len(gain), dtype=bool)
        ok[side_a] &= self._free_rows(world, c, s[i[side_a]], p[side_a])
        ok[side_b] &= self._free_rows(world, c, q[side_b], s[j[side_b] + 1])
        k = k[ok[k]]
        if not len(k):
            return s, d
        # The greatest gains first (ties by position, for a stable order).
        k = k[np.lexsort((i[k], -gain[k]))]
        taken = bytearray(len(d))
        chosen = []
        for c, lo, hi in zip(k.tolist(), i[k].tolist(), (j[k] + 1).tolist()):
            if not any(taken[lo:hi]):
                taken[lo:hi] = b"\x01" * (hi - lo)
                chosen.append((lo, c))
        chosen = [c for _, c in sorted(chosen)]
        states, lengths, at = [], [], 0
        for c in chosen:
            lo, hi = int(i[c]), int(j[c])
            states.append(s[at : lo + 1])
            lengths.append(d[at:lo])
            if ti[c] > 0.0:
                states.append(p[c : c + 1])
                lengths.append(head[c : c + 1])
            lengths.append(mid[c : c + 1])
            if tj[c] < 1.0:
                states.append(q[c : c + 1])
                lengths.append(tail[c : c + 1])
            at = hi + 1
        states.append(s[at:])
        lengths.append(d[at:])
        return np.vstack(states), np.concatenate(lengths)

    def _cut_corners(self, world, c, s, d):
        """Each bend cut by a motion between states on its two segments, a few
        shares of the shorter segment away from it."""
        n = len(s) - 2  # bends
        if n < 1:
            return s, d
        v = np.arange(1, n + 1)
        shares = _CORNER_SHARES
        m = len(shares)
        vv = np.repeat(v, m)
        u = np.tile(shares, n)
        # The same length from the bend on both sides (of the shorter segment).
        short = np.minimum(d[vv - 1], d[vv])
        with np.errstate(divide="ignore", invalid="ignore"):
            ti = np.where(d[vv - 1] > 0, 1.0 - u * short / d[vv - 1], 1.0)
            tj = np.where(d[vv] > 0, u * short / d[vv], 0.0)
        ti = np.clip(ti, 0.0, 1.0)
        tj = np.clip(tj, 0.0, 1.0)
        return self._cut(world, c, s, d, vv - 1, ti, vv, tj)

    def _cut_places(self, world, c, s, d, rng):
        """Cuts between pairs of places drawn along the path (by length)."""
        cum = np.concatenate([[0.0], np.cumsum(d)])
        total = float(cum[-1])
        if not total > 0.0 or len(d) < 2:
            return s, d
        u = np.sort(rng.uniform(0.0, total, (_PLACES, 2)), axis=1)
        seg = np.clip(np.searchsorted(cum, u, side="right") - 1, 0, len(d) - 1)
        with np.errstate(divide="ignore", invalid="ignore"):
            t = np.where(d[seg] > 0, (u - cum[seg]) / d[seg], 0.0)
        t = np.clip(t, 0.0, 1.0)
        apart = seg[:, 0] < seg[:, 1]
        i, j = seg[apart, 0], seg[apart, 1]
        return self._cut(world, c, s, d, i, t[apart, 0], j, t[apart, 1])

    def _drop(self, world, c, s, d):
        """States dropped where their neighbours see each other."""
        n = len(s) - 2
        if n < 1:
            return s, d
        v = np.arange(1, n + 1)
        return self._cut(world, c, s, d, v - 1, np.zeros(n), v, np.ones(n))

    def _pull(self, world, c, s, d, parity):
        """Every other state (from ``parity``) moved toward the middle of the motion
        between its neighbours by the largest of a few steps that keeps both its
        motions free and shortens them."""
        v = np.arange(parity, len(s) - 1, 2)
        if not len(v):
            return s, d
        a, b, x = s[v - 1], s[v + 1], s[v]
        half = np.full(len(v), 0.5)
        target = self._along(a, b, half)
        m = len(_PULL_STEPS)
        steps = np.tile(_PULL_STEPS, len(v))
        xx = np.repeat(x, m, axis=0)
        moved = self._along(xx, np.repeat(target, m, axis=0), steps)
        aa, bb = np.repeat(a, m, axis=0), np.repeat(b, m, axis=0)
        first = self._lengths(aa, moved)
        second = self._lengths(moved, bb)
        gain = np.repeat(d[v - 1] + d[v], m) - (first + second)
        keep = np.flatnonzero(gain > _MIN_STEP * max(float(_add(d)), 1e-300))
        if not len(keep):
            return s, d
        free = self._free_rows(world, c, aa[keep], moved[keep])
        free &= self._free_rows(world, c, moved[keep], bb[keep])
        good = np.zeros(len(gain), dtype=bool)
        good[keep[free]] = True
        good = good.reshape(len(v), m)
        # The largest free step of each state (steps run from large to small).
        any_good = good.any(axis=1)
        best = np.argmax(good, axis=1)
        rows = np.flatnonzero(any_good)
        pick = rows * m + best[rows]
        s = s.copy()
        d = d.copy()
        s[v[rows]] = moved[pick]
        d[v[rows] - 1] = first[pick]
        d[v[rows]] = second[pick]
        return s, d

    def _split(self, parts: int) -> Path:
        """Each segment split into ``parts`` equal parts along its motion (``_between``
        for all segments at once; for a model other than Holonomic equal parts of its
        steering's length), the states kept exactly."""
        s = self._states
        if self._motion is not None:
            a, b = s[:-1], s[1:]
            t = np.tile(np.arange(1, parts + 1) / parts, len(a))
            seg = self._motion_poses(np.repeat(a, parts, axis=0), np.repeat(b, parts, axis=0), t)
            return self._with(np.vstack([s[:1], seg]))
        t = np.arange(1, parts + 1)[:, None] / parts
        a, b = s[:-1], s[1:]
        seg = a[:, None, :] + t * (b - a)[:, None, :]  # segment, part, column
        if s.shape[1] == 3:
            turn = motion_turns(a, b)
            seg[:, :, 2] = wrap(a[:, 2, None] + t[:, 0] * turn[:, None])
        seg[:, -1] = b
        return self._with(np.vstack([s[:1], seg.reshape(-1, s.shape[1])]))

    def _between(self, a, b, t) -> np.ndarray:
        """The states at fractions ``t`` (a column, ending at 1) of the motion a -> b."""
        if self._motion is not None:
            k = len(t)
            return self._motion_poses(np.tile(a, (k, 1)), np.tile(b, (k, 1)), t[:, 0])
        seg = a + t * (b - a)
        if len(a) == 3:
            seg[:, 2] = wrap(a[2] + t[:, 0] * motion_turns(a, b))
        seg[-1] = b
        return seg

    def _motion_poses(self, a: np.ndarray, b: np.ndarray, t: np.ndarray) -> np.ndarray:
        """The poses at the shares ``t[i]`` of the length of the motions from ``a[i]``
        to ``b[i]`` (``b[i]`` itself at 1)."""
        return _native.motion_poses(self._native_motion(), self._rho(), a, b, t)

    def _greedy(self, world: World, c: float = 0.0) -> Path:
        s = self._states
        keep = [0]
        i = 0
        last = len(s) - 1
        while i < last:
            free = self._free(world, s[i], s[i + 1 :], c).tolist()
            # The next state is always reachable along the path itself.
            free[0] = True
            free.reverse()
            i = i + len(free) - free.index(True)
            keep.append(i)
        # States of this path, taken in order: finite, with this path's columns.
        return Path._of(s[keep], self._robot, self._motion)

    def resample(self, step: float) -> Path:
        """States at most ``step`` apart along the path (by the robot's metric): every
        state is kept, and each segment is split into equal parts no longer than
        ``step``, the heading turning the shorter way (a half turn the way
        ``motion_turns`` takes it; wrapped into [-pi, pi)). The robot sweeps exactly
        what it swept along this path.

        With a model other than Holonomic, the poses follow each motion's pieces (arcs,
        straights, spins): every piece is split into equal parts no longer than
        ``step`` by the measure of ``length``, the pieces' ends among the poses, each
        pose with the heading of the curve there (wrapped into [-pi, pi)); every state
        is kept as given."""
        step = check.positive_number("step", step)
        s = self._states
        if self._motion is not None:
            poses, _, _ = _native.resample_motions(self._native_motion(), self._rho(), s, step)
            return Path._of(poses, self._robot, self._motion)
        if self._arcs is not None:
            states, arcs = arc_resample(s, self._arcs, step)
            return Path._of_arcs(states, arcs, self._robot)
        dist = self._segment_distances()
        pieces = [s[:1]]
        for a, b, d in zip(s[:-1], s[1:], dist):
            parts = max(1, int(np.ceil(d / step)))
            t = np.arange(1, parts + 1)[:, None] / parts
            pieces.append(self._between(a, b, t))
        return self._with(np.vstack(pieces))
