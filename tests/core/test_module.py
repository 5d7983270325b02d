"""The module surface: what import registers, in which order, and the conventions
every bound class and function follows at the Python boundary."""

import shutil
import subprocess
import sysconfig
from pathlib import Path

import numpy as np
import pytest
from common import EXAMPLE_ROWS, PUBLIC_NAMES, TRIANGLE, run_isolated

import _brimquell as bq

EXCEPTIONS = ["BadStateSizeException", "EmptyTreeException", "MissingStateRoadmapException"]
# The example rows as nested lists of floats.
ROWS = [[float(x), float(y)] for x, y in EXAMPLE_ROWS]


def test_namespace_holds_the_registered_names_in_order():
    public = [name for name in vars(bq) if not name.startswith("_")]
    assert public == PUBLIC_NAMES


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_classes(name):
    cls = getattr(bq, name)
    assert isinstance(cls, type)
    assert cls.__bases__ == (Exception,)
    assert cls.__module__ == "_brimquell"
    assert cls.__name__ == name


MEMBERS = {
    "Polygon": [
        "__init__",
        "points",
        "n_points",
        "orientation",
        "is_solid",
        "is_hollow",
        "__getitem__",
        "__iter__",
    ],
    "KD_Tree": [
        "__init__",
        "append_state",
        "nearest_neighbor",
        "k_nearest_neighbors",
        "count_states",
        "at_depth",
    ],
    "RoadmapNode": ["__init__", "state", "neighbors", "costs"],
    "Roadmap": [
        "__init__",
        "state_size",
        "n_states",
        "nodes",
        "states",
        "add_node",
        "node_at",
        "node_nearest",
        "k_nodes_nearest",
        "state_nearest",
        "k_states_nearest",
    ],
    "SearchSpace": ["__init__", "sample_free_space"],
    "PolygonSpace": ["__init__"],
}


@pytest.mark.parametrize("name", sorted(MEMBERS))
def test_classes_and_their_members_in_registration_order(name):
    cls = getattr(bq, name)
    assert cls.__module__ == "_brimquell" and cls.__name__ == name
    own = [
        m
        for m in vars(cls)
        if not m.startswith("_") or m in ("__init__", "__getitem__", "__iter__")
    ]
    assert own == MEMBERS[name]


def test_classes_can_be_subclassed_from_python():
    assert bq.PolygonSpace.__bases__ == (bq.SearchSpace,)

    class Tagged(bq.Polygon):
        pass

    poly = Tagged(TRIANGLE)
    poly.tag = "free"  # a Python subclass brings its own attribute dictionary
    assert poly.n_points == 3 and bq.inside_polygon([0.1, 0.1], poly)


def _roadmap_with_edge():
    r = bq.Roadmap(2)
    r.add_node([0.0, 0.0], np.zeros((0, 2)), np.zeros(0))
    r.add_node([1.0, 0.0], [[0.0, 0.0]], [1.0])
    return r


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (
            lambda: bq.KD_Tree(np.zeros((0, 2))).nearest_neighbor([0.0, 0.0]),
            "EmptyTreeException",
            "Cannot perform this operation on an empty tree.",
        ),
        (
            lambda: bq.KD_Tree(np.zeros((1, 2))).append_state([0.0, 0.0, 0.0]),
            "BadStateSizeException",
            "Given state does not have the same size as data structure's state.",
        ),
        (
            lambda: bq.Roadmap(2).add_node([0.0], np.zeros((0, 1)), np.zeros(0)),
            "BadStateSizeException",
            "Given state does not have the same size as the Roadmap's state space",
        ),
        (
            lambda: bq.Roadmap(2).node_at([0.0, 0.0]),
            "MissingStateRoadmapException",
            "Given state is missing from the Roadmap",
        ),
        (
            lambda: bq.dijkstra(_roadmap_with_edge(), [5.0, 5.0], [0.0, 0.0]),
            IndexError,
            "invalid map<K, T> key",
        ),
        (lambda: bq.Polygon(np.zeros((2, 2))), RuntimeError, "Caught an unknown exception!"),
    ],
)
def test_native_failures_are_translated(call, exc, message):
    cls = getattr(bq, exc) if isinstance(exc, str) else exc
    with pytest.raises(Exception) as info:
        call()
    assert type(info.value) is cls
    assert str(info.value) == message


