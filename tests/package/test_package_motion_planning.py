"""Planning with motion models: plans on a drawn world and on a real map whose every
motion is free by an independent dense check (the model's motion sampled here and the
placed body tested against the obstacles with shapely), thin walls off the chord,
directed roadmaps, the roadmap/model match, save/load and pickling of a model's
roadmap, and holonomic planning left as it was.

The car models need their steering; their cases are skipped while it is not built."""

from __future__ import annotations

import copy
import io
import math
import pickle

import numpy as np
import pytest
from common import record_bytes, run_isolated

import brimquell as bq
from brimquell import _native
from brimquell.roadmap.export import to_networkx
from brimquell.roadmap.files import motion_of, robot_of

shapely = pytest.importorskip("shapely")
from shapely.geometry import Polygon as SPolygon  # noqa: E402
from shapely.ops import unary_union  # noqa: E402

MAPS = __import__("pathlib").Path(__file__).resolve().parents[1] / "data" / "maps"

RECT = bq.Footprint.rectangle(0.4, 0.25)
ROBOTS = [bq.Point(), bq.Disc(0.15), RECT]
ROBOT_IDS = ["point", "disc", "rectangle"]
MODELS = [bq.DiffDrive(False), bq.DiffDrive(True), bq.Dubins(0.5), bq.ReedsShepp(0.5)]
MODEL_IDS = ["diff-drive", "diff-drive-reverse", "dubins", "reeds-shepp"]
CARS = (bq.Dubins, bq.ReedsShepp)


def _needs_steering(model):
    """Skips the test while the model's steering is not built (the car models')."""
    try:
        bq.World([], (0, 0, 4, 4)).motions_free((1, 1, 0.0), (2, 2, 1.0), motion=model)
    except RuntimeError as e:
        if "not built" in str(e):
            pytest.skip(f"{model!r}: steering not built yet")
        raise
    if isinstance(model, CARS) and not hasattr(_native, "steering_pieces"):
        pytest.skip("the steering's pieces are not exposed yet")


# ---------------------------------------------------------------------------------------
# The independent reference: the model's motion sampled densely, the body tested with
# shapely.


def _wrap(theta):
    return (np.asarray(theta, dtype=float) + math.pi) % (2 * math.pi) - math.pi


def _spin(frm, to):
    """The turn of a spin on the spot from heading ``frm`` to ``to``: the shorter one;
    a half turn goes clockwise from the higher wrapped heading."""
    turn = float(_wrap(to - frm))
    if abs(abs(turn) - math.pi) < 1e-15:
        return -math.pi if float(_wrap(frm)) > float(_wrap(to)) else math.pi
    return turn


def _precedes(a, b):
    """Whether pose a comes before pose b: x, then y, then the wrapped heading."""
    return (a[0], a[1], float(_wrap(a[2]))) < (b[0], b[1], float(_wrap(b[2])))


def _diff_drive_pieces(reverse, a, b):
    """Turn to face b (or away from it, with ``reverse``, when that turns less), drive
    straight, turn to b's heading: rows (kind, travel, turn), 1 spin and 2 straight."""
    dx, dy = b[0] - a[0], b[1] - a[1]
    d = math.hypot(dx, dy)
    if d == 0:
        return [(1, 0.0, _spin(a[2], b[2]))]
    heading = math.atan2(dy, dx)
    first, last, travel = _spin(a[2], heading), _spin(heading, b[2]), d
    if reverse:
        away = float(_wrap(heading + math.pi))
        f, la = _spin(a[2], away), _spin(away, b[2])
        if abs(f) + abs(la) < abs(first) + abs(last):
            first, last, travel = f, la, -d
    return [(1, 0.0, first), (2, travel, 0.0), (1, 0.0, last)]


def _pieces(model, rho, a, b):
    """The pieces of the model's motion from a to b, as (kind, travel, curvature, turn):
    a differential drive's worked out here, a car's from the core's steering."""
    a, b = np.asarray(a, float), np.asarray(b, float)
    if isinstance(model, bq.DiffDrive):
        # A symmetric motion is the one from its first end, run backwards.
        if model.reverse and _precedes(b, a):
            rows = _diff_drive_pieces(True, b, a)
            return [(k, -t, 0.0, -r) for k, t, r in reversed(rows)]
        return [(k, t, 0.0, r) for k, t, r in _diff_drive_pieces(model.reverse, a, b)]
    rows = np.asarray(_native.steering_pieces(bq.motion.native_motion(model), rho, a, b))
    return [(int(k), t, c, r) for k, t, c, r, _, _ in rows.reshape(-1, 6)]


