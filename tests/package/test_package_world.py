"""brimquell.World: obstacles in, exact free-space questions out, files both ways."""

import json
import pickle

import numpy as np
import pytest
import shapely
from common import BOX10, WALL, run_isolated, wall_world
from shapely.geometry import MultiPolygon, Point
from shapely.geometry import Polygon as SPolygon

import _brimquell
import brimquell as bq

CW_WALL = WALL[::-1]


def test_rings_are_normalised_to_solid():
    closed = WALL + [WALL[0]]
    for ring in (
        WALL,
        CW_WALL,
        closed,
        np.array(WALL, dtype=np.int32),
        _brimquell.Polygon(np.array(CW_WALL)),
    ):
        w = bq.World([ring], BOX10)
        (p,) = w.obstacles
        assert isinstance(p, _brimquell.Polygon) and p.is_solid and p.n_points == 4
    # a straight-through collinear vertex is kept and fine
    assert bq.World([[(0, 0), (1, 0), (2, 0), (2, 1), (0, 1)]], BOX10).obstacles[0].n_points == 5


@pytest.mark.parametrize(
    "ring, word",
    [
        ([(0, 0), (1, 1), (1, 0), (0, 1)], "not a simple ring"),  # bow tie
        ([(0, 0), (2, 0), (1, 0), (1, 1)], "not a simple ring"),  # folds back on itself
        ([(0, 0), (1, 0), (1, 0), (0, 0)], "at least 3 distinct"),
        ([(0, 0), (1, 0), (2, 0)], "not a simple ring"),  # no area
        ([(0, 0), (1, np.nan), (1, 1)], "NaN or infinite"),
        ([(0, 0), (1, np.inf), (1, 1)], "NaN or infinite"),
        ([(0, 0, 0), (1, 0, 0), (1, 1, 0)], r"\(m, 2\)"),
        ("square", "not an array"),
    ],
)
def test_invalid_rings_are_refused_naming_the_obstacle(ring, word):
    with pytest.raises(ValueError, match="obstacle 1: .*" + word):
        bq.World([WALL, ring], BOX10)


@pytest.mark.parametrize(
    "obstacles, bounds, word",
    [
        ([], None, "bounds: a world without obstacles needs bounds"),
        ([], (0, 0, 1), "bounds must be four numbers"),
        ([], (0, 0, np.nan, 1), "bounds must be finite"),
        ([], (1, 0, 0, 1), "xmin < xmax"),
        ([], (0, 0, 1e160, 1e160), "squared distances .* overflow"),
        ([], (-1e121, 0, 0, 1), "squared distances .* overflow"),
        ([[(0, 0), (1e130, 0), (0, 1e130)]], None, "squared distances .* overflow"),
        (42, BOX10, "obstacles must be"),
    ],
)
def test_bad_worlds_are_refused(obstacles, bounds, word):
    with pytest.raises(ValueError, match=word):
        bq.World(obstacles, bounds)


def test_bounds_default_to_the_obstacles_box():
    assert bq.World([WALL]).bounds == (4.0, 0.0, 6.0, 8.0)


def test_shapely_input_fills_holes():
    donut = SPolygon([(1, 1), (9, 1), (9, 9), (1, 9)], holes=[[(3, 3), (7, 3), (7, 7), (3, 7)]])
    w = bq.World([donut, MultiPolygon([SPolygon(WALL)])], (0, 0, 10, 10))
    assert len(w.obstacles) == 2
    assert not w.is_free((5.0, 5.0))  # the hole is filled
    assert bq.World(donut, BOX10).is_free((0.5, 0.5))
    with pytest.raises(ValueError, match="obstacle 0: .*Point"):
        bq.World([Point(1, 1)], BOX10)


