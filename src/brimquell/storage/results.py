"""Results streamed to disk as they arrive, and runs that resume where they stopped.

A result store is a folder of parts written one at a time, each a complete file
renamed into place only when whole, so a run stopped at any moment (Ctrl-C, a killed
process, a lost machine) leaves only whole parts behind:

- ``results.parquet/``: Parquet parts (pyarrow, ``brimquell[parquet]``). The folder is
  a Parquet dataset: ``pyarrow.parquet.read_table``, ``pandas.read_parquet`` and Dask
  read it as one table (the run's ``_brimquell.json`` is skipped, as are names that
  start with ``_`` or ``.``).
- any other name: ``.npz`` parts (numpy only).

Columns: ``index``, ``status``, ``error``, ``start`` and ``goal`` (x, y), ``path``
(its states, start first), ``length``, ``cost``, ``roadmap_seed``,
``roadmap_states``, ``roadmap_edges``, ``build_time``, ``plan_time``, ``reused``,
``world_key``, ``error_kind`` (whose an error is: ``"problem"`` or ``"run"``; a
resumed run computes the run's errors again), ``robot`` (the robot's record as JSON
text, "" for a point), ``motion`` (the motion model's record as JSON text, "" for
straight motions), ``start_theta``, ``goal_theta`` and ``path_theta`` (the headings of
poses: a footprint's, or any robot's with a motion model; NaN for points),
``problem_key`` (a digest of world, start and goal) and ``params_key`` (a digest of the
problem's parameters, its robot and motion model included); the two keys check that a
resumed run is given the same problems. Folders written before ``error_kind``,
``params_key``, the robot columns and the motion column existed still load and resume
(their errors count as the problems', their results are a point's, moving straight).

One run writes to a folder at a time: ``plan_to_file`` holds a lock on the folder's
``.lock`` file while it runs (the operating system releases it when the process ends,
however it ends), and a second run on the same folder is refused.

When an index is stored more than once (a run's error retried by a later run), the
row written last is the result; the resumed run drops the older rows once it is done.
"""

from __future__ import annotations

import errno
import hashlib
import json
import os
import re
import time
import zipfile
import zlib
from collections.abc import Iterable

import numpy as np

from .._validate import base_seed as _base_seed
from ..batch.driver import plan_many
from ..batch.model import RESULT_FIELDS, Result, poses_text
from ..batch.model import as_problem as _as_problem
from ..batch.seeds import world_key
from ..batch.start_guard import check_start as _check_start
from ..motion import from_record as motion_from_record
from ..motion import motion_or_holonomic
from ..robots import Point, from_record, robot_or_point

__all__ = ["ResultStore", "plan_to_file", "load_results"]

_META = "_brimquell.json"
_FORMAT_TAG = "brimquell-results"
FORMAT_VERSION = 1
_PART = re.compile(r"^part-(\d+)\.(parquet|npz)$")
_LOCK = ".lock"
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


