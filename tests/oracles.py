"""Plain reference transcriptions that the fast paths are checked against: the planar
predicates, the k-d tree's insertion rule and search walk, the roadmap's graph
bookkeeping, the shortest-path search with the tie order of the standard binary heap,
and the replay of a roadmap build. They follow the specified operations step by step,
on Python floats (IEEE doubles, like the native code), and import nothing of the
module; test_oracles.py checks them against known answers.
"""

import math
import sys

from common import MAP_KEY_MSG

EPS = 2.0**-52
LARGEST = sys.float_info.max


# --------------------------------------------------------------------------
# Reference transcription: the same operations in the same order, on Python
# floats. A ring is a list of (x, y) float tuples, a segment a pair of points.
# --------------------------------------------------------------------------


def ref_orientation(ring):
    n = len(ring)
    e = 0
    x_best, y_best = ring[0]
    for i in range(n):
        x, y = ring[i]
        if y > y_best or (y == y_best and x_best > x):
            continue
        e, x_best, y_best = i, x, y
    p = n - 1 if e == 0 else e - 1
    s = 0 if e == n - 1 else e + 1
    xe, ye = ring[e]
    xp, yp = ring[p]
    xs, ys = ring[s]
    t = (xe - xp) * (ys - yp) - (xs - xp) * (ye - yp)
    if t < -EPS:
        return -1
    if t > -EPS:
        return 1
    return 0


def ref_inside(point, ring, orientation):
    px, py = point
    n = len(ring)
    w = 0
    for i in range(n):
        xi, yi = ring[i]
        xj, yj = ring[(i + 1) % n]
        left = (xj - xi) * (py - yi) - (px - xi) * (yj - yi)
        if yi <= py:
            if yj > py and left > 0:
                w += 1
        else:
            if yj <= py and left <= 0:
                w -= 1
    return w != 0 if orientation > 0 else w == 0


def ref_in_segment(p, seg):
    (cx, cy), (dx, dy) = seg
    px, py = p
    if abs(cx - dx) > EPS:
        return (cx <= px and px <= dx) or (cx >= px and px >= dx)
    return (cy <= py and py <= dy) or (cy >= py and py >= dy)


def ref_segments_intersect(s1, s2):
    (ax, ay), (bx, by) = s1
    (cx, cy), (dx, dy) = s2
    ux, uy = bx - ax, by - ay
    vx, vy = dx - cx, dy - cy
    wx, wy = ax - cx, ay - cy
    den = ux * vy - uy * vx
    perp_uw = ux * wy - uy * wx
    perp_vw = vx * wy - vy * wx
    if abs(den) < EPS:
        if abs(perp_uw) > EPS or abs(perp_vw) > EPS:
            return 0
        du = ux * ux + uy * uy
        dv = vx * vx + vy * vy
        if du < EPS:
            if dv < EPS and wx * wx + wy * wy >= EPS:
                return 0
            return 1 if ref_in_segment(s1[0], s2) else 0
        if dv < EPS:
            return 1 if ref_in_segment(s2[0], s1) else 0
        return 2 if ref_in_segment(s1[0], s2) or ref_in_segment(s1[1], s2) else 0
    s = perp_uw / den
    t = perp_vw / den
    return 1 if 0 <= s <= 1 and 0 <= t <= 1 else 0


def ref_segment_polygon(seg, ring, orientation):
    n = len(ring)
    for i in range(n):
        r = ref_segments_intersect(seg, (ring[i], ring[(i + 1) % n]))
        if r > 0:
            return r
    if ref_inside(seg[0], ring, orientation) and ref_inside(seg[1], ring, orientation):
        return 3
    return 0


def as_ring(rows):
    return [(float(x), float(y)) for x, y in rows]


def edges(ring):
    return [(ring[i], ring[(i + 1) % len(ring)]) for i in range(len(ring))]


# --------------------------------------------------------------------------------------
# Plain-Python model of the tree: same insertion rule, same recursive search walk.
# --------------------------------------------------------------------------------------


