"""World: the rectangle a robot moves in, with solid polygon obstacles."""

from __future__ import annotations

import json
import os
from collections.abc import Iterable, Sequence
from fractions import Fraction
from typing import Union

import numpy as np

import _brimquell

from . import _native, _wkt

Bounds = tuple[float, float, float, float]

#: The largest magnitude a world's bounds may have. Between two points of such bounds
#: the squared distance is at most 8e240, so it and sums of up to 1e67 of them (any
#: path's cost) stay finite.
MAX_COORDINATE = 1e120
PathLike = Union[str, "os.PathLike[str]"]


def _ring_points(name: str, ring) -> np.ndarray:
    """A ring as a counter-clockwise (m, 2) float64 array of distinct consecutive
    vertices (a closing repeat of the first vertex dropped), or ValueError naming it."""
    try:
        pts = np.array(ring, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name}: not an array of (x, y) vertices") from None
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


class World:
    """A rectangle of the plane with solid polygon obstacles.

    ``obstacles`` is a sequence whose items are (m, 2) vertex arrays,
    ``_brimquell.Polygon`` objects or shapely Polygons/MultiPolygons (a single shapely
    geometry is accepted too). Every ring is normalised to a solid
    (counter-clockwise) polygon; a closing repeat of the first vertex is dropped.
    Holes of shapely polygons are filled: a hole inside an obstacle cannot be reached
    from outside it, so it is treated as part of the obstacle. A ring that is not
    simple (edges crossing or folding back), has fewer than 3 distinct vertices or
    non-finite coordinates is refused with ValueError naming the obstacle. Simplicity
    is judged on coordinates relative to the ring, with a tolerance relative to its
    size when it is smaller than a unit; a ring with an edge shorter than about 1.5e-8
    units, which the core's absolute tolerance takes for a point, is refused as too
    small for the core.

    ``bounds`` is ``(xmin, ymin, xmax, ymax)``; when omitted, the obstacles'
    bounding box is used.

    >>> w = World([[(4, 0), (6, 0), (6, 8), (4, 8)]], bounds=(0, 0, 10, 10))
    >>> w.is_free([[1, 1], [5, 5]]).tolist()
    [True, False]
    """

    __slots__ = ("_obstacles", "_bounds", "_native", "_raster", "_visibility")

    def __init__(self, obstacles=(), bounds: Sequence[float] | None = None):
        polygons = _polygons(obstacles)
        self._init(polygons, _bounds(bounds, polygons))

    def _init(self, polygons, bounds):
        self._obstacles = tuple(polygons)
        self._bounds = bounds
        self._native = _native.PlanarWorld(list(polygons), bounds)
        self._raster = None  # the occupancy grid of a world read from a map

    @classmethod
    def _from_parts(cls, polygons, points, bounds):
        world = cls.__new__(cls)
        world._init(polygons, _bounds(bounds, polygons, points))
        return world

    # --- occupancy grids --------------------------------------------------------------

    @classmethod
    def from_grid(
        cls, occupied, resolution: float = 1.0, origin: Sequence[float] = (0.0, 0.0)
    ) -> World:
        """A world from a 2-D boolean occupancy grid whose row 0 is the top of the map (as
        in an image); ``origin`` is the lower-left corner of the lower-left cell (as in
        ROS) and ``resolution`` the side of a cell. The bounds are the grid's extent.

        The free space is exactly the union of the free cells: the occupied cells are
        cut into solid rectangles without holes, so free space enclosed by walls stays
        free (a grid is not subject to "holes are filled"). A point whose surrounding cells
        are all occupied is not free; one on the border between free and occupied cells
        follows the obstacles' half-open boundary rule. A segment touching an occupied
        cell is blocked.
        """
        from . import maps

        occ = maps.as_occupied(occupied)
        raster = maps.Raster(
            np.where(occ, maps.OCCUPIED, maps.FREE),
            maps.check_resolution(resolution, "from_grid"),
            maps.check_origin(origin, "from_grid"),
        )
        return _world_from_raster(raster)

    @classmethod
    def from_map(
        cls,
        path: PathLike,
        *,
        unknown: str = "occupied",
        resolution: float | None = None,
        origin: Sequence[float] | None = None,
    ) -> World:
        """A world from an occupancy-grid map file, free space exactly its free cells
        (as ``from_grid``).

        - ROS map_server YAML (``.yaml``/``.yml``): ``image`` (PGM or PNG, relative to
          the YAML), ``resolution``, ``origin`` [x, y, yaw] (yaw must be 0),
          ``negate``, ``occupied_thresh``, ``free_thresh``, ``mode`` (trinary, scale
          or raw).
        - Grid-benchmark ``.map`` (``type``, ``height``, ``width``, ``map``): ``.``,
          ``G`` and ``S`` are free, every other character blocked; cells of side 1
          unless ``resolution`` is given.
        - A PGM or PNG image: ``resolution`` is required, ``origin`` defaults to
          (0, 0); ROS's default thresholds apply. PNG needs Pillow
          (``brimquell[maps]``).

        ``resolution`` and ``origin`` given here take the place of the file's. Unknown
        cells are occupied unless ``unknown="free"``. A bad file is refused with
        ValueError (OSError if missing) naming it and the problem.
        """
        from . import maps

        return _world_from_raster(
            maps.read(path, unknown=unknown, resolution=resolution, origin=origin)
        )

    @classmethod
    def example(cls) -> World:
        """The built-in demo world: [0, 10] x [0, 10] with five obstacles."""
        from ._default_world import BOUNDS, OBSTACLES

        return cls(list(OBSTACLES.values()), BOUNDS)

    @property
    def obstacles(self) -> list[_brimquell.Polygon]:
        """The obstacles, as solid ``_brimquell.Polygon`` objects."""
        return list(self._obstacles)

    @property
    def bounds(self) -> Bounds:
        """``(xmin, ymin, xmax, ymax)``."""
        return self._bounds

    def visibility(self):
        """The world's visibility graph for exact shortest paths of a point (built on
        the first call, then kept with the world; see ``plan(..., planner="exact")``)."""
        from .exact import visibility

        return visibility(self)

    def is_free(self, points) -> bool | np.ndarray:
        """Whether each point lies in the bounds (closed) and in no obstacle.

        ``points`` is one point (x, y), giving a bool, or an (n, 2) array, giving an
        (n,) bool array. Points with NaN coordinates are not free.
        """
        pts = _as_points("points", points)
        out = self._native.points_free(pts.reshape(-1, 2))
        return bool(out[0]) if pts.ndim == 1 else out

    def segments_free(self, a, b) -> bool | np.ndarray:
        """Whether each straight segment from ``a[i]`` to ``b[i]`` is free: both ends
        in the bounds and no obstacle touched (touching a boundary counts as blocked).

        ``a`` and ``b`` are single points (giving a bool) or (n, 2) arrays (one of
        them may be a single point, which is then used for every segment).
        """
        pa, pb = _as_points("a", a), _as_points("b", b)
        single = pa.ndim == 1 and pb.ndim == 1
        pa2, pb2 = (
            np.broadcast_arrays(pa.reshape(-1, 2), pb.reshape(-1, 2))
            if pa.shape == pb.shape or pa.ndim == 1 or pb.ndim == 1
            else (None, None)
        )
        if pa2 is None:
            raise ValueError(
                "a and b must have the same number of points, got %d and %d" % (len(pa), len(pb))
            )
        out = self._native.segments_free(np.hstack([pa2, pb2]))
        return bool(out[0]) if single else out

    def obstacle_at(self, point) -> int | None:
        """Index of the first obstacle whose interior holds ``point``, or None."""
        p = _as_points("point", point)
        if p.ndim != 1:
            raise ValueError("point must be a single point (x, y)")
        return self._native.obstacle_at(p)

    # --- files ------------------------------------------------------------------

    @classmethod
    def from_file(cls, path: PathLike, bounds: Sequence[float] | None = None) -> World:
        """Read a world from GeoJSON (``.geojson``/``.json``) or WKT (``.wkt``; other
        names are recognised by their content).

        Polygons and MultiPolygons are obstacles (holes filled). Bounds come from the
        ``bounds`` argument, else a GeoJSON ``bbox`` member, else the bounding box of
        the file's points (POINT/MULTIPOINT geometries mark the corners), else that of
        the obstacles. Other geometry types are refused.
        """
        path = os.fspath(path)
        with open(path, "rb") as f:
            raw = f.read()
        try:
            text = raw.decode("utf-8-sig")
        except UnicodeDecodeError:
            raise ValueError(f"{path}: not a GeoJSON or WKT file (not UTF-8 text)") from None
        lower = path.lower()
        as_json = lower.endswith((".geojson", ".json")) or (
            not lower.endswith(".wkt") and text.lstrip().startswith("{")
        )
        try:
            if as_json:
                rings, points, bbox = _read_geojson(text)
            else:
                polys, points = _wkt.parse(text)
                rings, bbox = [p[0] for p in polys], None
        except ValueError as e:
            kind = "GeoJSON" if as_json else "WKT"
            raise ValueError(f"{path}: not a usable {kind} world: {e}") from None
        polygons = _polygons(rings)
        return cls._from_parts(polygons, points, bounds if bounds is not None else bbox)

    def to_file(self, path: PathLike) -> None:
        """Write the world as GeoJSON (``.geojson``/``.json``: a FeatureCollection with
        a ``bbox``) or WKT (``.wkt``: a GEOMETRYCOLLECTION whose two POINTs mark the
        bounds). Coordinates are written exactly; ``from_file`` reads back an equal
        world."""
        path = os.fspath(path)
        lower = path.lower()
        rings = [p.points for p in self._obstacles]
        if lower.endswith((".geojson", ".json")):
            doc = {
                "type": "FeatureCollection",
                "bbox": list(self._bounds),
                "features": [
                    {
                        "type": "Feature",
                        "properties": {},
                        "geometry": {
                            "type": "Polygon",
                            "coordinates": [np.vstack([r, r[:1]]).tolist()],
                        },
                    }
                    for r in rings
                ],
            }
            text = json.dumps(doc)
        elif lower.endswith(".wkt"):
            text = _wkt.dump(rings, self._bounds)
        else:
            raise ValueError(f"path: use a .geojson, .json or .wkt file name, got {path!r}")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    # --- value behaviour ----------------------------------------------------------

    def __reduce__(self):
        if self._raster is not None:
            return (_world_from_raster, (self._raster,))
        return (_world_from_arrays, ([p.points for p in self._obstacles], self._bounds))

    def __eq__(self, other):
        if not isinstance(other, World):
            return NotImplemented
        return (
            self._bounds == other._bounds
            and self._raster == other._raster
            and len(self._obstacles) == len(other._obstacles)
            and all(
                np.array_equal(a.points, b.points)
                for a, b in zip(self._obstacles, other._obstacles)
            )
        )

    __hash__ = None

    def __repr__(self):
        if self._raster is not None:
            rows, cols = self._raster.cells.shape
            return "World(%d x %d map, %d obstacles, bounds=%r)" % (
                rows,
                cols,
                len(self._obstacles),
                self._bounds,
            )
        return "World(%d obstacles, bounds=%r)" % (len(self._obstacles), self._bounds)