@pytest.fixture
def objects():
    poly = bq.Polygon(TRIANGLE)
    tree = bq.KD_Tree(np.array(ROWS))
    roadmap = _roadmap_with_edge()
    space = bq.PolygonSpace([poly], (0.0, 1.0), (0.0, 1.0))
    return {
        "poly": poly,
        "tree": tree,
        "roadmap": roadmap,
        "space": space,
        "node": roadmap.node_at([1.0, 0.0]),
    }


KEYWORD_CALLS = [
    lambda o: bq.Polygon(arg0=TRIANGLE),
    lambda o: bq.inside_polygon([0.1, 0.1], arg1=o["poly"]),
    lambda o: bq.segments_intersect(arg0=((0, 0), (1, 1)), arg1=((0, 1), (1, 0))),
    lambda o: bq.segment_intersects_polygon(((0, 0), (1, 1)), polygon=o["poly"]),
    lambda o: o["poly"].__getitem__(arg0=1),
    lambda o: bq.KD_Tree(arg0=np.array(ROWS)),
    lambda o: o["tree"].nearest_neighbor(arg0=[0.0, 0.0]),
    lambda o: o["tree"].k_nearest_neighbors([0.0, 0.0], k=2),
    lambda o: bq.Roadmap(state_size=2),
    lambda o: o["roadmap"].node_at(state=[0.0, 0.0]),
    lambda o: bq.build_prm(10, 5, 2, space=o["space"]),
    lambda o: bq.dijkstra(o["roadmap"], [0.0, 0.0], goal=[1.0, 0.0]),
    lambda o: bq.PolygonSpace([], (0.0, 1.0), y_range=(0.0, 1.0)),
    lambda o: o["space"].sample_free_space(n=2),
]


@pytest.mark.parametrize("call", KEYWORD_CALLS)
def test_keyword_arguments_are_refused(objects, call):
    with pytest.raises(TypeError):
        call(objects)


WRONG_SHAPE_CALLS = [
    lambda o: bq.inside_polygon([0.1, 0.1, 0.1], o["poly"]),
    lambda o: bq.inside_polygon(np.zeros((1, 2)), o["poly"]),
    lambda o: bq.segments_intersect(((0, 0, 0), (1, 1)), ((0, 1), (1, 0))),
    lambda o: bq.segment_intersects_polygon(((0, 0), (1, 1, 1)), o["poly"]),
    lambda o: bq.Polygon(np.zeros((4, 3))),
    lambda o: bq.Polygon(np.zeros((3, 2, 1))),
    lambda o: bq.KD_Tree(np.zeros((2, 2, 2))),
    lambda o: o["tree"].nearest_neighbor(np.zeros((1, 2))),  # a (1, m) state is refused
    lambda o: o["tree"].append_state(np.float64(1.0)),
]


@pytest.mark.parametrize("call", WRONG_SHAPE_CALLS)
def test_wrong_fixed_dimensions_raise_type_error(objects, call):
    with pytest.raises(TypeError):
        call(objects)


ARRAY_READS = [
    lambda o: o["poly"].points,
    lambda o: o["poly"][1],
    lambda o: o["tree"].at_depth(1),
    lambda o: o["tree"].nearest_neighbor([8.0, 2.0]),
    lambda o: o["tree"].k_nearest_neighbors([8.0, 2.0], 3),
    lambda o: o["roadmap"].states,
    lambda o: o["roadmap"].state_nearest([0.9, 0.0]),
    lambda o: o["roadmap"].k_states_nearest([0.9, 0.0], 2),
    lambda o: o["node"].state,
    lambda o: o["node"].neighbors,
    lambda o: o["node"].costs,
    lambda o: o["roadmap"].node_at([0.0, 0.0]).neighbors,
    lambda o: o["roadmap"].node_at([1.0, 0.0]).state,
    lambda o: o["roadmap"].node_at([1.0, 0.0]).costs,
    lambda o: bq.dijkstra(o["roadmap"], [0.0, 0.0], [1.0, 0.0]),
]


@pytest.mark.parametrize("read", ARRAY_READS)
def test_array_results_are_fresh_writable_copies(objects, read):
    first = read(objects)
    second = read(objects)
    assert isinstance(first, np.ndarray) and first.dtype == np.float64
    assert first.size > 0
    assert first is not second and not np.shares_memory(first, second)
    assert first.flags.writeable
    keep = second.copy()
    first[...] = 12345.0
    assert np.array_equal(second, keep)
    assert np.array_equal(read(objects), keep)


