"""Exact roadmap records: ``save``/``load`` (.npz) and pickling of the core's objects."""

from __future__ import annotations

import contextlib
import copyreg
import io
import json
import math
import os
import re
import weakref
import zipfile
from typing import Union

import numpy as np

import _brimquell

from .. import _native, motion, robots
from .. import _validate as check
from ..world import World, maps
from ..world.world import _world_from_raster

#: Version of the ``.npz`` roadmap format written by :func:`save`.
FORMAT_VERSION = 1
_FORMAT_TAG = "brimquell-roadmap"

_RECORD_FIELDS = {  # name -> (dtype, ndim)
    "states": (np.float64, 2),
    "neighbor_offsets": (np.int64, 1),
    "neighbor_ids": (np.int32, 1),
    "neighbor_coords": (np.float64, 2),
    "neighbor_cols": (np.int64, 1),
    "cost_offsets": (np.int64, 1),
    "costs": (np.float64, 1),
}


# --- the robot (and motion model) a roadmap was built for ----------------------------

# Roadmaps are the core's objects, which the package gives no new members: the robot and
# the motion model of each are remembered here, for as long as the roadmap lives.
# Roadmaps not listed (built by the core, or loaded from files without them) are a
# Point's, moving holonomically.
_ROBOTS: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
_MOTIONS: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
# The clearance each was built to keep, when above 0.
_CLEARANCES: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()


def robot_of(roadmap):
    """The robot ``roadmap`` was built for (``Point()`` unless another is recorded)."""
    try:
        robot = _ROBOTS.get(roadmap)
    except TypeError:  # pragma: no cover - not weakly referable
        robot = None
    return robot if robot is not None else robots.Point()


def motion_of(roadmap):
    """The motion model ``roadmap`` was built for (``Holonomic()`` unless another is
    recorded)."""
    try:
        model = _MOTIONS.get(roadmap)
    except TypeError:  # pragma: no cover - not weakly referable
        model = None
    return motion.motion_or_holonomic(model)


def remember_robot(roadmap, robot, motion_model=None) -> None:
    """Record that ``roadmap`` was built for ``robot`` moving by ``motion_model`` (None:
    holonomic)."""
    if robot is None or isinstance(robot, robots.Point):
        _ROBOTS.pop(roadmap, None)
    else:
        _ROBOTS[roadmap] = robot
    if motion_model is None or isinstance(motion_model, motion.Holonomic):
        _MOTIONS.pop(roadmap, None)
    else:
        _MOTIONS[roadmap] = motion_model


def clearance_of(roadmap) -> float:
    """The clearance ``roadmap``'s states and edges were built to keep (0.0 unless
    another is recorded)."""
    try:
        return _CLEARANCES.get(roadmap, 0.0)
    except TypeError:  # pragma: no cover - not weakly referable
        return 0.0


def remember_clearance(roadmap, clearance: float) -> None:
    """Record that ``roadmap`` was built to keep ``clearance`` (0: none)."""
    if clearance > 0:
        _CLEARANCES[roadmap] = float(clearance)
    else:
        _CLEARANCES.pop(roadmap, None)


def _robot_record(roadmap):
    robot = robot_of(roadmap)
    return None if isinstance(robot, robots.Point) else robot.to_record()


def _motion_record(roadmap):
    model = motion_of(roadmap)
    return None if isinstance(model, motion.Holonomic) else model.to_record()


def _per_side_costs(model) -> bool:
    """Whether a roadmap of ``model`` prices each way of an edge on its own."""
    return model is not None and not model.symmetric


# --- exact records: save / load / pickle ---------------------------------------------


def _record(roadmap) -> dict:
    check.roadmap(roadmap)
    return _native.export_roadmap(roadmap)


def _from_record(rec: dict, per_side_costs: bool = False) -> _brimquell.Roadmap:
    arrays = {}
    for name, (dtype, ndim) in _RECORD_FIELDS.items():
        a = np.asarray(rec[name])
        if a.ndim != ndim or not (np.can_cast(a.dtype, dtype, "same_kind") if a.size else True):
            raise ValueError(f"field {name} has the wrong type or shape")
        if a.dtype == dtype:  # as save writes it: nothing to check or convert
            arrays[name] = np.ascontiguousarray(a)
            continue
        if a.size and a.dtype.kind in "iu" and np.dtype(dtype).kind == "i":
            info = np.iinfo(dtype)
            if int(a.min()) < info.min or int(a.max()) > info.max:
                raise ValueError(f"field {name} holds values outside the {np.dtype(dtype)} range")
        arrays[name] = np.ascontiguousarray(a, dtype=dtype)
    return _native.restore_roadmap(
        int(rec["state_size"]), int(rec["dim"]), **arrays, per_side_costs=per_side_costs
    )


