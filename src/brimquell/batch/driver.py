"""Many planning problems at once, on any ``concurrent.futures.Executor``.

``plan_many`` cuts a stream of problems into small chunks, runs them on an executor (a
process pool by default, a Dask cluster through ``client.get_executor()`` or
``scheduler="tcp://..."``) and yields compact ``Result`` objects as they come back.

Reproducibility does not depend on scheduling: every random choice is derived from the
base ``seed`` with numpy's ``SeedSequence`` -- a shared roadmap's seed from the seed and
the world's content, a problem's own seed from the seed and the problem's index -- so
serial runs, two processes and a cluster give the same paths, bit for bit.

Problems that share a world (and roadmap parameters) share one roadmap per worker
process: each worker builds it on first use and keeps it in a small cache.
"""

from __future__ import annotations

import collections
import concurrent.futures as cf
import hashlib
import json
import multiprocessing
import os
import pickle
import secrets
import signal
import sys
import threading
import time
from collections.abc import Iterable, Iterator, Sequence

import numpy as np

from . import _native
from ._plan import NoPathError, plan
from ._roadmap import _count, build_roadmap
from ._world import World

__all__ = [
    "Problem",
    "Result",
    "SerialExecutor",
    "plan_many",
    "random_world",
    "random_problems",
    "read_problems",
    "write_problems",
    "world_key",
]

_WEIGHTS = ("length", "cost")


class Problem:
    """One planning problem: a world, a start and a goal, and the roadmap and query
    parameters (``n_states``, ``k``, ``batch_size`` as in ``build_roadmap``;
    ``connect`` and ``weight`` as in ``plan``; ``shortcut=True`` smooths the path by
    line of sight). Start and goal are checked when the problem runs: one inside an
    obstacle gives a failed ``Result``, not an exception here."""

    __slots__ = (
        "world",
        "start",
        "goal",
        "n_states",
        "k",
        "batch_size",
        "connect",
        "weight",
        "shortcut",
    )

    def __init__(
        self,
        world: World,
        start,
        goal,
        *,
        n_states: int = 2000,
        k: int = 10,
        batch_size: int = 256,
        connect: int = 10,
        weight: str = "length",
        shortcut: bool = False,
    ):
        if not isinstance(world, World):
            raise TypeError(f"world must be a brimquell.World, got {type(world).__name__}")
        self.world = world
        self.start = _pair("start", start)
        self.goal = _pair("goal", goal)
        self.n_states = _count("n_states", n_states, 0)
        self.k = _count("k", k, 1)
        self.batch_size = _count("batch_size", batch_size, 1)
        self.connect = _count("connect", connect, 1)
        if weight not in _WEIGHTS:
            raise ValueError(f"weight must be 'length' or 'cost', got {weight!r}")
        self.weight = weight
        self.shortcut = bool(shortcut)

    def params(self) -> dict:
        """The parameters besides world, start and goal, as keyword arguments."""
        return {name: getattr(self, name) for name in self.__slots__[3:]}

    def replace(self, **changes) -> Problem:
        """A copy with some fields changed."""
        fields = {name: getattr(self, name) for name in self.__slots__}
        fields.update(changes)
        world, start, goal = fields.pop("world"), fields.pop("start"), fields.pop("goal")
        return Problem(world, start, goal, **fields)

    def __getstate__(self):
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setstate__(self, state):
        for name, value in zip(self.__slots__, state):
            object.__setattr__(self, name, value)

    def __repr__(self):
        return "Problem(%r, start=%r, goal=%r, n_states=%d, k=%d)" % (
            self.world,
            self.start,
            self.goal,
            self.n_states,
            self.k,
        )


def _pair(name: str, value) -> tuple[float, float]:
    try:
        p = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be two numbers (x, y), got {value!r}") from None
    if p.shape != (2,):
        raise ValueError(f"{name} must be two numbers (x, y), got shape {p.shape}")
    return (float(p[0]), float(p[1]))


