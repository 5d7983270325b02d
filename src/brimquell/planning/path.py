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

    __slots__ = ("_states",)

    def __init__(self, states):
        self._states = check.path_states(states)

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
