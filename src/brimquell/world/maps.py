"""Occupancy-grid maps: ROS map_server YAML (+ PGM/PNG), grid-benchmark ``.map`` files and
plain PGM/PNG images, read into a raster of free, occupied and unknown cells, and the exact
cut of a raster's occupied cells into solid rectangles.

A raster's row 0 is the top of the map, as in an image. Cell (row r, col c) of a map with
``rows`` rows covers x in [x0 + c*res, x0 + (c+1)*res] and y in
[y0 + (rows-1-r)*res, y0 + (rows-r)*res], where (x0, y0) is the map's origin, the lower-left
corner of its lower-left cell (as in ROS).

Occupied cells become solid rectangles: each row's maximal runs of occupied cells, each
merged with the identical runs in the rows below it. The rectangles tile the occupied region
without overlap and without holes, so free space enclosed by walls stays free. Their sides
lie on the border of the occupied region (a run ends where a free cell begins), so the only
seams between rectangles are horizontal. The core's point test counts a solid rectangle's
bottom edge as inside and its top and side edges as outside, so a point on a seam belongs
to the rectangle above it, and every point whose surrounding cells are all occupied (on an
edge between two occupied cells or at a corner of four) is not free. Its segment test counts
any touch as meeting: a segment that touches an occupied cell is blocked, also through the
corner where two occupied cells meet diagonally.
"""

from __future__ import annotations

import math
import os
import re
import struct
from typing import Any, Union

import numpy as np

from .. import _native
from .. import _validate as check
from .._validate import MAX_CELLS, MAX_COORDINATE

PathLike = Union[str, "os.PathLike[str]"]

# Cell codes of a raster.
FREE, OCCUPIED, UNKNOWN = 0, 1, 2

MODES = ("trinary", "scale", "raw")
UNKNOWN_AS = ("occupied", "free")

# Images are classified, and occupied cells cut into runs, in bands of rows of about this
# many cells, so that no temporary array grows with the map: its cells, a byte each, are
# all that a map costs at full size (besides the decoded image Pillow holds for a PNG).
_BAND_CELLS = 1 << 20

# ROS map_server's defaults for the keys a map YAML may leave out (also used for plain
# images, which carry no thresholds of their own).
_DEFAULTS = {"negate": 0, "occupied_thresh": 0.65, "free_thresh": 0.196, "mode": "trinary"}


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


# --- readers -------------------------------------------------------------------------


def read(
    path: PathLike, *, unknown="occupied", resolution=None, origin=None, max_cells=MAX_CELLS
) -> Raster:
    """Read a map file into a Raster (see ``World.from_map``)."""
    check_unknown(unknown)
    max_cells = check.max_cells(max_cells)
    path = os.fspath(path)
    if resolution is not None:
        resolution = check_resolution(resolution, path)
    if origin is not None:
        origin = check_origin(origin, path)
    kind = _kind(path)
    if kind == "yaml":
        return _read_ros(path, unknown, resolution, origin, max_cells)
    if kind == "map":
        cells = _read_benchmark(path, max_cells)
        return Raster._adopt(
            cells, 1.0 if resolution is None else resolution, origin or (0.0, 0.0), unknown
        )
    if resolution is None:
        raise ValueError(f"{path}: an image needs a resolution (metres per cell)")
    cells = read_cells(path, dict(_DEFAULTS), max_cells)
    return Raster._adopt(cells, resolution, origin or (0.0, 0.0), unknown)


def _kind(path: str) -> str:
    lower = path.lower()
    if lower.endswith((".yaml", ".yml")):
        return "yaml"
    if lower.endswith(".map"):
        return "map"
    if lower.endswith((".pgm", ".png", ".pnm")):
        return "image"
    with check.regular_file(path, "a map file") as f:
        head = f.read(16)
    if head[:2] in (b"P5", b"P2") or head.startswith(_PNG_SIGNATURE):
        return "image"
    if head.startswith(b"type"):
        return "map"
    if b":" in head or head.lstrip().startswith(b"#"):
        return "yaml"
    raise ValueError(f"{path}: not a map file (expected .yaml, .map, .pgm or .png)")


