"""Occupancy-grid map files read into a raster: ROS map_server YAML (+ PGM/PNG),
grid-benchmark ``.map`` files and plain PGM/PNG images, and the map YAML subset."""

from __future__ import annotations

import os
import re
import struct
from typing import Any, Union

import numpy as np

from ... import _validate as check
from ..._validate import MAX_CELLS
from . import raster as _raster
from .raster import (
    FREE,
    OCCUPIED,
    UNKNOWN,
    Raster,
    check_origin,
    check_resolution,
    check_size,
    check_unknown,
)

PathLike = Union[str, "os.PathLike[str]"]

MODES = ("trinary", "scale", "raw")

# ROS map_server's defaults for the keys a map YAML may leave out (also used for plain
# images, which carry no thresholds of their own).
_DEFAULTS = {"negate": 0, "occupied_thresh": 0.65, "free_thresh": 0.196, "mode": "trinary"}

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
        band = max(1, _raster._BAND_CELLS // width) * width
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
    rows = max(1, _raster._BAND_CELLS // max(width, 1))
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
