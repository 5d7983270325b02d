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
``world_key`` and ``problem_key`` (a digest of world, start and goal, used to check
that a resumed run is given the same problems).
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import time
from collections.abc import Iterable

import numpy as np

from .batch import Result, _as_problem, _base_seed, plan_many, world_key

__all__ = ["ResultStore", "plan_to_file", "load_results"]

_META = "_brimquell.json"
_FORMAT_TAG = "brimquell-results"
FORMAT_VERSION = 1
_PART = re.compile(r"^part-(\d+)\.(parquet|npz)$")


def _problem_key(wkey: str, start, goal) -> int:
    h = hashlib.sha256(wkey.encode())
    h.update(np.array(tuple(start) + tuple(goal), dtype="<f8").tobytes())
    return int.from_bytes(h.digest()[:8], "little") >> 1  # fits an int64


def _columns(results: list[Result]) -> dict[str, np.ndarray]:
    n = len(results)
    lengths = np.array([len(r.states) for r in results], dtype=np.int64)
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    return {
        "index": np.array([r.index for r in results], dtype=np.int64),
        "status": np.array([r.status for r in results], dtype=str),
        "error": np.array([r.error for r in results], dtype=str),
        "start": np.array([r.start for r in results], dtype=np.float64).reshape(n, 2),
        "goal": np.array([r.goal for r in results], dtype=np.float64).reshape(n, 2),
        "path_offsets": offsets,
        "path_states": np.vstack([r.states for r in results] + [np.zeros((0, 2))]),
        "length": np.array([r.length for r in results], dtype=np.float64),
        "cost": np.array([r.cost for r in results], dtype=np.float64),
        "roadmap_seed": np.array([r.roadmap_seed for r in results], dtype=np.uint64),
        "roadmap_states": np.array([r.roadmap_states for r in results], dtype=np.int64),
        "roadmap_edges": np.array([r.roadmap_edges for r in results], dtype=np.int64),
        "build_time": np.array([r.build_time for r in results], dtype=np.float64),
        "plan_time": np.array([r.plan_time for r in results], dtype=np.float64),
        "reused": np.array([r.reused for r in results], dtype=bool),
        "world_key": np.array([r.world_key for r in results], dtype=str),
        "problem_key": np.array(
            [_problem_key(r.world_key, r.start, r.goal) for r in results], dtype=np.int64
        ),
    }


_SCALARS = (
    "index",
    "status",
    "error",
    "length",
    "cost",
    "roadmap_seed",
    "roadmap_states",
    "roadmap_edges",
    "build_time",
    "plan_time",
    "reused",
    "world_key",
    "problem_key",
)


def _results(cols: dict[str, np.ndarray]) -> list[Result]:
    offsets, states = cols["path_offsets"], cols["path_states"]
    out = []
    for i in range(len(cols["index"])):
        r = Result(
            int(cols["index"][i]),
            str(cols["status"][i]),
            str(cols["error"][i]),
            tuple(cols["start"][i].tolist()),
            tuple(cols["goal"][i].tolist()),
            np.array(states[offsets[i] : offsets[i + 1]]),
        )
        for name in _SCALARS[3:-1]:
            setattr(r, name, cols[name][i].item())
        r.reused = bool(r.reused)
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
            **{name: cols[name] for name in _SCALARS[3:]},
        }
    )
    pq.write_table(table, path)


def _read_parquet(path: str, columns: list[str] | None = None):
    pa, pq = _pyarrow()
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
        elif name in ("status", "error", "world_key"):
            cols[name] = np.array(col.to_pylist(), dtype=str)
        else:
            cols[name] = col.to_numpy(zero_copy_only=False)
    return cols


def _write_npz(path: str, cols) -> None:
    with open(path, "wb") as f:
        np.savez(f, format=np.array(_FORMAT_TAG), format_version=np.array(FORMAT_VERSION), **cols)


