"""Path: a polyline through free space, with shortcutting and resampling."""

from __future__ import annotations

import numpy as np

from .. import _validate as check
from ..world import World


class Path:
    """A polyline through free space: ``states`` is an (n, 2) array, start first.

    ``length`` is its Euclidean length; ``cost`` the sum of its squared segment
    lengths (the measure the roadmap prices edges with).
    """

    __slots__ = ("_states", "_touches")

    def __init__(self, states, *, touches_obstacles: bool = False):
        self._states = check.path_states(states)
        self._touches = bool(touches_obstacles)

    def __setstate__(self, state):
        # Paths pickled before the flag existed carry only their states.
        _, slots = state if isinstance(state, tuple) else (None, state)
        self._states = slots["_states"]
        self._touches = bool(slots.get("_touches", False))

    @property
    def touches_obstacles(self) -> bool:
        """Whether the path touches an obstacle's boundary: only an exact shortest path
        (``plan(..., planner="exact")`` without ``clearance``) may; it is then not free
        by ``World.segments_free``."""
        return self._touches

    def optimality(self, world: World) -> float:
        """This path's length over the length of the shortest path between its ends
        in ``world`` (1.0 for an optimal path); ``inf`` when the ends coincide but the
        path does not stay there. Raises NoPathError when no path joins the ends."""
        from .exact import optimal_length
        from .plan import NoPathError

        check.world(world)
        best = optimal_length(world, self._states[0], self._states[-1])
        if best is None:
            raise NoPathError("no path joins this path's ends in the world", None)
        length = self.length
        if best == 0.0:
            return 1.0 if length == 0.0 else float("inf")
        return length / best

    @property
    def states(self) -> np.ndarray:
        """The (n, 2) states (read-only)."""
        return self._states

    @property
    def length(self) -> float:
        return float(np.sum(np.sqrt(np.sum(np.diff(self._states, axis=0) ** 2, axis=1))))

    @property
    def cost(self) -> float:
        return float(np.sum(np.diff(self._states, axis=0) ** 2))

    def __len__(self):
        return len(self._states)

    def __array__(self, dtype=None, copy=None):
        return np.array(self._states, dtype=dtype)

    def __repr__(self):
        return "Path(%d states, length=%.6g)" % (len(self), self.length)

    def shortcut(self, world: World) -> Path:
        """Greedy line-of-sight smoothing: from each kept state, jump to the farthest
        later state joined to it by a free straight segment (checked in ``world``).
        The result is never longer than this path (if rounding ever made it so,
        this path is returned)."""
        check.world(world)
        s = self._states
        keep = [0]
        i = 0
        while i < len(s) - 1:
            later = s[i + 1 :]
            free = world.segments_free(s[i], later)
            # The next state is always reachable along the path itself.
            free[0] = True
            i = i + 1 + int(np.flatnonzero(free)[-1])
            keep.append(i)
        out = Path(s[keep])
        return out if out.length <= self.length else self

    def resample(self, step: float) -> Path:
        """States at most ``step`` apart along the path: every state is kept, and each
        segment is split into equal parts no longer than ``step``."""
        step = check.positive_number("step", step)
        s = self._states
        pieces = [s[:1]]
        for a, b in zip(s[:-1], s[1:]):
            parts = max(1, int(np.ceil(np.hypot(*(b - a)) / step)))
            t = np.arange(1, parts + 1)[:, None] / parts
            seg = a + t * (b - a)
            seg[-1] = b
            pieces.append(seg)
        return Path(np.vstack(pieces))
