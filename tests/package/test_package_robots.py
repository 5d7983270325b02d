"""Robots with a body: the robot classes, body queries in the world, the SE(2) metric,
roadmaps and planners for every robot."""

from __future__ import annotations

import copy
import gc
import json
import math
import pickle
import weakref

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
    # Equal vertices are equal robots with equal hashes, -0.0 included.
    signed = bq.Footprint([(-0.0, -1), (1, -1), (1, 1), (0.0, 1)])
    plain = bq.Footprint([(0.0, -1), (1, -1), (1, 1), (0.0, 1)])
    assert signed == plain and hash(signed) == hash(plain) and {signed: 1}[plain] == 1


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


# ---------------------------------------------------------------------------------------
# Body queries in the world, against shapely

shapely = pytest.importorskip("shapely")
from shapely import affinity  # noqa: E402
from shapely.geometry import Point as SPoint  # noqa: E402
from shapely.geometry import Polygon as SPolygon  # noqa: E402
from shapely.ops import unary_union  # noqa: E402

MAPS = __import__("pathlib").Path(__file__).resolve().parents[1] / "data" / "maps"
RECT = bq.Footprint.rectangle(0.5, 0.3)
TRIANGLE = bq.Footprint([(-0.2, -0.2), (0.4, 0.0), (-0.2, 0.25)])


def _obstacles(world):
    union = unary_union([SPolygon(p.points) for p in world.obstacles])
    shapely.prepare(union)
    return union


def _placed(robot, pose):
    shape = SPolygon(robot.vertices)
    shape = affinity.rotate(shape, pose[2], origin=(0, 0), use_radians=True)
    return affinity.translate(shape, pose[0], pose[1])


def _inside_bounds(world, shape):
    x0, y0, x1, y1 = world.bounds
    b = shape.bounds
    return b[0] > x0 and b[1] > y0 and b[2] < x1 and b[3] < y1


def _footprint_free(world, obstacles, robot, pose):
    shape = _placed(robot, pose)
    return _inside_bounds(world, shape) and not shape.intersects(obstacles)


def _random_poses(world, n, rng):
    x0, y0, x1, y1 = world.bounds
    return np.column_stack(
        [rng.uniform(x0, x1, n), rng.uniform(y0, y1, n), rng.uniform(-math.pi, math.pi, n)]
    )


@pytest.fixture(scope="module", params=["random", "tb3_world", "depot"])
def world(request):
    if request.param == "random":
        return bq.random_world(20, 1.5, seed=3)
    return bq.World.from_map(MAPS / f"{request.param}.yaml")


def test_discs_match_shapely_away_from_tangency(world):
    rng = np.random.default_rng(1)
    obstacles = _obstacles(world)
    poses = _random_poses(world, 600, rng)[:, :2]
    r = 0.02 * max(world.bounds[2] - world.bounds[0], world.bounds[3] - world.bounds[1])
    got = world.is_free(poses, bq.Disc(r))
    x0, y0, x1, y1 = world.bounds
    checked = 0
    for p, free in zip(poses, got):
        d = obstacles.distance(SPoint(p))  # 0 inside an obstacle
        room = min(p[0] - x0, x1 - p[0], p[1] - y0, y1 - p[1])
        if abs(d - r) < 1e-9 * r or abs(room - r) < 1e-9 * r:
            continue  # at the tolerance: left to the exact tests below
        assert free == (d > r and room > r), (p, d, r)
        checked += 1
    assert checked > 500 and got.any() and not got.all()


@pytest.mark.parametrize("robot", [RECT, TRIANGLE], ids=["rectangle", "triangle"])
def test_footprint_poses_match_shapely(world, robot):
    rng = np.random.default_rng(2)
    obstacles = _obstacles(world)
    scale = 0.05 * (world.bounds[2] - world.bounds[0]) / 0.5
    big = bq.Footprint(robot.vertices * scale)
    poses = _random_poses(world, 500, rng)
    got = world.is_free(poses, big)
    want = [_footprint_free(world, obstacles, big, q) for q in poses]
    assert got.tolist() == want == _poses_free(world, obstacles, big, poses).tolist()
    assert got.any() and not got.all()


def _poses_free(world, obstacles, robot, poses):
    """The shapely verdict for many poses at once: placed polygons that stay strictly
    inside the bounds and do not intersect (touching included) the obstacles."""
    v = robot.vertices
    c, s_ = np.cos(poses[:, 2])[:, None], np.sin(poses[:, 2])[:, None]
    xs = poses[:, :1] + c * v[:, 0] - s_ * v[:, 1]
    ys = poses[:, 1:2] + s_ * v[:, 0] + c * v[:, 1]
    shapes = shapely.polygons(np.stack([xs, ys], axis=2))
    x0, y0, x1, y1 = world.bounds
    inside = (xs.min(1) > x0) & (xs.max(1) < x1) & (ys.min(1) > y0) & (ys.max(1) < y1)
    return inside & ~shapely.intersects(shapes, obstacles)