def _motion_poses(model, rho, a, b, step=0.004):
    """Poses along the motion from a to b, at most ``step`` apart by any body point
    within ``rho`` of the turning point (ends included)."""
    out = [np.asarray(a, float)[None, :]]
    x, y, th = (float(v) for v in a)
    for kind, travel, curvature, turn in _pieces(model, rho, a, b):
        sweep = abs(travel) * (1 + rho * abs(curvature)) + rho * abs(turn)
        t = np.linspace(0.0, 1.0, max(2, int(sweep / step) + 2))
        if kind == 1:  # spin
            poses = np.column_stack([np.full_like(t, x), np.full_like(t, y), th + t * turn])
        elif kind == 2 or curvature == 0:  # straight
            s = t * travel
            poses = np.column_stack(
                [x + s * math.cos(th), y + s * math.sin(th), np.full_like(t, th)]
            )
        else:  # arc
            phi = t * travel * curvature
            poses = np.column_stack(
                [
                    x + (np.sin(th + phi) - math.sin(th)) / curvature,
                    y - (np.cos(th + phi) - math.cos(th)) / curvature,
                    th + phi,
                ]
            )
        out.append(poses)
        x, y, th = poses[-1]
    out.append(np.asarray(b, float)[None, :])
    # The computed end meets b up to rounding.
    assert np.allclose(out[-2][-1, :2], out[-1][0, :2], atol=1e-9)
    return np.vstack(out)


def _obstacles(world):
    union = unary_union([SPolygon(p.points) for p in world.obstacles])
    shapely.prepare(union)
    return union


def _poses_free(world, obstacles, robot, poses):
    """The shapely verdict for each pose: a point in the closed bounds touching no
    obstacle, a disc strictly inside the bounds keeping its radius (less a hair, a
    tangent disc is free) from them, a placed footprint strictly inside the bounds
    not meeting them."""
    x0, y0, x1, y1 = world.bounds
    xy = poses[:, :2]
    if isinstance(robot, bq.Footprint):
        v = robot.vertices
        c, s = np.cos(poses[:, 2])[:, None], np.sin(poses[:, 2])[:, None]
        xs = poses[:, :1] + c * v[:, 0] - s * v[:, 1]
        ys = poses[:, 1:2] + s * v[:, 0] + c * v[:, 1]
        shapes = shapely.polygons(np.stack([xs, ys], axis=2))
        inside = (xs.min(1) > x0) & (xs.max(1) < x1) & (ys.min(1) > y0) & (ys.max(1) < y1)
        return inside & ~shapely.intersects(shapes, obstacles)
    points = shapely.points(xy)
    if isinstance(robot, bq.Disc):
        r = robot.radius
        inside = (
            (xy[:, 0] - r > x0) & (xy[:, 0] + r < x1) & (xy[:, 1] - r > y0) & (xy[:, 1] + r < y1)
        )
        return inside & ~shapely.dwithin(points, obstacles, r * (1 - 1e-6))
    inside = (xy[:, 0] >= x0) & (xy[:, 0] <= x1) & (xy[:, 1] >= y0) & (xy[:, 1] <= y1)
    return inside & ~shapely.intersects(points, obstacles)


def _rho(robot):
    return bq.robots.native_body(robot).rho


def _assert_path_drives_freely(world, obstacles, robot, model, states):
    for a, b in zip(states[:-1], states[1:]):
        poses = _motion_poses(model, _rho(robot), a, b)
        assert _poses_free(world, obstacles, robot, poses).all(), (a, b)


# ---------------------------------------------------------------------------------------
# Worlds and problems

DRAWN = bq.World(
    [
        [(2.0, 0.0), (2.3, 0.0), (2.3, 2.6), (2.0, 2.6)],
        [(4.0, 1.4), (4.3, 1.4), (4.3, 4.0), (4.0, 4.0)],
        [(0.8, 3.0), (1.6, 3.0), (1.6, 3.4), (0.8, 3.4)],
    ],
    (0.0, 0.0, 6.0, 4.0),
)
# Start and goal of each world, on either side of its walls (the arena's from its left
# side between the pillars to its top).
PROBLEMS = {
    "drawn": (DRAWN, (0.8, 0.8, 0.3), (5.0, 2.6, 1.2)),
    "tb3_world": (
        bq.World.from_map(MAPS / "tb3_world.yaml"),
        (-1.9, -0.55, 0.0),
        (0.55, 1.6, 3.1),
    ),
}


