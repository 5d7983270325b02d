"""Polygon and the planar predicates.

The predicates are exact floating-point algorithms with a few absolute tolerances,
so the strongest check is a plain-Python transcription of them (Python floats are
IEEE doubles, like the native code) run side by side with the module on generic
and on deliberately degenerate inputs. Shapely serves as an independent check of
the meaning on generic inputs, where rounding cannot matter.
"""

import itertools
import json
import math
import random

import numpy as np
import pytest
from common import UNIT_SQUARE_CCW, UNIT_SQUARE_CW, UNKNOWN, run_isolated
from oracles import (
    EPS,
    as_ring,
    edges,
    ref_inside,
    ref_orientation,
    ref_segment_polygon,
    ref_segments_intersect,
)
from shapely.geometry import LineString, Point
from shapely.geometry import Polygon as ShapelyPolygon

import _brimquell as bq


def compare_with_reference(cases, per_edge=True):
    """Run every (ring, segments, points) case through the module and the
    reference; return a list of readable mismatches (empty when they agree).
    per_edge also compares segments_intersect against every edge of the ring."""
    bad = []
    for ring, segments, points in cases:
        ring = as_ring(ring)
        o = ref_orientation(ring)
        if o == 0:
            try:
                bq.Polygon(np.array(ring))
                bad.append(("constructed", ring))
            except RuntimeError:
                pass
            continue
        poly = bq.Polygon(np.array(ring))
        if poly.orientation != o:
            bad.append(("orientation", ring, poly.orientation, o))
            continue
        for p in points:
            got, want = bq.inside_polygon(p, poly), ref_inside(p, ring, o)
            if got != want:
                bad.append(("inside_polygon", p, ring, got, want))
        for seg in segments:
            got = bq.segment_intersects_polygon(seg, poly)
            want = ref_segment_polygon(seg, ring, o)
            if got != want:
                bad.append(("segment_intersects_polygon", seg, ring, got, want))
            for edge in edges(ring) if per_edge else ():
                for first, second in ((seg, edge), (edge, seg)):
                    got = bq.segments_intersect(first, second)
                    want = ref_segments_intersect(first, second)
                    if got != want:
                        bad.append(("segments_intersect", first, second, got, want))
    return bad


# --------------------------------------------------------------------------
# Input families. Each returns a list of (ring, segments, points); every ring
# is used as given, so clockwise rings exercise the hollow case.
# --------------------------------------------------------------------------


def star_ring(rng, n, cx=0.0, cy=0.0, r=1.0):
    """A random simple, usually non-convex ring, counter-clockwise and star-shaped
    around (cx, cy): the angular gaps stay below pi, so (cx, cy) is in its kernel."""
    step = 2 * math.pi / n
    angles = [step * (k + rng.uniform(0.0, 0.4)) for k in range(n)]
    radii = [r * rng.uniform(0.3, 1.0) for _ in angles]
    return [(cx + q * math.cos(a), cy + q * math.sin(a)) for q, a in zip(radii, angles)]


def both_ways(ring):
    return [ring, ring[::-1]]


def rand_point(rng, lo, hi):
    return (rng.uniform(lo, hi), rng.uniform(lo, hi))


def family_generic(rng):
    cases = []
    for _ in range(6):
        ring = star_ring(rng, rng.randint(3, 9))
        segs = [(rand_point(rng, -1.5, 1.5), rand_point(rng, -1.5, 1.5)) for _ in range(40)]
        pts = [rand_point(rng, -1.2, 1.2) for _ in range(60)]
        cases += [(r, segs, pts) for r in both_ways(ring)]
    for _ in range(4):  # self-intersecting rings
        ring = [rand_point(rng, -1, 1) for _ in range(rng.randint(4, 7))]
        segs = [(rand_point(rng, -1.5, 1.5), rand_point(rng, -1.5, 1.5)) for _ in range(30)]
        pts = [rand_point(rng, -1.2, 1.2) for _ in range(40)]
        cases.append((ring, segs, pts))
    return cases


def family_integer_grid(rng):
    """Small integer grids: ties in y, collinear edges, points on edges and vertices."""

    def gp(step=1.0):
        return (rng.randint(0, int(4 / step)) * step, rng.randint(0, int(4 / step)) * step)

    points = [(i / 2, j / 2) for i in range(-1, 10) for j in range(-1, 10)]
    rings = [
        [(0, 0), (4, 0), (4, 4), (0, 4)],
        [(0, 0), (4, 0), (4, 1), (1, 1), (1, 4), (0, 4)],  # L shape
        [(0, 0), (4, 0), (4, 4), (3, 4), (3, 1), (1, 1), (1, 4), (0, 4)],  # U shape
        [(0, 0), (2, 0), (4, 0), (4, 2), (4, 4), (2, 4), (0, 4), (0, 2)],  # collinear vertices
        [(0, 0), (4, 0), (2, 2), (4, 4), (0, 4), (2, 2)],  # touches itself at (2, 2)
        [(0, 0), (4, 0), (4, 4), (4, 4), (0, 4), (0, 0)],  # repeated vertices
        [(0.0, -0.0), (4, -0.0), (2, 3)],  # negative zeros
    ]
    for _ in range(8):
        rings.append([gp() for _ in range(rng.randint(3, 7))])
    cases = []
    for ring in rings:
        segs = [(gp(0.5), gp(0.5)) for _ in range(40)]
        segs += [(p, p) for p in (gp(), gp(0.5))]
        for r in both_ways(ring):
            cases.append((r, segs, points))
    return cases


