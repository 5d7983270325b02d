"""Known answers for the reference transcriptions in oracles.py, so that a fault in a
reference cannot hide the same fault in the module: the documented edge cases of the
predicates, the k-d tree and the shortest-path search, run against the references
alone."""

import math

import numpy as np
import pytest
from common import EXAMPLE_ROWS, MAP_KEY_MSG, UNIT_SQUARE_CCW, UNIT_SQUARE_CW
from oracles import (
    ModelRoadmap,
    ModelTree,
    check_split_invariant,
    dot_squared_distance,
    heap_pop,
    heap_push,
    planned_edge_counts,
    ref_inside,
    ref_orientation,
    ref_segment_polygon,
    ref_segments_intersect,
    replay_build,
    replica_dijkstra,
    sort_build,
    sqdist,
    squared_distance,
)

SOLID = [tuple(p) for p in UNIT_SQUARE_CCW.tolist()]
HOLLOW = [tuple(p) for p in UNIT_SQUARE_CW.tolist()]


# --------------------------------------------------------------------------- predicates


def test_orientation_of_the_unit_square():
    assert ref_orientation(SOLID) == 1
    assert ref_orientation(HOLLOW) == -1


# None: no documented answer for that listing.
@pytest.mark.parametrize(
    "point, solid, hollow",
    [
        ((0.5, 0.5), True, False),
        ((0.5, 0.0), True, None),
        ((0.0, 0.5), False, None),
        ((1.0, 0.5), False, None),
        ((0.5, 1.0), False, None),
        ((0.0, 0.0), False, None),
        ((1.0, 0.0), False, None),
        ((2.0, 0.5), None, True),
    ],
)
def test_inside_known_answers(point, solid, hollow):
    if solid is not None:
        assert ref_inside(point, SOLID, 1) is solid
    if hollow is not None:
        assert ref_inside(point, HOLLOW, -1) is hollow


@pytest.mark.parametrize(
    "s1, s2, code",
    [
        (((0, 0), (2, 2)), ((0, 2), (2, 0)), 1),
        (((0, 0), (1, 1)), ((1, 1), (2, 0)), 1),
        (((0, 0), (1, 0)), ((0, 1), (1, 1)), 0),
        (((0, 0), (2, 0)), ((1, 0), (3, 0)), 2),
        (((0, 0), (1, 0)), ((1, 0), (2, 0)), 2),
        (((0, 0), (1, 0)), ((2, 0), (3, 0)), 0),
        (((0, 0), (10, 0)), ((3, 0), (5, 0)), 0),  # the collinear case is not symmetric
        (((3, 0), (5, 0)), ((0, 0), (10, 0)), 2),
        (((1, 1), (1, 1)), ((0, 0), (2, 2)), 1),
        (((1, 0), (1, 0)), ((0, 0), (2, 2)), 0),
        (((1, 1), (1, 1)), ((1, 1), (1, 1)), 1),
        (((1, 1), (1, 1)), ((2, 1), (2, 1)), 0),
    ],
)
def test_segments_intersect_known_answers(s1, s2, code):
    as_float = tuple(tuple(map(float, p)) for p in s1), tuple(tuple(map(float, p)) for p in s2)
    assert ref_segments_intersect(*as_float) == code


@pytest.mark.parametrize(
    "segment, solid, hollow",
    [
        (((0.2, 0.2), (0.8, 0.8)), 3, 0),
        (((-1.0, 0.5), (2.0, 0.5)), 1, 1),
        (((2.0, 2.0), (3.0, 3.0)), 0, 3),
        (((0.0, 0.0), (1.0, 0.0)), 2, None),
    ],
)
def test_segment_polygon_known_answers(segment, solid, hollow):
    assert ref_segment_polygon(segment, SOLID, 1) == solid
    if hollow is not None:
        assert ref_segment_polygon(segment, HOLLOW, -1) == hollow


# --------------------------------------------------------------------------- k-d tree


