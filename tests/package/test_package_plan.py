"""brimquell.plan and Path: free, short paths between any two free points."""

import pickle

import networkx as nx
import numpy as np
import pytest
from common import BOX10, record_bytes, run_isolated, wall_world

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
    with pytest.raises(bq.NoPathError, match="start and goal are cut off") as e:
        bq.plan(boxed, (1.5, 1.5), (8, 8), _brimquell.Roadmap(2))
    assert e.value.side == "both"
    # The error crosses process boundaries (a pool worker raising it) with its side.
    copy = pickle.loads(pickle.dumps(e.value))
    assert (type(copy), str(copy), copy.side) == (bq.NoPathError, str(e.value), "both")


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


@pytest.mark.parametrize(
    "point",
    [
        (5.0, 0.0),
        (6.0, 4.0),
        (5.0, 8.0),
        (4.0, 4.0),
        (4.0, 0.0),
        (6.0, 0.0),
        (6.0, 8.0),
        (4.0, 8.0),
    ],
    ids=["bottom", "right", "top", "left", "vertex0", "vertex1", "vertex2", "vertex3"],
)
@pytest.mark.parametrize("end", ["start", "goal"])
def test_points_on_an_obstacle_boundary_are_refused_at_once(world, roadmap, point, end):
    # Every edge and vertex of the wall, whichever way the half-open inside rule
    # counts it.
    ends = {"start": (1.0, 1.0), "goal": (9.0, 1.0), end: point}
    msg = r"%s \(%r, %r\) lies on the boundary of obstacle 0" % ((end,) + point)
    with pytest.raises(ValueError, match=msg):
        bq.plan(world, ends["start"], ends["goal"], roadmap)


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


# --- roadmaps built for another world ------------------------------------------------


def _free_reference_length(world, roadmap, start, goal, connect=10):
    """Independent reference: networkx Dijkstra by length over the roadmap's edges that
    are free in `world`, start and goal joined to the visible ones of their `connect`
    nearest states that are free."""
    g = bq.to_networkx(roadmap)
    states = bq.vertex_states(roadmap)
    for i, j in list(g.edges):
        if not world.segments_free(states[i], states[j]):
            g.remove_edge(i, j)
    for name, p in (("s", start), ("g", goal)):
        near = np.argsort(np.sum((states - p) ** 2, axis=1))[:connect]
        for v in near[world.segments_free(p, states[near])]:
            g.add_edge(name, int(v), length=float(np.linalg.norm(states[v] - p)))
    return nx.dijkstra_path_length(g, "s", "g", weight="length")


@pytest.fixture(scope="module")
def open_roadmap():
    """A roadmap built for the wall world's bounds without the wall."""
    return bq.build_roadmap(bq.World([], BOX10), 600, k=10, seed=3)


def _assert_free_in(world, path, start, goal):
    assert tuple(path.states[0]) == start and tuple(path.states[-1]) == goal
    assert world.is_free(path.states).all()
    assert segments_all_free(world, path)


@pytest.mark.parametrize("weight", ["length", "cost"])
def test_a_roadmap_for_an_empty_world_is_searched_around_the_wall(world, open_roadmap, weight):
    start, goal = (1.0, 1.0), (9.0, 1.0)
    before = record_bytes(open_roadmap)
    p = bq.plan(world, start, goal, open_roadmap, weight=weight)
    assert record_bytes(open_roadmap) == before  # blocked edges are not removed from it
    _assert_free_in(world, p, start, goal)
    assert p.states[:, 1].max() > 8.0  # over the wall
    if weight == "length":
        expected = _free_reference_length(world, open_roadmap, np.array(start), np.array(goal))
        assert p.length == pytest.approx(expected, rel=1e-12)
    # The same roadmap still plans straight through the empty world it was built for.
    assert bq.plan(bq.World([], BOX10), start, goal, open_roadmap).states[:, 1].max() < 8.0