@pytest.fixture(scope="module", params=list(PROBLEMS))
def problem(request):
    world, start, goal = PROBLEMS[request.param]
    return world, _obstacles(world), start, goal


@pytest.mark.parametrize("planner", ["prm", "rrt_connect"])
@pytest.mark.parametrize("model", MODELS, ids=MODEL_IDS)
@pytest.mark.parametrize("robot", ROBOTS, ids=ROBOT_IDS)
def test_plans_drive_freely_and_are_reproducible(problem, robot, model, planner):
    _needs_steering(model)
    world, obstacles, start, goal = problem
    assert not world.motions_free(start, goal, robot, motion=model)  # the planners must work
    n_states = 1500 if isinstance(model, CARS) else 700
    kwargs = dict(robot=robot, motion=model, planner=planner, seed=7, n_states=n_states)
    path = bq.plan(world, start, goal, **kwargs)
    states = path.states
    assert states.shape[1] == 3 and len(states) >= 3
    np.testing.assert_array_equal(states[0], start)
    np.testing.assert_array_equal(states[-1], goal)
    assert path.motion == model
    assert path.robot == (None if isinstance(robot, bq.Point) else robot)
    _assert_path_drives_freely(world, obstacles, robot, model, states)
    # The core certified each motion as this world answers it, in the travel direction.
    assert world.motions_free(states[:-1], states[1:], robot, motion=model).all()
    np.testing.assert_array_equal(bq.plan(world, start, goal, **kwargs).states, states)


@pytest.mark.parametrize("model", MODELS, ids=MODEL_IDS)
@pytest.mark.parametrize("robot", ROBOTS, ids=ROBOT_IDS)
def test_free_direct_motion_is_the_path(robot, model):
    _needs_steering(model)
    world = bq.World([[(8, 8), (9, 8), (9, 9), (8, 9)]], (0, 0, 10, 10))
    start, goal = (2.0, 2.0, 0.5), (5.0, 3.0, -2.5)
    for planner in ("prm", "rrt_connect"):
        path = bq.plan(world, start, goal, robot=robot, motion=model, planner=planner, seed=1)
        np.testing.assert_array_equal(path.states, [start, goal])
        assert path.motion == model
    # The heading is taken modulo a full turn; start and goal are poses for every robot.
    wrapped = bq.plan(world, (2.0, 2.0, 0.5 + 4 * math.pi), goal, robot=robot, motion=model)
    assert wrapped.states[0, 2] == pytest.approx(0.5, abs=1e-12)
    with pytest.raises(ValueError):
        bq.plan(world, (2.0, 2.0), (5.0, 3.0), robot=robot, motion=model)


@pytest.mark.parametrize("model", MODELS, ids=MODEL_IDS)
@pytest.mark.parametrize("robot", ROBOTS, ids=ROBOT_IDS)
def test_refusals_name_the_pose_the_model_and_the_planner(robot, model):
    world = bq.World([[(4, 4), (6, 4), (6, 6), (4, 6)]], (0, 0, 10, 10))
    with pytest.raises(ValueError, match=r"start \(5\.0, 5\.0, 0\.0\) is in collision"):
        bq.plan(world, (5, 5, 0), (1, 1, 0), robot=robot, motion=model)
    with pytest.raises(ValueError, match=r"goal \(5\.0, 5\.0, 0\.0\) is in collision"):
        bq.plan(world, (1, 1, 0), (5, 5, 0), robot=robot, motion=model)
    with pytest.raises(ValueError, match="planner='exact'.*" + type(model).__name__):
        bq.plan(world, (1, 1, 0), (2, 2, 0), robot=robot, motion=model, planner="exact")


# ---------------------------------------------------------------------------------------
# A thin wall off the chord


def _body_shape(robot, pose):
    """The robot's body placed at the pose, as a shapely geometry."""
    if isinstance(robot, bq.Footprint):
        v = robot.vertices
        c, s = math.cos(pose[2]), math.sin(pose[2])
        return SPolygon(
            np.column_stack(
                [pose[0] + c * v[:, 0] - s * v[:, 1], pose[1] + s * v[:, 0] + c * v[:, 1]]
            )
        )
    return (
        shapely.Point(pose[0], pose[1]).buffer(_rho(robot), quad_segs=32)
        if _rho(robot)
        else shapely.Point(pose[0], pose[1])
    )


