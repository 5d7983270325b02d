"""The worker side of a batch run: solving chunks of problems, with a per-process
cache of the roadmaps that problems on one world share (loaded from the bytes the run
built them into, or built here when the run sends none), and the one-time builds of
shared roadmaps that a run makes for its workers (``_build_shared``)."""

from __future__ import annotations

import collections
import hashlib
import io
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
from .model import Problem, Result, ResultTable, motion_text, robot_text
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


def _timed_build(
    world,
    n_states,
    k,
    batch_size,
    seed,
    robot=None,
    motion=None,
    clearance=None,
    time_limit=None,
):
    # The robot, the motion model, the clearance and the time limit go to the build
    # only when there are any.
    body = {} if robot is None else {"robot": robot}
    if motion is not None:
        body["motion"] = motion
    if clearance is not None:
        body["clearance"] = clearance
    if time_limit is not None:
        body["time_limit"] = time_limit
    t0 = time.perf_counter()
    roadmap = build_roadmap(world, n_states, k, seed, batch_size=batch_size, **body)
    seconds = time.perf_counter() - t0
    n_edges = _native.roadmap_edge_count(roadmap, True)
    return roadmap, n_edges, seconds


def _solve(index: int, problem: Problem, seed: int, share: bool, keys: dict, built=None) -> Result:
    """One problem's result; any failure of the problem is its result, not an error.
    ``built`` is the shared roadmap the run built for it (a ``_Built``), if any."""
    out = Result(
        index,
        start=problem.start,
        goal=problem.goal,
        error_kind="",
        robot=robot_text(problem.robot),
        motion=motion_text(problem.motion),
    )
    started = time.monotonic()
    try:
        out.world_key = _key_of(problem.world, keys)
        roadmap = _roadmap_for(out, index, problem, seed, share, built)
        _query(out, problem, roadmap, started)
    except _OwnBuildTimedOut as e:  # its own roadmap took longer than its time limit
        out.status, out.error = "no_path", "no path found within the time limit: %s" % e
    except _RunEnded:  # the run's own error, not the problem's
        raise
    except _BuildFailed as e:  # the run's build of the shared roadmap failed
        out.status, out.error, out.error_kind = "error", e.text, "problem"
    except Exception as e:  # any failure of this problem is its result
        out.status, out.error = "error", _error_text(e)
        out.error_kind = "problem"
    return out


class _OwnBuildTimedOut(Exception):
    """The build of a problem's own roadmap ran past the problem's time limit."""


def _error_text(e: BaseException) -> str:
    return f"{type(e).__name__}: {e}"


def _key_of(world, keys: dict) -> str:
    """The world's key, computed once per world object (``keys`` maps ids to keys)."""
    wkey = keys.get(id(world))
    if wkey is None:
        wkey = keys[id(world)] = world_key(world)
    return wkey


def _shared_key(problem: Problem, wkey: str, seed: int, roadmap_seed=None) -> tuple:
    """What tells shared roadmaps apart: the world's key, the roadmap parameters, the
    robot, the motion model (for a model other than ``Holonomic()`` only, so that the
    keys of straight motions are what they always were) and the shared seed (its last
    item; ``roadmap_seed`` when it is known already). A clearance joins the model
    (tagged), only when the problem has one."""
    if roadmap_seed is None:
        roadmap_seed = shared_roadmap_seed(seed, wkey)
    model = () if problem.motion is None else (motion_text(problem.motion),)
    if problem.clearance is not None:
        model += (("clearance", problem.clearance),)
    return (
        wkey,
        problem.n_states,
        problem.k,
        problem.batch_size,
        robot_text(problem.robot),
        *model,
        roadmap_seed,
    )


