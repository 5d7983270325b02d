"""An independent reference for plan(..., planner="exact"): the shortest admissible path
of a point over every obstacle vertex, decided with shapely, networkx and exact
rationals, sharing no code with the native visibility graph.

Obstacles are closed, and so is everything outside the bounds, as for the other
planners. A path is admissible when it is the limit of free paths:

- each segment lies in the closure of the free space (shapely: in the bounds, and its
  interior never meets the interior of the obstacles' union, where seams between
  obstacles lie, nor, along the bounds, that of the union with the outside);
- and at every point where the free space falls apart into several sectors near the
  point (obstacles meeting each other or the bounds, as cells touching diagonally or a
  wall touching the bounds), the path arrives and leaves in the same sector.

The sectors of a vertex are the angular gaps between the edges leaving it (from the
rings and the bounds, found exactly) whose middle direction is free (shapely, at a
distance below a quarter of that to anything not through the vertex); a direction
leaving the vertex lies in the sector whose closed gap holds it. A segment can touch a sector boundary only at vertices
(edges of the union cross it properly or run along it), so the sectors of the vertices
on it decide it; the graph's nodes are the start, the goal and every (vertex, sector),
and its edges the admissible segments, entering and leaving the nodes' sectors.
"""

from __future__ import annotations

import itertools
import math
from fractions import Fraction

import networkx as nx
import numpy as np
import shapely
from shapely.geometry import LineString, Point
from shapely.geometry import Polygon as ShapelyPolygon


def _exact_cross(a, b, c) -> int:
    """The sign of (b - a) x (c - a), on exact rationals."""
    ax, ay, bx, by, cx, cy = (Fraction(float(v)) for v in (*a, *b, *c))
    det = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)
    return (det > 0) - (det < 0)


