"""Path.shortcut beyond the greedy cuts: every motion of the result free by an
independent check (World.segments_free per segment for a point; for a body, poses
sampled densely along each motion here, or by OMPL's car state spaces, placed and
tested against the obstacles with shapely), never longer than the input nor than the
greedy cuts alone, the ends kept, the same result every time; and near the exact
optimum where the greedy cuts stop well above it."""

from __future__ import annotations

import math

import numpy as np
import pytest

import brimquell as bq

shapely = pytest.importorskip("shapely")
from shapely.ops import unary_union  # noqa: E402


def _ring(cx, cy, r, sides=64):
    t = 2 * np.pi * np.arange(sides) / sides
    return np.column_stack([cx + r * np.cos(t), cy + r * np.sin(t)])


# Discs and a box in a 10 x 8 room, and a wall with a gap.
DISCS = bq.World(
    [
        _ring(3.0, 3.0, 1.2),
        _ring(6.5, 5.0, 1.4),
        _ring(7.0, 1.6, 0.8),
        [(1.0, 5.5), (3.5, 5.5), (3.5, 6.5), (1.0, 6.5)],
    ],
    (0.0, 0.0, 10.0, 8.0),
)
WALL = bq.World([[(4.5, 0.0), (5.0, 0.0), (5.0, 5.5), (4.5, 5.5)]], (0.0, 0.0, 10.0, 8.0))

RECT = bq.Footprint.rectangle(0.6, 0.3)

# (world, robot, model, start, goal): a point, a disc and a rectangle moving
# holonomically, and a rectangle and a point driven as cars (a differential drive's
# shortcuts are checked densely in test_package_motion_planning).
CASES = [
    (DISCS, None, None, (0.5, 0.5), (9.5, 7.5)),
    (DISCS, None, None, (1.0, 3.0), (9.0, 4.0)),
    (WALL, bq.Disc(0.3), None, (1.0, 1.0), (9.0, 1.0)),
    (DISCS, RECT, None, (0.6, 0.6, 0.0), (9.2, 7.3, 2.0)),
    (WALL, RECT, None, (1.0, 1.0, 1.5), (9.0, 1.0, -0.5)),
    (WALL, RECT, bq.Dubins(0.6), (1.0, 1.5, 1.5), (8.5, 1.5, -1.5)),
    (WALL, RECT, bq.ReedsShepp(0.6), (1.0, 1.5, 0.0), (8.5, 1.5, 3.0)),
    (DISCS, None, bq.Dubins(0.5), (0.8, 0.8, 0.0), (9.0, 7.0, 1.0)),
]
IDS = [
    "point",
    "point-across",
    "disc",
    "rect",
    "rect-wall",
    "rect-dubins",
    "rect-reeds-shepp",
    "point-dubins",
]


def _steering_built(model):
    try:
        bq.World([], (0, 0, 4, 4)).motions_free((1, 1, 0.0), (2, 2, 1.0), motion=model)
    except RuntimeError as e:
        if "not built" in str(e):
            return False
        raise
    return True


# OMPL's car spaces, made once per model and kept (its states do not outlive their
# space safely).
_OMPL = {}


def _ompl_poses(model, a, b, step):
    """Poses along the car's shortest motion from a to b by OMPL's state space."""
    ob = pytest.importorskip("ompl.base")
    if model not in _OMPL:
        cls = ob.DubinsStateSpace if isinstance(model, bq.Dubins) else ob.ReedsSheppStateSpace
        space = cls(model.turning_radius)
        _OMPL[model] = (space, space.allocState(), space.allocState(), space.allocState())
    space, s1, s2, s = _OMPL[model]
    s1.setX(a[0]), s1.setY(a[1]), s1.setYaw(a[2])
    s2.setX(b[0]), s2.setY(b[1]), s2.setYaw(b[2])
    n = max(2, int(space.distance(s1, s2) / step) + 2)
    out = []
    for t in np.linspace(0.0, 1.0, n):
        space.interpolate(s1, s2, float(t), s)
        out.append((s.getX(), s.getY(), s.getYaw()))
    return np.array(out)


def _holonomic_poses(a, b, step, reach):
    turn = (b[2] - a[2] + math.pi) % (2 * math.pi) - math.pi
    n = max(2, int((math.hypot(b[0] - a[0], b[1] - a[1]) + reach * abs(turn)) / step) + 2)
    t = np.linspace(0.0, 1.0, n)[:, None]
    out = a + t * (b - a)
    out[:, 2] = a[2] + t[:, 0] * turn
    return out


