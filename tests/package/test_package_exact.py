"""plan(..., planner="exact"): exact shortest paths of a point, cross-checked against an
independent visibility graph built with shapely and networkx (exact_reference)."""

import itertools
import math
import signal
import time
from fractions import Fraction

import numpy as np
import pytest
from common import run_isolated
from exact_reference import reference_of
from scipy import ndimage

import _brimquell
import brimquell as bq
from brimquell import _native
from brimquell.world import maps


def oracle_length(world, start, goal):
    """The shortest admissible length by the reference, or None."""
    return reference_of(world).shortest(start, goal)


def admissible(world, states):
    return reference_of(world).path_ok(states)


def free_points(world, n, rng):
    x0, y0, x1, y1 = world.bounds
    out = []
    while len(out) < n:
        p = rng.uniform([x0, y0], [x1, y1])
        if world.is_free(p):
            out.append(p)
    return out


def check_against_oracle(world, start, goal, reference=None):
    """The exact path agrees with the reference: same length (or both none), admissible,
    and with clearance a free path at most 2 eps per moved state longer."""
    reference = reference or reference_of(world)
    expected = reference.shortest(start, goal)
    if expected is None:
        with pytest.raises(bq.NoPathError):
            bq.plan(world, start, goal, planner="exact")
        return None
    path = bq.plan(world, start, goal, planner="exact")
    assert np.array_equal(path.states[0], start) and np.array_equal(path.states[-1], goal)
    assert path.length == pytest.approx(expected, rel=1e-9, abs=1e-12)
    assert reference.path_ok(path.states)
    eps = 1e-4
    free = bq.plan(world, start, goal, planner="exact", clearance=eps)
    assert not free.touches_obstacles
    assert world.segments_free(free.states[:-1], free.states[1:]).all()
    bound = 2 * eps * max(len(free) - 2, 0)
    assert path.length - 1e-12 <= free.length <= path.length + bound + 1e-12
    return path


@pytest.mark.parametrize("seed", range(24))
def test_random_worlds_match_the_brute_force_visibility_graph(seed):
    rng = np.random.default_rng(seed)
    world = bq.random_world(int(rng.integers(3, 16)), float(rng.uniform(1.0, 3.0)), seed=seed)
    points = free_points(world, 8, rng)
    reference = reference_of(world)
    for start, goal in zip(points[::2], points[1::2]):
        check_against_oracle(world, start, goal, reference)


@pytest.mark.parametrize("seed", range(8))
def test_grid_worlds_with_seams_and_pinches_match_the_brute_force(seed):
    # Touching rectangles: neither the seams between them nor the corners where they
    # touch diagonally are passable, nor is a wall touching the bounds; regions walled
    # off give NoPathError.
    rng = np.random.default_rng(100 + seed)
    cells = rng.random((9, 9)) < 0.35
    world = bq.World.from_grid(cells, 1.0)
    points = free_points(world, 8, rng)
    reference = reference_of(world)
    for start, goal in zip(points[::2], points[1::2]):
        check_against_oracle(world, start, goal, reference)


ROW = [[(1, 1), (2, 1), (2, 2), (1, 2)], [(3, 1), (4, 1), (4, 2), (3, 2)],
       [(5, 1), (6, 1), (6, 2), (5, 2)]]  # fmt: skip


@pytest.mark.parametrize(
    "obstacles, start, goal, n_states, touches",
    [
        # along a line of collinear corners: runs on the squares' top edges
        (ROW, (0.0, 2.0), (7.0, 2.0), 2, True),
        # over the collinear corners, from below the line to above it
        (ROW, (0.5, 1.5), (6.5, 1.5), 4, True),
        # grazing a corner: the straight segment passes through (2, 2)
        ([[(1, 2), (2, 2), (2, 3), (1, 3)]], (0.0, 0.0), (4.0, 4.0), 2, True),
        # start on a visible line through a corner that the path bends around
        ([[(2, 1), (3, 1), (3, 3), (2, 3)]], (0.0, 0.0), (4.0, 5.0), 3, True),
        # in sight of each other, touching nothing
        (ROW, (0.5, 0.5), (6.5, 0.5), 2, False),
        # one point
        (ROW, (0.5, 0.5), (0.5, 0.5), 1, False),
    ],
)
def test_hard_cases(obstacles, start, goal, n_states, touches):
    world = bq.World(obstacles, bounds=(0, 0, 8, 8))
    path = check_against_oracle(world, np.array(start, float), np.array(goal, float))
    assert len(path) == n_states
    assert path.touches_obstacles is touches
    free = world.segments_free(path.states[:-1], path.states[1:]) if len(path) > 1 else [True]
    assert bool(np.all(free)) is not touches


