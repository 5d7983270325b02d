"""Tests for the k-d tree index `KD_Tree` and its exception types.

Besides hand-checked cases on a small tree, the searches are cross-checked two ways:
against numpy brute force (distances must match exactly), and against a plain-Python
model of the tree that repeats the insertion rule and the search walk node for node, so
that the order of equally distant results is checked too.
"""

import collections
import math
import textwrap

import numpy as np
import pytest
from common import EMPTY_TREE_MSG, EXAMPLE_ROWS, TREE_SIZE_MSG, run_isolated
from oracles import (
    LARGEST,
    ModelTree,
    balanced_shape,
    check_split_invariant,
    dot_squared_distance,
    nodes_at,
    sort_build,
    squared_distance,
)

from _brimquell import BadStateSizeException, EmptyTreeException, KD_Tree, Roadmap


@pytest.fixture
def example_tree():
    return KD_Tree(np.array(EXAMPLE_ROWS, dtype=float))


def empty_tree(dim=2):
    return KD_Tree(np.zeros((0, dim)))


def levels_of(tree):
    """Every level of a module tree, root first, until the first empty level."""
    out = []
    while True:
        rows = tree.at_depth(len(out))
        if rows.shape[0] == 0:
            return out
        out.append(rows)


def row_key(row):
    # repr keeps NaN comparable with itself, so multisets of rows can be compared
    return tuple(repr(float(x)) for x in row)


def model_of_built(tree, n, dim):
    """Reads a tree built from n matrix rows into a ModelTree.

    The shape of a median build depends on n alone, so the left-to-right levels from
    at_depth place every row; this also checks that each level has the expected size.
    """
    model = ModelTree()
    model.root, model.dim, model.count = balanced_shape(n), dim, n
    depth = 0
    while True:
        slots = nodes_at(model.root, depth)
        rows = tree.at_depth(depth)
        assert rows.shape == (len(slots), dim), f"level {depth}"
        if not slots:
            return model
        for node, row in zip(slots, rows):
            node.state = tuple(row.tolist())
        depth += 1


# --------------------------------------------------------------------------------------
# The small example tree
# --------------------------------------------------------------------------------------


class TestExampleTree:
    def test_levels_and_count(self, example_tree):
        assert example_tree.at_depth(0).tolist() == [[7, 2]]
        assert example_tree.at_depth(1).tolist() == [[5, 4], [9, 6]]
        assert example_tree.at_depth(2).tolist() == [[2, 3], [4, 7], [8, 1]]
        for depth in (3, 4, -1, -(2**31), 2**31 - 1):
            assert example_tree.at_depth(depth).shape == (0, 2)
        assert example_tree.count_states() == 6

    def test_append_descends_ties_to_the_right(self, example_tree):
        # ties the root's x, so right; 5 < 6 so left of (9, 6); 7 < 8 so left of (8, 1)
        example_tree.append_state(np.array([7.0, 5.0]))
        assert example_tree.at_depth(3).tolist() == [[7, 5]]
        assert example_tree.at_depth(2).tolist() == [[2, 3], [4, 7], [8, 1]]
        assert example_tree.count_states() == 7

    @pytest.mark.parametrize(
        "query, expected",
        [
            ((9, 2), (8, 1)),
            ((7, 5), (9, 6)),  # ties the root's split, still finds the far side's best
            ((7, 2), (7, 2)),
            ((6, 3), (7, 2)),  # (7, 2) and (5, 4) both at 2: the root is met first
            ((-100, 100), (4, 7)),
        ],
    )
    def test_nearest(self, example_tree, query, expected):
        got = example_tree.nearest_neighbor(np.array(query, dtype=float))
        assert got.shape == (2,) and got.dtype == np.float64
        assert tuple(got) == expected

    @pytest.mark.parametrize(
        "query, k, expected",
        [
            ((7, 2), 3, [(7, 2), (8, 1), (5, 4)]),
            ((6, 3), 10, [(7, 2), (5, 4), (8, 1), (2, 3), (9, 6), (4, 7)]),
            ((6, 3), 6, [(7, 2), (5, 4), (8, 1), (2, 3), (9, 6), (4, 7)]),
            ((6, 3), 2, [(7, 2), (5, 4)]),
            ((7, 5), 2, [(9, 6), (5, 4)]),
            ((7, 5), 1, [(9, 6)]),
            ((6, 3), 40, [(7, 2), (5, 4), (8, 1), (2, 3), (9, 6), (4, 7)]),
        ],
    )
    def test_k_nearest_order(self, example_tree, query, k, expected):
        got = example_tree.k_nearest_neighbors(np.array(query, dtype=float), k)
        assert got.shape == (len(expected), 2) and got.dtype == np.float64
        assert [tuple(r) for r in got] == expected

    def test_single_row_tree(self):
        tree = KD_Tree(np.array([[1.0, 2.0, 3.0]]))
        assert tree.at_depth(0).tolist() == [[1, 2, 3]]
        assert tree.at_depth(1).shape == (0, 3)
        assert tree.count_states() == 1
        for q in ([1, 2, 3], [-50, 7, 1e6]):
            assert tree.nearest_neighbor(np.array(q, float)).tolist() == [1, 2, 3]
            assert tree.k_nearest_neighbors(np.array(q, float), 5).tolist() == [[1, 2, 3]]