def _assert_free(world, robot, model, states):
    """Every motion free: by World.segments_free for a point moving straight, else by
    poses sampled along it here (OMPL's for a car) tested with shapely."""
    if robot is None and model is None:
        assert world.segments_free(states[:-1], states[1:]).all()
        return
    obstacles = unary_union([shapely.Polygon(p.points) for p in world.obstacles])
    shapely.prepare(obstacles)
    x0, y0, x1, y1 = world.bounds
    step = 0.005
    for a, b in zip(states[:-1], states[1:]):
        if model is None:
            poses = (
                _holonomic_poses(a, b, step, robot.rho)
                if len(a) == 3
                else (a + np.linspace(0, 1, int(np.hypot(*(b - a)) / step) + 2)[:, None] * (b - a))
            )
        else:
            poses = _ompl_poses(model, a, b, step)
        if robot is None:
            pts = shapely.points(poses[:, :2])
            assert not shapely.intersects(pts, obstacles).any(), (a, b)
        elif isinstance(robot, bq.Disc):
            pts = shapely.points(poses[:, :2])
            assert not shapely.dwithin(pts, obstacles, robot.radius * (1 - 1e-6)).any(), (a, b)
        else:
            v = robot.vertices
            c, s = np.cos(poses[:, 2])[:, None], np.sin(poses[:, 2])[:, None]
            xs = poses[:, :1] + c * v[:, 0] - s * v[:, 1]
            ys = poses[:, 1:2] + s * v[:, 0] + c * v[:, 1]
            shapes = shapely.polygons(np.stack([xs, ys], axis=2))
            assert not shapely.intersects(shapes, obstacles).any(), (a, b)
            assert xs.min() > x0 and xs.max() < x1 and ys.min() > y0 and ys.max() < y1


@pytest.mark.parametrize("world, robot, model, start, goal", CASES, ids=IDS)
def test_shortcut_is_free_no_longer_than_greedy_and_keeps_its_ends(
    world, robot, model, start, goal
):
    if model is not None and not _steering_built(model):
        pytest.skip(f"{model!r}: steering not built")
    if isinstance(model, (bq.Dubins, bq.ReedsShepp)):
        pytest.importorskip("ompl.base")
    path = bq.plan(world, start, goal, robot=robot, motion=model, planner="rrt_connect", seed=5)
    greedy = path.shortcut(world, max_rounds=0)
    short = path.shortcut(world)
    assert short.length <= greedy.length <= path.length
    assert short.robot == path.robot and short.motion == path.motion
    np.testing.assert_array_equal(short.states[[0, -1]], path.states[[0, -1]])
    _assert_free(world, robot, model, short.states)
    # The same input gives the same path, bit for bit.
    again = bq.Path(path.states.copy(), robot=robot, motion=model).shortcut(world)
    assert again.states.tobytes() == short.states.tobytes()


ONE = bq.World([_ring(5.0, 4.0, 2.5)], (0.0, 0.0, 10.0, 8.0))
TWO = bq.World([_ring(3.0, 4.0, 1.5), _ring(7.0, 4.0, 1.5)], (0.0, 0.0, 10.0, 8.0))


@pytest.mark.parametrize(
    "world, states",
    [
        (ONE, [(2.0, 4.0), (2.0, 7.5), (8.0, 7.5), (8.0, 4.0)]),
        (TWO, [(0.5, 4.0), (0.5, 7.5), (9.5, 7.5), (9.5, 4.0)]),
        (DISCS, [(0.5, 0.5), (0.5, 7.5), (9.5, 7.5)]),
    ],
    ids=["around-one", "over-two", "room"],
)
def test_a_points_shortcut_comes_near_the_exact_optimum(world, states):
    # Wide detours whose corners do not see each other past the discs: the greedy
    # cuts keep their bends, the cuts inside segments and the pulls draw the path
    # taut against the discs.
    path = bq.Path(states)
    assert world.segments_free(path.states[:-1], path.states[1:]).all()
    best = bq.plan(world, states[0], states[-1], planner="exact").length
    greedy = path.shortcut(world, max_rounds=0)
    short = path.shortcut(world)
    assert greedy.length >= 1.2 * best
    assert short.length <= 1.03 * best
    assert world.segments_free(short.states[:-1], short.states[1:]).all()
    np.testing.assert_array_equal(short.states[[0, -1]], path.states[[0, -1]])


def test_a_body_beside_a_corner_gets_the_same_ends_and_a_shorter_path():
    # A rectangle around the wall's end: moving states and cutting inside segments
    # shortens what greedy cuts through spread poses left.
    path = bq.Path([[1.0, 1.0, 0.0], [4.7, 6.5, 0.0], [9.0, 1.0, 0.0]], robot=RECT)
    assert WALL.motions_free(path.states[:-1], path.states[1:], robot=RECT).all()
    greedy = path.shortcut(WALL, max_rounds=0)
    short = path.shortcut(WALL)
    assert short.length < greedy.length - 0.05
    _assert_free(WALL, RECT, None, short.states)


@pytest.mark.parametrize("bad, error", [(-1, ValueError), (1.5, TypeError), ("3", TypeError)])
def test_max_rounds_is_a_count(bad, error):
    with pytest.raises(error, match="max_rounds"):
        bq.Path([[0.5, 0.5], [1.0, 1.0]]).shortcut(WALL, max_rounds=bad)