class Node:
    __slots__ = ("state", "left", "right")

    def __init__(self, state=None):
        self.state = state
        self.left = None
        self.right = None


def squared_distance(q, s):
    total = None
    for x, y in zip(q, s):
        t = x - y
        total = t * t if total is None else total + t * t
    return total


def dot_squared_distance(q, s):
    """The squared distance as the dot product of the difference vector with itself in
    the linear algebra library (Eigen, dynamic vectors of doubles, two doubles to a
    SIMD packet): the squares pairwise in two packet accumulators over blocks of four,
    then one more packet, the two lanes added, then the odd last square. Up to three
    coordinates this is the plain sequential sum; from four on the order differs."""
    t = [(x - y) * (x - y) for x, y in zip(q, s)]
    n = len(t)
    if n < 2:
        return t[0] if t else 0.0
    paired, quads = n // 2 * 2, n // 4 * 4
    acc0 = [t[0], t[1]]
    if paired > 2:
        acc1 = [t[2], t[3]]
        for i in range(4, quads, 4):
            acc0 = [acc0[0] + t[i], acc0[1] + t[i + 1]]
            acc1 = [acc1[0] + t[i + 2], acc1[1] + t[i + 3]]
        acc0 = [acc0[0] + acc1[0], acc0[1] + acc1[1]]
        if paired > quads:
            acc0 = [acc0[0] + t[quads], acc0[1] + t[quads + 1]]
    total = acc0[0] + acc0[1]
    for i in range(paired, n):
        total += t[i]
    return total


class ModelTree:
    """The plain tree: insertion by descent and the recursive search walk. `distance`
    is the squared distance the walk uses (the plain sequential sum by default, which
    equals the library's dot product up to three coordinates and on small integers)."""

    def __init__(self, distance=squared_distance):
        self.root = None
        self.dim = None
        self.count = 0
        self.distance = distance

    def append(self, s):
        s = tuple(float(x) for x in s)
        self.count += 1
        if self.root is None:
            self.root, self.dim = Node(s), len(s)
            return
        node, depth = self.root, 0
        while True:
            a = depth % self.dim
            side = "left" if node.state[a] > s[a] else "right"
            child = getattr(node, side)
            if child is None:
                setattr(node, side, Node(s))
                return
            node, depth = child, depth + 1

    def levels(self):
        out = []
        while True:
            level = [n.state for n in nodes_at(self.root, len(out))]
            if not level:
                return out
            out.append(level)

    def _walk(self, q, node, depth, bound, admit):
        # node first, then its near subtree, then (if the plane is inside the bound) far
        a = depth % len(q)
        d = self.distance(q, node.state)
        if d < bound():
            admit(d, node)
        if q[a] < node.state[a]:
            near, far = node.left, node.right
        else:
            near, far = node.right, node.left
        if near is not None:
            self._walk(q, near, depth + 1, bound, admit)
            t = q[a] - node.state[a]
            if t * t < bound() and far is not None:
                self._walk(q, far, depth + 1, bound, admit)
        elif far is not None:
            self._walk(q, far, depth + 1, bound, admit)

    def nearest(self, q):
        q = tuple(float(x) for x in q)
        best = [LARGEST, None]

        def admit(d, node):
            best[0], best[1] = d, node

        self._walk(q, self.root, 0, lambda: best[0], admit)
        return None if best[1] is None else best[1].state

    def k_nearest(self, q, k):
        q = tuple(float(x) for x in q)
        slots = min(k, self.count)
        if slots <= 0:
            return []
        dist = [LARGEST] * slots
        nodes = [None] * slots

        def admit(d, node):
            i = next(i for i, x in enumerate(dist) if x > d)
            dist.insert(i, d)
            nodes.insert(i, node)
            del dist[-1], nodes[-1]

        self._walk(q, self.root, 0, lambda: dist[-1], admit)
        return [n.state for n in nodes if n is not None]