def test_is_free_and_segments_free_agree_with_the_exact_predicates():
    rng = np.random.default_rng(0)
    tri = [(2.0, 2.0), (8.0, 3.0), (5.0, 9.0)]
    w = bq.World([tri, [(0, 0), (1, 0), (1, 1), (0, 1)]], BOX10)
    polys = w.obstacles
    pts = rng.uniform(-1, 11, (400, 2))
    pts[:20] = np.array(tri)[rng.integers(0, 3, 20)]  # vertices: boundary rules apply
    expected = [
        (0 <= x <= 10 and 0 <= y <= 10)
        and not any(_brimquell.inside_polygon((x, y), p) for p in polys)
        for x, y in pts
    ]
    assert w.is_free(pts).tolist() == expected
    a, b = pts[:200], pts[200:]
    expected = [
        (
            0 <= min(p[0], q[0])
            and max(p[0], q[0]) <= 10
            and 0 <= min(p[1], q[1])
            and max(p[1], q[1]) <= 10
        )
        and all(_brimquell.segment_intersects_polygon((p, q), o) == 0 for o in polys)
        for p, q in zip(a, b)
    ]
    assert w.segments_free(a, b).tolist() == expected
    # generic segments against shapely (touching aside, which generic inputs avoid)
    shp = shapely.union_all([SPolygon(p.points) for p in polys])
    inside = [
        (
            0 <= min(p[0], q[0])
            and max(p[0], q[0]) <= 10
            and 0 <= min(p[1], q[1])
            and max(p[1], q[1]) <= 10
        )
        for p, q in zip(a, b)
    ]
    ref = [i and not shapely.LineString([p, q]).intersects(shp) for p, q, i in zip(a, b, inside)]
    assert w.segments_free(a, b).tolist() == ref
    # one point against many, and scalars for single inputs
    assert w.segments_free((0.5, 9.5), b).shape == (200,)
    assert w.is_free((0.5, 9.5)) is True and w.segments_free((0.5, 9.5), (9.5, 9.5)) is True
    assert w.is_free([np.nan, 1.0]) is False


@pytest.mark.parametrize(
    "call, word",
    [
        (lambda w: w.is_free([1, 2, 3]), "points"),
        (lambda w: w.is_free("xy"), "points"),
        (lambda w: w.segments_free(np.zeros((3, 2)), np.zeros((4, 2))), "same number"),
        (lambda w: w.segments_free(np.zeros((3, 3)), np.zeros((3, 2))), "a must be"),
    ],
)
def test_bad_query_shapes_are_refused(call, word):
    with pytest.raises(ValueError, match=word):
        call(wall_world())


HUGE = 10**400  # an integer no float holds


@pytest.mark.parametrize(
    "call, word",
    [
        (lambda w: w.is_free([(HUGE, 0)]), "points has a coordinate too large"),
        (lambda w: bq.plan(w, (HUGE, 0), (1, 1)), "start has a coordinate too large"),
        (lambda w: bq.batch.Problem(w, (1, 1), (0, -HUGE)), "goal has a coordinate too large"),
        (lambda w: bq.World([[(0, 0), (HUGE, 0), (0, 1)]]), "obstacle 0: has a coordinate"),
        (lambda w: bq.World([], bounds=(0, 0, HUGE, 1)), "bounds has a coordinate too large"),
    ],
    ids=["points", "plan start", "problem goal", "vertex", "bounds"],
)
def test_integers_beyond_any_float_are_refused_by_name(call, word):
    with pytest.raises(ValueError, match=word) as e:
        call(wall_world())
    assert len(str(e.value)) < 200  # described, not printed


def _read_only(a):
    a = np.array(a)
    a.setflags(write=False)
    return a


# (a, b) builders from n start and n end configurations: the shapes and dtypes that take
# the fast path of segments_free / motions_free (float64 arrays, single or (n, dim),
# any layout), the near misses beside them, and ones the general path refuses.
_QUERY_SHAPES = {
    "rows": lambda a, b: (a, b),
    "one to rows": lambda a, b: (a[0], b),
    "rows to one": lambda a, b: (a, b[1]),
    "single pair": lambda a, b: (a[2], b[2]),
    "same single": lambda a, b: (a[1], a[1]),
    "no rows": lambda a, b: (a[:0], b[:0]),
    "no rows to one": lambda a, b: (a[:0], b[0]),
    "one to no rows": lambda a, b: (a[0], b[:0]),
    "strided rows": lambda a, b: (a[::2], b[1::2]),
    "strided single": lambda a, b: (a[:, ::-1][0, ::-1], b[3]),
    "fortran order": lambda a, b: (np.asfortranarray(a), np.asfortranarray(b)),
    "read-only": lambda a, b: (_read_only(a), _read_only(b[0])),
    "big-endian": lambda a, b: (a.astype(">f8"), b),
    "float32": lambda a, b: (a.astype(np.float32), b),
    "integers": lambda a, b: (np.rint(a).astype(np.int64), b[0]),
    "one row, not one point": lambda a, b: (a[:1], b[:1]),
    "one row to rows": lambda a, b: (a[:1], b),
    "counts differ": lambda a, b: (a, b[:3]),
    "a column": lambda a, b: (a[0][:, None], b[0]),
    "three axes": lambda a, b: (a[None], b[None]),
    "too wide": lambda a, b: (np.hstack([a, a]), b),
    "too narrow": lambda a, b: (a[:, :1], b),
    "one value": lambda a, b: (a[0, :1], b[0]),
    "not finite": lambda a, b: (np.where(a > 5, np.nan, a), np.where(b < 2, np.inf, b)),
}