# --------------------------------------------------------------------------------------
# Empty trees, sizes, exceptions and argument handling
# --------------------------------------------------------------------------------------


class TestEmptyAndErrors:
    def test_exception_classes(self):
        for exc in (BadStateSizeException, EmptyTreeException):
            assert issubclass(exc, Exception)
            assert exc.__module__ == "_brimquell"
        assert not issubclass(BadStateSizeException, EmptyTreeException)
        assert not issubclass(EmptyTreeException, BadStateSizeException)

    @pytest.mark.parametrize("shape", [(0, 0), (0, 2), (0, 3)])
    def test_empty_tree(self, shape):
        tree = KD_Tree(np.zeros(shape))
        assert tree.count_states() == 0
        for depth in (0, 1, -1):
            assert tree.at_depth(depth).shape == (0, 0)
        # emptiness is reported before the query's size is looked at
        for q in (np.zeros(2), np.zeros(3), np.zeros(7)):
            with pytest.raises(EmptyTreeException) as info:
                tree.nearest_neighbor(q)
            assert str(info.value) == EMPTY_TREE_MSG
            for k in (3, 0, -1):
                with pytest.raises(EmptyTreeException) as info:
                    tree.k_nearest_neighbors(q, k)
                assert str(info.value) == EMPTY_TREE_MSG

    def test_first_state_fixes_dimension_of_empty_tree(self):
        tree = KD_Tree(np.zeros((0, 3)))
        tree.append_state(np.array([4.0, 5.0]))
        assert tree.count_states() == 1
        assert tree.at_depth(0).tolist() == [[4, 5]]
        assert tree.nearest_neighbor(np.array([0.0, 0.0])).tolist() == [4, 5]
        with pytest.raises(BadStateSizeException):
            tree.append_state(np.zeros(3))
        with pytest.raises(BadStateSizeException):
            tree.nearest_neighbor(np.zeros(3))

    @pytest.mark.parametrize("size", [0, 1, 3, 5])
    def test_wrong_size_changes_nothing(self, example_tree, size):
        before = [lvl.copy() for lvl in levels_of(example_tree)]
        q = np.ones(size)
        with pytest.raises(BadStateSizeException) as info:
            example_tree.append_state(q)
        assert str(info.value) == TREE_SIZE_MSG
        with pytest.raises(BadStateSizeException) as info:
            example_tree.nearest_neighbor(q)
        assert str(info.value) == TREE_SIZE_MSG
        for k in (2, 0, -3):  # the size check comes before k is looked at
            with pytest.raises(BadStateSizeException) as info:
                example_tree.k_nearest_neighbors(q, k)
            assert str(info.value) == TREE_SIZE_MSG
        assert example_tree.count_states() == 6
        after = levels_of(example_tree)
        assert len(after) == len(before)
        for b, a in zip(before, after):
            np.testing.assert_array_equal(a, b)
        # and the tree keeps working at its own size
        example_tree.append_state(np.array([7.0, 5.0]))
        assert example_tree.count_states() == 7

    def test_states_without_coordinates_are_refused(self):
        with pytest.raises(ValueError):
            KD_Tree(np.zeros((3, 0)))
        for tree in (KD_Tree(np.zeros((0, 0))), KD_Tree(np.zeros((0, 4)))):
            with pytest.raises(ValueError):
                tree.append_state(np.zeros(0))
            assert tree.count_states() == 0
            assert tree.at_depth(0).shape == (0, 0)
            with pytest.raises(EmptyTreeException):
                tree.nearest_neighbor(np.zeros(0))
            tree.append_state(np.array([1.0, 2.0]))
            assert tree.at_depth(0).tolist() == [[1, 2]]
            assert tree.count_states() == 1

    @pytest.mark.parametrize("k", [0, -1, -7, -(2**31)])
    def test_k_not_positive_gives_no_rows(self, k):
        for tree, q in (
            (KD_Tree(np.array(EXAMPLE_ROWS, float)), np.array([6.0, 3.0])),
            (KD_Tree(np.arange(15.0).reshape(3, 5)), np.zeros(5)),
        ):
            got = tree.k_nearest_neighbors(q, k)
            assert got.shape == (0, q.size) and got.dtype == np.float64

    def test_k_range(self, example_tree):
        q = np.array([6.0, 3.0])
        assert example_tree.k_nearest_neighbors(q, 2**31 - 1).shape == (6, 2)
        with pytest.raises(TypeError):
            example_tree.k_nearest_neighbors(q, 2**31)
        with pytest.raises(TypeError):
            example_tree.k_nearest_neighbors(q, 2.0)
        with pytest.raises(TypeError):
            example_tree.at_depth(1.0)

    def test_duplicates_are_separate_states(self):
        tree = KD_Tree(np.array([[1.0, 1.0], [1.0, 1.0], [0.0, 0.0]]))
        tree.append_state(np.array([1.0, 1.0]))
        tree.append_state(np.array([1.0, 1.0]))
        assert tree.count_states() == 5
        assert sum(len(level) for level in levels_of(tree)) == 5
        got = tree.k_nearest_neighbors(np.array([1.0, 1.0]), 10)
        assert got.tolist() == [[1, 1]] * 4 + [[0, 0]]
        assert tree.k_nearest_neighbors(np.array([0.9, 1.2]), 4).tolist() == [[1, 1]] * 4


