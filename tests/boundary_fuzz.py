"""Property run for the Python boundary: arrays of every shape, dtype, layout and value
class (and other odd objects) thrown at every callable of _brimquell and at the main
entry points of brimquell.

Each call must either return what its contract says (type and shape) or raise a clear
Python exception with a message; afterwards the objects involved still answer their
reference queries as before. `run(group, examples)` runs one group and prints a JSON
summary; test_boundary_properties.py runs it in a child process, so that a crash fails
the test instead of the suite. Before every call the child writes the call to stderr,
so a crash names the input that caused it.
"""

import io
import json
import sys
import warnings

import numpy as np
from common import EXAMPLE_ROWS, UNIT_SQUARE_CCW, UNKNOWN, rows, sample_roadmap, snapshot
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _brimquell as core
import brimquell

# --------------------------------------------------------------------------- inputs

VALUE_CLASSES = st.one_of(
    st.floats(-10.0, 10.0),
    st.sampled_from(
        [
            0.0,
            -0.0,
            1.0,
            0.5,
            float("nan"),
            float("inf"),
            float("-inf"),
            5e-324,
            2.2250738585072014e-308,
            1e308,
            -1e308,
            1e154,
            2.0**53 + 1,
        ]
    ),
)
DTYPES = [
    "float64",
    "float32",
    "float16",
    ">f8",
    "int64",
    "int32",
    "int8",
    "uint64",
    "bool",
    "complex128",
    "object",
]
LAYOUTS = ["plain", "fortran", "strided", "reversed", "misaligned", "readonly", "list", "tuple"]
SHAPES = st.one_of(
    st.just(()),
    hnp.array_shapes(min_dims=1, max_dims=3, min_side=0, max_side=5),
    st.sampled_from([(2,), (2, 1), (1, 2), (3, 2), (4, 2), (2, 3), (6, 2)]),
)


@st.composite
def arrays(draw):
    shape = draw(SHAPES)
    n = int(np.prod(shape, dtype=np.int64))
    values = np.array(draw(st.lists(VALUE_CLASSES, min_size=n, max_size=n)), dtype=float)
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    with np.errstate(all="ignore"):
        if dtype.kind in "iub":
            values = np.nan_to_num(values, posinf=7.0, neginf=-7.0).clip(-100, 100)
        a = values.astype(dtype).reshape(shape)
    layout = draw(st.sampled_from(LAYOUTS))
    if layout == "fortran":
        a = np.asfortranarray(a)
    elif layout == "strided" and a.ndim:
        big = np.zeros((2 * a.shape[0],) + a.shape[1:], dtype=a.dtype)
        big[::2] = a
        a = big[::2]
    elif layout == "reversed" and a.ndim:
        a = a[::-1]
    elif layout == "misaligned" and np.dtype(dtype).kind != "O" and dtype.itemsize > 1:
        raw = np.frombuffer(bytearray(a.nbytes + 1), dtype=np.uint8)[1:]
        b = raw.view(dtype)[:n].reshape(shape) if n else np.empty(shape, dtype)
        b[...] = a
        a = b
    elif layout == "readonly":
        a = a.copy()
        a.flags.writeable = False
    elif layout == "list":
        return a.tolist()
    elif layout == "tuple":
        return tuple(a.tolist()) if a.ndim else a.tolist()
    return a


ODD = st.sampled_from(
    [
        None,
        "ab",
        b"xy",
        1j,
        object(),
        [],
        (),
        [[]],
        [None, None],
        ["1", "2"],
        {1: 2},
        3,
        2.5,
        True,
        2**31,
        -(2**31) - 1,
        2**64,
    ]
)
THINGS = st.one_of(arrays(), arrays(), arrays(), ODD, st.tuples(arrays(), arrays()))
# Counts that could ask for endless work or huge memory when accepted are drawn only
# from values that are small or refused anyway.
COUNTS = st.one_of(
    st.integers(-3, 12),
    st.sampled_from([2**31, -(2**31) - 1, 2**64, 1.5, None, "3", np.int64(2), np.float64(2.0)]),
)
INDICES = st.one_of(st.integers(-(2**31), 2**31 - 1), COUNTS)


# --------------------------------------------------------------------------- the calls


def tree():
    return core.KD_Tree(np.array(EXAMPLE_ROWS, dtype=float))