def family_nonconvex_vertex_pairs(rng):
    """Segments between every pair of vertices (edges, diagonals inside and outside,
    points at vertices) and from edge midpoints, on non-convex shapes."""
    shapes = [
        [(0, 0), (6, 0), (6, 2), (2, 2), (2, 6), (0, 6)],
        [
            (0, 0),
            (5, 0),
            (5, 5),
            (4, 5),
            (4, 1),
            (3, 1),
            (3, 5),
            (2, 5),
            (2, 1),
            (1, 1),
            (1, 5),
            (0, 5),
        ],
        [
            (0, -3),
            (1, -1),
            (3, -1),
            (1.5, 0.5),
            (2, 3),
            (0, 1.5),
            (-2, 3),
            (-1.5, 0.5),
            (-3, -1),
            (-1, -1),
        ],
        [(0, 0), (3, 0), (3, 1), (2, 1), (2, 2), (3, 2), (3, 3), (0, 3)],
    ]
    cases = []
    for shape in shapes:
        ring = as_ring(shape)
        mids = [((a[0] + b[0]) / 2, (a[1] + b[1]) / 2) for a, b in edges(ring)]
        anchors = ring + mids
        segs = [(a, b) for a in ring for b in anchors]
        pts = anchors + [((3 * a[0] + b[0]) / 4, (3 * a[1] + b[1]) / 4) for a, b in edges(ring)]
        k = rng.randrange(len(ring))
        rotated = ring[k:] + ring[:k]  # a different first edge changes which code comes first
        for r in both_ways(ring) + [rotated]:
            cases.append((r, segs, pts))
    return cases


NEAR_ZERO_DX = [0.0, 1e-16, -1e-16, 2e-16, EPS, -EPS, 2.3e-16, 5e-16, 1e-15, -1e-15]


def family_near_vertical(rng):
    """Edges and segments with |dx| around the tolerance, where in_segment switches
    between comparing x and comparing y."""
    cases = []
    for d in NEAR_ZERO_DX:
        ring = [(d, 0.0), (1.0, 0.0), (1.0 + d, 1.0), (0.0, 1.0)]
        segs = []
        for y0, y1 in [
            (0.2, 0.8),
            (-1, 0.5),
            (0.5, 2),
            (1, 2),
            (-1, 0),
            (-1, -0.5),
            (1.5, 3),
            (-1, 2),
        ]:
            for x0 in (0.0, d, d / 2, -d, 1.0, 1.0 + d):
                for d2 in (0.0, d, 1e-16, -3e-16):
                    segs.append(((x0, y0), (x0 + d2, y1)))
        segs += [((-1.0, 0.5), (2.0, 0.5)), ((0.0, 0.5), (0.0, 0.5)), ((d / 2, 0.5), (d / 2, 0.5))]
        # points interpolated along the slanted edges: collinear only up to rounding
        for t in (0.25, 0.5, 0.75):
            a = (d + (0.0 - d) * t, 0.0 + 1.0 * t)
            segs.append((a, (a[0], a[1] + 0.1)))
            segs.append((a, (a[0] + 1e-17, a[1] - 0.3)))
        pts = [
            (x, y)
            for x in (0.0, d, d / 2, -d, 1e-16, -1e-16, 1.0, 1.0 + d / 2)
            for y in (0.0, 0.25, 0.5, 1.0)
        ]
        for r in both_ways(ring):
            cases.append((r, segs, pts))
    return cases


TINY = [0.0, 1e-17, 1e-16, 1e-12, 1e-9, 1.4e-8, 1.5e-8, 1e-6]


def family_tiny_segments(rng):
    """Segments shorter than the tolerance (squared length below 2^-52) near
    vertices and edges, in every direction."""
    cases = []
    rings = [as_ring([(0, 0), (4, 0), (4, 4), (0, 4)]), as_ring([(0, 0), (3, 1), (1, 3)])]
    rings += [star_ring(rng, 6) for _ in range(2)]
    for ring in rings:
        anchors = list(ring)
        anchors += [((a[0] + b[0]) / 2, (a[1] + b[1]) / 2) for a, b in edges(ring)]
        anchors += [rand_point(rng, -1, 4) for _ in range(3)]
        segs = []
        for a in anchors:
            for delta in TINY:
                ang = rng.uniform(0, 2 * math.pi)
                b = (a[0] + delta * math.cos(ang), a[1] + delta * math.sin(ang))
                segs += [(a, b), (b, a)]
            for dx, dy in ((1e-9, 0.0), (0.0, 1e-9), (-1e-17, 1e-17)):
                segs.append((a, (a[0] + dx, a[1] + dy)))
        for r in both_ways(ring):
            cases.append((r, segs, anchors))
    return cases


