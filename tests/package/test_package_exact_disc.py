"""plan(..., robot=Disc(r), planner="exact"): the exact shortest path of a disc, held with
its arcs. Cross-checked against the point's exact planner on the obstacles buffered by
r with shapely (an inscribed polygonal buffer gives a lower bound on the length, a
circumscribed one an upper bound), against closed-form lengths, and for clearance by
shapely distances along densely resampled paths."""

import math
import pathlib
import pickle

import numpy as np
import pytest
import shapely
from common import run_isolated
from shapely.geometry import Polygon, box

import brimquell as bq
from brimquell.planning import arcs as arc_geometry
from brimquell.planning import exact

# Segments per quarter circle of the buffers that bound the length.
QUAD_SEGS = 32
N_CIRCLE = 4 * QUAD_SEGS


def random_polygon(rng, convex):
    """A convex hull of random points, or a star-shaped (generally non-convex) ring."""
    centre = rng.uniform(1.5, 8.5, 2)
    size = rng.uniform(0.4, 1.4)
    if convex:
        points = centre + rng.uniform(-size, size, (7, 2))
        return shapely.convex_hull(shapely.MultiPoint(points))
    n = int(rng.integers(5, 10))
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radii = rng.uniform(0.3 * size, size, n)
    ring = centre + np.stack([radii * np.cos(angles), radii * np.sin(angles)], axis=1)
    return Polygon(ring)


def random_obstacles(seed):
    rng = np.random.default_rng(seed)
    return [random_polygon(rng, convex=k % 2 == 0) for k in range(int(rng.integers(5, 10)))]


def buffered_world(obstacles, bounds, distance):
    """The point's world of the obstacles buffered by `distance` (their union, holes
    filled), inside the bounds shrunk by r."""
    x0, y0, x1, y1 = bounds
    r = buffered_world.radius
    inner = box(x0 + r, y0 + r, x1 - r, y1 - r)
    grown = shapely.union_all([o.buffer(distance, quad_segs=QUAD_SEGS) for o in obstacles])
    grown = grown.intersection(inner)
    parts = [grown] if isinstance(grown, Polygon) else list(getattr(grown, "geoms", []))
    parts = [Polygon(p.exterior) for p in parts if isinstance(p, Polygon) and not p.is_empty]
    return bq.World(parts, bounds=(x0 + r, y0 + r, x1 - r, y1 - r))


def length_bounds(obstacles, bounds, r):
    """The worlds whose point paths bound the disc's length: below (inscribed buffer)
    and above (circumscribed buffer)."""
    buffered_world.radius = r
    low = buffered_world(obstacles, bounds, r)
    high = buffered_world(obstacles, bounds, r / math.cos(math.pi / N_CIRCLE))
    return low, high


def free_in(world, n, rng):
    x0, y0, x1, y1 = world.bounds
    out = []
    while len(out) < n:
        p = rng.uniform([x0, y0], [x1, y1])
        if world.is_free(p):
            out.append(p)
    return out


def assert_keeps_clearance(path, obstacles, bounds, r, step=None):
    """Every point of the densely resampled path lies at least r from every obstacle
    and inside the bounds shrunk by r (shapely distances)."""
    dense = path.resample(step or r / 16).states
    tree = shapely.STRtree(obstacles)
    points = shapely.points(dense)
    _, nearest = tree.query_nearest(points, all_matches=False)
    d = shapely.distance(np.asarray(obstacles, dtype=object)[nearest], points)
    assert d.min() >= r - 1e-9
    x0, y0, x1, y1 = bounds
    assert (dense[:, 0] - r >= x0 - 1e-9).all() and (dense[:, 0] + r <= x1 + 1e-9).all()
    assert (dense[:, 1] - r >= y0 - 1e-9).all() and (dense[:, 1] + r <= y1 + 1e-9).all()


def assert_pieces_consistent(path, r):
    """Arcs have radius r about their centre and end where the next piece starts;
    straight pieces leave and reach arcs tangentially."""
    s, a = path.states, path.arcs
    assert a.shape == (len(s) - 1, 3)
    for i in np.flatnonzero(a[:, 2]):
        c = a[i, :2]
        assert np.hypot(*(s[i] - c)) == pytest.approx(r, rel=1e-9)
        assert np.hypot(*(s[i + 1] - c)) == pytest.approx(r, rel=1e-9)
        end = arc_geometry.points_along(s[i], s[i + 1], a[i], np.array([1 - 1e-15]))[0]
        assert np.allclose(end, s[i + 1], atol=1e-9)
        for j in (i - 1, i + 1):  # the straight neighbours, tangent to the circle
            if 0 <= j < len(a) and a[j, 2] == 0.0:
                d = s[j + 1] - s[j]
                at = s[i] if j == i - 1 else s[i + 1]
                if np.hypot(*d) > 1e-9:
                    assert abs(np.dot(d / np.hypot(*d), (at - c) / r)) < 1e-7


