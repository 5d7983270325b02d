"""plan(..., planner="exact"): exact shortest paths of a point, cross-checked against an
independent visibility graph built with shapely and networkx (exact_reference)."""

import hashlib
import itertools
import math
import pathlib
from fractions import Fraction

import numpy as np
import pytest
from common import run_isolated
from exact_reference import reference_of
from scipy import ndimage

import _brimquell
import brimquell as bq
from brimquell import _native
from brimquell.planning import exact
from brimquell.planning.arcs import points_along
from brimquell.world import maps

MAPS = str(pathlib.Path(__file__).resolve().parents[1] / "data" / "maps")


def oracle_length(world, start, goal):
    """The shortest admissible length by the reference, or None."""
    return reference_of(world).shortest(start, goal)


def admissible(world, states):
    return reference_of(world).path_ok(states)


def free_points(world, n, rng):
    x0, y0, x1, y1 = world.bounds
    out = []
    for _ in range(100 * n + 10_000):
        p = rng.uniform([x0, y0], [x1, y1])
        if world.is_free(p):
            out.append(p)
            if len(out) == n:
                return out
    raise RuntimeError("the world has (almost) no free space")


def keeps_clearance(world, path, eps):
    """Whether the path keeps eps from every obstacle and the bounds, up to rounding:
    a disc of radius just below eps is free at states densely resampled along it (its
    arcs followed) and along its straight pieces."""
    robot = bq.Disc(eps * (1 - 1e-6))
    s, arcs = path.states, path.arcs
    straight = arcs[:, 2] == 0.0
    t = np.linspace(0.0, 1.0, 65)
    on_arcs = [points_along(s[i], s[i + 1], arcs[i], t) for i in np.flatnonzero(~straight)]
    return bool(
        all(world.is_free(p, robot=robot).all() for p in on_arcs)
        and np.all(world.motions_free(s[:-1][straight], s[1:][straight], robot=robot))
    )


def check_against_oracle(world, start, goal, reference=None):
    """The exact path agrees with the reference: same length (or both none), admissible,
    and, where start and goal keep the clearance, with clearance a path that keeps it,
    no shorter and at most a half-turn of radius eps per state longer."""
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
    if not world.is_free([start, goal], robot=bq.Disc(eps)).all():
        return path
    free = bq.plan(world, start, goal, planner="exact", clearance=eps)
    assert not free.touches_obstacles
    assert keeps_clearance(world, free, eps)
    bound = math.pi * eps * max(len(free) - 2, 0)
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


# --- cuts: where obstacles meet each other or the bounds ---------------------------------

PINCH = [[(1, 1), (2, 1), (2, 2), (1, 2)], [(2, 2), (3, 2), (3, 3), (2, 3)]]
WALL_TO_TOP = [[(4, 2), (5, 2), (5, 10), (4, 10)]]
APEX_AT_TOP = [[(3, 3), (7, 3), (5, 10)]]
FULL_WALL = [[(4, 0), (5, 0), (5, 10), (4, 10)]]
# Two spikes whose tips meet at (5, 5), with more than a half-turn free above them.
SPIKES = [[(4, 2), (4.5, 2), (5, 5)], [(5.5, 2), (6, 2), (5, 5)]]