def _roadmap_for(out: Result, index: int, problem: Problem, seed: int, share: bool, built=None):
    """The problem's roadmap: the one shared by its world (built once per run when
    the run sends it as ``built``, else once per worker) or its own. Its seed, size
    and build time go to ``out``."""

    def build(time_limit=None):
        return _timed_build(
            problem.world,
            problem.n_states,
            problem.k,
            problem.batch_size,
            out.roadmap_seed,
            problem.robot,
            problem.motion,
            problem.clearance,
            time_limit,
        )

    if share and built is not None:
        out.roadmap_seed = built.seed
        if built.error:
            raise _BuildFailed(built.error)
        roadmap = _cache.get(built.name, built.load)[0][0]
        n_edges, seconds, out.reused = built.n_edges, built.seconds, not built.first
    elif share:
        cache_key = _shared_key(problem, out.world_key, seed)
        out.roadmap_seed = cache_key[-1]
        (roadmap, n_edges, seconds), out.reused = _cache.get(cache_key, build)
    else:
        out.roadmap_seed = problem_seed(seed, index)
        # A roadmap of the problem's own counts against its time limit (a shared one
        # serves many problems, and is built without one).
        try:
            roadmap, n_edges, seconds = build(problem.time_limit)
        except TimeoutError as e:
            if problem.time_limit is None:
                raise
            raise _OwnBuildTimedOut(str(e)) from None
    out.roadmap_states, out.roadmap_edges, out.build_time = roadmap.n_states, n_edges, seconds
    return roadmap


def _query(out: Result, problem: Problem, roadmap, started: float = 0.0) -> None:
    """Plan (and shortcut) through ``roadmap``; the path or the missing one go to
    ``out``. A time limit counts from ``started`` (time.monotonic)."""
    t0 = time.perf_counter()
    robot = {} if problem.robot is None else {"robot": problem.robot}
    if problem.motion is not None:
        robot["motion"] = problem.motion
    if problem.clearance is not None:
        robot["clearance"] = problem.clearance
    if problem.time_limit is not None:
        # What the roadmap's build left of it; a sliver when nothing is, so that plan
        # says that time ran out.
        robot["time_limit"] = max(problem.time_limit - (time.monotonic() - started), 1e-9)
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
            path = path.shortcut(problem.world, problem.clearance)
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
    return ResultTable(_solve(index, problem, seed, share, keys) for index, problem in chunk)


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


def _run_chunk_sent_ahead(
    seed: int, share: bool, chunk, worlds: dict, roadmaps: dict | None = None
) -> list[Result]:
    """Run a chunk whose worlds (and shared roadmaps) were sent to the workers ahead of
    it (to a Dask cluster, or to files on this machine for a process pool): ``chunk``
    holds (index, the problem's fields but its world, world key, world name, and the
    ``_Built`` of its shared roadmap or None); ``worlds`` maps each name to its world
    and ``roadmaps`` each shared roadmap's name to its saved bytes (or its file), which
    the worker loads once and keeps between tasks."""
    out = ResultTable()
    for index, fields, wkey, name, *rest in chunk:
        world = worlds[name]
        if isinstance(world, _Gone):
            raise RuntimeError("the run that sent this task has ended (%s)" % world.error)
        built = rest[0] if rest else None
        if built is not None and not built.error:
            built = built.at(roadmaps[built.name])
        problem = Problem.__new__(Problem)
        problem.__setstate__((world,) + tuple(fields))
        out.append(_solve(index, problem, seed, share, {id(world): wkey}, built))
    return out


def _held(data: bytes) -> bytes:
    """The task by which a run places a shared roadmap's bytes on a Dask cluster: its
    result is its argument, which Dask can make again if the worker is lost."""
    return data


def _unpickled(data: bytes):
    """The task by which a run places a world on a Dask cluster (from its pickle)."""
    return pickle.loads(data)


class _RunEnded(RuntimeError):
    """What the run sent ahead of a task is gone: the run has ended."""


class _BuildFailed(Exception):
    """The run's build of a shared roadmap failed; ``text`` is the error as a problem
    that built it itself would report it."""

    def __init__(self, text: str):
        super().__init__(text)
        self.text = text


class _Built:
    """A shared roadmap that the run built once: its name (a digest of world,
    parameters and seed), seed, size and build seconds, or the build's error; whether
    this is the problem the build is counted for (``first``); and, in a worker, where
    its saved bytes are (``source``: the bytes, or a ``_RoadmapFile``)."""

    __slots__ = ("name", "seed", "n_edges", "seconds", "error", "first", "source")

    def __init__(self, name, seed, n_edges=0, seconds=0.0, error="", first=False):
        self.name, self.seed, self.n_edges, self.seconds = name, seed, n_edges, seconds
        self.error, self.first, self.source = error, first, None

    def __getstate__(self):
        return (self.name, self.seed, self.n_edges, self.seconds, self.error, self.first)

    def __setstate__(self, state):
        self.name, self.seed, self.n_edges, self.seconds, self.error, self.first = state
        self.source = None

    def counted(self, first: bool) -> _Built:
        """A copy marked as the one problem its build is counted for (or not)."""
        out = _Built.__new__(_Built)
        out.__setstate__(self.__getstate__()[:-1] + (first,))
        return out

    def at(self, source) -> _Built:
        self.source = source
        return self

    def load(self):
        """(roadmap, edges, seconds) from the saved bytes: what a worker caches."""
        from ..roadmap import files

        source = self.source
        if isinstance(source, _RoadmapFile):
            source = source.read()
        roadmap = files.load(io.BytesIO(source))
        return roadmap, self.n_edges, self.seconds


