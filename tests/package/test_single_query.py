"""plan without a roadmap grows one only until start and goal connect.

The grown roadmap is checked against the build of as many states (bit for bit) and its
size against an independent reference: networkx's components of the roadmaps built at
each batch boundary, with start and goal joined to the states they see."""

import math
import sys

import networkx as nx
import numpy as np
import pytest

import brimquell as bq
from brimquell import _native
from brimquell.roadmap import seed_state

# The module (the package's `plan` is the function of the same name).
plan_module = sys.modules["brimquell.planning.plan"]

BATCH = plan_module._QUERY_BATCH


def _grid_world():
    occupied = np.zeros((15, 15), dtype=bool)
    occupied[3:12, 7] = True  # a wall with gaps at both ends
    occupied[7, 2:7] = True
    occupied[2, 9:14] = True
    occupied[11:13, 10:12] = True
    return bq.World.from_grid(occupied)


WORLDS = {
    "example": (bq.World.example, (0.5, 0.5), (9.5, 9.5)),
    "grid": (_grid_world, (1.5, 13.5), (13.5, 1.5)),
}

CASES = [
    # world, robot, motion, start and goal for the robot
    ("example", None, None, None),
    ("grid", None, None, None),
    ("example", bq.Disc(0.1), None, None),
    ("example", bq.Footprint.rectangle(0.3, 0.2), None, (0.0, 1.0)),
    ("example", None, bq.Dubins(0.3), (0.0, 1.0)),
]


def _problem(world_name, robot, motion, thetas):
    make, a, b = WORLDS[world_name]
    if thetas is not None:
        a, b = (*a, thetas[0]), (*b, thetas[1])
    return make(), np.array(a, dtype=float), np.array(b, dtype=float)


def _grown(world, a, b, n_states, k, seed, robot, motion, further):
    until = (a, b, further)
    return plan_module._build_roadmap(
        world,
        n_states,
        k,
        seed_state(seed),
        BATCH,
        None,
        bq.robots.robot_or_point(robot),
        bq.motion.motion_or_holonomic(motion),
        0.0,
        None,
        until,
    )


def _same_roadmap(r, s):
    assert r.n_states == s.n_states
    np.testing.assert_array_equal(_native.vertex_states(r), _native.vertex_states(s))
    for x, y in zip(_native.roadmap_edges(r, False), _native.roadmap_edges(s, False)):
        np.testing.assert_array_equal(x, y)


def _connected(world, roadmap, a, b, robot, motion):
    """Whether a and b connect through the roadmap (edges either way), by networkx."""
    g = nx.Graph(bq.to_networkx(roadmap))
    states = _native.vertex_states(roadmap)
    if len(states) == 0:
        return False
    n = len(states)
    from_a = world.motions_free(np.broadcast_to(a, states.shape), states, robot, motion)
    to_b = world.motions_free(states, np.broadcast_to(b, states.shape), robot, motion)
    g.add_edges_from(("a", v) for v in range(n) if from_a[v])
    g.add_edges_from((v, "b") for v in range(n) if to_b[v])
    return "a" in g and "b" in g and nx.has_path(g, "a", "b")


@pytest.mark.parametrize("world_name, robot, motion, thetas", CASES)
def test_the_grown_roadmap_is_the_build_of_as_many_states_first_connected(
    world_name, robot, motion, thetas
):
    world, a, b = _problem(world_name, robot, motion, thetas)
    k, seed, n_states = 8, 3, 2000
    grown = _grown(world, a, b, n_states, k, seed, robot, motion, 0.0)
    m = grown.n_states
    assert 0 < m < n_states and m % BATCH == 0
    built = bq.build_roadmap(world, m, k, seed, robot=robot, motion=motion)
    _same_roadmap(grown, built)
    # The first batch boundary at which networkx finds start and goal connected.
    assert _connected(world, built, a, b, robot, motion)
    if m > BATCH:
        before = bq.build_roadmap(world, m - BATCH, k, seed, robot=robot, motion=motion)
        assert not _connected(world, before, a, b, robot, motion)
    # Growing a further share ends at the first boundary past it.
    further = _grown(world, a, b, n_states, k, seed, robot, motion, 0.25)
    assert further.n_states == min(n_states, BATCH * math.ceil((m + math.ceil(0.25 * m)) / BATCH))


@pytest.mark.parametrize("world_name, robot, motion, thetas", CASES)
def test_plan_without_a_roadmap_searches_the_grown_one(world_name, robot, motion, thetas):
    world, a, b = _problem(world_name, robot, motion, thetas)
    grown = _grown(world, a, b, 2000, 10, 5, robot, motion, plan_module._QUERY_FURTHER)
    path = bq.plan(world, a, b, seed=5, robot=robot, motion=motion)
    again = bq.plan(world, a, b, seed=5, robot=robot, motion=motion)
    on_it = bq.plan(world, a, b, grown, robot=robot, motion=motion)
    assert path.states.tobytes() == again.states.tobytes() == on_it.states.tobytes()
    assert grown.n_states < 2000
    assert world.motions_free(path.states[:-1], path.states[1:], robot, motion).all()