class ResultStore:
    """A folder of result parts (see the module's description). ``format`` is
    ``"parquet"`` or ``"npz"``; by default Parquet for a name ending in ``.parquet``,
    ``.npz`` parts otherwise."""

    def __init__(self, path, format: str | None = None):
        self.path = os.fspath(path)
        if format is None:
            format = "parquet" if self.path.rstrip("/\\").endswith(".parquet") else "npz"
        if format not in ("parquet", "npz"):
            raise ValueError(f"format must be 'parquet' or 'npz', got {format!r}")
        if format == "parquet":
            _pyarrow()
        self.format = format
        if os.path.exists(self.path) and not os.path.isdir(self.path):
            raise ValueError(f"{self.path}: exists and is not a result folder")

    def parts(self) -> list[str]:
        """The complete parts, in the order they were written."""
        if not os.path.isdir(self.path):
            return []
        found = []
        for name in os.listdir(self.path):
            m = _PART.match(name)
            if m and m.group(2) == self.format:
                found.append((int(m.group(1)), name))
        return [os.path.join(self.path, name) for _, name in sorted(found)]

    def _read(self, part, columns=None):
        reader = _read_parquet if self.format == "parquet" else _read_npz
        try:
            return reader(part, columns)
        except _READ_ERRORS as e:
            raise ValueError(
                f"{part}: unreadable result part ({type(e).__name__}: {e}); "
                "remove it to compute its results again"
            ) from None

    def meta(self) -> dict | None:
        path = os.path.join(self.path, _META)
        try:
            with open(path, encoding="utf-8") as f:
                meta = json.load(f)
        except FileNotFoundError:
            return None
        except ValueError as e:  # not JSON, or not UTF-8
            raise ValueError(f"{path}: damaged ({type(e).__name__}: {e})") from None
        if not isinstance(meta, dict) or meta.get("format") != _FORMAT_TAG:
            raise ValueError(f"{path}: not the description of a brimquell result folder")
        version, seed = meta.get("version"), meta.get("seed")
        if not isinstance(version, int) or version > FORMAT_VERSION:
            raise ValueError(f"{path}: not a result folder this brimquell can read")
        if (
            not isinstance(seed, int)
            or isinstance(seed, bool)
            or seed < 0
            or not isinstance(meta.get("share_roadmaps"), bool)
        ):
            raise ValueError(f"{path}: damaged (no valid seed and share_roadmaps)")
        return meta

    def lock(self):
        """Create the folder and hold its lock (until the returned file is closed);
        OSError when another run holds it."""
        os.makedirs(self.path, exist_ok=True)
        f = open(os.path.join(self.path, _LOCK), "a+b")
        try:
            _try_lock(f)
        except OSError as e:
            f.close()
            if e.errno in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK, errno.EDEADLK):
                raise OSError(
                    e.errno,
                    "another run is writing to this result folder; wait for it to end or "
                    "write elsewhere",
                    self.path,
                ) from None
            raise
        return f

    def begin(self, seed: int, share_roadmaps: bool) -> None:
        """Create the folder (or check a resumed one was started with the same seed
        and roadmap sharing) and remove half-written parts of a stopped run."""
        os.makedirs(self.path, exist_ok=True)
        meta = self.meta()
        if meta is None:
            _atomic_write(
                os.path.join(self.path, _META),
                json.dumps(
                    {
                        "format": _FORMAT_TAG,
                        "version": FORMAT_VERSION,
                        "seed": seed,
                        "share_roadmaps": share_roadmaps,
                    }
                ).encode(),
            )
        elif (meta["seed"], meta["share_roadmaps"]) != (seed, share_roadmaps):
            raise ValueError(
                "%s: holds results of a run with seed=%d and share_roadmaps=%s; "
                "resume it with the same settings or write elsewhere"
                % (self.path, meta["seed"], meta["share_roadmaps"])
            )
        for name in os.listdir(self.path):
            if name.startswith(".tmp-"):
                os.remove(os.path.join(self.path, name))

    def stored_keys(self) -> dict[int, int]:
        """``{index: problem_key}`` of every stored result."""
        return {i: entry[0] for i, entry in self._stored().items()}

    def _stored(self, rows: dict | None = None) -> dict[int, tuple]:
        """``{index: (problem_key, params_key or None, retry, part)}`` of the row
        written last for each index; ``retry`` marks the run's errors. ``rows``, when
        given, receives every part's indices."""
        out = {}
        for part in self.parts():
            cols = self._read(part, ["index", "problem_key", "status", *_OPTIONAL])
            n = len(cols["index"])
            if rows is not None:
                rows[part] = cols["index"].tolist()
            params = cols["params_key"].tolist() if "params_key" in cols else [-1] * n
            kinds = cols["error_kind"].tolist() if "error_kind" in cols else [""] * n
            for index, key, pkey, status, kind in zip(
                cols["index"].tolist(),
                cols["problem_key"].tolist(),
                params,
                cols["status"].tolist(),
                kinds,
            ):
                retry = str(status) == "error" and str(kind) == "run"
                out[index] = (key, None if pkey < 0 else pkey, retry, part)
        return out

    def compact(self) -> bool:
        """Drop the rows that a later part's row of the same index replaces; True if
        there were any."""
        rows: dict[str, list[int]] = {}
        last = {i: entry[3] for i, entry in self._stored(rows).items()}
        if sum(map(len, rows.values())) == len(last):
            return False
        for part, index in rows.items():
            keep = [last.get(i) == part for i in index]
            if all(keep):
                continue
            if any(keep):
                cols = self._read(part)
                results = [r for r, k in zip(_results(cols), keep) if k]
                pkeys = dict(zip(index, cols.get("params_key", np.full(len(index), -1)).tolist()))
                self._write(part, results, pkeys)
            else:
                os.remove(part)
        return True

    def append(self, results: list[Result], params_keys: dict[int, int] | None = None) -> None:
        """Write ``results`` as one new part (``params_keys``: the parameter digest of
        each result's problem, by index)."""
        if not results:
            return
        parts = self.parts()
        last = _PART.match(os.path.basename(parts[-1])) if parts else None  # parts() lists matches
        number = int(last.group(1)) + 1 if last else 0
        self._write(
            os.path.join(self.path, "part-%06d.%s" % (number, self.format)), results, params_keys
        )

    def _write(self, path, results, params_keys):
        tmp = os.path.join(self.path, ".tmp-" + os.path.basename(path))
        cols = _columns(results, params_keys)
        (_write_parquet if self.format == "parquet" else _write_npz)(tmp, cols)
        os.replace(tmp, path)

    def load(self) -> list[Result]:
        """Every stored result, in index order (of an index stored more than once, the
        row written last)."""
        out: dict[int, Result] = {}
        for part in self.parts():
            out.update((r.index, r) for r in _results(self._read(part)))
        return [out[i] for i in sorted(out)]