class _Other(np.ndarray):
    """An array type the shorter way does not take: the same values go the general way."""


def _answer(call, *args):
    """What a call gives: its value (with its type) or its exception's type and text."""
    try:
        out = call(*args)
    except Exception as e:  # the errors are compared, whatever they are
        return ("raises", type(e), str(e))
    return (type(out), np.asarray(out).tolist(), np.asarray(out).shape)


@pytest.mark.parametrize("robot", [None, bq.Disc(0.3), bq.Footprint.rectangle(0.8, 0.4)])
@pytest.mark.parametrize("shape", list(_QUERY_SHAPES))
def test_free_queries_answer_arrays_as_the_same_values_otherwise_given(shape, robot):
    # Arrays of the common shapes take a shorter way than other arrays or nested lists
    # of the same numbers; all must give the same answers and raise the same errors.
    w = wall_world()
    rng = np.random.default_rng(7)
    dim = 3 if isinstance(robot, bq.Footprint) else 2
    a = rng.uniform(0.5, 9.5, (8, dim))
    b = rng.uniform(0.5, 9.5, (8, dim))
    a[:3, :2] = [(1.0, 9.0), (2.0, 2.0), (5.0, 9.0)]  # clear of the wall, and on its top
    b[:3, :2] = [(9.0, 9.0), (3.0, 3.0), (5.0, 8.0)]
    qa, qb = _QUERY_SHAPES[shape](a, b)
    queries = [lambda *q: w.motions_free(*q, robot)]
    if robot is None:
        queries.append(w.segments_free)
    for query in queries:
        got = _answer(query, qa, qb)
        assert got == _answer(query, qa.view(_Other), qb.view(_Other))
        if qa.size and qb.size:  # lists of no rows have no width
            assert got == _answer(query, qa.tolist(), qb.tolist())


@pytest.mark.parametrize("suffix", [".geojson", ".json", ".wkt"])
def test_file_round_trip_is_exact(tmp_path, suffix):
    rng = np.random.default_rng(1)
    tri = rng.uniform(0, 3, (3, 2))
    w = bq.World([WALL, tri, [(7.1, 8.3), (9.7, 8.2), (9.1, 9.9)]], (-0.1, 0.3, 10.7, 10.1))
    path = tmp_path / ("world" + suffix)
    w.to_file(path)
    back = bq.World.from_file(path)
    assert back == w
    assert all(
        a.points.tobytes() == b.points.tobytes() for a, b in zip(back.obstacles, w.obstacles)
    )


def test_world_pickles():
    w = bq.World.example()
    assert pickle.loads(pickle.dumps(w)) == w


class _ForgedWorld:
    """Pickles as a World whose bounds are too large to plan in."""

    def __reduce__(self):
        return bq.World([], BOX10).__reduce__()[0], ([], (0.0, 0.0, 1e160, 1e160))


def test_worlds_too_large_to_measure_are_refused_however_made(tmp_path):
    with pytest.raises(ValueError, match="squared distances .* overflow"):
        pickle.loads(pickle.dumps(_ForgedWorld()))
    path = tmp_path / "huge.geojson"
    path.write_text(
        json.dumps({"type": "FeatureCollection", "bbox": [0, 0, 1e160, 1], "features": []})
    )
    with pytest.raises(ValueError, match="squared distances .* overflow"):
        bq.World.from_file(path)
    # The limit itself is allowed.
    assert bq.World([], (-1e120, -1e120, 1e120, 1e120)).bounds[2] == 1e120


