"""time_limit on plan (every planner), build_roadmap, Problem/plan_many and the CLI.

The limits here are met by searches that could never end on their own (a sealed goal,
millions of states), so a limit that is not kept shows up as a hang; those runs go to
a subprocess with a timeout. The bounds on the elapsed time are generous: they tell a
kept limit from an ignored one, not a fast machine from a slow one."""

from __future__ import annotations

import pickle
import subprocess
import sys

import numpy as np
import pytest
from common import run_isolated

import brimquell as bq
from brimquell.batch import Problem, plan_many

# The goal sits in a closed box: no planner ever reaches it.
SEALED = """
import time
import brimquell as bq
box = [[(6, 6), (9, 6), (9, 6.2), (6, 6.2)], [(6, 8.8), (9, 8.8), (9, 9), (6, 9)],
       [(6, 6.2), (6.2, 6.2), (6.2, 8.8), (6, 8.8)], [(8.8, 6.2), (9, 6.2), (9, 8.8), (8.8, 8.8)]]
world = bq.World(box, (0, 0, 10, 10))
"""

ROBOTS = {
    "point": ("None", "None", (1.0, 1.0), (7.5, 7.5)),
    "disc": ("bq.Disc(0.2)", "None", (1.0, 1.0), (7.5, 7.5)),
    "footprint": (
        "bq.Footprint([(-0.3, -0.15), (0.3, -0.15), (0.3, 0.15), (-0.3, 0.15)])",
        "None",
        (1.0, 1.0, 0.0),
        (7.5, 7.5, 0.0),
    ),
    "dubins": ("None", "bq.Dubins(0.3)", (1.0, 1.0, 0.0), (7.5, 7.5, 0.0)),
}


