"""The roadmap's storage against a bit-exact model of its rules.

The roadmap keeps its vertices in a hash index with flat adjacency lists that name
vertices by number; only rows whose bits differ from the stored key (-0.0 for 0.0)
keep coordinates of their own. None of that may show: these tests replay random
add_node sequences over few distinct values (so -0.0/0.0, re-added states, self
and repeated neighbours, long lists and extra costs all occur) and compare every
node, every listing and every path bit for bit with a plain model that stores
coordinates by value in a dict, as the roadmap's rules describe it.
"""

import math
import struct

import numpy as np
import pytest

import _brimquell as bq


def bits(values):
    return tuple(struct.pack("<d", float(v)) for v in values)


def norm(state):
    return tuple(float(x) + 0.0 for x in state)  # -0.0 + 0.0 is 0.0


class BitModel:
    """Vertices keyed by state under ==, each holding the key as first stored and
    its node (state, rows, costs) by value."""

    def __init__(self):
        self.key = {}  # norm -> key tuple (bits of the first add)
        self.node = {}  # norm -> [state tuple, rows list of tuples, costs list]
        self.n_states = 0

    def add_node(self, state, rows, costs):
        for row in rows:
            if norm(row) not in self.node:
                raise KeyError
        temps = []
        for i, row in enumerate(rows):
            nb = self.node[norm(row)]
            r = len(nb[1])
            new_costs = [costs[i]] if r == 0 else nb[2][:r] + [costs[i]]
            temps.append((norm(row), nb[1] + [tuple(state)], new_costs))
        for k, new_rows, new_costs in temps:
            self.node[k][1] = new_rows
            self.node[k][2] = new_costs
        k = norm(state)
        self.key.setdefault(k, tuple(state))
        self.node[k] = [tuple(state), [tuple(r) for r in rows], list(costs)]
        self.n_states += 1

    def ordered(self):
        return sorted(self.node)


def assert_same(r, model, dim):
    nodes = r.nodes
    order = model.ordered()
    assert len(nodes) == len(order)
    for got, k in zip(nodes, order):
        state, rows, costs = model.node[k]
        assert bits(got.state) == bits(state)
        assert got.neighbors.shape[0] == len(rows)
        assert [bits(x) for x in got.neighbors] == [bits(x) for x in rows]
        assert bits(got.costs) == bits(costs)
        at = r.node_at(list(k))
        assert bits(at.state) == bits(state)
        assert [bits(x) for x in at.neighbors] == [bits(x) for x in rows]
    states = r.states
    assert states.shape == (model.n_states, dim)
    assert [bits(x) for x in states[: len(order)]] == [bits(model.key[k]) for k in order]
    assert not states[len(order) :].any()
    assert r.n_states == model.n_states


VALUES = [-1.0, 0.0, -0.0, 1.0, 2.5]


def flip_zeros(rng, state):
    return tuple((-x if x == 0.0 and rng.random() < 0.5 else x) for x in state)


@pytest.mark.parametrize(
    "seed, dim, steps, long_lists",
    [
        (0, 2, 300, False),
        (1, 2, 300, True),
        (2, 1, 150, False),
        (3, 3, 300, True),
    ],
)
def test_random_sequences_match_bit_model(seed, dim, steps, long_lists):
    rng = np.random.default_rng(seed)
    r, model = bq.Roadmap(-1), BitModel()
    for step in range(steps):
        state = tuple(VALUES[i] for i in rng.integers(0, len(VALUES), dim))
        stored = list(model.node)
        k = 0
        if stored:
            k = int(rng.integers(0, 40 if long_lists and rng.random() < 0.2 else 5))
        nbrs = [flip_zeros(rng, stored[i]) for i in rng.integers(0, len(stored), k)] if k else []
        if stored and rng.random() < 0.2 and nbrs:
            nbrs.append(nbrs[0])  # a repeated neighbour
        if norm(state) in model.node and rng.random() < 0.2:
            nbrs.insert(int(rng.integers(0, len(nbrs) + 1)), flip_zeros(rng, state))
        costs = list(rng.integers(0, 5, len(nbrs)).astype(float))
        if rng.random() < 0.1:
            costs += [7.0, 8.0]  # extra costs are stored as passed
        matrix = np.array(nbrs, dtype=float).reshape(len(nbrs), dim)
        if rng.random() < 0.1 and stored:
            # a call failing on its last row leaves no trace
            missing = tuple(9.0 + step for _ in range(dim))
            before = [(bits(n.state), n.neighbors.tobytes(), n.costs.tobytes()) for n in r.nodes]
            with pytest.raises(bq.MissingStateRoadmapException):
                r.add_node(list(state), np.vstack([matrix, [missing]]), costs + [1.0])
            assert [
                (bits(n.state), n.neighbors.tobytes(), n.costs.tobytes()) for n in r.nodes
            ] == before
            continue
        r.add_node(list(state), matrix, costs)
        model.add_node(state, nbrs, costs)
        if step % 25 == 0:
            assert_same(r, model, dim)
    assert_same(r, model, dim)
    assert model.n_states > len(model.node)
    # every added state is in the tree as passed, re-added ones as often as added
    assert r.k_states_nearest([0.0] * dim, 10**6).shape[0] == model.n_states