def test_reading_foreign_files(tmp_path):
    gj = {
        "type": "FeatureCollection",
        "features": [
            {
                "type": "Feature",
                "properties": {"name": "wall"},
                "geometry": {
                    "type": "MultiPolygon",
                    "coordinates": [[[[4, 0], [6, 0], [6, 8], [4, 8], [4, 0]]]],
                },
            },
            {
                "type": "Feature",
                "properties": {},
                "geometry": {"type": "MultiPoint", "coordinates": [[0, 0], [10, 10]]},
            },
        ],
    }
    (tmp_path / "a.geojson").write_text(json.dumps(gj))
    assert bq.World.from_file(tmp_path / "a.geojson") == wall_world()
    (tmp_path / "b.wkt").write_text(shapely.to_wkt(SPolygon(WALL), rounding_precision=-1))
    assert bq.World.from_file(tmp_path / "b.wkt", bounds=BOX10) == wall_world()
    (tmp_path / "c.txt").write_text("MULTIPOLYGON Z (((4 0 1, 6 0 1, 6 8 1, 4 8 1, 4 0 1)))")
    assert bq.World.from_file(tmp_path / "c.txt", bounds=BOX10) == wall_world()


@pytest.mark.parametrize(
    "name, text, word",
    [
        ("a.geojson", "{not json", "not a usable GeoJSON world"),
        ("b.geojson", '{"type": "LineString", "coordinates": [[0, 0], [1, 1]]}', "LineString"),
        ("c.wkt", "LINESTRING (0 0, 1 1)", "not a usable WKT world"),
        ("d.wkt", "POLYGON ((0 0, 1 0, 1 1", "end of text"),
        ("e.txt", "hello world", "not a usable WKT world"),
        ("f.wkt", "POLYGON ((0 0, 1 1, 1 0, 0 1, 0 0))", "obstacle 0: is not a simple ring"),
    ],
)
def test_bad_files_are_refused(tmp_path, name, text, word):
    (tmp_path / name).write_text(text)
    with pytest.raises(ValueError, match=word):
        bq.World.from_file(tmp_path / name)
    (tmp_path / "bin.wkt").write_bytes(b"\xff\xfe\x00garbage")
    with pytest.raises(ValueError, match="not a GeoJSON or WKT"):
        bq.World.from_file(tmp_path / "bin.wkt")
    with pytest.raises(ValueError, match="path"):
        wall_world().to_file(tmp_path / "world.shp")


# --- ring validation: relative to the ring, for every obstacle the core can represent ---


def _regular(n, radius, centre=(0.0, 0.0), turn=0.3):
    a = turn + 2 * np.pi * np.arange(n) / n
    return np.stack([centre[0] + radius * np.cos(a), centre[1] + radius * np.sin(a)], axis=1)


def _exact_turn_sign(points):
    """The exact orientation of a simple ring (shoelace on rationals)."""
    from fractions import Fraction

    xs = [Fraction(float(v)) for v in points[:, 0]]
    ys = [Fraction(float(v)) for v in points[:, 1]]
    n = len(xs)
    area2 = sum(xs[i] * ys[(i + 1) % n] - xs[(i + 1) % n] * ys[i] for i in range(n))
    return (area2 > 0) - (area2 < 0)


def _assert_solid_and_faithful(world, rings, rng):
    """Every obstacle is solid, listed counter-clockwise, and the world answers as
    shapely does for points and for segments crossing or passing the obstacle."""
    for polygon, ring in zip(world.obstacles, rings):
        assert polygon.is_solid and _exact_turn_sign(polygon.points) == 1
        shape = SPolygon(ring)
        lo, hi = np.min(ring, axis=0), np.max(ring, axis=0)
        size = float(np.max(hi - lo))
        pts = lo + (rng.random((200, 2)) * 1.4 - 0.2) * (hi - lo)
        inside = np.array([shape.contains(Point(p)) for p in pts])
        on_edge = np.array([shape.exterior.distance(Point(p)) < 1e-3 * size for p in pts])
        got = world.is_free(pts)
        assert np.array_equal(got[~on_edge], ~inside[~on_edge])
        # long segments: through the middle, and passing well clear of it
        mid = (lo + hi) / 2
        far = np.array([2.0, 0.0]) * size
        assert not world.segments_free(mid - far, mid + far)
        clear = np.array([0.0, 2 * size])
        assert world.segments_free(mid - far + clear, mid + far + clear)


