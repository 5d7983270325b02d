"""Many planning problems at once, on any ``concurrent.futures.Executor``.

``plan_many`` cuts a stream of problems into small chunks, runs them on an executor (a
process pool by default, a Dask cluster through ``client.get_executor()`` or
``scheduler="tcp://..."``) and yields compact ``Result`` objects as they come back.

Reproducibility does not depend on scheduling: every random choice is derived from the
base ``seed`` with numpy's ``SeedSequence`` -- a shared roadmap's seed from the seed and
the world's content, a problem's own seed from the seed and the problem's index -- so
serial runs, two processes and a cluster give the same paths, bit for bit.

Problems that share a world (and roadmap parameters) share one roadmap. On a process
pool or a Dask cluster the run builds it once, here, and sends it to the workers as bytes
in the package's save format (a file on this machine for a pool, the result of a task
that holds it on a cluster); each worker loads it once and keeps it in a small cache. On
other executors each worker builds it on first use and keeps it.

Chunks are sized for their overhead: a task costs the executor about a fixed time
(``_TASK_SECONDS``: sending it and its results; far more on Dask than on a pool), so
unless ``chunksize`` is given a chunk holds enough problems that this stays about 5 % of
the chunk's work, measured from the results that came back so far (the first chunks
hold 2 problems), and at most an eighth of each worker's share of the problems, so that
every worker gets several chunks (load balance, progress). Towards the end of a run of
known length chunks shrink to half of each worker's share of what is left (but not
below the size whose work equals a task's overhead), so that the workers finish
together.
"""

from __future__ import annotations

import collections
import concurrent.futures as cf
import math
import pickle
from collections.abc import Iterable, Iterator

from .. import _validate as check
from .executors import (
    DEFAULT_TIMEOUT,
    SerialExecutor,
    _Executor,
    _is_broken,
    _WorldFiles,
    _WorldsAhead,
)
from .model import Problem, Result, as_problem, describe, motion_text, robot_text
from .seeds import world_key
from .start_guard import check_start
from .worker import _ready, _run_chunk, _run_chunk_sent_ahead

__all__ = ["SerialExecutor", "plan_many"]


