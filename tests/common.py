"""Pieces shared by the test modules: standard polygons, rows and roadmaps, the fixed
error texts, and `run_isolated` for inputs that might crash or hang the interpreter.

Kept light (numpy and _brimquell only, brimquell imported where needed) because child
interpreters import it too.
"""

import functools
import json
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np

import _brimquell as core

TESTS = Path(__file__).resolve().parent

# --------------------------------------------------------------------------- error texts

UNKNOWN = "Caught an unknown exception!"
TREE_SIZE_MSG = "Given state does not have the same size as data structure's state."
EMPTY_TREE_MSG = "Cannot perform this operation on an empty tree."
STATE_SIZE_MSG = "Given state does not have the same size as the Roadmap's state space"
NEIGHBOR_SIZE_MSG = "Given neighbor state does not have the same size as the Roadmap's state space"
MISSING_MSG = "Given state is missing from the Roadmap"
MAP_KEY_MSG = "invalid map<K, T> key"

# --------------------------------------------------------------------------- polygons and rows

# The unit square listed counter-clockwise (a solid polygon) and clockwise (hollow).
UNIT_SQUARE_CCW = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
UNIT_SQUARE_CW = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 1.0], [1.0, 0.0]])
TRIANGLE = [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]
# Six 2-D rows whose median build is the textbook k-d tree example.
EXAMPLE_ROWS = [(2, 3), (5, 4), (9, 6), (4, 7), (8, 1), (7, 2)]

# --------------------------------------------------------------------------- roadmaps


def no_rows(d=2):
    return np.zeros((0, d))


def rows(*states):
    return np.array(states, dtype=float).reshape(len(states), -1)


def node_tuple(node):
    return (node.state.tolist(), node.neighbors.tolist(), node.neighbors.shape, node.costs.tolist())


def snapshot(r, queries=()):
    """Everything observable about a roadmap, for before/after comparisons."""
    snap = {
        "state_size": r.state_size,
        "n_states": r.n_states,
        "nodes": [node_tuple(n) for n in r.nodes],
        "states": (r.states.shape, r.states.tolist()),
        "nearest": [],
    }
    for q in queries:
        try:
            snap["nearest"].append(r.k_states_nearest(q, 1000).tolist())
        except core.EmptyTreeException:
            snap["nearest"].append("empty")
    return snap


def sample_roadmap():
    """Four 2-D states: a path a - b - c plus an isolated d."""
    r = core.Roadmap(2)
    r.add_node([0.0, 0.0], no_rows(), [])
    r.add_node([1.0, 0.0], rows([0.0, 0.0]), [1.5])
    r.add_node([1.0, 1.0], rows([1.0, 0.0]), [2.5])
    r.add_node([5.0, 5.0], no_rows(), [])
    return r


SAMPLE_QUERIES = ([0.2, 0.1], [4.0, 4.0], [1.0, 0.5])


def line_roadmap():
    """s=(0,0) - m=(1,0) - g=(2,0) at cost 1 each, plus a direct s-g edge of
    cost 4 (squared lengths), and an island pair far away."""
    r = core.Roadmap(2)
    r.add_node([0.0, 0.0], no_rows(), [])
    r.add_node([1.0, 0.0], rows([0.0, 0.0]), [1.0])
    r.add_node([2.0, 0.0], rows([0.0, 0.0], [1.0, 0.0]), [4.0, 1.0])
    r.add_node([10.0, 10.0], no_rows(), [])
    r.add_node([11.0, 10.0], rows([10.0, 10.0]), [1.0])
    return r


def neg_roadmap(bad):
    """A bad cost on the edge next to the start; stored at both ends, a
    negative edge is also a negative cycle that would never settle."""
    r = core.Roadmap(2)
    r.add_node([0.0, 0.0], no_rows(), [])
    r.add_node([1.0, 0.0], rows([0.0, 0.0]), [bad])
    r.add_node([2.0, 0.0], rows([1.0, 0.0]), [1.0])
    return r


# --------------------------------------------------------------------------- the package

WALL = [(4.0, 0.0), (6.0, 0.0), (6.0, 8.0), (4.0, 8.0)]
BOX10 = (0.0, 0.0, 10.0, 10.0)


def wall_world():
    """[0, 10]^2 with a wall from the bottom edge up to y = 8."""
    import brimquell

    return brimquell.World([WALL], BOX10)


def record_bytes(roadmap):
    """Every array of the roadmap's exact record, as bytes (platform-independent)."""
    import brimquell

    rec = brimquell._native.export_roadmap(roadmap)
    out = [np.int64(rec["state_size"]).tobytes()]
    for key in (
        "states",
        "neighbor_offsets",
        "neighbor_ids",
        "neighbor_coords",
        "neighbor_cols",
        "cost_offsets",
        "costs",
    ):
        out.append(key.encode() + np.ascontiguousarray(rec[key]).tobytes())
    return b"".join(out)


