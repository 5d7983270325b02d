"""Results streamed to Parquet or .npz parts; stopped runs resume without recomputing or
duplicating anything; the command line's batch, problems and bench."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import brimquell as bq
from brimquell.store import ResultStore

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
