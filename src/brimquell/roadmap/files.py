"""Reproducible roadmaps, exact save/load and pickling, and edge export."""

from __future__ import annotations

import contextlib
import copyreg
import io
import numbers
import os
import zipfile
from typing import NamedTuple, Union

import numpy as np

import _brimquell

from . import _native
from ._world import World

#: Version of the ``.npz`` roadmap format written by :func:`save`.
FORMAT_VERSION = 1
_FORMAT_TAG = "brimquell-roadmap"
_INT32_MAX = 2**31 - 1

_RECORD_FIELDS = {  # name -> (dtype, ndim)
    "states": (np.float64, 2),
    "neighbor_offsets": (np.int64, 1),
    "neighbor_ids": (np.int32, 1),
    "neighbor_coords": (np.float64, 2),
    "neighbor_cols": (np.int64, 1),
    "cost_offsets": (np.int64, 1),
    "costs": (np.float64, 1),
}


def _count(name: str, value, minimum: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    value = int(value)
    if value < minimum or value > _INT32_MAX:
        raise ValueError(
            "%s must be between %d and %d, got %d" % (name, minimum, _INT32_MAX, value)
        )
    return value


def seed_state(seed) -> np.ndarray:
    """The engine state (four uint64 words) for ``seed``: a non-negative integer, a
    ``numpy.random.SeedSequence``, or None for fresh entropy from the OS."""
    if seed is None:
        ss = np.random.SeedSequence()
    elif isinstance(seed, np.random.SeedSequence):
        ss = seed
    elif isinstance(seed, (bool, np.bool_)) or not isinstance(seed, numbers.Integral):
        raise TypeError(f"seed must be an integer, a numpy SeedSequence or None, got {seed!r}")
    elif seed < 0:
        raise ValueError("seed must not be negative, got %d" % seed)
    else:
        ss = np.random.SeedSequence(int(seed))
    return ss.generate_state(4, np.uint64)


def _progress_bar(progress, total):
    if not progress:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:  # pragma: no cover - depends on the environment
        raise ImportError("progress bars need tqdm: pip install 'brimquell[progress]'") from None
    return tqdm(total=total, unit="state", desc="roadmap", leave=False)


def build_roadmap(
    world: World,
    n_states: int,
    k: int = 10,
    seed=None,
    *,
    batch_size: int = 256,
    progress: bool = False,
) -> _brimquell.Roadmap:
    """Grow a probabilistic roadmap of ``n_states`` free states over ``world``.

    States are drawn uniformly in the bounds (x then y, rejecting points in
    obstacles) from brimquell's own seeded generator. The first state is added alone;
    every later one is joined to each of its ``k`` nearest stored states (nearest
    first) whose straight edge is free, with the squared length as the edge's cost,
    recorded at both ends as ``_brimquell.build_prm`` does.

    The same world, arguments and integer ``seed`` give a bit-identical roadmap on
    every run and machine (``batch_size`` only sets how often the build looks up
    from its work; it does not change the result). ``seed=None`` draws fresh
    entropy; a ``numpy.random.SeedSequence`` is accepted too (e.g. from ``spawn``).

    The build runs without the interpreter lock, so several threads can build at
    once. Ctrl-C stops it (KeyboardInterrupt) within one batch. ``progress=True``
    shows a tqdm bar. Raises RuntimeError when no new free point turns up in a
    million draws (a world with no free space).
    """
    if not isinstance(world, World):
        raise TypeError(f"world must be a brimquell.World, got {type(world).__name__}")
    n_states = _count("n_states", n_states, 0)
    k = _count("k", k, 1)
    batch_size = _count("batch_size", batch_size, 1)
    state = seed_state(seed)
    bar = _progress_bar(progress, n_states)
    callback = None
    if bar is not None:

        def callback(done, bar=bar):
            bar.update(done - bar.n)

    try:
        return _native.build_roadmap(world._native, n_states, k, state, batch_size, callback)
    finally:
        if bar is not None:
            bar.close()


# --- exact records: save / load / pickle ---------------------------------------------


def _record(roadmap) -> dict:
    if not isinstance(roadmap, _brimquell.Roadmap):
        raise TypeError(f"roadmap must be a _brimquell.Roadmap, got {type(roadmap).__name__}")
    return _native.export_roadmap(roadmap)


def _from_record(rec: dict) -> _brimquell.Roadmap:
    arrays = {}
    for name, (dtype, ndim) in _RECORD_FIELDS.items():
        a = np.asarray(rec[name])
        if a.ndim != ndim or not (np.can_cast(a.dtype, dtype, "same_kind") if a.size else True):
            raise ValueError(f"field {name} has the wrong type or shape")
        if a.size and a.dtype.kind in "iu" and np.dtype(dtype).kind == "i":
            info = np.iinfo(dtype)
            if int(a.min()) < info.min or int(a.max()) > info.max:
                raise ValueError(f"field {name} holds values outside the {np.dtype(dtype)} range")
        arrays[name] = np.ascontiguousarray(a, dtype=dtype)
    return _native.restore_roadmap(int(rec["state_size"]), int(rec["dim"]), **arrays)


def _unpickle_roadmap(version, record):
    if version > FORMAT_VERSION:
        raise ValueError(
            "this roadmap was pickled by a newer brimquell (format %d; this one "
            "reads up to %d)" % (version, FORMAT_VERSION)
        )
    return _from_record(record)


def _pickle_roadmap(roadmap):
    return _unpickle_roadmap, (FORMAT_VERSION, _record(roadmap))


def _unpickle_kdtree(version, dim, coords, left, right, root):
    if version > FORMAT_VERSION:
        raise ValueError(
            "this KD_Tree was pickled by a newer brimquell (format %d; this one "
            "reads up to %d)" % (version, FORMAT_VERSION)
        )
    return _native.restore_kdtree(dim, coords, left, right, root)


def _pickle_kdtree(tree):
    return _unpickle_kdtree, (FORMAT_VERSION,) + tuple(_native.export_kdtree(tree))


def _pickle_polygon(polygon):
    # The constructor recomputes the same orientation from the same points.
    return _brimquell.Polygon, (polygon.points,)


def register_pickling() -> None:
    """Teach pickle and copy about _brimquell's Polygon, Roadmap and KD_Tree."""
    copyreg.pickle(_brimquell.Polygon, _pickle_polygon)
    copyreg.pickle(_brimquell.Roadmap, _pickle_roadmap)
    copyreg.pickle(_brimquell.KD_Tree, _pickle_kdtree)


FileLike = Union[str, "os.PathLike[str]", io.IOBase]


def save(roadmap: _brimquell.Roadmap, file: FileLike) -> None:
    """Save ``roadmap`` exactly to ``file`` (a path or a binary file object) as
    ``.npz``: states in insertion order, every neighbour list in its order, every
    cost bit for bit. The name is used as given (no ``.npz`` is appended).

    Raises ValueError for a roadmap in which a state was added more than once: it
    does not keep the replaced neighbour lists an exact copy needs.
    """
    rec = _record(roadmap)
    payload = {name: rec[name] for name in _RECORD_FIELDS}
    payload.update(
        format=np.array(_FORMAT_TAG),
        format_version=np.array(FORMAT_VERSION),
        state_size=np.array(rec["state_size"]),
        dim=np.array(rec["dim"]),
    )
    if isinstance(file, (str, os.PathLike)):
        with open(file, "wb") as f:
            np.savez(f, **payload)
    else:
        np.savez(file, **payload)


class _NotNpz(Exception):
    pass


# zlib's deflate cannot shrink data more than about 1032 to 1.
_MAX_DEFLATE_RATIO = 1100


def _check_sizes(npz) -> None:
    """Refuse, before anything is allocated for it, an array whose header claims more
    bytes than its member of the archive holds, or a member that claims more than its
    compressed bytes can expand to."""
    archive = npz.zip
    for info in archive.infolist():
        if not info.filename.endswith(".npy"):
            continue
        key = info.filename[:-4]
        if info.file_size > _MAX_DEFLATE_RATIO * info.compress_size + 4096:
            raise ValueError(f"member {key} claims {info.file_size} bytes, beyond its data")
        with archive.open(info) as member:
            version = np.lib.format.read_magic(member)
            if version == (1, 0):
                shape, _, dtype = np.lib.format.read_array_header_1_0(member)
            elif version == (2, 0):
                shape, _, dtype = np.lib.format.read_array_header_2_0(member)
            else:
                raise ValueError(f"array {key}: unsupported .npy format version {version}")
        nbytes = int(np.prod(shape, dtype=object)) * dtype.itemsize
        if nbytes > info.file_size:
            raise ValueError(
                f"array {key} claims shape {shape} ({nbytes} bytes), more than its "
                f"{info.file_size} stored bytes"
            )


def load(file: FileLike) -> _brimquell.Roadmap:
    """Load a roadmap written by :func:`save`. Every query on it, ties included,
    answers as on the saved roadmap.

    Raises ValueError naming the file for anything that is not such a roadmap: a
    corrupt or truncated file, missing or malformed fields, states that are not
    finite, inconsistent neighbour lists, or a file written by a newer format
    version.
    """
    name = (
        os.fspath(file) if isinstance(file, (str, os.PathLike)) else getattr(file, "name", "file")
    )
    try:
        # A path is opened here rather than by np.load, which leaves its own file
        # object unclosed when the archive turns out to be truncated.
        with contextlib.ExitStack() as stack:
            if isinstance(file, (str, os.PathLike)):
                file = stack.enter_context(open(file, "rb"))
            magic = file.read(6)
            file.seek(-len(magic), io.SEEK_CUR)
            if magic == b"\x93NUMPY":  # np.load would return the bare array
                raise _NotNpz("a single .npy array, not an .npz archive of a roadmap")
            with np.load(file, allow_pickle=False) as npz:
                _check_sizes(npz)
                data = {key: npz[key] for key in npz.files}
    except FileNotFoundError:
        raise
    except _NotNpz as e:
        raise ValueError(f"{name}: not a brimquell roadmap file ({e})") from None
    except (zipfile.BadZipFile, EOFError, ValueError, OSError, KeyError) as e:
        raise ValueError(
            f"{name}: not a readable roadmap file (corrupt or truncated .npz: {e})"
        ) from None
    if data.get("format") is None or str(data["format"]) != _FORMAT_TAG:
        raise ValueError(f"{name}: not a brimquell roadmap file")
    try:
        version = int(data["format_version"])
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"{name}: roadmap file without a format version") from None
    if version > FORMAT_VERSION:
        raise ValueError(
            "%s: written by a newer brimquell (format version %d; this one reads "
            "up to %d)" % (name, version, FORMAT_VERSION)
        )
    _check_finite_states(name, data)
    try:
        return _from_record(data)
    except (KeyError, TypeError, ValueError) as e:
        raise ValueError(f"{name}: corrupt roadmap file ({e})") from None


def _check_finite_states(name: str, data: dict) -> None:
    """Refuses a file whose states are not all finite: their distances from any
    point are not finite, so no nearest-state query can find them."""
    states = np.asarray(data.get("states", np.zeros((0, 2))))
    if states.dtype.kind in "fc" and not np.all(np.isfinite(states)):
        raise ValueError(f"{name}: corrupt roadmap file (states must be finite)")


# --- exchange -------------------------------------------------------------------------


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
    if not isinstance(roadmap, _brimquell.Roadmap):
        raise TypeError(f"roadmap must be a _brimquell.Roadmap, got {type(roadmap).__name__}")
    a, b, c = _native.roadmap_edges(roadmap, bool(unique))
    return Edges(_native.vertex_states(roadmap), np.stack([a, b], axis=1).reshape(-1, 2), c)


def vertex_states(roadmap: _brimquell.Roadmap) -> np.ndarray:
    """The roadmap's distinct states in insertion order (``roadmap.states`` lists them
    in lexicographic order)."""
    if not isinstance(roadmap, _brimquell.Roadmap):
        raise TypeError(f"roadmap must be a _brimquell.Roadmap, got {type(roadmap).__name__}")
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