class TestConversions:
    @pytest.mark.parametrize(
        "make",
        [
            lambda rows: np.array(rows, dtype=float),  # row-major
            lambda rows: np.asfortranarray(np.array(rows, dtype=float)),
            lambda rows: [list(r) for r in rows],  # nested list of ints
            lambda rows: np.array(rows, dtype=np.int32),
            lambda rows: np.repeat(np.array(rows, dtype=float), 2, axis=0)[::2],  # strided view
        ],
    )
    def test_constructor_inputs(self, make):
        tree = KD_Tree(make(EXAMPLE_ROWS))
        assert tree.at_depth(1).tolist() == [[5, 4], [9, 6]]
        assert tree.at_depth(2).tolist() == [[2, 3], [4, 7], [8, 1]]

    def test_one_dimensional_matrix_is_a_column(self):
        tree = KD_Tree(np.array([3.0, 1.0, 2.0]))
        assert tree.count_states() == 3
        assert tree.at_depth(0).tolist() == [[2.0]]
        assert tree.nearest_neighbor(np.array([0.4])).tolist() == [1.0]

    def test_state_shapes(self, example_tree):
        column = np.array([[9.0], [2.0]])
        assert example_tree.nearest_neighbor(column).tolist() == [8, 1]
        assert example_tree.k_nearest_neighbors([9, 2], 1).tolist() == [[8, 1]]
        example_tree.append_state(np.array([[7.0], [5.0]]))
        assert example_tree.at_depth(3).tolist() == [[7, 5]]
        with pytest.raises(TypeError):
            example_tree.append_state(np.array([[7.0, 5.0]]))
        with pytest.raises(TypeError):
            example_tree.nearest_neighbor(np.array([[9.0, 2.0]]))
        with pytest.raises(TypeError):
            example_tree.nearest_neighbor(np.zeros((2, 1, 1)))
        with pytest.raises(TypeError):
            example_tree.k_nearest_neighbors(np.array([9.0, 2.0]), k=1)
        assert example_tree.count_states() == 7

    def test_results_and_inputs_are_copies(self):
        rows = np.array(EXAMPLE_ROWS, dtype=float, order="F")
        tree = KD_Tree(rows)
        rows[:] = -1.0
        state = np.array([7.0, 5.0])
        tree.append_state(state)
        state[:] = 100.0
        level = tree.at_depth(0)
        level[:] = 50.0
        nearest = tree.nearest_neighbor(np.array([7.0, 2.0]))
        nearest[:] = 50.0
        knn = tree.k_nearest_neighbors(np.array([7.0, 2.0]), 3)
        knn[:] = 50.0
        assert tree.at_depth(0).tolist() == [[7, 2]]
        assert tree.at_depth(3).tolist() == [[7, 5]]
        assert tree.k_nearest_neighbors(np.array([7.0, 2.0]), 3).tolist() == [
            [7, 2],
            [8, 1],
            [5, 4],
        ]


# --------------------------------------------------------------------------------------
# Structure of built and grown trees
# --------------------------------------------------------------------------------------