def family_large_coordinates(rng):
    """Coordinates from 1e6 to 1e12, with and without a far offset, where products
    of differences exceed 2^53 and round."""
    cases = []
    base = [
        [(0, 0), (4, 0), (4, 4), (0, 4)],
        [(0, 0), (4, 0), (4, 1), (1, 1), (1, 4), (0, 4)],
        [(0, 0), (3, 1), (1, 3)],
    ]
    for scale in (1e6, 1e9, 1e12):
        for offset in (0.0, 3.0 * scale, 1e12):
            for shape in base:
                ring = [(offset + scale * x, offset - scale * y) for x, y in shape]
                grid = [
                    (offset + scale * i / 2, offset - scale * j / 2)
                    for i in range(-1, 10)
                    for j in range(-1, 10)
                ]
                segs = []
                for _ in range(30):
                    a, b = rng.choice(grid), rng.choice(grid)
                    if rng.random() < 0.5:  # nudge by a few units in the last place
                        b = (math.nextafter(b[0], rng.choice((-math.inf, math.inf))), b[1])
                    segs.append((a, b))
                segs += [(ring[i], ring[(i + 2) % len(ring)]) for i in range(len(ring))]
                pts = rng.sample(grid, 30) + [
                    (math.nextafter(x, math.inf), math.nextafter(y, -math.inf)) for x, y in ring
                ]
                for r in both_ways(ring):
                    cases.append((r, segs, pts))
    for scale in (1e6, 1e12):  # a generic polygon, far from the origin and large
        ring = star_ring(rng, 7, cx=scale * 2, cy=-scale, r=scale)
        segs = [
            (rand_point(rng, -scale, 4 * scale), rand_point(rng, -scale, 4 * scale))
            for _ in range(30)
        ]
        pts = [rand_point(rng, -scale, 4 * scale) for _ in range(30)]
        cases += [(r, segs, pts) for r in both_ways(ring)]
    return cases


def family_grazing_lines(rng):
    """Segments whose supporting line passes just beside (or just through) an extreme
    vertex of the polygon and so its bounding box: the region where a quick box
    pre-test must hand over to the full edge-by-edge test."""
    cases = []
    configs = [([(0, 0), (1, 0), (1, 1), (0, 1)], 1.0, 0.0)]
    configs += [([(0, 0), (1, 0), (1, 1), (0, 1)], s, s * 7) for s in (1e-6, 1e6, 1e12)]
    configs += [([(0, 0), (2, 0), (2, 1), (1, 1), (1, 2), (0, 2)], 1.0, 0.0)]
    for _ in range(3):
        configs.append((star_ring(rng, 6), rng.choice((1.0, 1e3, 1e9)), rng.uniform(-5, 5)))
    for shape, scale, offset in configs:
        ring = [(offset + scale * x, offset + scale * y) for x, y in shape]
        xs = [p[0] for p in ring]
        ys = [p[1] for p in ring]
        size = max(max(xs) - min(xs), max(ys) - min(ys))
        segs, pts = [], []
        for _ in range(10):
            ang = rng.uniform(0, 2 * math.pi)
            nx, ny = math.cos(ang), math.sin(ang)
            v = max(ring, key=lambda p: nx * p[0] + ny * p[1])
            # corners of the box are extreme for the diagonal directions
            if rng.random() < 0.4:
                v = (max(xs) if nx > 0 else min(xs), max(ys) if ny > 0 else min(ys))
            for reach in (0.5, 3.0, 1e3):
                length = size * reach
                t0 = rng.choice((-1.0, -0.2, 0.0, 0.1))
                # The distance at which a box test with a margin of 2^-47 * U * W (U the
                # 1-norm of the direction, W that of the farthest box corner from the
                # start) stops clearing the line; probe either side of it as well.
                ax, ay = v[0] - ny * length * t0, v[1] + nx * length * t0
                u1 = length * (abs(nx) + abs(ny))
                w1 = max(abs(min(xs) - ax), abs(max(xs) - ax)) + max(
                    abs(min(ys) - ay), abs(max(ys) - ay)
                )
                threshold = (EPS + 2.0**-47 * u1 * w1) / length
                deltas = [0.0] + [f * threshold for f in (0.25, 0.9, 1.1, 4.0)]
                deltas += [size * 2.0**-k for k in (20, 40, 50, 53, 56, 62)]
                for delta in deltas:
                    for sign in (1, -1):
                        cx, cy = v[0] + sign * delta * nx, v[1] + sign * delta * ny
                        a = (cx - ny * length * t0, cy + nx * length * t0)
                        b = (cx - ny * length * (t0 + 1.0), cy + nx * length * (t0 + 1.0))
                        segs.append((a, b))
                        if reach == 0.5:
                            pts.append((cx, cy))
        for x, y in ring:  # points a unit in the last place beside each vertex
            for fx, fy in itertools.product((-math.inf, math.inf), repeat=2):
                pts.append((math.nextafter(x, fx), math.nextafter(y, fy)))
        for r in both_ways(ring):
            cases.append((r, segs, pts))
    return cases


def family_shared_endpoints(rng):
    """Segments that start at a vertex or on an edge and run along the edge line,
    back over it, into the polygon or away from it."""
    cases = []
    rings = [star_ring(rng, rng.randint(4, 8)) for _ in range(3)]
    rings.append(as_ring([(0, 0), (4, 0), (4, 1), (1, 1), (1, 4), (0, 4)]))
    for ring in rings:
        segs, pts = [], []
        for a, b in edges(ring):
            ex, ey = b[0] - a[0], b[1] - a[1]
            for t0, t1 in (
                (0, 1),
                (1, 0),
                (0, 0.5),
                (0.5, 1),
                (-0.5, 0.5),
                (0.5, 1.5),
                (1, 2),
                (-1, 0),
                (-1, 2),
                (0.25, 0.75),
                (1.0000001, 2),
                (0, -1e-9),
            ):
                segs.append(((a[0] + t0 * ex, a[1] + t0 * ey), (a[0] + t1 * ex, a[1] + t1 * ey)))
            for _ in range(4):
                ang = rng.uniform(0, 2 * math.pi)
                segs.append((a, (a[0] + math.cos(ang), a[1] + math.sin(ang))))
            pts += [a, (a[0] + 0.5 * ex, a[1] + 0.5 * ey), (a[0] + 0.3 * ex, a[1] + 0.3 * ey)]
        for r in both_ways(ring):
            cases.append((r, segs, pts))
    return cases