class Result:
    """The compact outcome of one problem.

    ``status`` is ``"ok"``, ``"no_path"`` (start and goal are not connected through
    the roadmap) or ``"error"`` (the problem could not run; ``error`` says why).
    ``states`` is the (n, 2) path, start first (empty unless ``ok``), with its Euclidean
    ``length`` and squared-length ``cost`` (NaN unless ``ok``). ``roadmap_seed`` rebuilds
    the roadmap used: ``build_roadmap(world, n_states, k, seed=roadmap_seed)``;
    ``roadmap_states`` and ``roadmap_edges`` are its size. ``build_time`` is the
    seconds that roadmap took to build and ``reused`` whether this problem found it
    already built in its worker; ``plan_time`` is the seconds of the query (and
    shortcut). ``world_key`` identifies the world's content (see ``world_key``).
    """

    __slots__ = (
        "index",
        "status",
        "error",
        "start",
        "goal",
        "states",
        "length",
        "cost",
        "roadmap_seed",
        "roadmap_states",
        "roadmap_edges",
        "build_time",
        "plan_time",
        "reused",
        "world_key",
        "error_kind",
    )

    def __init__(
        self,
        index,
        status="error",
        error="",
        start=(np.nan, np.nan),
        goal=(np.nan, np.nan),
        states=None,
        length=np.nan,
        cost=np.nan,
        roadmap_seed=0,
        roadmap_states=0,
        roadmap_edges=0,
        build_time=0.0,
        plan_time=0.0,
        reused=False,
        world_key="",
        error_kind=None,
    ):
        self.index = int(index)
        self.status = status
        self.error = error
        self.start = tuple(start)
        self.goal = tuple(goal)
        self.states = np.zeros((0, 2)) if states is None else states
        self.length = float(length)
        self.cost = float(cost)
        self.roadmap_seed = int(roadmap_seed)
        self.roadmap_states = int(roadmap_states)
        self.roadmap_edges = int(roadmap_edges)
        self.build_time = float(build_time)
        self.plan_time = float(plan_time)
        self.reused = bool(reused)
        self.world_key = world_key
        if error_kind is None:
            error_kind = "problem" if status == "error" else ""
        self.error_kind = error_kind

    @property
    def success(self) -> bool:
        return self.status == "ok"

    def outcome(self) -> tuple:
        """Everything but the timings and cache use: equal for the same problem and
        seed however the work was scheduled."""
        # Floats as bytes: exact, and a NaN equals itself.
        floats = np.array(self.start + self.goal + (self.length, self.cost)).tobytes()
        return (
            self.index,
            self.status,
            self.error,
            floats,
            self.states.tobytes(),
            self.states.shape,
            self.roadmap_seed,
            self.roadmap_states,
            self.roadmap_edges,
            self.world_key,
        )

    def __getstate__(self):
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setstate__(self, state):
        self.error_kind = ""
        for name, value in zip(self.__slots__, state):
            setattr(self, name, value)
        if self.status == "error" and not self.error_kind:
            self.error_kind = "problem"

    def __repr__(self):
        if self.success:
            return "Result(%d, ok, %d states, length=%.6g)" % (
                self.index,
                len(self.states),
                self.length,
            )
        return "Result(%d, %s: %s)" % (self.index, self.status, self.error)


# --- seeds ---------------------------------------------------------------------------

# Spawn-key tags keep the two kinds of derived seed apart: a problem's own seed is
# exactly SeedSequence(seed).spawn(n)[index]; a shared roadmap's is keyed by content.
_ROADMAP_TAG = 0x726F6164  # "road"


def world_key(world: World) -> str:
    """A 16-hex-digit digest of a world's content (bounds and every obstacle vertex,
    exactly): equal worlds have equal keys on every machine."""
    h = hashlib.sha256()
    h.update(np.asarray(world.bounds, dtype="<f8").tobytes())
    for polygon in world.obstacles:
        pts = np.ascontiguousarray(polygon.points, dtype="<f8")
        h.update(np.int64(len(pts)).astype("<i8").tobytes())
        h.update(pts.tobytes())
    return h.hexdigest()[:16]


def _seed_int(ss: np.random.SeedSequence) -> int:
    return int(ss.generate_state(1, np.uint64)[0])


def problem_seed(seed: int, index: int) -> int:
    """The integer seed of problem ``index`` under base ``seed`` (the state of
    ``SeedSequence(seed).spawn(index + 1)[index]``)."""
    return _seed_int(np.random.SeedSequence(seed, spawn_key=(index,)))


def shared_roadmap_seed(seed: int, key: str) -> int:
    """The integer seed of the roadmap shared by problems on the world with
    ``world_key`` ``key`` under base ``seed``. It does not depend on ``n_states`` or
    ``k``, so settings compared in a sweep draw the same states first."""
    return _seed_int(np.random.SeedSequence(seed, spawn_key=(_ROADMAP_TAG, int(key, 16))))


