"""Where a batch run's tasks go: the serial executor, the process pool a run starts,
any ``concurrent.futures.Executor`` or a Dask cluster."""

from __future__ import annotations

import collections
import concurrent.futures as cf
import hashlib
import multiprocessing
import os
import pickle
import shutil
import tempfile
import uuid
import warnings

from .._validate import count as _count
from .._validate import positive_number as _positive_number
from .model import describe
from .model import task_fields as _task_fields
from .seeds import world_key
from .worker import (
    _build_shared,
    _held,
    _RoadmapFile,
    _shared_key,
    _unpickled,
    _worker_start,
    _WorldFile,
)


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
    return cf.ProcessPoolExecutor(
        max_workers=workers,
        mp_context=_pool_context(),
        initializer=_worker_start,
        initargs=(os.getpid(),),
    )


# Modules the fork server imports once, so that every worker it forks has them: the
# pool's own worker loop and the queues and locks it unpickles (about 4 ms in each
# worker otherwise), the package's worker, and what problems import on first use
# (seeds draw on numpy.random, map worlds on the maps module, rebuilding a world's
# rings on numpy.ma through numpy.unique); importing those in each worker costs it
# about 20 ms.
_PRELOAD = (
    "__main__",
    "concurrent.futures.process",
    "multiprocessing.synchronize",
    "multiprocessing.popen_forkserver",
    "brimquell.batch.worker",
    "brimquell.world.maps",
    "numpy.random",
    "numpy.ma",
)


def _pool_context():
    """How a run's pool starts its workers: never as forks of this process, which may
    run threads (a progress bar, a Dask client) that a fork would copy in an unknown
    state. Where the system has it, a fork server: one fresh interpreter, started with
    the first pool of this process, imports numpy and this package once and forks
    every later worker from itself (a pool then starts in milliseconds instead of
    importing everything in each worker). Elsewhere each worker is a fresh
    interpreter."""
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("spawn")
    context = multiprocessing.get_context("forkserver")
    global _preloaded
    if not _preloaded:
        _preloaded = True
        # Keep what the program itself asked the fork server to import (this matters
        # only before the server starts; afterwards the call changes nothing).
        from multiprocessing import forkserver

        asked = getattr(getattr(forkserver, "_forkserver", None), "_preload_modules", None)
        modules = list(asked) if isinstance(asked, (list, tuple)) else []
        context.set_forkserver_preload(modules + [m for m in _PRELOAD if m not in modules])
    return context


_preloaded = False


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


#: Seconds a run waits for a Dask scheduler to answer when it connects (``timeout=``).
DEFAULT_TIMEOUT = 30.0


def connect(address: str, timeout: float):
    """A Dask client connected to the scheduler at ``address``, or TimeoutError naming
    the address when the scheduler has not answered within ``timeout`` seconds.

    The whole connection is bounded, the scheduler's handshake included: Dask bounds
    only the opening of the connection, so an address that accepts connections but
    never answers (not a Dask scheduler, a stopped one, a proxy) would otherwise be
    waited for for ever."""
    import asyncio

    try:
        return _bounded_client()(address, timeout=timeout)
    except (OSError, asyncio.TimeoutError) as e:
        # Dask's own "Timed out trying to connect" (nothing listening there: each
        # attempt refused until the time was up) is the same wait.
        timed_out = isinstance(e, (TimeoutError, asyncio.TimeoutError))
        if not (timed_out or "timed out" in str(e).lower()):
            if address in str(e):
                raise
            raise OSError(
                f"cannot connect to the Dask scheduler at {address}: {describe(e)}"
            ) from e
        why = e.__cause__ or e.__context__
        detail = f" (the last attempt: {describe(why)})" if isinstance(why, OSError) else ""
        raise TimeoutError(
            f"no answer from a Dask scheduler at {address} within {timeout:g} s{detail}; is "
            "a scheduler running there, and reachable from here?"
        ) from e