BOUNDS = (0.0, 0.0, 10.0, 10.0)


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("r", [0.15, 0.4])
def test_random_worlds_lie_between_the_buffered_bounds(seed, r):
    obstacles = random_obstacles(seed)
    world = bq.World(obstacles, bounds=BOUNDS)
    low, high = length_bounds(obstacles, BOUNDS, r)
    rng = np.random.default_rng(100 + seed)
    points = free_in(high, 12, rng)  # free in the upper world: free for the disc too
    for start, goal in zip(points[::2], points[1::2]):
        lower = exact.optimal_length(low, start, goal)
        upper = exact.optimal_length(high, start, goal)
        try:
            path = bq.plan(world, start, goal, robot=bq.Disc(r), planner="exact")
        except bq.NoPathError:
            assert upper is None
            continue
        assert lower is not None
        assert lower - 1e-9 <= path.length <= (math.inf if upper is None else upper + 1e-9)
        assert np.array_equal(path.states[0], start) and np.array_equal(path.states[-1], goal)
        assert_pieces_consistent(path, r)
        assert_keeps_clearance(path, obstacles, BOUNDS, r)
        assert path.optimality(world) == 1.0


def wall_with_gap(width):
    """A wall across the world at x in [4, 5] with a gap of `width` centred on y = 5."""
    return [box(4, 0, 5, 5 - width / 2), box(4, 5 + width / 2, 5, 10)]


@pytest.mark.parametrize(("factor", "opens"), [(0.999, False), (1.001, True), (1.5, True)])
def test_gap_is_open_only_when_wider_than_the_disc(factor, opens):
    r = 0.5
    obstacles = wall_with_gap(2 * r * factor)
    world = bq.World(obstacles, bounds=BOUNDS)
    start, goal = (2.0, 3.0), (8.0, 7.0)
    assert bq.plan(world, start, goal, planner="exact").length > 0  # a point passes
    if not opens:
        with pytest.raises(bq.NoPathError, match="disc of radius 0.5"):
            bq.plan(world, start, goal, robot=bq.Disc(r), planner="exact")
        with pytest.raises(bq.NoPathError):
            bq.plan(world, start, goal, planner="exact", clearance=r)
        return
    path = bq.plan(world, start, goal, robot=bq.Disc(r), planner="exact")
    low, high = length_bounds(obstacles, BOUNDS, r)
    assert exact.optimal_length(low, start, goal) - 1e-9 <= path.length
    upper = exact.optimal_length(high, start, goal)
    assert upper is None or path.length <= upper + 1e-9
    assert_keeps_clearance(path, obstacles, BOUNDS, r)
    # The wall runs from bound to bound: the path crosses it in the gap.
    dense = path.resample(0.01).states
    across = dense[np.abs(dense[:, 0] - 4.5) < 0.01]
    assert len(across) and (np.abs(across[:, 1] - 5) <= factor * r - r + 1e-9).all()


def corner_length(start, goal, corner, r):
    """The length of the path from start to goal wrapping `corner`: two tangents and the
    arc between their tangent points, the directions chosen in the corner's normal
    range (here the third quadrant about the corner)."""

    def touch(p):
        d = np.hypot(*(p - corner))
        base = math.atan2(*(p - corner)[::-1])
        options = [(base + s * math.acos(r / d)) % (2 * math.pi) for s in (1, -1)]
        angle = next(a for a in options if math.pi <= a <= 1.5 * math.pi)
        return math.sqrt(d * d - r * r), angle

    (ts, a_s), (tg, a_g) = touch(np.asarray(start)), touch(np.asarray(goal))
    return ts + tg + r * abs(a_g - a_s)


@pytest.mark.parametrize("r", [0.1, 0.5, 0.9])
@pytest.mark.parametrize("way", ["robot", "clearance"])
def test_single_square_wraps_its_corner_on_an_arc(r, way):
    obstacles = [box(4, 4, 6, 6)]
    world = bq.World(obstacles, bounds=BOUNDS)
    start, goal = (5.0, 3.0), (3.0, 5.0)
    kwargs = {"robot": bq.Disc(r)} if way == "robot" else {"clearance": r}
    path = bq.plan(world, start, goal, planner="exact", **kwargs)
    assert path.robot == bq.Disc(r)
    assert len(path) == 4
    assert path.arcs[:, 2].tolist()[0::2] == [0.0, 0.0]
    assert path.arcs[1, :2].tolist() == [4.0, 4.0] and path.arcs[1, 2] < 0  # clockwise
    assert path.length == pytest.approx(corner_length(start, goal, np.array([4.0, 4.0]), r))
    assert_pieces_consistent(path, r)
    assert_keeps_clearance(path, obstacles, BOUNDS, r)
    # The arc's resampled length converges on the exact one from below.
    chords = np.hypot(*np.diff(path.resample(0.05).states, axis=0).T).sum()
    assert path.length - 1e-3 < chords <= path.length + 1e-12
    assert path.resample(0.05).length == pytest.approx(path.length, rel=1e-12)