def _base_seed(seed) -> int:
    if seed is None:
        return secrets.randbits(63)
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be a non-negative integer or None, got {seed!r}")
    if seed < 0:
        raise ValueError("seed must not be negative, got %d" % seed)
    return int(seed)


# --- the worker side -----------------------------------------------------------------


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


def _timed_build(world, n_states, k, batch_size, seed):
    t0 = time.perf_counter()
    roadmap = build_roadmap(world, n_states, k, seed, batch_size=batch_size)
    seconds = time.perf_counter() - t0
    n_edges = len(_native.roadmap_edges(roadmap, True)[2])
    return roadmap, n_edges, seconds


def _solve(index: int, problem: Problem, seed: int, share: bool, keys: dict) -> Result:
    out = Result(index, start=problem.start, goal=problem.goal, error_kind="")
    try:
        world = problem.world
        wkey = keys.get(id(world))
        if wkey is None:
            wkey = keys[id(world)] = world_key(world)
        out.world_key = wkey
        if share:
            out.roadmap_seed = shared_roadmap_seed(seed, wkey)
            cache_key = (wkey, problem.n_states, problem.k, problem.batch_size, out.roadmap_seed)
            (roadmap, n_edges, seconds), out.reused = _cache.get(
                cache_key,
                lambda: _timed_build(
                    world, problem.n_states, problem.k, problem.batch_size, out.roadmap_seed
                ),
            )
        else:
            out.roadmap_seed = problem_seed(seed, index)
            roadmap, n_edges, seconds = _timed_build(
                world, problem.n_states, problem.k, problem.batch_size, out.roadmap_seed
            )
        out.roadmap_states, out.roadmap_edges, out.build_time = roadmap.n_states, n_edges, seconds
        t0 = time.perf_counter()
        try:
            path = plan(
                world,
                problem.start,
                problem.goal,
                roadmap,
                connect=problem.connect,
                weight=problem.weight,
            )
            if problem.shortcut:
                path = path.shortcut(world)
        except NoPathError as e:
            out.status, out.error = "no_path", str(e)
        else:
            out.status = "ok"
            out.states = np.array(path.states)
            out.length, out.cost = path.length, path.cost
        out.plan_time = time.perf_counter() - t0
    except Exception as e:  # any failure of this problem is its result
        out.status, out.error = "error", f"{type(e).__name__}: {e}"
        out.error_kind = "problem"
    return out


def _run_chunk(seed: int, share: bool, chunk) -> list[Result]:
    """Run a chunk of (index, problem) pairs in a worker."""
    keys = {}  # world digests, computed once per world object of this chunk
    return [_solve(index, problem, seed, share, keys) for index, problem in chunk]


def _run_chunk_sent_ahead(seed: int, share: bool, chunk, worlds: dict) -> list[Result]:
    """Run a chunk whose worlds were sent to the workers ahead of it (a Dask cluster):
    ``chunk`` holds (index, the problem's fields but its world, world key) and
    ``worlds`` maps each world key to its world, which the worker keeps between tasks."""
    out = []
    for index, fields, wkey in chunk:
        problem = Problem.__new__(Problem)
        problem.__setstate__((worlds[wkey],) + tuple(fields))
        out.append(_solve(index, problem, seed, share, {id(problem.world): wkey}))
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


# --- executors -----------------------------------------------------------------------


class SerialExecutor(cf.Executor):
    """An executor that runs each task in the calling thread when it is submitted
    (useful as a baseline and for debugging: no processes, no pickling)."""

    _max_workers = 1

    def __init__(self):
        self._shutdown = False

    def submit(self, fn, /, *args, **kwargs):
        if self._shutdown:
            raise RuntimeError("cannot schedule new futures after shutdown")
        future = cf.Future()
        try:
            future.set_result(fn(*args, **kwargs))
        except BaseException as e:
            future.set_exception(e)
            if not isinstance(e, Exception):
                raise
        return future

    def shutdown(self, wait=True, *, cancel_futures=False):
        self._shutdown = True


def _process_pool(workers: int) -> cf.ProcessPoolExecutor:
    # Fresh interpreters rather than forks: the caller may run threads (a progress bar,
    # a Dask client) that a fork would copy in an unknown state.
    return cf.ProcessPoolExecutor(
        max_workers=workers,
        mp_context=multiprocessing.get_context("spawn"),
        initializer=_worker_start,
        initargs=(os.getpid(),),
    )


