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
