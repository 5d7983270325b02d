"""Tests for the roadmap graph: RoadmapNode, Roadmap, its nearest-state
queries, MissingStateRoadmapException and the dijkstra search.

The add_node bookkeeping is checked against a small Python model of the
roadmap, the queries against brute force with numpy, and dijkstra against
networkx and against a plain-Python replica of the search that reproduces
the tie order of the C++ standard binary heap.
"""

import math

import networkx as nx
import numpy as np
import pytest
from common import (
    EMPTY_TREE_MSG,
    MAP_KEY_MSG,
    MISSING_MSG,
    NEIGHBOR_SIZE_MSG,
    SAMPLE_QUERIES,
    STATE_SIZE_MSG,
    TREE_SIZE_MSG,
    line_roadmap,
    neg_roadmap,
    no_rows,
    node_tuple,
    rows,
    run_isolated,
    sample_roadmap,
    snapshot,
)
from oracles import ModelRoadmap, replica_dijkstra

import _brimquell as bq

# Opening lines of the child interpreters: the shared roadmap builders at hand.
CHILD = "import json\nimport numpy as np\nimport _brimquell as bq\nfrom common import *\n"


def assert_matches_model(r, model):
    assert r.n_states == model.n_states
    assert r.state_size == model.state_size
    got = [(n.state.tolist(), n.neighbors.tolist(), n.costs.tolist()) for n in r.nodes]
    assert got == model.nodes()
    st = r.states
    assert st.shape == (model.n_states, model.state_size)
    assert [tuple(row) for row in st.tolist()] == model.states()


# ---------------------------------------------------------- RoadmapNode


def test_default_node_is_empty():
    n = bq.RoadmapNode()
    assert n.state.shape == (0,)
    assert n.neighbors.shape == (0, 0)
    assert n.costs.shape == (0,)


def test_returned_nodes_do_not_follow_later_changes():
    r = sample_roadmap()
    via_at = r.node_at([1.0, 1.0])
    via_list = r.nodes[2]
    via_nearest = r.node_nearest([1.0, 1.0])
    frozen = node_tuple(via_at)
    r.add_node([2.0, 2.0], rows([1.0, 1.0]), [9.0])
    r.add_node([1.0, 1.0], no_rows(), [])  # replaces the stored lists
    for n in (via_at, via_list, via_nearest):
        assert node_tuple(n) == frozen


# ------------------------------------------------- Roadmap construction


@pytest.mark.parametrize(
    "size, states_shape", [(-1, (0, 0)), (-5, (0, 0)), (0, (0, 0)), (3, (0, 3))]
)
def test_new_roadmap_is_empty(size, states_shape):
    r = bq.Roadmap(size)
    assert r.state_size == size
    assert r.n_states == 0
    assert r.nodes == []
    assert r.states.shape == states_shape
    assert r.states.dtype == np.float64


def test_negative_size_is_fixed_by_first_node():
    r = bq.Roadmap(-1)
    r.add_node([1.0, 2.0, 3.0], no_rows(3), [])
    assert r.state_size == 3
    with pytest.raises(bq.BadStateSizeException, match=STATE_SIZE_MSG):
        r.add_node([1.0, 2.0], no_rows(2), [])
    np.testing.assert_array_equal(r.states, [[1.0, 2.0, 3.0]])


# ------------------------------------------------------------- add_node


def test_add_node_records_edge_at_both_ends():
    r = bq.Roadmap(2)
    a, b = [3.0, -1.0], [0.5, 2.0]
    r.add_node(a, no_rows(), [])
    assert r.node_at(a).neighbors.shape == (0, 2)
    r.add_node(b, rows(a), [4.25])
    nb = r.node_at(b)
    assert nb.state.tolist() == b
    assert nb.neighbors.tolist() == [a] and nb.costs.tolist() == [4.25]
    na = r.node_at(a)
    # the first reverse edge of a node without rows is a 1 x state_size matrix
    assert na.neighbors.shape == (1, 2)
    assert na.neighbors.tolist() == [b] and na.costs.tolist() == [4.25]
    c = [7.0, 7.0]
    r.add_node(c, rows(a, b), [1.0, 2.0])
    assert r.node_at(a).neighbors.tolist() == [b, c]
    assert r.node_at(a).costs.tolist() == [4.25, 1.0]
    assert r.node_at(b).neighbors.tolist() == [a, c]
    assert r.node_at(b).costs.tolist() == [4.25, 2.0]
    assert r.n_states == 3


@pytest.mark.parametrize("cols", [0, 2, 5])
def test_zero_row_neighbors_stored_as_passed(cols):
    r = bq.Roadmap(2)
    r.add_node([1.0, 1.0], np.zeros((0, cols)), [])
    assert r.node_at([1.0, 1.0]).neighbors.shape == (0, cols)
    assert r.n_states == 1


def test_extra_costs_are_stored_as_passed():
    r = bq.Roadmap(2)
    r.add_node([0.0, 0.0], no_rows(), [])
    r.add_node([1.0, 0.0], rows([0.0, 0.0]), [2.0, 8.0, 9.0])
    assert r.node_at([1.0, 0.0]).costs.tolist() == [2.0, 8.0, 9.0]
    assert r.node_at([0.0, 0.0]).costs.tolist() == [2.0]