def _wrapped(theta):
    return (theta + math.pi) % (2 * math.pi) - math.pi


def _dense_poses(a, b, n=400):
    """n poses along the motion a -> b, interpolated here: the shorter turn, and a half
    turn through the headings between its ends' wrapped ones (never across +-pi)."""
    turn = _wrapped(b[2] - a[2])
    if turn == -math.pi and _wrapped(a[2]) < _wrapped(b[2]):
        turn = math.pi
    s = np.linspace(0, 1, n)[:, None]
    return np.hstack([a[:2] + s * (b[:2] - a[:2]), a[2] + s * turn])


def _dense_free(world, obstacles, robot, a, b, n=400):
    return bool(_poses_free(world, obstacles, robot, _dense_poses(a, b, n)).all())


def test_accepted_motions_are_free_at_every_sampled_pose(world):
    rng = np.random.default_rng(4)
    obstacles = _obstacles(world)
    span = world.bounds[2] - world.bounds[0]
    robot = bq.Footprint(RECT.vertices * (0.02 * span / 0.5))
    disc = bq.Disc(0.01 * span)
    a = _random_poses(world, 4000, rng)
    a = a[world.is_free(a, robot)][:300]
    b = a + np.column_stack([rng.normal(0, 0.05 * span, (len(a), 2)), rng.normal(0, 1.5, len(a))])
    free = world.is_free(a, robot) & world.is_free(b, robot)
    a, b = a[free], b[free]
    ok = world.motions_free(a, b, robot)
    assert ok.sum() >= 20 and not ok.all()
    for qa, qb in zip(a[ok][:60], b[ok][:60]):
        assert _dense_free(world, obstacles, robot, qa, qb)
    # Discs: the capsule keeps the radius from every obstacle.
    ca, cb = a[:, :2], b[:, :2]
    ok = world.motions_free(ca, cb, disc)
    assert ok.any()
    assert not _capsules_meet(obstacles, ca[ok], cb[ok], disc.radius).any()


def _capsules_meet(obstacles, a, b, r):
    """Whether each capsule of radius r (shrunk by 1e-6, a disc may be tangent) around
    a[i] -> b[i] meets the obstacles."""
    lines = shapely.linestrings(np.stack([a, b], axis=1))
    return shapely.intersects(shapely.buffer(lines, r * (1 - 1e-6), quad_segs=32), obstacles)


# A stick turning about one end: up at heading pi/2, down at -pi/2.
STICK = bq.Footprint([(-0.1, -0.05), (1.0, -0.05), (1.0, 0.05), (-0.1, 0.05)])
L_SHAPE = bq.Footprint([(0.1, 0.1), (0.9, 0.1), (0.9, 0.3), (0.3, 0.3), (0.3, 0.7), (0.1, 0.7)])


@pytest.mark.parametrize("robot", [STICK, L_SHAPE, TRIANGLE], ids=["stick", "L", "triangle"])
def test_a_half_turn_is_one_motion_from_either_end(robot):
    # Half turns (headings exactly pi apart) next to small blocks, so that one way round
    # is often blocked and the other free: the answer must not depend on the end asked
    # from, and what is accepted must be free at every pose along it, as sampled here
    # and as Path.resample samples it from either end.
    blocks = [
        [(x, y), (x + 0.3, y), (x + 0.3, y + 0.3), (x, y + 0.3)]
        for x in np.arange(1.0, 9.0, 2.0)
        for y in np.arange(1.0, 9.0, 2.0)
    ]
    world = bq.World(blocks, (0, 0, 10, 10))
    obstacles = _obstacles(world)
    rng = np.random.default_rng(6)
    n = 600
    theta = rng.uniform(math.pi / 2, math.pi, n)  # theta - pi is exact
    a = np.column_stack([rng.uniform(0.5, 9.5, (n, 2)), theta])
    b = np.column_stack([a[:, :2] + rng.uniform(-0.3, 0.3, (n, 2)), theta - math.pi])
    b[:50, :2] = a[:50, :2]  # turning in place
    a[50:60, 2], b[50:60, 2] = 0.0, -math.pi
    swap = rng.random(n) < 0.5
    a[swap], b[swap] = b[swap].copy(), a[swap].copy()
    assert np.all(_wrapped(b[:, 2] - a[:, 2]) == -math.pi)
    ends = world.is_free(a, robot) & world.is_free(b, robot)
    a, b = a[ends], b[ends]
    there = world.motions_free(a, b, robot)
    assert there.tolist() == world.motions_free(b, a, robot).tolist()
    assert 20 <= there.sum() < len(a)
    for qa, qb in zip(a[there][:40], b[there][:40]):
        assert _dense_free(world, obstacles, robot, qa, qb)
        forth = bq.Path([qa, qb], robot=robot).resample(0.01).states
        back = bq.Path([qb, qa], robot=robot).resample(0.01).states[::-1]
        assert _poses_free(world, obstacles, robot, forth).all()
        assert _poses_free(world, obstacles, robot, back).all()
        np.testing.assert_allclose(forth[:, :2], back[:, :2], atol=1e-12)
        np.testing.assert_allclose(_wrapped(forth[:, 2] - back[:, 2]), 0.0, atol=1e-12)


