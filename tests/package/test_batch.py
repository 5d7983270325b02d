"""Many problems at once: the same results however scheduled (serial, process pool, Dask),
failures kept as results, random worlds and problems, problem files, and sweeps."""

import concurrent.futures as cf
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from common import needs_motion_planning, wall_world

import brimquell as bq
from brimquell.batch import Problem, problem_seed, shared_roadmap_seed, world_key
from brimquell.batch.model import motion_text, robot_text

SEED = 11


@pytest.fixture(scope="module")
def worlds():
    return [bq.random_world(6, 1.5, seed=1), bq.random_world(4, 2.5, seed=2), wall_world()]


@pytest.fixture(scope="module")
def problems(worlds):
    ps = bq.random_problems(worlds, 30, seed=3, n_states=200, k=6)
    # a few with other settings on the same worlds: their own roadmaps, same seeds
    ps += [p.replace(n_states=120, shortcut=True) for p in ps[::7]]
    return ps


@pytest.fixture(scope="module")
def serial(problems):
    return list(bq.plan_many(problems, seed=SEED, workers=1, ordered=True))


@pytest.fixture(scope="module")
def pool():
    ctx = multiprocessing.get_context("spawn")
    with cf.ProcessPoolExecutor(2, mp_context=ctx) as ex:
        yield ex


def outcomes(results):
    return sorted(r.outcome() for r in results)


def test_serial_results_match_an_independent_plan(problems, serial):
    # Each result is what the public API gives for its problem with the roadmap its
    # recorded seed rebuilds; problems on one world and settings share that seed.
    assert [r.index for r in serial] == list(range(len(problems)))
    assert all(r.success for r in serial)
    for p, r in zip(problems, serial):
        assert r.roadmap_seed == shared_roadmap_seed(SEED, world_key(p.world))
        roadmap = bq.build_roadmap(p.world, p.n_states, p.k, seed=r.roadmap_seed)
        path = bq.plan(p.world, p.start, p.goal, roadmap)
        if p.shortcut:
            path = path.shortcut(p.world)
        assert r.states.tobytes() == path.states.tobytes()
        assert (r.length, r.cost) == (path.length, path.cost)
        assert (r.roadmap_states, r.start, r.goal) == (p.n_states, p.start, p.goal)
        assert r.roadmap_edges == len(bq.edges(roadmap).costs)
    # one build per world and setting in a single process, every other problem reuses it
    assert sum(not r.reused for r in serial) == len(
        {(r.world_key, r.roadmap_states) for r in serial}
    )


def test_same_results_on_a_process_pool(problems, serial, pool):
    for chunksize in (1, 7):
        got = list(bq.plan_many(problems, pool, seed=SEED, chunksize=chunksize))
        assert outcomes(got) == outcomes(serial)
    ordered = list(bq.plan_many(problems, seed=SEED, workers=2, ordered=True))
    assert [r.outcome() for r in ordered] == [r.outcome() for r in serial]


@pytest.fixture(scope="module")
def dask_client():
    """A Dask cluster of two worker processes on the loopback interface."""
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",  # any free port: never clash with another cluster
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def test_same_results_on_a_dask_cluster(problems, serial, dask_client):
    got = list(bq.plan_many(problems, dask_client.get_executor(), seed=SEED, chunksize=4))
    assert outcomes(got) == outcomes(serial)
    # the scheduler address path connects and closes a client of its own
    got = list(
        bq.plan_many(problems, seed=SEED, scheduler=dask_client.scheduler.address, ordered=True)
    )
    assert [r.outcome() for r in got] == [r.outcome() for r in serial]


def test_seeds_follow_the_base_seed_and_index(problems, serial, pool):
    n = len(problems)
    children = np.random.SeedSequence(SEED).spawn(n)
    assert [problem_seed(SEED, i) for i in range(n)] == [
        int(c.generate_state(1, np.uint64)[0]) for c in children
    ]
    own = list(bq.plan_many(problems, SerialExecutor(), seed=SEED, share_roadmaps=False))
    assert [r.roadmap_seed for r in sorted(own, key=lambda r: r.index)] == [
        problem_seed(SEED, i) for i in range(n)
    ]
    assert not any(r.reused for r in own)
    assert outcomes(bq.plan_many(problems, pool, seed=SEED, share_roadmaps=False)) == outcomes(own)
    other = list(bq.plan_many(problems[:5], workers=1, seed=SEED + 1, ordered=True))
    assert all(a.roadmap_seed != b.roadmap_seed for a, b in zip(other, serial))


SerialExecutor = bq.SerialExecutor


# --- failures stay results -------------------------------------------------------------


def _arrive(rings, bounds, how, parent):
    """Unpickles a world, except in a worker process, where it fails as told."""
    if os.getpid() != parent:
        if how == "die":
            os._exit(3)
        raise RuntimeError("cannot unpickle this world here")
    return FragileWorld(bq.World(rings, bounds), how)  # Dask round-trips in the client


class FragileWorld(bq.World):
    """A world that cannot be pickled ('stay'), fails to unpickle in a worker process
    ('raise') or kills it ('die')."""

    __slots__ = ("how",)

    def __init__(self, world, how):
        super().__init__(world.obstacles, world.bounds)
        self.how = how

    def __reduce__(self):
        if self.how == "stay":
            raise TypeError("this world cannot be pickled")
        return _arrive, ([o.points for o in self.obstacles], self.bounds, self.how, os.getpid())


def test_a_bad_problem_leaves_the_others_intact(problems, serial, pool):
    w = problems[0].world
    blocked = Problem(w, w.obstacles[0].points.mean(axis=0), (0.0, 0.0))  # start inside
    full = bq.World([[(-1, -1), (11, -1), (11, 11), (-1, 11)]], (0, 0, 10, 10))
    bad = {3: blocked, 8: "not a problem", 12: Problem(full, (1, 1), (2, 2), n_states=10)}
    mixed = [bad.get(i, p) for i, p in enumerate(problems)]
    for executor in (SerialExecutor(), pool):
        got = sorted(bq.plan_many(mixed, executor, seed=SEED, chunksize=4), key=lambda r: r.index)
        for r, want in zip(got, serial):
            if r.index in bad:
                assert r.status == "error" and not r.success and len(r.states) == 0
            else:
                assert r.outcome() == want.outcome()
        assert "inside obstacle 0" in got[3].error
        assert "TypeError" in got[8].error
        assert got[12].error.startswith("RuntimeError")  # no free space to build in


@pytest.mark.parametrize(
    "on, how, message",
    [
        ("pool", "die", "worker process died"),
        # a process pool's worker dies of an error while it reads its task
        ("pool", "raise", "worker process died"),
        ("pool", "stay", "could not run: TypeError: this world cannot be pickled"),
        ("dask", "stay", "could not run: TypeError"),
    ],
)
def test_a_problem_that_cannot_run_in_a_worker_is_isolated(
    problems, serial, on, how, message, request
):
    # The failure happens outside the problem's own code: in the task's transport
    # or by killing the worker process. Only that problem fails; a pool this run
    # started is replaced, and everything else is computed.
    executor = request.getfixturevalue("dask_client").get_executor() if on == "dask" else None
    workers = None if executor else 2
    culprit = 9
    fragile = Problem(
        FragileWorld(problems[culprit].world, how),
        problems[culprit].start,
        problems[culprit].goal,
        n_states=200,
        k=6,
    )
    mixed = list(problems)
    mixed[culprit] = fragile
    got = sorted(
        bq.plan_many(mixed, executor, seed=SEED, workers=workers, chunksize=3),
        key=lambda r: r.index,
    )
    assert [r.index for r in got] == list(range(len(problems)))
    assert got[culprit].status == "error" and message in got[culprit].error
    assert [r.outcome() for r in got if r.index != culprit] == [
        r.outcome() for r in serial if r.index != culprit
    ]


