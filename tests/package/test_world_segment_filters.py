"""World.segments_free and World.is_free against a brute-force transcription.

The world's segment and point tests skip most obstacles and edges: the obstacle grid
and the box of each obstacle against the query's range, and a large polygon's edges
listed by height bands for the point-in-polygon sum. Every skip must leave the answer
of the plain test over every edge of every obstacle unchanged, bit for bit. These
families aim at the places where a skip could go wrong: segments through and along
polygon corners, along edge lines, horizontal and vertical ones at vertex heights,
points on band and cell boundaries, segments between a grid map's cell corners, and
plain random ones.
"""

import math

import numpy as np
import pytest

import brimquell as bq

try:  # the shared oracles, wherever the suite keeps them
    from oracles import ref_inside, ref_orientation, ref_segment_polygon
except ImportError:  # pragma: no cover
    from tests.oracles import ref_inside, ref_orientation, ref_segment_polygon


def _ring(points):
    return [(float(x), float(y)) for x, y in np.asarray(points)]


def _disc_world():
    """Ten 128-gons and four 40-vertex stars (both big enough for height bands) and a
    few small squares, inside a 40 x 30 box."""
    rng = np.random.default_rng(3)
    rings = []
    for i in range(10):
        cx, cy = 4.0 + 3.6 * i, 6.0 + 18.0 * (i % 2) + rng.uniform(-2, 2)
        r = rng.uniform(1.0, 1.7)
        t = np.linspace(0, 2 * np.pi, 128, endpoint=False)
        rings.append(np.column_stack([cx + r * np.cos(t), cy + r * np.sin(t)]))
    for i in range(4):
        cx, cy = 6.0 + 9.0 * i, 15.0
        t = np.sort(rng.uniform(0, 2 * np.pi, 40))
        rad = rng.uniform(0.8, 2.0, 40)
        rings.append(np.column_stack([cx + rad * np.cos(t), cy + rad * np.sin(t)]))
    for x in (1.0, 20.0, 38.0):
        rings.append(np.array([[x, 28.0], [x + 0.5, 28.0], [x + 0.5, 28.5], [x, 28.5]]))
    return bq.World(rings, (0.0, 0.0, 40.0, 30.0))


def _grid_world():
    occupied = np.random.default_rng(5).random((12, 12)) < 0.3
    return bq.World.from_grid(occupied)


def _reference(world):
    rings = [_ring(o.points) for o in world.obstacles]
    orients = [ref_orientation(r) for r in rings]
    x0, y0, x1, y1 = world.bounds

    def inside_bounds(p):
        return x0 <= p[0] <= x1 and y0 <= p[1] <= y1

    def segment_free(a, b):
        seg = ((float(a[0]), float(a[1])), (float(b[0]), float(b[1])))
        if not (inside_bounds(seg[0]) and inside_bounds(seg[1])):
            return False
        return all(ref_segment_polygon(seg, r, o) == 0 for r, o in zip(rings, orients))

    def point_free(p):
        p = (float(p[0]), float(p[1]))
        return inside_bounds(p) and not any(ref_inside(p, r, o) for r, o in zip(rings, orients))

    return rings, segment_free, point_free


def _segments(world, rings, rng, count):
    """(a, b) rows of the families in the docstring."""
    x0, y0, x1, y1 = world.bounds
    corners = np.array([v for r in rings for v in r])
    out = []
    for _ in range(count):
        a = rng.uniform([x0, y0], [x1, y1])
        v = corners[rng.integers(len(corners))]
        w = corners[rng.integers(len(corners))]
        length = float(rng.choice([0.05, 1.0, 8.0]))
        ang = rng.uniform(0, 2 * math.pi)
        b = a + length * np.array([math.cos(ang), math.sin(ang)])
        out.append((a, b))  # random
        out.append((a, v))  # ending at a corner
        out.append((a, a + 2.0 * (v - a)))  # through a corner
        out.append((v, w))  # corner to corner (edges, chords, across gaps)
        ring = rings[rng.integers(len(rings))]
        i = int(rng.integers(len(ring)))
        c, d = np.array(ring[i]), np.array(ring[(i + 1) % len(ring)])
        out.append((c - 0.5 * (d - c), d + 0.5 * (d - c)))  # along an edge's line
        out.append((d + 0.25 * (d - c), d + 2.0 * (d - c)))  # on the line, beyond it
        out.append(((x0, v[1]), (x1, v[1])))  # horizontal at a vertex height
        out.append(((v[0], y0), (v[0], y1)))  # vertical at a vertex's x
        out.append((v, v))  # a point segment at a corner
        out.append((a, a))  # and anywhere
    rows = np.array([[p[0], p[1], q[0], q[1]] for p, q in out], dtype=float)
    return np.clip(rows, [x0, y0, x0, y0], [x1, y1, x1, y1])