def _world_from_arrays(rings, bounds):
    return World._from_parts([_brimquell.Polygon(r) for r in rings], (), bounds)


def _world_from_raster(raster):
    """The world of a map's raster: its occupied cells as solid rectangles, its extent as
    bounds. The rectangles are valid by construction and go to the core directly."""
    from . import maps

    rows = raster.cells.shape[0]
    rings = maps.rectangle_rings(
        maps.rectangles(raster.occupied), rows, raster.resolution, raster.origin
    )
    polygons = [_brimquell.Polygon(ring) for ring in rings]
    world = World.__new__(World)
    world._init(polygons, _bounds(raster.bounds, polygons))
    world._raster = raster
    return world


def _as_points(name: str, value) -> np.ndarray:
    try:
        a = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be numbers (x, y) or an (n, 2) array") from None
    if not ((a.ndim == 1 and a.shape[0] == 2) or (a.ndim == 2 and a.shape[1] == 2)):
        raise ValueError(f"{name} must be a point (x, y) or an (n, 2) array, got shape {a.shape}")
    return np.ascontiguousarray(a)


def _geojson_point(c) -> list:
    """A position's x and y, or ValueError: two or more numbers (z, m dropped)."""
    if (
        not isinstance(c, (list, tuple))
        or len(c) < 2
        or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in c[:2])
    ):
        raise ValueError(f"a position must be a list of at least two numbers [x, y], got {c!r:.60}")
    return list(c[:2])