def example_model():
    model = ModelTree()
    for row in [(7, 2), (5, 4), (9, 6), (2, 3), (4, 7), (8, 1)]:  # the median build's shape
        model.append(row)
    return model


def test_model_tree_levels_and_insertion():
    model = example_model()
    assert model.levels() == [
        [(7.0, 2.0)],
        [(5.0, 4.0), (9.0, 6.0)],
        [(2.0, 3.0), (4.0, 7.0), (8.0, 1.0)],
    ]
    model.append((7, 5))  # ties the root's split value: goes right, then left twice
    assert model.levels()[3] == [(7.0, 5.0)]
    assert model.count == 7


def test_sort_build_gives_the_example_tree():
    root = sort_build([tuple(map(float, r)) for r in EXAMPLE_ROWS])
    assert sorted(check_split_invariant(root)) == sorted(tuple(map(float, r)) for r in EXAMPLE_ROWS)
    assert root.state == (7.0, 2.0)
    assert (root.left.state, root.right.state) == ((5.0, 4.0), (9.0, 6.0))


@pytest.mark.parametrize(
    "query, k, expected",
    [
        ((7, 2), 3, [(7, 2), (8, 1), (5, 4)]),
        ((6, 3), 10, [(7, 2), (5, 4), (8, 1), (2, 3), (9, 6), (4, 7)]),
        ((7, 5), 2, [(9, 6), (5, 4)]),
    ],
)
def test_model_tree_k_nearest_known_answers(query, k, expected):
    assert example_model().k_nearest(query, k) == [tuple(map(float, e)) for e in expected]


@pytest.mark.parametrize("query, expected", [((9, 2), (8, 1)), ((7, 5), (9, 6))])
def test_model_tree_nearest_known_answers(query, expected):
    assert example_model().nearest(query) == tuple(map(float, expected))


@pytest.mark.parametrize(
    "difference, dot, sequential",
    [
        # four squares: (t0 + t2) + (t1 + t3) against ((t0 + t1) + t2) + t3; each small
        # square alone is below half an ulp of 1, their sum is above it
        ([1.0, 1.25 * 2**-27, 0.0, 1.25 * 2**-27], 1.0 + 2**-52, 1.0),
        ([1.25 * 2**-27, 1.0, 1.25 * 2**-27, 0.0], 1.0 + 2**-52, 1.0),
        ([1.0, 0.0, 1.25 * 2**-27, 1.25 * 2**-27], 1.0, 1.0),
        # six: ((t0 + t2) + t4) + ((t1 + t3) + t5)
        ([1.0, 0.0, 0.0, 0.0, 0.0, 0.0], 1.0, 1.0),
        ([1.0, 1.25 * 2**-27, 0.0, 0.0, 0.0, 1.25 * 2**-27], 1.0 + 2**-52, 1.0),
        ([1.0, 1.25 * 2**-27, 0.0, 0.0, 1.25 * 2**-27, 0.0], 1.0, 1.0),
        # five: (t0 + t2) + (t1 + t3), then t4
        ([1.25 * 2**-27, 1.0, 1.25 * 2**-27, 0.0, 0.0], 1.0 + 2**-52, 1.0),
        # up to three coordinates both are the sequential sum
        ([3.0, 4.0, 12.0], 169.0, 169.0),
        ([2.0], 4.0, 4.0),
        ([], 0.0, None),
    ],
)
def test_dot_squared_distance_known_answers(difference, dot, sequential):
    zero = [0.0] * len(difference)
    assert dot_squared_distance(difference, zero) == dot
    if sequential is not None:
        assert squared_distance(difference, zero) == sequential


