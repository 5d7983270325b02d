"""The package's argument checks and shared limits: counts, seeds, points and paths.

Every public entry point checks its arguments here, so a count, a seed or a point is
refused with the same exception and text wherever it is given.
"""

from __future__ import annotations

import math
import numbers
import os
import secrets
import stat

import numpy as np

from . import _native

#: The largest count the core takes (its counts are signed 32-bit integers).
INT32_MAX = 2**31 - 1

#: The largest magnitude a world's bounds may have. Between two points of such bounds
#: the squared distance is at most 8e240, so it and sums of up to 1e67 of them (any
#: path's cost) stay finite.
MAX_COORDINATE = 1e120

#: The most cells a map may have unless its reader is given a larger ``max_cells``: an
#: image, a grid-benchmark map or a saved world's raster is refused, from the size its
#: header declares, before anything is allocated for it. A map's world keeps its cells at
#: a byte each (100 MB here) and reading takes a few bytes more per cell at its peak.
MAX_CELLS = 100_000_000

#: The ways ``plan`` can weigh a path.
WEIGHTS = ("length", "cost")


def count(name: str, value, minimum: int) -> int:
    """An integer between ``minimum`` and INT32_MAX (TypeError if not an integer)."""
    if type(value) is not int:  # plain ints need no conversion
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
            raise TypeError(f"{name} must be an integer, got {value!r}")
        value = int(value)
    if value < minimum or value > INT32_MAX:
        raise ValueError("%s must be between %d and %d, got %d" % (name, minimum, INT32_MAX, value))
    return value


def base_seed(seed) -> int:
    """A batch run's base seed: a non-negative integer, or a fresh one for None."""
    if seed is None:
        return secrets.randbits(63)
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be a non-negative integer or None, got {seed!r}")
    if seed < 0:
        raise ValueError("seed must not be negative, got %d" % seed)
    return int(seed)


def seed_sequence(seed) -> np.random.SeedSequence:
    """A roadmap's seed as a SeedSequence: a non-negative integer, a SeedSequence, or
    None for fresh entropy from the OS."""
    if seed is None:
        return np.random.SeedSequence()
    if isinstance(seed, np.random.SeedSequence):
        return seed
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, numbers.Integral):
        raise TypeError(f"seed must be an integer, a numpy SeedSequence or None, got {seed!r}")
    if seed < 0:
        raise ValueError("seed must not be negative, got %d" % seed)
    return np.random.SeedSequence(int(seed))


def point(name: str, value) -> np.ndarray:
    """One point (x, y) as a float64 array of shape (2,)."""
    try:
        p = np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be two numbers (x, y), got {value!r}") from None
    except OverflowError:  # an integer beyond any float
        raise ValueError(f"{name} has a coordinate too large for a float") from None
    if p.shape != (2,):
        raise ValueError(f"{name} must be two numbers (x, y), got shape {p.shape}")
    return p


def pair(name: str, value) -> tuple[float, float]:
    """One point (x, y) as a tuple of two floats."""
    p = point(name, value)
    return (float(p[0]), float(p[1]))


def finite_point(name: str, value) -> np.ndarray:
    """One point (x, y) with finite coordinates."""
    p = point(name, value)
    x, y = p.tolist()
    if not (math.isfinite(x) and math.isfinite(y)):
        raise ValueError(f"{name} must be finite, got ({x!r}, {y!r})")
    return p


def points(name: str, value) -> np.ndarray:
    """One point (x, y) or an (n, 2) array of points, as contiguous float64."""
    try:
        a = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be numbers (x, y) or an (n, 2) array") from None
    except OverflowError:
        raise ValueError(f"{name} has a coordinate too large for a float") from None
    if not ((a.ndim == 1 and a.shape[0] == 2) or (a.ndim == 2 and a.shape[1] == 2)):
        raise ValueError(f"{name} must be a point (x, y) or an (n, 2) array, got shape {a.shape}")
    return np.ascontiguousarray(a)