def test_start_and_goal_never_connected_build_every_state_and_raise():
    occupied = np.zeros((15, 15), dtype=bool)
    occupied[:, 7] = True  # a wall across the whole map
    world = bq.World.from_grid(occupied)
    a, b = np.array([1.5, 1.5]), np.array([13.5, 1.5])
    grown = _grown(world, a, b, 100, 10, 1, None, None, 0.25)
    assert grown.n_states == 100
    with pytest.raises(bq.NoPathError):
        bq.plan(world, a, b, n_states=100, seed=1)


def test_a_query_needs_both_ends_of_the_right_width():
    world = bq.World.example()
    with pytest.raises(ValueError, match="both"):
        _native.build_roadmap(world._native, 50, 5, seed_state(1), 32, until_start=[0.5, 0.5])
    with pytest.raises(ValueError, match="2 values"):
        _native.build_roadmap(
            world._native,
            50,
            5,
            seed_state(1),
            32,
            until_start=[0.5, 0.5, 0.0],
            until_goal=[9.5, 9.5, 0.0],
        )
    with pytest.raises(ValueError, match="further"):
        _native.build_roadmap(
            world._native,
            50,
            5,
            seed_state(1),
            32,
            until_start=[0.5, 0.5],
            until_goal=[9.5, 9.5],
            further=-1.0,
        )


@pytest.mark.parametrize(
    "world_name, a, b",
    [
        ("example", (0.5, 0.5), (9.5, 9.5)),
        ("example", [0.5, 0.5], np.array([9.5, 9.5])),
        ("example", (np.float64(0.5), 1), np.array([9, 9])),
        ("example", (0.5, 0.5), (0.5, 0.5)),  # start is goal
        ("example", (0.5, 0.5), (0.5, 0.7)),  # joined directly
        ("grid", (1.5, 13.5), (13.5, 1.5)),
    ],
)
def test_a_points_tree_query_answers_as_the_checked_path_does(world_name, a, b):
    # A clearance (of 0: none) takes plan's general path (every check in Python);
    # without one a point's rrt_connect takes the short one: the same states, bit for
    # bit, with a time limit or without.
    world = WORLDS[world_name][0]()
    for seed in (0, 7):
        quick = bq.plan(world, a, b, planner="rrt_connect", seed=seed)
        timed = bq.plan(world, a, b, planner="rrt_connect", seed=seed, time_limit=1e6)
        checked = bq.plan(world, a, b, planner="rrt_connect", seed=seed, clearance=0.0)
        assert quick.states.tobytes() == checked.states.tobytes() == timed.states.tobytes()
        assert (quick.robot, quick.motion) == (checked.robot, checked.motion)
        assert not quick.states.flags.writeable


@pytest.mark.parametrize(
    "a, message",
    [
        ((float("nan"), 0.5), "finite"),
        ((-1.0, 0.5), "outside"),
        ((4.75, 3.95), "inside obstacle"),
        (np.array([[0.5, 0.5]]), "two numbers"),
        ("ab", "two numbers"),
        ([True, 0.5], ""),  # a bool is a number to numpy: planned as (1.0, 0.5)
        ((10**400, 0.5), "too large"),
    ],
)
def test_a_points_tree_query_takes_and_refuses_ends_as_before(a, message):
    world = bq.World.example()
    assert not world.is_free((4.75, 3.95))
    if not message:
        quick = bq.plan(world, a, (9.5, 9.5), planner="rrt_connect", seed=1)
        checked = bq.plan(world, a, (9.5, 9.5), planner="rrt_connect", seed=1, clearance=0.0)
        assert quick.states.tobytes() == checked.states.tobytes()
        return
    with pytest.raises((ValueError, TypeError), match=message) as quick:
        bq.plan(world, a, (9.5, 9.5), planner="rrt_connect", seed=1)
    with pytest.raises(type(quick.value)) as checked:
        bq.plan(world, a, (9.5, 9.5), planner="rrt_connect", seed=1, clearance=0.0)
    assert str(quick.value) == str(checked.value)


def test_a_points_tree_query_keeps_its_time_limit():
    # A maze that RRT-Connect cannot cross in a few states: a time limit far too short
    # ends it with the message of plan's general path, and a bad limit is refused.
    world = _grid_world()
    with pytest.raises(bq.NoPathError, match="time limit of 1e-09 s .rrt_connect: "):
        bq.plan(world, (1.5, 13.5), (13.5, 1.5), planner="rrt_connect", seed=1, time_limit=1e-9)
    with pytest.raises(ValueError, match="time_limit"):
        bq.plan(world, (1.5, 13.5), (13.5, 1.5), planner="rrt_connect", time_limit=-1.0)