def _bounded_client():
    """``distributed.Client`` whose start, handshake included, ends within its
    ``timeout`` (the client is closed, its event loop thread stopped, when it does
    not)."""
    global _BoundedClient
    if _BoundedClient is None:
        from distributed import Client

        class BoundedClient(Client):
            def start(self, **kwargs):
                timeout = kwargs.get("timeout")
                if not self.asynchronous and isinstance(timeout, (int, float)):
                    # Client.start runs the connection on its loop through
                    # distributed.utils.sync, which bounds the whole of it by
                    # callback_timeout (and cancels it there when it is over).
                    kwargs["callback_timeout"] = timeout
                try:
                    return super().start(**kwargs)
                except BaseException:
                    # Closed here: the caller never gets the client to close.
                    try:
                        self.close(timeout=timeout)
                    except Exception:
                        pass
                    finally:
                        runner = getattr(self, "_loop_runner", None)
                        if runner is not None:
                            runner.stop()  # also when the failed start closed it
                    raise

        _BoundedClient = BoundedClient
    return _BoundedClient


_BoundedClient = None


class _Executor:
    """The executor a run uses, and whether the run owns it (and may replace it when
    a worker process dies). Nothing is started before ``open``."""

    def __init__(self, executor, workers, scheduler, timeout: float = DEFAULT_TIMEOUT):
        timeout = _positive_number("timeout", timeout, "a positive finite number of seconds")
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
        self.timeout = timeout
        self.owned = executor is None
        self.client = None

    def open(self):
        if self.scheduler is not None:
            self.client = connect(self.scheduler, self.timeout)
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


def _is_broken(executor) -> bool:
    return bool(getattr(executor, "_broken", False))


class _WorldsSentOnce:
    """Worlds sent to the workers once each, so that a task carries a world's name
    instead of the world. Each world object is sent once while it stays among the last
    ``size`` seen; ``items`` turns a chunk of (index, problem) into (index, the
    problem's fields but its world, world key, world name, shared roadmap) and the
    names it uses into what the workers resolve to worlds (and roadmaps). Subclasses
    say how a world is sent.

    After ``share(seed)``, the roadmaps that problems share are built here, once per
    run (while they stay among the last ``size`` used), and sent to the workers as
    bytes in the package's save format; a task carries the roadmap's ``_Built`` and
    the workers load it once each, never build it. Without it the fifth item is None
    and each worker builds the shared roadmaps it needs."""

    def __init__(self, size: int = 64):
        self.size = size
        self._seen = collections.OrderedDict()  # id(world) -> (world, key, name, handle)
        self.seed = None  # the run's base seed when the run shares roadmaps
        self._roadmaps = collections.OrderedDict()  # shared key -> (later _Built, handle)
        self._seeds = {}  # world key -> its shared roadmap's seed
        self.builds = 0  # shared roadmaps built by this run

    def share(self, seed: int) -> None:
        self.seed = seed

    def _roadmap(self, problem, key: str):
        """The ``_Built`` of ``problem``'s shared roadmap (built and sent on first use;
        the first use is the one its build is counted for), the ``_Built`` of its later
        uses (one object, which a task's pickle then carries once) and its handle."""
        rkey = _shared_key(problem, key, self.seed, self._seeds.get(key))
        self._seeds[key] = rkey[-1]
        entry = self._roadmaps.get(rkey)
        if entry is not None:
            self._roadmaps.move_to_end(rkey)
            return (entry[0],) + entry
        built, data = _build_shared(problem, key, self.seed)
        self.builds += 1
        handle = None if data is None else self._send_roadmap(built.name, data)
        entry = self._roadmaps[rkey] = built.counted(False), handle
        while len(self._roadmaps) > self.size:
            self._roadmaps.popitem(last=False)
        return (built.counted(True),) + entry

    def _send_roadmap(self, name: str, data: bytes):
        """The handle by which the workers find a shared roadmap's bytes."""
        raise NotImplementedError

    def items(self, chunk):
        items, worlds, roadmaps = [], {}, {}
        # The previous problem's world, robot, motion model and roadmap; its task's.
        last = sent = None
        for index, problem in chunk:
            fields = _task_fields(problem)
            world, robot, motion = problem.world, problem.robot, problem.motion
            roadmap = problem.n_states, problem.k, problem.batch_size, problem.clearance
            if (
                last is not None
                and world is last[0]
                and robot is last[1]
                and motion is last[2]
                and roadmap == last[3]
            ):
                items.append((index, fields) + sent)  # the same world and shared roadmap
                continue
            entry = self._seen.get(id(world))
            if entry is None or entry[0] is not world:
                key = world_key(world)
                entry = self._seen[id(world)] = (world, key) + self._send(world, key)
                while len(self._seen) > self.size:
                    self._seen.popitem(last=False)
            else:
                self._seen.move_to_end(id(world))
            _, key, name, handle = entry
            built = later = None
            if self.seed is not None:
                built, later, road = self._roadmap(problem, key)
                if road is not None:
                    roadmaps[built.name] = road
            items.append((index, fields, key, name, built))
            worlds[name] = handle
            last, sent = (world, robot, motion, roadmap), (key, name, later)
        return items, worlds, roadmaps

    def _send(self, world, key: str) -> tuple:
        """(name, handle) of ``world`` sent to the workers."""
        raise NotImplementedError

    def release(self):
        self._seen.clear()
        self._roadmaps.clear()
        self._seeds.clear()


