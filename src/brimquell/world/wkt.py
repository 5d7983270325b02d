"""A small reader and writer for the Well-Known Text forms a planar world uses.

Reads POINT, MULTIPOINT, POLYGON, MULTIPOLYGON and GEOMETRYCOLLECTION (Z and M
coordinates are dropped; EMPTY is allowed); anything else is refused.
"""

from __future__ import annotations

import re

import numpy as np

from ..errors import WKTError

# ASCII only: words, numbers (ended by a space, a parenthesis, a comma or the end) and
# punctuation.
_NUMBER = r"[-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?"
_TOKEN = re.compile(
    r"[ \t\r\n]*(?:([A-Za-z]+)|(" + _NUMBER + r")(?=[ \t\r\n(),]|$)|([(),]))", re.ASCII
)
_IS_NUMBER = re.compile(_NUMBER, re.ASCII)
_IS_WORD = re.compile(r"[A-Za-z]+", re.ASCII)
#: Deepest nesting of GEOMETRYCOLLECTIONs read.
MAX_DEPTH = 100


def _tokens(text: str) -> list[str]:
    out: list[str] = []
    pos, text = 0, text.strip(" \t\r\n")
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise WKTError("unexpected text at character %d: %r" % (pos, text[pos : pos + 20]))
        out.append(m.group(m.lastindex or 0))
        pos = m.end()
        while pos < len(text) and text[pos] in " \t\r\n":
            pos += 1
    return out


class _Parser:
    def __init__(self, text: str):
        self.toks = _tokens(text)
        self.i = 0

    def peek(self):
        return self.toks[self.i] if self.i < len(self.toks) else None

    def take(self, expected=None):
        tok = self.peek()
        if tok is None:
            raise WKTError("unexpected end of text")
        if expected is not None and tok != expected:
            raise WKTError(f"expected {expected!r}, found {tok!r}")
        self.i += 1
        return tok

    def coord(self):
        nums = []
        while self.peek() not in (None, ",", "(", ")"):
            tok = self.take()
            if not _IS_NUMBER.fullmatch(tok):
                raise WKTError(f"expected a number, found {tok!r}")
            nums.append(float(tok))
        if len(nums) < 2:
            raise WKTError("a coordinate needs at least x and y")
        return nums[:2]

    def coords(self):  # ( x y, x y, ... )
        self.take("(")
        pts = [self.coord()]
        while self.peek() == ",":
            self.take()
            pts.append(self.coord())
        self.take(")")
        return pts

    def listof(self, item):
        self.take("(")
        items = [item()]
        while self.peek() == ",":
            self.take()
            items.append(item())
        self.take(")")
        return items

    def empty(self):
        if self.peek() is not None and self.peek().upper() == "EMPTY":
            self.take()
            return True
        return False

    def geometry(self, polygons, points):
        # GEOMETRYCOLLECTIONs are followed with a count of the open ones instead of
        # recursion, so that deep nesting is refused with a message, not a crash.
        open_collections = 0
        while True:
            if self.simple_geometry(polygons, points):
                open_collections += 1
                if open_collections > MAX_DEPTH:
                    raise WKTError("GEOMETRYCOLLECTIONs nested more than %d deep" % MAX_DEPTH)
                continue
            while open_collections and self.peek() != ",":
                self.take(")")
                open_collections -= 1
            if not open_collections:
                return
            self.take(",")

    def simple_geometry(self, polygons, points) -> bool:
        """Reads one geometry other than a non-empty collection; for a
        GEOMETRYCOLLECTION reads its type and "(" and returns True."""
        tok = self.take()
        if not _IS_WORD.fullmatch(tok):
            raise WKTError(f"expected a geometry type, found {tok!r}")
        kind = tok.upper()
        if kind in ("Z", "M", "ZM", "EMPTY"):
            raise WKTError(f"expected a geometry type, found {tok!r}")
        if self.peek() is not None and self.peek().upper() in ("Z", "M", "ZM"):
            self.take()
        if self.empty():
            return False
        if kind == "POINT":
            points.extend(self.coords())
        elif kind == "MULTIPOINT":
            self.take("(")
            while True:
                if self.peek() == "(":
                    points.extend(self.coords())
                else:
                    points.append(self.coord())
                if self.peek() != ",":
                    break
                self.take()
            self.take(")")
        elif kind == "POLYGON":
            polygons.append(self.listof(self.coords))
        elif kind == "MULTIPOLYGON":
            polygons.extend(self.listof(lambda: self.listof(self.coords)))
        elif kind == "GEOMETRYCOLLECTION":
            self.take("(")
            return True
        else:
            raise WKTError(
                f"unsupported geometry type {kind} (obstacles are polygons; points mark the bounds)"
            )
        return False


def parse(text: str) -> tuple[list, list]:
    """(polygons, points): each polygon a list of rings, each ring a list of [x, y]."""
    p = _Parser(text)
    polygons: list = []
    points: list = []
    if p.peek() is None:
        raise WKTError("no geometry")
    p.geometry(polygons, points)
    while p.peek() == ",":
        p.take()
        p.geometry(polygons, points)
    if p.peek() is not None:
        raise WKTError(f"expected ',' or the end of the text, found {p.peek()!r}")
    return polygons, points


def _ring(points: np.ndarray) -> str:
    closed = np.vstack([points, points[:1]])
    return "(" + ", ".join(f"{float(x)!r} {float(y)!r}" for x, y in closed) + ")"


def dump(obstacles, bounds) -> str:
    """A GEOMETRYCOLLECTION: two POINTs at the bounds' corners, then one POLYGON per
    obstacle. Coordinates are written with repr, so they read back bit for bit."""
    x0, y0, x1, y1 = bounds
    parts = [f"POINT ({x0!r} {y0!r})", f"POINT ({x1!r} {y1!r})"]
    parts += [f"POLYGON ({_ring(np.asarray(o))})" for o in obstacles]
    return "GEOMETRYCOLLECTION (" + ", ".join(parts) + ")\n"