class TestStructure:
    @pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 8, 9, 15, 16, 100, 257])
    @pytest.mark.parametrize("dim", [1, 2, 3])
    def test_build_matches_sorted_median_build(self, n, dim):
        # distinct values in every column leave no choice in the build
        rng = np.random.default_rng(1000 * n + dim)
        rows = np.column_stack([rng.permutation(n) * 0.5 - 3 for _ in range(dim)])
        tree = KD_Tree(rows)
        expected = ModelTree()
        expected.root = sort_build([tuple(r) for r in rows.tolist()])
        got = levels_of(tree)
        want = expected.levels()
        assert len(got) == len(want) == math.ceil(math.log2(n + 1))
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, np.array(w))
        assert tree.count_states() == n

    @pytest.mark.parametrize("dim", [1, 2, 3, 5])
    @pytest.mark.parametrize("seed", [0, 1, 2])
    def test_build_with_ties_is_valid(self, dim, seed):
        rng = np.random.default_rng(seed)
        n = int(rng.integers(50, 200))
        rows = rng.integers(0, 3, size=(n, dim)).astype(float)
        tree = KD_Tree(rows)
        model = model_of_built(tree, n, dim)  # checks the balanced level sizes
        stored = check_split_invariant(model.root)
        assert sorted(stored) == sorted(map(tuple, rows.tolist()))
        assert tree.count_states() == n

    @pytest.mark.parametrize("dim", [1, 2, 5])
    def test_appended_levels_follow_insertion_rule(self, dim):
        rng = np.random.default_rng(7 + dim)
        tree = empty_tree(dim)
        model = ModelTree()
        for row in rng.integers(0, 4, size=(120, dim)).astype(float):
            tree.append_state(row)
            model.append(row)
        got = levels_of(tree)
        want = model.levels()
        assert len(got) == len(want)
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, np.array(w))
        assert tree.count_states() == 120
        check_split_invariant(model.root)


# --------------------------------------------------------------------------------------
# Searches against brute force and against the Python model
# --------------------------------------------------------------------------------------


def grid_states(rng, n, dim):
    return rng.integers(0, 5, size=(n, dim)).astype(float)


def make_tree(rows, mode):
    if mode == "built":
        return KD_Tree(rows)
    if mode == "appended":
        tree = empty_tree(rows.shape[1])
        start = 0
    else:  # mixed: built from the first part, grown with the rest
        start = len(rows) // 3
        tree = KD_Tree(rows[:start])
    for row in rows[start:]:
        tree.append_state(row)
    return tree


def queries_for(rng, rows, dim, count=8):
    qs = [rng.integers(-1, 6, size=dim).astype(float) for _ in range(count)]
    qs += [rng.integers(-2, 12, size=dim) / 2.0 for _ in range(3)]
    qs += [rows[i] for i in rng.choice(len(rows), 3)]
    return qs


def brute_force_distances(rows, q):
    with np.errstate(over="ignore", invalid="ignore"):
        d = ((rows - q) ** 2).sum(axis=1)
        return np.sort(d[d < LARGEST])


def check_row_multiset(got, rows):
    stored = collections.Counter(row_key(r) for r in rows)
    returned = collections.Counter(row_key(r) for r in got)
    assert not returned - stored, "returned rows that are not stored (or too many copies)"


def check_search_against_brute_force(tree, rows, q, ks):
    expected = brute_force_distances(rows, q)
    for k in ks:
        got = tree.k_nearest_neighbors(q, k)
        assert got.shape == (min(k, len(expected)), rows.shape[1])
        got_d = ((got - q) ** 2).sum(axis=1)
        np.testing.assert_array_equal(got_d, expected[:k])
        check_row_multiset(got, rows)
    if len(expected):
        nearest = tree.nearest_neighbor(q)
        assert ((nearest - q) ** 2).sum() == expected[0]
        check_row_multiset([nearest], rows)
    else:
        with pytest.raises(ValueError):
            tree.nearest_neighbor(q)


class TestSearchAgainstBruteForce:
    @pytest.mark.parametrize("mode", ["built", "appended", "mixed"])
    @pytest.mark.parametrize("dim", [1, 2, 3, 5])
    @pytest.mark.parametrize("seed", [0, 1])
    def test_grid_data(self, mode, dim, seed):
        rng = np.random.default_rng(100 * seed + dim)
        n = int(rng.integers(60, 220))
        rows = grid_states(rng, n, dim)
        tree = make_tree(rows, mode)
        assert tree.count_states() == n
        ks = [1, 2, 7, 32, 33, 40, 100, n, n + 3]
        for q in queries_for(rng, rows, dim):
            check_search_against_brute_force(tree, rows, q, ks)


MODEL_KS = [1, 2, 5, 7, 31, 32, 33, 40, 64, 100]