def assert_same_answers(a, b, rng, n_queries=30):
    """a and b answer every query identically: structure, nearest queries (ties and
    order included) and shortest paths."""
    assert a.n_states == b.n_states and a.state_size == b.state_size
    assert record_bytes(a) == record_bytes(b)
    np.testing.assert_array_equal(a.states, b.states)
    for na, nb in zip(a.nodes, b.nodes):
        for attr in ("state", "neighbors", "costs"):
            assert getattr(na, attr).tobytes() == getattr(nb, attr).tobytes()
    if a.n_states == 0:
        return
    states = a.states
    lo, hi = states.min(axis=0), states.max(axis=0)
    queries = list(rng.uniform(lo, hi, size=(n_queries, states.shape[1])))
    queries += list(states[rng.integers(0, len(states), 5)])  # exact hits (distance 0)
    for q in queries:
        assert a.k_states_nearest(q, 7).tobytes() == b.k_states_nearest(q, 7).tobytes()
        assert a.state_nearest(q).tobytes() == b.state_nearest(q).tobytes()
    for _ in range(5):
        s, g = states[rng.integers(0, len(states), 2)]
        assert core.dijkstra(a, s, g).tobytes() == core.dijkstra(b, s, g).tobytes()


# --------------------------------------------------------------------------- child processes


class Isolated:
    """The outcome of a child interpreter: returncode, stdout, stderr."""

    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr

    def json(self):
        """The JSON value the child printed last; the child must have exited cleanly."""
        assert self.returncode == 0, (
            f"child died with code {self.returncode}\n{self.stderr[-2000:]}"
        )
        return json.loads(self.stdout.strip().splitlines()[-1])


def run_isolated(code, timeout=60, *, path=(), stdin=None, sigint_after=None):
    """Runs `code` (dedented) in a fresh interpreter, so that a crash or a hang fails
    one test only. The tests directory and then `path` come first on sys.path, so the
    child may `from common import ...`; it imports nothing else by itself (some tests
    care which extension is loaded first).

    `stdin` is fed to the child. With `sigint_after`, the child must print "ready" on a
    line of its own; it gets SIGINT that many seconds later (or at once if it ends
    before) and must stop within ten seconds; stdout then holds what followed "ready".
    """
    prelude = "import sys\nsys.path[:0] = %r\n" % ([str(TESTS)] + [str(p) for p in path])
    args = [sys.executable, "-c", prelude + textwrap.dedent(code)]
    if sigint_after is None:
        proc = subprocess.run(args, input=stdin, capture_output=True, text=True, timeout=timeout)
        return Isolated(proc.returncode, proc.stdout, proc.stderr)
    proc = subprocess.Popen(
        args,
        stdin=subprocess.PIPE if stdin is not None else None,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        if stdin is not None:
            proc.stdin.write(stdin)
            proc.stdin.close()
        assert proc.stdout.readline().strip() == "ready"
        try:
            proc.wait(timeout=sigint_after)
        except subprocess.TimeoutExpired:
            pass
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return Isolated(proc.returncode, out.strip(), err)


# --------------------------------------------------------------------------- motion models


@functools.cache
def motion_planning_available() -> bool:
    """Whether ``build_roadmap`` and ``plan`` plan for a motion model other than
    ``Holonomic()`` in this build (a probe on an empty world: they raise
    NotImplementedError where they do not)."""
    import brimquell as bq

    world = bq.World([], (0.0, 0.0, 1.0, 1.0))
    try:
        roadmap = bq.build_roadmap(world, 4, 2, seed=1, motion=bq.DiffDrive())
        bq.plan(world, (0.2, 0.2, 0.0), (0.8, 0.8, 1.0), roadmap, motion=bq.DiffDrive())
    except NotImplementedError:
        return False
    except Exception:  # it plans; what it answers is for the tests to judge
        return True
    return True


def needs_motion_planning(test):
    """Marks ``test`` to be skipped while planning for motion models is not available."""
    import pytest

    return pytest.mark.skipif(
        not motion_planning_available(),
        reason="build_roadmap and plan do not plan for motion models in this build",
    )(test)


# The core module's public names, in registration order.
PUBLIC_NAMES = [
    "Polygon",
    "inside_polygon",
    "segments_intersect",
    "segment_intersects_polygon",
    "KD_Tree",
    "BadStateSizeException",
    "EmptyTreeException",
    "RoadmapNode",
    "Roadmap",
    "build_prm",
    "dijkstra",
    "MissingStateRoadmapException",
    "SearchSpace",
    "PolygonSpace",
]