def plan_many(
    problems: Iterable,
    executor: cf.Executor | None = None,
    *,
    seed: int | None = None,
    workers: int | None = None,
    scheduler: str | None = None,
    timeout: float = DEFAULT_TIMEOUT,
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
    shut down by this call. ``timeout`` is how many seconds (a positive finite number,
    default 30) the connection to ``scheduler`` may take, the scheduler's answer
    included: a scheduler that has not answered by then raises TimeoutError naming
    its address (when the first result is asked for, where the run starts).

    Results depend on ``seed`` (a non-negative integer; None draws one) and the
    problems only, never on scheduling. With ``share_roadmaps=True`` (default) the
    problems on one world with the same ``n_states``, ``k``, ``batch_size``, robot and
    motion model use one roadmap, seeded by ``shared_roadmap_seed(seed,
    world_key(world))`` and built once per worker. With ``share_roadmaps=False`` every
    problem builds its own roadmap from ``problem_seed(seed, index)``.

    A failing problem yields a result with ``status="error"`` and the error, never an
    exception: also when its data cannot reach a worker or a worker process dies on it
    (a pool this call started is then restarted, and the problems that were in flight
    run again one at a time to find the one that killed it). ``skip`` lists indices
    not to run (see ``brimquell.plan_to_file`` for resuming). ``chunksize`` is
    the number of problems sent in one task; by default it adapts so that the
    executor's overhead per task stays about 5 % of a chunk's work (from the time per
    problem of the results so far); when the number of problems is known, each
    worker gets at least 8 chunks and the last chunks are smaller, so that the
    workers finish together. ``progress=True`` shows a tqdm bar.

    Fresh worker processes import the main script first: a run on them started by the
    script's top-level code outside ``if __name__ == "__main__":`` raises RuntimeError
    naming the line, and a worker never starts a run. On a Dask cluster each world is
    sent to the workers once, ahead of the tasks that use it; on a cluster and on a
    process pool a shared roadmap is built once per run, by this call, and sent to
    the workers as bytes, never built by them.
    """
    check_start(executor, workers, scheduler)
    base = check.base_seed(seed)
    share = bool(share_roadmaps)
    skip = frozenset(skip)
    if chunksize is not None:
        chunksize = check.count("chunksize", chunksize, 1)
    run = _Executor(executor, workers, scheduler, timeout)
    if progress:
        try:
            import tqdm  # noqa: F401
        except ImportError:
            raise ImportError(
                "progress bars need tqdm: pip install 'brimquell[progress]'"
            ) from None
    # A generator: nothing starts (no pool, no connection) before the first result is
    # asked for, and closing it early stops the run and what it started.
    return _Run(run, base, share, chunksize, ordered, progress).results(problems, skip)


class _Run:
    """One run of ``plan_many``: chunks in flight on the executor, results held back
    for their turn (ordered mode) or ready to yield, and the problems that were in
    flight when a worker process died (suspects, run again one at a time)."""

    def __init__(self, run: _Executor, base: int, share: bool, chunksize, ordered, progress):
        self.run, self.base, self.share = run, base, share
        self.chunksize, self.ordered, self.progress = chunksize, ordered, progress
        self.bar = self.window = None
        self.source = iter(())
        self.pending = {}  # future -> chunk of (index, problem)
        self.suspects = collections.deque()  # problems in flight when a worker process died
        self.order = collections.deque()  # indices in input order (ordered mode)
        self.held = {}  # finished results waiting for their turn
        self.ready = collections.deque()  # results to yield
        self.exhausted = False
        # The worlds (and shared roadmaps) sent ahead of their problems: held by tasks
        # on a Dask cluster, or written to files for a process pool's workers.
        self.sent = None
        self.fixed = chunksize is not None  # an explicit chunk size wins
        self.overhead = 0.0  # the executor's seconds per task
        self.cap = _MAX_CHUNK  # chunk size bound for load balance
        self.work = [0.0, 0]  # the workers' seconds and problems of the results so far
        self.left = None  # problems not yet sent, when their number is known
        self.least = 1  # the smallest chunk worth its overhead

    def results(self, problems, skip) -> Iterator[Result]:
        """Yield every result; nothing starts before the first one is asked for, and
        closing the generator early stops the run and what it started."""
        self.source = ((i, p) for i, p in enumerate(problems) if i not in skip)
        try:
            self._open(problems, skip)
            self._refill()
            while self.pending or self.suspects or self.ready:
                yield from self._drain()
                if self.suspects:
                    self._quarantine()
                elif self.pending:
                    self._wait_any()
                self._refill()
            yield from self._drain()
        finally:
            self._close()

    # --- start and end ------------------------------------------------------------------

    def _open(self, problems, skip) -> None:
        self.run.open()
        client = self.run.client_of_executor()
        if client is not None:
            self.sent = _WorldsAhead(client)
            self.overhead = _TASK_SECONDS["dask"]
        elif isinstance(self.run.executor, cf.ProcessPoolExecutor):
            self.sent = _WorldFiles()
            self.overhead = _TASK_SECONDS["pool"]
        elif not isinstance(self.run.executor, SerialExecutor):
            self.overhead = _TASK_SECONDS["pool"]
        if self.sent is not None and self.share:
            self.sent.share(self.base)
        total = self.left = _total(problems, skip)
        if total:
            self.cap = max(1, min(_MAX_CHUNK, math.ceil(total / (8 * self.run.parallelism))))
        if not self.fixed:
            self.chunksize = min(self.cap, 2)
        self.window = 2 * self.run.parallelism + 1  # chunks in flight
        if self.progress:
            from tqdm.auto import tqdm

            self.bar = tqdm(total=total, unit="problem", desc="planning", smoothing=0.05)

    def _close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        try:
            self.run.close(self.pending)
        finally:
            if self.sent is not None:
                self.sent.release()

    def _drain(self) -> Iterator[Result]:
        while self.ready:
            yield self.ready.popleft()

    # --- sending work -------------------------------------------------------------------

    def _send(self, chunk) -> cf.Future:
        if self.sent is not None:
            items, worlds, roadmaps = self.sent.items(chunk)
            return self.run.executor.submit(
                _run_chunk_sent_ahead, self.base, self.share, items, worlds, roadmaps
            )
        return self.run.executor.submit(_run_chunk, self.base, self.share, chunk)

    def _submit(self, chunk) -> None:
        try:
            self.pending[self._send(chunk)] = chunk
        except Exception as e:  # e.g. an executor broken before this submit
            self._lost(chunk, e)

    def _refill(self) -> None:
        while (
            not self.exhausted
            and not self.suspects
            and len(self.pending) < self.window
            and len(self.held) < 4 * self.window * self.chunksize
        ):
            chunk = self._next_chunk()
            if chunk:
                self._submit(chunk)

    def _next_chunk(self) -> list:
        """Up to ``chunksize`` (index, problem) pairs from the source; an item that is
        not a problem finishes as a failed result at once."""
        size = self._chunk_size()
        chunk = []
        for index, item in self.source:
            if self.left is not None:
                self.left -= 1
            if self.ordered:
                self.order.append(index)
            try:
                chunk.append((index, as_problem(item)))
            except Exception as e:
                self._finish(_failed(index, item, describe(e)))
            if len(chunk) == size:
                break
        else:
            self.exhausted = True
        return chunk

    def _chunk_size(self) -> int:
        """The size of the next chunk: ``chunksize``, and towards the end of a run of
        known length smaller (half of each worker's share of what is left, but not
        below the size whose work equals a task's overhead), so that the workers
        finish together instead of one waiting for another's last large chunk."""
        if self.fixed or self.left is None:
            return self.chunksize
        share = math.ceil(self.left / (2 * self.run.parallelism))
        return max(1, min(self.chunksize, max(share, self.least)))

    # --- results coming back ------------------------------------------------------------

    def _finish(self, result: Result) -> None:
        if self.bar is not None:
            self.bar.update(1)
        if self.ordered:
            self.held[result.index] = result
            while self.order and self.order[0] in self.held:
                self.ready.append(self.held.pop(self.order.popleft()))
        else:
            self.ready.append(result)

    def _wait_any(self) -> None:
        for f in cf.wait(self.pending, return_when=cf.FIRST_COMPLETED).done:
            self._collect(f)

    def _collect(self, future) -> None:
        chunk = self.pending.pop(future)
        try:
            results = future.result()
        except cf.CancelledError:
            raise
        except Exception as e:
            self._lost(chunk, e)
        else:
            for r in results:
                self._finish(r)
            self._measure(results)

    def _measure(self, results) -> None:
        """Note the workers' time per problem and size the next chunks for it."""
        built_here = self.sent is not None and self.share  # shared roadmaps: not theirs
        for r in results:
            own_build = r.build_time if not (r.reused or built_here) else 0.0
            self.work[0] += r.plan_time + own_build
            self.work[1] += 1
        if not self.fixed and self.work[1]:
            per = max(self.work[0] / self.work[1], 1e-6)
            want = math.ceil(self.overhead / (_OVERHEAD_SHARE * per))
            self.chunksize = max(1, min(self.cap, want))
            self.least = max(1, math.ceil(self.overhead / per))

    def _lost(self, chunk, e: Exception) -> None:
        """A chunk that could not be sent or run: suspects if a worker process died,
        else split up to find the problem that failed."""
        if isinstance(e, cf.BrokenExecutor):
            self.suspects.extend(chunk)
        elif len(chunk) > 1:  # find the problem that failed: one task each
            for item in chunk:
                self._submit([item])
        else:
            index, problem = chunk[0]
            self._finish(
                _failed(index, problem, "could not run: " + describe(e), _whose(problem, e))
            )

    # --- after a worker process died ----------------------------------------------------

    def _quarantine(self) -> None:
        """A worker process died. Every problem that was in flight is a suspect: run
        each alone on a fresh pool, so the one that kills its worker is told apart."""
        while self.pending:
            for f in cf.wait(self.pending).done:
                self._collect(f)
        probed = False
        while self.suspects:
            index, problem = self.suspects.popleft()
            if _is_broken(self.run.executor) and not self.run.replace_broken():
                self._finish(
                    _failed(
                        index,
                        problem,
                        "could not run: the executor is broken (a worker process died)",
                        "run",
                    )
                )
                continue
            if not probed:
                probed = True
                if not self._workers_start(index, problem):
                    break
            self._run_alone(index, problem)
        if _is_broken(self.run.executor):
            self.run.replace_broken()

    def _workers_start(self, index, problem) -> bool:
        """Whether the workers can run anything at all. Workers that cannot even start
        fail every problem alike: that is the run's error, not the suspects'; then
        every suspect (this one first) finishes with it."""
        try:
            self.run.executor.submit(_ready).result()
        except Exception as e:
            error = "could not run: the worker processes cannot start (%s)" % (describe(e))
            for i, p in [(index, problem), *self.suspects]:
                self._finish(_failed(i, p, error, "run"))
            self.suspects.clear()
            return False
        return True

    def _run_alone(self, index, problem) -> None:
        try:
            results = self._send([(index, problem)]).result()
        except cf.BrokenExecutor:
            self._finish(_failed(index, problem, "a worker process died running this problem"))
        except Exception as e:
            self._finish(
                _failed(index, problem, "could not run: " + describe(e), _whose(problem, e))
            )
        else:
            self._finish(results[0])


# The executor's seconds per task beyond its problems' work (sending the task and its
# results, the scheduler's bookkeeping). bench/bench_many.py measures about 0.5 ms of
# wall time on a pool and 7 to 9 ms on Dask with two local worker processes; the pool's
# figure is taken larger because its threads in this process take CPU from the workers
# on a small machine. The default chunk size keeps them near _OVERHEAD_SHARE of a chunk's
# work, with chunks of at most _MAX_CHUNK problems.
_TASK_SECONDS = {"pool": 2e-3, "dask": 10e-3}
_OVERHEAD_SHARE = 0.05
_MAX_CHUNK = 1000


def _failed(index, problem, error: str, kind: str = "problem") -> Result:
    if not isinstance(problem, Problem):
        return Result(index, "error", error, error_kind=kind)
    r = Result(
        index,
        "error",
        error,
        problem.start,
        problem.goal,
        error_kind=kind,
        robot=robot_text(problem.robot),
        motion=motion_text(problem.motion),
    )
    try:
        r.world_key = world_key(problem.world)
    except Exception:
        pass
    return r


def _total(problems, skip) -> int | None:
    try:
        n = len(problems)
    except TypeError:
        return None
    if skip:
        n -= sum(1 for i in skip if 0 <= i < n)
    return n


def _whose(problem, exc: BaseException) -> str:
    """Whose error it is that a problem could not be sent, run or returned: the
    problem's when its own data cannot be pickled, else the run's (a shut-down or
    lost executor, a cluster that went away)."""
    try:
        pickle.dumps(problem, pickle.HIGHEST_PROTOCOL)
    except Exception:
        return "problem"
    return "run"