def _lattice_segments(world, rng, count):
    """Segments between cell corners of a unit grid map, through them and along cell
    sides."""
    x0, y0, x1, y1 = world.bounds
    nx, ny = int(x1 - x0), int(y1 - y0)
    rows = []
    for _ in range(count):
        a = np.array([rng.integers(nx + 1), rng.integers(ny + 1)], dtype=float)
        b = np.array([rng.integers(nx + 1), rng.integers(ny + 1)], dtype=float)
        rows.append([*a, *b])
        rows.append([a[0], a[1], a[0], b[1]])  # along a column of cell sides
        rows.append([a[0], a[1], b[0], a[1]])  # along a row
        mid = a + rng.uniform(0.2, 0.8) * (b - a)
        rows.append([*mid, *b])  # from inside a cell through corners on the way
        rows.append([*a, *a])
    return np.clip(np.array(rows), [x0, y0, x0, y0], [x1, y1, x1, y1])


@pytest.mark.parametrize(
    "make, lattice", [(_disc_world, False), (_grid_world, False), (_grid_world, True)]
)
def test_segments_match_the_test_over_every_edge(make, lattice):
    world = make()
    rings, segment_free, _ = _reference(world)
    rng = np.random.default_rng(11)
    rows = _lattice_segments(world, rng, 80) if lattice else _segments(world, rings, rng, 40)
    got = world.segments_free(rows[:, :2], rows[:, 2:])
    want = [segment_free(r[:2], r[2:]) for r in rows]
    bad = [tuple(r) for r, g, w in zip(rows, got, want) if bool(g) != w]
    assert not bad, bad[:5]
    # Both answers occur, so the families reach the obstacles.
    assert 0 < sum(want) < len(want)


@pytest.mark.parametrize("make", [_disc_world, _grid_world])
def test_points_match_the_winding_sum_over_every_edge(make):
    world = make()
    rings, _, point_free = _reference(world)
    rng = np.random.default_rng(12)
    x0, y0, x1, y1 = world.bounds
    corners = np.array([v for r in rings for v in r])
    picks = corners[rng.integers(len(corners), size=150)]
    points = np.concatenate(
        [
            rng.uniform([x0, y0], [x1, y1], (300, 2)),
            picks,  # corners
            np.column_stack([picks[:, 0] + rng.uniform(-0.3, 0.3, 150), picks[:, 1]]),
            # near band boundaries of the polygons' heights
            np.column_stack([picks[:, 0], np.nextafter(picks[:, 1], -np.inf)]),
        ]
    )
    # The heights where a large polygon's bands meet (a quarter as many bands as
    # vertices over its box), at x across its box.
    for ring in rings:
        if len(ring) > 32:
            xs, ys = np.array(ring).T
            bands = len(ring) // 4
            heights = ys.min() + (ys.max() - ys.min()) * np.arange(bands + 1) / bands
            across = rng.uniform(xs.min(), xs.max(), len(heights))
            points = np.concatenate([points, np.column_stack([across, heights])])
    points = np.clip(points, [x0, y0], [x1, y1])
    got = world.is_free(points)
    want = [point_free(p) for p in points]
    bad = [tuple(p) for p, g, w in zip(points, got, want) if bool(g) != w]
    assert not bad, bad[:5]
    assert 0 < sum(want) < len(want)