def _timed(call: str, limit: float) -> tuple[float, str]:
    """Runs ``call`` (a plan(...) on SEALED's world) in a subprocess; the seconds it took
    and the message of the NoPathError it raised."""
    result = run_isolated(
        SEALED
        + f"""
t0 = time.monotonic()
try:
    {call}
except bq.NoPathError as e:
    print(time.monotonic() - t0)
    print(e.side)
    print(e)
""",
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    seconds, side, message = result.stdout.split("\n", 2)
    assert side == "None"
    return float(seconds), message.strip()


@pytest.mark.parametrize("name", sorted(ROBOTS))
def test_rrt_connect_stops_at_the_time_limit(name):
    robot, motion, start, goal = ROBOTS[name]
    seconds, message = _timed(
        f"bq.plan(world, {start}, {goal}, planner='rrt_connect', seed=1, robot={robot}, "
        f"motion={motion}, max_states=2_000_000_000, time_limit=0.3)",
        0.3,
    )
    assert 0.3 <= seconds < 3.0
    assert message.startswith("no path found within the time limit of 0.3 s (rrt_connect: ")
    assert message.endswith(" states in the trees)")
    assert int(message.split("(rrt_connect: ")[1].split()[0]) >= 2


@pytest.mark.parametrize("name", ["point", "disc", "dubins"])
def test_prm_stops_at_the_time_limit_while_building(name):
    robot, motion, start, goal = ROBOTS[name]
    seconds, message = _timed(
        f"bq.plan(world, {start}, {goal}, seed=1, robot={robot}, motion={motion}, "
        "n_states=50_000_000, time_limit=0.3)",
        0.3,
    )
    assert 0.3 <= seconds < 3.0
    assert message.startswith("no path found within the time limit of 0.3 s (prm: ")
    built = int(message.split("(prm: ")[1].split()[0])
    assert 0 < built < 50_000_000
    assert message.endswith(" of 50000000 roadmap states built)")


@pytest.mark.parametrize("robot", [None, bq.Disc(0.2)])
def test_build_roadmap_raises_timeout_error(robot):
    world = bq.World.example()
    with pytest.raises(TimeoutError) as caught:
        bq.build_roadmap(world, 50_000_000, 10, seed=2, robot=robot, time_limit=0.05)
    message = str(caught.value)
    assert message.startswith("building the roadmap took longer than the time limit of 0.05 s (")
    assert message.endswith(" of 50000000 states built)")
    done = caught.value.done
    assert isinstance(done, int) and 0 <= done < 50_000_000
    assert message.split("(")[1].split()[0] == str(done)


def _grid_world(n: int) -> bq.World:
    """n x n small squares: many corners, so that the exact planners' graphs take long."""
    squares = []
    for i in range(n):
        for j in range(n):
            x, y = 1.0 + 2.0 * i, 1.0 + 2.0 * j
            squares.append([(x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1)])
    return bq.World(squares, (0, 0, 2.0 * n + 1, 2.0 * n + 1))


@pytest.mark.parametrize("robot", [None, bq.Disc(0.1)])
def test_exact_stops_at_the_time_limit(robot):
    world = _grid_world(70)
    kind = "visibility graph" if robot is None else "disc's shortest paths"
    with pytest.raises(
        bq.NoPathError, match=r"within the time limit of 0\.001 s \(exact: the " + kind
    ) as caught:
        bq.plan(world, (0.5, 0.5), (140.5, 140.5), planner="exact", robot=robot, time_limit=1e-3)
    assert caught.value.side is None
    # Nothing half-built is kept: without a limit the graph is built whole.
    path = bq.plan(_grid_world(4), (0.5, 0.5), (8.5, 8.5), planner="exact", robot=robot)
    assert len(path) >= 2


CASES = [
    dict(planner="prm", seed=5),
    dict(planner="prm", seed=5, robot=bq.Disc(0.2)),
    dict(planner="rrt_connect", seed=5),
    dict(planner="rrt_connect", seed=5, motion=bq.Dubins(0.4)),
    dict(planner="prm", seed=5, n_states=600, motion=bq.ReedsShepp(0.4)),
    dict(planner="exact"),
    dict(planner="exact", robot=bq.Disc(0.15)),
    dict(planner="prm", seed=5, clearance=0.1),
    dict(planner="rrt_connect", seed=5, clearance=0.1, motion=bq.DiffDrive()),
]


@pytest.mark.parametrize("kwargs", CASES, ids=lambda kw: "-".join(map(str, kw.values())))
def test_a_limit_not_reached_changes_nothing(kwargs):
    world = bq.World.example()
    start, goal = (0.5, 0.5), (9.5, 9.5)
    if "motion" in kwargs:
        start, goal = (0.5, 0.5, 0.0), (9.5, 9.5, 0.0)
    plain = bq.plan(world, start, goal, **kwargs)
    limited = bq.plan(bq.World.example(), start, goal, time_limit=600.0, **kwargs)
    assert plain.states.tobytes() == limited.states.tobytes()
    assert plain.states.shape == limited.states.shape


@pytest.mark.parametrize("robot", [None, bq.Footprint([(-0.2, -0.1), (0.2, -0.1), (0, 0.2)])])
def test_a_roadmap_built_in_time_is_the_same(robot):
    world = bq.World.example()
    a = bq.build_roadmap(world, 1500, 8, seed=9, robot=robot)
    b = bq.build_roadmap(world, 1500, 8, seed=9, robot=robot, time_limit=600)
    for x, y in zip(bq.edges(a), bq.edges(b)):
        assert np.asarray(x).tobytes() == np.asarray(y).tobytes()


BAD = [0, -1.0, float("nan"), float("inf"), "soon", True, [1.0]]


@pytest.mark.parametrize("value", BAD, ids=repr)
@pytest.mark.parametrize(
    "call",
    [
        lambda w, t: bq.plan(w, (0.5, 0.5), (9.5, 9.5), time_limit=t),
        lambda w, t: bq.plan(w, (0.5, 0.5), (9.5, 9.5), planner="exact", time_limit=t),
        lambda w, t: bq.plan(w, (0.5, 0.5), (9.5, 9.5), planner="rrt_connect", time_limit=t),
        lambda w, t: bq.build_roadmap(w, 10, time_limit=t),
        lambda w, t: Problem(w, (0.5, 0.5), (9.5, 9.5), time_limit=t),
    ],
    ids=["prm", "exact", "rrt_connect", "build_roadmap", "Problem"],
)
def test_bad_time_limits_are_refused(call, value):
    with pytest.raises(ValueError, match="time_limit must be a positive finite number of seconds"):
        call(bq.World.example(), value)


def test_problem_keeps_its_digest_without_a_limit_and_carries_one():
    world = bq.World.example()
    plain = Problem(world, (0.5, 0.5), (9.5, 9.5))
    assert "time_limit" not in plain.params()
    assert plain == Problem(world, (0.5, 0.5), (9.5, 9.5), time_limit=None)
    limited = plain.replace(time_limit=2)
    assert limited.params()["time_limit"] == 2.0
    assert limited != plain
    assert pickle.loads(pickle.dumps(limited)) == limited
    assert "time_limit=2.0" in repr(limited)


def _run(problems):
    return list(plan_many(problems, seed=3, workers=1, ordered=True, share_roadmaps=False))


def test_plan_many_reports_a_problem_out_of_time():
    world = bq.World.example()
    slow = Problem(world, (0.5, 0.5), (9.5, 9.5), n_states=50_000_000, time_limit=0.05)
    quick = Problem(world, (0.5, 0.5), (9.5, 9.5), n_states=300)
    results = _run([slow, quick.replace(time_limit=600)])
    assert results[0].status == "no_path"
    assert "time limit of 0.05 s" in results[0].error
    assert results[1].status == "ok"
    # A limit that is not reached leaves the path as it is without one.
    plain = _run([slow.replace(n_states=300, time_limit=None), quick])
    assert plain[1].states.tobytes() == results[1].states.tobytes()


@pytest.mark.parametrize(
    "args, expect",
    [
        (["--states", "50000000", "--time-limit", "0.2"], "time limit of 0.2 s"),
        (["--planner", "rrt_connect", "--time-limit", "0"], "--time-limit"),
    ],
)
def test_cli_time_limit(tmp_path, args, expect):
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "brimquell",
            "plan",
            "--seed",
            "1",
            *args,
            "-o",
            str(tmp_path / "p.png"),
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode != 0
    assert expect in proc.stderr, proc.stderr