def _try_lock(f) -> None:
    """Lock the open file ``f`` without waiting (OSError when another holds it)."""
    try:
        import fcntl
    except ImportError:  # Windows
        import msvcrt

        f.seek(0)
        msvcrt.locking(f.fileno(), msvcrt.LK_NBLCK, 1)
    else:
        fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)


def _atomic_write(path: str, data: bytes) -> None:
    tmp = os.path.join(os.path.dirname(path), ".tmp-" + os.path.basename(path))
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def load_results(path, format: str | None = None) -> list[Result]:
    """The results stored in ``path`` by ``plan_to_file``, in index order."""
    if not os.path.isdir(os.fspath(path)):
        raise FileNotFoundError(f"{os.fspath(path)}: no such result folder")
    return ResultStore(path, format).load()


def plan_to_file(
    problems: Iterable,
    out,
    executor=None,
    *,
    seed: int | None = None,
    share_roadmaps: bool = True,
    format: str | None = None,
    flush_every: int = 1000,
    flush_seconds: float = 10.0,
    **options,
) -> dict:
    """Run ``plan_many`` and stream its results into the result folder ``out``,
    resuming a stopped run.

    Results are written in parts of at most ``flush_every`` results, and at least
    every ``flush_seconds`` while results come in, so memory stays bounded however
    many problems there are. A stop at any point loses at most the unwritten results.
    Run again with the same problems and options and only the problems not yet stored
    are computed: each is stored once. The folder remembers its ``seed`` (which a
    resumed run adopts when ``seed`` is None) and refuses to be resumed with another,
    or with problems that differ from those stored at the same index.

    A resumed run also computes again the results whose error was the run's, not
    the problem's (``Result.error_kind == "run"``), and refuses problems whose
    parameters differ from the stored ones. While it runs it holds the folder's lock:
    a second run on the same folder raises OSError.

    ``options`` go to ``plan_many`` (``workers``, ``scheduler``, ``timeout``,
    ``chunksize``, ``progress``). Returns counts: ``{"seed", "stored", "computed",
    "ok", "no_path", "error"}`` where ``stored`` is how many results the folder held
    before.
    """
    _check_start(executor, options.get("workers"), options.get("scheduler"))
    store = ResultStore(out, format)
    lock = store.lock()
    try:
        return _plan_to_store(
            problems, store, executor, seed, share_roadmaps, flush_every, flush_seconds, options
        )
    finally:
        lock.close()