def test_one_dimensional_neighbors_read_as_a_column():
    # length-3 vector on a 1-D roadmap: three neighbour rows of one coordinate
    r = bq.Roadmap(1)
    for x in (0.0, 1.0, 2.0):
        r.add_node([x], no_rows(1), [])
    r.add_node([3.0], np.array([0.0, 1.0, 2.0]), [1.0, 2.0, 3.0])
    assert r.node_at([3.0]).neighbors.tolist() == [[0.0], [1.0], [2.0]]
    assert r.node_at([1.0]).neighbors.tolist() == [[3.0]]
    # on a 2-D roadmap a flat pair is two rows of one column: wrong width
    r2 = sample_roadmap()
    before = snapshot(r2, SAMPLE_QUERIES)
    with pytest.raises(bq.BadStateSizeException, match=NEIGHBOR_SIZE_MSG):
        r2.add_node([3.0, 3.0], np.array([0.0, 0.0]), [1.0, 1.0])
    assert snapshot(r2, SAMPLE_QUERIES) == before


@pytest.mark.parametrize("as_array", [True, False])
def test_state_and_neighbor_conversions(as_array):
    # lists, integer arrays and (m, 1) columns are all accepted
    r = bq.Roadmap(2)
    r.add_node(np.array([[1], [2]]) if as_array else [1, 2], no_rows(), [])
    r.add_node((3, 4), np.array([[1, 2]]) if as_array else [[1, 2]], [5])
    assert r.node_at([3.0, 4.0]).neighbors.tolist() == [[1.0, 2.0]]
    assert r.node_at(np.array([1, 2])).costs.tolist() == [5.0]


def test_later_changes_to_arguments_do_not_reach_the_roadmap():
    r = bq.Roadmap(2)
    a = np.array([1.0, 1.0])
    r.add_node(a, no_rows(), [])
    b, nb, c = np.array([2.0, 2.0]), np.array([[1.0, 1.0]]), np.array([3.0])
    r.add_node(b, nb, c)
    a[:] = 9.0
    b[:] = 9.0
    nb[:] = 9.0
    c[:] = 9.0
    assert r.states.tolist() == [[1.0, 1.0], [2.0, 2.0]]
    assert r.node_at([2.0, 2.0]).neighbors.tolist() == [[1.0, 1.0]]
    assert r.node_at([2.0, 2.0]).costs.tolist() == [3.0]


def test_nodes_and_states_follow_lexicographic_order():
    r = bq.Roadmap(2)
    added = [[2.0, 0.0], [1.0, 5.0], [1.0, -3.0], [-4.0, 9.0], [1.0, 4.5], [2.0, -0.5]]
    for s in added:
        r.add_node(s, no_rows(), [])
    expected = sorted(added)
    assert r.states.tolist() == expected
    assert [n.state.tolist() for n in r.nodes] == expected
    assert r.states[0].tolist() == [-4.0, 9.0]


def test_random_order_matches_sorted_tuples():
    rng = np.random.default_rng(11)
    pts = rng.integers(-3, 4, size=(60, 3)).astype(float)
    pts[::7, 0] += rng.random(len(pts[::7, 0]))
    r = bq.Roadmap(3)
    seen = set()
    for p in pts:
        if tuple(p) not in seen:
            seen.add(tuple(p))
            r.add_node(p, no_rows(3), [])
    assert [tuple(x) for x in r.states.tolist()] == sorted(seen)


def test_negative_zero_is_the_same_state():
    r = bq.Roadmap(2)
    r.add_node([0.0, 1.0], no_rows(), [])
    r.add_node([-0.0, 1.0], no_rows(), [])
    assert len(r.nodes) == 1 and r.n_states == 2
    r.node_at([-0.0, 1.0])
    r.node_at([0.0, 1.0])


def test_adding_a_stored_state_again():
    r = bq.Roadmap(2)
    a, b, c = [0.5, 0.5], [1.0, 2.0], [3.0, 1.0]
    r.add_node(a, no_rows(), [])
    r.add_node(b, rows(a), [1.0])
    r.add_node(c, no_rows(), [])
    # b again, now linked to c only: its lists are replaced, a keeps its edge
    r.add_node(b, rows(c), [6.0])
    assert r.n_states == 4
    assert len(r.nodes) == 3
    nb = r.node_at(b)
    assert nb.neighbors.tolist() == [c] and nb.costs.tolist() == [6.0]
    assert r.node_at(a).neighbors.tolist() == [b]
    assert r.node_at(a).costs.tolist() == [1.0]
    assert r.node_at(c).neighbors.tolist() == [b]
    # rows past the distinct count are zero, never leftover memory
    st = r.states
    assert st.shape == (4, 2)
    assert st.tolist() == [a, b, c, [0.0, 0.0]]
    # the tree holds b twice
    near = r.k_states_nearest(b, 10)
    assert near.shape == (4, 2)
    assert near[:2].tolist() == [b, b]
    twice = r.k_nodes_nearest(b, 2)
    assert [node_tuple(n) for n in twice] == [node_tuple(nb)] * 2