def test_path_keeps_its_arcs_through_pickling_and_resampling():
    world = bq.World([box(4, 4, 6, 6)], bounds=BOUNDS)
    path = bq.plan(world, (5.0, 3.0), (3.0, 5.0), robot=bq.Disc(0.5), planner="exact")
    back = pickle.loads(pickle.dumps(path))
    assert np.array_equal(back.arcs, path.arcs) and np.array_equal(back.states, path.states)
    assert back.length == path.length and back.robot == path.robot
    dense = path.resample(0.1)
    assert dense.arcs.shape == (len(dense) - 1, 3)
    assert np.abs(dense.arcs[:, 2]).max() <= np.abs(path.arcs[:, 2]).max()
    # Every state of the original path is kept.
    for s in path.states:
        assert np.any(np.all(dense.states == s, axis=1))
    assert path.shortcut(world) is path
    assert bq.plan(world, (5.0, 3.0), (5.0, 3.0), robot=bq.Disc(0.5), planner="exact").length == 0


@pytest.mark.parametrize("name", ["tb3_world", "depot"])
def test_map_paths_succeed_and_keep_clearance(name):
    world = bq.World.from_map(
        pathlib.Path(__file__).resolve().parents[1] / "data" / "maps" / f"{name}.yaml"
    )
    r = 0.2
    obstacles = [Polygon(o.points) for o in world.obstacles]
    robot = bq.Disc(r)
    rng = np.random.default_rng(3)
    x0, y0, x1, y1 = world.bounds
    points = []
    while len(points) < 16:
        p = rng.uniform([x0, y0], [x1, y1])
        if world.is_free([p], robot=robot)[0]:
            points.append(p)
    found = 0
    for start, goal in zip(points[::2], points[1::2]):
        try:
            path = bq.plan(world, start, goal, robot=robot, planner="exact")
        except bq.NoPathError:
            continue
        found += 1
        assert_keeps_clearance(path, obstacles, world.bounds, r, step=0.02)
        assert path.length >= exact.optimal_length(world, start, goal) - 1e-9
        # A disc's roadmap path is never shorter.
        assert path.optimality(world) == 1.0
    assert found >= 3


def test_start_and_goal_must_be_free_for_the_disc():
    world = bq.World([box(4, 4, 6, 6)], bounds=BOUNDS)
    with pytest.raises(ValueError, match="start"):
        bq.plan(world, (3.8, 5.0), (1.0, 1.0), robot=bq.Disc(0.5), planner="exact")
    with pytest.raises(ValueError, match="goal .* within clearance"):
        bq.plan(world, (1.0, 1.0), (6.3, 5.0), planner="exact", clearance=0.5)
    with pytest.raises(ValueError, match="goal"):
        bq.plan(world, (1.0, 1.0), (9.8, 5.0), planner="exact", clearance=0.5)  # bounds
    with pytest.raises(ValueError, match="not both"):
        bq.plan(world, (1, 1), (2, 2), robot=bq.Disc(0.5), planner="exact", clearance=0.1)


def test_world_keeps_a_few_disc_planners():
    world = bq.World([box(4, 4, 6, 6)], bounds=BOUNDS)
    first = exact.disc_paths(world, 0.5)
    assert exact.disc_paths(world, 0.5) is first
    for r in (0.1, 0.2, 0.3, 0.4):
        exact.disc_paths(world, r)
    assert len(world._discs) == exact._DISC_RADII
    assert exact.disc_paths(world, 0.5) is not first


def test_roadmap_disc_paths_are_no_shorter_than_the_exact_one():
    obstacles = random_obstacles(4)
    world = bq.World(obstacles, bounds=BOUNDS)
    robot = bq.Disc(0.3)
    start, goal = free_in(length_bounds(obstacles, BOUNDS, 0.3)[1], 2, np.random.default_rng(9))
    path = bq.plan(world, start, goal, robot=robot, n_states=400, seed=1)
    assert path.optimality(world) >= 1.0 - 1e-12


def test_odd_radii_are_refused_natively():
    result = run_isolated(
        """
        import json, math
        import numpy as np
        import brimquell as bq
        from brimquell import _native
        from brimquell.planning import exact
        from shapely.geometry import box
        world = bq.World([box(4, 4, 6, 6)], bounds=(0, 0, 10, 10))
        out = []
        for r in (0.0, -1.0, math.nan, math.inf):
            try:
                _native.DiscPaths(world.visibility(), list(world.obstacles), world.bounds, r)
                out.append("built")
            except ValueError:
                out.append("refused")
        huge = exact.disc_paths(world, 1e300)
        out.append(len(huge.route(np.array([1.0, 1.0]), np.array([2.0, 2.0]))[0]))
        print(json.dumps(out))
        """
    )
    assert result.json() == ["refused"] * 4 + [0]