def _read_ros(path, unknown, resolution, origin, max_cells) -> Raster:
    text = check.text_file(path, "utf-8-sig", "a map YAML file")
    try:
        doc = parse_yaml(text)
    except ValueError as e:
        raise ValueError(f"{path}: not a map YAML file: {e}") from None
    missing = [k for k in ("image", "resolution", "origin") if k not in doc]
    if missing:
        raise ValueError(f"{path}: map YAML lacks required key(s) {', '.join(missing)}")
    params: dict[str, Any] = dict(_DEFAULTS)
    params.update({k: doc[k] for k in _DEFAULTS if k in doc})
    mode = params["mode"]
    if mode not in MODES:
        raise ValueError(f"{path}: unknown mode {mode!r} (trinary, scale or raw)")
    negate = params["negate"]
    if negate in (0, 1, True, False):
        params["negate"] = bool(negate)
    else:
        raise ValueError(f"{path}: negate must be 0 or 1, got {negate!r}")
    for key in ("occupied_thresh", "free_thresh"):
        v = params[key]
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not 0.0 <= v <= 1.0:
            raise ValueError(f"{path}: {key} must be a number in [0, 1], got {v!r}")
        params[key] = float(v)
    if params["free_thresh"] > params["occupied_thresh"]:
        raise ValueError(f"{path}: free_thresh is above occupied_thresh")
    res = check_resolution(doc["resolution"], path) if resolution is None else resolution
    if not isinstance(doc["origin"], list):
        raise ValueError(f"{path}: origin must be a list [x, y, yaw], got {doc['origin']!r}")
    org = check_origin(doc["origin"], path)
    if origin is not None:
        org = origin
    image = doc["image"]
    if not isinstance(image, str) or not image:
        raise ValueError(f"{path}: image must be a file name, got {image!r}")
    image_path = os.path.join(os.path.dirname(path), image)
    try:
        cells = read_cells(image_path, params, max_cells)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: its image {image_path} does not exist") from None
    except ValueError as e:
        raise ValueError(f"{path}: its image: {e}") from None
    return Raster._adopt(cells, res, org, unknown)


def classify(values, maxval: int, alpha, params: dict, where: str) -> np.ndarray:
    """Cell codes from grey values in [0, maxval] (ROS map_server's rules).

    trinary: occupancy p = (maxval - v) / maxval (v / maxval with negate); occupied when
    p > occupied_thresh, free when p < free_thresh, unknown otherwise. scale: the same,
    and transparent pixels are unknown. raw: the value itself (after negate) is an
    occupancy in percent: 0..100 classified by the thresholds as above, other values
    unknown.

    The readers apply these rules through ``_codes``: to every value an image can hold
    once, then to the pixels by table lookup."""
    v = values.astype(np.float64)
    if params["negate"]:
        v = maxval - v
    mode = params["mode"]
    occ_t, free_t = params["occupied_thresh"], params["free_thresh"]
    if mode == "raw":
        p = v / 100.0
        cells = np.full(v.shape, UNKNOWN, dtype=np.uint8)
        known = v <= 100.0
        cells[known & (p > occ_t)] = OCCUPIED
        cells[known & (p < free_t)] = FREE
        return cells
    p = (maxval - v) / maxval
    cells = np.full(v.shape, UNKNOWN, dtype=np.uint8)
    cells[p > occ_t] = OCCUPIED
    cells[p < free_t] = FREE
    if mode == "scale" and alpha is not None:
        cells[alpha != np.iinfo(alpha.dtype).max] = UNKNOWN
    return cells


# A table entry for values above an image's maxval, which no cell code equals.
_ABOVE_MAXVAL = 255


def _codes(maxval: int, params: dict, size: int) -> np.ndarray:
    """The cell code of every grey value 0..size-1 (``classify``'s, _ABOVE_MAXVAL past
    maxval), a table that classifies an image by lookup at a byte per cell."""
    table = np.full(size, _ABOVE_MAXVAL, dtype=np.uint8)
    table[: maxval + 1] = classify(np.arange(maxval + 1), maxval, None, params, "")
    return table


