"""Circular arcs in paths: a path whose pieces may be arcs as well as straight lines.

A path of n states has n - 1 pieces; ``arcs`` holds one row (cx, cy, sweep) per piece:
the piece from state i to state i + 1 turns about (cx, cy) by the signed angle
``sweep`` (counter-clockwise positive), keeping its distance to the centre; a sweep of
0 is a straight piece (its centre is not used). The exact shortest paths of a disc are
made of such pieces (``plan(..., robot=Disc(r), planner="exact")``).
"""

from __future__ import annotations

import math

import numpy as np


def radii(states: np.ndarray, arcs: np.ndarray) -> np.ndarray:
    """Per piece, the distance of its first state from its centre (0 for a straight
    piece)."""
    d = states[:-1, :2] - arcs[:, :2]
    return np.where(arcs[:, 2] != 0.0, np.hypot(d[:, 0], d[:, 1]), 0.0)


def lengths(states: np.ndarray, arcs: np.ndarray) -> np.ndarray:
    """The length of each piece: radius * |sweep| for an arc, the chord for a straight
    piece."""
    chord = np.diff(states[:, :2], axis=0)
    straight = np.hypot(chord[:, 0], chord[:, 1])
    return np.where(arcs[:, 2] != 0.0, radii(states, arcs) * np.abs(arcs[:, 2]), straight)


def points_along(a: np.ndarray, b: np.ndarray, arc, t: np.ndarray) -> np.ndarray:
    """The points at fractions ``t`` (1-D, each in [0, 1]) of the piece from ``a`` to
    ``b`` described by ``arc`` (cx, cy, sweep); the fraction 1 gives ``b`` itself."""
    t = np.asarray(t, dtype=np.float64)
    cx, cy, sweep = (float(v) for v in arc)
    if sweep == 0.0:
        out = a[None, :] + t[:, None] * (b - a)[None, :]
    else:
        angle = t * sweep
        c, s = np.cos(angle), np.sin(angle)
        dx, dy = a[0] - cx, a[1] - cy
        out = np.stack([cx + c * dx - s * dy, cy + s * dx + c * dy], axis=1)
    out[t == 1.0] = b
    return out


def resample(states: np.ndarray, arcs: np.ndarray, step: float):
    """``(states, arcs)`` with every piece split into equal parts no longer than
    ``step`` (an arc into arcs of equal sweep about the same centre); every state is
    kept and the path's shape is the same."""
    out_states = [states[:1]]
    out_arcs = []
    for a, b, arc, length in zip(states[:-1], states[1:], arcs, lengths(states, arcs)):
        parts = max(1, math.ceil(length / step))
        t = np.arange(1, parts + 1) / parts
        out_states.append(points_along(a, b, arc, t))
        row = np.array([arc[0], arc[1], arc[2] / parts]) if arc[2] != 0.0 else np.zeros(3)
        out_arcs.append(np.broadcast_to(row, (parts, 3)))
    new_arcs = np.vstack(out_arcs) if out_arcs else np.zeros((0, 3))
    return np.vstack(out_states), np.ascontiguousarray(new_arcs, dtype=np.float64)
