"""World: the rectangle a robot moves in, with solid polygon obstacles."""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from typing import Union

import numpy as np

import _brimquell

from .. import _native, robots
from .. import _validate as check
from .._validate import points as _as_points
from ..motion import Holonomic, motion_or_holonomic, native_motion
from . import maps
from . import wkt as _wkt
from .example import BOUNDS, OBSTACLES
from .geojson import _read_geojson
from .rings import Bounds, _bounds, _polygons, _warn_if_holes_took_the_space

PathLike = Union[str, "os.PathLike[str]"]


class World:
    """A rectangle of the plane with solid polygon obstacles.

    ``obstacles`` is a sequence whose items are (m, 2) vertex arrays,
    ``_brimquell.Polygon`` objects or shapely Polygons/MultiPolygons (a single shapely
    geometry is accepted too). Every ring is normalised to a solid
    (counter-clockwise) polygon; a closing repeat of the first vertex is dropped.
    Holes of shapely polygons are filled: a hole inside an obstacle cannot be reached
    from outside it, so it is treated as part of the obstacle. When the holes are
    where the robot moves (a map's walls buffered and unioned into one polygon whose
    hole is the whole floor), filling them takes that space: a ``HolesFilledWarning``
    (``brimquell.world.HolesFilledWarning``, a UserWarning) names the obstacle and the
    share of the free area its holes took, once that is more than half. To keep holes
    free, pass ``holes="keep"``: each shapely polygon with holes becomes pieces without
    holes, cut along vertical lines through its holes, that together cover exactly the
    polygon (pieces meet along the cuts, which no path crosses as it crosses no place
    where obstacles meet); or pass the walls as separate polygons, or read the map with
    ``World.from_map``. A ring that is not
    simple (edges crossing or folding back), has fewer than 3 distinct vertices or
    non-finite coordinates is refused with ValueError naming the obstacle. Simplicity
    is judged on coordinates relative to the ring, with a tolerance relative to its
    size when it is smaller than a unit; a ring with an edge shorter than about 1.5e-8
    units, which the core's absolute tolerance takes for a point, is refused as too
    small for the core, and a simple ring whose edges come within that tolerance of one
    another (many vertices close together along a gentle curve) as too fine for it.

    ``bounds`` is ``(xmin, ymin, xmax, ymax)``; when omitted, the obstacles'
    bounding box is used.

    >>> w = World([[(4, 0), (6, 0), (6, 8), (4, 8)]], bounds=(0, 0, 10, 10))
    >>> w.is_free([[1, 1], [5, 5]]).tolist()
    [True, False]
    """

    # A world never changes. Its fields are written here only: what other layers derive
    # from a world alone (the visibility graph, disc planners, the content key) is kept
    # in the last three, reached through the methods under "kept with the world".
    # ``_native``, the core's PlanarWorld, is read directly by the planners: it is the
    # designed handle to the core's queries.
    __slots__ = ("_obstacles", "_bounds", "_native", "_raster", "_visibility", "_discs", "_key")

    def __init__(self, obstacles=(), bounds: Sequence[float] | None = None, *, holes: str = "fill"):
        filled: list = []
        polygons = _polygons(obstacles, holes, filled)
        box = _bounds(bounds, polygons)
        _warn_if_holes_took_the_space(filled, polygons, box, stacklevel=3)
        self._init(polygons, box)

    def _init(self, polygons, bounds):
        self._obstacles = tuple(polygons)
        self._bounds = bounds
        self._native = _native.PlanarWorld(list(polygons), bounds)
        self._raster = None  # the occupancy grid of a world read from a map
        self._visibility = None
        self._discs = {}
        self._key = None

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

        Cells the core cannot hold as the polygons they are (so far from the origin
        that neighbouring cell edges round together, smaller than the core's tolerance,
        or a grid reaching beyond the coordinates a world may have) are refused with
        ValueError naming the origin and the resolution.
        """
        occ = maps.as_occupied(occupied)
        raster = maps.Raster._adopt(
            np.where(occ, np.uint8(maps.OCCUPIED), np.uint8(maps.FREE)),
            maps.check_resolution(resolution, "from_grid"),
            maps.check_origin(origin, "from_grid"),
        )
        return _world_from_raster(raster, "from_grid")

    @classmethod
    def from_map(
        cls,
        path: PathLike,
        *,
        unknown: str = "occupied",
        resolution: float | None = None,
        origin: Sequence[float] | None = None,
        max_cells: int = check.MAX_CELLS,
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
        ValueError (OSError if missing) naming it and the problem; so is anything but a
        regular file (a device, a FIFO or a directory), a map of more than ``max_cells``
        cells (100 million unless raised; refused from the size its header declares,
        before anything is decoded) and one whose cells the core cannot represent (see
        ``from_grid``). A map's world keeps its cells at a byte each.
        """
        raster = maps.read(
            path, unknown=unknown, resolution=resolution, origin=origin, max_cells=max_cells
        )
        return _world_from_raster(raster, os.fspath(path))

    @classmethod
    def example(cls) -> World:
        """The built-in demo world: [0, 10] x [0, 10] with five obstacles."""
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
        return self._visibility_graph()

    # --- kept with the world -------------------------------------------------------------

    def _visibility_graph(self, time_limit: float | None = None) -> _native.VisibilityGraph:
        """The visibility graph, built on the first call and kept (a build that takes
        longer than ``time_limit`` seconds raises TimeoutError and keeps nothing)."""
        graph = self._visibility
        if graph is None:
            graph = _native.VisibilityGraph(
                list(self._obstacles), self._bounds, time_limit=time_limit
            )
            self._visibility = graph
        return graph

    def _disc_planners(self) -> dict:
        """The disc planners kept with the world, by radius (``planning.exact`` makes
        them and decides how many stay)."""
        return self._discs

    def _content_key(self, digest) -> str:
        """The world's content key, ``digest(self)`` on the first call and kept
        (``batch.seeds.world_key``)."""
        key = self._key
        if key is None:
            key = self._key = digest(self)
        return key

    def is_free(self, points, robot=None, motion=None, *, clearance=None) -> bool | np.ndarray:
        """Whether each point lies in the bounds (closed) and in no obstacle; with a
        ``robot``, whether its body at each configuration is free.

        ``points`` is one point (x, y), giving a bool, or an (n, 2) array, giving an
        (n,) bool array. Points with NaN coordinates are not free.

        For a ``Disc`` the configurations are centres (x, y): free when the centre is
        free and every obstacle edge is at least the radius away (a disc exactly
        tangent to an obstacle is free). For a ``Footprint`` they are poses
        (x, y, theta): free when the placed polygon neither crosses, touches, contains
        nor lies in any obstacle. A body must lie strictly inside the bounds.

        With a ``motion`` model other than ``Holonomic()`` the configurations are poses
        (x, y, theta) for every robot, as that model's states are (a point's and a
        disc's heading does not change whether they are free).

        ``clearance=c`` (a number >= 0; None or 0: the tests above, unchanged) asks
        that the robot keep a distance of at least c from every obstacle and from the
        sides of the bounds: a point at distance >= c, a disc at distance >= radius +
        c (its centre), a footprint with every point of the placed polygon at least c
        away (a body exactly at distance c is free).
        """
        robot = robots.robot_or_point(robot)
        c = check.clearance(clearance)
        if _steered(motion):
            q = check.configurations("states", points, 3)
            out = self._native.states_free(robots.native_body(robot), q.reshape(-1, 3), c)
            return bool(out[0]) if q.ndim == 1 else out
        if not isinstance(robot, robots.Point) or c > 0:
            q = check.configurations("states", points, robot.dim)
            out = self._native.states_free(robots.native_body(robot), q.reshape(-1, robot.dim), c)
            return bool(out[0]) if q.ndim == 1 else out
        pts = _as_points("points", points)
        out = self._native.points_free(pts.reshape(-1, 2))
        return bool(out[0]) if pts.ndim == 1 else out

    def segments_free(self, a, b) -> bool | np.ndarray:
        """Whether each straight segment from ``a[i]`` to ``b[i]`` is free: both ends
        in the bounds and no obstacle touched (touching a boundary counts as blocked).

        ``a`` and ``b`` are single points (giving a bool) or (n, 2) arrays (one of
        them may be a single point, which is then used for every segment).
        """
        fast = _segment_rows(a, b)
        if fast is not None:
            out = self._native.segments_free(fast[0])
            return bool(out[0]) if fast[1] else out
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

    def motions_free(self, a, b, robot=None, motion=None, *, clearance=None) -> bool | np.ndarray:
        """Whether each straight motion of ``robot`` from ``a[i]`` to ``b[i]`` is free.

        For a ``Point`` (the default) this is ``segments_free``. For a ``Disc`` the
        swept capsule must keep the radius from every obstacle edge. For a
        ``Footprint`` x, y move linearly and theta along the shorter turn (a half turn,
        which has none, keeps off the seam at +-pi: the motion from ``b`` to ``a`` is
        the same, and gets the same answer; ``brimquell.planning.path.motion_turns``);
        the motion is certified: accepted only when no pose along it collides (a motion that
        grazes an obstacle so closely that a fixed number of clearance evaluations
        cannot certify it counts as blocked). ``a`` and ``b`` are single
        configurations (giving a bool) or (n, dim) arrays (one may be a single
        configuration, used for every motion).

        ``motion`` (default ``Holonomic()``: the straight motions above) is how the robot
        moves: with ``DiffDrive(...)``, ``Dubins(r)`` or ``ReedsShepp(r)``, ``a`` and
        ``b`` are poses (x, y, theta) for every robot, and each answer is whether every
        pose along the model's shortest motion from ``a[i]`` to ``b[i]`` (its steering:
        spins, straight drives, arcs) is free, certified as above (an arc by the
        clearance along it). A motion whose chord is free but whose drive or arc meets
        an obstacle is refused. For a symmetric model the motion from ``b`` to ``a``
        is the same one, and gets the same answer. Car models need their steering,
        which may not be available in this build (RuntimeError).

        ``clearance=c`` (a number >= 0; None or 0: the tests above, unchanged) asks
        that the robot keep a distance of at least c from every obstacle and from the
        sides of the bounds all along each motion (see ``is_free``): a straight motion
        of a point or a disc is then the capsule of radius c (radius + c), tested
        exactly; a footprint's motions and the arcs of the models are certified by the
        excess of the clearance over c (a pose at exactly c certifies nothing, so a
        motion that only just keeps c may count as blocked).
        """
        robot = robots.robot_or_point(robot)
        steered = _steered(motion)
        c = check.clearance(clearance)
        if isinstance(robot, robots.Point) and not steered and c == 0:
            return self.segments_free(a, b)
        dim = 3 if steered else robot.dim
        native = (native_motion(motion),) if steered else (None,)
        if c > 0:
            native += (c,)
        fast = _motion_rows(a, b, dim)
        if fast is not None:
            out = self._native.motions_free(robots.native_body(robot), fast[0], fast[1], *native)
            return bool(out[0]) if fast[2] else out
        qa, qb = check.configurations("a", a, dim), check.configurations("b", b, dim)
        single = qa.ndim == 1 and qb.ndim == 1
        if not (qa.shape == qb.shape or qa.ndim == 1 or qb.ndim == 1):
            raise ValueError(
                "a and b must have the same number of configurations, got %d and %d"
                % (len(qa), len(qb))
            )
        qa2, qb2 = np.broadcast_arrays(qa.reshape(-1, dim), qb.reshape(-1, dim))
        out = self._native.motions_free(
            robots.native_body(robot), np.ascontiguousarray(qa2), np.ascontiguousarray(qb2), *native
        )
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
        the obstacles. Other geometry types are refused, and so is a path that is not a
        regular file (a device, a FIFO or a directory).
        """
        path = os.fspath(path)
        text = check.text_file(path, "utf-8-sig", "a GeoJSON or WKT file")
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
        world, except that a map world's raster (kept for drawing) does not travel in
        these formats: ``brimquell.save`` keeps it."""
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


