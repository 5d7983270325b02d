"""Robots with a body: the robot classes, body queries in the world, the SE(2) metric,
roadmaps and planners for every robot."""

from __future__ import annotations

import json
import math
import pickle

import numpy as np
import pytest

import brimquell as bq
from brimquell import robots

# ---------------------------------------------------------------------------------------
# The robot classes


def test_robot_values_and_records():
    square = [(-1, -1), (1, -1), (1, 1), (-1, 1)]
    cases = [bq.Point(), bq.Disc(0.5), bq.Footprint(square), bq.Footprint.rectangle(2, 1)]
    for robot in cases:
        record = json.loads(json.dumps(robot.to_record()))
        assert robots.from_record(record) == robot
        assert pickle.loads(pickle.dumps(robot)) == robot
        assert hash(pickle.loads(pickle.dumps(robot))) == hash(robot)
        assert eval(repr(robot), {**vars(bq)}) == robot
    assert [r.dim for r in cases] == [2, 2, 3, 3]
    assert bq.Point() != bq.Disc(0.5) and bq.Disc(0.5) != bq.Disc(0.25)
    assert bq.Footprint(square) != bq.Footprint.rectangle(2, 1)
    assert bq.Disc(0.5).radius == 0.5


def test_footprint_vertices_counter_clockwise_copy_and_rho():
    clockwise = [(0, 0), (0, 1), (2, 1), (2, 0)]
    f = bq.Footprint(clockwise)
    v = f.vertices
    area = 0.5 * np.sum(v[:, 0] * np.roll(v[:, 1], -1) - np.roll(v[:, 0], -1) * v[:, 1])
    assert v.dtype == np.float64 and v.shape == (4, 2) and area > 0
    assert f == bq.Footprint(clockwise[::-1])
    v[0, 0] = 99
    assert f.vertices[0, 0] != 99
    assert f.rho == pytest.approx(math.sqrt(5))
    r = bq.Footprint.rectangle(0.5, 0.3)
    np.testing.assert_array_equal(np.sort(r.vertices[:, 0]), [-0.25, -0.25, 0.25, 0.25])
    np.testing.assert_array_equal(np.sort(r.vertices[:, 1]), [-0.15, -0.15, 0.15, 0.15])
    assert r.rho == pytest.approx(math.hypot(0.25, 0.15))


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: bq.Disc(0), "radius"),
        (lambda: bq.Disc(-1), "radius"),
        (lambda: bq.Disc(float("nan")), "radius"),
        (lambda: bq.Disc(float("inf")), "radius"),
        (lambda: bq.Disc("wide"), "radius"),
        (lambda: bq.Footprint([(0, 0), (1, 0), (0, 0)]), "3 distinct"),
        (lambda: bq.Footprint([(0, 0), (1, 0), (1, float("nan"))]), "NaN or infinite"),
        (lambda: bq.Footprint([(0, 0), (1, 1), (1, 0), (0, 1)]), "not a simple ring"),
        (lambda: bq.Footprint([(0, 0, 0), (1, 0, 0), (0, 1, 0)]), r"\(m, 2\)"),
        (lambda: bq.Footprint.rectangle(0, 1), "length"),
        (lambda: robots.from_record({"kind": "triangle"}), "not a robot record"),
    ],
)
def test_bad_robots_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_robots_are_immutable():
    with pytest.raises(AttributeError):
        bq.Disc(1).radius = 2
    with pytest.raises(AttributeError):
        bq.Footprint.rectangle(1, 1).x = 2