def _geojson_ring(coords) -> list:
    if not isinstance(coords, list):
        raise ValueError(f"a ring must be a list of positions, got {coords!r:.60}")
    return [_geojson_point(c) for c in coords]


def _geojson_list(obj: dict, key: str) -> list:
    value = obj.get(key, [])
    if not isinstance(value, list):
        raise ValueError(f"{obj['type']} {key} must be a list, got {value!r:.60}")
    return value


def _walk_geojson(doc):
    """(rings, points) of a GeoJSON document, each ring a list of [x, y]."""
    rings, points = [], []
    # Depth first and in document order, with a stack of pending members instead of
    # recursion, so that nesting of any depth is read (or refused) without overflow.
    stack = [iter([doc])]
    while stack:
        obj = next(stack[-1], _DONE)
        if obj is _DONE:
            stack.pop()
            continue
        if not isinstance(obj, dict) or "type" not in obj:
            raise ValueError("expected a GeoJSON object with a type")
        kind = obj["type"]
        if kind == "FeatureCollection":
            stack.append(iter(_geojson_list(obj, "features")))
        elif kind == "Feature":
            if obj.get("geometry") is not None:
                stack.append(iter([obj["geometry"]]))
        elif kind == "GeometryCollection":
            stack.append(iter(_geojson_list(obj, "geometries")))
        elif kind == "Polygon":
            coords = obj.get("coordinates")
            if not isinstance(coords, list):
                raise ValueError("Polygon coordinates must be a list of rings")
            if coords:
                rings.append(_geojson_ring(coords[0]))
        elif kind == "MultiPolygon":
            coords = obj.get("coordinates")
            if not isinstance(coords, list):
                raise ValueError("MultiPolygon coordinates must be a list of polygons")
            for poly in coords:
                if not isinstance(poly, list):
                    raise ValueError("MultiPolygon coordinates must be a list of polygons")
                if poly:
                    rings.append(_geojson_ring(poly[0]))
        elif kind == "Point":
            points.append(_geojson_point(obj.get("coordinates")))
        elif kind == "MultiPoint":
            points.extend(_geojson_ring(obj.get("coordinates")))
        else:
            raise ValueError(f"unsupported geometry type {kind!r:.60} (obstacles are polygons)")
    return rings, points


def _read_geojson(text: str):
    try:
        doc = json.loads(text)
    except json.JSONDecodeError as e:
        raise ValueError(f"invalid JSON ({e})") from None
    except RecursionError:
        raise ValueError("JSON nested too deeply to read") from None
    try:
        rings, points = _walk_geojson(doc)
    except (KeyError, TypeError, IndexError):
        raise ValueError("malformed GeoJSON geometry") from None
    bbox = doc.get("bbox") if isinstance(doc, dict) else None
    if bbox is not None:
        if (
            not isinstance(bbox, list)
            or len(bbox) not in (4, 6)
            or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in bbox)
        ):
            raise ValueError(
                "bbox must be a list of 4 numbers [xmin, ymin, xmax, ymax] (or 6 in 3-D), "
                f"got {bbox!r:.60}"
            )
        if len(bbox) == 6:  # 3-D bbox: xmin, ymin, zmin, xmax, ymax, zmax
            bbox = [bbox[0], bbox[1], bbox[3], bbox[4]]
    return rings, points, bbox


_DONE = object()