def test_states_rows_past_distinct_count_are_zero_after_many_repeats():
    r = bq.Roadmap(3)
    for _ in range(5):
        r.add_node([7.0, 8.0, 9.0], no_rows(3), [])
    st = r.states
    assert st.shape == (5, 3)
    assert st[0].tolist() == [7.0, 8.0, 9.0]
    assert not st[1:].any()


def test_self_neighbor_keeps_lists_as_passed():
    r = bq.Roadmap(2)
    a, b = [1.0, 1.0], [2.0, 2.0]
    r.add_node(a, no_rows(), [])
    r.add_node(b, rows(a), [3.0])
    r.add_node(a, rows(a, b), [0.5, 4.0])
    na = r.node_at(a)
    assert na.neighbors.tolist() == [a, b]
    assert na.costs.tolist() == [0.5, 4.0]
    assert r.node_at(b).neighbors.tolist() == [a, a]
    assert r.node_at(b).costs.tolist() == [3.0, 4.0]


def test_neighbor_repeated_on_two_rows():
    r = bq.Roadmap(2)
    a, b, c = [0.0, 0.0], [1.0, 0.0], [0.0, 1.0]
    r.add_node(a, no_rows(), [])
    r.add_node(b, rows(a), [1.0])
    r.add_node(c, rows(a, b, a), [2.0, 5.0, 3.0])
    nc = r.node_at(c)
    assert nc.neighbors.tolist() == [a, b, a]
    assert nc.costs.tolist() == [2.0, 5.0, 3.0]
    na = r.node_at(a)
    assert na.neighbors.tolist() == [b, c]
    assert na.costs.tolist() == [1.0, 3.0]
    assert r.node_at(b).neighbors.tolist() == [a, c]
    assert r.node_at(b).costs.tolist() == [1.0, 5.0]


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_random_add_node_sequence_matches_model(seed):
    """Random inserts, re-inserts, self and repeated neighbours, and failing
    calls, compared call by call with the Python model."""
    rng = np.random.default_rng(seed)
    d = 2
    r, model = bq.Roadmap(-1), ModelRoadmap(d)
    grid = [(float(x), float(y)) for x in range(5) for y in range(5)]
    for _ in range(120):
        stored = sorted(model.adj)
        s = grid[rng.integers(len(grid))]
        k = int(rng.integers(0, 4)) if stored else 0
        nbrs = [stored[i] for i in rng.integers(0, len(stored), size=k)] if k else []
        if rng.random() < 0.15 and s in model.adj:
            nbrs.append(s)
        costs = rng.integers(0, 10, size=len(nbrs)).astype(float)
        missing = [p for p in grid if p not in model.adj]
        if stored and missing and rng.random() < 0.15:
            # a call failing on its last row must leave no trace
            nbrs.append(missing[0])
            costs = np.append(costs, 1.0)
            before = snapshot(r, [[2.0, 2.0]])
            with pytest.raises(bq.MissingStateRoadmapException):
                r.add_node(list(s), rows(*nbrs), costs)
            assert snapshot(r, [[2.0, 2.0]]) == before
            continue
        r.add_node(list(s), rows(*nbrs) if nbrs else no_rows(), costs)
        model.add_node(s, nbrs, costs)
        assert_matches_model(r, model)
    assert model.n_states > len(model.adj)  # the run did include repeats


# ------------------------------------------------ add_node failures


def _call_wrong_state_len(r):
    r.add_node([1.0, 2.0, 3.0], no_rows(3), [])


def _call_wrong_state_len_short(r):
    r.add_node([1.0], no_rows(1), [])


def _call_wrong_neighbor_width(r):
    r.add_node([9.0, 9.0], rows([0.0, 0.0, 0.0]), [1.0])


def _call_missing_last_row(r):
    r.add_node([9.0, 9.0], rows([0.0, 0.0], [1.0, 1.0], [4.0, 4.0]), [1.0, 2.0, 3.0])


def _call_missing_first_row(r):
    r.add_node([9.0, 9.0], rows([4.0, 4.0], [0.0, 0.0]), [1.0, 2.0])


def _call_missing_on_stored_state(r):
    r.add_node([1.0, 0.0], rows([0.0, 0.0], [0.0, 0.5]), [1.0, 2.0])


def _call_fewer_costs(r):
    r.add_node([9.0, 9.0], rows([0.0, 0.0], [1.0, 1.0]), [1.0])


def _call_no_costs(r):
    r.add_node([9.0, 9.0], rows([0.0, 0.0]), [])


FAILING_CALLS = [
    (_call_wrong_state_len, bq.BadStateSizeException, STATE_SIZE_MSG),
    (_call_wrong_state_len_short, bq.BadStateSizeException, STATE_SIZE_MSG),
    (_call_wrong_neighbor_width, bq.BadStateSizeException, NEIGHBOR_SIZE_MSG),
    (_call_missing_last_row, bq.MissingStateRoadmapException, MISSING_MSG),
    (_call_missing_first_row, bq.MissingStateRoadmapException, MISSING_MSG),
    (_call_missing_on_stored_state, bq.MissingStateRoadmapException, MISSING_MSG),
    (_call_fewer_costs, ValueError, None),
    (_call_no_costs, ValueError, None),
]