def test_walled_room_is_cut_off_and_seams_do_not_let_a_path_through():
    walls = [
        [(2, 2), (8, 2), (8, 3), (2, 3)],
        [(2, 7), (8, 7), (8, 8), (2, 8)],
        [(2, 3), (3, 3), (3, 7), (2, 7)],
        [(7, 3), (8, 3), (8, 7), (7, 7)],
    ]
    world = bq.World(walls, bounds=(0, 0, 10, 10))
    with pytest.raises(bq.NoPathError):
        bq.plan(world, (5, 5), (1, 1), planner="exact")
    assert bq.plan(world, (4, 4), (6, 6), planner="exact").length == pytest.approx(8**0.5)
    g = world.visibility()
    assert g.blocked(np.array([2.0, 7.0]), np.array([3.0, 7.0]))  # along a seam
    assert not g.blocked(np.array([2.0, 8.0]), np.array([8.0, 8.0]))  # along an outer edge


def test_hollow_obstacle_holds_the_path_inside_its_ring():
    # Clockwise: everything outside the ring is occupied. The path bends around the
    # solid square inside it.
    ring = _brimquell.Polygon(np.array([[0, 0], [0, 10], [10, 10], [10, 0]], float))
    square = _brimquell.Polygon(np.array([[4, 0], [6, 0], [6, 8], [4, 8]], float))
    assert ring.orientation == -1
    g = _native.VisibilityGraph([ring, square], (-5.0, -5.0, 15.0, 15.0))
    states = g.route(np.array([1.0, 1.0]), np.array([9.0, 1.0]))
    assert states.tolist() == [[1, 1], [4, 8], [6, 8], [9, 1]]
    # The outside of the ring is occupied: a segment leaving it is blocked.
    assert g.blocked(np.array([1.0, 1.0]), np.array([1.0, 12.0]))


@pytest.mark.parametrize("seed", range(6))
def test_clearance_paths_are_free_and_within_the_stated_bound(seed):
    rng = np.random.default_rng(seed)
    world = bq.random_world(15, 2.0, seed=seed)
    for start, goal in zip(*[iter(free_points(world, 10, rng))] * 2):
        try:
            best = bq.plan(world, start, goal, planner="exact")
        except bq.NoPathError:
            continue
        eps = 1e-3
        path = bq.plan(world, start, goal, planner="exact", clearance=eps)
        assert not path.touches_obstacles
        assert world.segments_free(path.states[:-1], path.states[1:]).all()
        assert best.length <= path.length + 1e-12
        assert path.length <= best.length + 2 * eps * max(len(path) - 2, 0) + 1e-12


def test_the_graph_is_built_once_per_world():
    world = bq.random_world(10, 1.5, seed=3)
    assert world.visibility() is world.visibility()
    bq.plan(world, (0.01, 0.01), (9.99, 9.99), planner="exact")
    assert world.visibility() is world.visibility()


def test_map_world():
    world = bq.World.from_map("tests/data/maps/tb3_world.yaml")
    start, goal = (-2.0, -0.5), (1.8, 0.5)
    path = bq.plan(world, start, goal, planner="exact")
    assert admissible(world, path.states)
    roadmap_path = bq.plan(world, start, goal, n_states=1500, seed=1).shortcut(world)
    assert path.length <= roadmap_path.length
    assert 1.0 <= roadmap_path.optimality(world) < 1.1
    free = bq.plan(world, start, goal, planner="exact", clearance=1e-4)
    assert world.segments_free(free.states[:-1], free.states[1:]).all()


def test_optimality():
    world = bq.random_world(20, 1.5, seed=1)
    exact = bq.plan(world, (0.1, 0.1), (9.9, 9.9), planner="exact")
    assert exact.optimality(world) == 1.0
    roadmap = bq.plan(world, (0.1, 0.1), (9.9, 9.9), seed=1)
    assert roadmap.optimality(world) >= 1.0
    assert bq.Path([(0.1, 0.1)]).optimality(world) == 1.0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"planner": "fast"}, "planner must be"),
        ({"planner": "exact", "clearance": 0}, "clearance must be"),
        ({"planner": "exact", "clearance": float("nan")}, "clearance must be"),
        ({"clearance": 0.1}, "planner='exact' only"),
    ],
)
def test_arguments_are_checked(kwargs, message):
    world = bq.World([], bounds=(0, 0, 1, 1))
    with pytest.raises(ValueError, match=message):
        bq.plan(world, (0.1, 0.1), (0.9, 0.9), **kwargs)


def test_degenerate_inputs_do_not_crash_the_native_graph():
    # Huge, tiny and coincident coordinates through the native module in a child process.
    r = run_isolated(
        """
import numpy as np, _brimquell
from brimquell import _native
sq = lambda x0, y0, s: _brimquell.Polygon(np.array([[x0, y0], [x0 + s, y0], [x0 + s, y0 + s], [x0, y0 + s]]))
for obs, b in [([], (0, 0, 1, 1)), ([sq(1e100, 1e100, 1e99)], (0, 0, 2e100, 2e100)),
               ([sq(0, 0, 1e-6), sq(1e-6, 0, 1e-6)], (-1, -1, 1, 1))]:
    g = _native.VisibilityGraph(obs, b)
    g.route(np.array([b[0], b[1]], float), np.array([b[2], b[3]], float))
print("ok")
""",
        timeout=60,
    )
    assert r.returncode == 0 and "ok" in r.stdout, r.stderr