def check_against_model(tree, model, rows, rng):
    """Nearest and k-nearest rows equal the model walk's, in the same order."""
    for q in queries_for(rng, rows, model.dim, count=10):
        want = model.nearest(q)
        if want is None:
            with pytest.raises(ValueError):
                tree.nearest_neighbor(q)
        else:
            assert tuple(tree.nearest_neighbor(q).tolist()) == want
        for k in MODEL_KS + [model.count, model.count + 1]:
            got = tree.k_nearest_neighbors(q, k)
            want = model.k_nearest(q, k)
            assert got.shape == (len(want), model.dim), (q, k)
            assert [tuple(r) for r in got.tolist()] == want, (q, k)


class TestSearchAgainstModel:
    """Same rows in the same order as the Python walk, ties included.

    k above 32 is included on purpose: long neighbour lists are kept differently inside
    the module, and their tie order must not change.
    """

    @pytest.mark.parametrize("dim", [1, 2, 3, 5])
    @pytest.mark.parametrize("seed", [0, 1])
    def test_appended_grid(self, dim, seed):
        rng = np.random.default_rng(500 + 10 * seed + dim)
        rows = grid_states(rng, 160, dim)
        tree, model = empty_tree(dim), ModelTree()
        for row in rows:
            tree.append_state(row)
            model.append(row)
        check_against_model(tree, model, rows, rng)

    @pytest.mark.parametrize("dim", [1, 2, 3, 5])
    def test_built_then_appended_grid(self, dim):
        rng = np.random.default_rng(900 + dim)
        built = grid_states(rng, 90, dim)
        tree = KD_Tree(built)
        model = model_of_built(tree, len(built), dim)
        check_against_model(tree, model, built, rng)
        extra = grid_states(rng, 70, dim)
        for row in extra:
            tree.append_state(row)
            model.append(row)
        for g, w in zip(levels_of(tree), model.levels()):
            np.testing.assert_array_equal(g, np.array(w))
        check_against_model(tree, model, np.vstack([built, extra]), rng)

    @pytest.mark.parametrize("dim", [1, 2, 3])
    def test_float_data(self, dim):
        # distinct distances: the order is decided by exact double arithmetic
        rng = np.random.default_rng(40 + dim)
        rows = rng.normal(size=(150, dim))
        tree = KD_Tree(rows[:60])
        model = model_of_built(tree, 60, dim)
        for row in rows[60:]:
            tree.append_state(row)
            model.append(row)
        check_against_model(tree, model, rows, rng)


class TestSearchAgainstModelHigherDimensions:
    """The walk skips subtrees whose bounding box lies beyond the admission bound, and
    matrix rows are stored in build order with a map back to insertion order; neither
    may change a row or a tie. Small integer grids make many exact ties and distances
    whose sums are exact in any order, so the plain walk is an exact oracle here."""

    @pytest.mark.parametrize("dim", [4, 6, 8, 9])
    @pytest.mark.parametrize("seed", [0, 1, 2])
    def test_built_then_appended(self, dim, seed):
        rng = np.random.default_rng(1300 + 10 * seed + dim)
        n_built = int(rng.integers(40, 400))
        built = rng.integers(0, 4, size=(n_built, dim)).astype(float)
        tree = KD_Tree(built)
        model = model_of_built(tree, n_built, dim)
        check_against_model(tree, model, built, rng)
        extra = rng.integers(0, 4, size=(120, dim)).astype(float)
        for row in extra:
            tree.append_state(row)
            model.append(row)
        check_against_model(tree, model, np.vstack([built, extra]), rng)

    @pytest.mark.parametrize("dim", [2, 6])
    def test_clustered_far_queries(self, dim):
        # tight clusters far apart: most subtrees are ruled out by their boxes
        rng = np.random.default_rng(77 + dim)
        centres = rng.integers(-50, 50, size=(6, dim)) * 10.0
        rows = np.vstack([c + rng.integers(0, 3, size=(80, dim)) for c in centres])
        tree, model = empty_tree(dim), ModelTree()
        for row in rows:
            tree.append_state(row)
            model.append(row)
        for q in list(centres + 1.0) + [np.full(dim, 1000.0), np.zeros(dim)]:
            assert tuple(tree.nearest_neighbor(q).tolist()) == model.nearest(q)
            for k in (1, 3, 10, 33, 90, 200):
                got = [tuple(r) for r in tree.k_nearest_neighbors(q, k).tolist()]
                assert got == model.k_nearest(q, k), (q, k)

    def test_state_order_maps_back_to_insertion(self):
        # k_states_nearest of a roadmap goes through insertion indices of its tree;
        # at_depth and the queries of a built tree read the reordered storage
        rng = np.random.default_rng(5)
        rows = rng.normal(size=(257, 3))
        tree = KD_Tree(rows)
        stored = sorted(row_key(r) for level in levels_of(tree) for r in level)
        assert stored == sorted(row_key(r) for r in rows)
        for i in rng.choice(len(rows), 20):
            assert tree.nearest_neighbor(rows[i]).tolist() == rows[i].tolist()


