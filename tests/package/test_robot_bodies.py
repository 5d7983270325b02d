"""Robots' native bodies live as long as their robots, and robots refuse every number
they cannot hold with a ValueError naming the argument."""

import copy
import gc
import math
import pickle
import weakref

import pytest

import brimquell as bq
from brimquell import robots

WORLD = bq.World([[(4, 4), (6, 4), (6, 6), (4, 6)]], bounds=(0, 0, 10, 10))


def _disc(i):
    return bq.Disc(0.1 + i * 1e-6)


def _footprint(i):
    return bq.Footprint.rectangle(0.2 + i * 1e-6, 0.1)


@pytest.mark.parametrize("make", [_disc, _footprint])
def test_a_robots_native_body_goes_with_the_robot(make):
    bodies = []
    for i in range(300):  # distinct robots, each used for state and motion checks
        robot = make(i)
        a, b = ((1, 1), (9, 1)) if robot.dim == 2 else ((1, 1, 0.0), (9, 1, 1.0))
        assert WORLD.is_free(a, robot) and WORLD.motions_free(a, b, robot)
        assert not WORLD.is_free((5, 5, 0.0)[: robot.dim], robot)
        body = robots.native_body(robot)
        assert robots.native_body(robot) is body  # made once for the robot
        bodies.append(weakref.ref(body))
        del robot, body
    gc.collect()
    assert sum(ref() is not None for ref in bodies) == 0


@pytest.mark.parametrize("robot", [_disc(3), _footprint(3)], ids=["disc", "footprint"])
def test_a_used_robot_is_the_same_value(robot):
    fresh = copy.copy(robot)
    assert fresh is not robot
    robots.native_body(robot)
    for other in (fresh, pickle.loads(pickle.dumps(robot)), copy.deepcopy(robot)):
        assert other == robot and hash(other) == hash(robot) and repr(other) == repr(robot)
    assert pickle.dumps(robot) == pickle.dumps(fresh)  # the body is never pickled
    assert {robot: 1}[fresh] == 1
    with pytest.raises(AttributeError):
        robot._body = None


def test_points_share_one_body():
    assert robots.native_body(bq.Point()) is robots.native_body(bq.Point())


HUGE = 10**400


@pytest.mark.parametrize(
    "make, name",
    [
        (lambda v: bq.Disc(v), "radius"),
        (lambda v: bq.Footprint.rectangle(v, 1), "length"),
        (lambda v: bq.Footprint.rectangle(1, v), "width"),
        (lambda v: bq.Footprint([(0, 0), (v, 0), (0, 1)]), "footprint"),
        (lambda v: robots.from_record({"kind": "disc", "radius": v}), "radius"),
        (
            lambda v: robots.from_record(
                {"kind": "footprint", "vertices": [(0, 0), (1, 0), (v, v)]}
            ),
            "footprint",
        ),
    ],
    ids=["disc", "length", "width", "footprint", "disc record", "footprint record"],
)
@pytest.mark.parametrize(
    "value",
    [HUGE, -HUGE, math.nan, math.inf, -math.inf],
    ids=["huge", "-huge", "nan", "inf", "-inf"],
)
def test_numbers_a_robot_cannot_hold_are_refused_by_name(make, name, value):
    with pytest.raises(ValueError, match=name) as e:
        make(value)
    assert len(str(e.value)) < 200  # a huge number is described, not printed