THIN_WALL_CASES = [
    (RECT, bq.DiffDrive(False), (2.0, 2.0, math.pi / 2), (3.5, 2.4, math.pi / 2)),
    (RECT, bq.DiffDrive(True), (2.0, 2.0, math.pi / 2), (3.5, 2.4, math.pi / 2)),
] + [
    (robot, car, (2.0, 2.0, 0.0), (2.0, 3.2, math.pi))
    for car in (bq.Dubins(0.5), bq.ReedsShepp(0.5))
    for robot in ROBOTS
]


@pytest.mark.parametrize(
    "robot, model, a, b",
    THIN_WALL_CASES,
    ids=[
        f"{r.kind}-{m.kind}{'-rev' if getattr(m, 'reverse', False) else ''}"
        for r, m, _, _ in THIN_WALL_CASES
    ],
)
def test_a_thin_wall_off_the_chord_stops_the_drive(robot, model, a, b):
    # A wall a thousandth thick where the motion reaches farthest from the chord between
    # the two positions: the chord (and a point's or a disc's straight way) stays free,
    # the model's motion meets the wall and is refused, from either end for a
    # symmetric model.
    _needs_steering(model)
    open_world = bq.World([], (0, 0, 6, 6))
    assert open_world.motions_free(a, b, robot, motion=model)
    poses = _motion_poses(model, _rho(robot), a, b)
    chord = shapely.LineString([a[:2], b[:2]])
    if isinstance(robot, bq.Footprint):
        v = robot.vertices
        c, s = np.cos(poses[:, 2])[:, None], np.sin(poses[:, 2])[:, None]
        reach = np.stack(
            [poses[:, :1] + c * v[:, 0] - s * v[:, 1], poses[:, 1:2] + s * v[:, 0] + c * v[:, 1]],
            axis=2,
        ).reshape(-1, 2)
    else:
        reach = poses[:, :2]
    # Of the points the body reaches, those clear of it at both ends; the farthest from
    # the chord.
    ends = [_body_shape(robot, q) for q in (a, b)]
    points = shapely.points(reach)
    clear = (shapely.distance(points, ends[0]) > 0.01) & (shapely.distance(points, ends[1]) > 0.01)
    far = reach[clear][np.argmax(shapely.distance(points[clear], chord))]
    t = 1e-3
    wall = [
        (far[0] - t, far[1] - t),
        (far[0] + t, far[1] - t),
        (far[0] + t, far[1] + t),
        (far[0] - t, far[1] + t),
    ]
    world = bq.World([wall], (0, 0, 6, 6))
    assert world.is_free([a, b], robot, motion=model).all()
    assert world.segments_free(a[:2], b[:2])
    assert not _poses_free(world, _obstacles(world), robot, poses).all()
    assert not world.motions_free(a, b, robot, motion=model)
    if model.symmetric:
        assert not world.motions_free(b, a, robot, motion=model)


# ---------------------------------------------------------------------------------------
# Roadmaps of a model

DIRECTED_WORLD = bq.World(
    [
        [(2.0, 1.0), (2.004, 1.0), (2.004, 9.0), (2.0, 9.0)],
        [(5.0, 0.5), (5.004, 0.5), (5.004, 6.0), (5.0, 6.0)],
        [(7.0, 3.0), (7.004, 3.0), (7.004, 9.5), (7.0, 9.5)],
    ],
    (0.0, 0.0, 10.0, 10.0),
)


def _lengths(model, rho, a, b):
    """The length of each motion a[i] -> b[i], from its pieces: the metres driven, and
    rho per radian spun on the spot."""
    return np.array(
        [
            sum(rho * abs(r) if k == 1 else abs(t) for k, t, _, r in _pieces(model, rho, p, q))
            for p, q in zip(a, b)
        ]
    )