def _unpickle_roadmap(version, record, robot=None, motion_record=None, clearance=0.0):
    if version > FORMAT_VERSION:
        raise ValueError(
            "this roadmap was pickled by a newer brimquell (format %d; this one "
            "reads up to %d)" % (version, FORMAT_VERSION)
        )
    model = None if motion_record is None else motion.from_record(motion_record)
    roadmap = _from_record(record, _per_side_costs(model))
    if robot is not None or model is not None:
        remember_robot(roadmap, None if robot is None else robots.from_record(robot), model)
    remember_clearance(roadmap, clearance)
    return roadmap


def _pickle_roadmap(roadmap):
    robot = _robot_record(roadmap)
    model = _motion_record(roadmap)
    clearance = clearance_of(roadmap)
    if clearance > 0:
        return _unpickle_roadmap, (FORMAT_VERSION, _record(roadmap), robot, model, clearance)
    if model is not None:
        return _unpickle_roadmap, (FORMAT_VERSION, _record(roadmap), robot, model)
    if robot is None:  # as earlier versions pickled it
        return _unpickle_roadmap, (FORMAT_VERSION, _record(roadmap))
    return _unpickle_roadmap, (FORMAT_VERSION, _record(roadmap), robot)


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


def save(roadmap, file: FileLike) -> None:
    """Save ``roadmap`` exactly to ``file`` (a path or a binary file object) as
    ``.npz``: states in insertion order, every neighbour list in its order, every
    cost bit for bit (a directed roadmap's cost of each way on its own). The robot,
    the motion model and the clearance the roadmap was built for go with it. The name is used as given
    (no ``.npz`` is appended).

    A ``brimquell.World`` is saved too: its obstacles' vertices and bounds bit for bit,
    and for a world read from a map its raster (cells, resolution, origin, how unknown
    cells count), from which ``load`` rebuilds an equal world.

    Raises ValueError for a roadmap in which a state was added more than once: it
    does not keep the replaced neighbour lists an exact copy needs; and for one that
    holds a state that is not finite, which ``load`` would refuse (nothing is written).
    """
    if isinstance(roadmap, World):
        _write_npz(file, _world_payload(roadmap))
        return
    rec = _record(roadmap)
    if not np.all(np.isfinite(rec["states"])):
        raise ValueError(
            "roadmap holds a state that is not finite (infinite coordinates): "
            "no nearest-state query can find it, and load refuses such files"
        )
    payload = {name: rec[name] for name in _RECORD_FIELDS}
    payload.update(
        format=np.array(_FORMAT_TAG),
        format_version=np.array(FORMAT_VERSION),
        state_size=np.array(rec["state_size"]),
        dim=np.array(rec["dim"]),
    )
    robot = _robot_record(roadmap)
    if robot is not None:  # files of a Point's roadmaps stay as they were
        payload["robot"] = np.array(json.dumps(robot))
    model = _motion_record(roadmap)
    if model is not None:  # and so do those of holonomic roadmaps
        payload["motion"] = np.array(json.dumps(model))
    clearance = clearance_of(roadmap)
    if clearance > 0:  # and so do those built without a clearance
        payload["clearance"] = np.array(clearance)
    _write_npz(file, payload)


def _write_npz(file: FileLike, payload: dict) -> None:
    if isinstance(file, (str, os.PathLike)):
        with open(file, "wb") as f:
            np.savez(f, **payload)
    else:
        np.savez(file, **payload)


_WORLD_TAG = "brimquell-world"


def _world_payload(world) -> dict:
    payload = dict(
        format=np.array(_WORLD_TAG),
        format_version=np.array(FORMAT_VERSION),
        bounds=np.array(world.bounds, dtype=np.float64),
    )
    raster = world._raster
    if raster is not None:
        payload.update(
            cells=raster.cells,
            resolution=np.array(raster.resolution),
            origin=np.array(raster.origin, dtype=np.float64),
            unknown=np.array(raster.unknown),
        )
    else:
        rings = [p.points for p in world.obstacles]
        payload.update(
            vertices=np.vstack(rings) if rings else np.zeros((0, 2)),
            ring_offsets=np.cumsum([0] + [len(r) for r in rings], dtype=np.int64),
        )
    return payload