def _plan_to_store(
    problems, store, executor, seed, share_roadmaps, flush_every, flush_seconds, options
):
    meta = store.meta()
    if seed is None:
        seed = meta["seed"] if meta is not None else _base_seed(None)
    seed = _base_seed(seed)
    share_roadmaps = bool(share_roadmaps)
    store.begin(seed, share_roadmaps)
    rows = {}
    stored = store._stored(rows)
    if sum(map(len, rows.values())) > len(stored):  # rows that a stopped run replaced
        store.compact()
        stored = store._stored()
    skip = {i for i, entry in stored.items() if not entry[2]}  # the run's errors run again
    counts = {"seed": seed, "stored": len(skip), "computed": 0, "ok": 0, "no_path": 0, "error": 0}
    params_keys: dict[int, int] = {}
    buffer: list[Result] = []
    last = time.monotonic()

    def flush():
        store.append(buffer, params_keys)
        for r in buffer:
            params_keys.pop(r.index, None)
        buffer.clear()

    try:
        for r in plan_many(
            _Checked(problems, stored, skip, store, params_keys),
            executor,
            seed=seed,
            share_roadmaps=share_roadmaps,
            skip=skip,
            **options,
        ):
            buffer.append(r)
            counts["computed"] += 1
            counts[r.status] += 1
            if len(buffer) >= flush_every or time.monotonic() - last >= flush_seconds:
                flush()
                last = time.monotonic()
    finally:
        flush()  # also on Ctrl-C: what was computed is kept
    if len(skip) < len(stored):
        store.compact()  # drop the run errors that were computed again
    return counts


class _Checked:
    """The problems, checking those already stored against what was stored and noting
    the parameter digest of each one that is run (``params_keys``, by index)."""

    def __init__(self, problems, stored: dict, skip, store: ResultStore, params_keys: dict):
        self.problems, self.stored, self.skip = problems, stored, skip
        self.store, self.where, self.params_keys = store, store.path, params_keys

    def __len__(self):
        return len(self.problems)

    def __iter__(self):
        keys = {}  # id(world) -> (world, world_key); the world is held so ids stay unique
        for index, item in enumerate(self.problems):
            want = self.stored.get(index)
            try:
                p = _as_problem(item)
            except Exception:
                p = None
            pkey = -1 if p is None else _params_key(p.params())
            if want is not None:
                if p is None:
                    key = _problem_key("", (np.nan,) * 2, (np.nan,) * 2)
                else:
                    entry = keys.get(id(p.world))
                    if entry is None:
                        if len(keys) > 1024:
                            keys.clear()
                        entry = keys[id(p.world)] = (p.world, world_key(p.world))
                    key = _problem_key(entry[1], p.start, p.goal)
                if p is not None and (key != want[0] or (want[1] is not None and pkey != want[1])):
                    self._check_robot_and_motion(index, want[3], p)
                if key != want[0]:
                    raise ValueError(
                        "%s: the stored result %d is of another problem; resume "
                        "with the same problems in the same order" % (self.where, index)
                    )
                if want[1] is not None and pkey != want[1]:
                    raise ValueError(
                        "%s: the stored result %d was computed with other parameters "
                        "(n_states, k, batch_size, connect, weight or shortcut); resume "
                        "with the same problems and parameters, or write elsewhere"
                        % (self.where, index)
                    )
            if index not in self.skip:
                self.params_keys[index] = pkey
            yield item

    def _check_robot_and_motion(self, index: int, part: str, problem) -> None:
        """Refuse ``problem`` when the stored result ``index`` (in ``part``) is another
        robot's or another motion model's, naming both: either changes the problem's
        key too (poses instead of points) or only its parameters, and either says less
        than the robot or the model itself."""
        cols = self.store._read(part, ["index", "robot", "motion"])
        rows = np.flatnonzero(cols["index"] == index)
        row = rows[-1] if len(rows) else None

        def stored(name: str) -> str:
            # Folders from before robots (or models) hold a point's (moving straight).
            return "" if row is None or name not in cols else str(cols[name][row])

        text = stored("robot")
        held = from_record(json.loads(text)) if text else Point()
        asked = robot_or_point(problem.robot)
        if held != asked:
            raise ValueError(
                "%s: the stored result %d was computed for the robot %r, and this run asks "
                "for the robot %r; resume with the same robot, or write elsewhere"
                % (self.where, index, held, asked)
            )
        text = stored("motion")
        held_model = motion_or_holonomic(motion_from_record(json.loads(text)) if text else None)
        asked_model = motion_or_holonomic(problem.motion)
        if held_model != asked_model:
            raise ValueError(
                "%s: the stored result %d was computed for the motion model %r, and this "
                "run asks for the motion model %r; resume with the same model, or write "
                "elsewhere" % (self.where, index, held_model, asked_model)
            )
