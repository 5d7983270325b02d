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
from typing import Union

import numpy as np

from .. import _validate as check

PathLike = Union[str, "os.PathLike[str]"]

# Cell codes of a raster.
FREE, OCCUPIED, UNKNOWN = 0, 1, 2

MODES = ("trinary", "scale", "raw")
UNKNOWN_AS = ("occupied", "free")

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

    __hash__ = None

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
    rows, cols = occ.shape
    padded = np.zeros((rows, cols + 2), dtype=np.int8)
    padded[:, 1:-1] = occ
    step = np.diff(padded, axis=1)  # +1 where a run starts, -1 one past its end
    r_start, c_start = np.nonzero(step == 1)
    _, c_stop = np.nonzero(step == -1)  # same order: row-major, runs alternate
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


def read(path: PathLike, *, unknown="occupied", resolution=None, origin=None) -> Raster:
    """Read a map file into a Raster (see ``World.from_map``)."""
    check_unknown(unknown)
    path = os.fspath(path)
    if resolution is not None:
        resolution = check_resolution(resolution, path)
    if origin is not None:
        origin = check_origin(origin, path)
    kind = _kind(path)
    if kind == "yaml":
        return _read_ros(path, unknown, resolution, origin)
    if kind == "map":
        cells = _read_benchmark(path)
        return Raster(
            cells, 1.0 if resolution is None else resolution, origin or (0.0, 0.0), unknown
        )
    if resolution is None:
        raise ValueError(f"{path}: an image needs a resolution (metres per cell)")
    values, maxval, alpha = read_image(path)
    cells = classify(values, maxval, alpha, dict(_DEFAULTS), path)
    return Raster(cells, resolution, origin or (0.0, 0.0), unknown)


def _kind(path: str) -> str:
    lower = path.lower()
    if lower.endswith((".yaml", ".yml")):
        return "yaml"
    if lower.endswith(".map"):
        return "map"
    if lower.endswith((".pgm", ".png", ".pnm")):
        return "image"
    with open(path, "rb") as f:
        head = f.read(16)
    if head[:2] in (b"P5", b"P2") or head.startswith(_PNG_SIGNATURE):
        return "image"
    if head.startswith(b"type"):
        return "map"
    if b":" in head or head.lstrip().startswith(b"#"):
        return "yaml"
    raise ValueError(f"{path}: not a map file (expected .yaml, .map, .pgm or .png)")


def _read_ros(path, unknown, resolution, origin) -> Raster:
    text = check.text_file(path, "utf-8-sig", "a map YAML file")
    try:
        doc = parse_yaml(text)
    except ValueError as e:
        raise ValueError(f"{path}: not a map YAML file: {e}") from None
    missing = [k for k in ("image", "resolution", "origin") if k not in doc]
    if missing:
        raise ValueError(f"{path}: map YAML lacks required key(s) {', '.join(missing)}")
    params = dict(_DEFAULTS)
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
        values, maxval, alpha = read_image(image_path)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: its image {image_path} does not exist") from None
    except ValueError as e:
        raise ValueError(f"{path}: its image: {e}") from None
    return Raster(classify(values, maxval, alpha, params, image_path), res, org, unknown)


def classify(values, maxval: int, alpha, params: dict, where: str) -> np.ndarray:
    """Cell codes from grey values in [0, maxval] (ROS map_server's rules).

    trinary: occupancy p = (maxval - v) / maxval (v / maxval with negate); occupied when
    p > occupied_thresh, free when p < free_thresh, unknown otherwise. scale: the same,
    and transparent pixels are unknown. raw: the value itself (after negate) is an
    occupancy in percent: 0..100 classified by the thresholds as above, other values
    unknown."""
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


