"""An obstacle's rings: checked, made counter-clockwise and turned into core polygons;
a world's bounds checked or taken from its obstacles."""

from __future__ import annotations

import math
from collections.abc import Iterable

import numpy as np

import _brimquell

from .. import _validate as check
from .._validate import MAX_COORDINATE
from ..errors import HolesFilledWarning

Bounds = tuple[float, float, float, float]


def _shapely_ring_points(name: str, ring) -> np.ndarray:
    """A shapely polygon's ring as ``_validate.ring_points`` makes it. Shapely's constructions
    (buffers, unions) leave vertices a rounding error apart, which the core's absolute
    tolerance takes for edges that touch: a ring refused as not simple or too fine is
    tried again with each vertex within a rounding error of the last kept one merged
    into it (a move far below the core's own tolerance, so the region is the same),
    and with the vertices that then lie exactly on the line through their neighbours,
    between them, dropped (the boundary is the same)."""
    try:
        return check.ring_points(name, ring)
    except ValueError as e:
        if "simple" not in str(e):
            raise
        cleaned = _without_slivers(np.asarray(ring, dtype=np.float64))
        if cleaned is None:
            raise
        try:
            return check.ring_points(name, cleaned)
        except ValueError:
            raise e from None


# Vertices of a shapely ring closer than this, relative to the ring's largest
# coordinate (and at least absolutely), are one vertex; a vertex this close to the
# segment between its neighbours lies on it.
_MERGE = 2.0**-40


def _without_slivers(pts: np.ndarray) -> np.ndarray | None:
    """``pts`` with its rounding slivers removed, or None when it has none: vertices
    within ``_MERGE`` of the previous kept one merged into it, vertices within it of
    the segment between their neighbours dropped (a straight run that rounding bent),
    and spikes whose two sides come back within it of each other dropped (a fold of
    no width). Each step moves the boundary by at most that distance, far below the
    core's tolerance; passes repeat until nothing changes (each removes a vertex)."""
    if pts.ndim != 2 or pts.shape[1] != 2 or len(pts) < 4 or not np.all(np.isfinite(pts)):
        return None
    if np.array_equal(pts[0], pts[-1]):
        pts = pts[:-1]
    eps = _MERGE * max(1.0, float(np.abs(pts).max()))
    ring = [(float(x), float(y)) for x, y in pts]
    while len(ring) > 3:
        kept: list[tuple[float, float]] = []
        for p in ring:
            kept.append(p)
            while len(kept) >= 3 and _sliver(kept[-3], kept[-2], kept[-1], eps):
                del kept[-2]
            if len(kept) >= 2 and math.dist(kept[-2], kept[-1]) <= eps:
                kept.pop()
        while len(kept) > 3 and math.dist(kept[-1], kept[0]) <= eps:
            kept.pop()
        # The seam: the turns at the last and the first vertex.
        while len(kept) > 3 and _sliver(kept[-2], kept[-1], kept[0], eps):
            kept.pop()
        while len(kept) > 3 and _sliver(kept[-1], kept[0], kept[1], eps):
            kept.pop(0)
        if len(kept) == len(ring):
            break
        ring = kept
    if len(ring) == len(pts):
        return None
    return np.array(ring, dtype=np.float64)


def _sliver(a, b, c, eps: float) -> bool:
    """Whether ``b`` is a rounding sliver between ``a`` and ``c``: the three lie within
    ``eps`` of one line, measured from the segment joining the two farthest apart to
    the third. With ``b`` between the others it bends a straight run; otherwise it is
    the tip of a spike of no width (the boundary runs out to ``b`` and back over
    itself), and dropping it removes only that fold."""
    pairs = ((a, c, b), (a, b, c), (b, c, a))
    p, q, r = max(pairs, key=lambda t: (t[0][0] - t[1][0]) ** 2 + (t[0][1] - t[1][1]) ** 2)
    dx, dy = q[0] - p[0], q[1] - p[1]
    length2 = dx * dx + dy * dy
    if length2 <= eps * eps:
        return True
    t = min(1.0, max(0.0, ((r[0] - p[0]) * dx + (r[1] - p[1]) * dy) / length2))
    return math.hypot(p[0] + t * dx - r[0], p[1] + t * dy - r[1]) <= eps


