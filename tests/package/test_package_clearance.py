"""Planning with a clearance: every state and motion keeps a distance of at least c
from the obstacles and the sides of the bounds, for every robot and motion model.

Answers are checked independently with shapely distances: paths on poses resampled
densely along their motions, single states and motions on random draws."""

import io
import pathlib
import pickle

import numpy as np
import pytest
import shapely
from common import needs_motion_planning, record_bytes

import brimquell as bq

MAPS = str(pathlib.Path(__file__).resolve().parents[1] / "data" / "maps")
C = 0.1
TOL = 1e-9

ROBOTS = {
    "point": bq.Point(),
    "disc": bq.Disc(0.1),
    "footprint": bq.Footprint.rectangle(0.4, 0.25),
}
MODELS = {
    "holonomic": bq.Holonomic(),
    "diffdrive": bq.DiffDrive(reverse=True),
    "reedsshepp": bq.ReedsShepp(0.5),
}


def drawn_world():
    return bq.World(
        [
            [(1.0, 0.0), (1.4, 0.0), (1.4, 2.6), (1.0, 2.6)],
            [(2.4, 1.4), (2.8, 1.4), (2.8, 4.0), (2.4, 4.0)],
            [(1.8, 3.0), (2.1, 3.2), (1.9, 3.5)],
        ],
        bounds=(0.0, 0.0, 4.0, 4.0),
    )


def tb3_world():
    return bq.World.from_map(MAPS + "/tb3_world.yaml")


WORLDS = {
    "drawn": (drawn_world, (0.5, 0.5, 0.0), (3.5, 3.5, 0.0)),
    "tb3": (tb3_world, (-1.9, -0.55, 0.0), (0.55, 1.6, 3.1)),
}


def _walls(world):
    """Every obstacle edge and the sides of the bounds, as one shapely geometry."""
    lines = [shapely.LinearRing(np.asarray(o.points)) for o in world.obstacles]
    x0, y0, x1, y1 = world.bounds
    lines.append(shapely.box(x0, y0, x1, y1).exterior)
    return shapely.MultiLineString([np.asarray(line.coords) for line in lines])


def _bodies(robot, states):
    """The robot's body at each state (a disc as its centre: its radius is subtracted
    from distances), as shapely geometries."""
    states = np.asarray(states, dtype=float).reshape(len(states), -1)
    if isinstance(robot, bq.Footprint):
        v = robot.vertices
        c, s = np.cos(states[:, 2]), np.sin(states[:, 2])
        x = states[:, :1] + c[:, None] * v[:, 0] - s[:, None] * v[:, 1]
        y = states[:, 1:2] + s[:, None] * v[:, 0] + c[:, None] * v[:, 1]
        return shapely.polygons(np.stack([x, y], axis=2))
    return shapely.points(states[:, :2])


def _radius(robot):
    return robot.radius if isinstance(robot, bq.Disc) else 0.0


def distances(world, robot, states, walls=None):
    """The distance of the robot's body at each state from the nearest wall (negative
    values are never returned: 0 for a body meeting one)."""
    walls = _walls(world) if walls is None else walls
    return shapely.distance(_bodies(robot, states), walls) - _radius(robot)


def inside(world, robot, states):
    """Whether the body at each state lies in the bounds and in no obstacle."""
    x0, y0, x1, y1 = world.bounds
    bodies = _bodies(robot, states)
    area = shapely.box(x0, y0, x1, y1)
    blocked = shapely.union_all([shapely.Polygon(np.asarray(o.points)) for o in world.obstacles])
    return shapely.within(bodies, area) & ~shapely.intersects(bodies, blocked)


def _plan(world, start, goal, robot, motion, planner, clearance):
    dim = 3 if (robot.dim == 3 or not isinstance(motion, bq.Holonomic)) else 2
    kwargs = dict(robot=robot, motion=motion, seed=7, planner=planner, clearance=clearance)
    if planner == "prm":
        kwargs["n_states"] = 2000 if isinstance(robot, bq.Footprint) else 1000
    else:
        kwargs["max_states"] = 20000
    return bq.plan(world, start[:dim], goal[:dim], **kwargs)


# --------------------------------------------------------------------------- paths