@pytest.mark.parametrize(
    "call, exc, msg", FAILING_CALLS, ids=[c[0].__name__[6:] for c in FAILING_CALLS]
)
def test_failed_add_node_changes_nothing(call, exc, msg):
    r = sample_roadmap()
    before = snapshot(r, SAMPLE_QUERIES)
    with pytest.raises(exc) as info:
        call(r)
    if msg is not None:
        assert str(info.value) == msg
    assert snapshot(r, SAMPLE_QUERIES) == before


@pytest.mark.parametrize(
    "state, neighbors, costs, exc, msg, size_after",
    [
        # the width test runs before any lookup
        ([1.0, 2.0], rows([0.0, 0.0, 0.0]), [1.0], bq.BadStateSizeException, NEIGHBOR_SIZE_MSG, 2),
        ([1.0, 2.0], rows([0.0, 0.0]), [1.0], bq.MissingStateRoadmapException, MISSING_MSG, 2),
        # short costs are refused before the size is adopted
        ([1.0, 2.0], rows([0.0, 0.0]), [], ValueError, None, -1),
    ],
    ids=["neighbor-width", "missing-neighbor", "short-costs"],
)
def test_first_node_failures_and_size_adoption(state, neighbors, costs, exc, msg, size_after):
    r = bq.Roadmap(-1)
    with pytest.raises(exc) as info:
        r.add_node(state, neighbors, costs)
    if msg is not None:
        assert str(info.value) == msg
    assert r.state_size == size_after
    assert r.n_states == 0 and r.nodes == []
    assert r.states.shape == (0, max(size_after, 0))
    with pytest.raises(bq.EmptyTreeException):
        r.state_nearest([0.0, 0.0])
    # the roadmap is still usable, with the adopted size if any
    r.add_node([3.0, 4.0], no_rows(), [])
    assert r.state_size == 2 and r.states.tolist() == [[3.0, 4.0]]


def test_adopted_size_survives_and_then_applies():
    r = bq.Roadmap(-1)
    with pytest.raises(bq.MissingStateRoadmapException):
        r.add_node([1.0, 2.0, 3.0], rows([0.0, 0.0, 0.0]), [1.0])
    assert r.state_size == 3
    with pytest.raises(bq.BadStateSizeException, match=STATE_SIZE_MSG):
        r.add_node([1.0, 2.0], no_rows(), [])


# The specified size checks come before every refusal of unusable input (no
# coordinates, NaN), so such input of the wrong size is a size error.


@pytest.mark.parametrize(
    "size, state, neighbors, costs, msg, size_after",
    [
        (2, np.zeros(0), no_rows(), np.zeros(0), STATE_SIZE_MSG, 2),
        (2, [math.nan, 1.0, 2.0], no_rows(), np.zeros(0), STATE_SIZE_MSG, 2),
        (2, [math.nan], rows([0.0, 0.0]), [1.0], STATE_SIZE_MSG, 2),
        (2, [math.nan, 1.0], rows([0.0, 0.0, 0.0]), [1.0], NEIGHBOR_SIZE_MSG, 2),
        (2, [1.0, 2.0], rows([math.nan, 0.0, 0.0]), [1.0], NEIGHBOR_SIZE_MSG, 2),
        (2, [1.0, 2.0], rows([0.0, 0.0, 0.0]), [], NEIGHBOR_SIZE_MSG, 2),
        (-1, [math.nan, 1.0], rows([0.0, 0.0, 0.0]), [1.0], NEIGHBOR_SIZE_MSG, 2),
        (-1, np.zeros(0), rows([0.0]), [1.0], NEIGHBOR_SIZE_MSG, 0),
    ],
    ids=[
        "empty-state",
        "nan-state-too-long",
        "nan-state-too-short",
        "nan-state-wide-rows",
        "nan-row-too-wide",
        "too-wide-without-costs",
        "unknown-size-nan-state",
        "unknown-size-empty-state",
    ],
)
def test_size_checks_come_before_refusals_of_unusable_input(
    size, state, neighbors, costs, msg, size_after
):
    r = bq.Roadmap(size)
    with pytest.raises(bq.BadStateSizeException) as info:
        r.add_node(state, neighbors, costs)
    assert str(info.value) == msg
    assert r.state_size == size_after  # only the adoption of an unknown size stays
    assert r.n_states == 0 and r.nodes == []


# Inputs without a defined ordering or axis run in a fresh interpreter.

ISOLATED_ADD_NODE = {
    "nan-state": "r.add_node([float('nan'), 1.0], no_rows(), [])",
    "nan-neighbor-row": "r.add_node([9.0, 9.0], rows([0.0, 0.0], [float('nan'), 0.0]), [1.0, 1.0])",
    "nan-replacing-stored": "r.add_node([1.0, float('nan')], no_rows(), [])",
}


@pytest.mark.parametrize("call", list(ISOLATED_ADD_NODE.values()), ids=list(ISOLATED_ADD_NODE))
def test_nan_in_states_is_refused_without_change(call):
    out = run_isolated(
        CHILD
        + f"""
r = sample_roadmap()
before = snapshot(r, SAMPLE_QUERIES)
try:
    {call}
    res = {{"exc": None}}
except Exception as e:
    res = {{"exc": type(e).__name__}}
res["same"] = snapshot(r, SAMPLE_QUERIES) == before
print(json.dumps(res))
"""
    ).json()
    assert out == {"exc": "ValueError", "same": True}