@pytest.mark.parametrize(
    "obstacles, start, goal, length",
    [
        # cells touching diagonally: around one of them, not through (2, 2)
        (PINCH, (1.5, 2.5), (2.5, 1.5), 2 + 2**0.5),
        # a wall up to the bounds: under it, not along the bounds over it
        (WALL_TO_TOP, (2, 9), (8, 9), 53**0.5 + 1 + 58**0.5),
        # a triangle whose apex touches the bounds: under it, not around the apex
        (APEX_AT_TOP, (1, 9), (9, 9), 2 * 40**0.5 + 4),
        # a wall across the bounds: no way past, not even along them
        (FULL_WALL, (2, 9), (8, 9), None),
        # tips that meet: the path may bend there, in the sector wider than a half-turn
        (SPIKES, (3, 4), (7, 4), 2 * 5**0.5),
        # ... and graze them on the way past
        (SPIKES, (3, 5), (7, 5), 4.0),
        # between the spikes to below them: around one spike's foot
        (SPIKES, (5, 3), (5, 8), None),
    ],
)
def test_places_where_obstacles_meet_each_other_or_the_bounds_are_cuts(
    obstacles, start, goal, length
):
    world = bq.World(obstacles, bounds=(0, 0, 10, 10))
    start, goal = np.array(start, float), np.array(goal, float)
    path = check_against_oracle(world, start, goal)
    if length is None and path is None:
        return
    if length is not None:
        assert path.length == pytest.approx(length, rel=1e-12)
    # A free path beside the exact one is never shorter than the optimum.
    free = bq.plan(world, start, goal, planner="exact", clearance=1e-6)
    assert 1.0 <= free.optimality(world) < 1.0 + 1e-5


def test_a_pocket_sealed_by_diagonal_pinches_has_no_path():
    # The free centre cell touches the free cells around only at corners where two
    # occupied cells meet.
    cells = np.zeros((5, 5), dtype=bool)
    cells[1, 2] = cells[2, 1] = cells[2, 3] = cells[3, 2] = True
    world = bq.World.from_grid(cells, 1.0)
    with pytest.raises(bq.NoPathError):
        bq.plan(world, (2.5, 2.5), (0.5, 0.5), planner="exact")
    with pytest.raises(bq.NoPathError):
        bq.plan(world, (2.5, 2.5), (0.5, 0.5), n_states=300, seed=1)
    assert check_against_oracle(world, np.array([0.5, 0.5]), np.array([4.5, 4.5]))


def test_a_wall_across_a_grid_map_cuts_it():
    world = bq.World.from_grid(np.array([[0, 1, 0]] * 3, dtype=bool), 1.0)
    with pytest.raises(bq.NoPathError):
        bq.plan(world, (0.5, 1.5), (2.5, 1.5), planner="exact")
    assert exact.optimal_length(world, (0.5, 1.5), (2.5, 1.5)) is None