def _read_npz(path: str, columns: list[str] | None = None):
    with np.load(path, allow_pickle=False) as npz:
        version = int(npz["format_version"])
        if str(npz["format"]) != _FORMAT_TAG or version > FORMAT_VERSION:
            raise ValueError(f"{path}: not a result part this brimquell can read")
        names = (
            columns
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
        except (OSError, ValueError, KeyError) as e:
            raise ValueError(f"{part}: unreadable result part ({e})") from None

    def meta(self) -> dict | None:
        try:
            with open(os.path.join(self.path, _META), encoding="utf-8") as f:
                meta = json.load(f)
        except FileNotFoundError:
            return None
        if meta.get("format") != _FORMAT_TAG or meta.get("version", 0) > FORMAT_VERSION:
            raise ValueError(f"{self.path}: not a result folder this brimquell can read")
        return meta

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
        out = {}
        for part in self.parts():
            cols = self._read(part, ["index", "problem_key"])
            out.update(zip(cols["index"].tolist(), cols["problem_key"].tolist()))
        return out

    def append(self, results: list[Result]) -> None:
        """Write ``results`` as one new part."""
        if not results:
            return
        parts = self.parts()
        number = int(_PART.match(os.path.basename(parts[-1])).group(1)) + 1 if parts else 0
        name = "part-%06d.%s" % (number, self.format)
        tmp = os.path.join(self.path, ".tmp-" + name)
        (_write_parquet if self.format == "parquet" else _write_npz)(tmp, _columns(results))
        os.replace(tmp, os.path.join(self.path, name))

    def load(self) -> list[Result]:
        """Every stored result, in index order."""
        out = []
        for part in self.parts():
            out.extend(_results(self._read(part)))
        out.sort(key=lambda r: r.index)
        return out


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

    ``options`` go to ``plan_many`` (``workers``, ``scheduler``, ``chunksize``,
    ``progress``). Returns counts: ``{"seed", "stored", "computed", "ok", "no_path",
    "error"}`` where ``stored`` is how many results the folder held before.
    """
    store = ResultStore(out, format)
    meta = store.meta()
    if seed is None:
        seed = meta["seed"] if meta is not None else _base_seed(None)
    seed = _base_seed(seed)
    share_roadmaps = bool(share_roadmaps)
    store.begin(seed, share_roadmaps)
    stored = store.stored_keys()
    counts = {"seed": seed, "stored": len(stored), "computed": 0, "ok": 0, "no_path": 0, "error": 0}
    buffer: list[Result] = []
    last = time.monotonic()
    try:
        source = _checked(problems, stored, store.path) if stored else problems
        for r in plan_many(
            source,
            executor,
            seed=seed,
            share_roadmaps=share_roadmaps,
            skip=stored.keys(),
            **options,
        ):
            buffer.append(r)
            counts["computed"] += 1
            counts[r.status] += 1
            if len(buffer) >= flush_every or time.monotonic() - last >= flush_seconds:
                store.append(buffer)
                buffer, last = [], time.monotonic()
    finally:
        store.append(buffer)  # also on Ctrl-C: what was computed is kept
    return counts


def _checked(problems, stored: dict[int, int], where: str):
    """The problems, checking those already stored against what was stored."""
    keys = {}  # id(world) -> (world, world_key); the world is held so ids stay unique
    for index, item in enumerate(problems):
        want = stored.get(index)
        if want is not None:
            try:
                p = _as_problem(item)
            except Exception:
                key = _problem_key("", (np.nan,) * 2, (np.nan,) * 2)
            else:
                entry = keys.get(id(p.world))
                if entry is None:
                    if len(keys) > 1024:
                        keys.clear()
                    entry = keys[id(p.world)] = (p.world, world_key(p.world))
                key = _problem_key(entry[1], p.start, p.goal)
            if key != want:
                raise ValueError(
                    "%s: the stored result %d is of another problem; resume "
                    "with the same problems in the same order" % (where, index)
                )
        yield item