def test_triangles_far_from_the_origin_are_all_accepted_and_solid():
    rng = np.random.default_rng(17)
    rings = [1e8 + rng.random((3, 2)) * 10 for _ in range(100)]
    rings = [r for r in rings if abs(_exact_turn_sign(r)) == 1]
    world = bq.World(rings, (1e8 - 1e3, 1e8 - 1e3, 1e8 + 1e3, 1e8 + 1e3))
    assert len(world.obstacles) == len(rings) == 100
    for polygon in world.obstacles:
        assert polygon.is_solid and _exact_turn_sign(polygon.points) == 1


@pytest.mark.parametrize(
    "n, radius, centre",
    [
        (3, 1e-7, (0.0, 0.0)),
        (8, 1e-7, (0.5, 0.5)),
        (32, 1e-7, (0.0, 0.0)),  # refused as not simple by an absolute epsilon
        (100, 3e-7, (-1.0, 2.0)),
        (32, 2e-7, (0.0, 0.0)),
        (64, 5e-7, (3.0, -2.0)),
        (6, 1e-4, (1e8, 1e8)),
        (200, 1e-5, (0.0, 0.0)),
        (5, 1e6, (0.0, 0.0)),
    ],
)
@pytest.mark.parametrize("clockwise", [False, True])
def test_small_large_and_far_obstacles_are_accepted(n, radius, centre, clockwise):
    ring = _regular(n, radius, centre)
    if clockwise:
        ring = ring[::-1]
    pad = 10 * radius
    bounds = (centre[0] - pad, centre[1] - pad, centre[0] + pad, centre[1] + pad)
    world = bq.World([ring], bounds)
    _assert_solid_and_faithful(world, [ring], np.random.default_rng(n))


@pytest.mark.parametrize(
    "ring",
    [
        _regular(4, 1e-9),
        _regular(3, 5e-9, (1.0, 1.0)),
        _regular(600, 1e-6),  # edges of about 1.05e-8
        np.array([[0, 0], [1e-6, 0], [1e-6, 1e-6], [0, 1e-6], [0, 5e-9]]),
    ],
    ids=["square", "triangle", "fine-circle", "one-short-edge"],
)
def test_rings_too_small_for_the_core_are_refused_as_such(ring):
    with pytest.raises(ValueError, match="obstacle 0: is too small for the core's geometric"):
        bq.World([ring], (-2, -2, 2, 2))


def _fan(k, step, radius=0.3):
    """2k + 1 vertices `step` radians apart on a circle around its leftmost point, closed
    through its rightmost: convex, so simple, but turning only slightly."""
    a = np.pi + step * np.arange(-k, k + 1)
    return np.vstack([np.stack([radius * np.cos(a), radius * np.sin(a)], axis=1), [[radius, 0]]])


@pytest.mark.parametrize(
    "ring",
    [
        _fan(2, 2 * np.pi / 1e6),  # as close as the vertices of a 1,000,000-gon of 0.3
        _fan(5, 1e-6, radius=1e-3),
        _fan(3, 1e-8, radius=30.0),
    ],
    ids=["fan", "small-fan", "large-fan"],
)
def test_simple_rings_too_fine_for_the_core_are_refused_as_such(ring):
    from shapely.geometry import LinearRing

    assert LinearRing(ring).is_simple
    with pytest.raises(ValueError, match="obstacle 0: is simple, but too fine for the core's"):
        bq.World([ring])


@pytest.mark.parametrize("scale", [1e-9, 1.0, 1e9])
def test_not_simple_is_decided_relative_to_the_ring(scale):
    # a bow tie and a fold, at every scale, and the same shapes made simple
    bow = np.array([(0, 0), (1, 1), (1, 0), (0, 1)], float) * scale
    fold = np.array([(0, 0), (2, 0), (1, 0), (1, 1)], float) * scale
    for ring in (bow, fold):
        with pytest.raises(ValueError, match="obstacle 0: is not a simple ring"):
            bq.World([ring], (-3 * scale, -3 * scale, 3 * scale, 3 * scale))
    assert _native_check(np.array([(0, 0), (1, 0), (1, 1), (0, 1)], float) * scale) == (
        0 if scale >= 1 else 2
    )