def _world_from_data(name: str, data: dict):
    """The world a ``brimquell-world`` file holds; ValueError naming the file when its
    fields are malformed (a crafted file is checked as any other input)."""
    try:
        if "cells" in data:
            cells = np.asarray(data["cells"])
            if cells.ndim != 2 or cells.dtype != np.uint8 or 0 in cells.shape:
                raise ValueError("cells must be a non-empty 2-D uint8 array")
            if cells.size and int(cells.max()) > max(maps.FREE, maps.OCCUPIED, maps.UNKNOWN):
                raise ValueError("cells hold values other than free, occupied and unknown")
            unknown = str(data["unknown"])
            if unknown not in maps.UNKNOWN_AS:
                raise ValueError(f"unknown must be one of {maps.UNKNOWN_AS}, got {unknown!r}")
            raster = maps.Raster._adopt(
                cells,
                maps.check_resolution(data["resolution"], "saved raster"),
                maps.check_origin(data["origin"], "saved raster"),
                unknown,
            )
            return _world_from_raster(raster, "saved raster")
        vertices = np.asarray(data["vertices"], dtype=np.float64)
        offsets = np.asarray(data["ring_offsets"], dtype=np.int64)
        if vertices.ndim != 2 or vertices.shape[1] != 2 or offsets.ndim != 1:
            raise ValueError("vertices must be (m, 2) and ring_offsets one-dimensional")
        if len(offsets) == 0 or offsets[0] != 0 or offsets[-1] != len(vertices):
            raise ValueError("ring_offsets must run from 0 to the number of vertices")
        if np.any(np.diff(offsets) < 0):
            raise ValueError("ring_offsets must not decrease")
        rings = [vertices[a:b] for a, b in zip(offsets[:-1], offsets[1:])]
        return World(rings, [float(v) for v in np.asarray(data["bounds"]).ravel()])
    except KeyError as e:
        raise ValueError(f"{name}: corrupt world file (missing {e})") from None
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name}: corrupt world file ({e})") from None


class _NotNpz(Exception):
    pass


class _TooManyCells(Exception):
    pass


# zlib's deflate cannot shrink data more than about 1032 to 1.
_MAX_DEFLATE_RATIO = 1100


# The headers np.save writes: a dict of exactly these keys, in this order, padded with
# spaces to a newline. Anything else is read by numpy's own header reader.
_PLAIN_HEADER = re.compile(
    r"\{'descr': '([<>|=][a-zA-Z]\d+)', 'fortran_order': (False|True), "
    r"'shape': \((|\d+,|\d+(?:, \d+)+)\), \} *\n?\Z"
)
_MAX_HEADER_SIZE = 10000  # what np.lib.format reads at most without being told more
_READ_WHOLE_FROM = 1 << 16  # arrays of at least this many bytes are read in one piece
_INFLATE_CHUNK = 1 << 22  # compressed arrays are inflated into place this much at a time


def _array_header(member, version):
    """Shape, Fortran order and dtype of the array whose header ``member`` is at (after
    its magic), as np.lib.format's readers give them, with the same errors: the plain
    headers np.save writes are read directly, any other through numpy."""
    size_bytes = 2 if version == (1, 0) else 4
    raw_size = member.read(size_bytes)
    header = b""
    if len(raw_size) == size_bytes:
        size = int.from_bytes(raw_size, "little")
        header = member.read(size)
        if len(header) == size <= _MAX_HEADER_SIZE:
            m = _PLAIN_HEADER.match(header.decode("latin1"))
            if m is not None:
                try:
                    dtype = np.dtype(m.group(1))
                except TypeError:
                    dtype = None
                if dtype is not None and not dtype.hasobject:
                    shape = tuple(int(x) for x in m.group(3).split(",") if x.strip())
                    return shape, m.group(2) == "True", dtype
    replay = io.BytesIO(raw_size + header)
    if version == (1, 0):
        return np.lib.format.read_array_header_1_0(replay)
    return np.lib.format.read_array_header_2_0(replay)