def _build_shared(problem: Problem, wkey: str, seed: int) -> tuple:
    """Build the shared roadmap of ``problem`` (on the world with key ``wkey``) once for
    a whole run: its ``_Built`` and its bytes in the package's save format (None when
    the build failed; the ``_Built`` then carries the error)."""
    from ..roadmap import files

    key = _shared_key(problem, wkey, seed)
    name = "brimquell-roadmap-" + hashlib.blake2b(repr(key).encode(), digest_size=12).hexdigest()
    try:
        roadmap, n_edges, seconds = _timed_build(
            problem.world,
            problem.n_states,
            problem.k,
            problem.batch_size,
            key[-1],
            problem.robot,
            problem.motion,
            problem.clearance,
        )
    except Exception as e:  # every problem that shares it reports the error
        return _Built(name, key[-1], error=_error_text(e)), None
    data = io.BytesIO()
    files.save(roadmap, data)
    return _Built(name, key[-1], n_edges, seconds), data.getvalue()


class _RoadmapFile:
    """A shared roadmap's saved bytes in a file on this machine (for a process pool)."""

    __slots__ = ("path",)

    def __init__(self, path: str):
        self.path = path

    def __getstate__(self):
        return self.path

    def __setstate__(self, state):
        self.path = state

    def read(self) -> bytes:
        try:
            with open(self.path, "rb") as f:
                return f.read()
        except OSError as e:
            raise _RunEnded("the run that sent this task has ended (%s)" % _error_text(e)) from None


def _worker_start(parent: int) -> None:
    """Initialiser of the pool processes a run starts: a worker ends when the process
    that started the run (``parent``) does, also when that one is killed and cannot
    shut the pool down. A worker's own parent is that process or the fork server that
    process started (which ends with it); on Linux a parent-death signal ends the
    worker with its own parent, and everywhere a thread checks every second that both
    are still there. On glibc the worker also keeps the memory its problems free for
    the next ones (``_keep_freed_memory``)."""
    try:
        own = os.getppid()
        if sys.platform.startswith("linux"):
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG
            _keep_freed_memory(libc)
        if not _parents_alive(own, parent):  # one died before the signal was armed
            os._exit(1)

        def watch():
            while True:
                time.sleep(1.0)
                if not _parents_alive(own, parent):
                    os._exit(1)

        threading.Thread(target=watch, name="brimquell-parent-watch", daemon=True).start()
    except Exception:  # never keep a worker from starting
        pass


def _keep_freed_memory(libc) -> None:
    """Let glibc's allocator keep what a worker frees, for its next problems. By default
    it gives memory back to the system after a problem (large blocks are mapped and
    unmapped each time, the top of the heap is trimmed) and the next problem faults the
    same pages in again, zeroed by the kernel: with a roadmap of their own, problems
    spent about 5 % of their time so. A worker runs one problem after another of
    similar size, so what it keeps is about what its largest problem needs. Nothing
    happens where the C library has no ``mallopt``."""
    mallopt = getattr(libc, "mallopt", None)
    if mallopt is None:
        return
    mallopt(_M_TRIM_THRESHOLD, _KEPT_BYTES)
    mallopt(_M_MMAP_THRESHOLD, _KEPT_BYTES)


# mallopt's parameters (malloc.h) and how much a worker keeps: 32 MiB, the largest
# block glibc lets be taken from the heap instead of being mapped on its own.
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3
_KEPT_BYTES = 32 << 20


def _parents_alive(own: int, parent: int) -> bool:
    """Whether this process still has its parent ``own`` and the run's process
    ``parent`` (when that is another one) still exists."""
    if os.getppid() != own:
        return False
    if parent == own:
        return True
    try:
        os.kill(parent, 0)
    except ProcessLookupError:
        return False
    except OSError:  # exists, but is not ours to signal
        pass
    return True


def _ready() -> bool:
    return True