def _native_check(points):
    from brimquell import _native

    return _native.check_ring(np.asarray(points, float))


def test_rings_whose_squared_extent_overflows_are_refused():
    with pytest.raises(ValueError, match="obstacle 0: is too large for the core"):
        bq.World([_regular(5, 1e200)], (-1e201, -1e201, 1e201, 1e201))


# --- ring_is_simple: a sweep against the all-pairs test -----------------------------


def _all_pairs_is_simple(points):
    """The all-pairs test the sweep replaces: every pair of edges, the lower first."""
    m = len(points)
    edges = [(points[i], points[(i + 1) % m]) for i in range(m)]
    for i in range(m):
        a = edges[i]
        if float(np.sum((a[1] - a[0]) ** 2)) < 2.0**-52:
            return False
        for j in range(i + 1, m):
            b = edges[j]
            code = _brimquell.segments_intersect(a, b)
            if not (j == i + 1 or (i == 0 and j == m - 1)):
                if code != 0:
                    return False
                continue
            if (code == 2 or _brimquell.segments_intersect(b, a) == 2) and float(
                np.dot(a[1] - a[0], b[1] - b[0])
            ) < 0:
                return False
    return True


def _crafted_rings(rng):
    out = [
        [(0, 0), (2, 0), (2, 2), (1, 0), (0, 2)],  # vertex touches an edge
        [(0, 0), (4, 0), (4, 2), (2, 0.0), (0, 2)],
        [(0, 0), (2, 0), (1, 1), (2, 2), (0, 2), (1, 1)],  # repeated vertex
        [(0, 0), (3, 0), (3, 1), (2, 1), (2, 0), (1, 0), (1, 1), (0, 1)],  # overlap
        [(0, 0), (2, 0), (1, 0), (1, 1)],  # folds back
        [(0, 0), (1, 0), (2, 0), (2, 1), (0, 1)],  # straight through
        [(0, 0), (1, 0), (1, 1), (0.5, 1e-17), (0, 1)],  # near touch
        [(0, 0), (1, 0), (1, 1), (0.5, 0.0), (0, 1)],
        [(0, 0), (1, 0), (1, 1), (0.5, -1e-17), (0, 1)],
        [(0, 0), (1, 0), (1, 1e-12), (2, 0), (2, 1), (0, 1)],
        [(0, 0), (10, 1e-15), (20, 0), (10, 1)],
    ]
    out = [np.array(r, float) for r in out]
    for _ in range(150):  # random walks on a small grid: touches and overlaps galore
        m = int(rng.integers(3, 14))
        out.append(rng.integers(0, 5, size=(m, 2)).astype(float))
    for _ in range(60):  # star-shaped (simple) rings with noisy radii, some with a swap
        m = int(rng.integers(5, 40))
        a = np.sort(rng.random(m)) * 2 * np.pi
        r = 1 + rng.random(m)
        ring = np.stack([r * np.cos(a), r * np.sin(a)], axis=1)
        if rng.random() < 0.5:
            i = int(rng.integers(0, m - 1))
            ring[[i, i + 1]] = ring[[i + 1, i]]
        out.append(ring)
    for _ in range(40):  # random points in random order: mostly crossing
        out.append(rng.random((int(rng.integers(4, 12)), 2)))
    return out


def test_sweep_agrees_with_the_all_pairs_test_and_shapely():
    from shapely.geometry import LinearRing

    from brimquell import _native

    rng = np.random.default_rng(5)
    rings = _crafted_rings(rng)
    verdicts = set()
    for ring in rings:
        ring = np.asarray(ring, float)
        expected = _all_pairs_is_simple(ring)
        assert _native.ring_is_simple(ring) == expected, ring.tolist()
        verdicts.add(expected)
        # on integer coordinates every predicate is exact: shapely must agree too
        if np.array_equal(ring, np.round(ring)) and len(np.unique(ring, axis=0)) == len(ring):
            assert expected == LinearRing(ring).is_simple, ring.tolist()
            assert (_native.check_ring(ring) == 0) == expected, ring.tolist()
            # moved far away or shrunk exactly, the ring is judged the same; shrunk
            # below the core's tolerance, a simple one is too small for it
            assert (_native.check_ring(ring + 2.0**40) == 0) == expected
            tiny = _native.check_ring(ring * 2.0**-40 + 0.25)
            assert tiny == (2 if expected else 1), ring.tolist()
    assert verdicts == {True, False}