def _read_checked(npz, max_cells: int = check.MAX_CELLS) -> dict:
    """Every array of the archive, read in one pass over its members. Refuses, before
    anything is allocated for it, an array whose header claims more bytes than its
    member of the archive holds, or a member that claims more than its compressed bytes
    can expand to; and, as ``np.load`` without pickles does, arrays of objects; and a
    world's map (its ``cells``) of more than ``max_cells`` cells (_TooManyCells). The
    arrays are read-only: views of the bytes read, or a large compressed one inflated
    straight into an array of its own (rather than into blocks of bytes joined after)."""
    archive = npz.zip
    data = {}
    for info in archive.infolist():
        if not info.filename.endswith(".npy"):
            continue
        key = info.filename[:-4]
        if info.file_size > _MAX_DEFLATE_RATIO * info.compress_size + 4096:
            raise ValueError(f"member {key} claims {info.file_size} bytes, beyond its data")
        with archive.open(info) as member:
            version = np.lib.format.read_magic(member)
            if version not in ((1, 0), (2, 0)):
                raise ValueError(f"array {key}: unsupported .npy format version {version}")
            shape, fortran, dtype = _array_header(member, version)
            count = int(np.prod(shape, dtype=object))
            nbytes = count * dtype.itemsize
            if nbytes > info.file_size:
                raise ValueError(
                    f"array {key} claims shape {shape} ({nbytes} bytes), more than its "
                    f"{info.file_size} stored bytes"
                )
            if dtype.hasobject:
                raise ValueError(f"array {key} holds objects, which are not loaded")
            if key == "cells" and count > max_cells:
                rows_cols = " x ".join(map(str, shape)) if len(shape) == 2 else str(count)
                raise _TooManyCells(
                    f"the world's map has {rows_cols} cells, more than max_cells={max_cells} "
                    "(pass a larger max_cells to read it)"
                )
            if nbytes >= _READ_WHOLE_FROM and info.compress_type != zipfile.ZIP_STORED:
                array = np.empty(count, dtype=dtype)
                into = array.view(np.uint8)
                for a in range(0, nbytes, _INFLATE_CHUNK):
                    piece = member.read(min(_INFLATE_CHUNK, nbytes - a))
                    if len(piece) != min(_INFLATE_CHUNK, nbytes - a):
                        raise EOFError(f"array {key} is truncated")
                    into[a : a + len(piece)] = np.frombuffer(piece, dtype=np.uint8)
                array.setflags(write=False)
                data[key] = array.reshape(shape[::-1]).T if fortran else array.reshape(shape)
                continue
            offset = member.tell() if nbytes >= _READ_WHOLE_FROM else 0
            raw = None if offset else member.read(nbytes)
        if raw is None:
            # A large array is read again from the start of its member, header and all,
            # in one piece: its bytes are then copied once instead of being joined to the
            # rest of what the header's read brought in. The same bytes are read.
            with archive.open(info) as member:
                raw = member.read(offset + nbytes)
        if len(raw) != offset + nbytes:
            raise EOFError(f"array {key} is truncated")
        array = np.frombuffer(raw, dtype=dtype, count=count, offset=offset)
        data[key] = array.reshape(shape[::-1]).T if fortran else array.reshape(shape)
    return data


def _whole_file(file):
    """Every byte of ``file`` (from its start, as zipfile reads an archive) without
    copying where the file already holds them, or None for a file this does not read."""
    if isinstance(file, io.BytesIO):
        return file.getvalue()  # the buffer itself, not a copy
    if isinstance(file, io.BufferedReader):
        at = file.tell()
        file.seek(0)
        try:
            return file.read()
        finally:
            file.seek(at)
    return None


# The members the core reads byte-wise, at any address (a roadmap's coordinates and
# costs, most of its bytes): they stay views of the file's bytes even where these are
# not aligned for their type.
_READ_BYTEWISE = frozenset(("neighbor_coords.npy", "costs.npy"))


def _read_plain(file, max_cells: int = check.MAX_CELLS) -> dict | None:
    """Every array of the archive in ``file``, when it is laid out as ``save`` writes
    it: each member stored uncompressed, with its checksum right, a plain ``np.save``
    header and exactly its array's bytes (``_native.plain_npz_members`` walks the
    archive and checks it). The arrays are read-only views of the file's bytes, as
    ``_read_checked`` gives them, and equal to them. None for anything else, which
    ``_read_checked`` then reads (and refuses as it always did): this reads only what
    it can read exactly as that does, in one pass and without copying the arrays (but
    for those whose bytes the archive does not hold at an address aligned for their
    type, unless the core reads them byte-wise: it reads its arrays in place). A
    world's map of more than ``max_cells`` cells is left to ``_read_checked`` too,
    which refuses it."""
    try:
        at = file.tell()
        magic = file.read(4)
        file.seek(at)
        if magic not in (b"PK\x03\x04", b"PK\x05\x06"):
            return None  # np.load would not read it as an archive
        whole = _whole_file(file)
        if whole is None:
            return None
        members = _native.plain_npz_members(whole)
        if members is None:
            return None
        data = {}
        for name, descr, fortran, shape, offset, size in members:
            dtype = np.dtype(descr)
            count = math.prod(shape)
            if dtype.hasobject or count * dtype.itemsize != size:
                return None
            if name == "cells.npy" and count > max_cells:
                return None
            array = np.frombuffer(whole, dtype=dtype, count=count, offset=offset)
            if not array.flags.aligned and name not in _READ_BYTEWISE:
                array = array.copy()
                array.setflags(write=False)
            data[name[:-4]] = array.reshape(shape[::-1]).T if fortran else array.reshape(shape)
        return data
    except Exception:  # noqa: BLE001 - whatever it is, _read_checked reads it as before
        return None


