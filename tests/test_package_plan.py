"""brimquell.plan and Path: free, short paths between any two free points."""

import networkx as nx
import numpy as np
import pytest
from common import BOX10, record_bytes, wall_world

import _brimquell
import brimquell as bq


@pytest.fixture(scope="module")
def world():
    return wall_world()


@pytest.fixture(scope="module")
def roadmap(world):
    return bq.build_roadmap(world, 1500, k=10, seed=11)


def segments_all_free(world, path):
    s = path.states
    return bool(world.segments_free(s[:-1], s[1:]).all()) if len(s) > 1 else True


@pytest.mark.parametrize(
    "start, goal",
    [
        ((1.0, 1.0), (9.0, 1.0)),
        ((0.0, 0.0), (10.0, 0.0)),  # corners of the bounds
        ((3.9, 0.5), (6.1, 0.5)),  # hugging the wall
        ((1.0, 9.0), (9.0, 9.5)),  # in sight of each other: the straight segment
    ],
)
def test_plan_paths_are_free_and_no_longer_than_the_squared_cost_path(world, roadmap, start, goal):
    before = record_bytes(roadmap)
    p = bq.plan(world, start, goal, roadmap)
    c = bq.plan(world, start, goal, roadmap, weight="cost")
    assert record_bytes(roadmap) == before  # the user's roadmap is not changed
    for path in (p, c):
        assert tuple(path.states[0]) == start and tuple(path.states[-1]) == goal
        assert segments_all_free(world, path)
    assert p.length <= c.length * (1 + 1e-12)
    assert c.cost <= p.cost * (1 + 1e-12) or len(c) >= len(p)
    if world.segments_free(start, goal):
        assert len(p) == 2


def test_plan_is_the_shortest_path_of_the_joined_graph(world, roadmap):
    # Independent reference: networkx Dijkstra by Euclidean length on the roadmap plus
    # start and goal joined to their visible 10 nearest states.
    start, goal = np.array([1.0, 2.0]), np.array([8.5, 3.0])
    g = bq.to_networkx(roadmap)
    states = bq.vertex_states(roadmap)
    for name, p in (("s", start), ("g", goal)):
        near = np.argsort(np.sum((states - p) ** 2, axis=1))[:10]
        for v in near[world.segments_free(p, states[near])]:
            g.add_edge(name, int(v), length=float(np.linalg.norm(states[v] - p)))
    expected = nx.dijkstra_path_length(g, "s", "g", weight="length")
    assert bq.plan(world, start, goal, roadmap).length == pytest.approx(expected, rel=1e-12)


def test_plan_builds_its_own_roadmap_reproducibly(world):
    a = bq.plan(world, (1, 1), (9, 1), n_states=500, seed=5)
    b = bq.plan(world, (1, 1), (9, 1), n_states=500, seed=5)
    assert a.states.tobytes() == b.states.tobytes()


def test_start_behind_blocked_neighbours_tries_more_states():
    # The roadmap states nearest to the start lie behind a bar; only farther ones can
    # be seen, so more than `connect` must be tried.
    bar = [(2, 2), (8, 2), (8, 3), (2, 3)]
    world = bq.World([bar], BOX10)
    r = _brimquell.Roadmap(2)
    for s in ([5.0, 4.0], [5.5, 4.0], [0.5, 0.5], [0.5, 9.5]):
        r.add_node(s, np.zeros((0, 2)), [])
    r.add_node([0.5, 5.0], [[0.5, 0.5], [0.5, 9.5]], [20.25, 20.25])
    p = bq.plan(world, (5, 1), (0.5, 9.5), r, connect=1)
    assert segments_all_free(world, p)
    np.testing.assert_array_equal(p.states[1], [0.5, 0.5])


def test_cut_off_sides_are_named(world):
    # A closed box around (1.5, 1.5), made of four solid bars.
    bars = [
        [(0.5, 0.5), (2.5, 0.5), (2.5, 0.6), (0.5, 0.6)],
        [(0.5, 2.4), (2.5, 2.4), (2.5, 2.5), (0.5, 2.5)],
        [(0.5, 0.5), (0.6, 0.5), (0.6, 2.5), (0.5, 2.5)],
        [(2.4, 0.5), (2.5, 0.5), (2.5, 2.5), (2.4, 2.5)],
    ]
    boxed = bq.World(bars, BOX10)
    r = bq.build_roadmap(boxed, 300, seed=1)
    r = _without_states_inside(r, boxed)
    with pytest.raises(bq.NoPathError, match="start is cut off") as e:
        bq.plan(boxed, (1.5, 1.5), (8, 8), r)
    assert e.value.side == "start"
    with pytest.raises(bq.NoPathError, match="goal is cut off") as e:
        bq.plan(boxed, (8, 8), (1.5, 1.5), r)
    assert e.value.side == "goal"


