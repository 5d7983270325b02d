"""Handing paths over: CSV rows and a JSON text in the shape of a ROS ``nav_msgs/Path``."""

from __future__ import annotations

import csv
import io
import json
import os

import numpy as np


def headings(states: np.ndarray) -> np.ndarray:
    """A heading for each state of a path of points: the direction of travel of the
    segment leaving it (the last state: of the segment reaching it; a path that never
    moves: 0). Segments of zero length take the heading before them."""
    n = len(states)
    out = np.zeros(n)
    if n < 2:
        return out
    d = np.diff(states[:, :2], axis=0)
    seg = np.arctan2(d[:, 1], d[:, 0])
    moving = (d[:, 0] != 0) | (d[:, 1] != 0)
    # Before the first move, the heading of the first move.
    last = next((float(h) for h, m in zip(seg, moving) if m), 0.0)
    for i in range(n - 1):
        if moving[i]:
            last = float(seg[i])
        out[i] = last
    out[-1] = last
    return out


def rows(path, directions) -> tuple[list[str], list[list[float]]]:
    """The column names and rows of ``path``: x, y (and theta for poses), plus
    ``direction`` when ``directions`` (one per state) is given."""
    s = path.states
    names = ["x", "y", "theta"][: s.shape[1]]
    table = s.tolist()
    if directions is not None:
        names = names + ["direction"]
        table = [r + [int(d)] for r, d in zip(table, directions)]
    return names, table


def write_csv(path, file, directions) -> None:
    """Writes ``path`` to ``file`` (a filesystem path or a text stream) as CSV."""
    names, table = rows(path, directions)
    if isinstance(file, (str, os.PathLike)):
        with open(file, "w", newline="", encoding="utf-8") as f:
            _write(f, names, table)
    else:
        _write(file, names, table)


def _write(f, names, table) -> None:
    w = csv.writer(f, lineterminator="\n")
    w.writerow(names)
    # repr keeps every float exactly (17 significant digits where needed).
    w.writerows([[repr(v) if isinstance(v, float) else v for v in r] for r in table])


def csv_text(path, directions) -> str:
    f = io.StringIO()
    write_csv(path, f, directions)
    return f.getvalue()


def json_text(path, frame_id: str) -> str:
    """``{"frame_id": ..., "poses": [{"x": .., "y": .., "theta": ..}, ...]}``: each
    state's position and yaw (a point's path: its direction of travel)."""
    if not isinstance(frame_id, str):
        raise TypeError(f"frame_id must be a string, got {type(frame_id).__name__}")
    s = path.states
    theta = s[:, 2] if s.shape[1] == 3 else headings(s)
    poses = [
        {"x": float(x), "y": float(y), "theta": float(t)}
        for (x, y), t in zip(s[:, :2].tolist(), theta.tolist())
    ]
    return json.dumps({"frame_id": frame_id, "poses": poses})
