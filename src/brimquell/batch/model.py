"""The data of a batch run: ``Problem`` (what to plan) and ``Result`` (what came out)."""

from __future__ import annotations

import functools
import inspect
import json
import operator

import numpy as np

from .. import _validate as check
from ..motion import Holonomic, MotionModel, motion_or_holonomic
from ..motion import from_record as motion_from_record
from ..robots import Footprint, Point, Robot, from_record, robot_or_point
from ..world.world import World, as_world


def _robot(value) -> Robot | None:
    """A problem's robot: None for a point (None or ``Point()``), else the robot (also
    given as its record, as problem files hold it)."""
    if isinstance(value, dict):
        value = from_record(value)
    robot = robot_or_point(value)
    return None if isinstance(robot, Point) else robot


def _motion(value) -> MotionModel | None:
    """A problem's motion model: None for straight motions (None or ``Holonomic()``),
    else the model (also given as its record, as problem files hold it)."""
    if isinstance(value, dict):
        value = motion_from_record(value)
    motion = motion_or_holonomic(value)
    return None if isinstance(motion, Holonomic) else motion


def configuration(
    name: str, value, robot: Robot | None, motion: MotionModel | None = None
) -> tuple:
    """A start or goal as a tuple of floats: (x, y), or a pose (x, y, theta) for a
    footprint or any robot moving by a model other than ``Holonomic()``."""
    if motion is None and not isinstance(robot, Footprint):
        return check.pair(name, value)
    try:
        c = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a pose (x, y, theta), got {value!r}") from None
    if c.shape != (3,):
        what = "a footprint robot" if motion is None else f"a robot moving by {motion!r}"
        raise ValueError(f"{name} must be a pose (x, y, theta) for {what}, got {value!r}")
    return tuple(float(v) for v in c)


def robot_text(robot: Robot | None) -> str:
    """The robot's record as JSON text ("" for a point), as results and files keep it."""
    return "" if robot is None else _text(robot)


def motion_text(motion: MotionModel | None) -> str:
    """The motion model's record as JSON text ("" for straight motions), as results
    and files keep it."""
    return "" if motion is None else _text(motion)


def _text(value) -> str:
    # Robots and models are immutable, and the problems of a batch share a few of
    # them: each one's text is made once (the entry holds the object, so its id stays
    # its own).
    known = _TEXTS.get(id(value))
    if known is not None and known[0] is value:
        return known[1]
    text = json.dumps(value.to_record(), separators=(",", ":"))
    if len(_TEXTS) >= 64:
        _TEXTS.clear()
    _TEXTS[id(value)] = (value, text)
    return text


_TEXTS: dict = {}  # id(robot or model) -> (it, its text)