def test_a_roadmap_from_larger_bounds_never_leaves_the_bounds(world):
    big = bq.build_roadmap(bq.World([], (-10.0, -10.0, 20.0, 20.0)), 800, k=10, seed=4)
    p = bq.plan(world, (3.0, 1.0), (7.0, 1.0), big)
    _assert_free_in(world, p, (3.0, 1.0), (7.0, 1.0))


def test_a_roadmap_cut_in_two_by_new_obstacles_reports_no_path(open_roadmap):
    across = bq.World([[(4.0, 0.0), (6.0, 0.0), (6.0, 10.0), (4.0, 10.0)]], BOX10)
    with pytest.raises(bq.NoPathError, match="not connected.* edges are blocked") as e:
        bq.plan(across, (1.0, 1.0), (9.0, 1.0), open_roadmap)
    assert e.value.side is None


def test_many_blocked_edges_take_few_searches(open_roadmap, monkeypatch):
    # An empty world's roadmap reused among many obstacles: most routes cross some
    # obstacle, but the number of searches stays small and the answer matches the
    # free part of the roadmap.
    crowded = bq.random_world(60, 0.8, seed=2)
    rng = np.random.default_rng(0)
    ends = [p for p in rng.uniform(0, 10, (200, 2)) if crowded.is_free(p)][:2]
    searches = []
    real = bq._native.shortest_route
    monkeypatch.setattr(
        bq._native, "shortest_route", lambda *a: searches.append(1) or real(*a), raising=True
    )
    try:
        p = bq.plan(crowded, ends[0], ends[1], open_roadmap)
    except bq.NoPathError:
        p = None
    assert len(searches) <= 5
    try:
        expected = _free_reference_length(crowded, open_roadmap, ends[0], ends[1])
    except nx.NetworkXNoPath:
        expected = None
    if expected is None:
        assert p is None
    else:
        _assert_free_in(crowded, p, tuple(ends[0]), tuple(ends[1]))
        assert p.length == pytest.approx(expected, rel=1e-12)


# --- states the search cannot measure --------------------------------------------------