@pytest.mark.parametrize(
    "make",
    [
        lambda rows: np.array(rows),  # row-major
        lambda rows: np.asfortranarray(rows),
        lambda rows: [list(r) for r in rows],
        lambda rows: tuple(tuple(r) for r in rows),
        lambda rows: np.array(rows, dtype=np.int32),
        lambda rows: np.array(rows, dtype=np.float32),
    ],
)
def test_constructors_accept_row_major_arrays_and_nested_lists(make):
    poly = bq.Polygon(make(TRIANGLE))
    assert np.array_equal(poly.points, TRIANGLE)
    tree = bq.KD_Tree(make(ROWS))
    assert tree.count_states() == len(ROWS)
    assert tree.at_depth(0).tolist() == [[7.0, 2.0]]
    found = np.vstack([tree.at_depth(d) for d in range(3)])
    assert sorted(found.tolist()) == sorted(ROWS)


def test_constructors_copy_what_they_keep():
    rows = np.asfortranarray(ROWS)  # column-major float64: read in place during the call
    tree = bq.KD_Tree(rows)
    tri = np.asfortranarray(TRIANGLE)
    poly = bq.Polygon(tri)
    rows[:] = -1.0
    tri[:] = -1.0
    assert tree.at_depth(0).tolist() == [[7.0, 2.0]]
    assert poly.points.tolist() == TRIANGLE


READ_ONLY = [
    ("poly", name) for name in ("points", "n_points", "orientation", "is_solid", "is_hollow")
]
READ_ONLY += [("roadmap", name) for name in ("state_size", "n_states", "nodes", "states")]
READ_ONLY += [("node", name) for name in ("state", "neighbors", "costs")]


@pytest.mark.parametrize("key, name", READ_ONLY, ids=["{}.{}".format(*kn) for kn in READ_ONLY])
def test_properties_are_read_only(objects, key, name):
    obj = objects[key]
    before = getattr(obj, name)
    for value in (before, 1, np.zeros(2)):
        with pytest.raises(AttributeError):
            setattr(obj, name, value)
    with pytest.raises(AttributeError):
        delattr(obj, name)


@pytest.mark.parametrize("key", ["poly", "tree", "roadmap", "node", "space"])
def test_instances_take_no_new_attributes(objects, key):
    with pytest.raises(AttributeError):
        objects[key].extra = 1
    assert not hasattr(objects[key], "__dict__")
    with pytest.raises(AttributeError):
        bq.SearchSpace().extra = 1


INT_CALLS = [
    lambda o, v: o["poly"][v],
    lambda o, v: o["tree"].at_depth(v),
    lambda o, v: o["tree"].k_nearest_neighbors([0.0, 0.0], v),
    lambda o, v: bq.Roadmap(v),
    lambda o, v: o["roadmap"].k_states_nearest([0.0, 0.0], v),
]


@pytest.mark.parametrize("value", [2**31, -(2**31) - 1, 2**63, 1.0, np.float64(2.0), "1"])
@pytest.mark.parametrize("call", INT_CALLS)
def test_int_arguments_must_be_signed_32_bit_ints(objects, call, value):
    with pytest.raises(TypeError):
        call(objects, value)


# Sizes and counts that would ask for huge allocations or endless building if they got
# through, so they run in a child process with a time limit.
_SIZE_ARGUMENT_CHILD = r"""
import numpy as np
import _brimquell as bq
space = bq.PolygonSpace([], (0.0, 1.0), (0.0, 1.0))
calls = [lambda v: space.sample_free_space(v), lambda v: bq.SearchSpace().sample_free_space(v),
         lambda v: bq.build_prm(v, 1, 1, space), lambda v: bq.build_prm(2, v, 1, space),
         lambda v: bq.build_prm(2, 1, v, space)]
for value in (2**31, -(2**31) - 1, 2**63, 1.0, np.float64(2.0)):
    for call in calls:
        try:
            call(value)
            print("accepted", repr(value))
        except TypeError:
            pass
print("done")
"""


