"""Motion models: how a robot moves between two poses.

``Holonomic()`` (the default) moves in any direction: the position straight, the
heading turning the shorter way at a proportional rate. ``DiffDrive(reverse=False)``
turns on the spot, drives straight along its heading and turns on the spot again
(``reverse=True``: it may drive backwards too). ``Dubins(turning_radius)`` drives
forward only with curvature at most ``1 / turning_radius``; ``ReedsShepp(turning_radius)``
forward and backward.

With a model other than ``Holonomic()``, every robot's states are poses (x, y, theta),
a ``Point()``'s and a ``Disc``'s too. Models are immutable values like the robots:
equal models compare and hash equal, pickle, and turn into a small JSON-able record
(``model.to_record()``, ``from_record(record)``).
"""

from __future__ import annotations

from . import _native, _validate

__all__ = [
    "MotionModel",
    "Holonomic",
    "DiffDrive",
    "Dubins",
    "ReedsShepp",
    "from_record",
    "motion_or_holonomic",
    "state_dim",
]


class MotionModel:
    """The common base of the motion models."""

    __slots__ = ()

    kind = ""
    # The core's kind (native_motion).
    _code = _native.MotionKind.HOLONOMIC

    #: Whether the motion from b to a is the one from a to b run backwards.
    symmetric = True
    #: Whether the model ever drives backwards.
    reverses = False

    def _values(self) -> tuple:
        return ()

    def to_record(self) -> dict:
        """A JSON-able description that ``from_record`` turns back into this model."""
        return {"kind": self.kind, **dict(zip(self._fields, self._values()))}

    _fields: tuple = ()

    def __eq__(self, other):
        if not isinstance(other, MotionModel):
            return NotImplemented
        return type(other) is type(self) and other._values() == self._values()

    def __hash__(self):
        return hash((self.kind,) + self._values())

    def __setattr__(self, name, value):
        raise AttributeError("motion models are immutable")

    def __reduce__(self):
        return (from_record, (self.to_record(),))

    def __repr__(self):
        args = ", ".join(f"{f}={v!r}" for f, v in zip(self._fields, self._values()))
        return f"{type(self).__name__}({args})"


class Holonomic(MotionModel):
    """Moves in any direction: today's straight motion (the default)."""

    __slots__ = ()
    kind = "holonomic"
    _code = _native.MotionKind.HOLONOMIC


class DiffDrive(MotionModel):
    """A differential drive: turn on the spot, drive straight along the heading, turn
    on the spot. ``reverse=True`` lets it drive backwards as well (it then faces
    whichever way turns less)."""

    __slots__ = ("_reverse",)
    _reverse: bool
    kind = "diff-drive"
    _code = _native.MotionKind.DIFF_DRIVE
    _fields = ("reverse",)

    def __init__(self, reverse: bool = False):
        if not isinstance(reverse, bool):
            raise TypeError(f"reverse must be True or False, got {reverse!r}")
        object.__setattr__(self, "_reverse", reverse)

    @property
    def reverse(self) -> bool:
        return self._reverse

    @property
    def symmetric(self) -> bool:  # type: ignore[override]  # a class attribute in the base
        return self._reverse

    @property
    def reverses(self) -> bool:  # type: ignore[override]
        return self._reverse

    def _values(self) -> tuple:
        return (self._reverse,)


class _Car(MotionModel):
    __slots__ = ("_radius",)
    _radius: float
    _fields = ("turning_radius",)

    def __init__(self, turning_radius):
        object.__setattr__(
            self,
            "_radius",
            _validate.positive_number("turning_radius", turning_radius, "a positive finite number"),
        )

    @property
    def turning_radius(self) -> float:
        return self._radius

    def _values(self) -> tuple:
        return (self._radius,)

    def __repr__(self):
        return f"{type(self).__name__}({self._radius!r})"


class Dubins(_Car):
    """A car that drives forward only, with curvature at most 1 / turning_radius."""

    __slots__ = ()
    kind = "dubins"
    _code = _native.MotionKind.DUBINS
    symmetric = False


class ReedsShepp(_Car):
    """A car that drives forward and backward, with curvature at most
    1 / turning_radius."""

    __slots__ = ()
    kind = "reeds-shepp"
    _code = _native.MotionKind.REEDS_SHEPP
    reverses = True


_KINDS: dict[str, type[MotionModel]] = {
    "holonomic": Holonomic,
    "diff-drive": DiffDrive,
    "dubins": Dubins,
    "reeds-shepp": ReedsShepp,
}


def from_record(record) -> MotionModel:
    """The model a ``to_record()`` record describes (ValueError for anything else)."""
    if not isinstance(record, dict) or record.get("kind") not in _KINDS:
        raise ValueError(f"not a motion model record: {record!r}")
    cls = _KINDS[record["kind"]]
    args = {k: v for k, v in record.items() if k != "kind"}
    if set(args) != set(cls._fields):
        raise ValueError(f"not a motion model record: {record!r}")
    try:
        return cls(**args)
    except TypeError as e:
        raise ValueError(f"not a motion model record: {record!r} ({e})") from None


def motion_or_holonomic(motion) -> MotionModel:
    """``motion``, or ``Holonomic()`` for None (TypeError for anything else)."""
    if motion is None:
        return _HOLONOMIC
    if not isinstance(motion, MotionModel):
        raise TypeError(
            "motion must be brimquell.Holonomic(), DiffDrive(reverse=...), Dubins(r), "
            f"ReedsShepp(r) or None, got {type(motion).__name__}"
        )
    return motion


_HOLONOMIC = Holonomic()


def state_dim(robot, motion) -> int:
    """The values in a state of ``robot`` moving by ``motion``: the robot's own for a
    holonomic motion, else 3 (a pose)."""
    if motion is None or isinstance(motion, Holonomic):
        return robot.dim
    return 3


_native_models: dict = {}


def native_motion(motion):
    """The core's description of ``motion`` (kept per distinct model)."""
    native = _native_models.get(motion)
    if native is None:
        native = _native.Motion(
            motion._code,
            getattr(motion, "turning_radius", 0.0),
            getattr(motion, "reverse", False),
        )
        if len(_native_models) < 1024:
            _native_models[motion] = native
    return native
