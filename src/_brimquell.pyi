"""Exact planar geometry, k-d trees, roadmaps and PRM planning.

Conventions shared by everything below:

- Arguments are positional only; a keyword argument raises TypeError.
- Array arguments accept anything numpy turns into numbers and are copied as float64.
  A point is shape (2,) or (2, 1) or any two numbers; a state is shape (m,) or (m, 1);
  a matrix holds one state per row. An argument of the wrong fixed shape raises
  TypeError, as does an int outside the signed 32-bit range.
- Every array returned is a fresh float64 copy: writing to it changes nothing here.
- Distances and costs are squared Euclidean distances; no square root is taken.
"""

from collections.abc import Iterator, Sequence
from typing import TypeAlias

import numpy as np
import numpy.typing as npt

_Array: TypeAlias = npt.NDArray[np.float64]
_ArrayLike: TypeAlias = npt.ArrayLike
_Point: TypeAlias = _ArrayLike | Sequence[float]
_Segment: TypeAlias = Sequence[_Point]

class Polygon:
    """An immutable closed ring of points in the plane.

    Its orientation decides what it occupies: a counter-clockwise ring is solid (its
    interior), a clockwise one is hollow (everything outside the ring). The orientation
    is the turn at the lowest (then rightmost) vertex, so give obstacles as simple rings.
    """

    def __init__(self, arg0: _ArrayLike, /) -> None:
        """Copy the (m, 2) vertex array, one vertex per row; the ring closes by itself.

        Raises RuntimeError ("Caught an unknown exception!") for fewer than 3 vertices or
        a ring whose orientation cannot be decided (a NaN or exactly degenerate turn at
        the lowest vertex), and TypeError for an array that is not (m, 2).
        """

    @property
    def points(self) -> _Array:
        """The vertices as a new (m, 2) array, in the order given."""

    @property
    def n_points(self) -> int:
        """The number of vertices m."""

    @property
    def orientation(self) -> int:
        """+1 for a counter-clockwise (solid) ring, -1 for a clockwise (hollow) one."""

    @property
    def is_solid(self) -> bool:
        """Whether the polygon occupies its interior (counter-clockwise ring)."""

    @property
    def is_hollow(self) -> bool:
        """Whether the polygon occupies everything outside its ring (clockwise ring)."""

    def __getitem__(self, arg0: int, /) -> _Array:
        """Vertex arg0 as a new (2,) array; indices wrap around and never raise IndexError."""

    def __iter__(self) -> Iterator[_Array]:
        """Each vertex once, in order, as (2,) arrays."""

def inside_polygon(arg0: _Point, arg1: Polygon, /) -> bool:
    """Whether point arg0 lies in the region polygon arg1 occupies.

    For a solid polygon that is its interior, for a hollow one everything outside its
    ring. Exact winding-number test with fixed half-open rules on the boundary.
    """

def segments_intersect(arg0: _Segment, arg1: _Segment, /) -> int:
    """How the segments arg0 and arg1, each a (start, end) pair of points, meet.

    Returns 0 when they do not meet; 1 when they meet in one point (a crossing, a touch,
    or a degenerate segment lying on the other); 2 when they are collinear, both proper,
    and the start or end of arg0 lies within arg1 (so not symmetric in that case).
    Raises TypeError for anything but a pair of points.
    """

def segment_intersects_polygon(arg0: _Segment, arg1: Polygon, /) -> int:
    """Whether segment arg0 meets polygon arg1.

    Returns the segments_intersect code (1 or 2) of the first edge in ring order that the
    segment meets; otherwise 3 when both end points lie in the occupied region; else 0.
    A non-zero result means the segment is not free of the obstacle.
    """

class KD_Tree:
    """Exact nearest and k-nearest neighbour search by squared Euclidean distance.

    Built balanced from a matrix, then grown by plain descent (never rebalanced); deep
    chains from sorted appends are handled without recursion. Among equally near states
    the first met by the search walk comes first.
    """

    def __init__(self, arg0: _ArrayLike, /) -> None:
        """Build from an (n, m) matrix, one state per row; a 1-D array is n states of one
        coordinate. A matrix with no rows gives an empty tree whose dimension the first
        appended state fixes.

        Raises ValueError for rows with no coordinates.
        """

    def append_state(self, arg0: _ArrayLike, /) -> None:
        """Add a copy of state arg0.

        Raises BadStateSizeException for a state of another length than the stored ones
        (nothing changes), ValueError for a first state with no coordinates.
        """

    def nearest_neighbor(self, arg0: _ArrayLike, /) -> _Array:
        """A copy of the stored state nearest to arg0, as an (m,) array.

        Raises EmptyTreeException for an empty tree (checked first),
        BadStateSizeException for a query of the wrong length, and ValueError when no
        stored state lies at a finite squared distance (NaN or infinite coordinates).
        """

    def k_nearest_neighbors(self, arg0: _ArrayLike, arg1: int, /) -> _Array:
        """The min(arg1, count) stored states nearest to arg0, nearest first, one per row.

        States at a non-finite squared distance are left out, so fewer rows can come back;
        arg1 <= 0 gives an empty (0, m) array. Raises EmptyTreeException and
        BadStateSizeException as nearest_neighbor does.
        """

    def count_states(self) -> int:
        """The number of stored states (duplicates count separately); 0 when empty."""

    def at_depth(self, arg0: int, /) -> _Array:
        """The states at depth arg0 (root = 0), left to right, one per row.

        An empty tree gives a (0, 0) array; a depth with no node (negative, or below the
        leaves) gives (0, m).
        """

class BadStateSizeException(Exception):
    """A state whose length differs from the length a tree or roadmap expects."""

class EmptyTreeException(Exception):
    """A nearest-neighbour query on a tree (or roadmap) that holds no state."""

