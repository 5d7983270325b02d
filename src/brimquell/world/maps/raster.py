"""A map's raster (free, occupied and unknown cells) and the exact cut of its occupied
cells into solid rectangles, the obstacles of a map's world (the cell geometry is in
``brimquell.world.maps``)."""

from __future__ import annotations

import math

import numpy as np

from ... import _native
from ... import _validate as check
from ..._validate import MAX_COORDINATE

# Cell codes of a raster.
FREE, OCCUPIED, UNKNOWN = 0, 1, 2

UNKNOWN_AS = ("occupied", "free")

# Images are classified, and occupied cells cut into runs, in bands of rows of about this
# many cells, so that no temporary array grows with the map: its cells, a byte each, are
# all that a map costs at full size (besides the decoded image Pillow holds for a PNG).
_BAND_CELLS = 1 << 20


class Raster:
    """A map's cells (a (rows, cols) uint8 array of FREE, OCCUPIED and UNKNOWN), the side
    of a cell, the map's origin (lower-left corner) and whether unknown cells count as
    free. Read-only: the cell array is not writeable."""

    __slots__ = ("cells", "resolution", "origin", "unknown")

    def __init__(self, cells, resolution, origin, unknown="occupied"):
        cells = np.array(cells, dtype=np.uint8, order="C")
        cells.setflags(write=False)
        self.cells = cells
        self.resolution = float(resolution)
        self.origin = (float(origin[0]), float(origin[1]))
        self.unknown = unknown

    @classmethod
    def _adopt(cls, cells, resolution, origin, unknown="occupied"):
        """A Raster that keeps ``cells`` (a uint8 array no one else writes to) rather
        than a copy: a map's cells are read once, at a byte each, and not copied again."""
        if cells.dtype != np.uint8 or not cells.flags.c_contiguous:
            return cls(cells, resolution, origin, unknown)
        raster = cls.__new__(cls)
        cells.setflags(write=False)
        raster.cells = cells
        raster.resolution = float(resolution)
        raster.origin = (float(origin[0]), float(origin[1]))
        raster.unknown = unknown
        return raster

    @property
    def occupied(self) -> np.ndarray:
        """(rows, cols) bool: the cells the world treats as occupied."""
        if self.unknown == "free":
            return self.cells == OCCUPIED
        return self.cells != FREE

    @property
    def bounds(self) -> tuple[float, float, float, float]:
        rows, cols = self.cells.shape
        x0, y0 = self.origin
        return (x0, y0, x0 + cols * self.resolution, y0 + rows * self.resolution)

    def __eq__(self, other):
        if not isinstance(other, Raster):
            return NotImplemented
        return (
            self.resolution == other.resolution
            and self.origin == other.origin
            and self.unknown == other.unknown
            and self.cells.shape == other.cells.shape
            and bool(np.array_equal(self.cells, other.cells))
        )

    __hash__ = None  # type: ignore[assignment]  # compares by value, so unhashable

    def __reduce__(self):
        return (Raster, (self.cells, self.resolution, self.origin, self.unknown))

    def __repr__(self):
        rows, cols = self.cells.shape
        return "Raster(%d x %d cells, resolution=%r, origin=%r, unknown=%r)" % (
            rows,
            cols,
            self.resolution,
            self.origin,
            self.unknown,
        )


# --- checks ------------------------------------------------------------------------


def check_resolution(value, where: str) -> float:
    try:
        res = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{where}: resolution must be a number, got {value!r}") from None
    if not (math.isfinite(res) and res > 0):
        raise ValueError(f"{where}: resolution must be positive and finite, got {value!r}")
    return res


def check_origin(value, where: str) -> tuple[float, float]:
    try:
        vals = [float(v) for v in value]
    except (TypeError, ValueError):
        raise ValueError(
            f"{where}: origin must be numbers [x, y] or [x, y, yaw], got {value!r}"
        ) from None
    if len(vals) not in (2, 3):
        raise ValueError(f"{where}: origin must be [x, y] or [x, y, yaw], got {value!r}")
    if not all(math.isfinite(v) for v in vals):
        raise ValueError(f"{where}: origin must be finite, got {value!r}")
    if len(vals) == 3 and vals[2] != 0.0:
        raise ValueError(
            f"{where}: origin yaw {vals[2]!r} is not supported (only maps aligned with the axes, yaw 0)"
        )
    return (vals[0], vals[1])