_GUARD = 'if __name__ == "__main__":'


def _check_start(executor, workers, scheduler) -> None:
    """Refuse a run that would start itself over and over: one started while a worker
    process imports the main module, and one started by the main module's top-level
    code outside ``if __name__ == "__main__":`` when it runs on fresh worker processes
    (each of which imports the main module first, and so would start the run again)."""
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        raise RuntimeError(
            "a batch run was started while this worker process was importing the main "
            "module; start runs in the main module only under %s" % _GUARD
        )
    if executor is None and scheduler is None:
        fresh = (workers or os.cpu_count() or 1) != 1
    elif isinstance(executor, cf.ProcessPoolExecutor):
        context = getattr(executor, "_mp_context", None)
        method = context.get_start_method() if context is not None else None
        fresh = method in ("spawn", "forkserver")
    else:
        fresh = False
    if fresh:
        where = _unguarded_main_line()
        if where is not None:
            raise RuntimeError(
                "%s, line %d starts a batch run on worker processes outside %s: every "
                "worker process imports the main module and would run it again. Put the "
                "code that starts the run under %s" % (where + (_GUARD, _GUARD))
            )


def _unguarded_main_line():
    """(file, line) of the main module's top-level code that leads to this call when
    that line is not under ``if __name__ == "__main__":`` and a fresh worker process
    would import the main module; otherwise None."""
    main = sys.modules.get("__main__")
    if main is None:
        return None
    name = getattr(getattr(main, "__spec__", None), "name", None)
    if name is not None:
        if name == "__main__" or name.endswith(".__main__"):
            return None  # a package's __main__ is not imported again
    elif getattr(main, "__file__", None) is None:
        return None  # an interactive session or -c: nothing to import again
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_globals is vars(main) and frame.f_code.co_name == "<module>":
            break
        frame = frame.f_back
    else:
        return None
    filename, line = frame.f_code.co_filename, frame.f_lineno
    try:
        import ast

        with open(filename, "rb") as f:
            tree = ast.parse(f.read(), filename)
    except Exception:  # no source to read: cannot tell
        return None
    for node in ast.walk(tree):
        if isinstance(node, ast.If):
            sense = _guard_sense(node.test)
            block = node.body if sense == "==" else node.orelse if sense == "!=" else None
            if block and block[0].lineno <= line <= block[-1].end_lineno:
                return None
    return filename, line


def _guard_sense(test):
    """'==' for a test ``__name__ == "__main__"`` (also within ``and``), '!=' for its
    negation, else None."""
    import ast

    if isinstance(test, ast.BoolOp) and isinstance(test.op, ast.And):
        return "==" if any(_guard_sense(v) == "==" for v in test.values) else None
    if not (isinstance(test, ast.Compare) and len(test.ops) == 1):
        return None
    sides = [test.left, test.comparators[0]]
    names = [isinstance(x, ast.Name) and x.id == "__name__" for x in sides]
    mains = [isinstance(x, ast.Constant) and x.value == "__main__" for x in sides]
    if not (any(names) and any(mains)):
        return None
    if isinstance(test.ops[0], ast.Eq):
        return "=="
    if isinstance(test.ops[0], ast.NotEq):
        return "!="
    return None


def _parallelism(executor) -> int:
    n = getattr(executor, "_max_workers", None)
    if isinstance(n, int) and n > 0:
        return n
    client = getattr(executor, "_client", None)
    if client is not None:
        try:
            return max(1, sum(client.nthreads().values()))
        except Exception:
            pass
    return os.cpu_count() or 1