_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read_image(path: str):
    """(grey values (rows, cols), maxval, alpha or None) of a PGM (P5/P2) or PNG file;
    colour is averaged over its channels. OSError if missing, ValueError if not an
    image."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:2] in (b"P5", b"P2"):
        values, maxval = _parse_pgm(raw, path)
        return values, maxval, None
    if raw.startswith(_PNG_SIGNATURE):
        return _read_png(path)
    raise ValueError(f"{path}: not an image (expected a PGM or PNG file)")


_PGM_TOKEN = re.compile(rb"(?:\s|#[^\n\r]*)*(\S+)")


def _parse_pgm(raw: bytes, path: str):
    pos, fields = 0, []
    for _ in range(4):
        m = _PGM_TOKEN.match(raw, pos)
        if m is None or b"#" in m.group(1):
            raise ValueError(f"{path}: not an image (truncated PGM header)")
        fields.append(m.group(1))
        pos = m.end()
    magic = fields[0]
    try:
        width, height, maxval = (int(x) for x in fields[1:])
    except ValueError:
        raise ValueError(f"{path}: not an image (bad PGM header)") from None
    if width < 1 or height < 1 or not 1 <= maxval <= 65535:
        raise ValueError(f"{path}: not an image (PGM of {width} x {height}, maxval {maxval})")
    n = width * height
    if magic == b"P5":
        if pos >= len(raw) or raw[pos : pos + 1] not in (b" ", b"\t", b"\n", b"\r"):
            raise ValueError(f"{path}: not an image (PGM header not followed by whitespace)")
        pos += 1
        dtype = np.dtype(np.uint8) if maxval < 256 else np.dtype(">u2")
        need = n * dtype.itemsize
        if len(raw) - pos < need:
            raise ValueError(
                f"{path}: not an image (PGM data truncated: {len(raw) - pos} of {need} bytes)"
            )
        values = np.frombuffer(raw, dtype=dtype, count=n, offset=pos)
    else:
        body = re.sub(rb"#[^\n\r]*", b" ", raw[pos:]).split()
        if len(body) < n:
            raise ValueError(
                f"{path}: not an image (PGM data truncated: {len(body)} of {n} values)"
            )
        try:
            values = np.array([int(t) for t in body[:n]], dtype=np.int64)
        except ValueError:
            raise ValueError(f"{path}: not an image (PGM values must be integers)") from None
    if values.max() > maxval:
        raise ValueError(f"{path}: not an image (PGM value above maxval {maxval})")
    return values.reshape(height, width).astype(np.int64 if maxval > 255 else np.uint8), maxval


def _read_png(path: str):
    try:
        from PIL import Image
    except ImportError:
        raise ImportError(
            f"{path}: reading PNG maps needs Pillow: pip install 'brimquell[maps]'"
        ) from None
    try:
        with Image.open(path) as im:
            im.load()
            bands = im.getbands()
            alpha = None
            if "A" in bands:
                alpha = np.asarray(im.getchannel("A"))
            if im.mode in ("I;16", "I;16B", "I;16L", "I"):
                values = np.asarray(im).astype(np.int64)
                return values, 65535, alpha
            colour = np.asarray(im.convert("RGBA" if alpha is not None else "RGB"))
    except OSError as e:
        raise ValueError(f"{path}: not an image ({e})") from None
    if alpha is not None:
        alpha = np.ascontiguousarray(colour[..., 3])
    channels = colour[..., :3].astype(np.float64)
    return channels.mean(axis=2), 255, alpha


def _read_benchmark(path: str) -> np.ndarray:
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
    body = [ln for ln in lines[i + 1 :]]
    while body and not body[-1]:
        body.pop()
    if len(body) != height or any(len(ln) != width for ln in body):
        raise ValueError(
            f"{path}: the map is not {height} rows of {width} characters (got {len(body)} rows)"
        )
    chars = np.frombuffer("".join(body).encode("ascii"), dtype=np.uint8).reshape(height, width)
    passable = np.isin(chars, np.frombuffer(b".GS", dtype=np.uint8))
    return np.where(passable, FREE, OCCUPIED).astype(np.uint8)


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
