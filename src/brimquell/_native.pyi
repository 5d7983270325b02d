"""brimquell's own native helpers, built from the same C++ core as ``_brimquell``.

Private to the package: the public API wraps every entry here and checks its arguments
first. It takes and returns ``_brimquell``'s own ``Polygon``, ``Roadmap`` and ``KD_Tree``
objects. Array arguments are converted to C-ordered arrays of the stated element type;
arrays returned are fresh copies. Entries that run long let go of the interpreter lock
and stop on Ctrl-C.
"""

from collections.abc import Callable, Sequence
from typing import Any, ClassVar, TypeAlias

import numpy as np
import numpy.typing as npt

from _brimquell import KD_Tree, Polygon, Roadmap

_Floats: TypeAlias = npt.NDArray[np.float64]
_Int32s: TypeAlias = npt.NDArray[np.int32]
_Int64s: TypeAlias = npt.NDArray[np.int64]
_Bools: TypeAlias = npt.NDArray[np.bool_]
_ArrayLike: TypeAlias = npt.ArrayLike
_Point: TypeAlias = _ArrayLike | Sequence[float]
# Fixed-length and variable-length lists of numbers: any sequence, numpy arrays too.
_Numbers: TypeAlias = Sequence[float] | npt.NDArray[Any]
_Integers: TypeAlias = Sequence[int] | npt.NDArray[Any]
_Bounds: TypeAlias = _Numbers
_Seed: TypeAlias = _Integers
# An object exposing its bytes in one piece (bytes, bytearray, a memoryview's slice).
_Bytes: TypeAlias = bytes | bytearray | memoryview

class BodyKind(int):
    """The kinds of ``Body``, by the numbers its constructor takes."""

    POINT: ClassVar[BodyKind]
    DISC: ClassVar[BodyKind]
    FOOTPRINT: ClassVar[BodyKind]

    def __init__(self, value: int) -> None:
        """The member of number ``value``."""

    @property
    def name(self) -> str:
        """The member's name."""

    @property
    def value(self) -> int:
        """The member's number (it compares equal to it)."""

class MotionKind(int):
    """The kinds of ``Motion``, by the numbers its constructor takes."""

    HOLONOMIC: ClassVar[MotionKind]
    DIFF_DRIVE: ClassVar[MotionKind]
    DUBINS: ClassVar[MotionKind]
    REEDS_SHEPP: ClassVar[MotionKind]

    def __init__(self, value: int) -> None:
        """The member of number ``value``."""

    @property
    def name(self) -> str:
        """The member's name."""

    @property
    def value(self) -> int:
        """The member's number (it compares equal to it)."""

class RingCheck(int):
    """The verdicts of ``check_ring``: SIMPLE is a ring the core can hold."""

    SIMPLE: ClassVar[RingCheck]
    NOT_SIMPLE: ClassVar[RingCheck]
    TOO_SMALL: ClassVar[RingCheck]
    TOO_LARGE: ClassVar[RingCheck]

    def __init__(self, value: int) -> None:
        """The member of number ``value``."""

    @property
    def name(self) -> str:
        """The member's name."""

    @property
    def value(self) -> int:
        """The member's number (it compares equal to it)."""

class Contact(int):
    """The codes of ``_brimquell``'s segment tests (plain ints there)."""

    NONE: ClassVar[Contact]
    MEET_IN_POINT: ClassVar[Contact]
    COLLINEAR_OVERLAP: ClassVar[Contact]
    INSIDE_REGION: ClassVar[Contact]

    def __init__(self, value: int) -> None:
        """The member of number ``value``."""

    @property
    def name(self) -> str:
        """The member's name."""

    @property
    def value(self) -> int:
        """The member's number (it compares equal to it)."""

class Body:
    """A robot's body as the core sees it: a point, a disc or a turning footprint."""

    def __init__(self, kind: int, radius: float, vertices: _ArrayLike) -> None:
        """Kind 0 a point, 1 a disc of ``radius``, 2 a footprint of ``vertices`` ((n, 2),
        in the robot's frame). Raises ValueError for another kind or vertices of another
        shape."""

    @property
    def dim(self) -> int:
        """The number of values in a configuration: 2 (x, y) or 3 (x, y, theta)."""

    @property
    def rho(self) -> float:
        """The largest distance of a vertex from the turning point (0 for a point)."""