@needs_motion_planning
@pytest.mark.parametrize("world_name", list(WORLDS))
@pytest.mark.parametrize("planner", ["prm", "rrt_connect"])
@pytest.mark.parametrize("model", list(MODELS))
@pytest.mark.parametrize("robot_name", list(ROBOTS))
def test_paths_keep_the_clearance(world_name, planner, model, robot_name):
    make, start, goal = WORLDS[world_name]
    world, robot, motion = make(), ROBOTS[robot_name], MODELS[model]
    path = _plan(world, start, goal, robot, motion, planner, C)
    assert len(path) >= 2
    dense = np.asarray(path.resample(0.01).states)
    assert inside(world, robot, dense).all()
    assert distances(world, robot, dense).min() >= C - TOL
    # The same path shortened with the clearance keeps it too.
    short = np.asarray(path.shortcut(world, clearance=C).resample(0.01).states)
    assert distances(world, robot, short).min() >= C - TOL


@needs_motion_planning
@pytest.mark.parametrize("planner", ["prm", "rrt_connect"])
@pytest.mark.parametrize(
    "robot_name, model",
    [("point", "holonomic"), ("footprint", "holonomic"), ("disc", "reedsshepp")],
)
def test_zero_clearance_is_no_clearance(planner, robot_name, model):
    make, start, goal = WORLDS["drawn"]
    world, robot, motion = make(), ROBOTS[robot_name], MODELS[model]
    plain = _plan(world, start, goal, robot, motion, planner, None)
    zero = _plan(world, start, goal, robot, motion, planner, 0.0)
    assert np.array_equal(plain.states, zero.states)
    kept = _plan(world, start, goal, robot, motion, planner, C)
    assert distances(world, robot, kept.resample(0.01).states).min() >= C - TOL
    plain_map = bq.build_roadmap(world, 150, 6, seed=3, robot=robot, motion=motion)
    zero_map = bq.build_roadmap(world, 150, 6, seed=3, robot=robot, motion=motion, clearance=0)
    assert record_bytes(plain_map) == record_bytes(zero_map)


# --------------------------------------------------------------------------- corridors


def corridor(gap):
    """A wall across the square (0, 0)-(4, 4) at x in [1.8, 2.2] with a gap of ``gap``
    about y = 2."""
    lo, hi = 2.0 - gap / 2, 2.0 + gap / 2
    return bq.World(
        [
            [(1.8, 0.0), (2.2, 0.0), (2.2, lo), (1.8, lo)],
            [(1.8, hi), (2.2, hi), (2.2, 4), (1.8, 4)],
        ],
        bounds=(0.0, 0.0, 4.0, 4.0),
    )


WIDTH = {"point": 0.0, "disc": 0.2, "footprint": 0.25}


@needs_motion_planning
@pytest.mark.parametrize("model", list(MODELS))
@pytest.mark.parametrize("robot_name", list(ROBOTS))
def test_a_corridor_passes_only_the_body_and_twice_the_clearance(robot_name, model):
    robot, motion = ROBOTS[robot_name], MODELS[model]
    need = WIDTH[robot_name] + 2 * C
    a, b = (1.0, 2.0, 0.0), (3.0, 2.0, 0.0)  # straight through, the long side along x
    dim = 3 if (robot.dim == 3 or not isinstance(motion, bq.Holonomic)) else 2
    a, b = a[:dim], b[:dim]
    narrow, wide = corridor(need - 0.01), corridor(need + 0.01)
    assert not narrow.motions_free(a, b, robot, motion, clearance=C)
    assert wide.motions_free(a, b, robot, motion, clearance=C)
    # Without the clearance the narrow one lets the body through.
    assert narrow.motions_free(a, b, robot, motion)
    # No planner finds a way through the narrow one.
    with pytest.raises(bq.NoPathError):
        bq.plan(
            narrow,
            a,
            b,
            robot=robot,
            motion=motion,
            planner="rrt_connect",
            seed=1,
            max_states=300,
            clearance=C,
        )


@pytest.mark.parametrize("planner", ["prm", "rrt_connect"])
@pytest.mark.parametrize("robot_name", list(ROBOTS))
def test_ends_within_the_clearance_are_refused_by_name(planner, robot_name):
    world, robot = drawn_world(), ROBOTS[robot_name]
    dim = robot.dim
    near_wall = (0.95 - _radius(robot) - (0.2 if robot_name == "footprint" else 0.0), 2.0, 0.0)
    start, goal = (0.5, 0.5, 0.0)[:dim], near_wall[:dim]
    assert world.is_free(goal, robot)
    with pytest.raises(ValueError, match="goal .* within clearance"):
        bq.plan(world, start, goal, robot=robot, planner=planner, clearance=C)
    with pytest.raises(ValueError, match="start .* within clearance"):
        bq.plan(world, goal, start, robot=robot, planner=planner, clearance=C)


# --------------------------------------------------------------------------- queries


