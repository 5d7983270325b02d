"""What failures tell the user: a body that does not fit where a point passes, the
nearest free place to a start in collision, a roadmap's own robot and model, and
shapely input (buffered maps, holes) that shapely calls valid."""

import math
import pathlib
import re
import warnings

import numpy as np
import pytest

import brimquell as bq

shapely = pytest.importorskip("shapely")
from shapely.geometry import MultiPolygon, Point, Polygon, box  # noqa: E402
from shapely.ops import unary_union  # noqa: E402

MAPS = pathlib.Path(__file__).resolve().parents[1] / "data" / "maps"

# Two walls across [0, 10]^2 leaving a gap 0.6 wide at y in [4.7, 5.3].
GAP = 0.6
GAP_WORLD = bq.World(
    [[(4.5, 0), (5.5, 0), (5.5, 4.7), (4.5, 4.7)], [(4.5, 5.3), (5.5, 5.3), (5.5, 10), (4.5, 10)]],
    bounds=(0, 0, 10, 10),
)
# The same, the gap closed: no point crosses either.
CLOSED_WORLD = bq.World([[(4.5, 0), (5.5, 0), (5.5, 10), (4.5, 10)]], bounds=(0, 0, 10, 10))
SQUARE = [(-0.45, -0.45), (0.45, -0.45), (0.45, 0.45), (-0.45, 0.45)]


def _widest(message: str) -> float:
    return float(re.search(r"widest disc that passes has radius ~([0-9.e-]+)", message).group(1))


# --- a body that does not fit where a point passes ---------------------------------------


@pytest.mark.parametrize(
    "robot, start, goal, kwargs",
    [
        (bq.Disc(0.4), (2, 5), (8, 5), {"planner": "exact"}),
        (bq.Disc(0.4), (2, 5), (8, 5), {"planner": "rrt_connect", "max_states": 300, "seed": 1}),
        (bq.Disc(0.4), (2, 5), (8, 5), {"n_states": 300, "seed": 2}),
        (
            bq.Disc(0.4),
            (2, 5, 0),
            (8, 5, 0),
            {"motion": bq.Dubins(0.5), "n_states": 200, "seed": 3},
        ),
    ],
)
def test_disc_that_does_not_fit_is_told_so_with_the_widest_disc(robot, start, goal, kwargs):
    with pytest.raises(bq.NoPathError) as e:
        bq.plan(GAP_WORLD, start, goal, robot=robot, **kwargs)
    text = str(e.value)
    assert text.startswith("no path")  # the planner's own account stays first
    assert "Disc(0.4) does not fit" in text and "which a point can cross" in text
    # The gap is 0.6 wide: the widest disc through it has radius 0.3.
    assert _widest(text) == pytest.approx(GAP / 2, abs=2e-3)
    assert pickled_side(e.value) == e.value.side


def pickled_side(error):
    import pickle

    return pickle.loads(pickle.dumps(error)).side


def test_footprint_message_measures_the_passage():
    with pytest.raises(bq.NoPathError) as e:
        bq.plan(
            GAP_WORLD,
            (2, 5, 0),
            (8, 5, 0),
            robot=bq.Footprint(SQUARE),
            planner="rrt_connect",
            max_states=300,
            seed=4,
        )
    text = str(e.value)
    assert "may be too narrow for Footprint" in text
    assert _widest(text) == pytest.approx(GAP / 2, abs=2e-3)
    assert "reaches 0.636" in text  # the square's corner, 0.45 * sqrt(2)


@pytest.mark.parametrize(
    "robot, kwargs",
    [
        (bq.Disc(0.4), {"planner": "exact"}),
        (bq.Footprint(SQUARE), {"planner": "rrt_connect", "max_states": 200, "seed": 5}),
    ],
)
def test_no_extra_words_when_a_point_cannot_cross_either(robot, kwargs):
    start, goal = ((2, 5), (8, 5)) if robot.dim == 2 else ((2, 5, 0), (8, 5, 0))
    with pytest.raises(bq.NoPathError) as e:
        bq.plan(CLOSED_WORLD, start, goal, robot=robot, **kwargs)
    assert "a point can cross" not in str(e.value)


def test_a_disc_that_fits_is_told_the_planner_missed_it():
    # Trees of two states cannot carry the disc through the wide gap the exact disc
    # planner finds.
    world = bq.World(
        [[(4.5, 0), (5.5, 0), (5.5, 3), (4.5, 3)], [(4.5, 7), (5.5, 7), (5.5, 10), (4.5, 10)]],
        bounds=(0, 0, 10, 10),
    )
    robot = bq.Disc(0.3)
    assert bq.plan(world, (1, 1), (9, 1), robot=robot, planner="exact").length > 0
    with pytest.raises(bq.NoPathError) as e:
        bq.plan(world, (1, 1), (9, 1), robot=robot, planner="rrt_connect", max_states=2)
    assert "a path exists for Disc(0.3)" in str(e.value)


