"""A roadmap's edges and states for other libraries: numpy, networkx, scipy."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

import _brimquell

from .. import _native
from .. import _validate as check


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
    ``pos`` attribute, edges with ``cost`` (as stored) and ``length`` (Euclidean)."""
    import networkx as nx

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


def to_scipy(roadmap: _brimquell.Roadmap):
    """``(matrix, states)``: a ``scipy.sparse.csr_matrix`` of the stored costs, one
    entry per stored neighbour row (the first if a row repeats), and the states."""
    from scipy.sparse import csr_matrix

    e = edges(roadmap, unique=False)
    n = len(e.states)
    keys = e.index[:, 0] * max(n, 1) + e.index[:, 1]
    _, first = np.unique(keys, return_index=True)
    first.sort()
    m = csr_matrix((e.costs[first], (e.index[first, 0], e.index[first, 1])), shape=(n, n))
    return m, e.states