class Reference:
    def __init__(self, rings, bounds):
        self.rings = [np.asarray(r, dtype=np.float64) for r in rings]
        x0, y0, x1, y1 = (float(v) for v in bounds)
        self.bounds = (x0, y0, x1, y1)
        box = shapely.box(x0, y0, x1, y1)
        occupied = shapely.unary_union([ShapelyPolygon(r) for r in self.rings])
        # The union's pieces (seams between obstacles lie inside them), by box.
        self.parts = list(getattr(occupied, "geoms", [occupied]))
        self.part_tree = shapely.STRtree(self.parts)
        ext = max(x1 - x0, y1 - y0)
        outside = shapely.box(x0 - ext, y0 - ext, x1 + ext, y1 + ext).difference(box)
        self.occupied_all = shapely.unary_union([occupied, outside])

        corners = [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
        points = [tuple(map(float, v)) for r in self.rings for v in r] + corners
        self.vertices = np.array(list(dict.fromkeys(points)), dtype=np.float64)
        segments = [(r[i], r[(i + 1) % len(r)]) for r in self.rings for i in range(len(r))]
        segments += [(corners[i], corners[(i + 1) % 4]) for i in range(4)]
        self.seg_a = np.array([s[0] for s in segments], dtype=np.float64)
        self.seg_b = np.array([s[1] for s in segments], dtype=np.float64)
        self.scale = max(1.0, float(np.abs(self.vertices).max()))
        self._sectors = {}

    # --- sectors ---------------------------------------------------------------------

    def _radius(self, v) -> float:
        d_vertices = np.hypot(*(self.vertices - v).T)
        d_vertices = d_vertices[d_vertices > 0]
        ab = self.seg_b - self.seg_a
        t = np.clip(
            np.einsum("ij,ij->i", v - self.seg_a, ab)
            / np.maximum(np.einsum("ij,ij->i", ab, ab), 1e-300),
            0.0,
            1.0,
        )
        d_edges = np.hypot(*(self.seg_a + t[:, None] * ab - v).T)
        d_edges = d_edges[d_edges > 1e-12 * self.scale]  # edges through v excluded
        near = min(d_vertices.min(initial=math.inf), d_edges.min(initial=math.inf))
        return 0.25 * min(near, self.scale)

    def _rays(self, v):
        """The directions (angles) of the edges leaving vertex v: to the far end of an
        edge ending at v, both ways along an edge passing through v (exactly)."""
        a, b = self.seg_a, self.seg_b
        ab = b - a
        t = np.einsum("ij,ij->i", v - a, ab) / np.maximum(np.einsum("ij,ij->i", ab, ab), 1e-300)
        d = np.hypot(*(a + np.clip(t, 0.0, 1.0)[:, None] * ab - v).T)
        rays = []
        for i in np.flatnonzero(d <= 1e-9 * self.scale):
            u, w = self.seg_a[i], self.seg_b[i]
            if _exact_cross(u, w, v) != 0:
                continue
            for end in (u, w):
                if tuple(end) != tuple(v):
                    rays.append(math.atan2(end[1] - v[1], end[0] - v[0]))
        return rays

    def sectors(self, v):
        """The sectors of the free space at vertex v, as angular intervals (lo, hi) with
        lo < hi <= lo + 2 pi: the gaps between the edges leaving v whose middle direction
        is free (shapely); every edge's ray belongs to an obstacle, so no two gaps join."""
        key = (float(v[0]), float(v[1]))
        if key not in self._sectors:
            rho = self._radius(np.array(key))
            rays = sorted(self._rays(np.array(key)))
            merged = []
            for r in rays:
                if not merged or r - merged[-1] > 1e-12:
                    merged.append(r)
            if merged and merged[0] + 2 * math.pi - merged[-1] <= 1e-12:
                merged.pop()
            parts = []
            if not merged:  # no edge through v: v is free or buried
                gaps = [(0.0, 2 * math.pi)]
            else:
                gaps = [
                    (merged[i], merged[i + 1] if i + 1 < len(merged) else merged[0] + 2 * math.pi)
                    for i in range(len(merged))
                ]
            for lo, hi in gaps:
                mid = 0.5 * (lo + hi)
                q = Point(key[0] + 0.5 * rho * math.cos(mid), key[1] + 0.5 * rho * math.sin(mid))
                if not self.occupied_all.intersects(q):
                    parts.append((lo, hi))
            self._sectors[key] = (parts, rho)
        return self._sectors[key]

    def sector_of(self, v, toward):
        """The index of v's sector whose closure holds the direction from v toward
        `toward`, or None when that direction enters the occupied set at once."""
        parts, _ = self.sectors(v)
        a = math.atan2(toward[1] - v[1], toward[0] - v[0])
        for i, (lo, hi) in enumerate(parts):
            for turn in (-2 * math.pi, 0.0, 2 * math.pi):
                if lo - 1e-12 <= a + turn <= hi + 1e-12:
                    return i
        return None

    # --- segments and paths ----------------------------------------------------------

    def _vertices_inside(self, p, q):
        """The vertices lying in the open segment (p, q), exactly."""
        p, q = np.asarray(p, dtype=np.float64), np.asarray(q, dtype=np.float64)
        d = q - p
        length2 = float(d @ d)
        rel = self.vertices - p
        cross = d[0] * rel[:, 1] - d[1] * rel[:, 0]
        t = rel @ d
        cand = np.flatnonzero(
            (np.abs(cross) <= 1e-9 * self.scale * math.sqrt(length2)) & (t > 0) & (t < length2)
        )
        out = []
        for i in cand:
            w = self.vertices[i]
            if tuple(w) in (tuple(p), tuple(q)) or _exact_cross(p, q, w) != 0:
                continue
            axis = 0 if abs(d[0]) >= abs(d[1]) else 1
            lo, hi = sorted((p[axis], q[axis]))
            if lo < w[axis] < hi:
                out.append(w)
        return out

    def segment_ok(self, p, q) -> bool:
        """Whether the open segment (p, q) is admissible."""
        if tuple(map(float, p)) == tuple(map(float, q)):
            return True
        x0, y0, x1, y1 = self.bounds
        if not all(x0 <= x <= x1 and y0 <= y <= y1 for x, y in (p, q)):
            return False
        line = LineString([p, q])
        for i in self.part_tree.query(line):
            if line.relate_pattern(self.parts[i], "T********"):  # interiors meet
                return False
        # Along the bounds: not where an obstacle lies against them (a seam with the
        # outside).
        if (p[0] == q[0] and p[0] in (x0, x1)) or (p[1] == q[1] and p[1] in (y0, y1)):
            if line.relate_pattern(self.occupied_all, "T********"):
                return False
        for w in self._vertices_inside(p, q):
            parts, _ = self.sectors(w)
            if len(parts) > 1:
                a, b = self.sector_of(w, p), self.sector_of(w, q)
                if a is None or a != b:
                    return False
        return True

    def path_ok(self, states) -> bool:
        """Whether the polyline through `states` is admissible (its segments, and at
        every vertex it bends at, one sector in and out)."""
        states = [tuple(map(float, s)) for s in states]
        if not all(self.segment_ok(a, b) for a, b in zip(states[:-1], states[1:])):
            return False
        vertex_set = set(map(tuple, self.vertices.tolist()))
        for a, v, b in zip(states[:-2], states[1:-1], states[2:]):
            if v in vertex_set and len(self.sectors(v)[0]) > 1:
                if self.sector_of(v, a) != self.sector_of(v, b):
                    return False
        return True

    def tangent(self, v, toward) -> bool:
        """Whether a shortest path may bend at vertex v on its way toward `toward`: v has
        a sector of more than a half-turn, and the line from `toward` through v lies in
        its closure on both sides of v (it does not cut into what the path wraps)."""
        parts, _ = self.sectors(v)
        big = [i for i, (lo, hi) in enumerate(parts) if hi - lo > math.pi + 1e-12]
        if not big:
            return False
        back = (2 * v[0] - toward[0], 2 * v[1] - toward[1])
        return self.sector_of(v, toward) == big[0] == self.sector_of(v, back)

    def shortest_lazy(self, start, goal):
        """shortest(), by A* over the vertices where a path may bend (a sector of more
        than a half-turn) with the edges of each settled node found when it is settled,
        tangent at both ends: for worlds too large for the all-pairs graph."""
        import heapq

        start, goal = tuple(map(float, start)), tuple(map(float, goal))
        if start == goal:
            return 0.0
        x0, y0, x1, y1 = self.bounds
        nodes = [
            tuple(v)
            for v in self.vertices.tolist()
            if x0 <= v[0] <= x1
            and y0 <= v[1] <= y1
            and any(hi - lo > math.pi + 1e-12 for lo, hi in self.sectors(v)[0])
        ]
        best = {start: 0.0}
        heap = [(math.dist(start, goal), 0.0, start)]
        done = set()
        while heap:
            _, g, u = heapq.heappop(heap)
            if u in done:
                continue
            done.add(u)
            if u == goal:
                return g
            for w in nodes + [goal]:
                if w in done or w == u:
                    continue
                if u != start and not self.tangent(u, w):
                    continue
                if w != goal and not self.tangent(w, u):
                    continue
                cand = g + math.dist(u, w)
                if cand < best.get(w, math.inf) and self.segment_ok(u, w):
                    best[w] = cand
                    heapq.heappush(heap, (cand + math.dist(w, goal), cand, w))
        return None

    def _link(self, g, p, q, ends):
        """Adds the edge p - q to g when the segment is admissible, between the
        sectors it leaves p and q by (the ends in `ends` have one node)."""
        if not self.segment_ok(p, q):
            return
        sp = 0 if p in ends else self.sector_of(p, q)
        sq = 0 if q in ends else self.sector_of(q, p)
        if sp is None or sq is None:
            return
        u = ("end", p) if p in ends else (p, sp)
        w = ("end", q) if q in ends else (q, sq)
        g.add_edge(u, w, weight=math.dist(p, q))

    def _places(self):
        if not hasattr(self, "_place_list"):
            self._place_list = self._find_places()
        return self._place_list

    def _find_places(self):
        x0, y0, x1, y1 = self.bounds
        return [
            tuple(v)
            for v in self.vertices.tolist()
            if x0 <= v[0] <= x1 and y0 <= v[1] <= y1 and len(self.sectors(v)[0]) > 0
        ]

    def shortest(self, start, goal):
        """The length of the shortest admissible path, or None when none exists. The
        graph over the vertices is built once, start and goal joined to it per query."""
        start, goal = tuple(map(float, start)), tuple(map(float, goal))
        if start == goal:
            return 0.0
        if not hasattr(self, "_graph"):
            self._graph = nx.Graph()
            for p, q in itertools.combinations(self._places(), 2):
                self._link(self._graph, p, q, ())
        g = self._graph.copy()
        ends = {start, goal}
        g.add_nodes_from([("end", start), ("end", goal)])
        for e in ends:
            for p in self._places() + [start, goal]:
                if p != e and not (p == start and e == goal):
                    self._link(g, e, p, ends)
        try:
            return nx.dijkstra_path_length(g, ("end", start), ("end", goal))
        except nx.NetworkXNoPath:
            return None


def reference_of(world) -> Reference:
    return Reference([p.points for p in world.obstacles], world.bounds)