def family_extreme_magnitudes(rng):
    """Subnormal and near-overflow coordinates, where products underflow to zero or
    overflow to infinity and the answers must still follow the same operations."""
    cases = []
    for scale in (1e-310, 1e-160, 1e150, 1e154, 1e300):
        for offset in (0.0, 5.0 * scale, -3.0 * scale):
            for shape in ([(0, 0), (1, 0), (1, 1), (0, 1)], [(0, 0), (1, 0.2), (0.3, 1)]):
                ring = [(offset + scale * x, offset + scale * y) for x, y in shape]
                lo, hi = offset - scale, offset + 2 * scale
                segs = [(rand_point(rng, lo, hi), rand_point(rng, lo, hi)) for _ in range(15)]
                for x, y in ring:  # lines just beside each vertex
                    for d in (0.0, 2.0**-30, 2.0**-50):
                        segs.append(((x + d * scale, y - scale), (x + d * scale, y + scale)))
                        segs.append(((x - scale, y - d * scale), (x + scale, y + d * scale)))
                pts = [rand_point(rng, lo, hi) for _ in range(10)] + ring
                cases += [(r, segs, pts) for r in both_ways(ring)]
    return cases


def family_large_rings(rng):
    """Rings with many vertices, which the module tests a run of edges at a time:
    segments along, across and just beside edges at the ends of those runs and on the
    closing edge, grazing lines beside the extreme vertices of each run, and random ones."""
    cases = []
    for n, scale in ((33, 1.0), (48, 1.0), (97, 1e3), (200, 1.0)):
        ring = [(scale * x, scale * y) for x, y in star_ring(rng, n)]
        segs, pts = [], []
        picks = {0, 14, 15, 16, 17, 31, 32, n - 2, n - 1} | {rng.randrange(n) for _ in range(6)}
        for i in sorted(k for k in picks if k < n):
            a, b = ring[i], ring[(i + 1) % n]
            ex, ey = b[0] - a[0], b[1] - a[1]
            for t0, t1 in ((0, 1), (0.5, 1.5), (-1, 0), (1.0000001, 2), (0.2, 0.8)):
                segs.append(((a[0] + t0 * ex, a[1] + t0 * ey), (a[0] + t1 * ex, a[1] + t1 * ey)))
            for d in (0.0, 1e-17, 1e-12, 1e-6):  # parallel, just beside the edge
                nx, ny = -ey * d, ex * d
                segs.append(((a[0] + nx - ex, a[1] + ny - ey), (b[0] + nx + ex, b[1] + ny + ey)))
            for _ in range(3):
                ang = rng.uniform(0, 2 * math.pi)
                r = scale * rng.choice((0.01, 0.3, 3.0))
                segs.append((a, (a[0] + r * math.cos(ang), a[1] + r * math.sin(ang))))
            pts += [a, (a[0] + 0.5 * ex, a[1] + 0.5 * ey)]
        for _ in range(60):
            c = rand_point(rng, -1.3 * scale, 1.3 * scale)
            ang = rng.uniform(0, 2 * math.pi)
            r = scale * rng.choice((0.02, 0.2, 1.0, 4.0))
            segs.append((c, (c[0] + r * math.cos(ang), c[1] + r * math.sin(ang))))
            pts.append(c)
        for r in both_ways(ring):
            cases.append((r, segs, pts))
    return cases


FAMILIES = {
    "extreme_magnitudes": family_extreme_magnitudes,
    "generic": family_generic,
    "integer_grid": family_integer_grid,
    "nonconvex_vertex_pairs": family_nonconvex_vertex_pairs,
    "near_vertical": family_near_vertical,
    "tiny_segments": family_tiny_segments,
    "large_coordinates": family_large_coordinates,
    "grazing_lines": family_grazing_lines,
    "shared_endpoints": family_shared_endpoints,
    "large_rings": family_large_rings,
}


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_predicates_match_reference(family):
    cases = FAMILIES[family](random.Random(f"brimquell-{family}"))
    bad = compare_with_reference(cases, per_edge=family != "large_rings")
    assert not bad, f"{len(bad)} mismatches, first: {bad[:3]}"


def collinear_pairs(rng):
    """Pairs of segments on one line (exactly, or up to rounding), on parallel lines
    a tiny distance apart, and point segments on and beside them."""
    pairs = []
    dirs = [(1.0, 0.0), (0.0, 1.0), (1.0, 1.0), (-1.0, 2.0), (1e-16, 1.0), (EPS, 1.0), (3e-16, 1.0)]
    dirs += [(math.cos(a), math.sin(a)) for a in (rng.uniform(0, math.pi) for _ in range(4))]
    for ux, uy in dirs:
        ox, oy = rng.choice(((0.0, 0.0), (0.5, -0.25), (rng.uniform(-3, 3), rng.uniform(-3, 3))))
        for _ in range(25):
            ts = [rng.choice((rng.randint(-4, 4) / 2, rng.uniform(-2, 2))) for _ in range(4)]
            if rng.random() < 0.2:
                ts[1] = ts[0]  # a point segment
            if rng.random() < 0.2:
                ts[3] = ts[2]
            off = rng.choice((0.0, 0.0, 1e-17, 1e-16, EPS, 1e-15, 1e-8))
            s1 = ((ox + ts[0] * ux, oy + ts[0] * uy), (ox + ts[1] * ux, oy + ts[1] * uy))
            s2 = (
                (ox + ts[2] * ux - off * uy, oy + ts[2] * uy + off * ux),
                (ox + ts[3] * ux - off * uy, oy + ts[3] * uy + off * ux),
            )
            pairs.append((s1, s2))
    return pairs