# Filling holes warns when it takes more than this share of the free area.
_LOST_SHARE = 0.5


def _shapely_parts(geom) -> list | None:
    """The polygons of a shapely geometry (nested collections flattened), or None if
    it is not shapely."""
    kind = getattr(geom, "geom_type", None)
    if kind is None or not hasattr(geom, "is_empty"):
        return None
    if geom.is_empty:
        return []
    if kind == "Polygon":
        return [geom]
    if kind in ("MultiPolygon", "GeometryCollection"):
        out = []
        for part in geom.geoms:
            parts = _shapely_parts(part)
            if parts is None:
                raise ValueError(f"unsupported shapely geometry {part.geom_type}")
            out.extend(parts)
        return out
    raise ValueError(f"unsupported shapely geometry {kind}: obstacles are polygons")


def _shapely_rings(geom, holes: str = "fill") -> list[np.ndarray] | None:
    """The rings of a shapely geometry's obstacles, or None if not shapely: each
    polygon's exterior (holes filled), or with ``holes="keep"`` the exteriors of
    pieces without holes that together cover the polygon (its holes left free)."""
    parts = _shapely_parts(geom)
    if parts is None:
        return None
    if holes == "keep":
        parts = [piece for part in parts for piece in _pieces_without_holes(part)]
    return [_ShapelyRing(np.asarray(part.exterior.coords)[:, :2]) for part in parts]


class _ShapelyRing(np.ndarray):
    """A ring that came from shapely (``_polygons`` checks it with
    ``_shapely_ring_points``)."""

    def __new__(cls, values):
        return np.asarray(values, dtype=np.float64).view(cls)


def _pieces_without_holes(polygon) -> list:
    """Polygons without holes whose union is ``polygon``, meeting along their cuts:
    a polygon with holes is cut in two by a vertical line through the inside of its
    first hole, which opens that hole to the outside of both halves, and the halves
    are cut again while they have holes. Each cut leaves fewer holes in each piece,
    so the cutting ends; a worklist keeps deep input off the stack."""
    from shapely.geometry import box  # type: ignore[import-untyped]

    out, work = [], [polygon]
    while work:
        piece = work.pop()
        if not len(piece.interiors):
            out.append(piece)
            continue
        from shapely.geometry import Polygon

        x = Polygon(piece.interiors[0]).representative_point().x
        x0, y0, x1, y1 = piece.bounds
        pad = max(x1 - x0, y1 - y0)
        for side in (box(x0 - pad, y0 - pad, x, y1 + pad), box(x, y0 - pad, x1 + pad, y1 + pad)):
            cut = _shapely_parts(_only_polygons(piece.intersection(side)))
            work.extend(p for p in cut or () if p.area > 0)
    return out


def _only_polygons(geom):
    """The polygonal part of an intersection (lines and points where pieces touch
    the cut are dropped)."""
    if geom.geom_type in ("Polygon", "MultiPolygon"):
        return geom
    from shapely.geometry import MultiPolygon

    return MultiPolygon(
        [g for g in getattr(geom, "geoms", ()) if g.geom_type == "Polygon" and not g.is_empty]
        + [p for g in getattr(geom, "geoms", ()) if g.geom_type == "MultiPolygon" for p in g.geoms]
    )


def _filled_area(part) -> float:
    """The area a shapely polygon's holes add when they are filled."""
    from shapely.geometry import Polygon

    return float(Polygon(part.exterior).area - part.area) if len(part.interiors) else 0.0