class _Executor:
    """The executor a run uses, and whether the run owns it (and may replace it when
    a worker process dies). Nothing is started before ``open``."""

    def __init__(self, executor, workers, scheduler):
        if workers is not None:
            workers = _count("workers", workers, 1)
        if executor is not None and (workers is not None or scheduler is not None):
            raise ValueError("give either executor or workers/scheduler, not both")
        if executor is not None and not isinstance(executor, cf.Executor):
            raise TypeError(
                f"executor must be a concurrent.futures.Executor, got {type(executor).__name__}"
            )
        if scheduler is not None:
            try:
                import distributed  # noqa: F401
            except ImportError:
                raise ImportError("scheduler= needs Dask: pip install 'brimquell[dask]'") from None
        self.executor, self.workers, self.scheduler = executor, workers, scheduler
        self.owned = executor is None
        self.client = None

    def open(self):
        if self.scheduler is not None:
            from distributed import Client

            self.client = Client(self.scheduler)
            self.executor = self.client.get_executor()
        elif self.executor is None:
            self.workers = self.workers or os.cpu_count() or 1
            self.executor = SerialExecutor() if self.workers == 1 else _process_pool(self.workers)
        self.parallelism = _parallelism(self.executor)

    def client_of_executor(self):
        """The Dask client behind the executor, if it is a Dask client's executor."""
        client = getattr(self.executor, "_client", None)
        if client is None or not type(self.executor).__module__.startswith("distributed"):
            return None
        return client

    def replace_broken(self) -> bool:
        """Replace a pool this run started; False if the executor is not one."""
        if not (
            self.owned and self.client is None and isinstance(self.executor, cf.ProcessPoolExecutor)
        ):
            return False
        self.executor.shutdown(wait=False, cancel_futures=True)
        self.executor = _process_pool(self.workers)
        return True

    def close(self, pending):
        for f in pending:
            f.cancel()
        if self.client is not None:
            self.client.close()
        elif self.owned and self.executor is not None:
            self.executor.shutdown(wait=True, cancel_futures=True)


# --- the driver ----------------------------------------------------------------------


def _as_problem(item) -> Problem:
    if isinstance(item, Problem):
        return item
    if isinstance(item, (tuple, list)) and len(item) == 3:
        return Problem(*item)
    raise TypeError(
        "a problem is a brimquell.batch.Problem or a (world, start, goal) "
        f"tuple, got {type(item).__name__}"
    )


def _failed(index, problem, error: str, kind: str = "problem") -> Result:
    r = Result(index, "error", error, error_kind=kind)
    if isinstance(problem, Problem):
        r.start, r.goal = problem.start, problem.goal
        try:
            r.world_key = world_key(problem.world)
        except Exception:
            pass
    return r