class _WorldsAhead(_WorldsSentOnce):
    """Worlds (and shared roadmaps) placed on a Dask cluster once per run, each as the
    result of a task that holds it: a task of problems carries the world's future,
    which the worker receives as the world (Dask would otherwise hash and send the
    whole world with every task), and Dask moves it to each worker that needs it.

    Held by a task, not scattered: a world whose worker is lost is made again from its
    task on another worker. Scattered data cannot be, and copies of it on every
    worker do not help either, since Dask drops copies it sees no use for."""

    def __init__(self, client, size: int = 64):
        super().__init__(size)
        self.client = client
        # Keys of this run's own: a run started right after another on the same
        # cluster must not meet the keys the scheduler is still forgetting.
        self.run_key = uuid.uuid4().hex[:12]

    def _send(self, world, key):
        name = "brimquell-world-" + key
        # Pickled here, so that a world that cannot be fails its problems at once.
        data = pickle.dumps(world, pickle.HIGHEST_PROTOCOL)
        return name, self._hold(name, _unpickled, data)

    def _send_roadmap(self, name, data):
        return self._hold(name, _held, data)

    def _hold(self, name, task, data: bytes):
        key = "%s-%s" % (name, self.run_key)
        with warnings.catch_warnings():
            # The data is in the task on purpose (Dask makes it again from there); a
            # large roadmap must not make every run warn about a large graph.
            warnings.filterwarnings("ignore", "Sending large graph", UserWarning)
            return self.client.submit(task, data, key=key, pure=False)


class _WorldFiles(_WorldsSentOnce):
    """Worlds written once per run to files in a private temporary directory, for a
    process pool: each worker process reads a world once and keeps it. A file is named
    by a digest of the world's pickle (equal pickles share it). The directory is
    removed by ``release``."""

    def __init__(self, size: int = 64):
        super().__init__(size)
        self.dir = None

    def _send(self, world, key):
        file = self._write(world)
        return file.name, file

    def _write(self, world) -> _WorldFile:
        data = pickle.dumps(world, pickle.HIGHEST_PROTOCOL)
        name = hashlib.blake2b(data, digest_size=16).hexdigest()
        return _WorldFile(self._file(name, data), name)

    def _send_roadmap(self, name, data):
        return _RoadmapFile(self._file(name, data))

    def _file(self, name: str, data: bytes) -> str:
        """The path of a file ``name`` holding ``data``, written once per run."""
        if self.dir is None:
            self.dir = tempfile.mkdtemp(prefix="brimquell-worlds-")
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            part = path + ".part"
            with open(part, "wb") as f:
                f.write(data)
            os.replace(part, path)
        return path

    def release(self):
        super().release()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