def test_motions_with_room_around_them_are_accepted():
    world = bq.World([[(4, 4), (6, 4), (6, 6), (4, 6)]], bounds=(0, 0, 10, 10))
    assert world.motions_free((1, 1, 0.0), (9, 2, 3.0), RECT)
    assert world.motions_free((1, 1, -3.1), (1, 1, 3.1), RECT)  # the short way round
    assert world.motions_free((1, 1), (9, 2), bq.Disc(0.9))
    assert world.motions_free((1, 3.8, 0), (9, 3.8, 0), RECT)  # 0.05 below the square
    assert not world.motions_free((1, 3.9, 0), (9, 3.9, 0), RECT)  # grazes it
    np.testing.assert_array_equal(
        world.motions_free([(1, 1), (1, 5)], [(9, 1), (9, 5)]),
        world.segments_free([(1, 1), (1, 5)], [(9, 1), (9, 5)]),
    )


@pytest.mark.parametrize(
    "robot, start, goal",
    [
        (RECT, (2, 5, 0.4), (8, 5, -2.0)),
        (RECT, (2, 5, 0.0), (8, 5, 0.0)),
        (bq.Disc(0.1), (2, 5), (8, 5)),
        (None, (2, 5), (8, 5)),
    ],
)
def test_thin_walls_are_never_crossed(robot, start, goal):
    t = 0.5e-3  # a thousandth of the rectangle's length
    world = bq.World([[(5, 0.5), (5 + t, 0.5), (5 + t, 9.5), (5, 9.5)]], bounds=(0, 0, 10, 10))
    assert world.is_free(start, robot) and world.is_free(goal, robot)
    assert not world.motions_free(start, goal, robot)


def test_touching_is_a_collision_and_tangent_discs_are_free():
    world = bq.World([[(4, 4), (5, 4), (5, 5), (4, 5)]], bounds=(0, 0, 10, 10))
    assert not world.is_free((3.75, 4.5, 0.0), RECT)  # its right side on the square's left
    assert world.is_free((3.74, 4.5, 0.0), RECT)
    assert not world.is_free((4.5, 5.15, 0.0), RECT)  # lying on top of it
    assert world.is_free((3.5, 4.5), bq.Disc(0.5))  # tangent
    assert not world.is_free((3.51, 4.5), bq.Disc(0.5))
    assert not world.is_free((4.5, 4.5, 0.0), bq.Footprint.rectangle(3, 3))  # holds it
    # Bounds: strictly inside.
    assert not world.is_free((0.25, 5, 0.0), RECT)
    assert world.is_free((0.2501, 5, 0.0), RECT)
    assert not world.is_free((0.5, 5), bq.Disc(0.5))


def test_hollow_obstacles_occupy_their_outside():
    from brimquell import _native, robots

    ring = _brimquell_polygon([(1, 1), (1, 9), (9, 9), (9, 1)])  # clockwise: hollow
    world = _native.PlanarWorld([ring], (0.0, 0.0, 10.0, 10.0))
    body = robots.native_body(RECT)
    poses = np.array([[5, 5, 0.0], [1.25, 5, 0.0], [1.26, 5, 0.0], [0.5, 0.5, 0.0], [8.7, 5, 1.0]])
    assert world.states_free(body, poses).tolist() == [True, False, True, False, True]
    disc = robots.native_body(bq.Disc(0.5))
    assert world.states_free(disc, np.array([[1.5, 5], [1.4, 5], [0.5, 5]])).tolist() == [
        True,
        False,
        False,
    ]
    a, b = np.array([[2, 2, 0.0], [2, 5, 0]]), np.array([[8, 8, 3.0], [0.5, 5, 0]])
    assert world.motions_free(body, a, b).tolist() == [True, False]