def weight(value) -> str:
    """A path weight: 'length' or 'cost'."""
    if value not in WEIGHTS:
        raise ValueError(f"weight must be 'length' or 'cost', got {value!r}")
    return value


def path_states(value) -> np.ndarray:
    """A path's states: an (n, 2) array (positions) or (n, 3) array (poses) of finite
    numbers with n >= 1, read-only."""
    s = np.array(value, dtype=np.float64)
    if s.ndim != 2 or s.shape[1] not in (2, 3) or len(s) < 1:
        raise ValueError(
            f"states must be an (n, 2) or (n, 3) array with n >= 1, got shape {s.shape}"
        )
    if not np.all(np.isfinite(s)):
        raise ValueError("states must be finite")
    s.setflags(write=False)
    return s


def time_limit(value) -> float | None:
    """A time limit in seconds: None (no limit) or a positive finite number, as a
    float (ValueError otherwise; a bool is no number of seconds)."""
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)):
        raise ValueError(f"time_limit must be a positive finite number of seconds, got {value!r}")
    return positive_number("time_limit", value, "a positive finite number of seconds")


def positive_number(name: str, value, what: str = "a positive number") -> float:
    """A finite number above zero, as a float (ValueError "<name> must be <what>")."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be {what}, got {value!r}") from None
    except OverflowError:  # an integer (or fraction) beyond any float
        raise ValueError(f"{name} must be {what}, got {_too_large(value)}") from None
    if not (np.isfinite(number) and number > 0):
        raise ValueError(f"{name} must be {what}, got {number!r}")
    return number


def clearance(value) -> float:
    """A clearance to keep: None (none) or a finite number >= 0, as a float (0.0 for
    none; ValueError otherwise)."""
    if value is None:
        return 0.0
    what = "a finite number >= 0"
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"clearance must be {what}, got {value!r}") from None
    except OverflowError:
        raise ValueError(f"clearance must be {what}, got {_too_large(value)}") from None
    if not (np.isfinite(number) and number >= 0):
        raise ValueError(f"clearance must be {what}, got {number!r}")
    return number + 0.0  # -0.0 as 0.0


def _too_large(value) -> str:
    """A number too large for a float, described (its digits may be too many to print)."""
    if isinstance(value, numbers.Integral):
        sign = "a negative" if value < 0 else "an"
        return f"{sign} integer of {abs(int(value)).bit_length()} bits, too large for a float"
    return f"a {type(value).__name__} too large for a float"


def roadmap(value):
    """A _brimquell.Roadmap (TypeError otherwise)."""
    import _brimquell

    if not isinstance(value, _brimquell.Roadmap):
        raise TypeError(f"roadmap must be a _brimquell.Roadmap, got {type(value).__name__}")
    return value


def max_cells(value) -> int:
    """A limit on a map's cells: a positive integer (TypeError if not an integer)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"max_cells must be an integer, got {value!r}")
    if value < 1:
        raise ValueError(f"max_cells must be positive, got {value}")
    return int(value)


def regular_file(path: str, what: str):
    """``path`` opened for reading in binary, or ValueError naming it when it is not a
    regular file: a device such as /dev/zero never ends, a FIFO blocks until a writer
    comes, a directory has no bytes. Opened without blocking, so that a FIFO is found
    out rather than waited on (OSError for a file that cannot be opened)."""
    nonblock = getattr(os, "O_NONBLOCK", 0)
    refusal = ValueError(
        f"{path}: not a regular file ({what} must be a file, not a directory, device or pipe)"
    )
    try:
        f = open(path, "rb", opener=lambda name, flags: os.open(name, flags | nonblock))
    except IsADirectoryError:
        raise refusal from None
    try:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise refusal
        if nonblock:
            os.set_blocking(f.fileno(), True)
    except BaseException:
        f.close()
        raise
    return f


