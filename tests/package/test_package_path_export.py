"""Handing paths over: CSV, nav_msgs/Path-shaped JSON, travelled metres and turned radians."""

import csv
import io
import json
import math
import subprocess
import sys

import numpy as np
import pytest

import brimquell as bq

WORLD = bq.World([[(4, 0), (6, 0), (6, 8), (4, 8)]], (0, 0, 10, 10))
RECT = bq.Footprint.rectangle(0.6, 0.3)


def _plan(robot, motion):
    three = motion is not None or robot is RECT
    start = (1.0, 1.0, 0.3) if three else (1.0, 1.0)
    goal = (9.0, 1.5, -2.0) if three else (9.0, 1.5)
    return bq.plan(WORLD, start, goal, robot=robot, motion=motion, planner="rrt_connect", seed=4)


CASES = [
    (None, None, ["x", "y"]),
    (RECT, None, ["x", "y", "theta"]),
    (None, bq.DiffDrive(), ["x", "y", "theta", "direction"]),
    (RECT, bq.ReedsShepp(0.5), ["x", "y", "theta", "direction"]),
    (bq.Disc(0.2), bq.Dubins(0.5), ["x", "y", "theta", "direction"]),
]


@pytest.mark.parametrize("robot, motion, columns", CASES)
def test_csv_has_a_header_and_every_state_exactly(tmp_path, robot, motion, columns):
    path = _plan(robot, motion)
    if motion is not None:
        path = path.resample(0.05)
    text = path.to_csv()
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == columns
    values = np.array([[float(v) for v in r] for r in rows[1:]])
    np.testing.assert_array_equal(values[:, : path.states.shape[1]], path.states)
    if "direction" in columns:
        d = values[:, -1]
        assert set(np.unique(d)) <= {-1.0, 0.0, 1.0}
        if isinstance(motion, bq.Dubins):
            assert (d >= 0).all()
        # Between two states the direction is the resampled piece's own.
        np.testing.assert_array_equal(d[d != 0][:1], path.directions[:1])
    file = tmp_path / "p.csv"
    path.to_csv(file)
    assert file.read_text() == text
    with open(tmp_path / "q.csv", "w", newline="") as f:
        path.to_csv(f)
    assert (tmp_path / "q.csv").read_text() == text


def test_csv_marks_a_reversing_car():
    # A car beside its goal, facing the other way: it backs up somewhere.
    world = bq.World([], (0, 0, 10, 10))
    path = bq.plan(world, (5, 5, 0.0), (5, 5.4, 0.0), motion=bq.ReedsShepp(1.0)).resample(0.02)
    d = np.array([int(r.split(",")[-1]) for r in path.to_csv().splitlines()[1:]])
    assert (d == -1).any() and (d == 1).any()
    assert len(path.cusps) >= 1


@pytest.mark.parametrize("robot, motion, columns", CASES)
def test_json_is_a_nav_path_of_positions_and_yaws(robot, motion, columns):
    path = _plan(robot, motion)
    doc = json.loads(path.to_json(frame_id="odom"))
    assert doc["frame_id"] == "odom"
    poses = doc["poses"]
    assert [sorted(p) for p in poses] == [["theta", "x", "y"]] * len(path)
    xy = np.array([[p["x"], p["y"]] for p in poses])
    np.testing.assert_array_equal(xy, path.states[:, :2])
    yaw = np.array([p["theta"] for p in poses])
    if path.states.shape[1] == 3:
        np.testing.assert_array_equal(yaw, path.states[:, 2])
    else:
        # A point's yaw is its direction of travel (the last state: arriving).
        d = np.diff(path.states, axis=0)
        np.testing.assert_allclose(yaw[:-1], np.arctan2(d[:, 1], d[:, 0]))
        assert yaw[-1] == yaw[-2]
    with pytest.raises(TypeError):
        path.to_json(frame_id=3)


def _dense_xy_and_turn(path):
    """Travelled metres and turned radians from a dense resampling (independent of the
    steering pieces)."""
    dense = path.resample(1e-3).states
    step = np.hypot(*np.diff(dense[:, :2], axis=0).T)
    turn = np.abs(np.diff(np.unwrap(dense[:, 2])))
    return step.sum(), turn.sum()


@pytest.mark.parametrize(
    "robot, motion",
    [(RECT, None), (None, bq.DiffDrive(True)), (RECT, bq.ReedsShepp(0.5)), (None, bq.Dubins(0.5))],
)
def test_xy_length_and_rotation_follow_the_motions(robot, motion):
    path = _plan(robot, motion)
    xy, turn = _dense_xy_and_turn(path)
    assert path.xy_length == pytest.approx(xy, rel=1e-4)
    assert path.rotation == pytest.approx(turn, rel=1e-3, abs=1e-6)
    if isinstance(motion, (bq.Dubins, bq.ReedsShepp)):
        assert path.xy_length == pytest.approx(path.length, rel=1e-12)


def test_xy_length_and_rotation_of_points_and_arcs():
    path = _plan(None, None)
    assert path.xy_length == pytest.approx(path.length)
    assert path.rotation == 0.0
    disc = bq.plan(WORLD, (1, 1), (9, 1.5), robot=bq.Disc(0.3), planner="exact")
    assert disc.xy_length == disc.length
    assert bq.Path([[0.0, 0.0]]).xy_length == 0.0
    spin = bq.Path([[1, 1, 0.0], [1, 1, math.pi / 2]], robot=RECT)
    assert spin.xy_length == 0.0 and spin.rotation == pytest.approx(math.pi / 2)


@pytest.mark.parametrize("suffix", [".csv", ".json"])
def test_cli_writes_the_path(tmp_path, suffix):
    out = tmp_path / ("path" + suffix)
    args = ["--motion", "reeds-shepp", "--turning-radius", "0.5", "--seed", "2", "-o", str(out)]
    done = subprocess.run(
        [sys.executable, "-m", "brimquell", "plan", *args],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    text = out.read_text()
    if suffix == ".csv":
        assert text.splitlines()[0] == "x,y,theta,direction"
        assert len(text.splitlines()) > 100  # the curves, resampled
    else:
        assert len(json.loads(text)["poses"]) > 100