def _brimquell_polygon(points):
    import _brimquell

    return _brimquell.Polygon(np.array(points, dtype=float))


@pytest.mark.parametrize(
    "call",
    [
        lambda w: w.is_free((1, 1), RECT),
        lambda w: w.is_free(np.zeros((3, 2)), RECT),
        lambda w: w.is_free((1, 1, 0), bq.Disc(1)),
        lambda w: w.motions_free((1, 1), (2, 2), RECT),
        lambda w: w.motions_free(np.zeros((2, 3)), np.zeros((3, 3)), RECT),
    ],
)
def test_bad_shapes_are_refused(call):
    with pytest.raises(ValueError):
        call(bq.World([], bounds=(0, 0, 10, 10)))


def test_single_configurations_give_bools():
    world = bq.World([], bounds=(0, 0, 10, 10))
    assert world.is_free((5, 5, 1.0), RECT) is True
    assert world.motions_free((1, 1, 0), (5, 5, 1), RECT) is True
    assert world.is_free([(5, 5, 1.0)], RECT).tolist() == [True]


# ---------------------------------------------------------------------------------------
# The SE(2) metric: nearest roadmap poses


def _se2(a, b, rho):
    turn = abs((b[..., 2] - a[..., 2] + math.pi) % (2 * math.pi) - math.pi)
    return np.hypot(b[..., 0] - a[..., 0], b[..., 1] - a[..., 1]) + rho * turn


def test_nearest_poses_match_brute_force_across_the_wrap_and_ties():
    from brimquell import _native

    world = bq.World([], bounds=(0, 0, 10, 10))
    roadmap = bq.build_roadmap(world, 300, k=8, seed=5, robot=RECT)
    states = _native.vertex_states(roadmap)
    for query in [(5, 5, math.pi - 1e-6), (5, 5, -math.pi), (0.1, 9.9, 3.0), tuple(states[7])]:
        q = np.array(query)
        d = _se2(q, states, RECT.rho)
        want = np.lexsort((np.arange(len(d)), d))[:12]
        ids, got_states = _native.nearest_poses(roadmap, q, 12, RECT.rho)
        assert ids.tolist() == want.tolist()
        np.testing.assert_array_equal(got_states, states[want])
    # (ties by insertion order: the core's PoseGrid test repeats states exactly)
    empty = bq.build_roadmap(world, 0, robot=RECT)
    assert _native.nearest_poses(empty, np.array([1.0, 1.0, 0.0]), 3, 1.0)[0].tolist() == []


def test_footprint_roadmap_neighbours_are_nearest_by_the_metric():
    from brimquell import _native

    world = bq.World([], bounds=(0, 0, 4, 4))
    k = 5
    roadmap = bq.build_roadmap(world, 400, k=k, seed=2, robot=RECT)
    states = _native.vertex_states(roadmap)
    a, b, _ = _native.roadmap_edges(roadmap, False)
    # In an empty world every motion is free, so each state's edges to earlier states
    # go to its k nearest earlier states by the SE(2) metric.
    for v in range(50, 400, 37):
        d = _se2(states[v], states[:v], RECT.rho)
        want = set(np.lexsort((np.arange(v), d))[:k].tolist())
        got = {int(t) for f, t in zip(a, b) if f == v and t < v}
        assert got == want


# ---------------------------------------------------------------------------------------
# Roadmaps and plans for every robot


@pytest.fixture(scope="module")
def rooms():
    return bq.random_world(12, 1.5, seed=11)


