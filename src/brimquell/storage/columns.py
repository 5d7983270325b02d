"""A result store's columns: results as columns and back, the problems' and parameters'
keys, and the two part formats (Parquet and ``.npz``)."""

from __future__ import annotations

import hashlib
import json
import zipfile
import zlib

import numpy as np

from ..batch.model import RESULT_FIELDS, Result, poses_text

_FORMAT_TAG = "brimquell-results"
FORMAT_VERSION = 1
# What a damaged part can raise while it is read.
_READ_ERRORS = (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile, zlib.error)


def _problem_key(wkey: str, start, goal) -> int:
    h = hashlib.sha256(wkey.encode())
    h.update(np.array(tuple(start) + tuple(goal), dtype="<f8").tobytes())
    return int.from_bytes(h.digest()[:8], "little") >> 1  # fits an int64


def _params_key(params: dict) -> int:
    """A digest of a problem's parameters (everything but world, start and goal)."""
    text = json.dumps(sorted(params.items()), separators=(",", ":"))
    return int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "little") >> 1


# Every Result field is a column (start and goal as (n, 2) columns, with the headings
# of poses beside them), but the path states: those are stored as offsets, one (m, 2)
# column and the headings (NaN for points).
_FIELD_COLUMNS = {name: dtype for name, _, _, dtype in RESULT_FIELDS}
_POINTS = ("start", "goal")


def _heading(config) -> float:
    return float(config[2]) if len(config) == 3 else np.nan


def _headings(states: np.ndarray) -> np.ndarray:
    return states[:, 2] if states.shape[1] == 3 else np.full(len(states), np.nan)


def _columns(results: list[Result], params_keys: dict[int, int] | None = None):
    params_keys = params_keys or {}
    n = len(results)
    cols: dict[str, np.ndarray] = {}
    for name, dtype in _FIELD_COLUMNS.items():
        if name == "states":
            lengths = np.array([len(r.states) for r in results], dtype=np.int64)
            offsets = np.zeros(n + 1, dtype=np.int64)
            np.cumsum(lengths, out=offsets[1:])
            cols["path_offsets"] = offsets
            cols["path_states"] = np.vstack([r.states[:, :2] for r in results] + [np.zeros((0, 2))])
            cols["path_theta"] = np.concatenate(
                [_headings(r.states) for r in results] + [np.zeros(0)]
            )
            continue
        if name in _POINTS:
            xy = [tuple(getattr(r, name))[:2] for r in results]
            cols[name] = np.array(xy, dtype=dtype).reshape(n, 2)
            cols[name + "_theta"] = np.array(
                [_heading(getattr(r, name)) for r in results], dtype=np.float64
            )
            continue
        cols[name] = np.array([getattr(r, name) for r in results], dtype=dtype)
    cols["problem_key"] = np.array(
        [_problem_key(r.world_key, r.start, r.goal) for r in results], dtype=np.int64
    )
    cols["params_key"] = np.array([params_keys.get(r.index, -1) for r in results], dtype=np.int64)
    return cols


# The one-value-per-result columns: Result's fields but the points and the path, then
# the store's own keys.
_SCALARS = tuple(name for name in _FIELD_COLUMNS if name not in (*_POINTS, "states")) + (
    "start_theta",
    "goal_theta",
    "problem_key",
    "params_key",
)
# Columns that parts written by earlier versions lack: those a resumed run reads, and
# those of robots and motion models.
_OPTIONAL = ("error_kind", "params_key")
_ROBOT_COLUMNS = ("robot", "start_theta", "goal_theta", "path_theta", "motion")
_MAY_LACK = _OPTIONAL + _ROBOT_COLUMNS
# The scalar fields a result is given after its construction.
_SET_AFTER = tuple(
    name
    for name in _SCALARS[3:]
    if name in _FIELD_COLUMNS and name not in ("error_kind", "robot", "motion")
)