def check_unknown(value) -> str:
    if value not in UNKNOWN_AS:
        raise ValueError(f"unknown must be 'occupied' or 'free', got {value!r}")
    return value


def check_size(rows: int, cols: int, max_cells: int, where: str) -> None:
    """ValueError naming ``where`` when a map of rows x cols cells is over the limit."""
    if rows * cols > max_cells:
        raise ValueError(
            f"{where}: the map has {rows} x {cols} cells, more than max_cells={max_cells} "
            "(pass a larger max_cells to read it)"
        )


def check_cells(rows: int, cols: int, resolution: float, origin, where: str) -> None:
    """ValueError naming ``where``, the origin and the resolution unless the core can
    hold every cell of the map as the polygon it is: the map's extent within the
    coordinates a world may have, no two cell edges rounded onto each other, and the
    smallest cell (cell sides as ``rectangle_rings`` computes them) passing the check
    every obstacle's ring passes. Any rectangle of cells is at least as wide and as tall
    as the narrowest column and the lowest row, so it passes too; and a free cell too
    small for the core would lie within the core's tolerance of its walls."""
    x0, y0 = origin
    what = f"{where}: cells of resolution {resolution!r} at origin {(x0, y0)!r}"
    corners = (x0, y0, x0 + cols * resolution, y0 + rows * resolution)
    if not all(math.isfinite(v) and abs(v) <= MAX_COORDINATE for v in corners):
        raise ValueError(
            f"{what}: the map's extent {corners!r} reaches beyond -{MAX_COORDINATE:g} or "
            f"{MAX_COORDINATE:g}, where squared distances between its points overflow"
        )
    col, width = _narrowest(cols, resolution, x0)
    row, height = _narrowest(rows, resolution, y0)
    if not (width > 0 and height > 0):
        raise ValueError(
            f"{what} are not representable: floating-point numbers there lie further "
            "apart than a cell, so that neighbouring cell edges round to the same "
            "coordinate; use larger cells or an origin nearer to 0"
        )
    cell = np.array([[rows - 1 - row, rows - row, col, col + 1]], dtype=np.int64)
    verdict = _native.check_ring(rectangle_rings(cell, rows, resolution, origin)[0])
    if verdict == check.RING_TOO_SMALL:
        raise ValueError(
            f"{what} are too small for the core's geometric tolerance (2^-52 on squared "
            "lengths: a side under about 1.5e-8 units counts as a point), as the same "
            "cell given as a polygon is; scale the map up"
        )
    if verdict != 0:
        raise ValueError(f"{what} are not representable: the core refuses such a cell")


def _narrowest(n: int, resolution: float, start: float):
    """(index, width) of the narrowest of n cells whose edges are start + i * resolution
    (i = 0..n), the edges computed as ``cell_edges`` computes them."""
    best, width = 0, math.inf
    for a in range(0, n, _BAND_CELLS):
        b = min(n, a + _BAND_CELLS)
        widths = np.diff(start + np.arange(a, b + 1, dtype=np.int64) * resolution)
        i = int(np.argmin(widths))
        if widths[i] < width:
            best, width = a + i, float(widths[i])
    return best, width


def as_occupied(occupied, where: str = "occupied") -> np.ndarray:
    """A 2-D boolean array of at least one cell, or ValueError."""
    a = np.asarray(occupied)
    if a.ndim != 2:
        raise ValueError(f"{where}: must be a 2-D array, got shape {a.shape}")
    if a.shape[0] < 1 or a.shape[1] < 1:
        raise ValueError(f"{where}: needs at least one row and one column, got shape {a.shape}")
    if a.dtype != np.bool_:
        if a.dtype.kind not in "biu" or not np.isin(a, (0, 1)).all():
            raise ValueError(f"{where}: must be boolean (or 0/1), got dtype {a.dtype}")
        a = a.astype(bool)
    return a


# --- the cut into rectangles -------------------------------------------------------