class Problem:
    """One planning problem: a world, a start and a goal, and the roadmap and query
    parameters (``n_states``, ``k``, ``batch_size`` as in ``build_roadmap``;
    ``connect`` and ``weight`` as in ``plan``; ``shortcut=True`` smooths the path by
    line of sight; ``time_limit`` in seconds, default None: none, bounds the query and
    the build of a roadmap of the problem's own as in ``plan``, and a problem that runs
    out of time gives a ``"no_path"`` result saying so). ``robot`` is the body that moves (``Disc``, ``Footprint``; None or
    ``Point()`` for a point; a robot's record is taken too) and ``motion`` how it moves
    (``DiffDrive``, ``Dubins``, ``ReedsShepp``; None or ``Holonomic()`` for straight
    motions; a model's record is taken too); for a footprint, and for any robot with a
    model other than ``Holonomic()``, start and goal are poses (x, y, theta). Start
    and goal are checked when the problem runs: one inside an obstacle gives a failed
    ``Result``, not an exception here. ``clearance=c`` (a number >= 0; None or 0 for
    none, kept as None) asks for a path keeping a distance of at least c from the
    obstacles and the bounds, as ``plan(..., clearance=c)`` (its roadmap built with
    it); a problem without one has the parameters and digests it always had.

    Problems are values: equal when their worlds, ends and parameters are, hashable,
    and pickled with all of them."""

    __slots__ = (
        "world",
        "start",
        "goal",
        "n_states",
        "k",
        "batch_size",
        "connect",
        "weight",
        "shortcut",
        "robot",
        "motion",
        "clearance",
        "time_limit",
    )

    def __init__(
        self,
        world: World,
        start,
        goal,
        *,
        n_states: int = 2000,
        k: int = 10,
        batch_size: int = 256,
        connect: int = 10,
        weight: str = "length",
        shortcut: bool = False,
        robot=None,
        motion=None,
        clearance=None,
        time_limit: float | None = None,
    ):
        self.world = as_world(world)
        self.robot = _robot(robot)
        self.motion = _motion(motion)
        self.start = configuration("start", start, self.robot, self.motion)
        self.goal = configuration("goal", goal, self.robot, self.motion)
        self.n_states = check.count("n_states", n_states, 0)
        self.k = check.count("k", k, 1)
        self.batch_size = check.count("batch_size", batch_size, 1)
        self.connect = check.count("connect", connect, 1)
        self.weight = check.weight(weight)
        self.shortcut = bool(shortcut)
        c = check.clearance(clearance)
        self.clearance = c if c > 0 else None
        self.time_limit = check.time_limit(time_limit)

    def params(self) -> dict:
        """The parameters besides world, start and goal, as keyword arguments (JSON-able:
        a robot and a motion model as their records, left out for a point and for
        straight motions; the time limit left out when there is none)."""
        out = {name: getattr(self, name) for name in _PARAMS}
        if self.robot is not None:
            out["robot"] = self.robot.to_record()
        if self.motion is not None:
            out["motion"] = self.motion.to_record()
        if self.clearance is not None:
            out["clearance"] = self.clearance
        if self.time_limit is not None:
            out["time_limit"] = self.time_limit
        return out

    def replace(self, **changes) -> Problem:
        """A copy with some fields changed."""
        fields = {name: getattr(self, name) for name in self.__slots__}
        fields.update(changes)
        world, start, goal = fields.pop("world"), fields.pop("start"), fields.pop("goal")
        return Problem(world, start, goal, **fields)

    def __eq__(self, other):
        if not isinstance(other, Problem):
            return NotImplemented
        return (
            self.start == other.start
            and self.goal == other.goal
            and self.params() == other.params()
            and self.world == other.world
        )

    def __hash__(self):
        from .seeds import world_key

        return hash((world_key(self.world), self.start, self.goal, self.robot, self.motion))

    def __getstate__(self):
        return _problem_fields(self)

    def __setstate__(self, state):
        # Problems pickled before robots, motion models, clearances or time limits
        # existed: a point's, moving straight, keeping none, without a limit.
        self.robot = self.motion = self.clearance = self.time_limit = None
        for name, value in zip(self.__slots__, state):
            object.__setattr__(self, name, value)

    def __repr__(self):
        return "Problem(%r, start=%r, goal=%r, n_states=%d, k=%d%s%s%s%s)" % (
            self.world,
            self.start,
            self.goal,
            self.n_states,
            self.k,
            "" if self.robot is None else ", robot=%r" % (self.robot,),
            "" if self.motion is None else ", motion=%r" % (self.motion,),
            "" if self.clearance is None else ", clearance=%r" % (self.clearance,),
            "" if self.time_limit is None else ", time_limit=%r" % (self.time_limit,),
        )


#: A problem's parameters besides its robot, motion model and clearance.
_PARAMS = ("n_states", "k", "batch_size", "connect", "weight", "shortcut")


def as_problem(item) -> Problem:
    """A Problem, or a (world, start, goal) tuple made into one."""
    if isinstance(item, Problem):
        return item
    if isinstance(item, (tuple, list)) and len(item) == 3:
        return Problem(*item)
    raise TypeError(
        "a problem is a brimquell.batch.Problem or a (world, start, goal) "
        f"tuple, got {type(item).__name__}"
    )


def describe(exc: BaseException) -> str:
    """An exception as the text a result carries: its type, and its message if any."""
    return f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__


def _tuple(value) -> tuple:
    return tuple(value)


@functools.lru_cache(maxsize=64)  # a run has a few robots, and a result each problem
def _is_footprint(robot: str) -> bool:
    if not robot:
        return False
    try:
        return json.loads(robot).get("kind") == "footprint"
    except (ValueError, AttributeError):
        return False