@pytest.mark.parametrize(
    "size, call",
    [
        (-1, "r.add_node([1.0, 2.0], rows([float('nan'), 0.0]), [1.0])"),
        (2, "r.add_node([1.0, 2.0], rows([float('nan'), 0.0]), [1.0])"),
        (-1, "r.add_node(np.zeros(0), np.zeros((0, 0)), [])"),
        (0, "r.add_node(np.zeros(0), np.zeros((0, 0)), [])"),
        (0, "r.add_node(np.zeros((0, 1)), np.zeros((0, 3)), [])"),
    ],
    ids=[
        "nan-neighbor-unknown-size",
        "nan-neighbor-size-2",
        "no-coordinates-unknown-size",
        "no-coordinates-size-0",
        "no-coordinates-column",
    ],
)
def test_unusable_first_state_keeps_size(size, call):
    out = run_isolated(
        CHILD
        + f"""
r = bq.Roadmap({size})
try:
    {call}
    res = {{"exc": None}}
except Exception as e:
    res = {{"exc": type(e).__name__}}
res["size"] = r.state_size
res["n"] = r.n_states
res["nodes"] = len(r.nodes)
res["states"] = list(r.states.shape)
print(json.dumps(res))
"""
    ).json()
    assert out == {
        "exc": "ValueError",
        "size": size,
        "n": 0,
        "nodes": 0,
        "states": [0, max(size, 0)],
    }


# --------------------------------------------------------------- node_at


def test_node_at_missing_states():
    r = sample_roadmap()
    for q in ([0.0, 0.5], [0.0], [0.0, 0.0, 0.0], [5.0, 5.0, 0.0]):
        with pytest.raises(bq.MissingStateRoadmapException) as info:
            r.node_at(q)
        assert str(info.value) == MISSING_MSG
    with pytest.raises(bq.MissingStateRoadmapException):
        bq.Roadmap(2).node_at([0.0, 0.0])
    assert issubclass(bq.MissingStateRoadmapException, Exception)
    assert bq.MissingStateRoadmapException.__module__ == "_brimquell"


def test_node_at_with_nan_finds_nothing():
    out = run_isolated(
        CHILD
        + """
r = sample_roadmap()
res = []
for q in ([float('nan'), 0.0], [0.0, float('nan')], [float('nan'), float('nan')]):
    try:
        r.node_at(q)
        res.append(None)
    except Exception as e:
        res.append([type(e).__name__, str(e)])
print(json.dumps(res))
"""
    ).json()
    assert out == [["MissingStateRoadmapException", MISSING_MSG]] * 3


# --------------------------------------------------- nearest-state queries

QUERY_CALLS = {
    "state_nearest": lambda r, q: r.state_nearest(q),
    "node_nearest": lambda r, q: r.node_nearest(q),
    "k_states_nearest": lambda r, q: r.k_states_nearest(q, 3),
    "k_nodes_nearest": lambda r, q: r.k_nodes_nearest(q, 3),
}


@pytest.mark.parametrize("query", list(QUERY_CALLS.values()), ids=list(QUERY_CALLS))
@pytest.mark.parametrize("size", [-1, 2])
@pytest.mark.parametrize("q", [[1.0, 2.0], [1.0], [1.0, 2.0, 3.0]])
def test_queries_on_empty_roadmap(query, size, q):
    with pytest.raises(bq.EmptyTreeException) as info:
        query(bq.Roadmap(size), q)
    assert str(info.value) == EMPTY_TREE_MSG


@pytest.mark.parametrize("query", list(QUERY_CALLS.values()), ids=list(QUERY_CALLS))
@pytest.mark.parametrize("q", [[1.0, 2.0, 3.0], [1.0]])
def test_queries_with_wrong_length(query, q):
    r = sample_roadmap()
    before = snapshot(r, SAMPLE_QUERIES)
    with pytest.raises(bq.BadStateSizeException) as info:
        query(r, q)
    assert str(info.value) == TREE_SIZE_MSG
    assert snapshot(r, SAMPLE_QUERIES) == before


def test_queries_on_small_roadmap():
    r = sample_roadmap()
    assert r.state_nearest([1.0, 1.0]).tolist() == [1.0, 1.0]
    assert node_tuple(r.node_nearest([1.0, 1.0])) == node_tuple(r.node_at([1.0, 1.0]))
    assert r.state_nearest([4.0, 3.9]).tolist() == [5.0, 5.0]
    got = r.k_states_nearest([0.9, 0.1], 100)
    assert got.shape == (4, 2)
    assert got.tolist() == [[1.0, 0.0], [0.0, 0.0], [1.0, 1.0], [5.0, 5.0]]
    nodes = r.k_nodes_nearest([0.9, 0.1], 100)
    assert [n.state.tolist() for n in nodes] == got.tolist()
    assert node_tuple(nodes[0]) == node_tuple(r.node_at([1.0, 0.0]))
    assert r.k_states_nearest([0.9, 0.1], 2).tolist() == got[:2].tolist()