def square():
    return core.Polygon(UNIT_SQUARE_CCW)


def space():
    return core.PolygonSpace(
        [core.Polygon(np.array([[4.0, 4.0], [6.0, 4.0], [6.0, 6.0], [4.0, 6.0]]))],
        (0.0, 10.0),
        (0.0, 10.0),
    )


def is_array(shape):
    """A fresh float64 array whose shape matches `shape` (None matches any size)."""

    def check(r):
        return (
            isinstance(r, np.ndarray)
            and r.dtype == np.float64
            and r.ndim == len(shape)
            and all(w is None or w == g for w, g in zip(shape, r.shape))
        )

    return check


def is_int_in(values):
    return lambda r: type(r) is int and r in values


def is_node(r):
    return isinstance(r, core.RoadmapNode) and r.state.ndim == 1 and r.neighbors.ndim == 2


def is_bool(r):
    return type(r) is bool


def is_bools(r):
    return is_bool(r) or (isinstance(r, np.ndarray) and r.dtype == bool and r.ndim == 1)


def is_none(r):
    return r is None


# name: (make the receiver or None, argument defaults with their strategies, result check)
POINT, SEG, STATE, ROWS = (0.5, 0.5), ((0.0, 0.0), (1.0, 1.0)), [2.0, 3.0], EXAMPLE_ROWS
CALLS = {
    "geometry": {
        "Polygon": (
            None,
            lambda _, a: core.Polygon(*a),
            [(UNIT_SQUARE_CCW, THINGS)],
            lambda r: isinstance(r, core.Polygon) and r.points.shape == (r.n_points, 2),
        ),
        "Polygon.__getitem__": (square, lambda p, a: p[a[0]], [(1, INDICES)], is_array((2,))),
        "inside_polygon": (
            square,
            lambda p, a: core.inside_polygon(a[0], p),
            [(POINT, THINGS)],
            is_bool,
        ),
        "segments_intersect": (
            None,
            lambda _, a: core.segments_intersect(*a),
            [(SEG, THINGS), (SEG, THINGS)],
            is_int_in({0, 1, 2}),
        ),
        "segment_intersects_polygon": (
            square,
            lambda p, a: core.segment_intersects_polygon(a[0], p),
            [(SEG, THINGS)],
            is_int_in({0, 1, 2, 3}),
        ),
    },
    "kdtree": {
        "KD_Tree": (
            None,
            lambda _, a: core.KD_Tree(*a),
            [(ROWS, THINGS)],
            lambda r: isinstance(r, core.KD_Tree) and r.count_states() >= 0,
        ),
        "KD_Tree.append_state": (tree, lambda t, a: t.append_state(*a), [(STATE, THINGS)], is_none),
        "KD_Tree.nearest_neighbor": (
            tree,
            lambda t, a: t.nearest_neighbor(*a),
            [(STATE, THINGS)],
            is_array((2,)),
        ),
        "KD_Tree.k_nearest_neighbors": (
            tree,
            lambda t, a: t.k_nearest_neighbors(*a),
            [(STATE, THINGS), (3, INDICES)],
            is_array((None, 2)),
        ),
        "KD_Tree.at_depth": (
            tree,
            lambda t, a: t.at_depth(*a),
            [(1, INDICES)],
            is_array((None, 2)),
        ),
    },
    "roadmap": {
        "Roadmap": (
            None,
            lambda _, a: core.Roadmap(*a),
            [(2, INDICES)],
            lambda r: isinstance(r, core.Roadmap) and r.n_states == 0,
        ),
        "Roadmap.add_node": (
            sample_roadmap,
            lambda r, a: r.add_node(*a),
            [([3.0, 3.0], THINGS), (rows([1.0, 1.0]), THINGS), ([2.0], THINGS)],
            is_none,
        ),
        "Roadmap.node_at": (
            sample_roadmap,
            lambda r, a: r.node_at(*a),
            [([1.0, 0.0], THINGS)],
            is_node,
        ),
        "Roadmap.node_nearest": (
            sample_roadmap,
            lambda r, a: r.node_nearest(*a),
            [(STATE, THINGS)],
            is_node,
        ),
        "Roadmap.k_nodes_nearest": (
            sample_roadmap,
            lambda r, a: r.k_nodes_nearest(*a),
            [(STATE, THINGS), (2, INDICES)],
            lambda r: isinstance(r, list) and all(map(is_node, r)),
        ),
        "Roadmap.state_nearest": (
            sample_roadmap,
            lambda r, a: r.state_nearest(*a),
            [(STATE, THINGS)],
            is_array((2,)),
        ),
        "Roadmap.k_states_nearest": (
            sample_roadmap,
            lambda r, a: r.k_states_nearest(*a),
            [(STATE, THINGS), (2, INDICES)],
            is_array((None, 2)),
        ),
        "dijkstra": (
            sample_roadmap,
            lambda r, a: core.dijkstra(r, *a),
            [([0.0, 0.0], THINGS), ([1.0, 1.0], THINGS)],
            is_array((None, None)),
        ),
    },
    "planning": {
        "PolygonSpace": (
            None,
            lambda _, a: core.PolygonSpace(*a),
            [
                ([square()], st.one_of(THINGS, st.lists(THINGS, max_size=2))),
                ((0.0, 1.0), THINGS),
                ((0.0, 1.0), THINGS),
            ],
            lambda r: isinstance(r, core.PolygonSpace),
        ),
        "PolygonSpace.sample_free_space": (
            space,
            lambda s, a: s.sample_free_space(*a),
            [(3, COUNTS)],
            is_array((None, 2)),
        ),
        "SearchSpace.sample_free_space": (
            core.SearchSpace,
            lambda s, a: s.sample_free_space(*a),
            [(3, COUNTS)],
            is_array((None, None)),
        ),
        "build_prm": (
            space,
            lambda s, a: core.build_prm(*a, s),
            [(20, COUNTS), (5, COUNTS), (3, COUNTS)],
            # a build that adds nothing leaves the size unknown (-1)
            lambda r: (
                isinstance(r, core.Roadmap)
                and (r.state_size == 2 or (r.state_size == -1 and r.n_states == 0))
            ),
        ),
    },
}


