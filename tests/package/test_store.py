"""Results streamed to Parquet or .npz parts; stopped runs resume without recomputing or
duplicating anything; the command line's batch, problems and bench."""

import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from common import needs_motion_planning

import brimquell as bq
from brimquell.storage import ResultStore

SEED = 5
FORMATS = ["results.npz", pytest.param("results.parquet", id="parquet")]


@pytest.fixture(scope="module")
def problems():
    worlds = [bq.random_world(6, 1.5, seed=1), bq.random_world(4, 2.0, seed=2)]
    ps = bq.random_problems(worlds, 24, seed=3, n_states=150, k=6)
    ps[5] = ps[5].replace(start=(-1.0, 0.0))  # out of bounds: stored as an error
    return ps


@pytest.fixture(scope="module")
def reference(problems):
    return [r.outcome() for r in bq.plan_many(problems, seed=SEED, workers=1, ordered=True)]


def _stopping_after(problems, n):
    for i, p in enumerate(problems):
        if i == n:
            raise KeyboardInterrupt
        yield p


@pytest.mark.parametrize("name", FORMATS)
def test_interrupted_run_resumes_without_recomputing_or_duplicating(
    tmp_path, problems, reference, name
):
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    out = tmp_path / name
    with pytest.raises(KeyboardInterrupt):
        bq.plan_to_file(
            _stopping_after(problems, 14), out, seed=SEED, workers=1, chunksize=2, flush_every=3
        )
    first = ResultStore(out).stored_keys()
    assert 0 < len(first) <= 14 and set(first) <= set(range(14))
    # a resumed run adopts the stored seed and computes only what is missing
    counts = bq.plan_to_file(problems, out, workers=2, flush_every=5)
    assert counts["seed"] == SEED and counts["stored"] == len(first)
    assert counts["computed"] == len(problems) - len(first)
    errors = 0 if 5 in first else 1
    assert (counts["ok"], counts["error"]) == (counts["computed"] - errors, errors)
    # nothing left to do, nothing duplicated, the same results as one uninterrupted run
    assert bq.plan_to_file(problems, out, workers=1)["computed"] == 0
    stored = bq.load_results(out)
    assert [r.index for r in stored] == list(range(len(problems)))
    assert [r.outcome() for r in stored] == reference
    assert stored[5].status == "error" and "outside" in stored[5].error
    assert not [n for n in os.listdir(out) if n.startswith(".tmp-")]


def test_parquet_folder_is_one_table(tmp_path, problems):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "r.parquet"
    bq.plan_to_file(problems, out, seed=SEED, workers=1, flush_every=10)
    assert len(ResultStore(out).parts()) == 3
    table = pq.read_table(out)  # the run's own file is not part of the data
    assert table.num_rows == len(problems)
    row = next(row for row in table.to_pylist() if row["index"] == 0)
    r = bq.load_results(out)[0]
    assert np.array(row["path"]).tobytes() == r.states.tobytes()
    assert (row["length"], tuple(row["start"]), row["roadmap_seed"]) == (
        r.length,
        r.start,
        r.roadmap_seed,
    )


def test_resume_refuses_other_seeds_and_problems(tmp_path, problems):
    out = tmp_path / "r.npz"
    bq.plan_to_file(problems[:6], out, seed=SEED, workers=1)
    with pytest.raises(ValueError, match="seed=5"):
        bq.plan_to_file(problems, out, seed=SEED + 1, workers=1)
    with pytest.raises(ValueError, match="stored result 0 is of another problem"):
        bq.plan_to_file(problems[1:], out, workers=1)
    assert len(bq.load_results(out)) == 6  # nothing was added by the refused runs
    (tmp_path / "file").write_text("x")
    with pytest.raises(ValueError, match="not a result folder"):
        bq.plan_to_file(problems, tmp_path / "file", workers=1)


def test_package_works_without_dask_and_pyarrow(tmp_path):
    code = """
import sys
sys.modules["distributed"] = sys.modules["dask"] = sys.modules["pyarrow"] = None
import brimquell as bq
w = bq.random_world(3, 1.0, seed=1)
ps = bq.random_problems(w, 4, seed=1, n_states=50)
print(bq.plan_to_file(ps, sys.argv[1] + "/r.npz", seed=1, workers=1)["ok"])
for call in (lambda: bq.plan_to_file(ps, sys.argv[1] + "/r.parquet"),
             lambda: bq.plan_many(ps, scheduler="tcp://127.0.0.1:1")):
    try:
        call()
    except ImportError as e:
        print(e)
"""
    out = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "4"
    assert "brimquell[parquet]" in lines[1] and "brimquell[dask]" in lines[2]


