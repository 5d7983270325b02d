"""``plan_to_file``: a run whose results stream into a result store and that resumes
where it stopped; ``load_results``."""

from __future__ import annotations

import json
import os
import time
from collections.abc import Iterable

import numpy as np

from .._validate import base_seed as _base_seed
from ..batch.driver import plan_many
from ..batch.model import Result
from ..batch.model import as_problem as _as_problem
from ..batch.seeds import world_key
from ..batch.start_guard import check_start as _check_start
from ..motion import from_record as motion_from_record
from ..motion import motion_or_holonomic
from ..robots import Point, from_record, robot_or_point
from .columns import _params_key, _problem_key
from .store import ResultStore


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