@needs_motion_planning
@pytest.mark.parametrize("model", list(MODELS))
@pytest.mark.parametrize("robot_name", list(ROBOTS))
def test_queries_agree_with_shapely_distances(robot_name, model):
    world, robot, motion = drawn_world(), ROBOTS[robot_name], MODELS[model]
    walls = _walls(world)
    rng = np.random.default_rng(5)
    steered = not isinstance(motion, bq.Holonomic)
    dim = 3 if (steered or robot.dim == 3) else 2
    n = 300
    q = np.column_stack(
        [rng.uniform(0, 4, n), rng.uniform(0, 4, n), rng.uniform(-np.pi, np.pi, n)]
    )[:, :dim]
    # States: free with the clearance exactly when inside and at distance >= c.
    got = world.is_free(q, robot, motion, clearance=C)
    d = distances(world, robot, q, walls)
    want = inside(world, robot, q) & (d >= C)
    sure = np.abs(d - C) > 1e-9
    assert np.array_equal(got[sure], want[sure])
    assert got.any() and not got.all()
    # Motions between nearby states (short ones, so that many are free).
    b = q + np.column_stack([rng.uniform(-0.6, 0.6, (n, 2)), rng.uniform(-1, 1, n)])[:, :dim]
    got = world.motions_free(q, b, robot, motion, clearance=C)
    assert got.any() and not got.all()
    for i in range(n):
        poses = np.asarray(bq.Path([q[i], b[i]], robot=robot, motion=motion).resample(0.005).states)
        inn = inside(world, robot, poses).all()
        least = distances(world, robot, poses, walls).min()
        if got[i]:  # certified: no pose along it comes nearer than c
            assert inn and least >= C - TOL, (q[i], b[i], least)
        elif inn and least >= C + 0.05:  # well clear all along: certified
            pytest.fail(f"motion {q[i]} -> {b[i]} keeps {least} but was refused")
    # A clearance of 0 is none.
    assert np.array_equal(
        world.motions_free(q, b, robot, motion, clearance=0),
        world.motions_free(q, b, robot, motion),
    )
    assert np.array_equal(
        world.is_free(q, robot, motion, clearance=0), world.is_free(q, robot, motion)
    )


@pytest.mark.parametrize("bad", [-0.1, float("nan"), float("inf"), "x"])
def test_bad_clearances_are_refused(bad):
    world = drawn_world()
    with pytest.raises(ValueError, match="clearance must be"):
        world.is_free((0.5, 0.5), clearance=bad)
    with pytest.raises(ValueError, match="clearance must be"):
        world.motions_free((0.5, 0.5), (0.6, 0.6), clearance=bad)
    with pytest.raises(ValueError, match="clearance must be"):
        bq.build_roadmap(world, 10, 3, seed=1, clearance=bad)
    with pytest.raises(ValueError, match="clearance must be"):
        bq.plan(world, (0.5, 0.5), (3.5, 3.5), clearance=bad)


# --------------------------------------------------------------------------- roadmaps


def test_roadmaps_remember_their_clearance_and_plans_check_edges_with_theirs():
    from brimquell.roadmap.files import clearance_of

    world, robot = drawn_world(), ROBOTS["disc"]
    roadmap = bq.build_roadmap(world, 300, 8, seed=2, robot=robot, clearance=0.05)
    assert clearance_of(roadmap) == 0.05
    buf = io.BytesIO()
    bq.save(roadmap, buf)
    buf.seek(0)
    for copy in (bq.load(buf), pickle.loads(pickle.dumps(roadmap))):
        assert clearance_of(copy) == 0.05
        assert record_bytes(copy) == record_bytes(roadmap)
    assert clearance_of(bq.build_roadmap(world, 30, 4, seed=2, robot=robot)) == 0.0
    # A roadmap built for a smaller clearance: the path still keeps the larger one.
    path = bq.plan(world, (0.5, 0.5), (3.5, 3.5), roadmap, robot=robot, clearance=0.15)
    assert distances(world, robot, path.resample(0.01).states).min() >= 0.15 - TOL


def test_problems_carry_the_clearance_and_old_digests_stay():
    Problem = bq.Problem
    world = drawn_world()
    plain = Problem(world, (0.5, 0.5), (3.5, 3.5), n_states=200)
    assert "clearance" not in plain.params()
    assert Problem(world, (0.5, 0.5), (3.5, 3.5), n_states=200, clearance=0).params() == (
        plain.params()
    )
    kept = plain.replace(clearance=C)
    assert kept.params()["clearance"] == C and kept != plain
    assert pickle.loads(pickle.dumps(kept)) == kept
    [result] = bq.plan_many([kept], seed=4)
    assert result.status == "ok", result.error
    dense = bq.Path(result.states).resample(0.01).states
    assert distances(world, bq.Point(), dense).min() >= C - TOL