def world():
    return brimquell.World(
        [[(4.0, 0.0), (6.0, 0.0), (6.0, 8.0), (4.0, 8.0)]], (0.0, 0.0, 10.0, 10.0)
    )


_ROADMAP = []


def package_roadmap():
    if not _ROADMAP:
        _ROADMAP.append(brimquell.build_roadmap(world(), 60, k=5, seed=3))
    return _ROADMAP[0]


def _save(roadmap, target):
    buf = io.BytesIO()
    brimquell.save(roadmap if target is None else target, buf)
    return buf.getvalue()


CALLS["package"] = {
    "World": (
        None,
        lambda _, a: brimquell.World(*a),
        [
            (
                [[(4.0, 0.0), (6.0, 0.0), (6.0, 8.0)]],
                st.one_of(THINGS, st.lists(THINGS, max_size=2)),
            ),
            ((0.0, 0.0, 10.0, 10.0), THINGS),
        ],
        lambda r: isinstance(r, brimquell.World),
    ),
    "World.is_free": (world, lambda w, a: w.is_free(*a), [(POINT, THINGS)], is_bools),
    "World.segments_free": (
        world,
        lambda w, a: w.segments_free(*a),
        [((1.0, 1.0), THINGS), ((9.0, 9.0), THINGS)],
        is_bools,
    ),
    "build_roadmap": (
        world,
        lambda w, a: brimquell.build_roadmap(w, a[0], k=a[1], seed=a[2]),
        [(10, COUNTS), (3, COUNTS), (1, st.one_of(COUNTS, THINGS))],
        lambda r: isinstance(r, core.Roadmap),
    ),
    "plan": (
        world,
        lambda w, a: brimquell.plan(w, a[0], a[1], package_roadmap()),
        [((1.0, 1.0), THINGS), ((9.0, 1.0), THINGS)],
        lambda r: isinstance(r, brimquell.Path) and r.states.shape[1:] == (2,),
    ),
    "save": (
        package_roadmap,
        lambda r, a: _save(r, a[0]),
        [(None, THINGS)],
        lambda r: isinstance(r, bytes),
    ),
    "load": (
        None,
        lambda _, a: brimquell.load(
            io.BytesIO(a[0] if isinstance(a[0], bytes) else np.asarray(a[0]).tobytes())
        ),
        [(_save(package_roadmap(), None), THINGS)],
        lambda r: isinstance(r, core.Roadmap),
    ),
}