def test_segments_intersect_collinear_and_parallel_match_reference():
    bad = []
    for s1, s2 in collinear_pairs(random.Random(7)):
        for first, second in ((s1, s2), (s2, s1)):
            got, want = bq.segments_intersect(first, second), ref_segments_intersect(first, second)
            if got != want:
                bad.append((first, second, got, want))
    assert not bad, f"{len(bad)} mismatches, first: {bad[:3]}"


def test_segments_intersect_random_generic_match_reference():
    rng = random.Random(11)
    bad = []
    for _ in range(1500):
        s1 = (rand_point(rng, 0, 1), rand_point(rng, 0, 1))
        s2 = (rand_point(rng, 0, 1), rand_point(rng, 0, 1))
        got, want = bq.segments_intersect(s1, s2), ref_segments_intersect(s1, s2)
        if got != want:
            bad.append((s1, s2, got, want))
    assert not bad, f"{len(bad)} mismatches, first: {bad[:3]}"


# Non-finite coordinates are run in a child process: a fault there must not take the
# whole test run down.
_NONFINITE_CHILD = r"""
import json, sys
import numpy as np
import _brimquell as bq
out = []
for ring, segs, pts in json.loads(sys.stdin.read()):
    try:
        poly = bq.Polygon(np.array(ring, dtype=float))
    except RuntimeError as exc:
        out.append(["error", str(exc)])
        continue
    out.append([poly.orientation,
                [bq.inside_polygon(p, poly) for p in pts],
                [bq.segment_intersects_polygon(s, poly) for s in segs],
                [[bq.segments_intersect(s, e), bq.segments_intersect(e, s)]
                 for s in segs for e in [(ring[i], ring[(i + 1) % len(ring)]) for i in range(len(ring))]]])
print(json.dumps(out))
"""


def test_non_finite_coordinates_match_reference():
    nan, inf = math.nan, math.inf
    square = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]
    rings = [
        square,
        square[::-1],
        [(0.0, 0.0), (1.0, 0.0), (nan, 0.5), (0.0, 1.0)],
        [(nan, 0.0), (1.0, 0.0), (0.0, 1.0)],
        [(0.0, nan), (1.0, 0.0), (0.0, 1.0)],
        [(0.0, 0.0), (1.0, 0.0), (inf, 0.5), (0.0, 1.0)],
        [(0.0, -inf), (1.0, 0.0), (0.0, 1.0)],
        [(0.0, 0.0), (-inf, 1.0), (0.0, 1.0)],
    ]
    values = [0.5, nan, inf, -inf, 0.0]
    pts = [(x, y) for x in values for y in values]
    segs = [((0.5, 0.5), p) for p in pts] + [(p, (2.0, 0.5)) for p in pts]
    segs += [((nan, nan), (nan, nan)), ((inf, 0.5), (-inf, 0.5)), ((0.5, inf), (0.5, -inf))]
    cases = [(r, segs, pts) for r in rings]
    results = run_isolated(_NONFINITE_CHILD, 120, stdin=json.dumps(cases)).json()
    bad = []
    for (ring, _, _), got in zip(cases, results):
        o = ref_orientation(ring)
        if o == 0:
            if got != ["error", UNKNOWN]:
                bad.append(("orientation", ring, got[0], o))
            continue
        if got[0] != o:
            bad.append(("orientation", ring, got[0], o))
            continue
        want_inside = [ref_inside(p, ring, o) for p in pts]
        want_seg = [ref_segment_polygon(s, ring, o) for s in segs]
        want_pairs = [
            [ref_segments_intersect(s, e), ref_segments_intersect(e, s)]
            for s in segs
            for e in edges(ring)
        ]
        for name, g, w, inputs in (
            ("inside", got[1], want_inside, pts),
            ("segment_polygon", got[2], want_seg, segs),
            ("segments", got[3], want_pairs, None),
        ):
            for i, (a, b) in enumerate(zip(g, w)):
                if a != b:
                    bad.append((name, ring, inputs[i] if inputs else i, a, b))
    assert not bad, f"{len(bad)} mismatches, first: {bad[:3]}"


# --------------------------------------------------------------------------
# Shapely on generic inputs, where the meaning of the answers must agree.
# --------------------------------------------------------------------------


def _far_from(geom, pt, tol=1e-9):
    return geom.distance(Point(pt)) > tol


def test_inside_polygon_agrees_with_shapely():
    rng = random.Random(3)
    checked = 0
    for _ in range(10):
        ring = star_ring(rng, rng.randint(3, 12))
        shape = ShapelyPolygon(ring)
        assert shape.is_valid and shape.exterior.is_ccw
        solid, hollow = bq.Polygon(np.array(ring)), bq.Polygon(np.array(ring[::-1]))
        assert solid.is_solid and hollow.is_hollow
        for _ in range(80):
            p = rand_point(rng, -1.2, 1.2)
            if not _far_from(shape.exterior, p):
                continue
            inside = shape.contains(Point(p))
            assert bq.inside_polygon(p, solid) == inside, (ring, p)
            assert bq.inside_polygon(p, hollow) == (not inside), (ring, p)
            checked += 1
    assert checked > 500