@pytest.mark.parametrize("seed, d", [(3, 2), (4, 3), (5, 1)])
def test_queries_against_brute_force(seed, d):
    rng = np.random.default_rng(seed)
    pts = rng.normal(size=(80, d))
    r = bq.Roadmap(d)
    for i, p in enumerate(pts):
        j = int(rng.integers(0, i)) if i else None
        nb = rows(pts[j]) if j is not None else no_rows(d)
        r.add_node(p, nb, [float(i)] if j is not None else [])
    for q in rng.normal(size=(15, d)) * 1.5:
        dist = ((pts - q) ** 2).sum(axis=1)
        order = np.argsort(dist)
        for k in (1, 7, 80, 200):
            got = r.k_states_nearest(q, k)
            kk = min(k, len(pts))
            assert got.shape == (kk, d)
            np.testing.assert_array_equal(got, pts[order[:kk]])
            nodes = r.k_nodes_nearest(q, k)
            assert len(nodes) == kk
            assert [node_tuple(n) for n in nodes] == [node_tuple(r.node_at(s)) for s in got]
        near = r.state_nearest(q)
        np.testing.assert_array_equal(near, pts[order[0]])
        assert node_tuple(r.node_nearest(q)) == node_tuple(r.node_at(near))


def test_queries_do_not_change_roadmap():
    r = sample_roadmap()
    before = snapshot(r, SAMPLE_QUERIES)
    for call in QUERY_CALLS.values():
        call(r, [0.3, 0.3])
    assert snapshot(r, SAMPLE_QUERIES) == before


# ---------------------------------------------------------------- dijkstra


def test_two_short_hops_beat_one_long_edge():
    r = line_roadmap()
    path = bq.dijkstra(r, [0.0, 0.0], [2.0, 0.0])
    assert path.dtype == np.float64
    assert path.tolist() == [[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]]
    back = bq.dijkstra(r, [2.0, 0.0], [0.0, 0.0])
    assert back.tolist() == [[2.0, 0.0], [1.0, 0.0], [0.0, 0.0]]
    assert bq.dijkstra(r, [10.0, 10.0], [11.0, 10.0]).tolist() == [[10.0, 10.0], [11.0, 10.0]]


@pytest.mark.parametrize("size, s", [(2, [1.0, 0.0]), (2, [3.5, -2.0]), (-1, [3.5, -2.0, 1.0])])
def test_start_equal_to_goal_is_a_single_row(size, s):
    r = line_roadmap() if size == 2 else bq.Roadmap(size)
    path = bq.dijkstra(r, s, s)
    assert path.shape == (1, len(s))
    assert path.tolist() == [s]


@pytest.mark.parametrize(
    "start, goal",
    [
        ([0.0, 0.0], [10.0, 10.0]),  # another connected part
        ([11.0, 10.0], [1.0, 0.0]),
        ([0.0, 0.0], [0.5, 0.5]),  # goal not stored
    ],
)
def test_unreachable_goal_gives_empty_array(start, goal):
    r = line_roadmap()
    before = snapshot(r, SAMPLE_QUERIES)
    path = bq.dijkstra(r, start, goal)
    assert path.shape == (0, 0)
    assert snapshot(r, SAMPLE_QUERIES) == before


def test_unstored_start_raises_index_error():
    r = line_roadmap()
    for goal in ([2.0, 0.0], [7.0, 7.0]):
        with pytest.raises(IndexError) as info:
            bq.dijkstra(r, [0.5, 0.0], goal)
        assert str(info.value) == MAP_KEY_MSG
    with pytest.raises(IndexError):
        bq.dijkstra(bq.Roadmap(-1), [1.0, 2.0], [1.0, 3.0])


def test_equal_cost_keeps_first_predecessor():
    # g is reached first via a (popped at 1) at cost 3; b (popped at 2)
    # offers the same cost 3 and must not take over
    r = bq.Roadmap(2)
    s, a, b, g = [0.0, 0.0], [1.0, 1.0], [1.0, -1.0], [2.0, 0.0]
    r.add_node(s, no_rows(), [])
    r.add_node(a, rows(s), [1.0])
    r.add_node(b, rows(s), [2.0])
    r.add_node(g, rows(b, a), [1.0, 2.0])
    assert bq.dijkstra(r, s, g).tolist() == [s, a, g]
    # with b's edge cheaper the route through b wins
    r.add_node([1.0, -1.0], rows(s, g), [2.0, 0.5])
    assert bq.dijkstra(r, s, g).tolist() == [s, b, g]


def test_stops_at_goal_and_uses_directed_lists():
    # re-adding a state replaces its own lists only: edges towards it stay
    r = line_roadmap()
    r.add_node([1.0, 0.0], no_rows(), [])  # m keeps no outgoing edge
    assert bq.dijkstra(r, [0.0, 0.0], [2.0, 0.0]).tolist() == [[0.0, 0.0], [2.0, 0.0]]
    assert bq.dijkstra(r, [1.0, 0.0], [2.0, 0.0]).shape == (0, 0)
    # duplicate states leave zero rows in `states`; the search still works
    assert bq.dijkstra(r, [2.0, 0.0], [1.0, 0.0]).tolist() == [[2.0, 0.0], [1.0, 0.0]]