def nodes_at(root, depth):
    out = []

    def walk(node, d):
        if node is None:
            return
        if d == depth:
            out.append(node)
            return
        walk(node.left, d + 1)
        walk(node.right, d + 1)

    walk(root, 0)
    return out


def balanced_shape(n):
    """Empty nodes in the shape a median build of n rows gives (median at n // 2)."""
    if n == 0:
        return None
    node = Node()
    node.left = balanced_shape(n // 2)
    node.right = balanced_shape(n - n // 2 - 1)
    return node


def sort_build(rows, depth=0):
    """Median build by a full sort on each level's axis (deterministic for distinct keys)."""
    if not rows:
        return None
    a = depth % len(rows[0])
    rows = sorted(rows, key=lambda r: r[a])
    mid = len(rows) // 2
    node = Node(rows[mid])
    node.left = sort_build(rows[:mid], depth + 1)
    node.right = sort_build(rows[mid + 1 :], depth + 1)
    return node


def check_split_invariant(node, depth=0):
    """Left subtree <= node <= right subtree on the node's axis; returns subtree states."""
    if node is None:
        return []
    a = depth % len(node.state)
    left = check_split_invariant(node.left, depth + 1)
    right = check_split_invariant(node.right, depth + 1)
    v = node.state[a]
    assert all(s[a] <= v for s in left), (node.state, depth)
    assert all(s[a] >= v for s in right), (node.state, depth)
    return left + [node.state] + right


# --------------------------------------------------------------------------------------
# A pure-Python mirror of the roadmap's graph bookkeeping.


class ModelRoadmap:
    def __init__(self, state_size):
        self.state_size = state_size
        self.n_states = 0
        self.adj = {}  # state tuple -> list of (neighbour tuple, cost)

    def add_node(self, state, neighbors, costs):
        s = tuple(float(x) for x in state)
        nbrs = [tuple(float(x) for x in row) for row in neighbors]
        costs = [float(c) for c in costs]
        # every reverse edge is built from the neighbour's unchanged lists,
        # so a repeated neighbour ends up with the edge of its last row
        pending = {}
        for nb, c in zip(nbrs, costs):
            pending[nb] = self.adj[nb] + [(s, c)]
        self.adj.update(pending)
        self.adj[s] = list(zip(nbrs, costs))
        self.n_states += 1

    def states(self):
        keys = sorted(self.adj)
        pad = [(0.0,) * self.state_size] * (self.n_states - len(keys))
        return keys + pad

    def nodes(self):
        return [
            (list(k), [list(v) for v, _ in self.adj[k]], [c for _, c in self.adj[k]])
            for k in sorted(self.adj)
        ]


# A replica of the search, heap included, to compare exact paths.


def _heap_below(a, b):
    # the frontier's comparison: a sits below b when its priority is greater
    return a[1] > b[1]


def _sift_up(h, hole, top, value):
    parent = (hole - 1) // 2
    while hole > top and _heap_below(h[parent], value):
        h[hole] = h[parent]
        hole = parent
        parent = (hole - 1) // 2
    h[hole] = value


def _adjust_heap(h, hole, length, value):
    top = hole
    child = hole
    while child < (length - 1) // 2:
        child = 2 * (child + 1)
        if _heap_below(h[child], h[child - 1]):
            child -= 1
        h[hole] = h[child]
        hole = child
    if length % 2 == 0 and child == (length - 2) // 2:
        child = 2 * (child + 1)
        h[hole] = h[child - 1]
        hole = child - 1
    _sift_up(h, hole, top, value)


def heap_push(h, entry):
    h.append(entry)
    _sift_up(h, len(h) - 1, 0, entry)


def heap_pop(h):
    if len(h) > 1:
        value = h[-1]
        h[-1] = h[0]
        _adjust_heap(h, 0, len(h) - 1, value)
    h.pop()


def replica_dijkstra(adj, state_rows, start, goal):
    best, pred, frontier = {}, {}, []
    for s in state_rows:
        best[s] = math.inf
    best[start] = 0.0
    heap_push(frontier, (start, 0.0))
    while frontier:
        u, p = frontier[0]
        heap_pop(frontier)
        if u == goal:
            path, cur = [], goal
            while cur != start:
                path.append(cur)
                cur = pred[cur]
            path.append(start)
            return path[::-1]
        if u not in adj:
            raise IndexError(MAP_KEY_MSG)
        for v, c in adj[u]:
            alt = p + c
            if alt < best.setdefault(v, 0.0):
                best[v] = alt
                pred[v] = u
                heap_push(frontier, (v, alt))
    return []


# --------------------------------------------------------------------------------------
# Replay of a roadmap build.
# --------------------------------------------------------------------------------------


def sqdist(a, b):
    d0 = b[0] - a[0]
    d1 = b[1] - a[1]
    return d0 * d0 + d1 * d1


def replay_build(lists, target, batch, k, edge_free):
    """Recover an insertion order that the builder could have followed.

    Growth nodes are peeled off from the last one added: such a node holds no
    reverse edges yet, its own neighbours are exactly the free ones among its k
    nearest earlier states (nearest first, cut off where the running count
    reaches the target), and it is the last entry of each of those neighbours'
    lists. What remains at the end must be `batch` seeds without any edge.
    Returns the number of edges each growth node added, in insertion order,
    and how many growth nodes skipped a blocked nearer state before accepting
    a farther one; fails when no order fits.
    """
    n = len(lists)
    assert n % batch == 0 and n >= 2 * batch
    cur = {s: list(nbrs) for s, (nbrs, _) in lists.items()}
    total_edges = sum(len(v) for v in cur.values()) // 2
    assert batch + total_edges >= target, "the build stopped below its target"
    free_cache = {}

    def free(a, b):
        key = (a, b)
        if key not in free_cache:
            free_cache[key] = edge_free(a, b)
        return free_cache[key]

    dead = set()

    def candidates(remaining, edges):
        found = []
        for x in remaining:
            own = cur[x]
            if any(not cur[y] or cur[y][-1] != x for y in own):
                continue
            others = sorted((sqdist(x, s), s) for s in remaining if s != x)
            nearest = [s for _, s in others[:k]]
            accepted = [s for s in nearest if free(x, s)]
            count = batch + edges - len(own)
            m = min(len(accepted), target - count) if count < target else min(1, len(accepted))
            if own == accepted[:m]:
                skipped = bool(own) and nearest.index(own[-1]) >= len(own)
                found.append((x, set(nearest), skipped))
        # Taking away a state that another candidate saw among its nearest
        # would spoil that candidate, so such states are tried last.
        seen_by = {x: sum(x in near for y, near, _ in found if y != x) for x, _, _ in found}
        return sorted(((x, skipped) for x, _, skipped in found), key=lambda c: seen_by[c[0]])

    def search(remaining, edges):
        if len(remaining) == batch:
            return [] if edges == 0 else None
        if len(remaining) == n - batch and batch + edges >= target:
            return None  # the last pass would never have started
        if remaining in dead:
            return None
        for x, skipped in candidates(remaining, edges):
            own = list(cur[x])
            for y in own:
                cur[y].pop()
            rest = search(remaining - {x}, edges - len(own))
            for y in own:
                cur[y].append(x)
            if rest is not None:
                return rest + [(len(own), skipped)]
        dead.add(remaining)
        return None

    order = search(frozenset(lists), total_edges)
    assert order is not None, "no insertion order reproduces this roadmap"
    return [c for c, _ in order], sum(skipped for _, skipped in order)


def planned_edge_counts(target, batch, k):
    """Edges each growth node adds when every edge is free."""
    present = count = batch
    out = []
    while count < target:
        for _ in range(batch):
            avail = min(k, present)
            m = min(avail, target - count) if count < target else min(1, avail)
            out.append(m)
            count += m
            present += 1
    return out