def test_sweep_handles_outlines_of_many_vertices():
    from brimquell import _native

    # a detailed, wiggly outline (a coastline) of 40,000 vertices
    m = 40000
    a = np.linspace(0, 2 * np.pi, m, endpoint=False)
    r = 1 + 0.1 * np.sin(37 * a) + 0.01 * np.sin(911 * a)
    ring = np.stack([r * np.cos(a), r * np.sin(a)], axis=1) * 1e3 + 5e5
    assert _native.check_ring(ring) == 0
    bq.World([ring])
    bad = ring.copy()
    bad[20000] = 5e5 - 2 * (bad[20000] - 5e5)  # a spike out through the far side
    assert _native.check_ring(bad) == 1
    assert not _native.ring_is_simple(bad)
    touch = ring.copy()
    touch[30000] = touch[10000]  # one vertex on another
    assert _native.check_ring(touch) == 1


# --- malformed files: each a ValueError naming the file ---------------------------------


def _nested_geojson(depth):
    polygon = '{"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]}'
    return '{"type": "GeometryCollection", "geometries": [' * depth + polygon + "]}" * depth


def test_deep_but_readable_collections_are_read(tmp_path):
    (tmp_path / "a.geojson").write_text(_nested_geojson(400))
    (tmp_path / "a.wkt").write_text(_nested_wkt(100))
    for name in ("a.geojson", "a.wkt"):
        assert len(bq.World.from_file(tmp_path / name).obstacles) == 1


def _nested_wkt(depth):
    return "GEOMETRYCOLLECTION (" * depth + "POLYGON ((0 0, 1 0, 1 1, 0 0))" + ")" * depth


@pytest.mark.parametrize(
    "name, text, word",
    [
        ("bbox.geojson", '{"type": "FeatureCollection", "features": [], "bbox": 5}', "bbox must"),
        (
            "bbox3.geojson",
            '{"type": "GeometryCollection", "geometries": [], "bbox": [0, 1]}',
            "bbox",
        ),
        ("deep.geojson", _nested_geojson(900), "nested too deeply"),
        ("deeper.geojson", _nested_geojson(30000), "nested too deeply"),
        ("p0.geojson", '{"type": "Point", "coordinates": []}', "position"),
        ("p1.geojson", '{"type": "Point", "coordinates": [1]}', "position"),
        ("p2.geojson", '{"type": "MultiPoint", "coordinates": [[0, 0], [1]]}', "position"),
        ("p3.geojson", '{"type": "MultiPoint", "coordinates": [[0, 0], 7]}', "position"),
        ("p4.geojson", '{"type": "Point", "coordinates": ["a", 1]}', "position"),
        ("p5.geojson", '{"type": "Point"}', "position"),
        ("g1.geojson", '{"type": "Polygon", "coordinates": [[[0, 0], [1]]]}', "position"),
        ("g2.geojson", '{"type": "GeometryCollection", "geometries": 3}', "must be a list"),
        ("deep.wkt", _nested_wkt(900), "nested more than 100 deep"),
        ("deeper.wkt", _nested_wkt(100000), "nested more than 100 deep"),
        ("w1.wkt", "POINT (\uff11 2)", "unexpected text"),
        ("w2.wkt", "POLYGON ((0 0, 1 0, 1 \uff11, 0 0))", "unexpected text"),
        ("w3.wkt", "POINT (1 2) POINT (3 4)", "expected ','"),
        ("w4.wkt", "GEOMETRYCOLLECTION (POINT (1 2) POINT (3 4))", r"expected '\)'"),
        ("w5.wkt", ")))", r"expected a geometry type, found '\)'"),
        ("w6.wkt", "POINT (1 2),", "end of text"),
        ("w7.wkt", "POINT (nan 2)", "expected a number, found 'nan'"),
        ("w8.wkt", "POINT (1.5.5 2)", "unexpected text"),
        ("w9.wkt", "POINT (1 2)\u00a0", "unexpected text"),
    ],
)
def test_malformed_files_are_refused_naming_the_file(tmp_path, name, text, word):
    (tmp_path / name).write_text(text, encoding="utf-8")
    with pytest.raises(ValueError, match=word) as info:
        bq.World.from_file(tmp_path / name)
    assert str(info.value).startswith(str(tmp_path / name))