def test_segments_intersect_agrees_with_shapely_on_non_parallel_segments():
    rng = random.Random(5)
    hits = 0
    for _ in range(1500):
        a, b, c, d = (rand_point(rng, 0, 1) for _ in range(4))
        ux, uy, vx, vy, wx, wy = (
            b[0] - a[0],
            b[1] - a[1],
            d[0] - c[0],
            d[1] - c[1],
            a[0] - c[0],
            a[1] - c[1],
        )
        den = ux * vy - uy * vx
        if abs(den) < 1e-6:
            continue
        s, t = (ux * wy - uy * wx) / den, (vx * wy - vy * wx) / den
        if min(abs(s), abs(s - 1), abs(t), abs(t - 1)) < 1e-9:
            continue
        meets = LineString([a, b]).intersects(LineString([c, d]))
        got = bq.segments_intersect((a, b), (c, d))
        assert (got > 0) == meets, (a, b, c, d, got)
        assert got in (0, 1)
        hits += meets
    assert 100 < hits < 1400


def test_segment_intersects_polygon_agrees_with_shapely():
    rng = random.Random(9)
    seen = set()
    for _ in range(8):
        ring = star_ring(rng, rng.randint(3, 10))
        shape = ShapelyPolygon(ring)
        vertices = [Point(p) for p in ring]
        solid, hollow = bq.Polygon(np.array(ring)), bq.Polygon(np.array(ring[::-1]))
        for _ in range(80):
            a, b = rand_point(rng, -1.3, 1.3), rand_point(rng, -1.3, 1.3)
            line = LineString([a, b])
            if not (_far_from(shape.exterior, a) and _far_from(shape.exterior, b)):
                continue
            if min(line.distance(v) for v in vertices) < 1e-9:
                continue
            crosses = line.intersects(shape.exterior)
            a_in, b_in = shape.contains(Point(a)), shape.contains(Point(b))
            got_solid = bq.segment_intersects_polygon((a, b), solid)
            got_hollow = bq.segment_intersects_polygon((a, b), hollow)
            if crosses:
                assert got_solid == 1 and got_hollow == 1, (ring, a, b)
            else:
                assert a_in == b_in
                assert got_solid == (3 if a_in else 0), (ring, a, b)
                assert got_hollow == (0 if a_in else 3), (ring, a, b)
            seen.add(got_solid)
    assert seen == {0, 1, 3}


# --------------------------------------------------------------------------
# Known answers
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "point, solid_answer, hollow_answer",
    [
        ((0.5, 0.5), True, False),
        ((2.0, 0.5), False, True),
        ((0.5, -1e-300), False, True),
        # On the ring the two half-open counting rules decide, so the hollow square is
        # not simply the complement of the solid one there.
        ((0.5, 0.0), True, False),  # bottom edge
        ((0.0, 0.5), False, False),  # left edge
        ((1.0, 0.5), False, False),  # right edge
        ((0.5, 1.0), False, True),  # top edge
        ((0.0, 0.0), False, False),
        ((1.0, 0.0), False, False),
        ((1.0, 1.0), False, True),
        ((0.0, 1.0), False, True),
    ],
)
def test_inside_unit_square(unit_square, unit_square_cw, point, solid_answer, hollow_answer):
    assert bq.inside_polygon(point, unit_square) is solid_answer
    assert bq.inside_polygon(point, unit_square_cw) is hollow_answer
    assert ref_inside(point, as_ring(UNIT_SQUARE_CCW), 1) is solid_answer
    assert ref_inside(point, as_ring(UNIT_SQUARE_CW), -1) is hollow_answer


@pytest.mark.parametrize(
    "s1, s2, code",
    [
        (((0, 0), (2, 2)), ((0, 2), (2, 0)), 1),
        (((0, 0), (1, 1)), ((1, 1), (2, 0)), 1),  # shared end point
        (((0, 0), (1, 0)), ((0, 1), (1, 1)), 0),  # parallel, apart
        (((0, 0), (2, 0)), ((1, 0), (3, 0)), 2),
        (((0, 0), (1, 0)), ((1, 0), (2, 0)), 2),  # collinear, touching at one end
        (((0, 0), (1, 0)), ((2, 0), (3, 0)), 0),
        (((0, 0), (10, 0)), ((3, 0), (5, 0)), 0),  # the collinear case is not symmetric
        (((3, 0), (5, 0)), ((0, 0), (10, 0)), 2),
        (((1, 1), (1, 1)), ((0, 0), (2, 2)), 1),
        (((1, 0), (1, 0)), ((0, 0), (2, 2)), 0),
        (((0, 0), (2, 2)), ((1, 1), (1, 1)), 1),
        (((1, 1), (1, 1)), ((1, 1), (1, 1)), 1),
        (((1, 1), (1, 1)), ((1, 2), (1, 2)), 0),
        (((0, 0), (0, 2)), ((0, 1), (0, 3)), 2),  # vertical: compared on y
        (((0, 0), (0, 2)), ((0, 3), (0, 4)), 0),
        (((0, 0), (1, 1)), ((2, 0), (1.5, 0.5)), 0),  # lines meet, segments do not
        (((0, 0), (1, 0)), ((0, 1e-17), (1, 1e-17)), 2),  # parallel within tolerance
        # squared length exactly 2^-52 is not below the tolerance: a proper segment
        (((0, 0), (2.0**-26, 0)), ((0, 0), (1, 0)), 2),
        # two point segments: apart when their squared distance is 2^-52 or more...
        (((0, 0), (0, 0)), ((2.0**-26, 0), (2.0**-26, 0)), 0),
        # ...otherwise the range test decides, on y for a (vertical) point segment
        (((0, 0), (0, 0)), ((1e-8, 0), (1e-8, 0)), 1),
        (((0, 0), (0, 0)), ((0, 1e-8), (0, 1e-8)), 0),
    ],
)
def test_segments_intersect_known_answers(s1, s2, code):
    got = bq.segments_intersect(s1, s2)
    assert type(got) is int and got == code
    assert ref_segments_intersect(as_ring(s1), as_ring(s2)) == code


