"""The worker side of a batch run: solving chunks of problems, with a per-process
cache of the roadmaps that problems on one world share."""

from __future__ import annotations

import collections
import os
import pickle
import signal
import sys
import threading
import time

import numpy as np

from .. import _native
from ..planning import NoPathError, plan
from ..roadmap import build_roadmap
from .model import Problem, Result, robot_text
from .seeds import problem_seed, shared_roadmap_seed, world_key


class _RoadmapCache:
    """The roadmaps a worker process keeps for problems that share a world: a few,
    least recently used dropped first. Threads of one worker (Dask runs several) wait
    for a roadmap another thread is building instead of building it twice."""

    def __init__(self, size: int = 8):
        self.size = size
        self._lock = threading.Lock()
        self._entries = collections.OrderedDict()  # key -> (roadmap, edges, seconds)
        self._building = {}  # key -> Lock held while that roadmap is built

    def get(self, key, build):
        with self._lock:
            if key in self._entries:
                self._entries.move_to_end(key)
                return self._entries[key], True
            gate = self._building.setdefault(key, threading.Lock())
        with gate:
            with self._lock:
                if key in self._entries:
                    self._entries.move_to_end(key)
                    return self._entries[key], True
            entry = build()
            with self._lock:
                self._entries[key] = entry
                while len(self._entries) > self.size:
                    self._entries.popitem(last=False)
                self._building.pop(key, None)
        return entry, False

    def clear(self):
        with self._lock:
            self._entries.clear()


_cache = _RoadmapCache()


def _timed_build(world, n_states, k, batch_size, seed, robot=None):
    t0 = time.perf_counter()
    if robot is None:
        roadmap = build_roadmap(world, n_states, k, seed, batch_size=batch_size)
    else:
        roadmap = build_roadmap(world, n_states, k, seed, batch_size=batch_size, robot=robot)
    seconds = time.perf_counter() - t0
    n_edges = len(_native.roadmap_edges(roadmap, True)[2])
    return roadmap, n_edges, seconds


def _solve(index: int, problem: Problem, seed: int, share: bool, keys: dict) -> Result:
    """One problem's result; any failure of the problem is its result, not an error."""
    out = Result(
        index,
        start=problem.start,
        goal=problem.goal,
        error_kind="",
        robot=robot_text(problem.robot),
    )
    try:
        out.world_key = _key_of(problem.world, keys)
        roadmap = _roadmap_for(out, index, problem, seed, share)
        _query(out, problem, roadmap)
    except Exception as e:  # any failure of this problem is its result
        out.status, out.error = "error", f"{type(e).__name__}: {e}"
        out.error_kind = "problem"
    return out


def _key_of(world, keys: dict) -> str:
    """The world's key, computed once per world object (``keys`` maps ids to keys)."""
    wkey = keys.get(id(world))
    if wkey is None:
        wkey = keys[id(world)] = world_key(world)
    return wkey


def _roadmap_for(out: Result, index: int, problem: Problem, seed: int, share: bool):
    """The problem's roadmap: the one shared by its world (built once per worker) or
    its own. Its seed, size and build time go to ``out``."""

    def build():
        return _timed_build(
            problem.world,
            problem.n_states,
            problem.k,
            problem.batch_size,
            out.roadmap_seed,
            problem.robot,
        )

    if share:
        out.roadmap_seed = shared_roadmap_seed(seed, out.world_key)
        cache_key = (
            out.world_key,
            problem.n_states,
            problem.k,
            problem.batch_size,
            out.roadmap_seed,
            out.robot,
        )
        (roadmap, n_edges, seconds), out.reused = _cache.get(cache_key, build)
    else:
        out.roadmap_seed = problem_seed(seed, index)
        roadmap, n_edges, seconds = build()
    out.roadmap_states, out.roadmap_edges, out.build_time = roadmap.n_states, n_edges, seconds
    return roadmap


def _query(out: Result, problem: Problem, roadmap) -> None:
    """Plan (and shortcut) through ``roadmap``; the path or the missing one go to ``out``."""
    t0 = time.perf_counter()
    robot = {} if problem.robot is None else {"robot": problem.robot}
    try:
        path = plan(
            problem.world,
            problem.start,
            problem.goal,
            roadmap,
            connect=problem.connect,
            weight=problem.weight,
            **robot,
        )
        if problem.shortcut:
            path = path.shortcut(problem.world)
    except NoPathError as e:
        out.status, out.error = "no_path", str(e)
    else:
        out.status = "ok"
        out.states = np.array(path.states)
        out.length, out.cost = path.length, path.cost
    out.plan_time = time.perf_counter() - t0


def _run_chunk(seed: int, share: bool, chunk) -> list[Result]:
    """Run a chunk of (index, problem) pairs in a worker."""
    keys = {}  # world digests, computed once per world object of this chunk
    return [_solve(index, problem, seed, share, keys) for index, problem in chunk]


class _WorldFile:
    """A world a run wrote to a file on this machine, named by a digest of its pickle.
    It pickles to that name and place: a worker process reads and unpickles the file
    the first time it meets the name and keeps the world for later tasks."""

    __slots__ = ("path", "name")

    def __init__(self, path: str, name: str):
        self.path, self.name = path, name

    def __reduce__(self):
        return _world_from_file, (self.path, self.name)


class _Gone:
    """Stands for a world whose file could not be read (its run has ended)."""

    __slots__ = ("error",)

    def __init__(self, error: str):
        self.error = error


_worlds = collections.OrderedDict()  # name -> World, least recently used first
_WORLDS_KEPT = 32


def _world_from_file(path: str, name: str):
    """The world named ``name``, read from ``path`` once per worker process. An error
    of the world's own unpickling propagates (the worker cannot read its task, as when
    the world came inside it); a file that is gone gives a ``_Gone``."""
    world = _worlds.get(name)
    if world is not None:
        _worlds.move_to_end(name)
        return world
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return _Gone(f"{type(e).__name__}: {e}")
    world = pickle.loads(data)
    _worlds[name] = world
    while len(_worlds) > _WORLDS_KEPT:
        _worlds.popitem(last=False)
    return world


def _run_chunk_sent_ahead(seed: int, share: bool, chunk, worlds: dict) -> list[Result]:
    """Run a chunk whose worlds were sent to the workers ahead of it (to a Dask
    cluster, or to files on this machine for a process pool): ``chunk`` holds (index,
    the problem's fields but its world, world key, world name) and ``worlds`` maps each
    name to its world, which the worker keeps between tasks."""
    out = []
    for index, fields, wkey, name in chunk:
        world = worlds[name]
        if isinstance(world, _Gone):
            raise RuntimeError("the run that sent this task has ended (%s)" % world.error)
        problem = Problem.__new__(Problem)
        problem.__setstate__((world,) + tuple(fields))
        out.append(_solve(index, problem, seed, share, {id(world): wkey}))
    return out


def _worker_start(parent: int) -> None:
    """Initialiser of the pool processes a run starts: a worker ends when the process
    that started it does, also when that one is killed and cannot shut the pool down
    (on Linux by a parent-death signal, elsewhere by a thread that watches the parent)."""
    try:
        if sys.platform.startswith("linux"):
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:  # the parent died before the signal was armed
            os._exit(1)

        def watch():
            while True:
                time.sleep(1.0)
                if os.getppid() != parent:
                    os._exit(1)

        threading.Thread(target=watch, name="brimquell-parent-watch", daemon=True).start()
    except Exception:  # never keep a worker from starting
        pass


def _ready() -> bool:
    return True