@pytest.mark.parametrize("model", MODELS, ids=MODEL_IDS)
@pytest.mark.parametrize("robot", ROBOTS, ids=ROBOT_IDS)
def test_roadmap_edges_price_each_way(robot, model):
    _needs_steering(model)
    roadmap = bq.build_roadmap(DIRECTED_WORLD, 250, k=8, seed=4, robot=robot, motion=model)
    assert roadmap.state_size == 3 and roadmap.n_states == 250 and motion_of(roadmap) == model
    e = bq.edges(roadmap, unique=False)
    states, (v, w), cost = e.states, e.index.T, e.costs
    assert DIRECTED_WORLD.is_free(states, robot, motion=model).all()
    free = DIRECTED_WORLD.motions_free(states[v], states[w], robot, motion=model)
    length = _lengths(model, _rho(robot), states[v], states[w])
    np.testing.assert_allclose(cost[free], length[free] ** 2, rtol=1e-12)
    assert (cost[~free] == np.inf).all()
    # Each way's row has its way back at the other end; no edge is blocked both ways.
    back = {(int(i), int(j)): c for i, j, c in zip(v, w, cost)}
    assert all((j, i) in back for i, j in back)
    assert all(c < np.inf or back[j, i] < np.inf for (i, j), c in back.items())
    one_way = sum((c == np.inf) != (back[j, i] == np.inf) for (i, j), c in back.items())
    if model.symmetric:
        assert one_way == 0 and all(c == back[j, i] for (i, j), c in back.items())
    elif isinstance(robot, bq.Footprint) or isinstance(model, bq.Dubins):
        assert one_way > 0
    # networkx: a DiGraph of the ways that can be driven for an asymmetric model.
    g = to_networkx(roadmap)
    assert g.is_directed() == (not model.symmetric)
    ways = {(i, j) for (i, j), c in back.items() if c < np.inf}
    if g.is_directed():
        assert set(g.edges) == ways
        for i, j in list(ways)[:50]:
            assert g.edges[i, j]["cost"] == back[i, j]
    else:
        assert {tuple(sorted(x)) for x in g.edges} == {tuple(sorted(x)) for x in ways}


def test_roadmap_of_another_model_is_refused_naming_both():
    world = DIRECTED_WORLD
    forward = bq.build_roadmap(world, 60, seed=1, robot=RECT, motion=bq.DiffDrive(False))
    plain = bq.build_roadmap(world, 60, seed=1, robot=RECT)
    start, goal = (1, 1, 0.0), (9, 9, 0.0)
    with pytest.raises(ValueError, match=r"DiffDrive\(reverse=False\).*DiffDrive\(reverse=True\)"):
        bq.plan(world, start, goal, forward, robot=RECT, motion=bq.DiffDrive(True))
    with pytest.raises(ValueError, match=r"Holonomic\(\).*DiffDrive\(reverse=False\)"):
        bq.plan(world, start, goal, plain, robot=RECT, motion=bq.DiffDrive(False))
    with pytest.raises(ValueError, match=r"DiffDrive\(reverse=False\).*Holonomic\(\)"):
        bq.plan(world, start, goal, forward, robot=RECT)
    with pytest.raises(ValueError, match=r"built for Footprint.*not for robot Disc"):
        bq.plan(world, start, goal, forward, robot=bq.Disc(0.1), motion=bq.DiffDrive(False))


@pytest.mark.parametrize("model", MODELS, ids=MODEL_IDS)
def test_save_load_and_pickling_keep_the_model_and_each_ways_cost(model, tmp_path):
    _needs_steering(model)
    roadmap = bq.build_roadmap(DIRECTED_WORLD, 200, k=8, seed=2, robot=RECT, motion=model)
    bq.save(roadmap, tmp_path / "r.npz")
    copies = [
        bq.load(tmp_path / "r.npz"),
        pickle.loads(pickle.dumps(roadmap)),
        copy.deepcopy(roadmap),
    ]

    def planned(r):
        try:
            return bq.plan(
                DIRECTED_WORLD, (1.0, 1.0, 0.0), (9.0, 9.0, 1.0), r, robot=RECT, motion=model
            ).states.tolist()
        except bq.NoPathError as e:
            return str(e)

    want = planned(roadmap)
    for again in copies:
        assert motion_of(again) == model and robot_of(again) == RECT
        assert record_bytes(again) == record_bytes(roadmap)
        assert planned(again) == want
    if model.symmetric:
        return
    # Without its model a file is a holonomic roadmap's, whose edges cost the same both
    # ways: the directed costs are refused as corrupt.
    with np.load(tmp_path / "r.npz") as npz:
        fields = {k: npz[k] for k in npz.files if k != "motion"}
    buf = io.BytesIO()
    np.savez(buf, **fields)
    buf.seek(0)
    with pytest.raises(ValueError, match="corrupt"):
        bq.load(buf)


# ---------------------------------------------------------------------------------------
# Holonomic planning is today's