@pytest.mark.parametrize(
    "bad",
    [
        ((0, 0), (1, 1), (2, 2)),
        ((0, 0),),
        ((0, 0, 0), (1, 1)),
        ((0, 0), (1, 1, 1)),
        np.zeros((3, 2)),
    ],
)
def test_segment_argument_rejected(bad):
    with pytest.raises(TypeError):
        bq.segments_intersect(bad, ((0, 0), (1, 1)))
    with pytest.raises(TypeError):
        bq.segments_intersect(((0, 0), (1, 1)), bad)


def test_segment_argument_forms():
    good = ((0, 1), (1, 0))
    for seg in (
        [[0, 0], [1, 1]],
        (np.array([0.0, 0.0]), np.array([1.0, 1.0])),
        np.array([[0, 0], [1, 1]]),
        (np.array([[0.0], [0.0]]), [1, 1]),
    ):
        assert bq.segments_intersect(seg, good) == 1


@pytest.mark.parametrize(
    "segment, solid_code, hollow_code",
    [
        (((0.2, 0.2), (0.8, 0.8)), 3, 0),
        (((-1, 0.5), (2, 0.5)), 1, 1),
        (((2, 2), (3, 3)), 0, 3),
        (((0, 0), (1, 0)), 2, 1),  # on edge 0 of the solid square; the clockwise one
        # meets it first at the corner (0, 0), on its edge (0, 0)-(0, 1)
        (((0.5, 0.5), (0.5, 0.5)), 3, 0),  # a point segment inside
        (((0.5, 0), (0.5, 0)), 1, 1),  # a point segment on an edge
    ],
)
def test_segment_intersects_unit_square(
    unit_square, unit_square_cw, segment, solid_code, hollow_code
):
    assert bq.segment_intersects_polygon(segment, unit_square) == solid_code
    assert bq.segment_intersects_polygon(segment, unit_square_cw) == hollow_code


def test_segment_intersects_polygon_reports_first_edge_in_order():
    # A notched square whose edge (0.5, 1)-(0.5, 1.5) lies on the line x = 0.5. The
    # segment starts on that edge (collinear: code 2) and crosses the bottom edge
    # (code 1); whichever of the two edges comes first in the ring decides.
    ring = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.5, 1.0), (0.5, 1.5), (0.0, 1.5)]
    seg = ((0.5, 1.2), (0.5, -1.0))
    assert bq.segment_intersects_polygon(seg, bq.Polygon(ring)) == 1
    rotated = bq.Polygon(ring[3:] + ring[:3])
    assert bq.segment_intersects_polygon(seg, rotated) == 2
    # A segment that covers the collinear edge without either of its ends lying in it
    # gets 0 from that edge, and so the code of the next edge it meets.
    assert bq.segments_intersect(((0.5, 0.9), (0.5, 3.0)), ((0.5, 1.0), (0.5, 1.5))) == 0
    assert bq.segment_intersects_polygon(((0.5, 0.9), (0.5, 3.0)), rotated) == 1


# --------------------------------------------------------------------------
# Polygon
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, orientation",
    [
        ([[0, 0], [1, 0], [0, 1]], 1),
        ([[0, 0], [0, 1], [1, 0]], -1),
        ([[1, 1], [0, 1], [0, 0], [1, 0]], 1),  # pivot is the last row: lowest, then rightmost
        ([[2, 2], [2, 2], [2, 2]], 1),  # a turn of exactly 0 gives +1
        ([[0, 0], [1, 0], [2, 0]], 1),
        ([[2, 0], [1, 0], [0, 0]], 1),
        # two lowest vertices: the rightmost one decides (the leftmost would say -1)
        ([[3, 2], [0, 1], [1, 2], [3, 1]], 1),
        # exact duplicates of the lowest vertex: the one with the highest index decides
        ([[1, 2], [3, 0], [0, 1], [3, 0]], 1),
        ([[0, 0], [1, 1], [0, 0], [-1, 1]], -1),
        # turn just inside the tolerance: -2^-53 is still counter-clockwise
        ([[0, 2.0**-53], [0, 0], [-1, 0]], 1),
        ([[0, 2.0**-51], [0, 0], [-1, 0]], -1),
        ([[0, 1e-300], [0, 0], [-1, 0]], 1),
    ],
)
def test_orientation(rows, orientation):
    poly = bq.Polygon(rows)
    assert poly.orientation == orientation
    assert poly.is_solid is (orientation > 0)
    assert poly.is_hollow is (orientation < 0)
    assert poly.n_points == len(rows)
    assert ref_orientation(as_ring(rows)) == orientation