# --- start or goal in collision: the nearest free configuration ---------------------------

OBSTACLE = [(3, 3), (7, 3), (7, 7), (3, 7)]
BLOCK_WORLD = bq.World([OBSTACLE], bounds=(0, 0, 10, 10))


def _found(message: str):
    m = re.search(r"nearest free pose found: \(([^)]*)\)", message)
    return tuple(float(v) for v in m.group(1).split(", "))


@pytest.mark.parametrize(
    "robot, motion, start, clearance",
    [
        (bq.Point(), None, (3.2, 5.0), 0.0),  # inside, 0.2 from the left edge
        (bq.Point(), None, (3.0, 5.0), 0.0),  # on the boundary
        (bq.Disc(0.5), None, (2.8, 5.0), 0.5),  # centre free, the disc overlaps
        (bq.Disc(0.5), bq.Dubins(1.0), (6.9, 6.9, 1.0), 0.5),
        (bq.Footprint(SQUARE), None, (2.5, 5.0, 0.3), None),
    ],
)
def test_collision_error_names_a_free_configuration_nearby(robot, motion, start, clearance):
    goal = (1.0, 1.0) if len(start) == 2 else (1.0, 1.0, 0.0)
    with pytest.raises(ValueError) as e:
        bq.plan(BLOCK_WORLD, start, goal, robot=robot, motion=motion, planner="rrt_connect")
    found = _found(str(e.value))
    assert len(found) == len(start)
    if isinstance(robot, bq.Point):
        assert BLOCK_WORLD.segments_free(found[:2], found[:2])
    else:
        assert BLOCK_WORLD.is_free(found, robot=robot, motion=motion)
    moved = math.dist(found[:2], start[:2])
    if clearance is not None:
        # No free place is nearer than the shapely distance to the free region, and
        # the grid's answer is close to it.
        need = clearance - Polygon(OBSTACLE).exterior.distance(Point(start[:2]))
        if Polygon(OBSTACLE).contains(Point(start[:2])):
            need = clearance + Polygon(OBSTACLE).exterior.distance(Point(start[:2]))
        assert need - 1e-9 <= moved <= need + 0.02
    else:
        assert moved <= 0.5
    # The configuration it names is accepted as a start.
    try:
        bq.plan(
            BLOCK_WORLD,
            found,
            goal,
            robot=robot,
            motion=motion,
            planner="rrt_connect",
            max_states=2,
        )
    except bq.NoPathError:
        pass


def test_collision_error_says_when_nothing_free_is_near():
    with pytest.raises(ValueError, match="no free pose was found nearby"):
        bq.plan(bq.World([], bounds=(0, 0, 5, 5)), (2, 2), (3, 3), robot=bq.Disc(3.0))


# --- a roadmap's own robot and model -----------------------------------------------------


SMALL = [(-0.15, -0.1), (0.15, -0.1), (0.15, 0.1), (-0.15, 0.1)]


@pytest.mark.parametrize(
    "robot, motion, start, goal, other",
    [
        (bq.Disc(0.3), None, (1, 1), (9, 9), bq.Disc(0.25)),
        (
            bq.Footprint(SMALL),
            None,
            (1, 1, 0),
            (9, 9, 1),
            bq.Footprint([(0.9 * x, 0.9 * y) for x, y in SMALL]),
        ),
        (bq.Point(), bq.Dubins(0.5), (1, 1, 0), (9, 9, 1), bq.Disc(0.1)),
        (bq.Disc(0.2), bq.ReedsShepp(0.5), (1, 1, 0), (9, 9, 1), bq.Point()),
    ],
)
def test_plan_takes_the_roadmap_s_robot_and_motion(tmp_path, robot, motion, start, goal, other):
    world = bq.World.example()
    roadmap = bq.build_roadmap(world, 400, k=10, seed=6, robot=robot, motion=motion)
    bq.save(roadmap, tmp_path / "r.npz")
    for rm in (roadmap, bq.load(tmp_path / "r.npz")):
        path = bq.plan(world, start, goal, rm)
        explicit = bq.plan(world, start, goal, rm, robot=robot, motion=motion)
        np.testing.assert_array_equal(path.states, explicit.states)
        assert path.robot == (None if isinstance(robot, bq.Point) else robot)
        assert path.motion == (motion or bq.Holonomic())
        s = path.states
        assert np.all(world.motions_free(s[:-1], s[1:], robot=robot, motion=motion))
    # An explicit other robot is still refused, naming both.
    with pytest.raises(ValueError, match=re.escape(repr(robot)) + ".*" + re.escape(repr(other))):
        bq.plan(world, start, goal, roadmap, robot=other, motion=motion)