def test_argument_errors_and_lazy_start(problems):
    with pytest.raises(ValueError, match="either executor"):
        bq.plan_many(problems, SerialExecutor(), workers=2)
    with pytest.raises(TypeError, match="Executor"):
        bq.plan_many(problems, "pool")
    with pytest.raises(ValueError, match="seed"):
        bq.plan_many(problems, seed=-1)
    ex = SerialExecutor()
    runs = bq.plan_many(problems, ex, seed=1)
    assert not ex._shutdown  # a given executor is neither used before iteration...
    next(runs)
    runs.close()
    assert not ex._shutdown  # ...nor shut down
    assert list(bq.plan_many([], seed=1, workers=2)) == []


# --- random worlds and problems, problem files ------------------------------------------


def test_random_worlds_and_problems():
    w = bq.random_world(15, 1.2, bounds=(-5, 0, 5, 8), vertices=7, seed=4)
    assert w == bq.random_world(15, 1.2, bounds=(-5, 0, 5, 8), vertices=7, seed=4)
    assert w != bq.random_world(15, 1.2, bounds=(-5, 0, 5, 8), vertices=7, seed=5)
    assert len(w.obstacles) == 15 and all(len(o.points) == 7 for o in w.obstacles)
    pts = np.vstack([o.points for o in w.obstacles])
    assert pts.min(axis=0).tolist() >= [-5, 0] and pts.max(axis=0).tolist() <= [5, 8]
    assert (pts.max(axis=0) - pts.min(axis=0) > 5).all()  # spread over the bounds
    ps = bq.random_problems([w, wall_world()], 41, seed=6, min_distance=3.0, k=4)
    assert [p.world is w for p in ps] == [True] * 20 + [False] * 21
    ends = np.array([p.start + p.goal for p in ps])
    assert w.is_free(ends[:20, :2]).all() and w.is_free(ends[:20, 2:]).all()
    assert (np.hypot(*(ends[:, 2:] - ends[:, :2]).T) >= 3.0).all()
    assert all(p.k == 4 for p in ps)
    again = bq.random_problems([w, wall_world()], 41, seed=6, min_distance=3.0, k=4)
    assert [p.start + p.goal for p in again] == [tuple(e) for e in ends.tolist()]
    with pytest.raises(ValueError, match="does not fit"):
        bq.random_world(3, 20.0)


def test_problem_files_round_trip(tmp_path, problems):
    path = tmp_path / "p.jsonl"
    assert bq.write_problems(path, problems) == len(problems)
    back = list(bq.read_problems(path))
    assert len(back) == len(problems)
    for a, b in zip(problems, back):
        assert a.world == b.world and (a.start, a.goal, a.params()) == (b.start, b.goal, b.params())
    # one world record per world, and problems of one world share one World object
    assert len({id(p.world) for p in back}) == 3
    bq.World.example().to_file(tmp_path / "demo.geojson")
    (tmp_path / "q.jsonl").write_text(
        '{"world": "demo.geojson", "start": [0.5, 0.5], "goal": [9.5, 9.5]}\n'
        '{"world": "example", "start": [0.5, 0.5], "goal": [9.5, 9.5], "k": 4}\n\n'
        '{"world": "nowhere", "start": [0, 0], "goal": [1, 1]}\n'
    )
    read = bq.read_problems(tmp_path / "q.jsonl", n_states=300)
    a, b = next(read), next(read)
    assert a.world == b.world == bq.World.example() and (a.n_states, b.k) == (300, 4)
    with pytest.raises(ValueError, match=r"q.jsonl, line 4: .*nowhere"):
        next(read)


# --- sweeps -----------------------------------------------------------------------------


