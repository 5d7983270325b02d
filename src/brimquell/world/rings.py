"""An obstacle's rings: checked, made counter-clockwise and turned into core polygons;
a world's bounds checked or taken from its obstacles."""

from __future__ import annotations

import math
from collections.abc import Iterable
from fractions import Fraction

import numpy as np

import _brimquell

from .. import _native
from .._validate import MAX_COORDINATE

Bounds = tuple[float, float, float, float]


def _ring_points(name: str, ring) -> np.ndarray:
    """A ring as a counter-clockwise (m, 2) float64 array of distinct consecutive
    vertices (a closing repeat of the first vertex dropped), or ValueError naming it."""
    try:
        pts = np.array(ring, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name}: not an array of (x, y) vertices") from None
    except OverflowError:  # an integer beyond any float
        raise ValueError(f"{name}: has a coordinate too large for a float") from None
    if pts.ndim != 2 or pts.shape[1] != 2:
        raise ValueError(f"{name}: vertices must form an (m, 2) array, got shape {pts.shape}")
    if not np.all(np.isfinite(pts)):
        raise ValueError(f"{name}: has NaN or infinite coordinates")
    # Drop repeats of the previous vertex, including a closing copy of the first one.
    if len(pts):
        keep = np.ones(len(pts), dtype=bool)
        keep[1:] = np.any(pts[1:] != pts[:-1], axis=1)
        pts = pts[keep]
        while len(pts) > 1 and np.array_equal(pts[0], pts[-1]):
            pts = pts[:-1]
    if len(np.unique(pts, axis=0)) < 3:
        raise ValueError(f"{name}: needs at least 3 distinct vertices")
    verdict = _native.check_ring(pts)
    if verdict == _RING_NOT_SIMPLE and _simple_magnified(pts):
        raise ValueError(
            f"{name}: is simple, but too fine for the core's geometric tolerance: its "
            "edges come closer to one another than the core's predicates (at an absolute "
            "2^-52 on cross products) can tell from touching, as when many vertices lie "
            "close together along a gentle curve; use fewer vertices or scale the world up"
        )
    if verdict == _RING_NOT_SIMPLE:
        raise ValueError(f"{name}: is not a simple ring (its edges cross, touch or fold back)")
    if verdict == _RING_TOO_SMALL:
        raise ValueError(
            f"{name}: is too small for the core's geometric tolerance (2^-52 on squared "
            "lengths: an edge under about 1.5e-8 units counts as a point); scale the "
            "world up"
        )
    if verdict == _RING_TOO_LARGE:
        raise ValueError(
            f"{name}: is too large for the core (squared distances between its vertices overflow)"
        )
    if _turn_at_lowest(pts) < 0:
        pts = pts[::-1].copy()
    return np.asfortranarray(pts)


# The verdicts of _native.check_ring.
_RING_NOT_SIMPLE, _RING_TOO_SMALL, _RING_TOO_LARGE = 1, 2, 3


def _simple_magnified(pts: np.ndarray) -> bool:
    """Whether a ring the core's check refuses as not simple is simple at a tolerance
    2^-52 times finer relative to its size: moved to its lower corner as that check moves
    it, then scaled up exactly to an extent in [2^25, 2^26). Edges that cross, touch or
    fold back do so at every scale; a ring whose edges only come within the core's
    absolute tolerance of each other passes here."""
    rel = pts - pts.min(axis=0)
    extent = float(rel.max())
    if not extent > 0:
        return False
    magnified = np.ldexp(rel, 26 - math.frexp(extent)[1])
    return _native.check_ring(magnified) == 0