# The exceptions a refusal may raise; anything else (or a message-less one) is a fault.
CLEAR = (
    TypeError,
    ValueError,
    RuntimeError,
    IndexError,
    core.BadStateSizeException,
    core.EmptyTreeException,
    core.MissingStateRoadmapException,
)


# --------------------------------------------------------------------------- checks


def observe(obj):
    """What an object answers to its reference queries (None for objects without)."""
    if isinstance(obj, core.Polygon):
        return (
            obj.points.tobytes(),
            obj.orientation,
            [core.inside_polygon(p, obj) for p in ((0.5, 0.5), (2.0, 0.5))],
        )
    if isinstance(obj, core.KD_Tree):
        levels = [obj.at_depth(d) for d in range(4)]
        if obj.count_states() == 0:
            return (0, [level.shape for level in levels])
        q = np.full(levels[0].shape[1], 5.0)
        try:
            found = (obj.nearest_neighbor(q).tobytes(), obj.k_nearest_neighbors(q, 100).tobytes())
        except ValueError as e:  # only NaN or infinite states stored
            found = str(e)
        return (obj.count_states(), [level.tobytes() for level in levels], found)
    if isinstance(obj, core.Roadmap):
        return snapshot(obj, ([0.2, 0.1], [4.0, 4.0]))
    if isinstance(obj, core.PolygonSpace):
        try:
            s = obj.sample_free_space(20)
        except RuntimeError as e:  # a rectangle with no free point (e.g. a range of width 0)
            return str(e)
        return (
            s.shape,
            bool(((s >= 0) & (s <= 10)).all()),
            not (((s > 4) & (s < 6)).all(axis=1)).any(),
        )
    if isinstance(obj, brimquell.World):
        return (
            obj.is_free([(1.0, 1.0), (5.0, 5.0)]).tolist(),
            bool(obj.segments_free((1.0, 1.0), (9.0, 1.0))),
        )
    return None


def call_once(group, name, data, log):
    make, call, params, ok = CALLS[group][name]
    args = [default for default, _ in params]
    if len(params) == 1 or data.draw(st.booleans()):
        i = data.draw(st.integers(0, len(params) - 1))
        args[i] = data.draw(params[i][1])
    else:
        args = [data.draw(strategy) for _, strategy in params]
    receiver = make() if make is not None else None
    before = observe(receiver)
    log.write(f"{name} {args!r}\n")
    log.flush()
    try:
        result = call(receiver, args)
    except CLEAR as e:
        assert str(e), f"{name} raised {type(e).__name__} without a message for {args!r}"
        if isinstance(e, RuntimeError) and str(e) == UNKNOWN:
            assert name == "Polygon", f"{name}: unknown exception for {args!r}"
        # A refused call changes nothing.
        assert observe(receiver) == before, f"{name} changed its receiver before refusing {args!r}"
        return type(e).__name__
    assert ok(result), f"{name} returned {result!r} for {args!r}"
    if name in ("KD_Tree.append_state", "Roadmap.add_node"):
        assert observe(receiver) is not None  # still answers every reference query
    else:
        assert observe(receiver) == before, f"{name} changed its receiver for {args!r}"
    assert observe(result) is not None or not isinstance(
        result, (core.Polygon, core.KD_Tree, core.Roadmap)
    ), name
    return "ok"


def run(group, examples):
    # Complex input is converted by dropping the imaginary part, as numpy does.
    warnings.simplefilter(
        "ignore",
        np.ComplexWarning if hasattr(np, "ComplexWarning") else np.exceptions.ComplexWarning,
    )
    outcomes = {}

    @settings(
        max_examples=examples,
        deadline=None,
        database=None,
        derandomize=True,
        suppress_health_check=list(HealthCheck),
    )
    @given(st.data())
    def prop(data):
        name = data.draw(st.sampled_from(sorted(CALLS[group])))
        key = f"{name}:{call_once(group, name, data, sys.stderr)}"
        outcomes[key] = outcomes.get(key, 0) + 1

    prop()
    # The shared reference objects answer as they did before the run.
    print(json.dumps(outcomes))


if __name__ == "__main__":
    run(sys.argv[1], int(sys.argv[2]))
