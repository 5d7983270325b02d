"""The squared-cost route search (plan's weight="cost") against a plain reference.

The native search takes a quick pass first and falls back to the heap search when the
order among equal costs could matter; either way the route must be the one of the
search as specified: nodes taken by least cost, among equal costs the one pushed
first, each vertex's rows relaxed in their stored order and its goal link after them,
the start's links in the order given and the direct link after them, a cost replaced
only by a strictly smaller one. The reference below is that search written out with
heapq on (cost, push number), independent of the native code.
"""

import heapq
import importlib

import numpy as np
import pytest

import _brimquell
import brimquell as bq
from brimquell import _native

plan_module = importlib.import_module("brimquell.planning.plan")

START, GOAL = -1, -2
NO_EXCLUDED = np.zeros((0, 2), dtype=np.int64)


def reference_route(roadmap, start, goal, start_links, goal_links, direct):
    states = _native.vertex_states(roadmap)
    a, b, costs = _native.roadmap_edges(roadmap, False)
    rows = [[] for _ in range(len(states))]
    for u, v, c in zip(a.tolist(), b.tolist(), costs.tolist()):
        rows[u].append((v, c))
    goal_linked = set(goal_links)

    def link(p, q):
        d = np.asarray(q, dtype=float) - np.asarray(p, dtype=float)
        return float(d[0] * d[0] + d[1] * d[1])

    best, parent, heap, order = {START: 0.0}, {START: None}, [(0.0, 0, START)], 1

    def relax(u, v, g):
        nonlocal order
        if g < best.get(v, np.inf):
            best[v], parent[v] = g, u
            heapq.heappush(heap, (g, order, v))
            order += 1

    while heap:
        g, _, u = heapq.heappop(heap)
        if g > best[u]:
            continue
        if u == GOAL:
            route = [GOAL]
            while parent[route[-1]] is not None:
                route.append(parent[route[-1]])
            return route[::-1]
        if u == START:
            for v in start_links:
                relax(START, v, g + link(start, states[v]))
            if direct:
                relax(START, GOAL, g + link(start, goal))
            continue
        for v, c in rows[u]:
            relax(u, v, g + c)
        if u in goal_linked:
            relax(u, GOAL, g + link(states[u], goal))
    return []


def native_route(roadmap, start, goal, start_links, goal_links, direct):
    route, _ = _native.shortest_route(
        roadmap, start, goal, start_links, goal_links, direct, True, NO_EXCLUDED
    )
    return route.tolist()


def lattice(n, diagonal):
    """An n x n unit lattice joined to its 4 (or 8) neighbours: every cost is 1 or 2,
    so equal costs are everywhere."""
    r = _brimquell.Roadmap(2)
    steps = [(-1, 0), (0, -1), (-1, -1), (1, -1)] if diagonal else [(-1, 0), (0, -1)]
    for y in range(n):
        for x in range(n):
            near = [(x + dx, y + dy) for dx, dy in steps if 0 <= x + dx < n and 0 <= y + dy < n]
            rows = np.array(near, dtype=float).reshape(-1, 2)
            r.add_node([float(x), float(y)], rows, np.sum((rows - [x, y]) ** 2, axis=1))
    return r


def queries(roadmap, rng, count):
    states = _native.vertex_states(roadmap)
    out = []
    for _ in range(count):
        i, j = rng.integers(0, len(states), 2)
        kind = rng.integers(0, 3)
        if kind == 0:  # at two stored states, joined to them at cost 0
            s, g = states[i], states[j]
        else:  # near them
            s = states[i] + rng.uniform(-0.3, 0.3, 2)
            g = states[j] + rng.uniform(-0.3, 0.3, 2)
        near_s = np.argsort(np.sum((states - s) ** 2, axis=1), kind="stable")[:5]
        near_g = np.argsort(np.sum((states - g) ** 2, axis=1), kind="stable")[:5]
        links_s = rng.permutation(near_s).tolist()
        links_g = rng.permutation(near_g).tolist()
        out.append((s, g, links_s, links_g, bool(kind == 2)))
    return out


@pytest.mark.parametrize(
    "name",
    ["built, distinct costs", "lattice, 4 neighbours", "lattice, 8 neighbours", "duplicated"],
)
def test_squared_cost_routes_match_the_specified_search(name):
    rng = np.random.default_rng(len(name))
    if name == "built, distinct costs":
        roadmap = bq.build_roadmap(bq.random_world(8, 1.5, seed=2), 600, 8, seed=5)
    elif name.startswith("lattice"):
        roadmap = lattice(12, name.endswith("8 neighbours"))
    else:
        # half the costs equal (points on a coarse grid), with quick passes and fallbacks
        pts = np.round(rng.uniform(0, 6, (300, 2)) * 2) / 2
        pts = np.unique(pts, axis=0)
        roadmap = _brimquell.Roadmap(2)
        for i, p in enumerate(pts):
            if i == 0:
                roadmap.add_node(p, np.zeros((0, 2)), [])
                continue
            d = np.sum((pts[:i] - p) ** 2, axis=1)
            near = pts[:i][np.argsort(d, kind="stable")[:6]]
            roadmap.add_node(p, near, np.sum((near - p) ** 2, axis=1))
    for s, g, ls, lg, direct in queries(roadmap, rng, 40):
        assert native_route(roadmap, s, g, ls, lg, direct) == reference_route(
            roadmap, s, g, ls, lg, direct
        ), (s, g, ls, lg, direct)


def test_plan_by_cost_follows_the_specified_search():
    world = bq.random_world(8, 1.5, seed=3)
    roadmap = bq.build_roadmap(world, 800, 10, seed=9)
    states = _native.vertex_states(roadmap)
    rng = np.random.default_rng(1)
    for _ in range(15):
        i, j = rng.integers(0, len(states), 2)
        path = bq.plan(world, states[i], states[j], roadmap, weight="cost")
        # the plan's links are the free ones among the 10 nearest; the route between
        # two stored states runs through them by cost 0
        links_s = plan_module._links(world, roadmap, states[i], 10)[0]
        links_g = plan_module._links(world, roadmap, states[j], 10)[0]
        direct = bool(world.segments_free(states[i], states[j]))
        ref = reference_route(roadmap, states[i], states[j], links_s, links_g, direct)
        expect = np.array(
            [states[i] if v == START else states[j] if v == GOAL else states[v] for v in ref]
        )
        assert np.array_equal(path.states, expect)