def test_orientation_of_random_rings_matches_reference():
    """Random rings on a small grid (many ties for the pivot, self-intersections,
    collinear and repeated vertices) and random real rings."""
    rng = random.Random(13)
    bad = []
    for i in range(1500):
        n = rng.randint(3, 7)
        if i % 3:
            ring = [(float(rng.randint(0, 3)), float(rng.randint(0, 2))) for _ in range(n)]
        else:
            ring = [rand_point(rng, -1, 1) for _ in range(n)]
        want = ref_orientation(ring)
        try:
            got = bq.Polygon(np.array(ring)).orientation
        except RuntimeError:
            got = 0
        if got != want:
            bad.append((ring, got, want))
    assert not bad, bad[:3]


@pytest.mark.parametrize(
    "rows",
    [
        np.zeros((2, 2)),
        np.zeros((0, 2)),
        np.array([3.0, 4.0]),  # one-dimensional: read as a single row
        [[0.0, 2.0**-52], [0.0, 0.0], [-1.0, 0.0]],  # turn of exactly -2^-52: orientation 0
    ],
)
def test_constructor_failures_are_unknown_runtime_errors(rows):
    with pytest.raises(RuntimeError) as info:
        bq.Polygon(rows)
    assert str(info.value) == UNKNOWN
    assert type(info.value) is RuntimeError


@pytest.mark.parametrize(
    "rows",
    [
        np.zeros((4, 3)),
        np.zeros((3, 1)),
        np.zeros(4),
        np.zeros((3, 2, 1)),
        np.float64(1.0),
        [["a", "b"], ["c", "d"], ["e", "f"]],
        [[0, 0], [1, 0], [0, 1, 2]],
    ],
)
def test_constructor_refuses_wrong_shapes(rows):
    with pytest.raises(TypeError):
        bq.Polygon(rows)


L_SHAPE = [[0.0, 0.0], [2.0, 0.0], [2.0, 1.0], [1.0, 1.0], [1.0, 2.0], [0.0, 2.0]]


@pytest.mark.parametrize(
    "make",
    [
        lambda: L_SHAPE,
        lambda: [tuple(r) for r in L_SHAPE],
        lambda: [[int(x), int(y)] for x, y in L_SHAPE],
        lambda: np.array(L_SHAPE),
        lambda: np.asfortranarray(L_SHAPE),
        lambda: np.array(L_SHAPE, dtype=np.float32),
        lambda: np.array(L_SHAPE, dtype=np.int64),
        lambda: np.repeat(np.array(L_SHAPE), 2, axis=0)[::2],  # a strided view
        lambda: np.array(L_SHAPE)[:, ::-1][:, ::-1],  # negative strides
    ],
)
def test_constructor_accepts_any_array_like(make):
    poly = bq.Polygon(make())
    pts = poly.points
    assert pts.dtype == np.float64 and pts.shape == (6, 2)
    assert np.array_equal(pts, L_SHAPE)
    assert pts.flags.f_contiguous
    assert poly.n_points == 6 and poly.orientation == 1


def test_points_are_copies_both_ways():
    src = np.asfortranarray(L_SHAPE)  # read in place during construction only
    poly = bq.Polygon(src)
    src[:] = 99.0
    first = poly.points
    second = poly.points
    assert first is not second and not np.shares_memory(first, second)
    assert first.flags.writeable
    first[:] = -1.0
    assert np.array_equal(poly.points, L_SHAPE)
    assert np.array_equal(second, L_SHAPE)
    # the predicates see the stored copy, not the caller's array
    assert bq.inside_polygon((0.5, 0.5), poly)


@pytest.mark.parametrize("n", [3, 4, 5])
@pytest.mark.parametrize("i", [0, 1, 4, 9, -1, -5, -7, 2**31 - 1, -(2**31), -(2**31) + 1])
def test_indexing_wraps_around(n, i):
    rows = [[float(k), float(k * k)] for k in range(n)]
    rows[0], rows[1] = [0.0, 0.0], [1.0, -1.0]  # keep the ring well oriented
    poly = bq.Polygon(rows)
    v = poly[i]
    assert v.dtype == np.float64 and v.shape == (2,)
    assert v.tolist() == rows[i % n]


def test_indexing_known_answers():
    poly = bq.Polygon(L_SHAPE[:4])
    assert poly[4].tolist() == L_SHAPE[0]
    assert poly[-1].tolist() == L_SHAPE[3]
    assert poly[-5].tolist() == L_SHAPE[3]
    assert poly[9].tolist() == L_SHAPE[1]
    assert poly[np.int64(2)].tolist() == L_SHAPE[2]


@pytest.mark.parametrize("index", [2**31, -(2**31) - 1, 1.0, 0.5, slice(0, 2), "1", None])
def test_indexing_refuses_non_int32(unit_square, index):
    with pytest.raises(TypeError):
        unit_square[index]


def test_iteration_yields_each_vertex_once():
    poly = bq.Polygon(L_SHAPE)
    # bounded, so that an iteration that never ends fails instead of hanging
    first = list(itertools.islice(iter(poly), 50))
    assert len(first) == poly.n_points == 6
    for v, row in zip(first, L_SHAPE):
        assert isinstance(v, np.ndarray) and v.dtype == np.float64 and v.shape == (2,)
        assert v.tolist() == row
    assert len({id(v) for v in first}) == 6
    first[0][:] = 5.0
    second = list(itertools.islice(iter(poly), 50))
    assert [v.tolist() for v in second] == L_SHAPE
    assert [v.tolist() for v in poly] == L_SHAPE  # list(poly) ends