def _without_states_inside(roadmap, world):
    """A copy of `roadmap` keeping only the states outside [0.5, 2.5]^2."""
    states = bq.vertex_states(roadmap)
    keep = ~np.all((states >= 0.5) & (states <= 2.5), axis=1)
    # Join each kept state to the free ones among its nearest earlier kept states.
    r = _brimquell.Roadmap(2)
    kept = states[keep]
    r.add_node(kept[0], np.zeros((0, 2)), [])
    for i in range(1, len(kept)):
        prev = kept[:i]
        near = prev[np.argsort(np.sum((prev - kept[i]) ** 2, axis=1))[:8]]
        near = near[world.segments_free(kept[i], near)]
        r.add_node(kept[i], near.reshape(-1, 2), np.sum((near - kept[i]) ** 2, axis=1))
    return r


def test_disconnected_roadmap_parts_are_reported(world):
    r = _brimquell.Roadmap(2)
    r.add_node([1.0, 9.5], np.zeros((0, 2)), [])
    r.add_node([9.0, 9.5], np.zeros((0, 2)), [])
    with pytest.raises(bq.NoPathError, match="not connected") as e:
        bq.plan(world, (1.0, 1.0), (9.0, 1.0), r)
    assert e.value.side is None


@pytest.mark.parametrize(
    "start, goal, word",
    [
        ((5.0, 4.0), (1.0, 1.0), "start .* inside obstacle 0"),
        ((1.0, 1.0), (5.0, 4.0), "goal .* inside obstacle 0"),
        ((-1.0, 1.0), (1.0, 1.0), "start .* outside"),
        ((1.0, 1.0), (1.0, 11.0), "goal .* outside"),
        ((np.nan, 1.0), (1.0, 1.0), "start must be finite"),
        ((1.0, 1.0, 1.0), (1.0, 1.0), "start must be two numbers"),
        ((1.0, 1.0), "here", "goal must be two numbers"),
    ],
)
def test_bad_points_are_refused_with_their_name(world, roadmap, start, goal, word):
    with pytest.raises(ValueError, match=word):
        bq.plan(world, start, goal, roadmap)


def test_other_bad_plan_arguments(world, roadmap):
    with pytest.raises(ValueError, match="weight"):
        bq.plan(world, (1, 1), (9, 1), roadmap, weight="time")
    with pytest.raises(ValueError, match="connect"):
        bq.plan(world, (1, 1), (9, 1), roadmap, connect=0)
    r3 = _brimquell.Roadmap(3)
    r3.add_node([1.0, 1.0, 1.0], np.zeros((0, 3)), [])
    with pytest.raises(ValueError, match="roadmap must hold 2-D"):
        bq.plan(world, (1, 1), (9, 1), r3)
    with pytest.raises(TypeError, match="world"):
        bq.plan("world", (1, 1), (9, 1), roadmap)


def test_start_equal_to_goal(world, roadmap):
    p = bq.plan(world, (1, 1), (1, 1), roadmap)
    assert len(p) == 1 and p.length == 0.0


# --- Path ----------------------------------------------------------------------------


def test_shortcut_never_lengthens_and_stays_free(world, roadmap):
    rng = np.random.default_rng(4)
    for _ in range(15):
        s, g = rng.uniform(0, 10, (2, 2))
        if not world.is_free(s) or not world.is_free(g):
            continue
        p = bq.plan(world, s, g, roadmap, weight="cost")
        q = p.shortcut(world)
        assert q.length <= p.length
        assert segments_all_free(world, q)
        assert tuple(q.states[0]) == tuple(s) and tuple(q.states[-1]) == tuple(g)


def test_resample(world, roadmap):
    p = bq.plan(world, (1, 1), (9, 1), roadmap).shortcut(world)
    r = p.resample(0.1)
    steps = np.linalg.norm(np.diff(r.states, axis=0), axis=1)
    assert steps.max() <= 0.1 + 1e-12
    assert r.length == pytest.approx(p.length)
    for v in p.states:  # every state of the path is kept
        assert np.any(np.all(r.states == v, axis=1))
    for bad in (0, -1, np.nan, "x"):
        with pytest.raises(ValueError, match="step"):
            p.resample(bad)


def test_path_values():
    p = bq.Path([[0, 0], [3, 4], [3, 0]])
    assert p.length == 9.0 and p.cost == 41.0 and len(p) == 3
    with pytest.raises(ValueError):
        p.states[0, 0] = 1.0
    with pytest.raises(ValueError, match="states"):
        bq.Path([[0, 0, 0]])