class TestWalksAgainstThePlainWalk:
    """Each dimension from 1 to 8 has a walk of its own (the others share one) that skips
    far subtrees before they are pushed and fetches records ahead; rows and their order
    must stay the plain walk's. Lattices with duplicated points make many exact ties;
    shells of permuted coordinate differences make distances that only the rounding of
    the library's dot product tells apart, which the model then repeats exactly."""

    @staticmethod
    def trees_and_models(rows, mode):
        dim = rows.shape[1]
        if mode == "built":
            tree = KD_Tree(rows)
            model = model_of_built(tree, len(rows), dim)
        else:
            tree, model = empty_tree(dim), ModelTree()
            for row in rows:
                tree.append_state(row)
                model.append(row)
        model.distance = dot_squared_distance
        return tree, model

    @staticmethod
    def check_queries(tree, model, queries, ks):
        for q in queries:
            want = model.nearest(q)
            assert tuple(tree.nearest_neighbor(q).tolist()) == want, q
            for k in ks:
                got = [tuple(r) for r in tree.k_nearest_neighbors(q, k).tolist()]
                assert got == model.k_nearest(q, k), (q, k)

    @pytest.mark.parametrize("dim", [1, 2, 3, 4, 5, 6, 7, 8, 9])
    @pytest.mark.parametrize("mode", ["built", "appended"])
    def test_lattice_with_duplicates(self, dim, mode):
        rng = np.random.default_rng(7100 + dim)
        points = rng.integers(0, 4, size=(int(rng.integers(120, 220)), dim)).astype(float)
        rows = np.repeat(points, rng.integers(1, 4, size=len(points)), axis=0)
        rows = rows[rng.permutation(len(rows))]
        tree, model = self.trees_and_models(rows, mode)
        queries = [rows[i] for i in rng.choice(len(rows), 4)]
        queries += [rng.integers(-2, 10, size=dim) / 2.0 for _ in range(6)]
        queries += [np.full(dim, 1.5), np.full(dim, -3.0)]
        self.check_queries(tree, model, queries, (1, 2, 10, 33, 100, len(rows)))

    @pytest.mark.parametrize("dim", [3, 4, 5, 6, 7, 8, 9])
    @pytest.mark.parametrize("mode", ["built", "appended"])
    def test_distances_rounded_as_the_dot_product(self, dim, mode):
        rng = np.random.default_rng(7300 + dim)
        rows = np.array(
            [
                base[list(p)] * rng.choice([-1.0, 1.0], size=dim)
                for base in rng.uniform(0.5, 1.5, size=(3, dim))
                for p in {tuple(rng.permutation(dim)) for _ in range(100)}
            ]
        )
        rows = np.vstack([rows, rows[rng.choice(len(rows), len(rows) // 4)]])
        rows = rows[rng.permutation(len(rows))]
        queries = [np.zeros(dim), np.full(dim, 2.0**-20), rows[0] * 0.5]
        if dim >= 4:
            # the shells only test something if the two ways of summing differ on them
            assert any(
                dot_squared_distance(q, r) != squared_distance(q, r)
                for q in queries
                for r in rows.tolist()
            )
        tree, model = self.trees_and_models(rows, mode)
        self.check_queries(tree, model, queries, (1, 3, 10, 33, len(rows)))

    @pytest.mark.parametrize("dim", [2, 3, 6])
    def test_random_coordinates_against_brute_force(self, dim):
        # Generic coordinates: far subtrees are often decided by a plane or box bound
        # just below or above the admission bound, so a bound that prunes a little too
        # much shows up as a missing state. The brute force forms each distance as the
        # library's dot product does (on columns), so the k smallest must be equal.
        rng = np.random.default_rng(7500 + dim)
        rows = rng.uniform(0.0, 1.0, size=(3000, dim))
        tree = KD_Tree(rows[:2000])
        for row in rows[2000:]:
            tree.append_state(row)
        for q in rng.uniform(-0.05, 1.05, size=(300, dim)):
            want = np.sort(dot_squared_distance(rows.T, q))
            for k in (1, 10, 40):
                got = dot_squared_distance(tree.k_nearest_neighbors(q, k).T, q)
                np.testing.assert_array_equal(got, want[:k])
            assert dot_squared_distance(tree.nearest_neighbor(q), q) == want[0]


# --------------------------------------------------------------------------------------
# Non-finite coordinates
# --------------------------------------------------------------------------------------


def with_bad_values(rng, rows, fraction=0.2):
    rows = rows.copy()
    bad = [np.nan, np.inf, -np.inf, 1e200, -1e200, np.nan]
    for i in rng.choice(len(rows), int(len(rows) * fraction), replace=False):
        rows[i, rng.integers(rows.shape[1])] = bad[rng.integers(len(bad))]
    return rows


class TestNonFinite:
    ODD_ROWS = np.array(
        [
            [0, 0],
            [np.nan, 1],
            [1, 1],
            [np.inf, 0],
            [1e200, 2],
            [2, np.nan],
            [-np.inf, 3],
            [np.nan, np.nan],
            [1, 2],
        ],
        dtype=float,
    )

    @pytest.mark.parametrize("mode", ["built", "appended", "mixed"])
    def test_odd_rows(self, mode):
        tree = make_tree(self.ODD_ROWS, mode)
        assert tree.count_states() == len(self.ODD_ROWS)
        stored = [row_key(r) for level in levels_of(tree) for r in level]
        assert sorted(stored) == sorted(row_key(r) for r in self.ODD_ROWS)
        # only the finite rows are ever returned, even for a large k
        got = tree.k_nearest_neighbors(np.array([0.0, 0.0]), 50)
        assert got.tolist() == [[0, 0], [1, 1], [1, 2]]
        got = tree.k_nearest_neighbors(np.array([1.0, 1.4]), 2)
        assert got.tolist() == [[1, 1], [1, 2]]
        assert tree.nearest_neighbor(np.array([0.9, 1.7])).tolist() == [1, 2]
        # overflow is relative to the query: at 1e200 the row stored there is at 0
        assert tree.k_nearest_neighbors(np.array([1e200, 2.0]), 5).tolist() == [[1e200, 2]]
        assert tree.nearest_neighbor(np.array([1e200, 2.0])).tolist() == [1e200, 2]

    @pytest.mark.parametrize(
        "q", [[np.nan, 0.0], [0.0, np.nan], [np.inf, 0.0], [-np.inf, 1.0], [0.0, 1e300]]
    )
    def test_query_admitting_nothing(self, q):
        tree = KD_Tree(self.ODD_ROWS)
        q = np.array(q)
        with pytest.raises(ValueError):
            tree.nearest_neighbor(q)
        for k in (1, 5, 40, 100):
            assert tree.k_nearest_neighbors(q, k).shape == (0, 2)
        assert tree.count_states() == len(self.ODD_ROWS)

    def test_only_nan_rows(self):
        rows = np.full((40, 3), np.nan)
        for tree in (make_tree(rows, "built"), make_tree(rows, "appended")):
            with pytest.raises(ValueError):
                tree.nearest_neighbor(np.zeros(3))
            assert tree.k_nearest_neighbors(np.zeros(3), 3).shape == (0, 3)
            assert tree.k_nearest_neighbors(np.zeros(3), 40).shape == (0, 3)
            tree.append_state(np.array([1.0, 2.0, 3.0]))
            assert tree.nearest_neighbor(np.zeros(3)).tolist() == [1, 2, 3]
            assert tree.k_nearest_neighbors(np.zeros(3), 35).tolist() == [[1, 2, 3]]

    @pytest.mark.parametrize("mode", ["built", "appended", "mixed"])
    @pytest.mark.parametrize("dim", [1, 2, 3, 5])
    def test_exact_over_finite_rows(self, mode, dim):
        rng = np.random.default_rng(77 + dim)
        rows = with_bad_values(rng, grid_states(rng, 150, dim))
        tree = make_tree(rows, mode)
        assert tree.count_states() == 150
        ks = [1, 2, 7, 33, 40, 100, 150]
        for q in queries_for(rng, rows[np.isfinite(rows).all(axis=1)], dim):
            check_search_against_brute_force(tree, rows, q, ks)

    @pytest.mark.parametrize("dim", [1, 2, 3])
    def test_walk_order_with_bad_rows(self, dim):
        rng = np.random.default_rng(300 + dim)
        rows = with_bad_values(rng, grid_states(rng, 140, dim))
        tree = KD_Tree(rows[:70])
        model = model_of_built(tree, 70, dim)
        for row in rows[70:]:
            tree.append_state(row)
            model.append(row)
        check_against_model(tree, model, rows[np.isfinite(rows).all(axis=1)], rng)


class TestStorageInWalkOrder:
    """A growing tree stores its nodes again in walk order every time the appended part
    has grown as large as the rest (from about a thousand appends on). The logical
    tree, the insertion indices and every answer must stay those of the plain walk:
    checked across several of those points, on grids full of ties, for trees grown
    from nothing and from a median build."""

    @pytest.mark.parametrize(
        "dim, n_built, n_appended",
        [(2, 0, 4500), (2, 700, 3000), (3, 0, 2600), (6, 1100, 2300), (1, 0, 2200)],
    )
    def test_same_tree_and_answers_as_the_plain_walk(self, dim, n_built, n_appended):
        rng = np.random.default_rng(4100 + dim + n_built)
        built = rng.integers(0, 6, size=(n_built, dim)).astype(float)
        tree = KD_Tree(built) if n_built else empty_tree(dim)
        model = model_of_built(tree, n_built, dim) if n_built else ModelTree()
        extra = rng.integers(0, 6, size=(n_appended, dim)).astype(float)
        rows = np.vstack([built, extra])
        checkpoints = {1023, 1024, 1025, 2047, 2048, 2100, n_appended - 1}
        for i, row in enumerate(extra):
            tree.append_state(row)
            model.append(row)
            if i in checkpoints:
                q = rng.integers(-1, 7, size=dim) / 1.0
                seen = rows[: n_built + i + 1]
                assert tuple(tree.nearest_neighbor(q).tolist()) == model.nearest(q)
                for k in (1, 10, 33, 150):
                    got = [tuple(r) for r in tree.k_nearest_neighbors(q, k).tolist()]
                    assert got == model.k_nearest(q, k), (i, k)
                assert tree.count_states() == len(seen)
        for g, w in zip(levels_of(tree), model.levels(), strict=True):
            np.testing.assert_array_equal(g, np.array(w))
        for q in queries_for(rng, rows, dim, count=4):
            assert tuple(tree.nearest_neighbor(q).tolist()) == model.nearest(q)
            for k in (1, 2, 10, 32, 33, 100):
                got = [tuple(r) for r in tree.k_nearest_neighbors(q, k).tolist()]
                assert got == model.k_nearest(q, k), (q, k)

    def test_roadmap_insertion_indices_survive(self):
        # a roadmap reads states back by insertion index; after its tree was stored
        # again, neighbour lists and nearest queries must still name the right states
        rng = np.random.default_rng(12)
        grid = np.array([(x, y) for x in range(60) for y in range(60)], dtype=float)
        pts = grid[rng.permutation(len(grid))[:3000]]
        r = Roadmap(2)
        model = ModelTree()
        for i, p in enumerate(pts):
            prev = pts[max(0, i - 3) : i]
            r.add_node(p, prev.reshape(-1, 2), np.ones(len(prev)))
            model.append(p)
        for i in rng.choice(len(pts), 30):
            node = r.node_at(pts[i])
            assert node.state.tolist() == pts[i].tolist()
        for q in rng.integers(-2, 62, size=(8, 2)).astype(float):
            assert tuple(r.state_nearest(q).tolist()) == model.nearest(q)
            got = [tuple(x) for x in r.k_states_nearest(q, 12).tolist()]
            assert got == model.k_nearest(q, 12)


# --------------------------------------------------------------------------------------
# Very deep trees (a crash here must not take the other tests down)
# --------------------------------------------------------------------------------------

DEEP_CHAIN_SCRIPT = textwrap.dedent(
    """
    import gc
    import threading
    import numpy as np
    import _brimquell as bq

    # non-decreasing values, each twice: every append goes right (greater or equal),
    # so the tree is a single chain n levels deep. The work runs on a thread with a
    # 128 KiB stack: a walk that recursed once per level would need at least 16 bytes
    # a level (a return address and one saved register), several times that in
    # practice, so it would overflow at this depth and shows in a moment what a chain
    # of millions would show on the main thread's stack.
    n = 8_000
    finished = []


    def work():
        rows = (np.arange(n) // 2).astype(float)[:, None]
        tree = bq.KD_Tree(np.zeros((0, 1)))
        for row in rows:
            tree.append_state(row)

        assert tree.count_states() == n
        assert tree.at_depth(n - 1).tolist() == [rows[-1].tolist()]
        assert tree.at_depth(n // 2 + 1).tolist() == [rows[n // 2 + 1].tolist()]
        assert tree.at_depth(n).shape == (0, 1)

        for q in (rows[0] - 5, rows[-1] + 5, rows[n // 2], rows[n // 3] + 0.25):
            d = ((rows - q) ** 2).sum(axis=1)
            # the walk meets the chain in insertion order, so equal distances keep that order
            expected = rows[np.lexsort((np.arange(n), d))]
            assert (tree.nearest_neighbor(q) == expected[0]).all()
            for k in (1, 5, 40):
                got = tree.k_nearest_neighbors(q, k)
                assert got.shape == (k, 1)
                assert (got == expected[:k]).all(), (q, k, got[:6])
        del tree
        gc.collect()
        finished.append(True)


    threading.stack_size(128 * 1024)
    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    assert finished, "the walk failed on its small stack"
    print("done")
    """
)


def test_deep_chain_of_appends():
    result = run_isolated(DEEP_CHAIN_SCRIPT)
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
    assert result.stdout.strip() == "done"
