"""A Dask scheduler address that accepts connections but never answers: plan_many,
plan_to_file and ``brimquell batch --scheduler`` give up after ``timeout`` seconds with
an error naming the address, instead of waiting for ever.

Each run is a program of its own with a hard time limit, so that a run that hangs again
fails its test instead of stopping the suite."""

import math
import socket
import subprocess
import textwrap
import threading

import pytest
from common import run_isolated

import brimquell as bq

pytest.importorskip("distributed")

LIMIT = 90  # seconds: a run that has not ended by then hangs


@pytest.fixture
def silent_address():
    """``tcp://127.0.0.1:PORT`` of a server that accepts every connection and never
    sends a byte (the connections are held open until the test ends)."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    held, stop = [], threading.Event()

    def accept():
        server.settimeout(0.1)
        while not stop.is_set():
            try:
                conn, _ = server.accept()
            except (socket.timeout, OSError):
                continue
            held.append(conn)

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield "tcp://127.0.0.1:%d" % server.getsockname()[1]
    finally:
        stop.set()
        thread.join(5)
        for conn in held:
            conn.close()
        server.close()


def _run(code: str, *args: str):
    """``code`` run in a child interpreter with ``sys.argv[1:] == args``."""
    argv = "sys.argv[1:] = %r\n" % (list(args),)
    try:
        return run_isolated(argv + textwrap.dedent(code), timeout=LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still waiting for the silent scheduler after {LIMIT} s")


def test_plan_many_and_plan_to_file_time_out_naming_the_address(silent_address, tmp_path):
    out = _run(
        """
        import time
        import brimquell as bq

        w = bq.random_world(3, 1.0, seed=1)
        ps = bq.random_problems(w, 4, seed=1, n_states=50)
        address, out = sys.argv[1:]
        for run in (
            lambda: list(bq.plan_many(ps, seed=1, scheduler=address, timeout=1)),
            lambda: bq.plan_to_file(ps, out, seed=1, scheduler=address, timeout=1),
        ):
            t = time.monotonic()
            try:
                run()
            except TimeoutError as e:
                print("%.1f %s" % (time.monotonic() - t, e))
            else:
                print("no error")
        """,
        silent_address,
        str(tmp_path / "r.npz"),
    )
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 2, out.stdout
    for line in lines:
        seconds, message = line.split(" ", 1)
        assert float(seconds) < 20, line  # the 1 s asked for, not the default 30 s
        assert silent_address in message and "1 s" in message, line


def test_the_command_line_times_out_naming_the_address(silent_address, tmp_path):
    problems = tmp_path / "problems.jsonl"
    w = bq.random_world(3, 1.0, seed=1)
    bq.write_problems(problems, bq.random_problems(w, 4, seed=1, n_states=50))
    code = "from brimquell.cli.main import main\nsys.exit(main(sys.argv[1:]))"
    args = [str(problems), "--out", str(tmp_path / "r.npz"), "--progress", "off"]
    out = _run(code, "batch", *args, "--scheduler", silent_address, "--timeout", "1")
    assert out.returncode == 1, out.stdout + out.stderr
    said = [line for line in out.stderr.splitlines() if line.startswith("brimquell batch: ")]
    assert len(said) == 1 and silent_address in said[0], out.stderr


def test_the_default_timeout_is_a_finite_wait():
    import inspect

    from brimquell.batch.sweep import sweep

    for call in (bq.plan_many, sweep):
        assert inspect.signature(call).parameters["timeout"].default == 30


@pytest.mark.parametrize("bad", [0, -1.0, math.nan, math.inf, "soon", None])
def test_timeouts_are_positive_finite_numbers(bad):
    w = bq.random_world(3, 1.0, seed=1)
    ps = bq.random_problems(w, 2, seed=1, n_states=50)
    with pytest.raises(ValueError, match="timeout"):
        bq.plan_many(ps, scheduler="tcp://127.0.0.1:1", timeout=bad)
    with pytest.raises(ValueError, match="timeout"):
        bq.plan_many(ps, workers=1, timeout=bad)


def test_the_command_line_refuses_bad_timeouts(tmp_path):
    from brimquell.cli.main import main

    for bad in ("0", "-2", "nan", "inf", "soon"):
        with pytest.raises(SystemExit) as stop:
            main(["batch", "p.jsonl", "--out", str(tmp_path / "r.npz"), "--timeout", bad])
        assert stop.value.code == 2


def test_a_refused_address_is_named_too():
    # Nothing listens there: the connection is refused until the timeout.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    address = "tcp://127.0.0.1:%d" % probe.getsockname()[1]
    probe.close()
    w = bq.random_world(3, 1.0, seed=1)
    ps = bq.random_problems(w, 2, seed=1, n_states=50)
    with pytest.raises(OSError, match=address.replace(".", r"\.")):
        list(bq.plan_many(ps, scheduler=address, timeout=1))