def _results(cols: dict[str, np.ndarray]) -> list[Result]:
    offsets, states = cols["path_offsets"], cols["path_states"]
    robots, motions = cols.get("robot"), cols.get("motion")
    out = []
    for i in range(len(cols["index"])):
        robot = "" if robots is None else str(robots[i])
        motion = "" if motions is None else str(motions[i])
        start = tuple(cols["start"][i].tolist())
        goal = tuple(cols["goal"][i].tolist())
        path = np.array(states[offsets[i] : offsets[i + 1]])
        if poses_text(robot, motion):
            start += (float(cols["start_theta"][i]),)
            goal += (float(cols["goal_theta"][i]),)
            path = np.column_stack([path, cols["path_theta"][offsets[i] : offsets[i + 1]]])
        r = Result(
            int(cols["index"][i]),
            str(cols["status"][i]),
            str(cols["error"][i]),
            start,
            goal,
            path,
            robot=robot,
            motion=motion,
        )
        for name in _SET_AFTER:
            setattr(r, name, cols[name][i].item())
        r.reused = bool(r.reused)
        if "error_kind" in cols:
            r.error_kind = str(cols["error_kind"][i])
        out.append(r)
    return out


# --- the two part formats ----------------------------------------------------------------


def _pyarrow():
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        raise ImportError(
            "Parquet output needs pyarrow: pip install 'brimquell[parquet]' "
            "(or write .npz parts: an output name not ending in .parquet)"
        ) from None
    return pa, pq


def _write_parquet(path: str, cols) -> None:
    pa, pq = _pyarrow()
    pair = pa.list_(pa.float64(), 2)
    table = pa.table(
        {
            "index": cols["index"],
            "status": pa.array(cols["status"].tolist(), pa.string()),
            "error": pa.array(cols["error"].tolist(), pa.string()),
            "start": pa.FixedSizeListArray.from_arrays(cols["start"].ravel(), 2),
            "goal": pa.FixedSizeListArray.from_arrays(cols["goal"].ravel(), 2),
            "path": pa.ListArray.from_arrays(
                pa.array(cols["path_offsets"].astype(np.int32)),
                pa.FixedSizeListArray.from_arrays(cols["path_states"].ravel(), 2),
                type=pa.list_(pair),
            ),
            "path_theta": pa.ListArray.from_arrays(
                pa.array(cols["path_offsets"].astype(np.int32)),
                pa.array(cols["path_theta"], pa.float64()),
            ),
            **{name: cols[name] for name in _SCALARS[3:]},
        }
    )
    pq.write_table(table, path)


def _read_parquet(path: str, columns: list[str] | None = None):
    pa, pq = _pyarrow()
    if columns is not None:
        have = pq.read_schema(path).names
        columns = [c for c in columns if c in have or c not in _MAY_LACK]
    table = pq.read_table(path, columns=columns)
    cols = {}
    for name in table.column_names:
        col = table.column(name).combine_chunks()
        if name in ("start", "goal"):
            cols[name] = col.flatten().to_numpy(zero_copy_only=False).reshape(-1, 2)
        elif name == "path":
            cols["path_offsets"] = col.offsets.to_numpy().astype(np.int64)
            cols["path_states"] = (
                col.flatten().flatten().to_numpy(zero_copy_only=False).reshape(-1, 2)
            )
        elif name == "path_theta":
            cols[name] = col.flatten().to_numpy(zero_copy_only=False)
        elif name in ("status", "error", "world_key", "error_kind", "robot", "motion"):
            cols[name] = np.array(col.to_pylist(), dtype=str)
        else:
            cols[name] = col.to_numpy(zero_copy_only=False)
    return cols


def _write_npz(path: str, cols) -> None:
    with open(path, "wb") as f:
        np.savez(f, format=np.array(_FORMAT_TAG), format_version=np.array(FORMAT_VERSION), **cols)


def _read_npz(path: str, columns: list[str] | None = None):
    # Our own file object: np.load leaves its file open when the archive is damaged.
    with open(path, "rb") as f, np.load(f, allow_pickle=False) as npz:
        version = int(npz["format_version"])
        if str(npz["format"]) != _FORMAT_TAG or version > FORMAT_VERSION:
            raise ValueError(f"{path}: not a result part this brimquell can read")
        names = (
            [c for c in columns if c in npz.files or c not in _MAY_LACK]
            if columns is not None
            else [n for n in npz.files if n not in ("format", "format_version")]
        )
        return {name: npz[name] for name in names}