def _describe(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__


def _total(problems, skip) -> int | None:
    try:
        n = len(problems)
    except TypeError:
        return None
    if skip:
        n -= sum(1 for i in skip if 0 <= i < n)
    return n


def plan_many(
    problems: Iterable,
    executor: cf.Executor | None = None,
    *,
    seed: int | None = None,
    workers: int | None = None,
    scheduler: str | None = None,
    ordered: bool = False,
    chunksize: int | None = None,
    share_roadmaps: bool = True,
    skip: Iterable[int] = (),
    progress: bool = False,
) -> Iterator[Result]:
    """Run many planning problems and yield a ``Result`` for each as it finishes.

    ``problems`` is any iterable (a list, or a generator for streams too large for
    memory) of ``Problem`` objects or ``(world, start, goal)`` tuples; a problem's
    index is its position in it. ``ordered=True`` yields in index order instead of as
    finished (``list(plan_many(..., ordered=True))`` collects them).

    Where it runs: ``executor`` is any ``concurrent.futures.Executor`` (it is not shut
    down), such as a ``ProcessPoolExecutor``, ``SerialExecutor()`` or a Dask client's
    ``client.get_executor()``. Without one, ``scheduler="tcp://host:port"`` connects to
    a Dask scheduler (``brimquell[dask]``), otherwise a process pool of ``workers``
    processes (default: all cores; ``workers=1`` runs in this process) is started and
    shut down by this call.

    Results depend on ``seed`` (a non-negative integer; None draws one) and the
    problems only, never on scheduling. With ``share_roadmaps=True`` (default) the
    problems on one world with the same ``n_states``, ``k`` and ``batch_size`` use one
    roadmap, seeded by ``shared_roadmap_seed(seed, world_key(world))`` and built once
    per worker. With ``share_roadmaps=False`` every problem builds its own roadmap
    from ``problem_seed(seed, index)``.

    A failing problem yields a result with ``status="error"`` and the error, never an
    exception: also when its data cannot reach a worker or a worker process dies on it
    (a pool this call started is then restarted, and the problems that were in flight
    run again one at a time to find the one that killed it). ``skip`` lists indices
    not to run (see ``brimquell.store.plan_to_file`` for resuming). ``chunksize`` is
    the number of problems sent in one task (default: small, from the executor's
    parallelism). ``progress=True`` shows a tqdm bar.

    Fresh worker processes import the main script first: a run on them started by the
    script's top-level code outside ``if __name__ == "__main__":`` raises RuntimeError
    naming the line, and a worker never starts a run. On a Dask cluster each world is
    sent to the workers once, ahead of the tasks that use it.
    """
    _check_start(executor, workers, scheduler)
    base = _base_seed(seed)
    share = bool(share_roadmaps)
    skip = frozenset(skip)
    if chunksize is not None:
        chunksize = _count("chunksize", chunksize, 1)
    run = _Executor(executor, workers, scheduler)
    if progress:
        try:
            import tqdm  # noqa: F401
        except ImportError:
            raise ImportError(
                "progress bars need tqdm: pip install 'brimquell[progress]'"
            ) from None
    # A generator: nothing starts (no pool, no connection) before the first result is
    # asked for, and closing it early stops the run and what it started.
    return _drive(problems, run, base, share, skip, chunksize, ordered, progress)


def _drive(problems, run: _Executor, base, share, skip, chunksize, ordered, progress):
    bar = window = None
    source = ((i, p) for i, p in enumerate(problems) if i not in skip)
    pending = {}  # future -> chunk of (index, problem)
    suspects = collections.deque()  # problems in flight when a worker process died
    order = collections.deque()  # indices in input order (ordered mode)
    held = {}  # finished results waiting for their turn
    ready = collections.deque()  # results to yield
    exhausted = False
    ahead = None  # the worlds sent to a Dask cluster ahead of their problems

    def send(chunk):
        if ahead is not None:
            items, worlds = ahead.items(chunk)
            return run.executor.submit(_run_chunk_sent_ahead, base, share, items, worlds)
        return run.executor.submit(_run_chunk, base, share, chunk)

    def submit(chunk):
        try:
            pending[send(chunk)] = chunk
        except Exception as e:  # e.g. an executor broken before this submit
            lost(chunk, e)

    def lost(chunk, e):
        if isinstance(e, cf.BrokenExecutor):
            suspects.extend(chunk)
        elif len(chunk) > 1:  # find the problem that failed: one task each
            for item in chunk:
                submit([item])
        else:
            index, problem = chunk[0]
            finish(_failed(index, problem, "could not run: " + _describe(e), _whose(problem, e)))

    def finish(result):
        if bar is not None:
            bar.update(1)
        if ordered:
            held[result.index] = result
            while order and order[0] in held:
                ready.append(held.pop(order.popleft()))
        else:
            ready.append(result)

    def refill():
        nonlocal exhausted
        while (
            not exhausted
            and not suspects
            and len(pending) < window
            and len(held) < 4 * window * chunksize
        ):
            chunk = []
            for index, item in source:
                if ordered:
                    order.append(index)
                try:
                    chunk.append((index, _as_problem(item)))
                except Exception as e:
                    finish(_failed(index, item, _describe(e)))
                if len(chunk) == chunksize:
                    break
            else:
                exhausted = True
            if chunk:
                submit(chunk)

    def collect(future):
        chunk = pending.pop(future)
        try:
            results = future.result()
        except cf.CancelledError:
            raise
        except Exception as e:
            lost(chunk, e)
        else:
            for r in results:
                finish(r)

    def quarantine():
        # A worker process died. Every problem that was in flight is a suspect: run
        # each alone on a fresh pool, so the one that kills its worker is told apart.
        while pending:
            for f in cf.wait(pending).done:
                collect(f)
        probed = False
        while suspects:
            index, problem = suspects.popleft()
            if _is_broken(run.executor) and not run.replace_broken():
                finish(
                    _failed(
                        index,
                        problem,
                        "could not run: the executor is broken (a worker process died)",
                        "run",
                    )
                )
                continue
            if not probed:
                # Workers that cannot even start (or run nothing at all) fail every
                # problem alike: that is the run's error, not the suspects'.
                probed = True
                try:
                    run.executor.submit(_ready).result()
                except Exception as e:
                    error = "could not run: the worker processes cannot start (%s)" % (_describe(e))
                    for i, p in [(index, problem), *suspects]:
                        finish(_failed(i, p, error, "run"))
                    suspects.clear()
                    break
            try:
                results = send([(index, problem)]).result()
            except cf.BrokenExecutor:
                finish(_failed(index, problem, "a worker process died running this problem"))
            except Exception as e:
                finish(
                    _failed(index, problem, "could not run: " + _describe(e), _whose(problem, e))
                )
            else:
                finish(results[0])
        if _is_broken(run.executor):
            run.replace_broken()

    try:
        run.open()
        if run.client_of_executor() is not None:
            ahead = _WorldsAhead(run.client_of_executor())
        total = _total(problems, skip)
        if chunksize is None:
            chunksize = max(1, min(16, (total or 10**6) // (4 * run.parallelism)))
        window = 2 * run.parallelism + 1  # chunks in flight
        if progress:
            from tqdm.auto import tqdm

            bar = tqdm(total=total, unit="problem", desc="planning", smoothing=0.05)
        refill()
        while pending or suspects or ready:
            while ready:
                yield ready.popleft()
            if suspects:
                quarantine()
            elif pending:
                for f in cf.wait(pending, return_when=cf.FIRST_COMPLETED).done:
                    collect(f)
            refill()
        while ready:
            yield ready.popleft()
    finally:
        if bar is not None:
            bar.close()
        run.close(pending)
        if ahead is not None:
            ahead.release()


def _is_broken(executor) -> bool:
    return bool(getattr(executor, "_broken", False))


def _whose(problem, exc: BaseException) -> str:
    """Whose error it is that a problem could not be sent, run or returned: the
    problem's when its own data cannot be pickled, else the run's (a shut-down or
    lost executor, a cluster that went away)."""
    try:
        pickle.dumps(problem, pickle.HIGHEST_PROTOCOL)
    except Exception:
        return "problem"
    return "run"


class _WorldsAhead:
    """Worlds sent to a Dask cluster once each, under their content's key, so that a
    task carries a key instead of a world (Dask would otherwise hash and send the
    whole world with every task). Keeps the last few worlds' futures."""

    def __init__(self, client, size: int = 64):
        self.client = client
        self.size = size
        self._sent = collections.OrderedDict()  # id(world) -> (world, key, future)

    def items(self, chunk):
        items, worlds = [], {}
        for index, problem in chunk:
            world = problem.world
            entry = self._sent.get(id(world))
            if entry is None or entry[0] is not world:
                key = world_key(world)
                name = "brimquell-world-" + key
                future = self.client.scatter({name: world}, hash=False)[name]
                entry = self._sent[id(world)] = (world, key, future)
                while len(self._sent) > self.size:
                    self._sent.popitem(last=False)
            else:
                self._sent.move_to_end(id(world))
            items.append((index, problem.__getstate__()[1:], entry[1]))
            worlds[entry[1]] = entry[2]
        return items, worlds

    def release(self):
        self._sent.clear()


# --- random worlds and problems --------------------------------------------------------


def random_world(
    n_obstacles: int = 10,
    size: float = 1.5,
    *,
    bounds=(0.0, 0.0, 10.0, 10.0),
    vertices: int = 6,
    seed: int | None = None,
) -> World:
    """A world of ``n_obstacles`` random star-shaped obstacles of about ``size``
    across (each a simple ring of ``vertices`` vertices around a centre drawn uniformly
    so that the obstacle lies inside ``bounds``). Obstacles may overlap. The same
    seed gives the same world."""
    n_obstacles = _count("n_obstacles", n_obstacles, 0)
    vertices = _count("vertices", vertices, 3)
    size = float(size)
    if not (np.isfinite(size) and size > 0):
        raise ValueError(f"size must be a positive number, got {size!r}")
    x0, y0, x1, y1 = (float(b) for b in bounds)
    radius = size / 2
    if x1 - x0 <= size or y1 - y0 <= size:
        raise ValueError(f"size {size!r} does not fit in bounds {tuple(bounds)!r}")
    rng = np.random.default_rng(np.random.SeedSequence(_base_seed(seed)))
    obstacles = []
    for _ in range(n_obstacles):
        cx, cy = rng.uniform([x0 + radius, y0 + radius], [x1 - radius, y1 - radius])
        # Angles strictly increasing within one turn and radii bounded away from zero
        # keep the ring simple (star-shaped around its centre).
        angles = 2 * np.pi * (np.arange(vertices) + rng.uniform(0.1, 0.9, vertices)) / vertices
        radii = radius * rng.uniform(0.55, 1.0, vertices)
        obstacles.append(
            np.column_stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)])
        )
    return World(obstacles, (x0, y0, x1, y1))