@pytest.mark.parametrize("robot", ROBOTS, ids=ROBOT_IDS)
def test_holonomic_model_changes_nothing(robot):
    world = bq.random_world(15, 1.2, seed=5)
    plain = bq.build_roadmap(world, 300, k=8, seed=3, robot=robot)
    same = bq.build_roadmap(world, 300, k=8, seed=3, robot=robot, motion=bq.Holonomic())
    assert record_bytes(plain) == record_bytes(same) and motion_of(same) == bq.Holonomic()
    rng = np.random.default_rng(6)
    q = rng.uniform(0, 10, (400, robot.dim))
    free = world.is_free(q, robot)
    start, goal = q[free][0], q[free][-1]
    for planner in ("prm", "rrt_connect"):
        a = bq.plan(world, start, goal, robot=robot, planner=planner, seed=2, n_states=300)
        b = bq.plan(
            world,
            start,
            goal,
            robot=robot,
            planner=planner,
            seed=2,
            n_states=300,
            motion=bq.Holonomic(),
        )
        np.testing.assert_array_equal(a.states, b.states)
        assert b.motion == bq.Holonomic()
    np.testing.assert_array_equal(
        world.motions_free(q[:-1], q[1:], robot),
        world.motions_free(q[:-1], q[1:], robot, motion=bq.Holonomic()),
    )


# ---------------------------------------------------------------------------------------
# Inputs the native code must survive


def test_native_motion_queries_survive_odd_input():
    # Poses that are not finite, or far outside any world, in the native motion and
    # state queries and in rrt_connect (which plan never hands them): no crash, no motion
    # to or from such a pose is free, and shapes that are not rows of poses are refused.
    result = run_isolated(
        """
        import json, math
        import numpy as np
        import brimquell as bq
        from brimquell import _native
        from brimquell.motion import native_motion
        world = bq.World([[(4, 4), (6, 4), (6, 6), (4, 6)]], (0, 0, 10, 10))
        bodies = [bq.robots.native_body(r) for r in (bq.Point(), bq.Disc(0.2),
                  bq.Footprint.rectangle(0.4, 0.25))]
        out = {"motions": [], "states": [], "refused": 0, "rrt": []}
        for model in (bq.DiffDrive(False), bq.DiffDrive(True)):
            m = native_motion(model)
            for body in bodies:
                for v in (math.nan, math.inf, -math.inf, 1e300, -1e300):
                    # (A heading of 1e300 is a heading: taken modulo a full turn.)
                    a = np.array([[1.0, 1.0, 0.0], [v, 1.0, 0.0], [1.0, 1.0, 0.0]])
                    b = np.array([[v, v, v], [2.0, 2.0, 0.0], [2.0, 2.0, v]])
                    if math.isfinite(v):
                        a, b = a[:2], b[:2]
                    out["motions"] += world._native.motions_free(body, a, b, m).tolist()
                    out["motions"] += world._native.motions_free(body, b, a, m).tolist()
                    out["states"] += world._native.states_free(body, np.vstack([b[:1], a[1:2]])).tolist()
                for bad in (np.zeros((2, 2)), np.zeros((3,)), np.zeros((2, 4))):
                    try:
                        world._native.motions_free(body, bad, bad, m)
                    except ValueError:
                        out["refused"] += 1
                try:
                    _native.rrt_connect(world._native, body, np.zeros(2), np.zeros(2),
                                        [1, 2, 3, 4], 10, 1.0, m)
                except ValueError:
                    out["refused"] += 1
                s = np.array([1.0, 1.0, 0.0])
                for g in ((math.nan, 2.0, 0.0), (9.0, 9.0, math.inf), (1e300, 2.0, 0.0)):
                    found = _native.rrt_connect(world._native, body, s, np.array(g),
                                                [1, 2, 3, 4], 30, 1.0, m)[0]
                    out["rrt"].append(len(found))
        print(json.dumps(out))
        """
    ).json()
    assert result["refused"] == 2 * 3 * 4
    assert result["rrt"] == [0] * len(result["rrt"])
    assert not any(result["states"]) and not any(result["motions"])


@pytest.mark.parametrize("model", MODELS, ids=MODEL_IDS)
@pytest.mark.parametrize("robot", ROBOTS, ids=ROBOT_IDS)
def test_shortcut_keeps_only_drives_the_model_can_make(problem, robot, model):
    _needs_steering(model)
    world, obstacles, start, goal = problem
    path = bq.plan(world, start, goal, robot=robot, motion=model, planner="rrt_connect", seed=3)
    short = path.shortcut(world)
    assert short.motion == model and short.length <= path.length
    np.testing.assert_array_equal(short.states[[0, -1]], path.states[[0, -1]])
    _assert_path_drives_freely(world, obstacles, robot, model, short.states)
    if isinstance(model, bq.Dubins):
        assert (short.directions == 1).all()
