"""A roadmap's edges and states for other libraries: numpy, networkx, scipy."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

import _brimquell

from .. import _native
from .. import _validate as check
from ..motion import Holonomic
from .files import motion_of


class Edges(NamedTuple):
    """A roadmap's edges as arrays: ``states`` (V, d) in insertion order, ``index``
    (E, 2) int64 rows of (vertex, neighbour) into ``states``, ``costs`` (E,)."""

    states: np.ndarray
    index: np.ndarray
    costs: np.ndarray


def edges(roadmap: _brimquell.Roadmap, unique: bool = True) -> Edges:
    """All edges of ``roadmap`` as arrays, at native speed.

    Vertices are numbered in the order their states were first added. Every stored
    neighbour row is one directed entry; roadmaps grown by ``add_node`` store each
    edge at both ends, and ``unique=True`` (the default) keeps each such edge once
    (the entry whose neighbour number is not below the vertex's).

    A roadmap built for a motion model that is not symmetric (``DiffDrive()``,
    ``Dubins``) prices each way on its own: the row (v, w) costs the way from v to w
    (its steering's length squared, +inf when that way is blocked), the row (w, v) the
    way back. Take ``unique=False`` to see both.
    """
    check.roadmap(roadmap)
    a, b, c = _native.roadmap_edges(roadmap, bool(unique))
    return Edges(_native.vertex_states(roadmap), np.stack([a, b], axis=1).reshape(-1, 2), c)


def vertex_states(roadmap: _brimquell.Roadmap) -> np.ndarray:
    """The roadmap's distinct states in insertion order (``roadmap.states`` lists them
    in lexicographic order)."""
    check.roadmap(roadmap)
    return _native.vertex_states(roadmap)


def to_networkx(roadmap: _brimquell.Roadmap):
    """An undirected ``networkx.Graph``: nodes numbered as in :func:`edges` with a
    ``pos`` attribute, edges with ``cost`` (as stored) and ``length`` (Euclidean).

    For a roadmap built with a motion model other than ``Holonomic()`` the ``length``
    is the model's (the square root of the stored cost: the steering's length), and
    for a model that is not symmetric (``DiffDrive()``, ``Dubins``) the graph is a
    ``networkx.DiGraph`` with an edge per way that can be driven, carrying that way's
    own cost (a blocked way, stored at +inf, is left out)."""
    import networkx as nx

    model = motion_of(roadmap)
    if not isinstance(model, Holonomic):
        return _steered_networkx(roadmap, nx, directed=not model.symmetric)
    e = edges(roadmap, unique=True)
    g = nx.Graph()
    g.add_nodes_from((i, {"pos": tuple(s)}) for i, s in enumerate(e.states.tolist()))
    lengths = (
        np.linalg.norm(e.states[e.index[:, 0]] - e.states[e.index[:, 1]], axis=1)
        if len(e.index)
        else np.zeros(0)
    )
    g.add_edges_from(
        (int(i), int(j), {"cost": float(c), "length": float(d)})
        for (i, j), c, d in zip(e.index, e.costs, lengths)
    )
    return g


def _steered_networkx(roadmap, nx, directed: bool):
    e = edges(roadmap, unique=not directed)
    g = nx.DiGraph() if directed else nx.Graph()
    g.add_nodes_from((i, {"pos": tuple(s)}) for i, s in enumerate(e.states.tolist()))
    g.add_edges_from(
        (int(i), int(j), {"cost": float(c), "length": float(np.sqrt(c))})
        for (i, j), c in zip(e.index.tolist(), e.costs.tolist())
        if c != np.inf
    )
    return g


def to_scipy(roadmap: _brimquell.Roadmap):
    """``(matrix, states)``: a ``scipy.sparse.csr_matrix`` of the stored costs, one
    entry per stored neighbour row (the first if a row repeats), and the states.

    Entry (v, w) is the cost of row w in v's list: for a roadmap of a motion model that
    is not symmetric, the cost of the way from v to w on its own (+inf when that way is
    blocked), so the matrix need not be symmetric."""
    from scipy.sparse import csr_matrix

    e = edges(roadmap, unique=False)
    n = len(e.states)
    keys = e.index[:, 0] * max(n, 1) + e.index[:, 1]
    _, first = np.unique(keys, return_index=True)
    first.sort()
    m = csr_matrix((e.costs[first], (e.index[first, 0], e.index[first, 1])), shape=(n, n))
    return m, e.states