def test_the_command_line_reports_a_malformed_world_in_one_line(tmp_path):
    path = tmp_path / "deep.geojson"
    path.write_text(_nested_geojson(900))
    result = run_isolated(
        f"""
        from brimquell import cli
        raise SystemExit(cli.main(["plan", {str(path)!r}, "--start", "0", "0",
                                   "--goal", "1", "1", "-o", {str(tmp_path / "x.png")!r}]))
        """,
        timeout=60,
    )
    assert result.returncode == 1, result.stderr
    assert result.stderr.count("\n") == 1 and "deep.geojson" in result.stderr


def test_planar_world_without_init_is_refused():
    result = run_isolated(
        """
        import numpy as np
        import brimquell as bq
        from brimquell import _native
        w = _native.PlanarWorld.__new__(_native.PlanarWorld)
        uses = [
            lambda: w.points_free(np.zeros((1, 2))),
            lambda: w.segments_free(np.zeros((1, 4))),
            lambda: _native.build_roadmap(w, 5, 2, [1, 2, 3, 4], 5),
        ]
        for use in uses:
            try:
                use()
            except TypeError as e:
                print("TypeError:", e)
            else:
                print("no error")
        """,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.strip().splitlines()
    assert len(lines) == 3 and all(
        line.startswith("TypeError:") and "__init__" in line for line in lines
    ), lines


def _orientation_by_fractions(a, b, c):
    from fractions import Fraction

    ax, ay, bx, by, cx, cy = (Fraction(float(v)) for v in (*a, *b, *c))
    t = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay)
    return (t > 0) - (t < 0)


def _near_collinear_triples():
    rng = np.random.default_rng(11)
    out = []
    for scale in (1e-9, 1.0, 1e7, 1e15, 1e100):
        for _ in range(40):
            a = rng.uniform(-1, 1, 2) * scale
            d = rng.uniform(-1, 1, 2) * scale
            t = rng.uniform(0.1, 3.0)
            c = a + t * d  # rounded: on, left of or right of the line by a rounding error
            c = c if rng.random() < 0.5 else np.nextafter(c, c + rng.choice([-1, 1], 2) * scale)
            out.append((a, a + d, c))
    # Exactly collinear and exactly equal points, and an offset far larger than the turn.
    out += [
        ((0.0, 0.0), (1.0, 1.0), (3.0, 3.0)),
        ((1e15, 1e15), (1e15 + 1, 1e15 + 1), (1e15 + 2, 1e15 + 2)),
        ((1e15, 1e15), (1e15 + 2, 1e15), (1e15 + 1, 1e15 + 0.125)),
        ((2.0, 3.0), (2.0, 3.0), (5.0, 7.0)),
        ((0.1, 0.2), (0.3, 0.4), (0.5, 0.6000000000000001)),
    ]
    return out


def test_native_orientation_is_exact_against_rationals():
    # The core's exact orientation (which decides the orientation of obstacle and
    # footprint rings) against the sign computed on exact rationals.
    from brimquell import _native

    triples = _near_collinear_triples()
    got = [_native.orientation(*a, *b, *c) for a, b, c in triples]
    want = [_orientation_by_fractions(a, b, c) for a, b, c in triples]
    assert got == want
    assert {-1, 0, 1} <= set(want)  # the table reaches every answer


@pytest.mark.parametrize("offset", [0.0, 1e9, -3e6])
@pytest.mark.parametrize("clockwise", [False, True])
def test_thin_rings_far_from_the_origin_come_out_counter_clockwise(offset, clockwise):
    # A sliver whose lowest turn is tiny against its coordinates: the exact turn decides
    # its orientation, whatever the offset.
    ring = np.array([(0.0, 0.0), (4.0, 0.0), (4.0, 0.001), (0.0, 1e-3 / 3)]) + offset
    if clockwise:
        ring = ring[::-1]
    (polygon,) = bq.World([ring]).obstacles
    p = polygon.points - polygon.points[0]
    q = np.roll(p, -1, axis=0)
    area2 = np.sum(p[:, 0] * q[:, 1] - p[:, 1] * q[:, 0])
    assert polygon.orientation == 1 and area2 > 0