def random_problems(
    worlds: World | Sequence[World],
    n: int,
    seed: int | None = None,
    *,
    min_distance: float = 0.0,
    **params,
) -> list[Problem]:
    """``n`` problems with start and goal drawn uniformly among the free points of
    the world(s), at least ``min_distance`` apart. With several worlds the problems
    are split among them in contiguous blocks (problems of one world next to each
    other share roadmaps best). ``params`` (``n_states``, ``k``, ...) go to every
    ``Problem``. The same seed gives the same problems."""
    if isinstance(worlds, World):
        worlds = [worlds]
    worlds = list(worlds)
    if not worlds:
        raise ValueError("worlds: give at least one world")
    n = _count("n", n, 0)
    min_distance = float(min_distance)
    rng = np.random.default_rng(np.random.SeedSequence(_base_seed(seed)))
    out = []
    for w, world in enumerate(worlds):
        count = (w + 1) * n // len(worlds) - w * n // len(worlds)
        x0, y0, x1, y1 = world.bounds
        pairs = []
        tries = 0
        while len(pairs) < count:
            tries += 1
            if tries > 1000:
                raise RuntimeError(
                    "world %d: found no free start and goal %r apart in "
                    "1000 rounds of draws" % (w, min_distance)
                )
            m = 2 * (count - len(pairs)) + 16
            pts = rng.uniform([x0, y0], [x1, y1], size=(m, 2))
            pts = pts[world.is_free(pts)]
            for s, g in zip(pts[0::2], pts[1::2]):
                if (
                    len(pairs) < count
                    and np.hypot(*(g - s)) >= min_distance
                    and not np.array_equal(s, g)
                ):
                    pairs.append((s, g))
        out.extend(Problem(world, s, g, **params) for s, g in pairs)
    return out