@pytest.mark.parametrize("robot", [bq.Disc(0.15), RECT], ids=["disc", "rectangle"])
def test_robot_roadmaps_are_free_and_reproducible(rooms, robot):
    from brimquell import _native

    roadmap = bq.build_roadmap(rooms, 300, k=8, seed=1, robot=robot)
    again = bq.build_roadmap(rooms, 300, k=8, seed=1, robot=robot)
    states = _native.vertex_states(roadmap)
    assert states.shape == (300, robot.dim)
    np.testing.assert_array_equal(states, _native.vertex_states(again))
    assert rooms.is_free(states, robot).all()
    a, b, costs = _native.roadmap_edges(roadmap, True)
    assert len(a) > 300
    assert rooms.motions_free(states[a], states[b], robot).all()
    obstacles = _obstacles(rooms)
    if robot.dim == 3:
        np.testing.assert_allclose(costs, _se2(states[a], states[b], robot.rho) ** 2, rtol=1e-12)
        assert np.all(np.abs(states[:, 2]) <= math.pi) and np.all(states[:, 2] < math.pi)
        for i in range(0, len(a), max(1, len(a) // 40)):
            assert _dense_free(rooms, obstacles, robot, states[a[i]], states[b[i]])
    else:
        np.testing.assert_allclose(costs, np.sum((states[a] - states[b]) ** 2, axis=1))


def test_point_roadmaps_are_unchanged_by_the_robot_argument(rooms):
    from brimquell import _native

    plain = _native.export_roadmap(bq.build_roadmap(rooms, 300, 8, seed=9))
    for robot in (None, bq.Point()):
        rec = _native.export_roadmap(bq.build_roadmap(rooms, 300, 8, seed=9, robot=robot))
        for key in plain:
            np.testing.assert_array_equal(np.asarray(rec[key]), np.asarray(plain[key]))


def test_roadmaps_remember_their_robot(rooms, tmp_path):
    from brimquell.roadmap.files import robot_of

    roadmap = bq.build_roadmap(rooms, 100, k=6, seed=3, robot=RECT)
    assert robot_of(roadmap) == RECT
    assert robot_of(bq.build_roadmap(rooms, 10, seed=3)) == bq.Point()
    bq.save(roadmap, tmp_path / "r.npz")
    assert robot_of(bq.load(tmp_path / "r.npz")) == RECT
    assert robot_of(pickle.loads(pickle.dumps(roadmap))) == RECT
    disc = bq.build_roadmap(rooms, 50, seed=3, robot=bq.Disc(0.1))
    assert robot_of(pickle.loads(pickle.dumps(disc))) == bq.Disc(0.1)
    point = bq.build_roadmap(rooms, 50, seed=3)
    bq.save(point, tmp_path / "p.npz")
    assert "robot" not in np.load(tmp_path / "p.npz").files  # files as before
    assert robot_of(bq.load(tmp_path / "p.npz")) == bq.Point()
    with pytest.raises(ValueError, match=r"Footprint.*Disc\(0\.1\)|Disc\(0\.1\).*Footprint"):
        bq.plan(rooms, (0.3, 0.3), (9.7, 9.7), roadmap, robot=bq.Disc(0.1))
    with pytest.raises(ValueError, match=r"Point\(\).*Disc"):
        bq.plan(rooms, (0.3, 0.3), (9.7, 9.7), point, robot=bq.Disc(0.1))


def _path_free(world, robot, states):
    if robot is None or isinstance(robot, bq.Point):
        return bool(world.segments_free(states[:-1], states[1:]).all())
    return bool(world.motions_free(states[:-1], states[1:], robot).all())


@pytest.mark.parametrize(
    "robot, start, goal",
    [
        (None, (0.3, 0.3), (9.7, 9.7)),
        (bq.Disc(0.15), (0.3, 0.3), (9.7, 9.7)),
        (RECT, (0.5, 0.5, 0.0), (9.5, 9.5, 3.0)),
    ],
    ids=["point", "disc", "rectangle"],
)
def test_prm_plans_for_every_robot(rooms, robot, start, goal):
    path = bq.plan(rooms, start, goal, robot=robot, n_states=600, k=10, seed=4, planner="prm")
    states = path.states
    assert states.shape[1] == (robot.dim if robot else 2)
    np.testing.assert_array_equal(states[0], start)
    np.testing.assert_array_equal(states[-1], goal)
    assert _path_free(rooms, robot, states)
    if robot is not None and robot.dim == 3:
        obstacles = _obstacles(rooms)
        for qa, qb in zip(states[:-1], states[1:]):
            assert _dense_free(rooms, obstacles, robot, qa, qb)
    old = bq.plan(rooms, start[:2], goal[:2], n_states=600, k=10, seed=4, planner="roadmap")
    if robot is None:
        np.testing.assert_array_equal(old.states, states)


@pytest.mark.parametrize("planner", ["prm", "rrt_connect"])
@pytest.mark.parametrize("side", ["above", "below"])
def test_plans_drive_a_half_turn_the_way_they_certified_it(planner, side):
    # The stick turns in place between heading -pi and 0, the block above or below its
    # pivot. The roadmap holds one pose, the start itself: the goal is joined to it by
    # the half turn, certified from the goal's end and driven from the roadmap's. Such a
    # turn sweeps the headings between its ends (through -pi/2: down), so it is free
    # with the block above and blocked with it below; the path must never enter it.
    import _brimquell
    from brimquell.roadmap.files import remember_robot

    y = (5.5, 5.8) if side == "above" else (4.2, 4.5)
    world = bq.World([[(4.8, y[0]), (5.2, y[0]), (5.2, y[1]), (4.8, y[1])]], (0, 0, 10, 10))
    start, goal = np.array([5.0, 5.0, -math.pi]), np.array([5.0, 5.0, 0.0])
    roadmap = _brimquell.Roadmap(3)
    roadmap.add_node(start, np.zeros((0, 3)), [])
    remember_robot(roadmap, STICK)
    try:
        path = bq.plan(world, start, goal, roadmap, robot=STICK, planner=planner, seed=1)
    except bq.NoPathError:
        assert side == "below" and planner == "prm"
        return
    assert side == "above" or planner == "rrt_connect"
    states = path.states
    np.testing.assert_array_equal(states[[0, -1]], [start, goal])
    assert world.motions_free(states[:-1], states[1:], STICK).all()
    obstacles = _obstacles(world)
    for qa, qb in zip(states[:-1], states[1:]):
        assert _dense_free(world, obstacles, STICK, qa, qb)
    assert _poses_free(world, obstacles, STICK, path.resample(0.01).states).all()


@pytest.mark.parametrize(
    "robot, start, message",
    [
        (RECT, (0.2, 5, 0.0), r"start \(0\.2, 5\.0, 0\.0\) is in collision"),
        (bq.Disc(0.5), (0.3, 5), r"start \(0\.3, 5\.0\) is in collision"),
        (RECT, (0.5, 0.5), r"start must be one configuration \(x, y, theta\)"),
        (bq.Disc(0.5), (20, 5), "outside the world's bounds"),
    ],
)
def test_starts_in_collision_are_named(robot, start, message):
    world = bq.World([], bounds=(0, 0, 10, 10))
    with pytest.raises(ValueError, match=message):
        bq.plan(world, start, (5, 5, 0)[: robot.dim], robot=robot, n_states=20)


def test_exact_planner_is_for_points_and_discs_only():
    world = bq.World([], bounds=(0, 0, 10, 10))
    with pytest.raises(ValueError, match="Point or a Disc"):
        bq.plan(world, (1, 1, 0), (2, 2, 0), robot=RECT, planner="exact")
    path = bq.plan(world, (1, 1), (2, 2), robot=bq.Disc(0.1), planner="exact")
    assert path.states.tolist() == [[1, 1], [2, 2]] and path.robot == bq.Disc(0.1)
    with pytest.raises(ValueError, match="planner must be"):
        bq.plan(world, (1, 1), (2, 2), planner="rrt")


# ---------------------------------------------------------------------------------------
# RRT-Connect

DEPOT_ROBOTS = [None, bq.Disc(0.2), RECT]


@pytest.fixture(scope="module")
def depot():
    return bq.World.from_map(MAPS / "depot.yaml")


def _free_configurations(world, robot, n, seed):
    rng = np.random.default_rng(seed)
    q = _random_poses(world, 50 * n, rng)
    if robot is None or robot.dim == 2:
        q = q[:, :2]
    return q[world.is_free(q, robot)][:n]


@pytest.mark.parametrize("robot", DEPOT_ROBOTS, ids=["point", "disc", "rectangle"])
@pytest.mark.parametrize("where", ["random", "depot"])
def test_rrt_connect_finds_certified_paths(robot, where, depot, rooms):
    world = depot if where == "depot" else rooms
    obstacles = _obstacles(world)
    ends = _free_configurations(world, robot if robot else bq.Point(), 8, seed=5)
    found = 0
    for i in range(0, len(ends), 2):
        start, goal = ends[i], ends[i + 1]
        try:
            path = bq.plan(world, start, goal, planner="rrt_connect", seed=i, robot=robot)
        except bq.NoPathError:
            continue  # the map has rooms no path joins
        found += 1
        states = path.states
        np.testing.assert_array_equal(states[0], start)
        np.testing.assert_array_equal(states[-1], goal)
        assert _path_free(world, robot, states)
        for qa, qb in zip(states[:-1], states[1:]):
            if robot is not None and robot.dim == 3:
                assert _dense_free(world, obstacles, robot, qa, qb)
            elif robot is not None:
                assert not _capsules_meet(obstacles, qa[None], qb[None], robot.radius).any()
            else:
                assert not shapely.LineString([qa, qb]).intersects(obstacles)
    assert found >= 3


@pytest.mark.parametrize("robot", DEPOT_ROBOTS, ids=["point", "disc", "rectangle"])
def test_rrt_connect_is_reproducible(robot, rooms):
    ends = _free_configurations(rooms, robot if robot else bq.Point(), 40, seed=8)
    blocked = ~rooms.motions_free(ends[:-1], ends[1:], robot)
    i = int(np.argmax(blocked))  # a pair the straight motion does not join
    start, goal = ends[i], ends[i + 1]
    runs = [
        bq.plan(rooms, start, goal, planner="rrt_connect", seed=s, robot=robot).states
        for s in (3, 3, 4)
    ]
    np.testing.assert_array_equal(runs[0], runs[1])
    assert runs[0].shape != runs[2].shape or not np.array_equal(runs[0], runs[2])


@pytest.mark.parametrize(
    "robot, start, goal",
    [
        (None, (5, 5), (1, 1)),
        (bq.Disc(0.3), (5, 5), (1, 1)),
        (RECT, (5, 5, 0.0), (1, 1, 1.0)),
    ],
    ids=["point", "disc", "rectangle"],
)
def test_rrt_connect_gives_up_on_an_enclosed_start(robot, start, goal):
    # A closed square room around the start (walls 0.5 thick).
    walls = [
        [(3, 3), (7, 3), (7, 3.5), (3, 3.5)],
        [(3, 6.5), (7, 6.5), (7, 7), (3, 7)],
        [(3, 3.5), (3.5, 3.5), (3.5, 6.5), (3, 6.5)],
        [(6.5, 3.5), (7, 3.5), (7, 6.5), (6.5, 6.5)],
    ]
    world = bq.World(walls, bounds=(0, 0, 10, 10))
    with pytest.raises(bq.NoPathError, match="did not join within 2000 states"):
        bq.plan(world, start, goal, planner="rrt_connect", seed=1, robot=robot, max_states=2000)


_STUCK_TREES = {
    # Two one-cell rooms on a 100 x 100 map: the trees store a state only when a draw
    # lands in a room.
    "sealed rooms": """
        occupied = np.ones((100, 100), dtype=bool)
        occupied[10, 10] = occupied[80, 80] = False
        world = bq.World.from_grid(occupied)
        args = dict(start=(10.5, 89.5), goal=(80.5, 19.5), max_states=10_000)
    """,
    # A rectangle docked in a closed box at each end, 1e-6 to spare all round.
    "docked": """
        def dock(c, gap=1e-6, t=0.2):
            x0, x1, y0, y1 = c - 0.5 - gap, c + 0.5 + gap, c - 0.25 - gap, c + 0.25 + gap
            return [[(x0 - t, y0 - t), (x1 + t, y0 - t), (x1 + t, y0), (x0 - t, y0)],
                    [(x0 - t, y1), (x1 + t, y1), (x1 + t, y1 + t), (x0 - t, y1 + t)],
                    [(x0 - t, y0), (x0, y0), (x0, y1), (x0 - t, y1)],
                    [(x1, y0), (x1 + t, y0), (x1 + t, y1), (x1, y1)]]
        world = bq.World(dock(2.5) + dock(7.5), (0, 0, 10, 10))
        args = dict(start=(2.5, 2.5, 0.0), goal=(7.5, 7.5, 0.0), max_states=1000,
                    robot=bq.Footprint.rectangle(1.0, 0.5))
    """,
    # Steps of 1e-170 round back onto their own start: nothing ever moves.
    "range 1e-170": """
        world = bq.World.example()
        args = dict(start=(0.5, 0.5), goal=(9.5, 9.5), max_states=20_000, range=1e-170)
    """,
}


@pytest.mark.parametrize("case", list(_STUCK_TREES))
def test_rrt_connect_ends_when_its_trees_cannot_grow(case):
    # Trees that cannot grow store nothing: the query must still end, once it has made
    # 100 draws per state of its budget (before, it drew on for ever).
    import textwrap

    from common import run_isolated

    code = "import json\nimport numpy as np\nimport brimquell as bq\n"
    code += textwrap.dedent(_STUCK_TREES[case])
    code += textwrap.dedent(
        """
        try:
            bq.plan(world, planner="rrt_connect", seed=1, **args)
            print(json.dumps(["path", args["max_states"]]))
        except bq.NoPathError as e:
            print(json.dumps([str(e), args["max_states"]]))
        """
    )
    message, max_states = run_isolated(code, timeout=120).json()
    assert "did not join within %d states" % max_states in message
    assert "after %d draws" % (100 * max_states) in message
    held = int(message.split("(")[1].split()[0])
    assert held < max_states // 10


def test_rrt_connect_arguments():
    world = bq.World([], bounds=(0, 0, 10, 10))
    path = bq.plan(world, (1, 1, 0), (9, 9, 2), planner="rrt_connect", robot=RECT, seed=0)
    assert path.states.tolist() == [[1, 1, 0], [9, 9, 2]]  # joined directly
    with pytest.raises(ValueError, match="range"):
        bq.plan(world, (1, 1), (9, 9), planner="rrt_connect", range=0)
    with pytest.raises(ValueError, match="max_states"):
        bq.plan(world, (1, 1), (9, 9), planner="rrt_connect", max_states=1)


def test_odd_configurations_neither_crash_nor_hang():
    from common import run_isolated

    out = run_isolated(
        """
        import math
        import numpy as np
        import brimquell as bq

        world = bq.random_world(10, 1.5, seed=1)
        nan, inf = float("nan"), float("inf")
        rect = bq.Footprint.rectangle(0.5, 0.3)
        odd = np.array([[nan, 1, 0], [1, inf, 0], [1, 1, nan], [1e300, -1e300, 1e300],
                        [5, 5, inf], [-inf, inf, -inf]])
        print(world.is_free(odd, rect).tolist())
        print(world.is_free(odd[:, :2], bq.Disc(1e200)).tolist())
        ok = np.array([[0.5, 0.5, 0.0]] * len(odd))
        print(world.motions_free(ok, odd, rect).tolist())
        print(world.motions_free(ok[:, :2], odd[:, :2], bq.Disc(0.1)).tolist())
        huge = bq.Footprint([(0, 0), (1e150, 0), (0, 1e150)])
        print(world.is_free((5, 5, 0), huge), world.motions_free((5, 5, 0), (5, 5, 3), huge))
        try:
            bq.plan(world, (0.5, 0.5), (9.5, 9.5), planner="rrt_connect", range=1e-12,
                    max_states=5000, seed=0)
        except bq.NoPathError:
            print("gave up")
        """,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    six = str([False] * 6)
    assert lines[:4] == [six, six, six, str([False, False, True, False, False, False])]
    assert lines[4:] == ["False False", "gave up"]


def test_ctrl_c_stops_rrt_connect():
    from common import run_isolated

    result = run_isolated(
        """
        import signal, sys
        import brimquell as bq
        signal.signal(signal.SIGINT, signal.default_int_handler)
        walls = [[(3, 3), (7, 3), (7, 3.5), (3, 3.5)], [(3, 6.5), (7, 6.5), (7, 7), (3, 7)],
                 [(3, 3.5), (3.5, 3.5), (3.5, 6.5), (3, 6.5)],
                 [(6.5, 3.5), (7, 3.5), (7, 6.5), (6.5, 6.5)]]
        world = bq.World(walls, bounds=(0, 0, 10, 10))
        print("ready", flush=True)
        try:
            bq.plan(world, (5, 5, 0), (1, 1, 0), robot=bq.Footprint.rectangle(0.5, 0.3),
                    planner="rrt_connect", max_states=2_000_000_000, range=1e-3, seed=0)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(0)
        except BaseException as e:
            print("other", type(e).__name__, e, flush=True)
            sys.exit(1)
        print("returned", flush=True)
        sys.exit(2)
        """,
        sigint_after=1.0,
    )
    assert result.stdout == "interrupted", (result.stdout, result.stderr)
    assert result.returncode == 0


@pytest.mark.parametrize("robot", [bq.Disc(0.2), RECT])
def test_a_walled_in_start_names_its_configuration(robot):
    # The start's room is closed: none of the roadmap's states is reachable from it.
    walls = [
        [(3, 3), (7, 3), (7, 3.2), (3, 3.2)],
        [(3, 6.8), (7, 6.8), (7, 7), (3, 7)],
        [(3, 3.2), (3.2, 3.2), (3.2, 6.8), (3, 6.8)],
        [(6.8, 3.2), (7, 3.2), (7, 6.8), (6.8, 6.8)],
    ]
    world = bq.World(walls, (0, 0, 10, 10))
    block = bq.World([[(3, 3), (7, 3), (7, 7), (3, 7)]], (0, 0, 10, 10))
    roadmap = bq.build_roadmap(block, 40, seed=1, robot=robot)  # no state in the room
    start = (5.0, 5.0, 0.5)[: robot.dim]
    goal = (1.0, 1.0, 0.0)[: robot.dim]
    with pytest.raises(bq.NoPathError, match=r"start \(5\.0, 5\.0(, 0\.5)?\) sees none") as e:
        bq.plan(world, start, goal, roadmap, robot=robot)
    assert e.value.side == "start"


# --- native bodies and numbers robots cannot hold ----------------------------------------

# Robots' native bodies live as long as their robots, and robots refuse every number
# they cannot hold with a ValueError naming the argument.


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