def test_model_tree_walks_with_the_given_distance():
    # two states at the same exact distance from the query, which the two sums round
    # apart: each model returns the one its own sum puts nearer
    a = (1.0, 1.25 * 2**-27, 0.0, 1.25 * 2**-27)  # dot sum 1 + 2^-52, sequential 1
    b = (1.0, 0.0, 1.25 * 2**-27, 1.25 * 2**-27)  # 1 in both
    plain, dot = ModelTree(), ModelTree(distance=dot_squared_distance)
    for model in (plain, dot):
        model.append(a)
        model.append(b)
    zero = (0.0, 0.0, 0.0, 0.0)
    assert plain.nearest(zero) == a  # tie: the root is met first
    assert dot.nearest(zero) == b
    assert dot.k_nearest(zero, 2) == [b, a]


# --------------------------------------------------------------------------- roadmap and search


def test_model_roadmap_records_edges_at_both_ends():
    model = ModelRoadmap(2)
    model.add_node((0.0, 0.0), [], [])
    model.add_node((1.0, 0.0), [(0.0, 0.0)], [1.5])
    model.add_node((1.0, 0.0), [], [])  # a re-added state replaces its own lists only
    assert model.nodes() == [([0.0, 0.0], [[1.0, 0.0]], [1.5]), ([1.0, 0.0], [], [])]
    assert model.states() == [(0.0, 0.0), (1.0, 0.0), (0.0, 0.0)]


def test_replica_heap_is_a_priority_queue():
    # pops come out sorted whatever the order of pushes
    rng = np.random.default_rng(0)
    h = []
    vals = rng.integers(0, 5, size=200).tolist()
    for i, v in enumerate(vals):
        heap_push(h, (i, float(v)))
    out = []
    while h:
        out.append(h[0][1])
        heap_pop(h)
    assert out == sorted(float(v) for v in vals)


def test_replica_dijkstra_known_answers():
    s, m, g, far = (0.0, 0.0), (1.0, 0.0), (2.0, 0.0), (9.0, 9.0)
    adj = {s: [(m, 1.0), (g, 4.0)], m: [(s, 1.0), (g, 1.0)], g: [(s, 4.0), (m, 1.0)], far: []}
    rows = sorted(adj)
    assert replica_dijkstra(adj, rows, s, g) == [s, m, g]  # two short hops beat one long edge
    assert replica_dijkstra(adj, rows, s, s) == [s]
    assert replica_dijkstra(adj, rows, s, far) == []
    adj[m] = [(s, 1.0), (g, math.inf)]
    assert replica_dijkstra(adj, rows, s, g) == [s, g]
    with pytest.raises(IndexError, match=MAP_KEY_MSG):
        replica_dijkstra(adj, rows, (5.0, 5.0), g)


# --------------------------------------------------------------------------- build replay


def test_planned_edge_counts_of_a_free_build():
    # 2 seeds; each growth state takes min(k, present) edges until the target, then one
    assert planned_edge_counts(target=6, batch=2, k=3) == [2, 2]
    assert planned_edge_counts(target=5, batch=2, k=3) == [2, 1]
    assert planned_edge_counts(target=2, batch=2, k=3) == []


def _lists(states, edges):
    lists = {s: ([], []) for s in states}
    for a, b in edges:
        for x, y in ((a, b), (b, a)):
            lists[x][0].append(y)
            lists[x][1].append(sqdist(x, y))
    return lists


def test_replay_recovers_a_hand_built_order_and_refuses_an_impossible_one():
    a, b, c, d = (0.0, 0.0), (10.0, 0.0), (1.0, 0.0), (9.0, 0.0)
    # seeds a, b; then c joins its nearest a, d its nearest b (k = 1, all edges free)
    counts, skipped = replay_build(
        _lists([a, b, c, d], [(c, a), (d, b)]), target=4, batch=2, k=1, edge_free=lambda p, q: True
    )
    assert counts == [1, 1] and skipped == 0
    # c joined to both seeds although k = 1: no build does that
    with pytest.raises(AssertionError, match="no insertion order"):
        replay_build(
            _lists([a, b, c, d], [(c, a), (c, b)]),
            target=4,
            batch=2,
            k=1,
            edge_free=lambda p, q: True,
        )