@functools.lru_cache(maxsize=64)
def _has_model(motion: str) -> bool:
    """Whether a result's motion text names a model other than ``Holonomic()``."""
    if not motion:
        return False
    try:
        return json.loads(motion).get("kind") != "holonomic"
    except (ValueError, AttributeError):
        return False


def poses_text(robot: str, motion: str) -> bool:
    """Whether a result's configurations are poses, from its robot and motion texts."""
    return _has_model(motion) or _is_footprint(robot)


def _states(value) -> np.ndarray:
    return np.zeros((0, 2)) if value is None else value


def _as_is(value):
    return value


#: Result's fields in order (its constructor's parameters, its slots and pickled
#: state, the result store's columns): name, default, conversion, stored column type.
#: ``states`` is stored as two columns (path_offsets, path_states).
RESULT_FIELDS = (
    ("index", inspect.Parameter.empty, int, np.int64),
    ("status", "error", _as_is, str),
    ("error", "", _as_is, str),
    ("start", (np.nan, np.nan), _tuple, np.float64),
    ("goal", (np.nan, np.nan), _tuple, np.float64),
    ("states", None, _states, np.float64),
    ("length", np.nan, float, np.float64),
    ("cost", np.nan, float, np.float64),
    ("roadmap_seed", 0, int, np.uint64),
    ("roadmap_states", 0, int, np.int64),
    ("roadmap_edges", 0, int, np.int64),
    ("build_time", 0.0, float, np.float64),
    ("plan_time", 0.0, float, np.float64),
    ("reused", False, bool, bool),
    ("world_key", "", _as_is, str),
    ("error_kind", None, _as_is, str),
    ("robot", "", _as_is, str),
    ("motion", "", _as_is, str),
)

_RESULT_SIGNATURE = inspect.Signature(
    [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    + [
        inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default)
        for name, default, _, _ in RESULT_FIELDS
    ]
)

_DEFAULTS = [default for _, default, _, _ in RESULT_FIELDS]
_POSITION = {name: i for i, (name, _, _, _) in enumerate(RESULT_FIELDS)}
#: The fields a keyword may name after ``n`` positional arguments.
_LATER = [
    frozenset(name for name, _, _, _ in RESULT_FIELDS[n:]) for n in range(len(RESULT_FIELDS) + 1)
]