_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read_cells(path: str, params: dict, max_cells: int = MAX_CELLS) -> np.ndarray:
    """The cell codes (a (rows, cols) uint8 array) of a PGM (P5/P2) or PNG image under
    the thresholds ``params``; colour is averaged over its channels. OSError if missing,
    ValueError if not an image, not a regular file or of more than ``max_cells`` cells
    (refused from its header, before the image is decoded)."""
    with check.regular_file(path, "a map image") as f:
        head = f.read(len(_PNG_SIGNATURE))
        if head[:2] in (b"P5", b"P2"):
            return _read_pgm(f, head, path, params, max_cells)
        if head == _PNG_SIGNATURE:
            return _read_png(f, path, params, max_cells)
    raise ValueError(f"{path}: not an image (expected a PGM or PNG file)")


_PGM_TOKEN = re.compile(rb"(?:\s|#[^\n\r]*)*(\S+)")
_PGM_SPACE = (b" ", b"\t", b"\n", b"\r")


def _pgm_header(f, raw: bytes, path: str):
    """(magic, width, height, maxval, offset of what follows maxval) of the PGM whose
    first bytes are ``raw``, reading on from ``f`` as far as the header needs."""
    eof = False
    while True:
        pos, fields = 0, []
        for _ in range(4):
            m = _PGM_TOKEN.match(raw, pos)
            # until the whole file is in, a token reaching the end of it may go on
            if m is None or (m.end() == len(raw) and not eof):
                break
            fields.append(m.group(1))
            pos = m.end()
        if len(fields) == 4 or eof:
            break
        more = f.read(max(len(raw), 4096))
        eof = not more
        raw += more
    if len(fields) < 4 or any(b"#" in x for x in fields):
        raise ValueError(f"{path}: not an image (truncated PGM header)")
    try:
        width, height, maxval = (int(x) for x in fields[1:])
    except ValueError:
        raise ValueError(f"{path}: not an image (bad PGM header)") from None
    if width < 1 or height < 1 or not 1 <= maxval <= 65535:
        raise ValueError(f"{path}: not an image (PGM of {width} x {height}, maxval {maxval})")
    if fields[0] == b"P5" and raw[pos : pos + 1] not in _PGM_SPACE:
        raise ValueError(f"{path}: not an image (PGM header not followed by whitespace)")
    return fields[0], width, height, maxval, pos