class Motion:
    """A motion model: how the robot moves between two poses."""

    def __init__(self, kind: int, turning_radius: float = 0.0, reverse: bool = False) -> None:
        """Kind 0 holonomic, 1 differential drive (``reverse``: may back up), 2 Dubins and
        3 Reeds-Shepp (``turning_radius``). Raises ValueError for another kind."""

    @property
    def kind(self) -> int:
        """The kind given: 0 to 3."""

    @property
    def turning_radius(self) -> float:
        """The cars' least turning radius (0 for the other models)."""

    @property
    def reverse(self) -> bool:
        """Whether a differential drive may back up."""

    @property
    def symmetric(self) -> bool:
        """Whether the motion from a to b sweeps what the motion from b to a sweeps."""

class PlanarWorld:
    """Obstacles inside bounds; answers every state and motion query. Never changes."""

    def __init__(self, obstacles: Sequence[Polygon], bounds: _Bounds) -> None:
        """The obstacles inside bounds (xmin, ymin, xmax, ymax)."""

    def points_free(self, xy: _ArrayLike) -> _Bools:
        """Per row of ``xy`` ((n, 2)), whether the point is free."""

    def segments_free(self, segments: _ArrayLike) -> _Bools:
        """Per row (ax, ay, bx, by) of ``segments`` ((n, 4)), whether the segment is free."""

    def states_free(self, body: Body, states: _ArrayLike, clearance: float = 0.0) -> _Bools:
        """Per row of ``states`` ((n, body.dim)), whether the body is free there,
        keeping ``clearance`` from the obstacles and the bounds."""

    def motions_free(
        self,
        body: Body,
        a: _ArrayLike,
        b: _ArrayLike,
        motion: Motion | None = None,
        clearance: float = 0.0,
        time_limit: float | None = None,
    ) -> _Bools:
        """Per row pair of ``a`` and ``b`` ((n, body.dim) each, poses with a motion
        model), whether the motion between them is certified free, keeping
        ``clearance`` all along; TimeoutError once ``time_limit`` seconds have
        passed."""

    def pose_clearance(self, body: Body, pose: _Numbers, cap: float) -> float:
        """A footprint's clearance at ``pose`` (x, y, theta), at most ``cap``."""

    def obstacle_at(self, point: _Point) -> int | None:
        """The index of an obstacle whose occupied region holds ``point``, or None."""

class VisibilityGraph:
    """The free space's convex corners and the tangent edges between corners that see
    each other; immutable once built, so its routes run from any thread."""

    def __init__(
        self,
        obstacles: Sequence[Polygon],
        bounds: _Bounds,
        threads: int = 0,
        time_limit: float | None = None,
    ) -> None:
        """Build the graph of the obstacles inside bounds (xmin, ymin, xmax, ymax) on
        ``threads`` threads (0: as many as the machine has, from 1024 corners on);
        TimeoutError once ``time_limit`` seconds have passed."""

    @property
    def n_corners(self) -> int:
        """The number of corners."""

    @property
    def n_edges(self) -> int:
        """The number of edges."""

    @property
    def memory_bytes(self) -> int:
        """The bytes the graph holds."""

    def corners(self) -> _Floats:
        """The corners as an (n, 2) array."""

    def edges(self) -> _Int32s:
        """The edges as an (m, 2) array of corner numbers (i, j), i < j, by i then j."""

    def visible_corners(self, point: _Point) -> _Int32s:
        """The corners ``point`` sees and is tangent to."""

    def blocked(self, a: _Point, b: _Point) -> bool:
        """Whether the segment from ``a`` to ``b`` crosses the occupied set."""

    def contacts(self, a: _Point, b: _Point, near: float = 0.0) -> tuple[_Floats, _Int32s]:
        """Where the open segment (a, b), which must not be blocked, touches the occupied
        set, from a to b, and the side the occupied set lies on there (+1 left of
        a -> b, -1 right, 0 both); with ``near`` > 0 also the vertices within that
        distance of it."""

    def corner_sides(self, states: _ArrayLike) -> _Int32s:
        """For a path through ``states`` ((n, 2)), per inner state the side its
        corner's cone lies on (+1 left, -1 right, 0 for no corner)."""

    def route(self, start: _Point, goal: _Point, time_limit: float | None = None) -> _Floats:
        """The shortest path from ``start`` to ``goal`` as an (n, 2) array; (0, 2) when
        there is none. TimeoutError once ``time_limit`` seconds have passed."""