def test_infinite_cost_edge_is_never_taken():
    r = bq.Roadmap(2)
    r.add_node([0.0, 0.0], no_rows(), [])
    r.add_node([1.0, 0.0], rows([0.0, 0.0]), [math.inf])
    assert bq.dijkstra(r, [0.0, 0.0], [1.0, 0.0]).shape == (0, 0)


def test_zero_cost_edges():
    r = bq.Roadmap(1)
    r.add_node([0.0], no_rows(1), [])
    r.add_node([1.0], rows([0.0]), [0.0])
    r.add_node([2.0], rows([1.0], [0.0]), [0.0, 0.0])
    path = bq.dijkstra(r, [0.0], [2.0])
    assert path.tolist() == [[0.0], [2.0]]


ISOLATED_DIJKSTRA = {
    "start-too-long": (
        "line_roadmap()",
        "[0.0, 0.0, 0.0]",
        "[2.0, 0.0]",
        "BadStateSizeException",
        STATE_SIZE_MSG,
    ),
    "goal-too-short": (
        "line_roadmap()",
        "[0.0, 0.0]",
        "[2.0]",
        "BadStateSizeException",
        STATE_SIZE_MSG,
    ),
    "both-wrong-equal": (
        "line_roadmap()",
        "[2.0, 0.0, 0.0]",
        "[2.0, 0.0, 0.0]",
        "BadStateSizeException",
        STATE_SIZE_MSG,
    ),
    "empty-known-size": (
        "bq.Roadmap(2)",
        "[1.0]",
        "[1.0, 0.0]",
        "BadStateSizeException",
        STATE_SIZE_MSG,
    ),
    "negative-cost": ("neg_roadmap(-1.0)", "[0.0, 0.0]", "[2.0, 0.0]", "ValueError", None),
}


@pytest.mark.parametrize(
    "build, start, goal, exc, msg", list(ISOLATED_DIJKSTRA.values()), ids=list(ISOLATED_DIJKSTRA)
)
def test_dijkstra_refuses_bad_input(build, start, goal, exc, msg):
    out = run_isolated(
        CHILD
        + f"""
r = {build}
try:
    p = bq.dijkstra(r, {start}, {goal})
    res = [None, p.shape]
except Exception as e:
    res = [type(e).__name__, str(e)]
print(json.dumps(res))
""",
        timeout=30,
    ).json()
    assert out[0] == exc, out
    if msg is not None:
        assert out[1] == msg