def test_size_arguments_must_be_signed_32_bit_ints():
    proc = run_isolated(_SIZE_ARGUMENT_CHILD, 120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["done"], proc.stdout


def test_int_arguments_accept_the_32_bit_bounds_and_int_like_objects(objects):
    assert objects["poly"][2**31 - 1].tolist() == TRIANGLE[(2**31 - 1) % 3]
    assert objects["poly"][-(2**31)].tolist() == TRIANGLE[-(2**31) % 3]
    assert objects["tree"].at_depth(2**31 - 1).shape == (0, 2)
    assert objects["tree"].at_depth(-(2**31)).shape == (0, 2)
    assert bq.Roadmap(2**31 - 1).state_size == 2**31 - 1
    assert bq.Roadmap(-(2**31)).state_size == -(2**31)
    assert objects["poly"][np.int64(1)].tolist() == TRIANGLE[1]
    assert objects["tree"].k_nearest_neighbors([0.0, 0.0], np.int32(2)).shape == (2, 2)


def _first_line(func):
    return func.__doc__.splitlines()[0]


P2 = "numpy.ndarray[numpy.float64[2, 1]]"
SEG = f"Tuple[{P2}, {P2}]"


@pytest.mark.parametrize(
    "func, text",
    [
        (
            lambda: bq.inside_polygon,
            f"inside_polygon(arg0: {P2}, arg1: _brimquell.Polygon) -> bool",
        ),
        (lambda: bq.segments_intersect, f"segments_intersect(arg0: {SEG}, arg1: {SEG}) -> int"),
        (
            lambda: bq.segment_intersects_polygon,
            f"segment_intersects_polygon(arg0: {SEG}, arg1: _brimquell.Polygon) -> int",
        ),
        (
            lambda: bq.Polygon.__init__,
            "__init__(self: _brimquell.Polygon, arg0: numpy.ndarray[numpy.float64[m, 2], flags.f_contiguous]) -> None",
        ),
        (
            lambda: bq.Polygon.__getitem__,
            f"__getitem__(self: _brimquell.Polygon, arg0: int) -> {P2}",
        ),
        (
            lambda: bq.KD_Tree.__init__,
            "__init__(self: _brimquell.KD_Tree, arg0: numpy.ndarray[numpy.float64[m, n], flags.f_contiguous]) -> None",
        ),
        (
            lambda: bq.KD_Tree.k_nearest_neighbors,
            "k_nearest_neighbors(self: _brimquell.KD_Tree, arg0: numpy.ndarray[numpy.float64[m, 1]], arg1: int)"
            " -> numpy.ndarray[numpy.float64[m, n]]",
        ),
        (
            lambda: bq.build_prm,
            "build_prm(arg0: int, arg1: int, arg2: int, arg3: SearchSpace) -> _brimquell.Roadmap",
        ),
        (
            lambda: bq.dijkstra,
            "dijkstra(arg0: _brimquell.Roadmap, arg1: numpy.ndarray[numpy.float64[m, 1]],"
            " arg2: numpy.ndarray[numpy.float64[m, 1]]) -> numpy.ndarray[numpy.float64[m, n]]",
        ),
        (
            lambda: bq.PolygonSpace.__init__,
            "__init__(self: _brimquell.PolygonSpace, arg0: List[_brimquell.Polygon],"
            " arg1: Tuple[float, float], arg2: Tuple[float, float]) -> None",
        ),
        (
            lambda: bq.SearchSpace.sample_free_space,
            "sample_free_space(self: _brimquell.SearchSpace, arg0: int) -> numpy.ndarray[numpy.float64[m, n]]",
        ),
    ],
)
def test_signature_text(func, text):
    assert _first_line(func()) == text


def test_registered_class_arguments_accept_subclass_instances():
    space = bq.PolygonSpace([], (0.0, 1.0), (0.0, 1.0))
    roadmap = bq.build_prm(4, 4, 2, space)  # a PolygonSpace where a SearchSpace is expected
    assert roadmap.n_states == 4
    with pytest.raises(TypeError):
        bq.build_prm(4, 4, 2, bq.Polygon(TRIANGLE))


# Points and states are converted by a fast path for float64 arrays and tuples or
# lists of floats, and by the general array conversion otherwise; every form must be
# accepted or refused alike and give exactly the same doubles.


def _stored_state(value):
    """The doubles a state argument arrives as, read back from a roadmap node."""
    r = bq.Roadmap(-1)
    r.add_node(value, np.zeros((0, 0)), np.zeros(0))
    return r.nodes[0].state


_VALUES = [0.1, -0.0, 1e-310, 2.0**53 + 1.0, -7.25]
_BIG = np.array(_VALUES * 3)


@pytest.mark.parametrize(
    "form",
    [
        lambda v: np.array(v),  # contiguous float64
        lambda v: np.repeat(v, 2)[::2],  # strided view
        lambda v: np.array(v[::-1])[::-1],  # negative stride
        lambda v: np.frombuffer(b"\0" + np.array(v).tobytes(), dtype=np.float64, offset=1),
        lambda v: tuple(v),
        lambda v: list(v),
        lambda v: np.array(v).reshape(-1, 1),  # column
        lambda v: np.array(v, dtype=">f8"),  # non-native byte order
        lambda v: [np.float64(x) for x in v],  # float subclass items
        lambda v: np.asfortranarray(np.array(v).reshape(-1, 1)),
    ],
    ids=[
        "array",
        "strided",
        "reversed",
        "unaligned",
        "tuple",
        "list",
        "column",
        "big-endian",
        "numpy-scalars",
        "fortran-column",
    ],
)
def test_state_forms_give_identical_doubles(form):
    got = _stored_state(form(_VALUES))
    assert got.tobytes() == np.array(_VALUES).tobytes()


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 2, 3], [1.0, 2.0, 3.0]),
        ((1, 2.5), [1.0, 2.5]),
        ([True, 2.0], [1.0, 2.0]),
        (np.arange(3, dtype=np.int32), [0.0, 1.0, 2.0]),
        (np.array([0.1, 0.2], dtype=np.float32), [np.float32(0.1), np.float32(0.2)]),
    ],
)
def test_state_forms_that_need_conversion(value, expected):
    got = _stored_state(value)
    assert got.dtype == np.float64
    assert got.tobytes() == np.array(expected, dtype=np.float64).tobytes()