class DiscPaths:
    """A disc's exact shortest paths among the obstacles: tangent pieces and arcs of
    its radius about the corners of a visibility graph (which it keeps alive)."""

    def __init__(
        self,
        graph: VisibilityGraph,
        obstacles: Sequence[Polygon],
        bounds: _Bounds,
        radius: float,
        time_limit: float | None = None,
    ) -> None:
        """The disc planner of radius ``radius`` over ``graph``'s corners; TimeoutError
        once ``time_limit`` seconds have passed."""

    @property
    def radius(self) -> float:
        """The disc's radius."""

    @property
    def n_corners(self) -> int:
        """The corners of the graph."""

    @property
    def n_live_corners(self) -> int:
        """The corners with some free arc for the disc."""

    def free_arcs(self, corner: int) -> _Floats:
        """The free arcs about ``corner`` as (start angle, end angle) rows."""

    def capsule_free(self, a: _Point, b: _Point) -> bool:
        """Whether the disc moves freely straight from ``a`` to ``b``."""

    def route(
        self, start: _Point, goal: _Point, time_limit: float | None = None
    ) -> tuple[_Floats, _Floats]:
        """The shortest path: states (m, 2) and per segment (cx, cy, sweep), sweep 0 for
        a straight piece; (0, 2) states when there is none. TimeoutError once
        ``time_limit`` seconds have passed."""

def steer_lengths(motion: Motion, rho: float, a: _ArrayLike, b: _ArrayLike) -> _Floats:
    """The model's length of the motion from each pose ``a[i]`` to ``b[i]``."""

def steering_pieces(motion: Motion, rho: float, a: _Numbers, b: _Numbers) -> _Floats:
    """The pieces of the motion from pose ``a`` to ``b``: rows (kind, travel,
    curvature, turn, dx, dy)."""

def resample_motions(
    motion: Motion, rho: float, states: _ArrayLike, step: float
) -> tuple[_Floats, npt.NDArray[np.int8], _Int32s]:
    """Poses along the motions through ``states`` at most ``step`` apart, each
    resampled segment's driving direction and the segment of ``states`` it lies on."""

def motion_poses(
    motion: Motion, rho: float, a: _ArrayLike, b: _ArrayLike, t: _ArrayLike
) -> _Floats:
    """The pose at share ``t[i]`` of the length of each motion from ``a[i]`` to ``b[i]``
    (``b[i]`` itself at ``t[i] >= 1``)."""

def build_roadmap(
    world: PlanarWorld,
    n_states: int,
    k: int,
    seed: _Seed,
    batch_size: int,
    progress: Callable[[int], None] | None = None,
    body: Body | None = None,
    motion: Motion | None = None,
    clearance: float = 0.0,
    time_limit: float | None = None,
    until_start: _ArrayLike | None = None,
    until_goal: _ArrayLike | None = None,
    further: float = 0.0,
) -> Roadmap:
    """A seeded roadmap of ``n_states`` free states (for ``body``, a point by default,
    moving by ``motion``, keeping ``clearance``), each joined to its ``k`` nearest,
    grown ``batch_size`` states at a time from the four 64-bit words of ``seed``;
    ``progress`` hears the count after each batch. TimeoutError (its ``done`` the
    states built) once ``time_limit`` seconds have passed. With ``until_start`` and
    ``until_goal`` (a query's states) the build ends between two batches once they
    connect through it (free motions from the start and to the goal, edges taken
    either way), grown by a further ``further`` of its states first: the roadmap a
    build of that many states gives."""