def _polygons(
    obstacles, holes: str = "fill", filled: list | None = None
) -> list[_brimquell.Polygon]:
    """The obstacles' solid core polygons. A shapely obstacle's holes are filled, or
    with ``holes="keep"`` it becomes pieces without holes; ``filled`` (if a list)
    receives (obstacle index, the shapely geometry) for each obstacle whose holes were
    filled."""
    if holes not in ("fill", "keep"):
        raise ValueError(f"holes must be 'fill' or 'keep', got {holes!r}")
    if isinstance(obstacles, (str, bytes)) or not isinstance(obstacles, Iterable):
        parts = _shapely_parts(obstacles)
        if parts is None:
            raise ValueError("obstacles must be a sequence of obstacles or a shapely geometry")
        obstacles = parts
    out = []
    for i, ob in enumerate(obstacles):
        name = "obstacle %d" % i
        rings: list | None
        if isinstance(ob, _brimquell.Polygon):
            rings = [ob.points]
        else:
            try:
                rings = _shapely_rings(ob, holes)
            except ValueError as e:
                raise ValueError(f"{name}: {e}") from None
            if rings is None:
                rings = [ob]
            else:
                if holes == "fill" and filled is not None:
                    if any(len(p.interiors) for p in _shapely_parts(ob) or ()):
                        filled.append((i, ob))
                out.extend(_snapped_if_needed(name, ob, rings, holes))
                continue
        out.extend(_core_polygons(name, rings))
    return out


def _core_polygons(name: str, rings) -> list[_brimquell.Polygon]:
    out = []
    for j, ring in enumerate(rings):
        label = name if len(rings) == 1 else "%s (part %d)" % (name, j)
        points = (
            _shapely_ring_points(label, np.asarray(ring).view(np.ndarray))
            if isinstance(ring, _ShapelyRing)
            else check.ring_points(label, ring)
        )
        polygon = _brimquell.Polygon(points)
        if not polygon.is_solid:  # the core rounds a very flat lowest turn
            raise ValueError(f"{label}: orientation cannot be decided at the core's tolerance")
        out.append(polygon)
    return out


# The grids, relative to a shapely obstacle's largest coordinate, that a refused
# obstacle is snapped to in turn.
_SNAP_GRIDS = (2.0**-40, 2.0**-32, 2.0**-24)


def _snapped_if_needed(name: str, geom, rings, holes: str) -> list[_brimquell.Polygon]:
    """The core polygons of a shapely obstacle's ``rings``; when the core refuses one
    as not simple or too fine (shapely's constructions leave edges a rounding error
    apart, which the core takes for touching: a crack of no width into a polygon), the
    obstacle is snapped to a fine grid by shapely, which closes such cracks into valid
    polygons, and tried again, on coarser grids while refused. The region moves by at
    most a grid step, the finest one that works."""
    try:
        return _core_polygons(name, rings)
    except ValueError as e:
        if "simple" not in str(e):
            raise
        first = e
    import shapely  # type: ignore[import-untyped]

    scale = max(1.0, *(abs(v) for v in geom.bounds))
    for grid in _SNAP_GRIDS:
        snapped = shapely.set_precision(geom, grid * scale)
        try:
            return _core_polygons(name, _shapely_rings(snapped, holes) or [])
        except ValueError:
            continue
    raise first


def _warn_if_holes_took_the_space(filled, polygons, bounds: Bounds, stacklevel: int) -> None:
    """HolesFilledWarning for each obstacle whose filled holes took more than half of
    the free area the world would have had with its holes kept."""
    if not filled:
        return
    import warnings

    import shapely
    from shapely.geometry import Polygon, box

    frame = box(*bounds)
    total = frame.area
    solid = shapely.union_all([Polygon(p.points) for p in polygons]).intersection(frame).area
    lost = {i: _clipped_holes(geom, frame) for i, geom in filled}
    free_kept = total - solid + sum(lost.values())
    if not free_kept > 0:
        return
    for i, area in lost.items():
        if area > _LOST_SHARE * free_kept:
            warnings.warn(
                "filling the holes of obstacle %d covers %.0f%% of the bounds (%.0f%% of "
                "the free area): holes are filled (a hole cannot be reached from outside "
                "its polygon); pass holes='keep' to keep them free, pass the walls as "
                "separate polygons or use World.from_map"
                % (i, 100 * area / total, 100 * area / free_kept),
                HolesFilledWarning,
                stacklevel=stacklevel,
            )


def _clipped_holes(geom, frame) -> float:
    """The area within ``frame`` that filling ``geom``'s holes covers."""
    from shapely.geometry import Polygon

    area = 0.0
    for part in _shapely_parts(geom) or ():
        for ring in part.interiors:
            area += Polygon(ring).intersection(frame).area
    return area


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