def rectangles(occupied: np.ndarray) -> np.ndarray:
    """The occupied cells as an (n, 4) int64 array of rectangles (top row, bottom row + 1,
    first column, last column + 1): each row's maximal runs of occupied cells, a run merged
    with the identical runs directly below it. Disjoint, and together exactly the occupied
    cells. Ordered by top row, then first column."""
    occ = np.asarray(occupied, dtype=bool)
    return _rectangles(occ.shape[0], occ.shape[1], lambda r0, r1: occ[r0:r1])


def raster_rectangles(raster: Raster) -> np.ndarray:
    """``rectangles(raster.occupied)``, without a full-size array of the occupied cells."""
    cells = raster.cells
    rows, cols = cells.shape
    if raster.unknown == "free":
        return _rectangles(rows, cols, lambda r0, r1: cells[r0:r1] == OCCUPIED)
    return _rectangles(rows, cols, lambda r0, r1: cells[r0:r1] != FREE)


def _rectangles(rows: int, cols: int, band) -> np.ndarray:
    """``rectangles`` of the rows x cols cells whose rows r0..r1 (a bool array) are
    ``band(r0, r1)``: the runs are found a band of rows at a time."""
    step = max(1, _BAND_CELLS // (cols + 2))
    padded = np.zeros((min(step, rows), cols + 2), dtype=np.int8)
    r_parts, start_parts, stop_parts = [], [], []
    for r0 in range(0, rows, step):
        r1 = min(rows, r0 + step)
        part = padded[: r1 - r0]
        part[:, 1:-1] = band(r0, r1)
        change = np.diff(part, axis=1)  # +1 where a run starts, -1 one past its end
        r_start, c_start = np.nonzero(change == 1)
        _, c_stop = np.nonzero(change == -1)  # same order: row-major, runs alternate
        r_parts.append(r_start + r0)
        start_parts.append(c_start)
        stop_parts.append(c_stop)
    r_start, c_start, c_stop = (np.concatenate(p) for p in (r_parts, start_parts, stop_parts))
    if len(r_start) == 0:
        return np.zeros((0, 4), dtype=np.int64)
    r = r_start.astype(np.int64)
    key = c_start.astype(np.int64) * (cols + 1) + c_stop.astype(np.int64)
    # Runs with the same columns in consecutive rows form one rectangle.
    order = np.lexsort((r, key))
    r_o, k_o = r[order], key[order]
    first = np.ones(len(order), dtype=bool)
    first[1:] = (k_o[1:] != k_o[:-1]) | (r_o[1:] != r_o[:-1] + 1)
    starts = np.flatnonzero(first)
    ends = np.append(starts[1:], len(order)) - 1
    top = r_o[starts]
    bottom = r_o[ends] + 1
    k = k_o[starts]
    out = np.stack([top, bottom, k // (cols + 1), k % (cols + 1)], axis=1)
    return out[np.lexsort((out[:, 2], out[:, 0]))]


def rectangle_rings(rects: np.ndarray, rows: int, resolution: float, origin) -> np.ndarray:
    """(n, 4, 2) float64 counter-clockwise corners of rectangles from ``rectangles``, in
    world coordinates. A cell edge's coordinate is always computed the same way from its
    index, so neighbouring rectangles share their seams exactly."""
    x0, y0 = origin
    xs_lo = x0 + rects[:, 2] * resolution
    xs_hi = x0 + rects[:, 3] * resolution
    ys_lo = y0 + (rows - rects[:, 1]) * resolution
    ys_hi = y0 + (rows - rects[:, 0]) * resolution
    out = np.empty((len(rects), 4, 2), dtype=np.float64)
    out[:, 0, 0], out[:, 0, 1] = xs_lo, ys_lo
    out[:, 1, 0], out[:, 1, 1] = xs_hi, ys_lo
    out[:, 2, 0], out[:, 2, 1] = xs_hi, ys_hi
    out[:, 3, 0], out[:, 3, 1] = xs_lo, ys_hi
    return out


def cell_edges(rows: int, cols: int, resolution: float, origin):
    """x of every column edge (cols + 1) and y of every row edge (rows + 1, top first),
    computed as ``rectangle_rings`` does."""
    x0, y0 = origin
    xs = x0 + np.arange(cols + 1, dtype=np.int64) * resolution
    ys = y0 + (rows - np.arange(rows + 1, dtype=np.int64)) * resolution
    return xs, ys