def as_world(value) -> World:
    """``value`` when it is a brimquell.World (TypeError otherwise): the argument check
    of every function that takes a world."""
    if type(value) is not World and not isinstance(value, World):
        raise TypeError(f"world must be a brimquell.World, got {type(value).__name__}")
    return value


def _steered(motion) -> bool:
    """Whether ``motion`` (None: holonomic) is a model whose states are poses."""
    return not isinstance(motion_or_holonomic(motion), Holonomic)


# The fast paths of segments_free and motions_free: float64 arrays of the common shapes
# (one configuration each, or n rows and the same shape or one configuration) become
# the rows the general path would make of them, without its conversions; anything
# else (None) goes the general way, which checks it and raises its errors.
_F8 = np.dtype(np.float64)


def _rows_of(a, b, dim: int):
    """The number of rows for arrays ``a`` and ``b`` of a common shape (-1 for a single
    pair), or None."""
    if type(a) is not np.ndarray or type(b) is not np.ndarray:
        return None
    if a.dtype != _F8 or b.dtype != _F8:
        return None
    sa, sb = a.shape, b.shape
    one = (dim,)
    if sa == one:
        if sb == one:
            return -1
        return sb[0] if len(sb) == 2 and sb[1] == dim else None
    if len(sa) == 2 and sa[1] == dim and (sb == sa or sb == one):
        return sa[0]
    return None