def free_cell_components(world):
    """The free space's parts: free cells joined through common edges (cells that meet
    only at a corner, where two occupied cells meet, are not joined)."""
    raster = world._raster
    labels, _ = ndimage.label(~raster.occupied)
    rows = labels.shape[0]

    def label(p):
        c = int((p[0] - raster.origin[0]) // raster.resolution)
        r = rows - 1 - int((p[1] - raster.origin[1]) // raster.resolution)
        return labels[r, c]

    return label


@pytest.mark.parametrize("name", ["depot", "tb3_world"])
def test_map_paths_cross_no_cut_and_exist_exactly_within_a_part(name):
    # On the shipped maps: every exact path is admissible by the reference (no bend
    # through cells touching diagonally, no slide along the bounds past a wall), and
    # there is one exactly when the free cells join start and goal.
    world = bq.World.from_map(f"{MAPS}/{name}.yaml")
    reference = reference_of(world)
    part = free_cell_components(world)
    rng = np.random.default_rng(7)
    points = free_points(world, 240, rng)
    for start, goal in zip(points[::2], points[1::2]):
        try:
            path = bq.plan(world, start, goal, planner="exact")
        except bq.NoPathError:
            assert part(start) != part(goal)
            continue
        assert part(start) == part(goal)
        assert reference.path_ok(path.states)


def test_depot_path_no_longer_slides_along_the_bounds():
    # This path used to run along the top of the bounds over walls touching them
    # (25.32); the shortest path that crosses no cut is 29.02, and a free path by it
    # has optimality about 1.
    world = bq.World.from_map(MAPS + "/depot.yaml")
    start, goal = (1.7145857442660868, 15.278801472235104), (26.83871906259165, 14.065572401841738)
    path = bq.plan(world, start, goal, planner="exact")
    assert reference_of(world).path_ok(path.states)
    assert path.length == pytest.approx(29.020295951166105, rel=1e-12)
    free = bq.plan(world, start, goal, planner="exact", clearance=1e-6)
    assert 1.0 <= free.optimality(world) < 1.0 + 1e-6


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
        if not world.is_free([start, goal], robot=bq.Disc(eps)).all():
            continue
        path = bq.plan(world, start, goal, planner="exact", clearance=eps)
        assert not path.touches_obstacles
        assert keeps_clearance(world, path, eps)
        assert best.length <= path.length + 1e-12
        assert path.length <= best.length + math.pi * eps * max(len(path) - 2, 0) + 1e-12


# Queries on tb3_world whose shortest paths graze a corner, or pass corners that lie on
# one line but for rounding, without bending there.
TB3_GRAZING = [
    ((0.699496153792996, -1.426924352415007), (-1.210247516321198, -0.9670989867890167)),
    ((0.17474226554749706, -1.1999597177102928), (-1.9497498851403616, -0.6796825462998335)),
    ((-0.15890608179934063, 0.13685179251908508), (1.6579385223258374, -1.4268743043341132)),
    ((-1.8186619877190466, -0.8266778848612137), (0.8395210007585767, -1.4156314586655387)),
    ((-1.9235125739955254, -0.9989350492114681), (0.40990930103606793, 1.606865711004577)),
]


def one_square():
    return bq.World([[(1, 2), (2, 2), (2, 3), (1, 3)]], bounds=(0, 0, 4, 4))


def tb3_map():
    return bq.World.from_map(MAPS + "/tb3_world.yaml")


@pytest.mark.parametrize("eps", [1e-6, 1e-3])
@pytest.mark.parametrize(
    "make, start, goal",
    [(one_square, (0.25, 0.25), (3.75, 3.75))] + [(tb3_map, s, g) for s, g in TB3_GRAZING],
)
def test_clearance_frees_paths_that_graze_corners_without_bending(make, start, goal, eps):
    # The shortest path touches a corner it runs straight past: the path keeping eps
    # wraps it on an arc, at a cost far below eps.
    world = make()
    best = bq.plan(world, start, goal, planner="exact")
    assert best.touches_obstacles
    path = bq.plan(world, start, goal, planner="exact", clearance=eps)
    assert not path.touches_obstacles
    assert keeps_clearance(world, path, eps)
    assert best.length <= path.length <= best.length + math.pi * eps * (len(path) - 2)
    assert path.optimality(world) >= 1.0


def lattice_world(rng):
    """Triangles and quadrilaterals on a coarse lattice: they touch each other and the
    bounds at vertices and along edges, overlap, and meet in pinches."""
    size = int(rng.integers(4, 9))
    rings = []
    while len(rings) < int(rng.integers(2, 7)):
        ring = rng.integers(0, size + 1, size=(int(rng.integers(3, 5)), 2)).astype(float)
        try:
            rings.append(bq.World([ring], bounds=(0, 0, size, size)).obstacles[0].points)
        except ValueError:  # not a simple ring
            continue
    return bq.World(rings, bounds=(0, 0, size, size))


@pytest.mark.parametrize("seed", range(12))
def test_worlds_of_touching_polygons_match_the_reference(seed):
    rng = np.random.default_rng(300 + seed)
    world = lattice_world(rng)
    reference = reference_of(world)
    # The corners are exactly the places where the free space has a sector wider than
    # a half-turn (where a path may bend).
    x0, y0, x1, y1 = world.bounds
    bends = {
        tuple(v)
        for v in reference.vertices.tolist()
        if x0 <= v[0] <= x1
        and y0 <= v[1] <= y1
        and any(hi - lo > math.pi + 1e-12 for lo, hi in reference.sectors(v)[0])
    }
    assert set(map(tuple, world.visibility().corners().tolist())) == bends
    try:
        points = free_points(world, 8, rng)
    except RuntimeError:
        return
    for start, goal in zip(points[::2], points[1::2]):
        check_against_oracle(world, start, goal, reference)


def test_ctrl_c_interrupts_a_visibility_build():
    # A noise map whose graph takes tens of seconds to build: Ctrl-C a second in ends the
    # build (run_isolated gives the child ten seconds after the signal).
    result = run_isolated(
        """
        import signal, sys
        import numpy as np
        import brimquell as bq
        signal.signal(signal.SIGINT, signal.default_int_handler)
        world = bq.World.from_grid(np.random.default_rng(0).random((400, 400)) < 0.3, 0.05)
        print("ready", flush=True)
        try:
            world.visibility()
        except KeyboardInterrupt:
            small = bq.World([[(1, 1), (2, 1), (2, 2)]], bounds=(0, 0, 3, 3))
            assert small.visibility().n_corners == 3
            print("interrupted", flush=True)
            sys.exit(0)
        print("returned", flush=True)
        sys.exit(2)
        """,
        sigint_after=1.0,
    )
    assert result.stdout == "interrupted", (result.stdout, result.stderr)
    assert result.returncode == 0


def test_the_graph_is_built_once_per_world():
    world = bq.random_world(10, 1.5, seed=3)
    assert world.visibility() is world.visibility()
    bq.plan(world, (0.01, 0.01), (9.99, 9.99), planner="exact")
    assert world.visibility() is world.visibility()


def test_map_world():
    world = bq.World.from_map(MAPS + "/tb3_world.yaml")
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
        ({"clearance": -0.1}, "clearance must be"),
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
from brimquell.planning import exact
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
    ((p, q),) = inc
    return orientation(x, corner, p) * orientation(x, corner, q) >= 0


def brute_force_visible(world, graph, point):
    corners = graph.corners()
    return [
        c
        for c, inc in enumerate(incidences(world, graph))
        if tangent(inc, corners[c], point) and not graph.blocked(point, corners[c])
    ]


def tb3_world():
    return bq.World.from_map(MAPS + "/tb3_world.yaml")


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
    raster = maps.read(MAPS + "/tb3_world.yaml")
    rows, cols = raster.occupied.shape
    crop = raster.occupied[rows // 2 - 20 : rows // 2 + 20, cols // 2 - 30 : cols // 2 + 10]
    world = bq.World.from_grid(crop, raster.resolution)
    rng = np.random.default_rng(3)
    points = free_points(world, 10, rng)
    reference = reference_of(world)
    for start, goal in zip(points[::2], points[1::2]):
        check_against_oracle(world, start, goal, reference)


# The graphs of the bundled maps, pinned: corners (x, y as little-endian doubles) and
# edges (i, j as little-endian int32, by i then j), hashed together. A faster build must
# find the same corners and the same edges in the same order, on any number of threads.
PINNED_GRAPHS = {
    "tb3_world": (202, 1462, "ecc99f8e66f0aecd"),
    "depot": (2067, 43527, "d1d360c58f02ea81"),
}


def graph_digest(graph):
    corners = np.ascontiguousarray(graph.corners(), dtype="<f8").tobytes()
    edges = np.ascontiguousarray(graph.edges(), dtype="<i4").tobytes()
    return hashlib.sha256(corners + edges).hexdigest()[:16]


@pytest.mark.parametrize("name", PINNED_GRAPHS)
def test_map_graphs_keep_their_corners_and_edges(name):
    world = bq.World.from_map(f"{MAPS}/{name}.yaml")
    graph = world.visibility()
    assert (graph.n_corners, graph.n_edges, graph_digest(graph)) == PINNED_GRAPHS[name]
    one = _native.VisibilityGraph(list(world._obstacles), world.bounds, threads=1)
    assert graph_digest(one) == PINNED_GRAPHS[name][2]
