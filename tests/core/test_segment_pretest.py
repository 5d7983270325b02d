"""segment_intersects_polygon's box pre-test against the full test.

Before testing the edges, segment_intersects_polygon answers at once for a segment
whose box lies far enough from the polygon's box (0 for a solid polygon, 3 for a
hollow one). The predicates' absolute tolerances make some far segments "meet" an
edge (parallel ones within 2^-52 in cross product terms, or lying on an edge's line
beyond it), so the margin must keep every such case for the full test. These
families put segments just outside, near and far from the box, on the lines of the
edges, and at tiny and large scales, and compare with the plain transcription.
"""

import math

import numpy as np
import pytest

import _brimquell as bq

try:  # the shared oracles, wherever the suite keeps them
    from oracles import ref_orientation, ref_segment_polygon
except ImportError:
    from test_geometry import ref_orientation, ref_segment_polygon


def check(ring, segments):
    """Compare module and reference on every segment; return the mismatches."""
    orient = ref_orientation(ring)
    poly = bq.Polygon(np.array(ring, dtype=float))
    bad = []
    for seg in segments:
        seg = ((float(seg[0][0]), float(seg[0][1])), (float(seg[1][0]), float(seg[1][1])))
        want = ref_segment_polygon(seg, ring, orient)
        got = bq.segment_intersects_polygon(seg, poly)
        if got != want:
            bad.append((seg, got, want))
    return bad


def star(rng, n, cx, cy, r):
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radii = rng.uniform(0.3 * r, r, n)
    return [(float(cx + a * np.cos(t)), float(cy + a * np.sin(t))) for t, a in zip(angles, radii)]


def box_of(ring):
    xs, ys = [p[0] for p in ring], [p[1] for p in ring]
    return min(xs), max(xs), min(ys), max(ys)


def outside_segments(rng, ring, count, gaps):
    """Segments whose box lies beyond one side of the ring's box by a gap from
    `gaps` (relative to the box size), with random lengths and directions."""
    x0, x1, y0, y1 = box_of(ring)
    size = max(x1 - x0, y1 - y0)
    out = []
    for _ in range(count):
        gap = size * float(rng.choice(gaps))
        length = size * float(rng.choice([1e-12, 1e-3, 0.1, 1.0, 5.0]))
        ang = rng.uniform(0, 2 * np.pi)
        dx, dy = length * math.cos(ang), length * math.sin(ang)
        side = rng.integers(4)
        if side == 0:  # left
            ax = x0 - gap - max(dx, 0.0)
            ay = rng.uniform(y0 - size, y1 + size)
        elif side == 1:  # right
            ax = x1 + gap - min(dx, 0.0)
            ay = rng.uniform(y0 - size, y1 + size)
        elif side == 2:  # below
            ax = rng.uniform(x0 - size, x1 + size)
            ay = y0 - gap - max(dy, 0.0)
        else:  # above
            ax = rng.uniform(x0 - size, x1 + size)
            ay = y1 + gap - min(dy, 0.0)
        out.append(((ax, ay), (ax + dx, ay + dy)))
    return out


def on_edge_lines(rng, ring, count):
    """Segments on (or within a few ulps of) the lines of the ring's edges, beyond
    the edges' ends: the parallel and collinear branches of the edge test."""
    out = []
    n = len(ring)
    for _ in range(count):
        i = int(rng.integers(n))
        (cx, cy), (dx, dy) = ring[i], ring[(i + 1) % n]
        t0 = float(rng.choice([-3.0, -1.5, -1.0 - 1e-9, 1.0 + 1e-9, 2.0, 4.0]))
        t1 = t0 + float(rng.choice([-0.5, -1e-6, 1e-6, 0.5]))
        a = (cx + t0 * (dx - cx), cy + t0 * (dy - cy))
        b = (cx + t1 * (dx - cx), cy + t1 * (dy - cy))
        k = int(rng.integers(-3, 4))
        a = (np.nextafter(a[0], math.copysign(math.inf, k)) if k else a[0], a[1])
        out.append((a, b))
    return out


SCALES = [1e-9, 1e-4, 1.0, 1e3, 1e7]


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("hollow", [False, True])
def test_far_and_near_segments_match_full_test(scale, hollow):
    rng = np.random.default_rng(int(scale * 1e9) % 1000 + hollow)
    bad = []
    for _ in range(8):
        ring = star(
            rng,
            int(rng.integers(3, 40)),
            rng.uniform(-5, 5) * scale,
            rng.uniform(-5, 5) * scale,
            scale,
        )
        if hollow:
            ring = ring[::-1]
        segs = outside_segments(rng, ring, 150, [1e-17, 1e-12, 1e-7, 1e-3, 0.05, 1.0, 50.0])
        segs += on_edge_lines(rng, ring, 80)
        bad += check(ring, segs)
    assert bad == []


# Edges steep but not vertical to within 2^-52 are ordered by x in the collinear
# test, so a segment far below such an edge, on its line, counts as overlapping it:
# the full test answers 2 although the segment's box is 0.5 away from the polygon's.
STEEP = [(0.0, 0.0), (2.0**-51, 1.0), (-1.0, 1.0)]


@pytest.mark.parametrize(
    "ring, seg, code",
    [
        (STEEP, ((0.0, -0.5), (-(2.0**-53), -0.75)), 2),
        (STEEP[::-1], ((0.0, -0.5), (-(2.0**-53), -0.75)), 2),
        (STEEP, ((0.0, -0.5), (0.0, -0.75)), None),
        ([(0.0, 0.0), (1.0, 2.0**-51), (1.0, 1.0)], ((-0.5, 0.0), (-0.75, -(2.0**-53))), None),
    ],
)
def test_steep_edge_lines_reach_far(ring, seg, code):
    assert check(ring, [seg]) == []
    if code is not None:
        assert bq.segment_intersects_polygon(seg, bq.Polygon(np.array(ring))) == code


@pytest.mark.parametrize("dxs", [[2.0**-51, 2.0**-40, 1e-9], [3 * 2.0**-52, 1e-12]])
def test_nearly_vertical_edges_with_segments_on_their_lines(dxs):
    rng = np.random.default_rng(len(dxs))
    bad = []
    for dx in dxs:
        for h in [1.0, 1e-6, 1e4]:
            ring = [(0.0, 0.0), (dx, h), (-h, h)]
            segs = on_edge_lines(rng, ring, 200)
            segs += [
                ((s * dx * t, -h * t), (s * dx * (t + 0.25), -h * (t + 0.25)))
                for t in [0.5, 1.0, 3.0, 100.0]
                for s in [1.0, 0.5, 2.0]
            ]
            segs += outside_segments(rng, ring, 100, [1e-12, 1e-3, 0.5, 3.0])
            bad += check(ring, segs)
            bad += check(ring[::-1], segs)
    assert bad == []


def test_tiny_polygon_follows_the_tolerance():
    """At side 1e-9 every turn counts as straight; far segments parallel to an edge
    count as meeting it. The pre-test must leave all of that to the full test."""
    rng = np.random.default_rng(9)
    ring = [(0.0, 0.0), (1e-9, 0.0), (1e-9, 1e-9), (0.0, 1e-9)]
    segs = outside_segments(rng, ring, 400, [1e-6, 1e-2, 1.0, 1e3, 1e6])
    segs += on_edge_lines(rng, ring, 200)
    segs += [((x, 2e-9), (x + 1e-9, 2e-9)) for x in [-5e-9, 0.0, 3e-9]]
    assert check(ring, segs) == []
    assert check(ring[::-1], segs) == []
