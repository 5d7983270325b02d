"""``ResultStore``: a folder of result parts, its metadata and its lock."""

from __future__ import annotations

import errno
import json
import os
import re

import numpy as np

from ..batch.model import Result
from .columns import (
    _FORMAT_TAG,
    _OPTIONAL,
    _READ_ERRORS,
    FORMAT_VERSION,
    _columns,
    _pyarrow,
    _read_npz,
    _read_parquet,
    _results,
    _write_npz,
    _write_parquet,
)

_META = "_brimquell.json"
_PART = re.compile(r"^part-(\d+)\.(parquet|npz)$")
_LOCK = ".lock"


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
