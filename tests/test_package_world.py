"""brimquell.World: obstacles in, exact free-space questions out, files both ways."""

import json
import pickle

import numpy as np
import pytest
import shapely
from common import BOX10, WALL, wall_world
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