# --- the graph's fast paths against brute force -----------------------------------------


def orientation(a, b, c):
    """The exact sign of (b - a) x (c - a)."""
    a, b, c = ([float(v) for v in p] for p in (a, b, c))
    det = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    size = abs((b[0] - a[0]) * (c[1] - a[1])) + abs((b[1] - a[1]) * (c[0] - a[0]))
    if abs(det) > 1e-12 * size:
        return (det > 0) - (det < 0)
    a, b, c = ([Fraction(v) for v in p] for p in (a, b, c))
    det = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    return (det > 0) - (det < 0)


def incidences(world, graph):
    """Per corner of the graph, its cone [(prev, next)]: the convex cone, less than a
    half-turn, from the direction of next counter-clockwise to that of prev, that holds
    the wedges of every obstacle turning left there."""
    at = {}
    for poly in world.obstacles:
        pts = [tuple(map(float, v)) for v in poly.points]
        for k, v in enumerate(pts):
            prev, nxt = pts[k - 1], pts[(k + 1) % len(pts)]
            if orientation(prev, v, nxt) > 0:
                at.setdefault(v, []).append((prev, nxt))
    out = []
    for c in graph.corners():
        c = tuple(map(float, c))
        wedges = at[c]

        def inside(n, p, d):
            return orientation(c, n, d) >= 0 and orientation(c, d, p) >= 0

        cones = [
            (p, n)
            for (_, n), (p, _) in itertools.product(wedges, wedges)
            if orientation(c, n, p) > 0
            and all(inside(n, p, w[0]) and inside(n, p, w[1]) for w in wedges)
        ]
        out.append(cones[:1])
    return out


def tangent(inc, corner, x):
    (p, q), = inc
    return orientation(x, corner, p) * orientation(x, corner, q) >= 0


def brute_force_visible(world, graph, point):
    corners = graph.corners()
    return [
        c
        for c, inc in enumerate(incidences(world, graph))
        if tangent(inc, corners[c], point) and not graph.blocked(point, corners[c])
    ]


def tb3_world():
    return bq.World.from_map("tests/data/maps/tb3_world.yaml")


def grid_world():
    return bq.World.from_grid(np.random.default_rng(5).random((12, 12)) < 0.35, 1.0)


VISIBILITY_WORLDS = {
    "random": lambda: bq.random_world(15, 2.0, seed=4),
    "grid with seams": grid_world,
    "tb3_world": tb3_world,
}


@pytest.mark.parametrize("make", VISIBILITY_WORLDS.values(), ids=VISIBILITY_WORLDS.keys())
def test_visible_corners_match_the_brute_force(make):
    world = make()
    graph = world.visibility()
    rng = np.random.default_rng(11)
    points = free_points(world, 12, rng)
    # Also points on grid lines and on lines through corners, where directions tie.
    corners = graph.corners()
    points += [corners[0] + (corners[1] - corners[0]) * 2.5, corners[3] + np.array([0.0, 0.5])]
    for p in points:
        if world.is_free(p):
            assert graph.visible_corners(p).tolist() == brute_force_visible(world, graph, p)


@pytest.mark.parametrize("make", VISIBILITY_WORLDS.values(), ids=VISIBILITY_WORLDS.keys())
def test_graph_edges_match_the_brute_force_on_any_number_of_threads(make):
    world = make()
    graph = world.visibility()
    corners = [tuple(c) for c in graph.corners()]
    inc = incidences(world, graph)
    expected = [
        [i, j]
        for i, j in itertools.combinations(range(len(corners)), 2)
        if tangent(inc[i], corners[i], corners[j])
        and tangent(inc[j], corners[j], corners[i])
        and not graph.blocked(np.array(corners[i]), np.array(corners[j]))
    ]
    assert graph.edges().tolist() == expected
    for threads in (1, 2, 3, 7):
        other = _native.VisibilityGraph(list(world._obstacles), world.bounds, threads=threads)
        assert np.array_equal(other.corners(), graph.corners())
        assert np.array_equal(other.edges(), graph.edges())


def test_map_crop_lengths_match_the_brute_force_visibility_graph():
    raster = maps.read("tests/data/maps/tb3_world.yaml")
    rows, cols = raster.occupied.shape
    crop = raster.occupied[rows // 2 - 20 : rows // 2 + 20, cols // 2 - 30 : cols // 2 + 10]
    world = bq.World.from_grid(crop, raster.resolution)
    rng = np.random.default_rng(3)
    points = free_points(world, 10, rng)
    reference = reference_of(world)
    for start, goal in zip(points[::2], points[1::2]):
        check_against_oracle(world, start, goal, reference)