class RoadmapNode:
    """A copy of one roadmap vertex: its state, neighbour states and edge costs."""

    def __init__(self) -> None:
        """An empty node: state (0,), neighbors (0, 0), costs (0,)."""

    @property
    def state(self) -> _Array:
        """The vertex's state as a new (m,) array."""

    @property
    def neighbors(self) -> _Array:
        """The neighbour states, one per row, in the order the edges were recorded."""

    @property
    def costs(self) -> _Array:
        """The cost of each edge as a new 1-D array, aligned with neighbors' rows."""

class Roadmap:
    """The planning graph: states with their neighbour states and edge costs.

    Every edge is recorded at both ends; a k-d tree of the added states answers the
    nearest-state queries.
    """

    def __init__(self, arg0: int, /) -> None:
        """An empty roadmap for states of length arg0; a negative arg0 lets the first
        add_node fix the length."""

    @property
    def state_size(self) -> int:
        """The state length, negative while not yet fixed."""

    @property
    def n_states(self) -> int:
        """The number of successful add_node calls (a state added twice counts twice)."""

    @property
    def nodes(self) -> list[RoadmapNode]:
        """Copies of every vertex, in lexicographic order of their states."""

    @property
    def states(self) -> _Array:
        """An (n_states, state_size) array: the distinct states in lexicographic order,
        then zero rows for states added more than once; (0, 0) while the size is unknown.
        """

    def add_node(self, arg0: _ArrayLike, arg1: _ArrayLike, arg2: _ArrayLike, /) -> None:
        """Add (or replace) the vertex of state arg0 with neighbour rows arg1 and costs arg2.

        Every neighbour row must be a stored state; each also gets the edge back to arg0
        with the same cost. Checks everything before changing anything. Raises
        BadStateSizeException for a state or neighbour width other than state_size (these
        checks come first); then ValueError for NaN in the state or the neighbour rows, a
        state with no coordinates, or fewer costs than neighbour rows;
        MissingStateRoadmapException for a neighbour row that is not stored.
        """

    def node_at(self, arg0: _ArrayLike, /) -> RoadmapNode:
        """A copy of the vertex of state arg0.

        Raises MissingStateRoadmapException when arg0 is not stored.
        """

    def node_nearest(self, arg0: _ArrayLike, /) -> RoadmapNode:
        """A copy of the vertex whose state is nearest to arg0.

        Raises as KD_Tree.nearest_neighbor does.
        """

    def k_nodes_nearest(self, arg0: _ArrayLike, arg1: int, /) -> list[RoadmapNode]:
        """Copies of the vertices of the arg1 states nearest to arg0, nearest first.

        Raises as KD_Tree.k_nearest_neighbors does.
        """

    def state_nearest(self, arg0: _ArrayLike, /) -> _Array:
        """The stored state nearest to arg0; raises as KD_Tree.nearest_neighbor does."""

    def k_states_nearest(self, arg0: _ArrayLike, arg1: int, /) -> _Array:
        """The arg1 stored states nearest to arg0, one per row, nearest first.

        Raises as KD_Tree.k_nearest_neighbors does.
        """

def build_prm(arg0: int, arg1: int, arg2: int, arg3: SearchSpace, /) -> Roadmap:
    """Grow a probabilistic roadmap in space arg3.

    arg0 is the target count, arg1 the batch size, arg2 the number k of nearest stored
    states each sample tries to connect to. The first batch becomes isolated seeds;
    growth passes of arg1 samples then add each sample with the free edges to its k
    nearest states, until seeds plus accepted edges reach arg0. Can be interrupted with
    Ctrl-C, also while sampling. Raises ValueError for a build that could never end (a
    space with no coordinates, or k or batch size below 1 while arg0 exceeds the batch
    size), RuntimeError after 1,000,000 new states in a row that accept no edge, and
    passes on sample_free_space's RuntimeError for a space without reachable free space.
    """

def dijkstra(arg0: Roadmap, arg1: _ArrayLike, arg2: _ArrayLike, /) -> _Array:
    """The cheapest path from state arg1 to state arg2 in roadmap arg0 by summed costs.

    Returns one state per row, start first; a (0, 0) array when the goal cannot be
    reached; the single row arg1 when start equals goal. Raises BadStateSizeException
    for a start or goal of the wrong length, IndexError when a start other than the goal
    is not stored, and ValueError when the search meets a negative edge cost. An edge
    whose cost is NaN is never taken.
    """

class MissingStateRoadmapException(Exception):
    """A state that the roadmap does not hold."""

class SearchSpace:
    """Where free states can be drawn, whether a straight edge is free and what it
    costs. This base is a do-nothing space of no coordinates; build_prm refuses it."""

    def __init__(self) -> None:
        """The do-nothing base space."""

    def sample_free_space(self, arg0: int, /) -> _Array:
        """Free states, one per row; the base returns a single (1, 1) zero sample."""

class PolygonSpace(SearchSpace):
    """The rectangle x_range by y_range of the plane, with polygon obstacles.

    sample_free_space(n) draws n states (x, y), one per row, uniformly from the
    rectangle by rejection against the obstacles (up to 1,000,000 attempts per row),
    raises RuntimeError naming the row when all its attempts land in obstacles, and
    ValueError for a negative n. Ctrl-C interrupts it. Edges are free when no obstacle meets them (segment_intersects_polygon is 0) and
    cost their squared length.
    """

    def __init__(
        self,
        arg0: Sequence[Polygon],
        arg1: tuple[float, float],
        arg2: tuple[float, float],
        /,
    ) -> None:
        """Keep copies of the obstacles arg0 and the ranges arg1 (x) and arg2 (y), each
        (low, high)."""
