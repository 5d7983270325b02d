"""Small helpers shared by the benchmark scripts: timing, tables, random worlds."""

import os
import platform
import sys
import time

import numpy as np

import _brimquell as bq


def best_time(fn, repeat=3):
    """Run fn() `repeat` times and return the best wall time in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def header(title):
    import numpy

    print("=" * 78)
    print(title)
    print(
        "python %s, numpy %s, %s, %d cpu(s)"
        % (platform.python_version(), numpy.__version__, platform.machine(), os.cpu_count() or 0)
    )
    print(f"_brimquell from {bq.__file__}")
    print("times are the best of several repeats; ratio = peer / ours (> 1: we are faster)")
    print("=" * 78)
    sys.stdout.flush()


def fmt_time(sec):
    if sec < 1e-3:
        return "%.1f us" % (sec * 1e6)
    if sec < 1.0:
        return "%.2f ms" % (sec * 1e3)
    return f"{sec:.2f} s"


def fmt_ratio(peer, ours):
    return "%.2fx" % (peer / ours) if ours > 0 else "inf"


def table(headers, rows):
    """Print rows (lists of strings) under headers, columns right-aligned."""
    widths = [len(h) for h in headers]
    for row in rows:
        widths = [max(w, len(c)) for w, c in zip(widths, row)]
    line = "  ".join(h.rjust(w) for h, w in zip(headers, widths))
    print(line)
    print("-" * len(line))
    for row in rows:
        print("  ".join(c.rjust(w) for c, w in zip(row, widths)))
    print()
    sys.stdout.flush()


def star_polygon(rng, n, center, radius, jitter=0.35):
    """A random simple star-shaped polygon with n >= 4 vertices, counter-clockwise.

    Angles are spread evenly with some jitter, so no two consecutive vertices are half
    a turn or more apart: the centre stays inside and the ring stays simple.
    """
    angles = 2.0 * np.pi * (np.arange(n) + rng.uniform(0.0, 0.8, n)) / n
    radii = radius * (1.0 - jitter * rng.uniform(0.0, 1.0, n))
    pts = np.column_stack((center[0] + radii * np.cos(angles), center[1] + radii * np.sin(angles)))
    return pts


def random_obstacles(rng, count, n_vertices, extent=10.0, radius=None):
    """`count` star-shaped solid obstacles with `n_vertices` vertices in [0, extent]^2."""
    if radius is None:
        # total covered area stays around a quarter of the square
        radius = extent * np.sqrt(0.25 / (np.pi * max(count, 1)))
    polys = []
    for _ in range(count):
        c = rng.uniform(radius, extent - radius, 2)
        polys.append(star_polygon(rng, n_vertices, c, radius))
    return polys


# The disc world of the path-shortening and single-query benches: 70 non-overlapping
# discs (each a 128-gon) of radius 1 to 3, at least 0.5 apart, in a 64 x 66 box.
DISC_BOX = (0.0, 0.0, 64.0, 66.0)


def disc_layout(seed=7, count=70):
    """The discs' (centre, radius) pairs, seeded."""
    rng = np.random.default_rng(seed)
    x0, y0, x1, y1 = DISC_BOX
    placed = []
    while len(placed) < count:
        r = rng.uniform(1.0, 3.0)
        c = rng.uniform([x0 + r + 0.5, y0 + r + 0.5], [x1 - r - 0.5, y1 - r - 0.5])
        if all(np.hypot(*(c - q)) > r + s + 0.5 for q, s in placed):
            placed.append((c, r))
    return placed


def disc_world(seed=7, count=70, sides=128):
    """A brimquell World of disc_layout's discs as `sides`-gons."""
    import brimquell

    angles = 2 * np.pi * np.arange(sides) / sides
    rings = [
        np.column_stack([c[0] + r * np.cos(angles), c[1] + r * np.sin(angles)])
        for c, r in disc_layout(seed, count)
    ]
    return brimquell.World(rings, DISC_BOX)