def rrt_connect(
    world: PlanarWorld,
    body: Body,
    start: _ArrayLike,
    goal: _ArrayLike,
    seed: _Seed,
    max_states: int,
    range: float,
    motion: Motion | None = None,
    clearance: float = 0.0,
    time_limit: float | None = None,
) -> tuple[_Floats, int, int]:
    """RRT-Connect from ``start`` to ``goal``: the path's states ((n, body.dim), empty
    when the trees did not join), the states in both trees and the draws made.
    TimeoutError (its ``done`` the states in the trees) once ``time_limit`` seconds
    have passed."""

def nearest_poses(roadmap: Roadmap, pose: _Numbers, k: int, rho: float) -> tuple[_Int64s, _Floats]:
    """The ``k`` vertices of a roadmap of poses nearest ``pose`` by the SE(2) metric
    (ties by vertex number) and their poses."""

def export_roadmap(roadmap: Roadmap) -> dict[str, Any]:
    """The roadmap's record as arrays, keyed as ``save`` writes them."""

def restore_roadmap(
    state_size: int,
    dim: int,
    states: _ArrayLike,
    neighbor_offsets: _ArrayLike,
    neighbor_ids: _ArrayLike,
    neighbor_coords: _ArrayLike,
    neighbor_cols: _ArrayLike,
    cost_offsets: _ArrayLike,
    costs: _ArrayLike,
    per_side_costs: bool = False,
) -> Roadmap:
    """The roadmap an ``export_roadmap`` record describes, checked before it is made."""

def crc32(data: _Bytes, value: int = 0) -> int:
    """Zip's CRC-32 of ``data``, continued from ``value``."""

def plain_npz_members(
    data: _Bytes,
) -> list[tuple[str, str, bool, tuple[int, ...], int, int]] | None:
    """The members (name, dtype text, Fortran order, shape, data offset, data size) of
    an .npz archive laid out as ``save`` writes them, or None for any other archive."""

def roadmap_edges(roadmap: Roadmap, unique: bool) -> tuple[_Int64s, _Int64s, _Floats]:
    """The roadmap's edges as (from, to, costs) arrays; each once with ``unique``."""

def roadmap_edge_count(roadmap: Roadmap, unique: bool) -> int:
    """The number of rows ``roadmap_edges(roadmap, unique)`` lists."""

def vertex_states(roadmap: Roadmap) -> _Floats:
    """The vertices' states, one row per vertex, in vertex order."""

def nearest_vertices(roadmap: Roadmap, point: _Point, k: int) -> tuple[_Int64s, _Floats]:
    """The (at most ``k``) vertices of a planar roadmap nearest ``point``, each once,
    and their states, read together."""

def shortest_route(
    roadmap: Roadmap,
    start: _Numbers,
    goal: _Numbers,
    start_links: _Integers,
    goal_links: _Integers,
    direct: bool,
    stored_costs: bool,
    excluded_edges: _ArrayLike,
    rho: float = 0.0,
    motion: Motion | None = None,
    time_limit: float | None = None,
) -> tuple[_Int64s, _Floats]:
    """The A* route from ``start`` to ``goal`` (2 or 3 values each) through the
    roadmap, joined to it at the given vertices, avoiding ``excluded_edges`` ((n, 2)):
    its vertex numbers (start and goal as negative markers) and its states."""

def export_kdtree(tree: KD_Tree) -> tuple[int, _Floats, _Int32s, _Int32s, int]:
    """The tree's links: (dim, coords, left, right, root)."""

def restore_kdtree(
    dim: int, coords: _ArrayLike, left: _ArrayLike, right: _ArrayLike, root: int
) -> KD_Tree:
    """The tree an ``export_kdtree`` record describes, checked before it is made."""

def ring_is_simple(points: _ArrayLike) -> bool:
    """Whether the ring ``points`` ((m, 2)) is simple at the core's tolerance."""

def check_ring(points: _ArrayLike) -> int:
    """The ring's verdict: 0 simple, 1 not simple (relative to its size), 2 an edge too
    small for the core, 3 too large (squared distances overflow)."""

def orientation(ax: float, ay: float, bx: float, by: float, cx: float, cy: float) -> int:
    """The exact sign (-1, 0, +1) of (b - a) x (c - a): +1 when c lies left of the line
    from a to b (the core's exact orientation; exact for finite coordinates whose
    products neither overflow nor fall below the normal range)."""