def load(file: FileLike, *, max_cells: int = check.MAX_CELLS):
    """Load a roadmap (or a world) written by :func:`save`. Every query on a roadmap,
    ties included, answers as on the saved roadmap; a world comes back equal.

    Raises ValueError naming the file for anything that is not such a roadmap: a
    corrupt or truncated file, missing or malformed fields, states that are not
    finite, inconsistent neighbour lists, or a file written by a newer format
    version; and for a path that is not a regular file (a device, FIFO or directory)
    and a world whose map has more than ``max_cells`` cells (100 million unless raised;
    refused from the size the file declares, before the cells are read).
    """
    max_cells = check.max_cells(max_cells)
    name = (
        os.fspath(file) if isinstance(file, (str, os.PathLike)) else getattr(file, "name", "file")
    )
    with contextlib.ExitStack() as stack:
        # A path is opened here rather than by np.load, which leaves its own file
        # object unclosed when the archive turns out to be truncated.
        if isinstance(file, (str, os.PathLike)):
            file = stack.enter_context(check.regular_file(name, "a roadmap or world file"))
        data = _read_archive(file, name, max_cells)
    return _from_data(name, data)


def _read_archive(file, name: str, max_cells: int) -> dict:
    """The arrays of the archive ``file`` (see ``_read_checked``), or ValueError naming
    the file."""
    try:
        magic = file.read(6)
        file.seek(-len(magic), io.SEEK_CUR)
        if magic == b"\x93NUMPY":  # np.load would return the bare array
            raise _NotNpz("a single .npy array, not an .npz archive of a roadmap")
        data = _read_plain(file, max_cells)
        if data is not None:
            return data
        with np.load(file, allow_pickle=False) as npz:
            return _read_checked(npz, max_cells)
    except FileNotFoundError:
        raise
    except _TooManyCells as e:
        raise ValueError(f"{name}: {e}") from None
    except _NotNpz as e:
        raise ValueError(f"{name}: not a brimquell roadmap file ({e})") from None
    except (zipfile.BadZipFile, EOFError, ValueError, OSError, KeyError) as e:
        raise ValueError(
            f"{name}: not a readable roadmap file (corrupt or truncated .npz: {e})"
        ) from None


def _from_data(name: str, data: dict):
    """The roadmap or world the arrays read from the file ``name`` hold."""
    tag = None if data.get("format") is None else str(data["format"])
    if tag not in (_FORMAT_TAG, _WORLD_TAG):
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
    if tag == _WORLD_TAG:  # a world keeps arrays of its own, as np.load gives them
        # but its map's cells, read-only already, which its raster takes as they are
        arrays = {key: a if key == "cells" else a.copy() for key, a in data.items()}
        return _world_from_data(name, arrays)
    _check_finite_states(name, data)
    try:
        robot = model = None
        clearance = 0.0
        if "clearance" in data:
            clearance = float(np.asarray(data["clearance"]).reshape(()))
            if not (math.isfinite(clearance) and clearance >= 0):
                raise ValueError(f"clearance must be finite and >= 0, got {clearance!r}")
        if "robot" in data:
            robot = robots.from_record(json.loads(str(data["robot"])))
        if "motion" in data:
            model = motion.from_record(json.loads(str(data["motion"])))
        roadmap = _from_record(data, _per_side_costs(model))
    except (KeyError, TypeError, ValueError) as e:
        raise ValueError(f"{name}: corrupt roadmap file ({e})") from None
    remember_robot(roadmap, robot, model)
    remember_clearance(roadmap, clearance)
    return roadmap


def _check_finite_states(name: str, data: dict) -> None:
    """Refuses a file whose states are not all finite: their distances from any
    point are not finite, so no nearest-state query can find them."""
    states = np.asarray(data.get("states", np.zeros((0, 2))))
    if states.dtype.kind in "fc" and not np.all(np.isfinite(states)):
        raise ValueError(f"{name}: corrupt roadmap file (states must be finite)")