class Result:
    """The compact outcome of one problem.

    ``status`` is ``"ok"``, ``"no_path"`` (start and goal are not connected through
    the roadmap) or ``"error"`` (the problem could not run; ``error`` says why).
    ``states`` is the (n, 2) path, start first (empty unless ``ok``), with its
    ``length`` and ``cost`` by the robot's metric (NaN unless ``ok``); for a footprint
    robot, and any robot with a motion model other than ``Holonomic()``, start, goal
    and the path's states are poses (x, y, theta), and an empty path has shape (0, 3).
    ``robot`` is the robot's record as JSON text ("" for a point; ``robot_of()`` gives
    the robot), ``motion`` the motion model's ("" for straight motions; ``motion_of()``
    gives the model). ``roadmap_seed`` rebuilds the roadmap used:
    ``build_roadmap(world, n_states, k, seed=roadmap_seed)``; ``roadmap_states`` and
    ``roadmap_edges`` are its size. ``build_time`` is the
    seconds that roadmap took to build and ``reused`` whether this problem found it
    already built in its worker; ``plan_time`` is the seconds of the query (and
    shortcut). ``world_key`` identifies the world's content (see ``world_key``).
    """

    __slots__ = tuple(name for name, _, _, _ in RESULT_FIELDS)

    def __init__(self, *args, **kwargs):
        n = len(args)
        if (n or "index" in kwargs) and n <= len(RESULT_FIELDS) and kwargs.keys() <= _LATER[n]:
            # The arguments bind as the signature binds them: fill in the defaults
            # directly (a call the signature would refuse takes the path below).
            values = list(args) + _DEFAULTS[n:]
            for name, value in kwargs.items():
                values[_POSITION[name]] = value
        else:  # raises the signature's TypeError for arguments that do not bind
            given = _RESULT_SIGNATURE.bind(self, *args, **kwargs)
            given.apply_defaults()
            values = [given.arguments[name] for name, _, _, _ in RESULT_FIELDS]
        for (name, _, convert, _), value in zip(RESULT_FIELDS, values):
            setattr(self, name, convert(value))
        if self.error_kind is None:
            self.error_kind = "problem" if self.status == "error" else ""
        self._poses_if_empty()

    def _poses_if_empty(self) -> None:
        # An empty path has the width of the robot's configurations: (0, 3) for poses
        # (a footprint, or a motion model), as their other paths are (n, 3).
        if (
            len(self.states) == 0
            and np.shape(self.states)[1:] != (3,)
            and poses_text(self.robot, self.motion)
        ):
            self.states = np.zeros((0, 3))

    __init__.__signature__ = _RESULT_SIGNATURE

    @property
    def success(self) -> bool:
        return self.status == "ok"

    def robot_of(self) -> Robot:
        """The robot this result is for (``Point()`` for a point)."""
        return from_record(json.loads(self.robot)) if self.robot else Point()

    def motion_of(self) -> MotionModel:
        """The motion model this result is for (``Holonomic()`` for straight motions)."""
        return motion_from_record(json.loads(self.motion)) if self.motion else Holonomic()

    def outcome(self) -> tuple:
        """Everything but the timings and cache use: equal for the same problem and
        seed however the work was scheduled."""
        # Floats as bytes: exact, and a NaN equals itself.
        floats = np.array(self.start + self.goal + (self.length, self.cost)).tobytes()
        return (
            self.index,
            self.status,
            self.error,
            floats,
            self.states.tobytes(),
            self.states.shape,
            self.roadmap_seed,
            self.roadmap_states,
            self.roadmap_edges,
            self.world_key,
            self.robot,
            self.motion,
        )

    def __getstate__(self):
        return _result_fields(self)

    def __setstate__(self, state):
        self.error_kind = ""
        self.robot = self.motion = ""  # results pickled before robots or models existed
        for name, value in zip(self.__slots__, state):
            setattr(self, name, value)
        if self.status == "error" and not self.error_kind:
            self.error_kind = "problem"
        self._poses_if_empty()

    def __repr__(self):
        if self.success:
            return "Result(%d, ok, %d states, length=%.6g)" % (
                self.index,
                len(self.states),
                self.length,
            )
        return "Result(%d, %s: %s)" % (self.index, self.status, self.error)


_problem_fields = operator.attrgetter(*Problem.__slots__)
_result_fields = operator.attrgetter(*Result.__slots__)
#: A problem's fields but its world (first), as a task carries them.
task_fields = operator.attrgetter(*Problem.__slots__[1:])
_STATES = Result.__slots__.index("states")


def _setter(slots):
    # One assignment of every slot from a full row, far cheaper than a loop of setattr.
    scope = {}
    exec("def set_all(obj, row):\n    %s, = row\n" % ", ".join("obj." + s for s in slots), scope)
    return scope["set_all"]


_set_result = _setter(Result.__slots__)


class ResultTable(list):
    """Results that pickle as one table: their fields row by row and the states of
    all their paths in one buffer of float64, which is several times cheaper both ways
    than pickling each result and its array. Unpickled, it is a list of ``Result``."""

    __slots__ = ()

    def __reduce__(self):
        rows, shapes, blobs = [], [], []
        for result in self:
            row = _result_fields(result)
            states = row[_STATES]
            if type(states) is np.ndarray and states.dtype == np.float64 and states.ndim == 2:
                shapes.append(states.shape)
                blobs.append(states.tobytes())
                row = row[:_STATES] + (None,) + row[_STATES + 1 :]
            else:  # pickled with the row as it is
                shapes.append(None)
            rows.append(row)
        return _results_from_table, (rows, shapes, b"".join(blobs))


def _results_from_table(rows, shapes, blob) -> list:
    flat = np.frombuffer(blob, np.float64)
    out, at = [], 0
    new = Result.__new__
    for row, shape in zip(rows, shapes):
        result = new(Result)
        _set_result(result, row)
        if shape is not None:
            n = shape[0] * shape[1]
            result.states = flat[at : at + n].reshape(shape).copy()  # its own, writable
            at += n
        out.append(result)
    return out


# Pickles name the classes by the module users import them from.
Problem.__module__ = Result.__module__ = "brimquell.batch"