# --- shapely input that shapely calls valid -----------------------------------------------


def _map_union(name):
    world = bq.World.from_map(MAPS / name)
    return unary_union([Polygon(p.points) for p in world.obstacles]), world.bounds


def _agrees_with_shapely(world, geom, seed, n=3000):
    rng = np.random.default_rng(seed)
    x0, y0, x1, y1 = world.bounds
    pts = np.column_stack([rng.uniform(x0, x1, n), rng.uniform(y0, y1, n)])
    shp = shapely.points(pts)
    inside = shapely.covers(geom, shp)
    clear = shapely.distance(geom.boundary, shp) > 1e-7
    got = world.is_free(pts)
    np.testing.assert_array_equal(got[clear], ~inside[clear])
    assert clear.mean() > 0.95


@pytest.mark.parametrize("name", ["depot.yaml", "tb3_world.yaml"])
@pytest.mark.parametrize(
    "radius, join, quad_segs",
    [
        (0.05, "round", 8),
        (0.13, "round", 32),
        (0.3, "mitre", 8),
        (0.2, "bevel", 8),
        (0.02, "round", 2),
    ],
)
def test_buffered_maps_are_accepted_and_agree_with_shapely(name, radius, join, quad_segs):
    union, bounds = _map_union(name)
    geom = union.buffer(radius, join_style=join, quad_segs=quad_segs)
    assert shapely.is_valid(geom)
    world = bq.World(geom, bounds, holes="keep")
    _agrees_with_shapely(world, geom.intersection(box(*bounds)), seed=hash(name) % 1000)


@pytest.mark.parametrize(
    "geom",
    [
        # A hole touching the shell at a point.
        Polygon([(0, 0), (6, 0), (6, 6), (0, 6)], [[(3, 0), (4, 2), (2, 2)]]),
        # Two holes touching each other at a point.
        Polygon(
            [(0, 0), (8, 0), (8, 6), (0, 6)],
            [[(1, 1), (4, 3), (1, 4)], [(4, 3), (7, 1), (7, 4)]],
        ),
        # Parts touching at a point.
        MultiPolygon([box(0, 0, 2, 2), box(2, 2, 4, 4), box(4, 0, 6, 2)]),
        # A buffered ring: one polygon whose hole is most of it.
        Point(5, 5).buffer(4, quad_segs=64).difference(Point(5, 5).buffer(3.8, quad_segs=64)),
    ],
    ids=["hole-touches-shell", "holes-touch", "parts-touch", "annulus"],
)
def test_valid_shapely_polygons_are_accepted_holes_kept(geom):
    assert shapely.is_valid(geom)
    bounds = (-1, -1, 10, 10)
    world = bq.World(geom, bounds, holes="keep")
    _agrees_with_shapely(world, geom, seed=7)
    # Filled, the holes are obstacle.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", bq.HolesFilledWarning)
        filled = bq.World(geom, bounds)
    filled_geom = unary_union([Polygon(p.exterior) for p in getattr(geom, "geoms", [geom])])
    _agrees_with_shapely(filled, filled_geom, seed=8)


def test_filling_the_floor_warns():
    union, bounds = _map_union("depot.yaml")
    walls = union.buffer(0.1)
    with pytest.warns(bq.HolesFilledWarning, match=r"obstacle \d+ covers \d+% of the bounds") as w:
        world = bq.World(walls, bounds)
    assert "holes='keep'" in str(w[0].message)
    # Nearly everything is obstacle now.
    assert (
        world.is_free(np.random.default_rng(0).uniform(bounds[:2], bounds[2:], (500, 2))).mean()
        < 0.05
    )


@pytest.mark.parametrize(
    "obstacles",
    [
        [Polygon([(1, 1), (5, 1), (5, 5), (1, 5)], [[(2, 2), (3, 2), (3, 3), (2, 3)]])],
        Point(5, 5).buffer(2).difference(Point(5, 5).buffer(0.5)),
    ],
)
def test_small_holes_are_filled_without_a_warning(obstacles):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        world = bq.World(obstacles, (0, 0, 10, 10))
    assert not world.is_free((5, 5) if not isinstance(obstacles, list) else (2.5, 2.5))


def test_holes_option_is_checked():
    with pytest.raises(ValueError, match="holes must be 'fill' or 'keep'"):
        bq.World([box(0, 0, 1, 1)], (0, 0, 2, 2), holes="drop")