@pytest.mark.parametrize(
    "bad",
    [
        np.zeros((1, 3)),
        np.zeros((2, 2)),
        np.zeros((1, 1, 3)),
        np.float64(1.0),
        1.0,
        "ab",
        [[1.0, 2.0]],
        [1.0, "x"],
        None,
    ],
)
def test_state_forms_refused(bad):
    r = bq.Roadmap(-1)
    with pytest.raises(TypeError):
        r.add_node(bad, np.zeros((0, 0)), np.zeros(0))


@pytest.mark.parametrize(
    "point",
    [
        (0.5, 0.5),
        [0.5, 0.5],
        np.array([0.5, 0.5]),
        np.array([0.5, 0.5, 9.0])[:2],
        np.array([[0.5], [0.5]]),
        (np.float64(0.5), 0.5),
        np.array([0.5, 0.5], ">f8"),
        np.array([1, 0], dtype=np.int32) // 2 + np.array([0.5, 0.5]),
        np.float32([0.5, 0.5]),
    ],
)
def test_point_forms_accepted(unit_square, point):
    assert bq.inside_polygon(point, unit_square) is True
    assert bq.segments_intersect((point, (2.0, 2.0)), ((0.5, 0.0), (0.5, 1.0))) == 1


@pytest.mark.parametrize(
    "bad",
    [
        (0.5, 0.5, 0.5),
        [0.5, 0.5, 0.5],
        [0.5],
        (),
        np.zeros(3),
        np.zeros((1, 2)),
        np.array([[0.5, 0.5]]),
        np.zeros((2, 2)),
        np.float64(0.5),
        np.zeros((2, 1, 1)),
        "ab",
        ["a", "b"],
    ],
)
def test_point_forms_refused(unit_square, bad):
    with pytest.raises(TypeError):
        bq.inside_polygon(bad, unit_square)


# Exported symbols: the module is loaded into a process full of other libraries, so it
# must not offer any of its own code (or its copies of library templates) to them.


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("needs nm")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", bq.__file__], capture_output=True, text=True, check=True
    ).stdout
    exported = [
        line.split()[-1]
        for line in listing.splitlines()
        if line.split() and line.split()[-2] not in ("A", "a")
    ]  # linker-made markers
    assert exported == ["PyInit__brimquell"]


# Objects made with Class.__new__(Class) hold no native object. Every use must raise
# TypeError; before that guard some of these crashed the interpreter.