# --- command line ------------------------------------------------------------------------


def _cli(*args, cwd, **kw):
    return subprocess.run(
        [sys.executable, "-m", "brimquell", *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
        **kw,
    )


def test_cli_batch_writes_and_resumes(tmp_path):
    pytest.importorskip("pyarrow")
    made = _cli(
        "problems",
        "-o",
        "p.jsonl",
        "-n",
        "30",
        "--worlds",
        "2",
        "--states",
        "150",
        "--seed",
        "4",
        cwd=tmp_path,
    )
    assert made.returncode == 0, made.stderr
    run = _cli(
        "batch",
        "p.jsonl",
        "--out",
        "r.parquet",
        "--workers",
        "2",
        "--seed",
        "9",
        "--progress",
        "on",
        cwd=tmp_path,
    )
    assert run.returncode == 0, run.stderr
    assert "30 computed on 2 worker" in run.stdout and "planning" in run.stderr
    again = _cli("batch", "p.jsonl", "--out", "r.parquet", "--workers", "1", cwd=tmp_path)
    assert "seed:     9" in again.stdout and "0 computed" in again.stdout
    assert "(30 already stored)" in again.stdout
    want = bq.plan_many(bq.read_problems(tmp_path / "p.jsonl"), seed=9, workers=1, ordered=True)
    assert [r.outcome() for r in bq.load_results(tmp_path / "r.parquet")] == [
        r.outcome() for r in want
    ]
    bad = _cli("batch", "missing.jsonl", "--out", "x.npz", cwd=tmp_path)
    assert bad.returncode == 1 and "missing.jsonl" in bad.stderr


@pytest.mark.parametrize(
    "body, robot",
    [
        (["--footprint", "0.3", "0.1"], bq.Footprint.rectangle(0.3, 0.1)),
        (["--radius", "0.1"], bq.Disc(0.1)),
    ],
)
def test_cli_problems_for_a_robot(tmp_path, body, robot):
    made = _cli(
        "problems",
        "-o",
        "p.jsonl",
        "-n",
        "6",
        "--worlds",
        "1",
        "--states",
        "150",
        *body,
        cwd=tmp_path,
    )
    assert made.returncode == 0, made.stderr
    problems = list(bq.read_problems(tmp_path / "p.jsonl"))
    assert [p.robot for p in problems] == [robot] * 6
    assert all(robot.dim == len(p.start) == len(p.goal) for p in problems)
    assert bq.World.is_free(problems[0].world, [p.start for p in problems], robot=robot).all()
    run = _cli("batch", "p.jsonl", "--out", "r.npz", "--workers", "2", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    want = bq.plan_many(problems, seed=1, workers=1, ordered=True)
    got = bq.load_results(tmp_path / "r.npz")
    assert [r.outcome() for r in got] == [r.outcome() for r in want]
    assert any(r.success for r in got)


def test_cli_batch_stopped_by_ctrl_c_resumes(tmp_path):
    # A real stop: SIGINT to the running command once it has stored a part.
    bq.write_problems(
        tmp_path / "p.jsonl",
        bq.random_problems(
            bq.random_world(8, 1.5, seed=1), 400, seed=2, n_states=1500, k=10, shortcut=True
        ),
    )
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "brimquell",
            "batch",
            "p.jsonl",
            "--out",
            "r.npz",
            "--workers",
            "1",
            "--no-share",
            "--seed",
            "3",
            "--flush-every",
            "10",
        ],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    deadline = time.monotonic() + 120
    while not (tmp_path / "r.npz" / "part-000000.npz").exists():
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130 and b"run the same command again to resume" in err
    stored = len(ResultStore(tmp_path / "r.npz").stored_keys())
    assert 0 < stored < 400
    resumed = _cli(
        "batch", "p.jsonl", "--out", "r.npz", "--workers", "2", "--no-share", cwd=tmp_path
    )
    assert resumed.returncode == 0, resumed.stderr
    assert "%d computed" % (400 - stored) in resumed.stdout
    got = bq.load_results(tmp_path / "r.npz")
    assert [r.index for r in got] == list(range(400))


def test_cli_bench_prints_table_and_draws(tmp_path):
    pytest.importorskip("matplotlib")
    run = _cli(
        "bench",
        "--problems",
        "8",
        "--states",
        "60,200",
        "--k",
        "5",
        "--worlds",
        "2",
        "--shortcut",
        "off",
        "--workers",
        "1",
        "-o",
        "s.png",
        cwd=tmp_path,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.count("%") == 2 and "build ms" in run.stdout
    assert (tmp_path / "s.png").read_bytes()[:4] == b"\x89PNG"


# --- one writer per folder --------------------------------------------------------------


@pytest.mark.parametrize("name", FORMATS)
def test_a_second_run_on_the_same_folder_is_refused(tmp_path, problems, reference, name):
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    out = tmp_path / name
    refused = []

    def meanwhile():  # a second run starts while the first one streams its problems
        for i, p in enumerate(problems):
            if i == 7:
                with pytest.raises(OSError, match="another run is writing") as e:
                    bq.plan_to_file(problems, out, seed=SEED, workers=1)
                refused.append(e.value)
            yield p

    counts = bq.plan_to_file(meanwhile(), out, seed=SEED, workers=1, flush_every=3)
    assert len(refused) == 1 and str(out) in str(refused[0])
    assert counts["computed"] == len(problems)
    assert _stored_indices(out) == list(range(len(problems)))  # each once
    assert [r.outcome() for r in bq.load_results(out)] == reference


def test_the_lock_is_released_when_its_holder_is_killed(tmp_path, problems):
    out = tmp_path / "r.npz"
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import sys, time\n"
            "import brimquell as bq\n"
            "def stuck():\n"
            "    print('ready', flush=True)\n"
            "    time.sleep(120)\n"
            "    yield\n"
            "bq.plan_to_file(stuck(), sys.argv[1], seed=1, workers=1)\n",
            str(out),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline().strip() == "ready"
        with pytest.raises(OSError, match="another run is writing"):
            bq.plan_to_file(problems, out, seed=SEED, workers=1)
        holder.kill()
        holder.wait(timeout=30)
        assert bq.plan_to_file(problems[:3], out, seed=1, workers=1)["computed"] == 3
    finally:
        holder.kill()
        holder.communicate(timeout=30)


def _stored_indices(out):
    """Every stored row's index, in order, duplicates included."""
    store = ResultStore(out)
    return sorted(i for part in store.parts() for i in store._read(part, ["index"])["index"])


# --- what a resumed run computes again --------------------------------------------------


@pytest.mark.parametrize("name", FORMATS)
def test_resume_retries_the_runs_errors_but_not_the_problems(tmp_path, problems, reference, name):
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    out = tmp_path / name
    closed = bq.SerialExecutor()
    closed.shutdown()
    first = bq.plan_to_file(problems[:10], out, closed, seed=SEED, flush_every=4)
    assert first["error"] == 10
    stored = bq.load_results(out)
    assert {(r.error_kind, r.error.split(":")[0]) for r in stored} == {("run", "could not run")}
    # the executor's errors are computed again and replace the stored ones; the
    # problem's own error (index 5, out of bounds) is stored once and kept
    counts = bq.plan_to_file(problems, out, workers=1, flush_every=7)
    assert (counts["stored"], counts["computed"]) == (0, len(problems))
    assert _stored_indices(out) == list(range(len(problems)))
    got = bq.load_results(out)
    assert [r.outcome() for r in got] == reference
    assert got[5].error_kind == "problem" and got[4].error_kind == ""
    assert bq.plan_to_file(problems, out, workers=1)["computed"] == 0


@pytest.mark.parametrize(
    "change",
    [
        {"n_states": 50},
        {"k": 3},
        {"batch_size": 7},
        {"connect": 2},
        {"weight": "cost"},
        {"shortcut": True},
    ],
)
def test_resume_refuses_other_parameters(tmp_path, problems, change):
    out = tmp_path / "r.npz"
    bq.plan_to_file(problems[:6], out, seed=SEED, workers=1)
    changed = list(problems)
    changed[2] = changed[2].replace(**change)
    with pytest.raises(ValueError, match="stored result 2 was computed with other parameters"):
        bq.plan_to_file(changed, out, workers=1)
    assert _stored_indices(out) == list(range(6))


def test_folders_without_error_kinds_and_parameter_keys_load_and_resume(tmp_path, problems):
    # A part as written before errors had a kind and parameters a digest.
    from brimquell.storage import columns as store_module

    out = tmp_path / "r.npz"
    first = list(bq.plan_many(problems[:8], seed=SEED, workers=1, ordered=True))
    ResultStore(out).begin(SEED, True)
    cols = store_module._columns(first)
    del cols["error_kind"], cols["params_key"]
    store_module._write_npz(str(out / "part-000000.npz"), cols)
    old = bq.load_results(out)
    assert [r.outcome() for r in old] == [r.outcome() for r in first]
    assert old[5].error_kind == "problem"  # an error of unknown kind is not retried
    counts = bq.plan_to_file(problems, out, workers=1)
    assert (counts["stored"], counts["computed"]) == (8, len(problems) - 8)


# --- damaged folders --------------------------------------------------------------------


def _truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


DAMAGE = {
    "truncated npz part": ("r.npz", lambda out: _truncate(out / "part-000000.npz"), "part-000000"),
    "truncated parquet part": (
        "r.parquet",
        lambda out: _truncate(out / "part-000000.parquet"),
        "part-000000",
    ),
    "meta not JSON": ("r.npz", lambda out: (out / "_brimquell.json").write_text("{"), "_brimquell"),
    "meta a list": ("r.npz", lambda out: (out / "_brimquell.json").write_text("[]"), "_brimquell"),
    "meta without seed": (
        "r.npz",
        lambda out: (out / "_brimquell.json").write_text(
            '{"format": "brimquell-results", "version": 1}'
        ),
        "_brimquell",
    ),
}


@pytest.mark.parametrize("case", list(DAMAGE))
def test_damaged_folders_are_refused_by_name(tmp_path, problems, case):
    name, damage, names = DAMAGE[case]
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    out = tmp_path / name
    bq.plan_to_file(problems[:4], out, seed=SEED, workers=1)
    damage(out)
    for call in (
        lambda: bq.load_results(out) if "meta" not in case else ResultStore(out).meta(),
        lambda: bq.plan_to_file(problems, out, workers=1),
    ):
        with pytest.raises(ValueError, match=names):
            call()
    bq.write_problems(tmp_path / "p.jsonl", problems[:4])
    run = _cli("batch", "p.jsonl", "--out", name, "--workers", "1", cwd=tmp_path)
    assert run.returncode == 1 and names in run.stderr
    assert len(run.stderr.strip().splitlines()) == 1 and "Traceback" not in run.stderr


# --- command line errors ----------------------------------------------------------------


def test_cli_batch_with_a_progress_bar_reports_a_line_that_is_no_record(tmp_path):
    (tmp_path / "p.jsonl").write_text(
        '{"world": "example", "start": [0.5, 0.5], "goal": [9.5, 9.5], "n_states": 30}\n[1, 2]\n'
    )
    run = _cli(
        "batch", "p.jsonl", "--out", "r.npz", "--workers", "1", "--progress", "on", cwd=tmp_path
    )
    assert run.returncode == 1 and "Traceback" not in run.stderr
    assert "p.jsonl, line 2: ValueError: expected a JSON object" in run.stderr.splitlines()[-1]


@pytest.mark.parametrize(
    "command",
    [
        ["plan", "--states", "100"],
        ["bench", "--problems", "2", "--states", "30", "--k", "4", "--worlds", "1"],
    ],
)
@pytest.mark.parametrize("where", ["missing/x.png", "folder"])
def test_cli_checks_the_output_before_the_work(tmp_path, command, where):
    (tmp_path / "folder").mkdir()
    run = _cli(
        *command, "--workers" if command[0] == "bench" else "--seed", "1", "-o", where, cwd=tmp_path
    )
    assert run.returncode == 1 and run.stdout == ""  # nothing was computed
    assert len(run.stderr.strip().splitlines()) == 1 and where in run.stderr


def test_cli_bench_reports_optimality_when_asked(tmp_path):
    pytest.importorskip("matplotlib")
    args = ["bench", "--problems", "4", "--states", "60", "--k", "5", "--worlds", "1"]
    run = _cli(*args, "--shortcut", "off", "--workers", "1", "--optimality", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    head, _, row = run.stdout.splitlines()[1:4]
    assert head.split()[-4:] == ["opt", "med", "opt", "p90"]
    assert 1.0 <= float(row.split()[-2]) <= float(row.split()[-1])


@pytest.mark.parametrize("name", FORMATS)
def test_poses_and_robots_are_stored_exactly_beside_points(tmp_path, name):
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    from brimquell.batch import Result
    from brimquell.batch.model import robot_text

    rect = bq.Footprint.rectangle(0.6, 0.3)
    text = robot_text(rect)
    rows = [
        Result(
            0,
            "ok",
            "",
            (0.5, 1.0, -3.0),
            (2.0, 2.0, 3.1),
            np.array([[0.5, 1.0, -3.0], [2.0, 2.0, 3.1]]),
            robot=text,
        ),
        Result(1, "ok", "", (0.5, 1.0), (2.0, 2.0), np.array([[0.5, 1.0], [1.0, 1.5], [2.0, 2.0]])),
        Result(2, "no_path", "cut off", (0.1, 0.2, 0.3), (0.4, 0.5, 0.6), None, robot=text),
        Result(
            3,
            "ok",
            "",
            (1.0, 1.0),
            (2.0, 1.0),
            np.array([[1.0, 1.0], [2.0, 1.0]]),
            robot='{"kind":"disc","radius":0.25}',
        ),
    ]
    store = ResultStore(tmp_path / name)
    store.begin(SEED, True)
    store.append(rows)
    back = bq.load_results(tmp_path / name)
    assert [r.outcome() for r in back] == [r.outcome() for r in rows]
    assert back[0].robot_of() == rect and back[0].states.shape == (2, 3)
    assert back[2].states.shape == (0, 3) and back[2].goal == (0.4, 0.5, 0.6)
    assert back[3].robot_of() == bq.Disc(0.25) and back[1].robot_of() == bq.Point()


# --- resuming with another robot ---------------------------------------------------------

# A result folder resumed with another robot: refused, naming the robot the folder
# holds and the one asked for.

RECT = bq.Footprint.rectangle(0.4, 0.2)


@pytest.fixture(scope="module")
def world():
    return bq.random_world(4, 1.0, seed=2)


def _problems(world, robot, n=6):
    ps = bq.random_problems(world, n, seed=3, n_states=80, k=6, robot=bq.Disc(0.05))
    if isinstance(robot, bq.Footprint):
        return [p.replace(robot=robot, start=p.start + (0.0,), goal=p.goal + (1.0,)) for p in ps]
    return [p.replace(robot=robot) for p in ps]


@pytest.mark.parametrize("name", ["r.npz", pytest.param("r.parquet", id="parquet")])
@pytest.mark.parametrize(
    "stored, asked",
    [
        (bq.Disc(0.05), bq.Disc(0.07)),
        (bq.Disc(0.05), None),
        (None, bq.Disc(0.05)),
        (bq.Disc(0.05), RECT),
        (RECT, bq.Footprint.rectangle(0.3, 0.2)),
    ],
    ids=["radius", "to a point", "from a point", "to a footprint", "footprint"],
)
def test_resuming_with_another_robot_names_both_robots(tmp_path, world, name, stored, asked):
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    out = tmp_path / name
    first = _problems(world, stored)
    bq.plan_to_file(first[:4], out, seed=SEED, workers=1)
    with pytest.raises(ValueError) as e:
        bq.plan_to_file(_problems(world, asked), out, workers=1)
    message = str(e.value)
    held, want = repr(stored or bq.Point()), repr(asked or bq.Point())
    assert re.search(
        r"stored result 0 .*robot %s.*%s" % (re.escape(held), re.escape(want)), message
    ), message
    assert sorted(ResultStore(out).stored_keys()) == [0, 1, 2, 3]  # nothing was added
    # the same robot resumes
    assert bq.plan_to_file(first, out, workers=1)["computed"] == 2


# --- motion models -----------------------------------------------------------------------

MODELS = [bq.DiffDrive(), bq.DiffDrive(reverse=True), bq.Dubins(0.5), bq.ReedsShepp(0.5)]

# The keys of holonomic problems as they were before motion models existed: a folder
# written then resumes now. Three problems each for a point, a disc and a rectangle
# (random_problems(random_world(6, 1.5, seed=1), 3, seed=3, n_states=150, k=6, ...)).
KEYS_BEFORE = {
    "point": (
        [2288311357503204869, 8617269050446049684, 2138689550814879774],
        4439186950664222558,
    ),
    "disc": (
        [2288311357503204869, 8617269050446049684, 2138689550814879774],
        1040682675143142562,
    ),
    "rect": (
        [3315133203163959020, 6304520154470044140, 4756083695868843228],
        4664710237670689784,
    ),
}
KEY_ROBOTS = {"point": None, "disc": bq.Disc(0.1), "rect": bq.Footprint.rectangle(0.4, 0.2)}


@pytest.mark.parametrize("robot", list(KEY_ROBOTS))
def test_problem_digests_are_unchanged_for_holonomic_problems_and_differ_by_model(robot):
    from brimquell.batch import world_key
    from brimquell.batch.worker import _shared_key
    from brimquell.storage.columns import _params_key, _problem_key

    w = bq.random_world(6, 1.5, seed=1)
    body = KEY_ROBOTS[robot]
    ps = bq.random_problems(w, 3, seed=3, n_states=150, k=6, robot=body, shortcut=body is not None)
    wkey = world_key(w)
    keys, params = KEYS_BEFORE[robot]
    for motion in (None, bq.Holonomic()):
        same = [p.replace(motion=motion) for p in ps]
        assert [_problem_key(wkey, p.start, p.goal) for p in same] == keys
        assert {_params_key(p.params()) for p in same} == {params}
    # A model changes the parameter digest (and a point's or a disc's problem key,
    # its ends being poses), and so does each of its values; the shared roadmap too.
    footprint = isinstance(body, bq.Footprint)
    ends = {} if footprint else {"start": ps[0].start + (0.0,), "goal": ps[0].goal + (1.0,)}
    digests, roadmaps = {_params_key(ps[0].params())}, {_shared_key(ps[0], wkey, SEED)}
    for motion in MODELS + [bq.Dubins(0.7), bq.ReedsShepp(0.7)]:
        p = ps[0].replace(motion=motion, **ends)
        assert (_problem_key(wkey, p.start, p.goal) == keys[0]) == footprint
        digests.add(_params_key(p.params()))
        roadmaps.add(_shared_key(p, wkey, SEED))
        assert _shared_key(p, wkey, SEED)[-1] == _shared_key(ps[0], wkey, SEED)[-1]  # seed
    assert len(digests) == len(roadmaps) == 7


def _rows_with_models():
    from brimquell.batch import Result
    from brimquell.batch.model import motion_text, robot_text

    rect = bq.Footprint.rectangle(0.6, 0.3)
    car, drive = motion_text(bq.ReedsShepp(0.5)), motion_text(bq.DiffDrive(reverse=True))
    poses = np.array([[0.5, 1.0, -3.0], [1.0, 1.5, 0.25], [2.0, 2.0, 3.1]])
    return [
        Result(0, "ok", "", (0.5, 1.0, -3.0), (2.0, 2.0, 3.1), poses, motion=car),
        Result(1, "ok", "", (0.5, 1.0), (2.0, 2.0), poses[:, :2]),
        Result(2, "no_path", "cut off", (0.1, 0.2, 0.3), (0.4, 0.5, 0.6), None, motion=drive),
        Result(
            3,
            "ok",
            "",
            (0.5, 1.0, -3.0),
            (2.0, 2.0, 3.1),
            poses,
            robot=robot_text(rect),
            motion=car,
        ),
        Result(
            4,
            "ok",
            "",
            (0.5, 1.0, -3.0),
            (2.0, 2.0, 3.1),
            poses[::2],
            robot='{"kind":"disc","radius":0.25}',
            motion=drive,
        ),
    ]


@pytest.mark.parametrize("name", FORMATS)
def test_poses_and_motion_models_are_stored_exactly_for_every_robot(tmp_path, name):
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    rows = _rows_with_models()
    store = ResultStore(tmp_path / name)
    store.begin(SEED, True)
    store.append(rows)
    back = bq.load_results(tmp_path / name)
    assert [r.outcome() for r in back] == [r.outcome() for r in rows]
    assert [r.motion_of() for r in back] == [
        bq.ReedsShepp(0.5),
        bq.Holonomic(),
        bq.DiffDrive(reverse=True),
        bq.ReedsShepp(0.5),
        bq.DiffDrive(reverse=True),
    ]
    assert [r.states.shape for r in back] == [(3, 3), (3, 2), (0, 3), (3, 3), (2, 3)]
    # The headings are in the theta columns for a point's and a disc's poses too.
    cols = store._read(store.parts()[0])
    theta = cols["path_theta"]
    assert np.isnan(theta[3:6]).all()  # the point's path of positions
    assert np.delete(theta, [3, 4, 5]).tolist() == [-3.0, 0.25, 3.1] * 2 + [-3.0, 3.1]
    assert cols["start_theta"].tolist()[2:] == [0.3, -3.0, -3.0]
    assert [str(t) for t in cols["motion"]] == [r.motion for r in rows]
    assert str(cols["motion"][1]) == ""


def _without_motion_column(store) -> None:
    """Rewrite a folder's parts as written before the motion column existed."""
    for part in store.parts():
        if part.endswith(".parquet"):
            import pyarrow.parquet as pq

            pq.write_table(pq.read_table(part).drop_columns(["motion"]), part)
        else:
            with np.load(part) as npz:
                cols = {k: npz[k] for k in npz.files if k != "motion"}
            with open(part, "wb") as f:
                np.savez(f, **cols)


@pytest.mark.parametrize("name", FORMATS)
def test_folders_without_motion_models_load_and_resume_as_holonomic(tmp_path, problems, name):
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    out = tmp_path / name
    bq.plan_to_file(problems[:8], out, seed=SEED, workers=1)
    stored = bq.load_results(out)
    store = ResultStore(out)
    _without_motion_column(store)
    assert "motion" not in store._read(store.parts()[0])
    old = bq.load_results(out)
    assert [r.outcome() for r in old] == [r.outcome() for r in stored]
    assert {r.motion_of() for r in old} == {bq.Holonomic()}
    # Resumed with the same problems: the rest is computed; with a model: refused.
    p = problems[0]
    driven = [p.replace(motion=bq.DiffDrive(), start=p.start + (0.0,), goal=p.goal + (0.0,))]
    with pytest.raises(ValueError, match=r"motion model Holonomic\(\).*DiffDrive\(reverse=False\)"):
        bq.plan_to_file(driven + problems[1:], out, workers=1)
    counts = bq.plan_to_file(problems, out, workers=1)
    assert (counts["stored"], counts["computed"]) == (8, len(problems) - 8)


def _posed(world, robot, motion, n=6):
    """Problems between poses on ``world`` for ``robot`` moving by ``motion``."""
    drawn = bq.random_problems(
        world, n, seed=3, n_states=80, k=6, robot=robot, motion=bq.DiffDrive()
    )
    return [p.replace(motion=motion) for p in drawn]


@pytest.mark.parametrize("name", ["r.npz", pytest.param("r.parquet", id="parquet")])
@pytest.mark.parametrize(
    "robot, stored, asked",
    [
        (None, bq.DiffDrive(), bq.DiffDrive(reverse=True)),
        (None, bq.Dubins(0.5), bq.Dubins(0.7)),
        (bq.Disc(0.05), bq.Dubins(0.5), bq.ReedsShepp(0.5)),
        (RECT, None, bq.DiffDrive()),
        (RECT, bq.ReedsShepp(0.5), None),
    ],
    ids=["reverse", "radius", "car", "to a model", "from a model"],
)
def test_resuming_with_another_motion_model_names_both(tmp_path, world, name, robot, stored, asked):
    # The folder's results were computed (or failed) for one model; whatever their
    # status, a run with another model is refused before it computes anything.
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    out = tmp_path / name
    first = _posed(world, robot, stored)
    bq.plan_to_file(first[:4], out, seed=SEED, workers=1)
    with pytest.raises(ValueError) as e:
        bq.plan_to_file(_posed(world, robot, asked), out, workers=1)
    message = str(e.value)
    held, want = repr(stored or bq.Holonomic()), repr(asked or bq.Holonomic())
    assert re.search(
        r"stored result 0 .*motion model %s.*%s" % (re.escape(held), re.escape(want)), message
    ), message
    assert sorted(ResultStore(out).stored_keys()) == [0, 1, 2, 3]  # nothing was added
    assert bq.plan_to_file(first, out, workers=1)["computed"] == 2  # the same model resumes


@pytest.mark.parametrize(
    "options, robot, motion",
    [
        (["--motion", "diff-drive", "--reverse"], None, bq.DiffDrive(reverse=True)),
        (
            ["--footprint", "0.3", "0.1", "--motion", "dubins", "--turning-radius", "0.5"],
            bq.Footprint.rectangle(0.3, 0.1),
            bq.Dubins(0.5),
        ),
        (["--radius", "0.1", "--motion", "holonomic"], bq.Disc(0.1), None),
    ],
    ids=["diff-drive", "car", "holonomic"],
)
def test_cli_problems_with_a_motion_model(tmp_path, options, robot, motion):
    made = _cli("problems", "-o", "p.jsonl", "-n", "6", "--worlds", "1", *options, cwd=tmp_path)
    assert made.returncode == 0, made.stderr
    problems = list(bq.read_problems(tmp_path / "p.jsonl"))
    assert [(p.robot, p.motion) for p in problems] == [(robot, motion)] * 6
    width = 2 if motion is None and not isinstance(robot, bq.Footprint) else 3
    ends = np.array([p.start for p in problems] + [p.goal for p in problems])
    assert ends.shape == (12, width)
    tested = ends if isinstance(robot, bq.Footprint) else ends[:, :2]
    assert bq.World.is_free(problems[0].world, tested, robot=robot).all()


@pytest.mark.parametrize(
    "args, message",
    [
        (["problems", "-o", "p.jsonl", "--motion", "dubins"], "--motion dubins needs --turning"),
        (["problems", "-o", "p.jsonl", "--turning-radius", "2"], "--turning-radius is given only"),
        (["problems", "-o", "p.jsonl", "--reverse"], "--reverse is given only with --motion"),
        (["bench", "--motion", "holonomic,car"], "must be a comma-separated list of holonomic"),
        (["bench", "--motion", "diff-drive,reeds-shepp"], "--motion reeds-shepp needs --turning"),
        (["bench", "--motion", "holonomic", "--reverse"], "--reverse is given only with"),
    ],
)
def test_cli_refuses_contradicting_motion_options_for_batches(tmp_path, args, message):
    run = _cli(*args, cwd=tmp_path)
    assert run.returncode == 2 and message in run.stderr, run.stderr
    assert run.stderr.startswith(("brimquell %s: " % args[0], "usage:"))
    assert os.listdir(tmp_path) == []  # nothing was written


@needs_motion_planning
def test_cli_batch_and_bench_plan_for_motion_models(tmp_path):
    made = _cli(
        "problems",
        "-o",
        "p.jsonl",
        "-n",
        "6",
        "--worlds",
        "1",
        "--states",
        "300",
        "--motion",
        "reeds-shepp",
        "--turning-radius",
        "0.5",
        cwd=tmp_path,
    )
    assert made.returncode == 0, made.stderr
    run = _cli("batch", "p.jsonl", "--out", "r.npz", "--workers", "2", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    problems = list(bq.read_problems(tmp_path / "p.jsonl"))
    want = bq.plan_many(problems, seed=1, workers=1, ordered=True)
    got = bq.load_results(tmp_path / "r.npz")
    assert [r.outcome() for r in got] == [r.outcome() for r in want]
    assert any(r.success for r in got) and {r.motion_of() for r in got} == {bq.ReedsShepp(0.5)}
    pytest.importorskip("matplotlib")
    args = ["bench", "--problems", "4", "--states", "200", "--k", "6", "--worlds", "1"]
    bench = _cli(
        *args,
        "--shortcut",
        "off",
        "--workers",
        "1",
        "--motion",
        "holonomic,diff-drive",
        cwd=tmp_path,
    )
    assert bench.returncode == 0, bench.stderr
    assert "Holonomic()" in bench.stdout and "DiffDrive(reverse=False)" in bench.stdout