# --- problem files ---------------------------------------------------------------------


def write_problems(path, problems: Iterable) -> int:
    """Write problems to a JSON Lines file that ``read_problems`` and ``brimquell
    batch`` read: one ``{"type": "world", "name", "bounds", "obstacles"}`` record per
    distinct world before its first problem, then one ``{"world": name, "start",
    "goal", parameters...}`` record per problem. Coordinates are written exactly.
    Returns the number of problems written."""
    names = {}  # id(world) -> name
    count = 0
    with open(os.fspath(path), "w", encoding="utf-8") as f:
        for item in problems:
            p = _as_problem(item)
            name = names.get(id(p.world))
            if name is None:
                name = names[id(p.world)] = "w%d" % len(names)
                f.write(
                    json.dumps(
                        {
                            "type": "world",
                            "name": name,
                            "bounds": list(p.world.bounds),
                            "obstacles": [o.points.tolist() for o in p.world.obstacles],
                        }
                    )
                    + "\n"
                )
            f.write(
                json.dumps(
                    dict(
                        {"world": name, "start": list(p.start), "goal": list(p.goal)}, **p.params()
                    )
                )
                + "\n"
            )
            count += 1
    return count


def read_problems(path, **defaults) -> Iterator[Problem]:
    """Stream the problems of a JSON Lines problem file (see ``write_problems``).

    A problem's ``world`` names a world record earlier in the file, a world file
    (GeoJSON or WKT, relative to the problem file's folder) or ``"example"`` for the
    built-in demo world. Parameters missing from a record come from ``defaults``,
    then from ``Problem``'s. A malformed line raises ValueError naming its number.
    """
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    worlds = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                rec = json.loads(line)
                if not isinstance(rec, dict):
                    raise ValueError("expected a JSON object")
                if rec.get("type") == "world":
                    worlds[rec["name"]] = World(rec.get("obstacles", []), rec.get("bounds"))
                    continue
                if rec.get("type", "problem") != "problem":
                    raise ValueError("unknown record type {!r}".format(rec["type"]))
                name = rec["world"]
                if name not in worlds:
                    if name == "example":
                        worlds[name] = World.example()
                    else:
                        worlds[name] = World.from_file(os.path.join(folder, name))
                params = dict(defaults)
                params.update(
                    {k: v for k, v in rec.items() if k not in ("type", "world", "start", "goal")}
                )
                problem = Problem(worlds[name], rec["start"], rec["goal"], **params)
            except (ValueError, KeyError, TypeError, OSError) as e:
                raise ValueError("%s, line %d: %s" % (path, number, _describe(e))) from None
            yield problem
