"""A small reader and writer for the Well-Known Text forms a planar world uses.

Reads POINT, MULTIPOINT, POLYGON, MULTIPOLYGON and GEOMETRYCOLLECTION (Z and M
coordinates are dropped; EMPTY is allowed); anything else is refused.
"""

from __future__ import annotations

import re

import numpy as np

_TOKEN = re.compile(r"\s*(?:([A-Za-z]+)|([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)|([(),]))")


class WKTError(ValueError):
    """Text that is not the Well-Known Text this reader understands."""


def _tokens(text: str) -> list[str]:
    out, pos, text = [], 0, text.strip()
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise WKTError("unexpected text at character %d: %r" % (pos, text[pos : pos + 20]))
        out.append(m.group(m.lastindex))
        pos = m.end()
        while pos < len(text) and text[pos].isspace():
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
            try:
                nums.append(float(tok))
            except ValueError:
                raise WKTError(f"expected a number, found {tok!r}") from None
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
        kind = self.take().upper()
        if kind in ("Z", "M", "ZM"):
            raise WKTError(f"expected a geometry type, found {kind!r}")
        if self.peek() is not None and self.peek().upper() in ("Z", "M", "ZM"):
            self.take()
        if self.empty():
            return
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
            self.geometry(polygons, points)
            while self.peek() == ",":
                self.take()
                self.geometry(polygons, points)
            self.take(")")
        else:
            raise WKTError(
                f"unsupported geometry type {kind} (obstacles are polygons; points mark the bounds)"
            )


def parse(text: str) -> tuple[list, list]:
    """(polygons, points): each polygon a list of rings, each ring a list of [x, y]."""
    p = _Parser(text)
    polygons, points = [], []
    if p.peek() is None:
        raise WKTError("no geometry")
    while p.peek() is not None:
        p.geometry(polygons, points)
        if p.peek() == ",":
            p.take()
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