def _read_pgm(f, raw: bytes, path: str, params: dict, max_cells: int) -> np.ndarray:
    magic, width, height, maxval, pos = _pgm_header(f, raw, path)
    check_size(height, width, max_cells, path)
    wide = maxval > 255
    codes = _codes(maxval, params, 65536 if wide else 256)
    cells = np.empty((height, width), dtype=np.uint8)
    flat = cells.reshape(-1)  # a view: the cells are filled through it
    if magic == b"P5":
        dtype = np.dtype(">u2" if wide else np.uint8)
        need = height * width * dtype.itemsize
        have = os.fstat(f.fileno()).st_size - (pos + 1)
        if have < need:
            raise ValueError(f"{path}: not an image (PGM data truncated: {have} of {need} bytes)")
        f.seek(pos + 1)
        band = max(1, _BAND_CELLS // width) * width
        values = np.empty(min(band, flat.size), dtype=dtype)
        for a in range(0, flat.size, band):
            part = values[: min(band, flat.size - a)]
            if f.readinto(part.view(np.uint8)) != part.nbytes:
                raise ValueError(f"{path}: not an image (PGM data truncated)")
            np.take(codes, part, out=flat[a : a + len(part)], mode="clip")
            if flat[a : a + len(part)].max() == _ABOVE_MAXVAL:
                raise ValueError(f"{path}: not an image (PGM value above maxval {maxval})")
    else:
        f.seek(pos)
        _read_plain_pgm(f, flat, codes, maxval, path)
    return cells


_PGM_COMMENT = re.compile(rb"#[^\n\r]*")
_PLAIN_CHUNK = 1 << 20


def _read_plain_pgm(f, out: np.ndarray, codes: np.ndarray, maxval: int, path: str) -> None:
    """The values of a plain (P2) PGM, read from ``f`` a piece at a time into ``out`` as
    cell codes. Pieces end at a line break, where no comment goes on, or else at a blank
    outside comments."""
    n, filled, carry = len(out), 0, b""
    while filled < n:
        chunk = f.read(_PLAIN_CHUNK)
        text = carry + chunk
        if chunk:
            cut = max(text.rfind(b"\n"), text.rfind(b"\r"))
            if cut < 0 and b"#" not in text:
                cut = max(text.rfind(b" "), text.rfind(b"\t"))
            if cut < 0:
                carry = text
                continue
            text, carry = text[: cut + 1], text[cut + 1 :]
        tokens = _PGM_COMMENT.sub(b" ", text).split()[: n - filled]
        if tokens:
            try:
                values = np.array([int(t) for t in tokens], dtype=np.int64)
            except ValueError:
                raise ValueError(f"{path}: not an image (PGM values must be integers)") from None
            except OverflowError:
                raise ValueError(f"{path}: not an image (PGM value outside 0..{maxval})") from None
            if values.max() > maxval:
                raise ValueError(f"{path}: not an image (PGM value above maxval {maxval})")
            if values.min() < 0:
                raise ValueError(
                    f"{path}: not an image (PGM values must not be negative, got {values.min()})"
                )
            np.take(codes, values, out=out[filled : filled + len(values)], mode="clip")
            filled += len(values)
        if not chunk:
            break
    if filled < n:
        raise ValueError(f"{path}: not an image (PGM data truncated: {filled} of {n} values)")


def _read_png(f, path: str, params: dict, max_cells: int) -> np.ndarray:
    try:
        from PIL import Image
    except ImportError:
        raise ImportError(
            f"{path}: reading PNG maps needs Pillow: pip install 'brimquell[maps]'"
        ) from None
    ihdr = f.read(16)  # the first chunk's length and type, then width and height
    if len(ihdr) < 16 or ihdr[4:8] != b"IHDR":
        raise ValueError(f"{path}: not an image (a PNG that does not start with its header)")
    width, height = struct.unpack(">II", ihdr[8:16])
    check_size(height, width, max_cells, path)
    f.seek(0)
    try:
        with Image.open(f) as im:
            im.load()
            return _png_cells(im, params)
    except Image.DecompressionBombError:
        raise ValueError(
            f"{path}: an image of {height} x {width} pixels is more than Pillow decodes "
            f"(PIL.Image.MAX_IMAGE_PIXELS is {Image.MAX_IMAGE_PIXELS}: raise it as well)"
        ) from None
    except OSError as e:
        raise ValueError(f"{path}: not an image ({e})") from None


def _png_cells(im, params: dict) -> np.ndarray:
    """The cell codes of a decoded image, a band of rows at a time: 16-bit grey by its
    value, anything else by the mean of its RGB channels (exactly as (r + g + b) / 3
    rounds), transparent pixels unknown in scale mode."""
    width, height = im.size
    cells = np.empty((height, width), dtype=np.uint8)
    rows = max(1, _BAND_CELLS // max(width, 1))
    if im.mode in ("I;16", "I;16B", "I;16L", "I"):
        codes = _codes(65535, params, 65536)
        for r0 in range(0, height, rows):
            r1 = min(height, r0 + rows)
            values = np.asarray(im.crop((0, r0, width, r1)))
            if (
                values.dtype.itemsize > 2
                and values.size
                and (values.min() < 0 or values.max() > 65535)
            ):
                raise OSError("16-bit grey values out of range")
            np.take(codes, values, out=cells[r0:r1], mode="clip")
        return cells
    alpha = "A" in im.getbands()
    target = "RGBA" if alpha else "RGB"
    # grey means (r + g + b) / 3 for every sum of three channels
    sums = classify(np.arange(3 * 255 + 1) / 3, 255, None, params, "")
    grey = sums[np.arange(256) * 3] if im.mode == "L" else None
    for r0 in range(0, height, rows):
        r1 = min(height, r0 + rows)
        band = im.crop((0, r0, width, r1))
        out = cells[r0:r1]
        if grey is not None:  # as converted to RGB: r = g = b
            np.take(grey, np.asarray(band), out=out, mode="clip")
            continue
        colour = np.asarray(band if band.mode == target else band.convert(target))
        total = colour[..., 0].astype(np.uint16)
        total += colour[..., 1]
        total += colour[..., 2]
        np.take(sums, total, out=out, mode="clip")
        if alpha and params["mode"] == "scale":
            out[colour[..., 3] != 255] = UNKNOWN
    return cells


def _read_benchmark(path: str, max_cells: int) -> np.ndarray:
    text = check.text_file(path, "ascii", "a grid-benchmark map")
    lines = text.splitlines()
    header, i = {}, 0
    while i < len(lines) and lines[i].strip() != "map":
        parts = lines[i].split()
        if len(parts) == 2:
            header[parts[0]] = parts[1]
        elif parts:
            raise ValueError(f"{path}: not a grid-benchmark map (line {i + 1}: {lines[i]!r})")
        i += 1
    missing = [k for k in ("type", "height", "width") if k not in header]
    if i == len(lines):
        missing.append("map")
    if missing:
        raise ValueError(f"{path}: grid-benchmark map lacks {', '.join(missing)}")
    try:
        height, width = int(header["height"]), int(header["width"])
    except ValueError:
        raise ValueError(f"{path}: height and width must be integers") from None
    if height < 1 or width < 1:
        raise ValueError(f"{path}: height and width must be positive, got {height} x {width}")
    check_size(height, width, max_cells, path)
    body = [ln for ln in lines[i + 1 :]]
    while body and not body[-1]:
        body.pop()
    if len(body) != height or any(len(ln) != width for ln in body):
        raise ValueError(
            f"{path}: the map is not {height} rows of {width} characters (got {len(body)} rows)"
        )
    chars = np.frombuffer("".join(body).encode("ascii"), dtype=np.uint8).reshape(height, width)
    codes = np.full(256, OCCUPIED, dtype=np.uint8)
    codes[np.frombuffer(b".GS", dtype=np.uint8)] = FREE
    return codes[chars]


# --- the map YAML subset ---------------------------------------------------------------

_NUMBER = re.compile(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$")


def parse_yaml(text: str) -> dict:
    """The flat YAML of a map file: ``key: value`` lines, # comments, values that are
    numbers, true/false, strings (bare or quoted) or [flow lists] of those."""
    out = {}
    for n, line in enumerate(text.splitlines(), 1):
        body = _strip_comment(line).strip()
        if not body:
            continue
        key, sep, value = body.partition(":")
        key = key.strip()
        if not sep or not key or " " in key:
            raise ValueError(f"line {n}: expected 'key: value', got {line.strip()!r}")
        out[key] = _yaml_value(value.strip(), n)
    return out


def _strip_comment(line: str) -> str:
    quote = None
    for i, ch in enumerate(line):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch == "#" and (i == 0 or line[i - 1].isspace()):
            return line[:i]
    return line


def _yaml_value(v: str, n: int):
    if v.startswith("["):
        if not v.endswith("]"):
            raise ValueError(f"line {n}: unterminated list {v!r}")
        inner = v[1:-1].strip()
        return [_yaml_scalar(x.strip(), n) for x in inner.split(",")] if inner else []
    return _yaml_scalar(v, n)


def _yaml_scalar(v: str, n: int):
    if len(v) >= 2 and v[0] == v[-1] and v[0] in "'\"":
        return v[1:-1]
    if _NUMBER.match(v):
        f = float(v)
        return int(v) if re.fullmatch(r"[-+]?\d+", v) else f
    low = v.lower()
    if low in ("true", "yes", "on"):
        return True
    if low in ("false", "no", "off"):
        return False
    if v in ("", "~", "null"):
        return None
    if v[0] in "[{'\"":
        raise ValueError(f"line {n}: cannot read value {v!r}")
    return v