def random_roadmap(seed, n, int_states, cost_kind, readds=0):
    """Connected roadmap grown through add_node, mirrored in the model."""
    rng = np.random.default_rng(seed)
    if int_states:
        idx = rng.choice(40 * 40, size=n, replace=False)
        pts = np.stack([idx // 40, idx % 40], axis=1).astype(float) - 20.0
    else:
        pts = rng.uniform(-10, 10, size=(n, 2))
    r, model = bq.Roadmap(2), ModelRoadmap(2)

    def cost():
        if cost_kind == "nan" and rng.random() < 0.3:
            return math.nan
        if cost_kind == "ties":
            return float(rng.integers(0, 3))
        if cost_kind == "int":
            return float(rng.integers(0, 20))
        return float(rng.uniform(0, 5))

    order = list(range(n)) + [int(i) for i in rng.integers(1, n, size=readds)]
    for step, i in enumerate(order):
        limit = i if step < n else n
        k = min(limit, int(rng.integers(1, 5)))
        js = rng.choice(limit, size=k, replace=False) if k else []
        nbrs = [tuple(pts[j]) for j in js if j != i or step >= n]
        costs = [cost() for _ in nbrs]
        r.add_node(pts[i], rows(*nbrs) if nbrs else no_rows(), costs)
        model.add_node(tuple(pts[i]), nbrs, costs)
    return r, model, [tuple(p) for p in pts]


def graph_from_nodes(r):
    g = nx.DiGraph()
    for node in r.nodes:
        u = tuple(node.state.tolist())
        g.add_node(u)
        for v, c in zip(map(tuple, node.neighbors.tolist()), node.costs.tolist()):
            if math.isnan(c):
                continue  # an edge of NaN cost can never be taken
            if not g.has_edge(u, v) or g[u][v]["weight"] > c:
                g.add_edge(u, v, weight=c)
    return g


def path_cost(g, path):
    total = 0.0
    for u, v in zip(path, path[1:]):
        assert g.has_edge(u, v), f"{u} -> {v} is not a stored edge"
        total += g[u][v]["weight"]
    return total


@pytest.mark.parametrize(
    "seed, n, int_states, cost_kind",
    [
        (1, 20, True, "int"),
        (2, 60, False, "float"),
        (3, 120, True, "float"),
        (4, 200, False, "int"),
        (5, 90, True, "ties"),
    ],
)
def test_dijkstra_costs_match_networkx(seed, n, int_states, cost_kind):
    r, _, pts = random_roadmap(seed, n, int_states, cost_kind)
    g = graph_from_nodes(r)
    assert nx.is_strongly_connected(g)
    rng = np.random.default_rng(seed + 100)
    for _ in range(12):
        a, b = (pts[i] for i in rng.choice(n, size=2, replace=False))
        path = bq.dijkstra(r, a, b)
        assert path.shape[1] == 2 and path.shape[0] >= 2
        hops = [tuple(p) for p in path.tolist()]
        assert hops[0] == a and hops[-1] == b
        got = path_cost(g, hops)
        want = nx.dijkstra_path_length(g, a, b)
        if cost_kind == "float":
            assert math.isclose(got, want, rel_tol=1e-12, abs_tol=1e-12)
        else:
            assert got == want


def test_nan_cost_edges_are_never_taken():
    # the only route runs over a NaN edge: no path, and no error
    assert bq.dijkstra(neg_roadmap(math.nan), [0.0, 0.0], [2.0, 0.0]).shape == (0, 0)
    # a direct NaN edge loses to a detour, whichever the search meets first
    r = bq.Roadmap(2)
    r.add_node([0.0, 0.0], no_rows(), [])
    r.add_node([2.0, 0.0], rows([0.0, 0.0]), [math.nan])
    r.add_node([1.0, 1.0], rows([0.0, 0.0], [2.0, 0.0]), [1.0, 1.0])
    for start, goal in (([0.0, 0.0], [2.0, 0.0]), ([2.0, 0.0], [0.0, 0.0])):
        path = bq.dijkstra(r, start, goal)
        assert path.tolist() == [start, [1.0, 1.0], goal]


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_dijkstra_with_nan_costs_matches_networkx_without_them(seed):
    n = 80
    r, _, pts = random_roadmap(seed, n, False, "nan")
    g = graph_from_nodes(r)
    rng = np.random.default_rng(seed + 100)
    reachable = 0
    for _ in range(25):
        a, b = (pts[i] for i in rng.choice(n, size=2, replace=False))
        path = bq.dijkstra(r, a, b)
        if not nx.has_path(g, a, b):
            assert path.shape == (0, 0)
            continue
        reachable += 1
        hops = [tuple(p) for p in path.tolist()]
        assert hops[0] == a and hops[-1] == b
        assert math.isclose(
            path_cost(g, hops), nx.dijkstra_path_length(g, a, b), rel_tol=1e-12, abs_tol=1e-12
        )
    assert reachable > 0


@pytest.mark.parametrize(
    "seed, n, int_states, readds, cost_kind",
    [
        (7, 40, True, 0, "ties"),
        (8, 150, True, 0, "ties"),
        (9, 80, False, 15, "ties"),
        (10, 120, True, 30, "ties"),
        # Real costs: no two priorities meet, so the search never needs the heap's order.
        (14, 300, False, 20, "uniform"),
        # Costs in 0..19: ties turn up part way through many searches.
        (15, 300, True, 20, "int"),
    ],
)
def test_dijkstra_paths_match_replica(seed, n, int_states, readds, cost_kind):
    """Integer costs in {0, 1, 2} make many equal-priority entries, so the
    exact path depends on the heap's tie order."""
    r, model, pts = random_roadmap(seed, n, int_states, cost_kind, readds)
    assert_matches_model(r, model)
    rows_ = model.states()
    g = graph_from_nodes(r)
    rng = np.random.default_rng(seed + 200)
    pairs = [tuple(pts[i] for i in rng.choice(n, size=2, replace=False)) for _ in range(25)]
    pairs += [(pts[0], (99.5, 99.5)), (pts[1], pts[1])]
    for a, b in pairs:
        want = replica_dijkstra(model.adj, rows_, a, b)
        got = [tuple(p) for p in bq.dijkstra(r, a, b).tolist()]
        assert got == want, (a, b)
        if want:
            assert path_cost(g, got) == nx.dijkstra_path_length(g, a, b)
        elif a != b:
            assert not (b in g and nx.has_path(g, a, b))


@pytest.mark.parametrize("cost_kind", ["uniform", "ties"])
def test_dijkstra_sees_every_change_between_searches(cost_kind):
    """Searches between add_node calls (new states, and stored states given new
    lists) must follow the roadmap as it is at each search."""
    r, model, pts = random_roadmap(21, 60, False, cost_kind)
    rng = np.random.default_rng(22)
    for step in range(40):
        a, b = (pts[i] for i in rng.choice(len(pts), size=2, replace=False))
        want = replica_dijkstra(model.adj, model.states(), a, b)
        assert [tuple(p) for p in bq.dijkstra(r, a, b).tolist()] == want, step
        # A new state, or a stored one again, linked to a few stored states.
        state = tuple(rng.uniform(-10, 10, 2)) if step % 2 else pts[int(rng.integers(len(pts)))]
        nbrs = [pts[int(i)] for i in rng.choice(len(pts), size=3, replace=False)]
        nbrs = [p for p in nbrs if p != state]
        costs = [
            float(rng.integers(0, 3)) if cost_kind == "ties" else rng.uniform(0, 5) for _ in nbrs
        ]
        r.add_node(np.array(state), rows(*nbrs), costs)
        model.add_node(state, nbrs, costs)
        if state not in pts:
            pts.append(state)