def test_sweep_reports_every_setting(worlds, tmp_path):
    grid = {"n_states": [60, 300], "k": [4], "shortcut": [False, True]}
    report = bq.sweep(worlds[:2], 12, grid, seed=2, workers=1, min_distance=4.0)
    assert [(r["n_states"], r["shortcut"]) for r in report.rows] == [
        (60, False),
        (60, True),
        (300, False),
        (300, True),
    ]
    by = {(r.index // 12): [] for r in report.results}
    for r in report.results:
        by[r.index // 12].append(r)
    # smoothing reuses the roadmap and never lengthens a path
    for plain, smooth in ((by[0], by[1]), (by[2], by[3])):
        for a, b in zip(plain, smooth):
            assert a.roadmap_seed == b.roadmap_seed and a.status == b.status
            if a.success:
                assert b.length <= a.length
    for row, rs in zip(report.rows, by.values()):
        assert row["success"] == sum(r.success for r in rs) / 12
        assert row["build_time"] > 0 and row["query_time"] > 0
    common = [all(by[s][j].success for s in by) for j in range(12)]
    assert report.rows[0]["length"] == pytest.approx(
        np.mean([r.length for r, c in zip(by[0], common) if c])
    )
    assert "success" in report.table() and len(report.table().splitlines()) == 6
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    report.plot(tmp_path / "s.png")
    assert (tmp_path / "s.png").read_bytes()[:4] == b"\x89PNG"
    with pytest.raises(ValueError, match="unknown parameter"):
        bq.sweep(worlds, 2, {"states": [1]})


def test_sweep_reports_optimality_against_the_exact_planner(worlds, tmp_path):
    grid = {"n_states": [60, 300], "k": [4], "shortcut": [True]}
    report = bq.sweep(worlds[:2], 8, grid, seed=2, workers=1, min_distance=4.0, optimality=True)
    base = bq.random_problems(worlds[:2], 8, 2, min_distance=4.0)
    best = [bq.plan(p.world, p.start, p.goal, planner="exact").length for p in base]
    for row, start in zip(report.rows, (0, 8)):
        rs = report.results[start : start + 8]
        ratios = [r.length / b for r, b in zip(rs, best) if r.success]
        assert min(ratios) >= 1.0 - 1e-12
        assert row["optimality_median"] == pytest.approx(np.median(ratios))
        assert row["optimality_p90"] == pytest.approx(np.percentile(ratios, 90))
    assert "opt med" in report.table()
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    fig = report.plot(tmp_path / "o.png")
    assert len(fig.axes) == 6 and (tmp_path / "o.png").read_bytes()[:4] == b"\x89PNG"
    plain = bq.sweep(worlds[:1], 2, {"n_states": [60]}, seed=2, workers=1)
    assert "optimality_median" not in plain.rows[0] and "opt med" not in plain.table()


@pytest.mark.parametrize("grid", [{"n_states": "100"}, {"k": 5}, {"shortcut": {True, False}}])
def test_sweep_refuses_settings_that_are_not_a_list(worlds, grid):
    name = next(iter(grid))
    with pytest.raises(ValueError, match=f"grid: the values of '{name}' must be a list"):
        bq.sweep(worlds[:1], 2, grid, workers=1)


# --- runs that would start themselves again ----------------------------------------------

GUARDLESS = {
    # the README's batch snippet saved as a script
    "top level": """
        out = sys.argv[1] + "/results.npz"
        print(bq.plan_to_file(problems, out, seed=1, workers=2))
    """,
    "a function called at top level": """
        def main():
            return list(bq.plan_many(problems, seed=1, workers=2))
        main()
    """,
    "a pool of the caller's": """
        import concurrent.futures as cf, multiprocessing
        pool = cf.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"))
        print(bq.plan_to_file(problems, sys.argv[1] + "/results.npz", pool, seed=1))
    """,
}


@pytest.mark.parametrize("case", list(GUARDLESS))
def test_a_script_without_main_guard_is_refused(tmp_path, case):
    # Every spawned worker imports the main script again: unguarded, each would run the
    # batch once more. The run is refused at once, naming the guard and the line.
    script = tmp_path / "run.py"
    head = """
        import sys
        import brimquell as bq
        problems = bq.random_problems(bq.random_world(3, 1.0, seed=1), 6, seed=0, n_states=30)
    """
    script.write_text(textwrap.dedent(head) + textwrap.dedent(GUARDLESS[case]))
    out = subprocess.run(
        [sys.executable, str(script), str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert out.returncode != 0
    assert 'if __name__ == "__main__":' in out.stderr and "run.py, line" in out.stderr
    assert not (tmp_path / "results.npz").exists() or not any(
        name.startswith("part-") for name in os.listdir(tmp_path / "results.npz")
    )
    assert "spawn_main" not in out.stderr  # no worker process got as far as running it


def test_a_guarded_script_runs(tmp_path):
    script = tmp_path / "run.py"
    script.write_text(
        "import sys\n"
        "import brimquell as bq\n"
        "if __name__ == '__main__':\n"
        "    w = bq.random_world(3, 1.0, seed=1)\n"
        "    ps = bq.random_problems(w, 6, seed=0, n_states=30)\n"
        "    print(bq.plan_to_file(ps, sys.argv[1] + '/r.npz', seed=1, workers=2)['computed'])\n"
    )
    out = subprocess.run(
        [sys.executable, str(script), str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["6"] and len(bq.load_results(tmp_path / "r.npz")) == 6


def test_the_guard_check_sees_a_script_edited_between_runs(tmp_path):
    # The guarded blocks are remembered per file; an edit must not leave them stale.
    from brimquell.batch.start_guard import _guarded_blocks

    script = tmp_path / "run.py"
    script.write_text("import x\nif __name__ == '__main__':\n    run()\n")
    assert _guarded_blocks(str(script)) == [(3, 3)]
    script.write_text("import x\nrun()\nif __name__ == '__main__':\n    pass\n    run()\n")
    assert _guarded_blocks(str(script)) == [(4, 5)]
    script.unlink()
    assert _guarded_blocks(str(script)) is None


def test_a_worker_importing_the_main_module_never_runs_a_batch(problems, tmp_path, monkeypatch):
    # What a spawned worker sees while it imports the main module: nothing starts and
    # nothing is written.
    monkeypatch.setattr(multiprocessing.current_process(), "_inheriting", True, raising=False)
    with pytest.raises(RuntimeError, match="while this worker process was importing"):
        bq.plan_many(problems, workers=1)
    with pytest.raises(RuntimeError, match="while this worker process was importing"):
        bq.plan_to_file(problems, tmp_path / "r.npz", workers=1)
    assert not (tmp_path / "r.npz").exists()


def _cannot_start():
    raise RuntimeError("this worker cannot start")


def test_workers_that_cannot_start_fail_the_run_not_the_problems(problems, monkeypatch):
    ctx = multiprocessing.get_context("spawn")
    monkeypatch.setattr(
        bq.batch.executors,
        "_process_pool",
        lambda n: cf.ProcessPoolExecutor(n, mp_context=ctx, initializer=_cannot_start),
    )
    got = list(bq.plan_many(problems[:4], seed=SEED, workers=2))
    assert sorted(r.index for r in got) == [0, 1, 2, 3]
    assert all(r.status == "error" and r.error_kind == "run" for r in got)
    assert all("worker processes cannot start" in r.error for r in got)


# --- Dask: a world crosses to the workers once ---------------------------------------------

_reductions = []


class CountingWorld(bq.World):
    """A world that counts how often it is pickled (or tokenised by pickling)."""

    __slots__ = ()

    def __reduce__(self):
        _reductions.append(1)
        return bq.World, ([o.points for o in self.obstacles], self.bounds)


def test_a_world_is_sent_to_a_dask_cluster_once(problems, serial, dask_client):
    picked = [i for i, p in enumerate(problems) if p.world is problems[0].world][:12]
    w = problems[0].world
    counting = CountingWorld(w.obstacles, w.bounds)
    mine = [problems[i].replace(world=counting) for i in picked]
    _reductions.clear()
    got = list(bq.plan_many(mine, dask_client.get_executor(), seed=SEED, chunksize=1))
    assert len(_reductions) <= 2  # once, where it used to be twice per task
    want = {serial[i].outcome()[1:] for i in picked}
    assert {r.outcome()[1:] for r in got} == want


# --- pool workers end with the process that started them -----------------------------------


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_pool_workers_end_when_their_parent_is_killed(tmp_path):
    script = tmp_path / "run.py"
    script.write_text(
        textwrap.dedent(
            """
            import json, multiprocessing, os, sys, threading, time
            import brimquell as bq

            def slow(rings, bounds):
                if multiprocessing.parent_process() is not None:
                    open(os.path.join(sys.argv[1], str(os.getpid())), "w").close()
                    time.sleep(120)  # a long problem, in a worker
                return bq.World(rings, bounds)

            class SlowWorld(bq.World):
                __slots__ = ()
                def __reduce__(self):
                    return slow, ([o.points for o in self.obstacles], self.bounds)

            def descendants():
                parent = {}
                for pid in os.listdir("/proc"):
                    try:
                        stat = open(f"/proc/{pid}/stat").read()
                    except (OSError, ValueError):
                        continue
                    if pid.isdigit():
                        parent[int(pid)] = int(stat.rsplit(")", 1)[1].split()[1])
                found, frontier = [], {os.getpid()}
                while frontier:
                    frontier = {p for p, pp in parent.items() if pp in frontier}
                    found += sorted(frontier)
                return found

            def report():
                while len(os.listdir(sys.argv[1])) < 2:  # both workers run a problem
                    time.sleep(0.05)
                print(json.dumps(descendants()), flush=True)

            if __name__ == "__main__":
                w = bq.random_world(2, 1.0, seed=1)
                slow_world = SlowWorld(w.obstacles, w.bounds)
                ps = bq.random_problems(slow_world, 4, seed=0, n_states=20)
                threading.Thread(target=report, daemon=True).start()
                list(bq.plan_many(ps, seed=1, workers=2, chunksize=1))
            """
        )
    )
    started = tmp_path / "started"
    started.mkdir()
    proc = subprocess.Popen(
        [sys.executable, str(script), str(started)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    pids = []
    try:
        # every process the run started (the workers, and whatever started them)
        pids = json.loads(proc.stdout.readline())
        assert {int(p) for p in os.listdir(started)} <= set(pids)
        proc.kill()
        proc.wait(timeout=30)
        deadline = time.monotonic() + 10
        while [p for p in pids if _running(p)] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not [p for p in pids if _running(p)]
    finally:
        proc.kill()
        proc.communicate(timeout=30)
        for p in pids:
            if _running(p):
                os.kill(p, signal.SIGKILL)


def _running(pid) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# --- process pools: a world crosses to each worker process once ---------------------------

_pickled = []


def _counted_arrival(rings, bounds, log):
    """Unpickles a world and notes which process did so."""
    with open(log, "a") as f:
        f.write("%d\n" % os.getpid())
    return bq.World(rings, bounds)


class LoggedWorld(bq.World):
    """A world that counts its pickles here and logs each unpickling process."""

    __slots__ = ("log",)

    def __init__(self, world, log):
        super().__init__(world.obstacles, world.bounds)
        self.log = str(log)

    def __reduce__(self):
        _pickled.append(self.log)
        return _counted_arrival, ([o.points for o in self.obstacles], self.bounds, self.log)


@pytest.mark.parametrize("given", [False, True], ids=["own pool", "caller's pool"])
def test_a_world_crosses_to_each_pool_worker_once(problems, serial, pool, tmp_path, given):
    picked = {}  # world -> indices of its problems
    for i, p in enumerate(problems):
        picked.setdefault(id(p.world), []).append(i)
    logs, mine, want = [], [], []
    for n, indices in enumerate(list(picked.values())[:2]):
        logs.append(tmp_path / f"world{n}.log")
        logged = LoggedWorld(problems[indices[0]].world, logs[-1])
        mine += [problems[i].replace(world=logged) for i in indices[:10]]
        want += [serial[i].outcome()[1:] for i in indices[:10]]
    _pickled.clear()
    executor, workers = (pool, None) if given else (None, 2)
    got = list(bq.plan_many(mine, executor, seed=SEED, workers=workers, chunksize=1))
    assert sorted(_pickled) == sorted(str(log) for log in logs)  # once each, in this process
    for log in logs:
        readers = log.read_text().split()
        assert len(readers) == len(set(readers)) <= 2  # at most once per worker process
        assert str(os.getpid()) not in readers
    assert sorted(r.outcome()[1:] for r in got) == sorted(want)


def _grid_world(seed):
    rng = np.random.default_rng(seed)
    occupied = rng.random((24, 30)) < 0.2
    occupied[0, 0] = occupied[-1, -1] = False
    return bq.World.from_grid(occupied, 0.5, (-3.0, 1.0))


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: [_grid_world(1), _grid_world(2)], id="map worlds"),
        pytest.param(lambda: [bq.random_world(8, 1.2, seed=5), wall_world()], id="polygons"),
    ],
)
def test_pool_results_equal_serial_ones(make, pool):
    # Equal copies of a world are pickled apart and share one file and worker entry.
    worlds = make() + make()[:1]
    ps = bq.random_problems(worlds, 24, seed=7, n_states=150, k=6)
    ps += [p.replace(shortcut=True, n_states=90) for p in ps[::5]]
    want = [r.outcome() for r in bq.plan_many(ps, SerialExecutor(), seed=3, ordered=True)]
    assert sum(r[1] == "ok" for r in want) > len(ps) // 2
    got = bq.plan_many(ps, pool, seed=3, ordered=True, chunksize=3)
    assert [r.outcome() for r in got] == want
    got = bq.plan_many(ps, seed=3, workers=2, share_roadmaps=False, ordered=True)
    own = bq.plan_many(ps, SerialExecutor(), seed=3, share_roadmaps=False, ordered=True)
    assert [r.outcome() for r in got] == [r.outcome() for r in own]


def _world_dirs(where):
    return [p for p in os.listdir(where) if p.startswith("brimquell-worlds-")]


def _then_fail(problems, after, error):
    yield from problems[:after]
    raise error("stopped in the middle")


@pytest.mark.parametrize("error", [None, RuntimeError, KeyboardInterrupt])
@pytest.mark.parametrize("given", [False, True], ids=["own pool", "caller's pool"])
def test_the_world_files_go_with_the_run(problems, pool, tmp_path, monkeypatch, error, given):
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    executor, workers = (pool, None) if given else (None, 2)
    source = problems[:12] if error is None else _then_fail(problems, 9, error)
    runs = bq.plan_many(source, executor, seed=SEED, workers=workers, chunksize=2)
    if error is None:
        next(runs)
        assert len(_world_dirs(tmp_path)) == 1  # written while the run lasts
        assert len(list(runs)) == 11
    else:
        with pytest.raises(error, match="stopped in the middle"):
            list(runs)
    assert _world_dirs(tmp_path) == []
    # a caller's pool still works after the run, also one closed early
    early = bq.plan_many(problems[:12], executor, seed=SEED, workers=workers, chunksize=1)
    next(early)
    early.close()
    assert _world_dirs(tmp_path) == []
    if given:
        assert len(list(bq.plan_many(problems[:3], pool, seed=SEED))) == 3


# --- shared roadmaps: built once per run, never by a worker ---------------------------------


def _log_builds(log):
    """Make this process note every roadmap it builds for a problem (its seed) in ``log``."""
    from brimquell.batch import worker

    real = getattr(worker.build_roadmap, "real", worker.build_roadmap)

    def build(world, n_states, k, seed, **kw):
        with open(log, "a") as f:
            f.write("%d %d\n" % (os.getpid(), seed))
        return real(world, n_states, k, seed, **kw)

    build.real = real
    worker.build_roadmap = build


def _builds(log):
    return log.read_text().split("\n")[:-1] if log.exists() else []


@pytest.mark.parametrize("on", ["pool", "dask"])
def test_workers_never_build_a_shared_roadmap(problems, on, tmp_path, request):
    full = bq.World([[(-1, -1), (11, -1), (11, 11), (-1, 11)]], (0, 0, 10, 10))
    mixed = problems + [Problem(full, (1, 1), (2, 2), n_states=10)] * 3  # a build that fails
    want = [r.outcome() for r in bq.plan_many(mixed, SerialExecutor(), seed=SEED, ordered=True)]
    log = tmp_path / "builds.log"
    if on == "pool":
        ctx = multiprocessing.get_context("spawn")
        executor = cf.ProcessPoolExecutor(
            2, mp_context=ctx, initializer=_log_builds, initargs=(str(log),)
        )
    else:
        client = request.getfixturevalue("dask_client")
        client.run(_log_builds, str(log))
        executor = client.get_executor()
    try:
        got = list(bq.plan_many(mixed, executor, seed=SEED, ordered=True, chunksize=2))
        assert [r.outcome() for r in got] == want
        assert got[-1].error.startswith("RuntimeError") and got[-1].error == got[-2].error
        assert _builds(log) == []  # every shared roadmap came from the run, as bytes
        # each was built once in the run, and its build is counted for one problem
        built = [r for r in got if r.status != "error"]
        keys = {(r.world_key, r.roadmap_states) for r in built}
        assert sum(not r.reused for r in built) == len(keys)
        for key in keys:
            times = {r.build_time for r in got if (r.world_key, r.roadmap_states) == key}
            assert len(times) == 1
        # the hook sees the builds a worker does make: roadmaps of their own
        own = list(bq.plan_many(problems[:6], executor, seed=SEED, share_roadmaps=False))
        assert sorted(int(line.split()[1]) for line in _builds(log)) == sorted(
            r.roadmap_seed for r in own
        )
    finally:
        if on == "pool":
            executor.shutdown()
        else:
            from brimquell.batch import worker

            client.run(lambda: setattr(worker, "build_roadmap", worker.build_roadmap.real))


# --- chunks sized for the executor's overhead ----------------------------------------------


@pytest.mark.parametrize(
    "task_seconds, chunksize, want",
    [
        (100.0, None, "cap"),  # costly tasks: as large as load balance allows
        (0.0, None, "single"),  # free tasks: one problem each
        (100.0, 5, "fixed"),  # an explicit chunk size wins
    ],
)
def test_chunks_are_sized_for_the_executor_overhead(
    problems, serial, monkeypatch, task_seconds, chunksize, want
):
    from brimquell.batch import driver

    monkeypatch.setitem(driver._TASK_SECONDS, "pool", task_seconds)
    sizes = []
    send = driver._Run._send

    def counted(run, chunk):
        sizes.append(len(chunk))
        return send(run, chunk)

    monkeypatch.setattr(driver._Run, "_send", counted)
    with cf.ThreadPoolExecutor(2) as threads:
        got = list(bq.plan_many(problems, threads, seed=SEED, chunksize=chunksize, ordered=True))
    assert [r.outcome() for r in got] == [r.outcome() for r in serial]
    cap = -(-len(problems) // 16)  # at least 8 chunks for each of the 2 workers
    if want == "fixed":
        assert sizes[:-1] == [5] * (len(sizes) - 1) and sizes[-1] <= 5
    elif want == "cap":
        window = 2 * 2 + 1  # the chunks sent before any result came back
        assert sizes[:window] == [2] * window
        assert set(sizes[window:-1]) == {cap} and sizes[-1] <= cap
    else:
        assert sizes[:5] == [2] * 5 and set(sizes[5:]) == {1}


# --- a cluster started from the command line, losing a worker mid-run ----------------------


class _Programs:
    """Programs started as their own process groups, each stopped (with everything it
    started) at the end of the test, also when the test fails."""

    def __init__(self, where):
        self.where, self.procs = where, []

    def start(self, name, *args):
        log = open(self.where / f"{name}.log", "wb")
        proc = subprocess.Popen(
            list(args), stdout=log, stderr=subprocess.STDOUT, start_new_session=True
        )
        log.close()
        self.procs.append(proc)
        return proc

    def kill(self, proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=30)

    def stop(self):
        for proc in self.procs:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        for proc in self.procs:
            try:
                proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        for proc in self.procs:
            self.kill(proc)  # the group: also what a program left behind

    def left_behind(self):
        """Processes still alive (not zombies) in the groups started here."""
        psutil = pytest.importorskip("psutil")
        groups = {proc.pid for proc in self.procs}
        found = []
        for p in psutil.process_iter(["pid", "status"]):
            try:
                if os.getpgid(p.pid) in groups and p.info["status"] != psutil.STATUS_ZOMBIE:
                    found.append(p.pid)
            except (ProcessLookupError, psutil.Error):
                pass
        return found


@pytest.fixture
def programs(tmp_path):
    started = _Programs(tmp_path)
    yield started
    started.stop()
    # A process killed a moment ago may take a moment to end.
    deadline = time.monotonic() + 10
    while started.left_behind() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert started.left_behind() == []


def _stored_rows(out) -> int:
    import pyarrow.parquet as pq

    from brimquell.storage import ResultStore

    return sum(pq.read_metadata(part).num_rows for part in ResultStore(out).parts())


@pytest.mark.slow
@pytest.mark.cluster
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="process groups, /proc")
def test_batch_on_a_cluster_started_from_the_command_line_survives_a_lost_worker(
    tmp_path, programs
):
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("pyarrow")
    bin_dir = os.path.dirname(sys.executable)
    dask = os.path.join(bin_dir, "dask")
    if not os.path.exists(dask):
        pytest.skip("no dask command beside this Python")
    worlds = [bq.random_world(12, 1.5, seed=s) for s in (21, 22)]
    problems = bq.random_problems(worlds, 800, seed=23, n_states=1500, k=8, shortcut=True)
    bq.write_problems(tmp_path / "problems.jsonl", problems)
    want = [r.outcome() for r in bq.plan_many(problems, seed=5, workers=1, ordered=True)]

    address_file = tmp_path / "scheduler.json"
    common = ["--no-dashboard"]
    programs.start(
        "scheduler",
        dask,
        "scheduler",
        "--host",
        "127.0.0.1",
        "--port",
        "0",
        "--scheduler-file",
        str(address_file),
        *common,
    )
    deadline = time.monotonic() + 60
    while not address_file.exists() or not address_file.read_text().strip():
        assert time.monotonic() < deadline, "the scheduler did not start"
        time.sleep(0.1)
    address = json.loads(address_file.read_text())["address"]
    assert address.startswith("tcp://127.0.0.1:")
    workers = [
        programs.start(
            f"worker{n}",
            dask,
            "worker",
            "--scheduler-file",
            str(address_file),
            "--host",
            "127.0.0.1",
            "--nthreads",
            "1",
            "--nworkers",
            "1",
            "--name",
            f"w{n}",
            "--local-directory",
            str(tmp_path / f"w{n}"),
            *common,
        )
        for n in range(2)
    ]
    with distributed.Client(address, timeout=60) as client:
        client.wait_for_workers(2, timeout=60)

    out = tmp_path / "results.parquet"
    batch = programs.start(
        "batch",
        os.path.join(bin_dir, "brimquell"),
        "batch",
        str(tmp_path / "problems.jsonl"),
        "--scheduler",
        address,
        "--out",
        str(out),
        "--seed",
        "5",
        "--flush-every",
        "25",
        "--progress",
        "off",
    )
    rows = 0
    while rows < 100:  # some results are stored: lose a worker in the middle of the run
        assert batch.poll() is None, (tmp_path / "batch.log").read_text()
        assert time.monotonic() < deadline + 60, "no results stored"
        time.sleep(0.02)
        rows = _stored_rows(out)
    programs.kill(workers[0])
    assert rows < len(problems)  # the loss happened while the run went on
    assert batch.wait(timeout=120) == 0, (tmp_path / "batch.log").read_text()

    import pyarrow.parquet as pq

    index = pq.read_table(out, columns=["index"]).column("index").to_pylist()
    assert sorted(index) == list(range(len(problems)))  # each stored exactly once
    assert [r.outcome() for r in bq.load_results(out)] == want


# Every worker of the cluster is killed (their nannies start new ones) as soon as the
# first chunk of problems is done: the worlds and shared roadmaps placed on the workers
# are all lost, and the run has to place them again.
_WORKERS_KILLED = """
import os, signal
import distributed
from distributed.diagnostics.plugin import SchedulerPlugin
import brimquell as bq


class KillEveryWorker(SchedulerPlugin):
    def __init__(self, pids):
        self.pids, self.killed = pids, False

    def transition(self, key, start, finish, *args, **kwargs):
        if not self.killed and finish == "memory" and "run_chunk" in str(key):
            self.killed = True
            for pid in self.pids.values():
                os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    worlds = [bq.random_world(8, 1.5, seed=s) for s in (31, 32, 33)]
    problems = bq.random_problems(worlds, 90, seed=34, n_states=150, k=6)
    want = [r.outcome() for r in bq.plan_many(problems, seed=5, workers=1, ordered=True)]
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        plugin = KillEveryWorker(client.run(os.getpid))
        cluster.scheduler.add_plugin(plugin)
        got = list(bq.plan_many(problems, client.get_executor(), seed=5, ordered=True))
    assert plugin.killed, "no chunk was done"
    assert [r.outcome() for r in got] == want
    print("same results")
"""


@pytest.mark.slow
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="SIGKILL, process groups")
def test_a_dask_run_survives_losing_every_worker_with_its_worlds(tmp_path, programs):
    pytest.importorskip("distributed")
    script = tmp_path / "workers_killed.py"
    script.write_text(_WORKERS_KILLED)
    run = programs.start("run", sys.executable, str(script))
    try:
        code = run.wait(timeout=90)
    except subprocess.TimeoutExpired:
        pytest.fail(
            "the run stalled after losing its workers:\n" + (tmp_path / "run.log").read_text()
        )
    log = (tmp_path / "run.log").read_text()
    assert code == 0 and "same results" in log, log


# --- robots ---------------------------------------------------------------------------

RECT = bq.Footprint.rectangle(0.6, 0.3)


def test_a_problem_carries_its_robot_and_poses(worlds):
    w = worlds[2]
    p = Problem(w, (1, 1, 0.5), (9, 1, -2.0), robot=RECT, n_states=50)
    assert p.robot == RECT and p.start == (1.0, 1.0, 0.5) and p.goal == (9.0, 1.0, -2.0)
    assert p.params()["robot"] == RECT.to_record()
    # The record form (as problem files hold it) gives the same problem.
    same = Problem(w, p.start, p.goal, **p.params())
    assert same.robot == RECT and same.params() == p.params()
    assert pickle_round_trip(p).robot == RECT and p.replace(k=3).robot == RECT
    # A point's problem is as before: no robot among its parameters.
    point = Problem(w, (1, 1), (9, 1), robot=bq.Point())
    assert point.robot is None and "robot" not in point.params()
    assert Problem(w, (1, 1), (9, 1), robot=bq.Disc(0.2)).params()["robot"] == {
        "kind": "disc",
        "radius": 0.2,
    }
    with pytest.raises(ValueError, match=r"start must be a pose \(x, y, theta\)"):
        Problem(w, (1, 1), (9, 1, 0), robot=RECT)
    with pytest.raises(ValueError, match="goal"):
        Problem(w, (1, 1), (9, 1, 0), robot=bq.Disc(0.2))
    with pytest.raises(TypeError, match="robot must be"):
        Problem(w, (1, 1), (9, 1), robot="rect")


def pickle_round_trip(value):
    import pickle

    return pickle.loads(pickle.dumps(value))


def test_results_pickled_before_robots_existed_load():
    r = bq.batch.Result(3, "ok", "", (0, 0), (1, 1), np.zeros((2, 2)))
    old = bq.batch.Result.__new__(bq.batch.Result)
    old.__setstate__(r.__getstate__()[:-2])  # without the robot and the motion model
    assert old.robot == "" and old.robot_of() == bq.Point() and old.outcome() == r.outcome()
    assert old.motion == "" and old.motion_of() == bq.Holonomic()


def test_a_chunk_of_results_pickles_as_one_table_and_comes_back_equal():
    from brimquell.batch.model import ResultTable

    Result = bq.batch.Result
    results = [
        Result(0, "ok", states=np.arange(8.0).reshape(4, 2), length=3.0, cost=3.0),
        Result(1, "ok", states=np.arange(9.0).reshape(3, 3) - 0.0, robot='{"kind":"x"}'),
        Result(2, "no_path", "not connected", states=np.zeros((0, 2))),
        Result(3, "error", "ValueError: bad", states=np.zeros((0, 3))),
        Result(4, "ok", states=np.array([[1, 2], [3, 4]], dtype=np.int32)),  # kept as it is
        Result(5, "ok", states=np.asfortranarray(np.arange(6.0).reshape(3, 2))),
        Result(6, "ok", states=np.array([[-0.0, np.nan], [np.inf, 5e-324]])),
    ]
    back = pickle_round_trip(ResultTable(results))
    assert type(back) is list and [type(r) for r in back] == [Result] * len(results)
    for got, want in zip(back, results):
        assert got.outcome() == want.outcome()
        assert got.__getstate__()[8:] == want.__getstate__()[8:]  # timings, keys, robot
        assert got.states.dtype == want.states.dtype and got.states.flags.writeable
    back[0].states[0, 0] = 99.0  # each result owns its states
    assert back[5].states[0, 0] == 0.0 and results[0].states[0, 0] == 0.0
    assert pickle_round_trip(ResultTable()) == []


_FULL = (4, "error", "boom", (1, 2), (3, 4), np.ones((2, 2)), 1.5, 2.5, 7, 8, 9, 0.5, 0.25)
_FULL = _FULL + (
    True,
    "key",
    "run",
    '{"kind":"disc","radius":1.0}',
    '{"kind":"dubins","turning_radius":2.0}',
)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1,), {}),
        ((1, "ok"), {"states": np.zeros((3, 2)), "length": 2}),
        ((), {"index": 2, "status": "no_path", "error_kind": None}),
        ((np.int64(3),), {"roadmap_seed": 2.0, "reused": 1, "start": [1, 2]}),
        (_FULL, {}),
        (_FULL[:5], {"robot": "", "error_kind": None}),
        (_FULL[:16], {"motion": '{"kind":"diff-drive","reverse":true}'}),
        ((), {}),  # index missing
        (_FULL + (1,), {}),  # one too many
        ((1,), {"index": 2}),  # index twice
        ((1, "ok"), {"status": "ok"}),
        ((1,), {"bogus": 1}),
        (("x",), {}),  # not an index: the conversion's error
        ((1,), {"length": "long"}),
    ],
)
def test_results_take_their_arguments_as_their_signature_binds_them(args, kwargs):
    import inspect

    from brimquell.batch.model import RESULT_FIELDS

    def attempt(make):
        try:
            return make()
        except (TypeError, ValueError) as e:
            return type(e), str(e)

    def by_signature():
        bound = inspect.signature(bq.batch.Result).bind(*args, **kwargs)
        bound.apply_defaults()
        state = [conv(bound.arguments[name]) for name, _, conv, _ in RESULT_FIELDS]
        kind = [name for name, _, _, _ in RESULT_FIELDS].index("error_kind")
        if state[kind] is None:
            state[kind] = "problem" if state[1] == "error" else ""
        return state

    got = attempt(lambda: list(bq.batch.Result(*args, **kwargs).__getstate__()))
    want = attempt(by_signature)
    if isinstance(want, list):  # values compared as bytes: exact, and NaN is NaN

        def exact(values):
            return [(type(v), np.asarray(v).dtype, np.asarray(v).tobytes()) for v in values]

        assert exact(got) == exact(want)
    else:
        assert got == want


def test_robot_texts_are_their_records():
    from brimquell.batch.model import robot_text

    robots = [bq.Disc(0.5 + i) for i in range(70)] + [RECT, bq.Footprint(RECT.vertices)]
    for _ in range(2):  # made, then known (or made again after the known ones are dropped)
        for robot in robots:
            assert robot_text(robot) == json.dumps(robot.to_record(), separators=(",", ":"))
    assert robot_text(None) == ""


def test_random_problems_draw_free_poses_for_a_footprint(worlds):
    w = worlds[2]
    ps = bq.random_problems(w, 12, seed=4, robot=RECT, n_states=100)
    ends = np.array([p.start for p in ps] + [p.goal for p in ps])
    assert ends.shape == (24, 3) and all(p.robot == RECT for p in ps)
    assert np.all((ends[:, 2] >= -np.pi) & (ends[:, 2] < np.pi))
    assert np.all(w.is_free(ends, robot=RECT))
    again = bq.random_problems(w, 12, seed=4, robot=RECT, n_states=100)
    assert [(p.start, p.goal) for p in again] == [(p.start, p.goal) for p in ps]
    # A point's problems are the ones they always were.
    assert [(p.start, p.goal) for p in bq.random_problems(w, 5, seed=4)] == [
        (p.start, p.goal) for p in bq.random_problems(w, 5, seed=4, robot=None)
    ]


def test_plan_many_for_a_footprint_robot(worlds, tmp_path):
    w = worlds[2]
    ps = bq.random_problems(w, 4, seed=5, robot=RECT, n_states=300, k=8, shortcut=True)
    results = list(bq.plan_many(ps, seed=SEED, workers=1, ordered=True))
    for p, r in zip(ps, results):
        assert r.robot_of() == RECT and r.start == p.start and r.goal == p.goal
        if r.success:
            path = bq.Path(r.states, robot=RECT)
            assert r.states.shape[1] == 3 and r.length == pytest.approx(path.length)
            assert np.all(w.motions_free(r.states[:-1], r.states[1:], robot=RECT))
    assert any(r.success for r in results)
    out = tmp_path / "robot.npz"
    bq.plan_to_file(ps, out, seed=SEED, workers=1)
    assert [r.outcome() for r in bq.load_results(out)] == [r.outcome() for r in results]
    # Resuming with the same problems computes nothing; another robot is refused.
    assert bq.plan_to_file(ps, out, seed=SEED, workers=1)["computed"] == 0
    other = [p.replace(robot=bq.Footprint.rectangle(0.5, 0.3)) for p in ps]
    with pytest.raises(ValueError):
        bq.plan_to_file(other, out, seed=SEED, workers=1)


def test_a_failed_footprint_result_has_an_empty_path_of_poses(worlds, pool, tmp_path):
    from brimquell.batch.driver import _failed

    w = worlds[2]
    inside = tuple(w.obstacles[0].points.mean(axis=0)) + (0.0,)
    ps = [Problem(w, inside, (9.0, 1.0, 0.0), robot=RECT, n_states=50)]
    ps += [Problem(w, inside[:2], (9.0, 1.0), n_states=50)]  # a point's stays (0, 2)
    for executor in (SerialExecutor(), pool):
        got = list(bq.plan_many(ps, executor, seed=SEED, ordered=True))
        assert [r.status for r in got] == ["error", "error"]
        assert [r.states.shape for r in got] == [(0, 3), (0, 2)]
    bq.plan_to_file(ps, tmp_path / "failed.npz", seed=SEED, workers=1)
    back = bq.load_results(tmp_path / "failed.npz")
    assert [r.states.shape for r in back] == [(0, 3), (0, 2)]
    assert _failed(0, ps[0], "could not run").states.shape == (0, 3)
    assert bq.batch.Result(0, robot=robot_text(RECT)).states.shape == (0, 3)


def test_points_and_footprints_on_one_world_share_separate_roadmaps(worlds, pool):
    # The run builds each shared roadmap once and sends it to the workers: a point's
    # and a footprint's on the same world are different roadmaps.
    w = worlds[2]
    points = bq.random_problems(w, 3, seed=6, n_states=200, k=6)
    rects = bq.random_problems(w, 3, seed=6, robot=RECT, n_states=200, k=6)
    mixed = [p for pair in zip(points, rects) for p in pair]
    want = [r.outcome() for r in bq.plan_many(mixed, seed=SEED, workers=1, ordered=True)]
    got = list(bq.plan_many(mixed, pool, seed=SEED, ordered=True, chunksize=1))
    assert [r.outcome() for r in got] == want
    assert all(r.status == "ok" or r.error_kind == "problem" for r in got)
    assert {r.states.shape[1] for r in got[1::2] if r.success} <= {3}
    assert any(r.success for r in got[1::2])


# --- motion models ----------------------------------------------------------------------

MODELS = [bq.DiffDrive(), bq.DiffDrive(reverse=True), bq.Dubins(0.5), bq.ReedsShepp(0.5)]
ROBOTS = [None, bq.Disc(0.2), RECT]


def _ids(value):
    return repr(value)


@pytest.mark.parametrize("motion", MODELS, ids=_ids)
@pytest.mark.parametrize("robot", ROBOTS, ids=_ids)
def test_a_problem_with_a_motion_model_is_a_value_between_poses(worlds, robot, motion):
    w = worlds[2]
    p = Problem(w, (1, 1, 0.5), (9, 1, -2), robot=robot, motion=motion, n_states=50)
    assert p.motion == motion and p.start == (1.0, 1.0, 0.5) and p.goal == (9.0, 1.0, -2.0)
    assert p.params()["motion"] == motion.to_record() and f"motion={motion!r}" in repr(p)
    same = [
        Problem(w, p.start, p.goal, **p.params()),  # the records, as problem files hold them
        pickle_round_trip(p),
        Problem(pickle_round_trip(w), p.start, p.goal, **p.params()),  # an equal world
        p.replace(),
    ]
    for q in same:
        assert q == p and hash(q) == hash(p)
        assert q.motion == motion and q.params() == p.params() and q.robot == p.robot
    assert p.replace(k=3).motion == motion and p.replace(k=3) != p
    others = [p.replace(motion=m) for m in MODELS if m != motion]
    others += [p.replace(motion=bq.Dubins(0.7)), p.replace(goal=(9, 1, -2.5))]
    assert len({p, *others}) == 1 + len(others) and all(q != p for q in others)
    # Poses for every robot: (x, y) is refused, naming the model.
    what = f"for a robot moving by {motion!r}"
    with pytest.raises(
        ValueError, match=r"start must be a pose \(x, y, theta\) " + re_escape(what)
    ):
        Problem(w, (1, 1), (9, 1, 0), robot=robot, motion=motion)
    with pytest.raises(ValueError, match="goal must be a pose"):
        Problem(w, (1, 1, 0), (9, 1, 0, 1), robot=robot, motion=motion)


def re_escape(text):
    import re

    return re.escape(text)


@pytest.mark.parametrize(
    "motion", [None, bq.Holonomic(), {"kind": "holonomic"}], ids=["None", "Holonomic", "record"]
)
def test_a_holonomic_problem_is_the_problem_it_always_was(worlds, motion):
    w = worlds[2]
    p = Problem(w, (1, 1), (9, 1), motion=motion, k=4)
    plain = Problem(w, (1, 1), (9, 1), k=4)
    assert p.motion is None and "motion" not in p.params() and "motion" not in repr(p)
    assert p == plain and hash(p) == hash(plain) and p.params() == plain.params()
    # Problems pickled before motion models (or robots) existed load as holonomic.
    for kept in (-1, -2):
        old = Problem.__new__(Problem)
        old.__setstate__(plain.__getstate__()[:kept])
        assert old == plain and old.motion is None and old.robot is None


@pytest.mark.parametrize(
    "motion, error",
    [
        ("dubins", "TypeError: motion must be"),
        ({"kind": "car"}, "ValueError: not a motion model record"),
        ({"kind": "dubins", "turning_radius": -1.0}, "ValueError: turning_radius must be"),
        ({"kind": "diff-drive"}, "ValueError: not a motion model record"),
    ],
)
def test_a_problem_refuses_what_is_not_a_motion_model(worlds, motion, error):
    with pytest.raises((TypeError, ValueError)) as e:
        Problem(worlds[2], (1, 1, 0), (9, 1, 0), motion=motion)
    assert f"{e.type.__name__}: {e.value}".startswith(error)


def _mixed_problems(worlds):
    """Problems of every robot, holonomic and with every model, on two worlds."""
    out = []
    for w in (worlds[2], worlds[0]):
        for robot in ROBOTS:
            for motion in [None, *MODELS]:
                out += bq.random_problems(
                    w, 2, seed=7, robot=robot, motion=motion, n_states=40, k=4
                )
    return out


def test_problem_files_carry_motion_models(tmp_path, worlds):
    problems = _mixed_problems(worlds)
    path = tmp_path / "m.jsonl"
    assert bq.write_problems(path, problems) == len(problems)
    back = list(bq.read_problems(path))
    assert back == problems
    assert [(q.start, q.goal, q.params()) for q in back] == [
        (p.start, p.goal, p.params()) for p in problems
    ]
    assert [q.motion for q in back] == [p.motion for p in problems]
    records = [json.loads(line) for line in path.read_text().splitlines()]
    records = [r for r in records if r.get("type") != "world"]
    # Holonomic problems are written as they always were: no motion in their records.
    assert ["motion" in r for r in records] == [p.motion is not None for p in problems]
    assert len({id(q.world) for q in back}) == 2


# Digests of random problems drawn before motion models existed: the same seed still
# draws the same holonomic problems, bit for bit.
DRAWN_BEFORE = {None: "bd1a1347883cac07", "disc": "bd1a1347883cac07", "rect": "b66f04f5ebc28b04"}


def _drawn_digest(ps) -> str:
    import hashlib

    return hashlib.sha256(np.array([p.start + p.goal for p in ps]).tobytes()).hexdigest()[:16]


@pytest.mark.parametrize("robot", ROBOTS, ids=_ids)
def test_random_problems_with_a_motion_model_draw_free_poses(robot):
    shapely = pytest.importorskip("shapely")
    from shapely import affinity

    w = bq.random_world(6, 1.5, seed=1)
    # Holonomic problems are the ones drawn before models existed.
    pinned = {None: None, bq.Disc(0.2): "disc", RECT: "rect"}[robot]
    before = {None: None, "disc": bq.Disc(0.1), "rect": bq.Footprint.rectangle(0.4, 0.2)}[pinned]
    drawn = bq.random_problems(
        w, 3, seed=3, n_states=150, k=6, robot=before, shortcut=before is not None
    )
    assert _drawn_digest(drawn) == DRAWN_BEFORE[pinned]
    for motion in (None, bq.Holonomic()):
        again = bq.random_problems(
            w,
            3,
            seed=3,
            n_states=150,
            k=6,
            robot=before,
            shortcut=before is not None,
            motion=motion,
        )
        assert again == drawn

    car = bq.ReedsShepp(0.5)
    ps = bq.random_problems(w, 20, seed=4, robot=robot, motion=car, min_distance=2.0, k=5)
    ends = np.array([p.start for p in ps] + [p.goal for p in ps])
    assert ends.shape == (40, 3) and all(p.motion == car and p.k == 5 for p in ps)
    assert np.all((ends[:, 2] >= -np.pi) & (ends[:, 2] < np.pi))
    assert len(np.unique(ends[:, 2])) == 40  # drawn, not one fixed heading
    assert all(np.hypot(*np.subtract(p.goal[:2], p.start[:2])) >= 2.0 for p in ps)
    # Free for the robot at its pose, by shapely: any touch of an obstacle is a
    # collision, and the body lies inside the bounds.
    obstacles = shapely.union_all([shapely.Polygon(o.points) for o in w.obstacles])
    inside = shapely.box(*w.bounds)
    radius = robot.radius if isinstance(robot, bq.Disc) else 0.0
    for x, y, theta in ends:
        centre = shapely.Point(x, y)
        if isinstance(robot, bq.Footprint):
            body = shapely.Polygon(np.asarray(robot.vertices))
            body = affinity.translate(affinity.rotate(body, theta, (0, 0), use_radians=True), x, y)
            assert inside.contains(body) and not body.intersects(obstacles)
        else:
            assert inside.contains(centre) and centre.distance(inside.exterior) > radius
            assert obstacles.distance(centre) > radius
    # The same seed draws the same poses for every model, and a footprint's are its
    # holonomic ones.
    for other in (bq.DiffDrive(), bq.Dubins(2.0)):
        same = bq.random_problems(w, 20, seed=4, robot=robot, motion=other, min_distance=2.0, k=5)
        assert [(p.start, p.goal) for p in same] == [(p.start, p.goal) for p in ps]
    if isinstance(robot, bq.Footprint):
        plain = bq.random_problems(w, 20, seed=4, robot=robot, min_distance=2.0, k=5)
        assert [(p.start, p.goal) for p in plain] == [(p.start, p.goal) for p in ps]


# A roadmap's size tells which model it was built for: the stand-in build below adds
# this many states for each model, and the stand-in plan checks the roadmap it is given.
_EXTRA = {None: 0, **{m: i + 1 for i, m in enumerate(MODELS)}}


class _Found:
    """What the stand-in plan returns: the two ends as a path."""

    def __init__(self, states):
        self.states = np.array(states, dtype=float)
        self.length = self.cost = float(len(self.states))


def test_plan_many_gives_each_problem_its_motion_model_and_its_roadmap(worlds, monkeypatch):
    from brimquell.batch import worker
    from brimquell.batch.executors import _WorldFiles

    real_build, builds, plans = worker.build_roadmap, [], []

    def build(world, n_states, k, seed, *, batch_size=256, robot=None, motion=None):
        builds.append((world_key(world), robot, motion))
        body = {} if robot is None else {"robot": robot}
        return real_build(world, n_states + _EXTRA[motion], k, seed, batch_size=batch_size, **body)

    def plan(world, start, goal, roadmap, *, connect, weight, robot=None, motion=None):
        plans.append(motion)
        assert (
            len(start) == len(goal) == (2 if motion is None and robot in (None, ROBOTS[1]) else 3)
        )
        if roadmap.n_states != 40 + _EXTRA[motion]:
            raise AssertionError(f"a roadmap of {roadmap.n_states} states for {motion!r}")
        return _Found([start, goal])

    monkeypatch.setattr(worker, "build_roadmap", build)
    monkeypatch.setattr(worker, "plan", plan)
    monkeypatch.setattr(worker, "_cache", worker._RoadmapCache(64))
    problems = _mixed_problems(worlds)
    results = list(bq.plan_many(problems, SerialExecutor(), seed=SEED, ordered=True))
    assert [r.error for r in results] == [""] * len(problems)
    assert plans == [p.motion for p in problems]
    assert [r.motion for r in results] == [motion_text(p.motion) for p in problems]
    assert [r.roadmap_states for r in results] == [40 + _EXTRA[p.motion] for p in problems]
    # One shared roadmap per world, robot and model.
    kinds = [(world_key(p.world), p.robot, p.motion) for p in problems]
    assert sorted(builds, key=repr) == sorted(set(kinds), key=repr)
    assert [r.states.tolist() for r in results] == [[list(p.start), list(p.goal)] for p in problems]

    # The same through the path of a process pool or a cluster: the run builds the
    # shared roadmaps and sends them ahead of the problems, which a worker (here, this
    # process, from the pickled tasks) loads and plans with.
    builds.clear()
    plans.clear()
    sent = _WorldFiles()
    sent.share(SEED)
    try:
        chunk = list(enumerate(problems))
        task = pickle_round_trip(sent.items(chunk))
        got = worker._run_chunk_sent_ahead(SEED, True, *task)
    finally:
        sent.release()
    assert sorted(builds, key=repr) == sorted(set(kinds), key=repr)
    assert plans == [p.motion for p in problems]
    assert [r.outcome() for r in got] == [r.outcome() for r in results]


@pytest.mark.parametrize("motion", MODELS, ids=_ids)
def test_a_result_keeps_its_motion_model(worlds, motion):
    from brimquell.batch.driver import _failed
    from brimquell.batch.model import ResultTable

    Result = bq.batch.Result
    text = motion_text(motion)
    assert text == json.dumps(motion.to_record(), separators=(",", ":"))
    r = Result(0, "no_path", "cut off", (1.0, 1.0, 0.0), (2.0, 2.0, 1.0), motion=text)
    assert r.states.shape == (0, 3) and r.motion_of() == motion and r.robot_of() == bq.Point()
    assert Result(0).motion_of() == bq.Holonomic() and Result(0).states.shape == (0, 2)
    ok = Result(1, "ok", states=np.arange(9.0).reshape(3, 3), motion=text)
    back = pickle_round_trip(ResultTable([r, ok]))
    assert [b.outcome() for b in back] == [r.outcome(), ok.outcome()]
    assert back[0].motion == text and back[0].states.shape == (0, 3)
    assert Result(0, motion=text).outcome() != Result(0).outcome()
    # A problem that could not run keeps its model and the width of poses.
    failed = _failed(3, Problem(worlds[2], (1, 1, 0), (9, 1, 0), motion=motion), "could not run")
    assert failed.motion == text and failed.states.shape == (0, 3)


def test_sweep_compares_motion_models_between_the_same_positions(worlds, tmp_path):
    grid = {"n_states": [60], "motion": [None, bq.DiffDrive()]}
    report = bq.sweep(worlds[:1], 6, grid, seed=2, workers=1)
    assert [row["motion"] for row in report.rows] == [bq.Holonomic(), bq.DiffDrive()]
    plain, driven = report.results[:6], report.results[6:]
    assert {r.motion_of() for r in plain} == {bq.Holonomic()}
    assert {r.motion_of() for r in driven} == {bq.DiffDrive()}
    assert all(len(r.start) == len(r.goal) == 3 for r in driven)
    assert [(r.start, r.goal) for r in plain] == [(r.start[:2], r.goal[:2]) for r in driven]
    drawn = bq.random_problems(worlds[:1], 6, 2, motion=bq.DiffDrive())
    assert [(r.start, r.goal) for r in driven] == [(p.start, p.goal) for p in drawn]
    assert "DiffDrive(reverse=False)" in report.table()
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    report.plot(tmp_path / "m.png", x="motion")
    assert (tmp_path / "m.png").read_bytes()[:4] == b"\x89PNG"
    with pytest.raises(ValueError, match="grid: the values of 'motion' must be motion models"):
        bq.sweep(worlds[:1], 2, {"motion": ["dubins"]}, workers=1)


def _holonomic(p):
    """``p`` moving straight: a point's or a disc's between the same positions."""
    if isinstance(p.robot, bq.Footprint):
        return p.replace(motion=None)
    return p.replace(motion=None, start=p.start[:2], goal=p.goal[:2])


@needs_motion_planning
@pytest.mark.parametrize("motion", [bq.DiffDrive(), bq.ReedsShepp(0.5)], ids=_ids)
@pytest.mark.parametrize("robot", [None, RECT], ids=_ids)
def test_plan_many_plans_for_motion_models(worlds, pool, tmp_path, robot, motion):
    w = worlds[2]
    ps = bq.random_problems(w, 4, seed=5, robot=robot, motion=motion, n_states=300, k=8)
    ps += [p.replace(shortcut=True) for p in ps[:2]]
    # Each result is what the public API gives for its problem with the roadmap its
    # recorded seed rebuilds.
    serial = list(bq.plan_many(ps, seed=SEED, workers=1, ordered=True))
    body = {} if robot is None else {"robot": robot}
    for p, r in zip(ps, serial):
        assert r.motion_of() == motion and (r.start, r.goal) == (p.start, p.goal)
        roadmap = bq.build_roadmap(w, p.n_states, p.k, seed=r.roadmap_seed, motion=motion, **body)
        try:
            path = bq.plan(w, p.start, p.goal, roadmap, motion=motion, **body)
        except bq.NoPathError:
            assert r.status == "no_path"
            continue
        if p.shortcut:
            path = path.shortcut(w)
        assert path.motion == motion and r.success
        assert r.states.tobytes() == path.states.tobytes() and r.states.shape[1] == 3
        assert (r.length, r.cost) == (path.length, path.cost)
    assert any(r.success for r in serial)
    # Beside the same problems moving straight on a pool: separate shared roadmaps,
    # the same results as serially.
    mixed = [q for p in ps for q in (p, _holonomic(p))]
    want = [r.outcome() for r in bq.plan_many(mixed, seed=SEED, workers=1, ordered=True)]
    assert [o[1:] for o in want[::2]] == [r.outcome()[1:] for r in serial]  # but the index
    got = list(bq.plan_many(mixed, pool, seed=SEED, ordered=True, chunksize=1))
    assert [r.outcome() for r in got] == want
    out = tmp_path / "m.npz"
    bq.plan_to_file(ps, out, seed=SEED, workers=1)
    assert [r.outcome() for r in bq.load_results(out)] == [r.outcome() for r in serial]
    assert bq.plan_to_file(ps, out, seed=SEED, workers=1)["computed"] == 0
