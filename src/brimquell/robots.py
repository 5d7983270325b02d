"""Robots: the body that moves through a world.

``Point()`` (the default) is a point, as the planner always moved; ``Disc(radius)`` a
round body whose configuration is its centre (x, y); ``Footprint(vertices)`` a simple
polygon given in the robot's own frame that turns about the frame's origin, whose
configuration is a pose (x, y, theta) with theta in [-pi, pi).

Robots are immutable values: equal robots compare and hash equal, pickle, and turn into
a small JSON-able record (``robot.to_record()``, ``from_record(record)``) for files.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING

import numpy as np

from . import _validate

if TYPE_CHECKING:
    from . import _native

__all__ = ["Robot", "Point", "Disc", "Footprint", "from_record", "robot_or_point"]


class Robot:
    """The common base of the robot bodies."""

    __slots__ = ()

    # The core's description of the body (``native_body``): made on first use and kept
    # by the robot, so it lives exactly as long as the robot does. Not part of the
    # robot's value: equality, hashing and pickles ignore it.
    _body: _native.Body | None = None

    #: The number of values in a configuration: 2 for (x, y), 3 for (x, y, theta).
    dim = 2
    kind = ""

    def to_record(self) -> dict:
        """A JSON-able description that ``from_record`` turns back into this robot."""
        raise NotImplementedError

    def __reduce__(self):
        return (from_record, (self.to_record(),))


class Point(Robot):
    """A point robot (no body): configurations are (x, y)."""

    __slots__ = ()
    kind = "point"

    def to_record(self) -> dict:
        return {"kind": "point"}

    def __eq__(self, other):
        return isinstance(other, Point) if isinstance(other, Robot) else NotImplemented

    def __hash__(self):
        return hash("point")

    def __repr__(self):
        return "Point()"


class Disc(Robot):
    """A round robot of the given radius: configurations are its centre (x, y).

    A disc exactly tangent to an obstacle is free; any overlap is a collision."""

    __slots__ = ("_radius", "_body")
    _radius: float
    kind = "disc"

    def __init__(self, radius):
        object.__setattr__(self, "_radius", _validate.radius(radius))
        object.__setattr__(self, "_body", None)

    @property
    def radius(self) -> float:
        return self._radius

    def __setattr__(self, name, value):
        raise AttributeError("robots are immutable")

    def to_record(self) -> dict:
        return {"kind": "disc", "radius": self._radius}

    def __eq__(self, other):
        if not isinstance(other, Robot):
            return NotImplemented
        return isinstance(other, Disc) and other._radius == self._radius

    def __hash__(self):
        return hash(("disc", self._radius))

    def __repr__(self):
        return f"Disc({self._radius!r})"


class Footprint(Robot):
    """A polygon robot that turns: configurations are poses (x, y, theta).

    ``vertices`` is a simple polygon in the robot's own frame (either orientation);
    the robot turns about the frame's origin. Any touch between the placed footprint
    and an obstacle is a collision."""

    __slots__ = ("_vertices", "_rho", "_key", "_hash", "_body")
    _vertices: np.ndarray
    _rho: float
    _key: bytes
    _hash: int
    kind = "footprint"
    dim = 3

    def __init__(self, vertices):
        v = _validate.footprint(vertices)
        v.setflags(write=False)
        object.__setattr__(self, "_vertices", v)
        object.__setattr__(self, "_rho", float(np.max(np.hypot(v[:, 0], v[:, 1]))))
        # What equality compares: the vertices' bytes with -0.0 read as 0.0, as equal
        # values are equal. Robots are looked up in caches per motion check, so both
        # equality and the hash are made once here.
        key = (v + 0.0).tobytes()
        object.__setattr__(self, "_key", key)
        object.__setattr__(self, "_hash", hash(("footprint", key)))
        object.__setattr__(self, "_body", None)

    @classmethod
    def rectangle(cls, length, width) -> Footprint:
        """A length x width rectangle centred on the origin, length along the x axis."""
        a = _validate.positive_number("length", length) / 2
        b = _validate.positive_number("width", width) / 2
        return cls([(-a, -b), (a, -b), (a, b), (-a, b)])

    @property
    def vertices(self) -> np.ndarray:
        """The (n, 2) vertices, counter-clockwise (a fresh float64 copy)."""
        return self._vertices.copy()

    @property
    def rho(self) -> float:
        """The largest distance of a vertex from the origin (the turning radius)."""
        return self._rho

    def __setattr__(self, name, value):
        raise AttributeError("robots are immutable")

    def to_record(self) -> dict:
        return {"kind": "footprint", "vertices": self._vertices.tolist()}

    def __eq__(self, other):
        if not isinstance(other, Robot):
            return NotImplemented
        return isinstance(other, Footprint) and other._key == self._key

    def __hash__(self):
        return self._hash

    def __repr__(self):
        return "Footprint(%r)" % (self._vertices.tolist(),)


def from_record(record) -> Robot:
    """The robot a ``to_record()`` record describes (ValueError for anything else)."""
    if not isinstance(record, dict) or "kind" not in record:
        raise ValueError(f"not a robot record: {record!r}")
    kind = record["kind"]
    if kind == "point":
        return Point()
    if kind == "disc" and "radius" in record:
        return Disc(record["radius"])
    if kind == "footprint" and "vertices" in record:
        return Footprint(record["vertices"])
    raise ValueError(f"not a robot record: {record!r}")


def robot_or_point(robot) -> Robot:
    """``robot``, or ``Point()`` for None (TypeError for anything else)."""
    if robot is None:
        return Point()
    if not isinstance(robot, Robot):
        raise TypeError(
            "robot must be brimquell.Point(), Disc(radius), Footprint(vertices) or None, "
            f"got {type(robot).__name__}"
        )
    return robot


def wrap_scalar(theta: float) -> float:
    """One angle wrapped into [-pi, pi), as ``wrap_angle`` wraps it."""
    if -math.pi <= theta < math.pi:
        return float(theta)
    return float(wrap_angle(theta))


# Up to this many angles are wrapped one by one in Python, faster than numpy's passes
# over the whole array for the few angles of a path.
_FEW_ANGLES = 48


def wrap_angle(theta):
    """Angles wrapped into [-pi, pi); angles already in it are kept as they are (as
    the core keeps them). The package's one angle wrap: a few finite angles are wrapped
    one by one, with the same operations as numpy's passes over many."""
    theta = np.asarray(theta, dtype=np.float64)
    if theta.size <= _FEW_ANGLES:
        out = []
        for v in theta.ravel().tolist():
            if not -math.pi <= v < math.pi:
                if not math.isfinite(v):  # numpy's answer, and its warnings
                    break
                v = (v + math.pi) % (2 * math.pi) - math.pi
                if v >= math.pi:
                    v = -math.pi
            out.append(v)
        else:
            return np.array(out, dtype=np.float64).reshape(theta.shape)
    t = np.mod(theta + math.pi, 2 * math.pi) - math.pi
    t = np.where(t >= math.pi, -math.pi, t)
    return np.where((theta >= -math.pi) & (theta < math.pi), theta, t)


def native_body(robot: Robot):
    """The core's description of ``robot``'s body, made on the robot's first use and
    kept by the robot (motion checks ask for it at every call). It goes when the
    robot goes: nothing here holds robots, however many distinct ones a program
    makes."""
    body = robot._body
    if body is None:
        body = _new_body(robot)
    return body


def _new_body(robot: Robot):
    from . import _native

    body: _native.Body | None
    if isinstance(robot, Disc):
        body = _native.Body(_native.BodyKind.DISC, robot.radius, np.zeros((0, 2)))
    elif isinstance(robot, Footprint):
        body = _native.Body(_native.BodyKind.FOOTPRINT, 0.0, robot._vertices)
    else:
        # Every point is the same body, kept by the class (a robot of another kind
        # moves as a point, as before).
        body = Point._body
        if body is None:
            body = Point._body = _native.Body(_native.BodyKind.POINT, 0.0, np.zeros((0, 2)))
        return body
    object.__setattr__(robot, "_body", body)
    return body