def text_file(path: str, encoding: str, what: str) -> str:
    """The text of the regular file at ``path`` (see ``regular_file``), or ValueError
    naming it as not ``what`` when it does not decode (OSError for a file that cannot be
    read)."""
    with regular_file(path, what) as f:
        raw = f.read()
    try:
        return raw.decode(encoding)
    except UnicodeDecodeError:
        kind = "ASCII" if encoding == "ascii" else "UTF-8"
        raise ValueError(f"{path}: not {what} (not {kind} text)") from None


def radius(value) -> float:
    """A disc robot's radius: a finite number above zero."""
    return positive_number("radius", value, "a positive finite number")


def footprint(value) -> np.ndarray:
    """A footprint's vertices: a simple ring of at least 3 distinct finite (x, y)
    vertices, returned counter-clockwise as a C-contiguous (n, 2) float64 array."""
    pts = ring_points("footprint", value)
    return np.ascontiguousarray(pts, dtype=np.float64)


def ring_points(name: str, ring) -> np.ndarray:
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
    if verdict == RING_NOT_SIMPLE and _simple_magnified(pts):
        raise ValueError(
            f"{name}: is simple, but too fine for the core's geometric tolerance: its "
            "edges come closer to one another than the core's predicates (at an absolute "
            "2^-52 on cross products) can tell from touching, as when many vertices lie "
            "close together along a gentle curve; use fewer vertices or scale the world up"
        )
    if verdict == RING_NOT_SIMPLE:
        raise ValueError(f"{name}: is not a simple ring (its edges cross, touch or fold back)")
    if verdict == RING_TOO_SMALL:
        raise ValueError(
            f"{name}: is too small for the core's geometric tolerance (2^-52 on squared "
            "lengths: an edge under about 1.5e-8 units counts as a point); scale the "
            "world up"
        )
    if verdict == RING_TOO_LARGE:
        raise ValueError(
            f"{name}: is too large for the core (squared distances between its vertices overflow)"
        )
    if _turn_at_lowest(pts) < 0:
        pts = pts[::-1].copy()
    return np.asfortranarray(pts)


#: The verdicts of ``_native.check_ring`` that refuse a ring.
RING_NOT_SIMPLE = _native.RingCheck.NOT_SIMPLE
RING_TOO_SMALL = _native.RingCheck.TOO_SMALL
RING_TOO_LARGE = _native.RingCheck.TOO_LARGE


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
    return _native.check_ring(magnified) == _native.RingCheck.SIMPLE


def _turn_at_lowest(pts: np.ndarray) -> int:
    """The exact sign of the turn at the ring's lowest vertex (the rightmost among
    equally low ones), where the core decides a polygon's orientation: for a simple
    ring, its orientation (+1 counter-clockwise). Decided by the core's exact
    orientation, so neither the ring's offset nor its size can flip it (a ring the core
    holds keeps its coordinates' products far from overflow, and only coordinates
    below 1e-146 in magnitude, but not zero, could underflow them)."""
    order = np.lexsort((-pts[:, 0], pts[:, 1]))
    e = int(order[0])
    p, s = pts[e - 1], pts[(e + 1) % len(pts)]
    return _native.orientation(*p.tolist(), *pts[e].tolist(), *s.tolist())


def configurations(name: str, value, dim: int) -> np.ndarray:
    """One configuration of ``dim`` values or an (n, dim) array of them, as contiguous
    float64 (ValueError naming ``name`` for any other shape)."""
    what = "(x, y)" if dim == 2 else "(x, y, theta)"
    try:
        a = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be numbers {what} or an (n, {dim}) array") from None
    if not ((a.ndim == 1 and a.shape[0] == dim) or (a.ndim == 2 and a.shape[1] == dim)):
        raise ValueError(
            f"{name} must be one configuration {what} or an (n, {dim}) array for this "
            f"robot, got shape {a.shape}"
        )
    return np.ascontiguousarray(a)