def _turn_at_lowest(pts: np.ndarray) -> int:
    """The exact sign of the turn at the ring's lowest vertex (the rightmost among
    equally low ones), where the core decides a polygon's orientation: for a simple
    ring, its orientation (+1 counter-clockwise). Computed on exact rationals, so
    neither the ring's offset nor its size can flip it."""
    order = np.lexsort((-pts[:, 0], pts[:, 1]))
    e = int(order[0])
    p, s = pts[e - 1], pts[(e + 1) % len(pts)]
    px, py, ex, ey, sx, sy = (Fraction(float(v)) for v in (*p, *pts[e], *s))
    t = (ex - px) * (sy - py) - (sx - px) * (ey - py)
    return (t > 0) - (t < 0)


def _shapely_rings(geom) -> list[np.ndarray] | None:
    """Exterior rings of a shapely geometry (holes filled), or None if not shapely."""
    kind = getattr(geom, "geom_type", None)
    if kind is None or not hasattr(geom, "is_empty"):
        return None
    if geom.is_empty:
        return []
    if kind == "Polygon":
        return [np.asarray(geom.exterior.coords)[:, :2]]
    if kind in ("MultiPolygon", "GeometryCollection"):
        out = []
        for part in geom.geoms:
            rings = _shapely_rings(part)
            if rings is None:
                raise ValueError(f"unsupported shapely geometry {part.geom_type}")
            out.extend(rings)
        return out
    raise ValueError(f"unsupported shapely geometry {kind}: obstacles are polygons")


def _polygons(obstacles) -> list[_brimquell.Polygon]:
    if isinstance(obstacles, (str, bytes)) or not isinstance(obstacles, Iterable):
        rings = _shapely_rings(obstacles)
        if rings is None:
            raise ValueError("obstacles must be a sequence of obstacles or a shapely geometry")
        obstacles = rings
    out = []
    for i, ob in enumerate(obstacles):
        name = "obstacle %d" % i
        if isinstance(ob, _brimquell.Polygon):
            rings = [ob.points]
        else:
            try:
                rings = _shapely_rings(ob)
            except ValueError as e:
                raise ValueError(f"{name}: {e}") from None
            if rings is None:
                rings = [ob]
        for j, ring in enumerate(rings):
            label = name if len(rings) == 1 else "%s (part %d)" % (name, j)
            polygon = _brimquell.Polygon(_ring_points(label, ring))
            if not polygon.is_solid:  # the core rounds a very flat lowest turn
                raise ValueError(f"{label}: orientation cannot be decided at the core's tolerance")
            out.append(polygon)
    return out


def _bounds(bounds, polygons, points=()) -> Bounds:
    if bounds is None:
        pts = (
            [np.asarray(points, dtype=float).reshape(-1, 2)]
            if len(points)
            else [p.points for p in polygons]
        )
        if not pts:
            raise ValueError(
                "bounds: a world without obstacles needs bounds (xmin, ymin, xmax, ymax)"
            )
        allpts = np.vstack(pts)
        lo, hi = allpts.min(axis=0), allpts.max(axis=0)
        bounds = (lo[0], lo[1], hi[0], hi[1])
    try:
        b = tuple(float(v) for v in bounds)
    except OverflowError:  # an integer beyond any float
        raise ValueError("bounds has a coordinate too large for a float") from None
    except (TypeError, ValueError):
        raise ValueError(
            f"bounds must be four numbers (xmin, ymin, xmax, ymax), got {bounds!r}"
        ) from None
    if len(b) != 4:
        raise ValueError(f"bounds must be four numbers (xmin, ymin, xmax, ymax), got {bounds!r}")
    if not all(np.isfinite(b)):
        raise ValueError(f"bounds must be finite, got {b!r}")
    if not (b[0] < b[2] and b[1] < b[3]):
        raise ValueError(f"bounds must have xmin < xmax and ymin < ymax, got {b!r}")
    if max(abs(v) for v in b) > MAX_COORDINATE:
        raise ValueError(
            "bounds must lie within -%g and %g: squared distances between points of a "
            "larger world overflow, got %r" % (MAX_COORDINATE, MAX_COORDINATE, b)
        )
    return b