UNINITIALIZED_USES = {
    "kd-at-depth": "bq.KD_Tree.__new__(bq.KD_Tree).at_depth(0)",
    "kd-count": "bq.KD_Tree.__new__(bq.KD_Tree).count_states()",
    "kd-append": "bq.KD_Tree.__new__(bq.KD_Tree).append_state([1.0, 2.0])",
    "kd-nearest": "bq.KD_Tree.__new__(bq.KD_Tree).k_nearest_neighbors([1.0, 2.0], 2)",
    "space-sample": "bq.PolygonSpace.__new__(bq.PolygonSpace).sample_free_space(3)",
    "base-space-sample": "bq.SearchSpace.__new__(bq.SearchSpace).sample_free_space(3)",
    "build-prm-space": "bq.build_prm(5, 5, 1, bq.PolygonSpace.__new__(bq.PolygonSpace))",
    "roadmap-nodes": "bq.Roadmap.__new__(bq.Roadmap).nodes",
    "roadmap-states": "bq.Roadmap.__new__(bq.Roadmap).states",
    "roadmap-add": "bq.Roadmap.__new__(bq.Roadmap).add_node([1.0], np.zeros((0, 1)), [])",
    "roadmap-query": "bq.Roadmap.__new__(bq.Roadmap).state_nearest([1.0])",
    "dijkstra-roadmap": "bq.dijkstra(bq.Roadmap.__new__(bq.Roadmap), [0.0], [1.0])",
    "node-state": "bq.RoadmapNode.__new__(bq.RoadmapNode).state",
    "polygon-points": "bq.Polygon.__new__(bq.Polygon).points",
    "polygon-index": "bq.Polygon.__new__(bq.Polygon)[0]",
    "polygon-iter": "list(bq.Polygon.__new__(bq.Polygon))",
    "inside-polygon": "bq.inside_polygon((0.0, 0.0), bq.Polygon.__new__(bq.Polygon))",
    "segment-polygon": "bq.segment_intersects_polygon(((0, 0), (1, 1)), bq.Polygon.__new__(bq.Polygon))",
    "space-obstacle": "bq.PolygonSpace([bq.Polygon.__new__(bq.Polygon)], (0, 1), (0, 1))",
    "subclass-instance": "type('Sub', (bq.KD_Tree,), {}).__new__(type('Sub', (bq.KD_Tree,), {})).count_states()",
}


def test_objects_without_init_refuse_every_use():
    # One child tries every use in turn and reports each on a line of its own, so a
    # crash names the use that caused it (the last one started) and ends only the child.
    result = run_isolated(
        f"""
        import numpy as np
        import _brimquell as bq
        for name, use in {UNINITIALIZED_USES!r}.items():
            print(name, "...", flush=True)
            try:
                exec(use)
            except TypeError as e:
                print(name, "TypeError:", e, flush=True)
            else:
                print(name, "no error", flush=True)
    """,
        timeout=30,
    )
    lines = result.stdout.splitlines()
    assert result.returncode == 0, (lines[-1:], result.stderr)
    outcomes = dict(line.split(" ", 1) for line in lines if not line.endswith(" ..."))
    assert list(outcomes) == list(UNINITIALIZED_USES)
    for name, out in outcomes.items():
        assert out.startswith("TypeError:") and "__init__" in out, (name, out)


def test_initialized_objects_and_subclasses_still_work():
    class Tree(bq.KD_Tree):
        def __init__(self, rows):
            super().__init__(rows)

    tree = Tree(np.array(ROWS))
    assert tree.count_states() == 6
    space = bq.PolygonSpace.__new__(bq.PolygonSpace)
    bq.PolygonSpace.__init__(space, [], (0.0, 1.0), (0.0, 1.0))  # late __init__ is fine
    assert space.sample_free_space(2).shape == (2, 2)


# Unaligned float64 arrays (odd start address or odd strides) are valid numpy arrays;
# the constructors that read arrays in place must read them through an aligned copy.


def _unaligned(values, shape=None, order="C"):
    values = np.asarray(values, dtype=np.float64).ravel(order=order)
    out = np.frombuffer(
        bytearray(8 * values.size + 1), dtype=np.float64, count=values.size, offset=1
    )
    out[...] = values
    assert not out.flags.aligned
    return out if shape is None else out.reshape(shape, order=order)


_POINTS = np.array([[0.0, 0.0], [3.0, 0.5], [2.5, 2.0], [0.5, 3.0], [-1.0, 1.0], [0.25, 0.125]])