@pytest.mark.parametrize("state", [(np.inf, 1.0), (-np.inf, 5.0), (1.0, np.inf), (1e200, 1e200)])
def test_roadmap_states_at_overflowing_distances_end_the_candidate_search(state):
    # Their squared distance from any point overflows, so no nearest-state query lists
    # them; the search for visible states must still end once all were tried.
    result = run_isolated(
        """
        import brimquell as bq, _brimquell
        import numpy as np
        r = _brimquell.Roadmap(2)
        r.add_node([float(%r), float(%r)], np.zeros((0, 2)), [])
        w = bq.World([[(4, 0), (6, 0), (6, 8), (4, 8)]], (0, 0, 10, 10))
        try:
            bq.plan(w, (1, 1), (9, 1), r)
        except bq.NoPathError as e:
            print(e.side, e)
        """
        % tuple(str(v) for v in state),
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("both no path: start and goal are cut off")


def test_a_world_at_the_coordinate_limit_plans():
    lim = bq.World([], (0.0, 0.0, 1e120, 1e120))
    r = bq.build_roadmap(lim, 50, seed=1)
    assert len(bq.edges(r).index) > 0
    p = bq.plan(lim, (1e119, 1e119), (9e119, 9e119), r, weight="cost")
    assert np.isfinite(p.cost)


# --- threads -----------------------------------------------------------------------------


def test_plan_while_another_thread_grows_the_roadmap():
    # The route search runs without the interpreter lock; add_node from another thread
    # must neither crash it nor mix two states of the roadmap into one answer.
    result = run_isolated(
        """
        import io, sys, threading
        import numpy as np
        import brimquell as bq

        sys.setswitchinterval(1e-5)
        w = bq.World([], (0, 0, 10, 10))
        r = bq.build_roadmap(w, 20000, k=10, seed=1)
        states = bq.vertex_states(r)
        done = threading.Event()

        def grow():
            rng = np.random.default_rng(0)
            for _ in range(1500):
                near = states[rng.integers(0, len(states), 8)]
                r.add_node(rng.uniform(0, 10, 2), near, np.ones(8))
            done.set()

        t = threading.Thread(target=grow)
        t.start()
        plans = 0
        while not done.is_set() or plans < 4:
            weight = ("cost", "length")[plans % 2]
            p = bq.plan(w, (0.5, 0.5), (9.5, 9.5), r, weight=weight)
            for s in p.states[1:-1]:
                r.node_at(s)  # a roadmap state (raises if not)
            bq.edges(r), bq.vertex_states(r), bq.save(r, io.BytesIO())
            plans += 1
        t.join()
        print("ok", plans)
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ok")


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
        bq.Path([[0, 0, 0, 0]])  # 2 columns (points) or 3 (poses), nothing else


# --- paths of robots ------------------------------------------------------------------

RECT = bq.Footprint.rectangle(0.8, 0.4)


def se2_distance(a, b, rho):
    """|dxy| + rho * |shorter turn|, written out independently of the package."""
    turn = abs(b[2] - a[2]) % (2 * np.pi)
    return float(np.hypot(b[0] - a[0], b[1] - a[1]) + rho * min(turn, 2 * np.pi - turn))


@pytest.mark.parametrize(
    "states",
    [
        [[0, 0, 0.0], [3, 4, 0.0]],
        [[0, 0, 3.0], [0, 0, -3.0]],  # across the wrap: 2 pi - 6 of a turn
        [[0, 0, -3.1], [1, 1, 3.1], [2, 0, 0.5], [2, 0, -2.9]],
    ],
)
def test_a_footprint_paths_length_is_the_sum_of_se2_distances(states):
    p = bq.Path(states, robot=RECT)
    s = np.array(states, dtype=float)
    want = [se2_distance(a, b, RECT.rho) for a, b in zip(s[:-1], s[1:])]
    assert p.length == pytest.approx(sum(want))
    assert p.cost == pytest.approx(sum(d * d for d in want))
    # Without a robot (or for a disc), only the positions count.
    assert bq.Path(s[:, :2], robot=bq.Disc(0.5)).length == pytest.approx(
        sum(np.hypot(*(b - a)) for a, b in zip(s[:-1, :2], s[1:, :2]))
    )


_PI = np.pi
_NEAR_PI = [np.nextafter(_PI, 0), np.nextafter(-_PI, -4), np.nextafter(3 * _PI, 10)]
_PLAIN = [0.0, -0.0, 1e-300, -1e-300, 2.5, -2.5, 5.5, -5.5, 6.2831853, -6.2831854]
_FAR = [1e6, -1e6, 1e17, -1e17] + [k * _PI for k in (1, -1, 2, -2, 3, -3, 3.5)]
_ANGLES = np.array(_NEAR_PI + _PLAIN + _FAR + [-3.5 * _PI])


@pytest.mark.parametrize(
    "theta",
    [
        _ANGLES,
        _ANGLES.reshape(5, 5),
        _ANGLES[4:5].reshape(()),
        np.random.default_rng(3).uniform(-13, 13, 40),  # few: wrapped one by one
        np.random.default_rng(4).uniform(-13, 13, 400),  # many: numpy's passes
        np.array([]),
    ],
    ids=["table", "table 5x5", "pi alone", "few", "many", "none"],
)
def test_headings_wrap_as_numpy_wraps_them(theta):
    # The package's one wrap (few angles one by one, many by numpy's passes) against
    # numpy's formula applied to every angle: the same bits.
    t = np.mod(theta + np.pi, 2 * np.pi) - np.pi
    want = np.where((theta >= -np.pi) & (theta < np.pi), theta, np.where(t >= np.pi, -np.pi, t))
    got = bq.robots.wrap_angle(theta)
    assert got.shape == want.shape and got.dtype == want.dtype
    assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize(
    "states, robot",
    [
        ([[0, 0, 3.0], [1, 0, -3.0], [1, 2, 0.5], [3, 2, -3.1], [3, 3, 3.1]], RECT),
        ([[0.0, 0.0, -_PI], [2, 1, np.nextafter(_PI, 0)], [2, 1, 0.0]], RECT),
        ([[0.0, 0.0, 0.0], [1, 0, -_PI], [1, 1, 0.0], [2, 1, 2.0], [2, 1, 2.0 - _PI]], RECT),
        ([[0.5, 0.5], [1.5, 2.5], [9.0, 0.1], [9.0, 0.1]], bq.Disc(0.3)),
    ],
)
def test_splitting_all_segments_at_once_matches_one_at_a_time(states, robot):
    # A body's shortcut splits every segment at once; each segment's states must be
    # those the path's own motion between its ends gives (as resample makes them).
    p = bq.Path(states, robot=robot)
    t = np.arange(1, 9)[:, None] / 8
    s = p.states
    want = np.vstack([s[:1]] + [p._between(a, b, t) for a, b in zip(s[:-1], s[1:])])
    assert p._split(8).states.tobytes() == want.tobytes()
    assert p._split(8).robot == robot


@pytest.mark.parametrize("a, b", [(3.0, -3.0), (-3.0, 3.0), (-3.1, 0.2), (0.1, -0.1)])
def test_resampled_headings_turn_the_shorter_way_and_stay_wrapped(a, b):
    p = bq.Path([[0, 0, a], [1, 0, b]], robot=RECT)
    r = p.resample(0.01)
    theta = r.states[:, 2]
    assert np.all((theta >= -np.pi) & (theta < np.pi))
    turn = (b - a + np.pi) % (2 * np.pi) - np.pi
    # Each step turns the same way by the same amount (unwrapped), adding up to the turn.
    steps = (np.diff(theta) + np.pi) % (2 * np.pi) - np.pi
    assert np.all(np.sign(steps) == np.sign(turn))
    assert steps.sum() == pytest.approx(turn)
    if abs(a) == 3.0:  # from 3.0 to -3.0 the heading passes through pi, never near 0
        assert np.all(np.abs(theta) >= 3.0 - 1e-12)
    assert r.length == pytest.approx(p.length)
    d = [se2_distance(u, v, RECT.rho) for u, v in zip(r.states[:-1], r.states[1:])]
    assert max(d) <= 0.01 + 1e-12
    assert r.robot == RECT and tuple(r.states[-1]) == (1.0, 0.0, b)


def test_a_path_keeps_its_robot_through_pickling_and_old_pickles_load():
    p = bq.Path([[0, 0, 1.0], [1, 1, -1.0]], robot=RECT)
    q = pickle.loads(pickle.dumps(p))
    assert q.robot == RECT and np.array_equal(q.states, p.states) and q.length == p.length
    assert bq.Path([[0, 0], [1, 1]], robot=bq.Point()).robot is None
    # A path pickled before robots existed: its states (and flag) only.
    old = bq.Path.__new__(bq.Path)
    old.__setstate__((None, {"_states": p.states[:, :2], "_touches": False}))
    assert old.robot is None and old.length == pytest.approx(np.sqrt(2))


@pytest.mark.parametrize(
    "states, robot, match",
    [
        ([[0, 0], [1, 1]], RECT, "footprint's states have 3 columns"),
        ([[0, 0, 0], [1, 1, 0]], bq.Disc(0.2), "disc's states have 2 columns"),
        ([[0, 0], [1, 1]], "disc", "robot must be"),
    ],
)
def test_a_path_refuses_states_that_do_not_fit_its_robot(states, robot, match):
    with pytest.raises((ValueError, TypeError), match=match):
        bq.Path(states, robot=robot)


def test_optimality_and_shortcut_need_a_point_or_the_robot():
    p = bq.Path([[0.5, 0.5, 0.0], [9.5, 9.5, 1.0]])
    with pytest.raises(ValueError, match="point robot"):
        bq.Path(p.states, robot=RECT).optimality(wall_world())
    with pytest.raises(ValueError, match="needs its robot"):
        p.shortcut(wall_world())


def _placed(robot, pose):
    v = robot.vertices
    c, s = np.cos(pose[2]), np.sin(pose[2])
    return np.column_stack(
        [pose[0] + c * v[:, 0] - s * v[:, 1], pose[1] + s * v[:, 0] + c * v[:, 1]]
    )


def _dense(states, per_segment=300):
    """Poses along every segment, interpolated here (shorter turn) independently."""
    out = []
    for a, b in zip(states[:-1], states[1:]):
        t = np.linspace(0.0, 1.0, per_segment)[:, None]
        turn = (b[2] - a[2] + np.pi) % (2 * np.pi) - np.pi
        seg = a + t * (b - a)
        seg[:, 2] = a[2] + t[:, 0] * turn
        out.append(seg)
    return np.vstack(out)


@pytest.mark.parametrize("seed", [1, 2])
def test_shortcut_and_resampled_footprint_paths_are_free_by_shapely(seed):
    shapely = pytest.importorskip("shapely")
    from shapely.geometry import Polygon, box

    world = wall_world()
    robot = bq.Footprint.rectangle(1.0, 0.5)
    path = bq.plan(
        world, (1.5, 1.5, 0.0), (8.5, 1.5, 3.0), robot=robot, planner="rrt_connect", seed=seed
    )
    assert path.robot == robot
    short = path.shortcut(world)
    assert short.length <= path.length
    assert tuple(short.states[0]) == (1.5, 1.5, 0.0) and tuple(short.states[-1]) == (8.5, 1.5, 3.0)
    obstacles = shapely.union_all([Polygon(o.points) for o in world.obstacles])
    x0, y0, x1, y1 = world.bounds
    inside = box(x0, y0, x1, y1)
    for p in (short, short.resample(0.3)):
        assert p.length == pytest.approx(
            sum(se2_distance(a, b, robot.rho) for a, b in zip(p.states[:-1], p.states[1:]))
        )
        for pose in _dense(p.states):
            placed = Polygon(_placed(robot, pose))
            assert not placed.intersects(obstacles) and inside.covers(placed)


@pytest.mark.parametrize(
    "robot, states",
    [
        (bq.Disc(0.2), [[0.5, 0.5], [6.0, 0.5], [6.0, 4.5]]),
        (RECT, [[0.5, 0.5, 0.0], [6.0, 0.5, 1.5], [6.0, 4.5, 1.5]]),
    ],
)
def test_a_bodys_shortcut_cuts_corners_between_vertices(robot, states):
    # The corner's two ends do not see each other past the box, so jumping between
    # vertices keeps all three; cutting through poses along the segments is shorter.
    world = bq.World([[[2, 1.5], [4, 1.5], [4, 3.5], [2, 3.5]]], (0, 0, 10, 10))
    path = bq.Path(states, robot=robot)
    assert not world.motions_free(path.states[0], path.states[-1], robot=robot)
    short = path.shortcut(world)
    assert short.length < path.length - 0.3
    assert short.robot == robot and np.array_equal(short.states[[0, -1]], path.states[[0, -1]])
    assert np.all(world.motions_free(short.states[:-1], short.states[1:], robot=robot))
    # A point's greedy cuts jump between vertices only, as they always did; the
    # cuts inside segments then go round the box's corner.
    point = bq.Path(path.states[:, :2])
    assert len(point.shortcut(world, max_rounds=0)) == 3
    assert point.shortcut(world).length < point.length - 2.0