def _segment_rows(a, b):
    """(the (n, 4) segments a[i] -> b[i], single) for a common shape, else None."""
    n = _rows_of(a, b, 2)
    if n is None:
        return None
    seg = np.empty((1 if n < 0 else n, 4))
    seg[:, :2] = a
    seg[:, 2:] = b
    return seg, n < 0


def _motion_rows(a, b, dim: int):
    """(the (n, dim) starts, the ends, single) for a common shape, else None."""
    n = _rows_of(a, b, dim)
    if n is None:
        return None
    return _spread(a, n, dim), _spread(b, n, dim), n < 0


def _spread(q, n: int, dim: int):
    """``q`` (one configuration or n rows) as n C-contiguous rows (one for n < 0)."""
    if q.ndim == 2:
        return np.ascontiguousarray(q)
    if n < 0:
        return q.reshape(1, dim).copy()
    out = np.empty((n, dim))
    out[:] = q
    return out


def _world_from_arrays(rings, bounds):
    return World._from_parts([_brimquell.Polygon(r) for r in rings], (), bounds)


def _world_from_raster(raster, where="map"):
    """The world of a map's raster: its occupied cells as solid rectangles, its extent as
    bounds. Once its cells pass ``maps.check_cells`` (ValueError naming ``where``), the
    rectangles are valid by construction and go to the core directly."""
    rows, cols = raster.cells.shape
    maps.check_cells(rows, cols, raster.resolution, raster.origin, where)
    rings = maps.rectangle_rings(
        maps.raster_rectangles(raster), rows, raster.resolution, raster.origin
    )
    polygons = [_brimquell.Polygon(ring) for ring in rings]
    world = World.__new__(World)
    world._init(polygons, _bounds(raster.bounds, polygons))
    world._raster = raster
    return world