@pytest.mark.parametrize(
    "make",
    [
        lambda v: _unaligned(v),  # one-dimensional: n rows of one column
        lambda v: _unaligned(v, v.shape, order="F"),  # Fortran-ordered, read in place before
        lambda v: _unaligned(v, v.shape, order="C"),
        lambda v: np.lib.stride_tricks.as_strided(  # every other double of a buffer
            _unaligned(np.repeat(v.ravel(), 2)), v.shape, (16 * v.shape[1], 16)
        ),
    ],
    ids=["flat", "fortran", "c-order", "strided"],
)
def test_unaligned_arrays_build_the_same_objects(make):
    for source in (_POINTS, _POINTS[:, :1]):
        arg = make(source)
        ref = np.array(arg)  # an aligned copy holding the same values
        tree, ref_tree = bq.KD_Tree(arg), bq.KD_Tree(ref)
        assert tree.count_states() == ref_tree.count_states() == ref.shape[0]
        for depth in range(4):
            assert tree.at_depth(depth).tobytes() == ref_tree.at_depth(depth).tobytes()
    for arg in (_unaligned(_POINTS, _POINTS.shape, "F"), _unaligned(_POINTS, _POINTS.shape, "C")):
        poly = bq.Polygon(arg)
        assert poly.points.tobytes() == np.asfortranarray(_POINTS).tobytes()
        assert poly.orientation == bq.Polygon(_POINTS).orientation


def test_constructors_never_read_unaligned_memory():
    # In the sanitizer build (UndefinedBehaviorSanitizer's alignment check, which does not
    # recover) any misaligned load of a double aborts the child with a report.
    result = run_isolated(
        """
        import numpy as np
        import _brimquell as p
        rows = np.arange(12.0).reshape(6, 2) * [1.0, -1.0] + [0.0, 3.0]
        def unaligned(shape, order):
            out = np.frombuffer(bytearray(8 * 12 + 1), dtype=np.float64, count=12, offset=1)
            out[...] = rows.ravel(order=order)
            return out.reshape(shape, order=order)
        for shape, order in (((12,), "C"), ((6, 2), "F"), ((6, 2), "C")):
            tree = p.KD_Tree(unaligned(shape, order))
            assert tree.count_states() == shape[0], shape
            if len(shape) == 2:
                poly = p.Polygon(unaligned(shape, order))
                assert poly.points.tolist() == rows.tolist()
        print("clean")
    """
    )
    assert result.stdout.strip() == "clean", result.stderr


# The C++ class behind SearchSpace has a plain global name; another extension that
# registers a class of that name must be importable before and after this module. That
# extension (tests/cpp/other_extension.cpp) is built with the C++ tests, so no compiler
# runs here: into build/cpp by scripts/cpp_test.sh, and instrumented into
# build/sanitize/build by scripts/sanitize.sh, whose run of this suite takes that one.

ROOT = Path(__file__).resolve().parents[2]


def _other_extension_folder():
    """The build folder holding `_other_extension` for this interpreter, built alike
    with the `_brimquell` under test (instrumented or not); skips when there is none."""
    under_sanitizer = Path(bq.__file__).resolve().is_relative_to(ROOT / "build" / "sanitize")
    where = ROOT / "build" / ("sanitize/build" if under_sanitizer else "cpp")
    if not (where / ("_other_extension" + sysconfig.get_config_var("EXT_SUFFIX"))).is_file():
        pytest.skip(f"no _other_extension in {where}: build the C++ tests first")
    return where


@pytest.mark.parametrize(
    "order", [("_other_extension", "_brimquell"), ("_brimquell", "_other_extension")]
)
def test_another_extension_may_register_a_class_of_the_same_name(order):
    where = _other_extension_folder()
    result = run_isolated(
        f"""
        import importlib
        for name in {order!r}:
            importlib.import_module(name)
        import _brimquell as bq
        import _other_extension as other
        assert other.SearchSpace().answer() == 42
        space = bq.PolygonSpace([], (0.0, 1.0), (0.0, 1.0))
        assert bq.build_prm(4, 4, 2, space).n_states == 4
        assert isinstance(space, bq.SearchSpace)
        assert bq.SearchSpace().sample_free_space(3).shape == (1, 1)
        try:
            bq.build_prm(4, 4, 2, other.SearchSpace())
        except TypeError:
            print("ok")
    """,
        path=[where],
    )
    assert result.stdout.strip() == "ok", result.stderr