@pytest.mark.parametrize("query", [[0.0, 1.0], [-0.0, 1.0]])
def test_lookup_treats_signed_zeros_alike(query):
    r = bq.Roadmap(2)
    r.add_node([0.0, 1.0], np.zeros((0, 2)), [])
    r.add_node([-0.0, 1.0], np.zeros((0, 2)), [5.0])  # the same state again
    assert len(r.nodes) == 1 and r.n_states == 2
    node = r.node_at(query)
    assert bits(node.state) == bits([-0.0, 1.0])  # the latest add
    assert bits(r.states[0]) == bits([0.0, 1.0])  # the key as first stored
    assert node.costs.tolist() == [5.0]


def test_nan_finds_nothing_however_it_hashes():
    r = bq.Roadmap(2)
    for x in range(50):
        r.add_node([float(x), 0.0], np.zeros((0, 2)), [])
    for q in ([math.nan, 0.0], [0.0, math.nan], [math.nan, math.nan]):
        with pytest.raises(bq.MissingStateRoadmapException):
            r.node_at(q)
        with pytest.raises(IndexError):
            bq.dijkstra(r, q, [1.0, 0.0])
    with pytest.raises(ValueError):
        r.add_node([1.0, 0.0], np.array([[math.nan, 0.0]]), [1.0])


def test_many_states_survive_index_growth():
    """Thousands of states (so the index rehashes many times) with zeros of both
    signs, looked up by either sign."""
    rng = np.random.default_rng(5)
    r = bq.Roadmap(2)
    pts = {}
    for i in range(3000):
        p = (float(rng.integers(-40, 40)), float(rng.choice([0.0, -0.0, float(i)])))
        if norm(p) in pts:
            continue
        pts[norm(p)] = p
        r.add_node(list(p), np.zeros((0, 2)), [])
    for k, p in pts.items():
        assert bits(r.node_at(list(flip_zeros(rng, k))).state) == bits(p)
    assert [tuple(s) for s in r.states] == sorted(pts)


def test_dijkstra_path_copies_recorded_row_bits():
    """A path reports each inner state with the bits of the row it was reached by."""
    r = bq.Roadmap(2)
    empty = np.zeros((0, 2))
    r.add_node([0.0, 0.0], empty, [])
    r.add_node([1.0, 0.0], np.array([[-0.0, -0.0]]), [1.0])
    r.add_node([2.0, 0.0], np.array([[1.0, -0.0]]), [1.0])
    path = bq.dijkstra(r, [0.0, 0.0], [2.0, 0.0])
    # [1, 0] was reached by the row [1.0, 0.0] that its own add_node appended to
    # [0, 0]'s list (the state as passed), not by the row [1.0, -0.0] of [2, 0]
    assert [bits(p) for p in path] == [bits([0.0, 0.0]), bits([1.0, 0.0]), bits([2.0, 0.0])]
    # re-added with other bits and a cheaper edge from [0, 0]
    r.add_node([1.0, -0.0], np.array([[0.0, 0.0], [2.0, 0.0]]), [0.5, 1.0])
    path = bq.dijkstra(r, [0.0, 0.0], [2.0, 0.0])
    assert bits(path[1]) == bits([1.0, -0.0])
    assert bits(r.nodes[0].neighbors[-1]) == bits([1.0, -0.0])
