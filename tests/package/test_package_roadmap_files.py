"""Loading saved roadmaps: the one-pass restore and the direct archive reader against
the original roadmaps, the general archive reader, and zlib."""

import io
import zlib
from pathlib import Path

import numpy as np
import pytest
from common import assert_same_answers, run_isolated

import _brimquell
import brimquell as bq
from brimquell import _native
from brimquell.roadmap import files

MAPS = Path(__file__).resolve().parents[1] / "data" / "maps"


def saved(roadmap) -> bytes:
    out = io.BytesIO()
    bq.save(roadmap, out)
    return out.getvalue()


def lattice_roadmap(dim, n, seed):
    """States on a small integer lattice, in random order, each joined to a few earlier
    ones (repeats and all): distances tie everywhere, so the nearest queries' tie order
    shows the state tree's shape, and the lists' order shows the reverse edges'."""
    rng = np.random.default_rng(seed)
    cells = rng.permutation(np.array(np.meshgrid(*[np.arange(6)] * dim)).reshape(dim, -1).T)
    r = _brimquell.Roadmap(dim)
    for i, s in enumerate(cells[:n].astype(float)):
        picks = cells[rng.integers(0, i, size=min(i, 4))].astype(float) if i else np.zeros((0, dim))
        r.add_node(s, picks, rng.integers(0, 3, size=len(picks)).astype(float))
    return r


def map_roadmap(name, robot, n):
    world = bq.World.from_map(MAPS / f"{name}.yaml")
    return world, bq.build_roadmap(world, n, k=10, seed=11, robot=robot)


CASES = {
    "tb3-point": lambda: map_roadmap("tb3_world", None, 600),
    "depot-footprint": lambda: map_roadmap("depot", bq.Footprint.rectangle(0.125, 0.09), 400),
    "random-world": lambda: (
        (w := bq.random_world(12, 1.5, seed=5)),
        bq.build_roadmap(w, 700, k=12, seed=3),
    ),
    "lattice-2d": lambda: (None, lattice_roadmap(2, 36, 1)),
    "lattice-3d": lambda: (None, lattice_roadmap(3, 150, 2)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_loaded_roadmap_answers_as_the_original_and_saves_the_same_bytes(case):
    world, original = CASES[case]()
    blob = saved(original)
    loaded = bq.load(io.BytesIO(blob))
    rng = np.random.default_rng(7)
    assert_same_answers(original, loaded, rng)
    assert saved(loaded) == blob
    states = original.states
    # queries halfway between lattice points are equally far from many states
    queries = np.vstack([states[:20] + 0.5, states[:20] - 0.5, states[:20]])
    for q in queries:
        assert loaded.k_states_nearest(q, 9).tobytes() == original.k_states_nearest(q, 9).tobytes()
        assert (
            loaded.node_nearest(q).neighbors.tobytes()
            == original.node_nearest(q).neighbors.tobytes()
        )
    if world is not None:  # routes through the roadmap, from and to its states
        robot = files.robot_of(original)
        assert files.robot_of(loaded) == robot
        for _ in range(3):
            s, g = states[rng.integers(0, len(states), 2)]
            a = bq.plan(world, s, g, roadmap=original, robot=robot)
            b = bq.plan(world, s, g, roadmap=loaded, robot=robot)
            assert a.states.tobytes() == b.states.tobytes()


def test_the_direct_reader_reads_what_the_general_one_reads():
    """The direct reader takes a saved file as it is, and archives laid out otherwise
    but still plainly (other dtypes and byte orders, Fortran order, .npy 2.0 headers,
    members that are no arrays) to the same arrays."""
    blob = saved(bq.build_roadmap(bq.random_world(5, 1.5, seed=1), 50, seed=2))
    with np.load(io.BytesIO(blob)) as npz:
        fields = {k: npz[k] for k in npz.files}
    out = io.BytesIO()
    np.savez(
        out,
        **fields,
        big=np.arange(6, dtype=">i8"),
        fortran=np.asfortranarray(np.arange(12.0).reshape(3, 4)),
        scalar=np.array(3.5),
        empty=np.zeros((0, 3), np.uint8),
    )
    import zipfile

    with zipfile.ZipFile(out, "a") as z:
        z.writestr("notes.txt", b"not an array")
        header = b"{'descr': '<i4', 'fortran_order': False, 'shape': (3,), }"
        header += b" " * (64 - (12 + len(header) + 1) % 64) + b"\n"
        z.writestr(
            "v2.npy",
            b"\x93NUMPY\x02\x00" + len(header).to_bytes(4, "little") + header + bytes(12),
        )
    for raw in (blob, out.getvalue()):
        direct = files._read_plain(io.BytesIO(raw))
        assert direct is not None
        with np.load(io.BytesIO(raw)) as npz:
            general = files._read_checked(npz)
        assert direct.keys() == general.keys()
        for key, array in general.items():
            assert direct[key].dtype == array.dtype and direct[key].shape == array.shape
            assert np.array_equal(direct[key], array)
            assert not direct[key].flags.writeable
    assert bq.load(io.BytesIO(out.getvalue())).n_states == 50


# Damaged and crafted archives go through both readers in a child interpreter (the
# direct one walks raw bytes in native code): each is loaded as files.load reads it,
# and with the direct reader switched off; the outcomes must agree, whether the file
# loads (the same record) or not (the same error text).
_BOTH_READERS = """
import io, json, random, zipfile
import numpy as np
import brimquell as bq
from brimquell.roadmap import files
from common import record_bytes

def outcome(raw):
    try:
        return "ok " + record_bytes(bq.load(io.BytesIO(raw))).hex()
    except Exception as e:  # noqa: BLE001
        return type(e).__name__ + ": " + str(e)

def both(raw):
    fast = outcome(raw)
    direct = files._read_plain
    files._read_plain = lambda file, max_cells=None: None
    try:
        slow = outcome(raw)
    finally:
        files._read_plain = direct
    return fast, slow

world = bq.random_world(5, 1.5, seed=1)
good = io.BytesIO()
bq.save(bq.build_roadmap(world, 40, k=4, seed=2), good)
good = good.getvalue()
with np.load(io.BytesIO(good)) as npz:
    fields = {k: npz[k] for k in npz.files}

def archive(how):
    out = io.BytesIO()
    if how == "compressed":
        np.savez_compressed(out, **fields)
        return out.getvalue()
    if how == "comment":
        out.write(good)
        with zipfile.ZipFile(out, "a") as z:
            z.comment = b"a comment"
        return out.getvalue()
    if how == "prefixed":
        return b"junk" * 10 + good
    if how == "appended":
        return good + b"junk"
    if how == "reordered":
        with zipfile.ZipFile(io.BytesIO(good)) as zin, zipfile.ZipFile(out, "w") as zout:
            for info in reversed(zin.infolist()):
                zout.writestr(info.filename, zin.read(info.filename))
        return out.getvalue()
    if how == "duplicate":
        with zipfile.ZipFile(io.BytesIO(good)) as zin, zipfile.ZipFile(out, "w") as zout:
            for info in zin.infolist():
                zout.writestr(info.filename, zin.read(info.filename))
            zout.writestr("costs.npy", zin.read("costs.npy")[:-8])
        return out.getvalue()
    if how == "trailing":
        with zipfile.ZipFile(io.BytesIO(good)) as zin, zipfile.ZipFile(out, "w") as zout:
            for info in zin.infolist():
                extra = b"\\0" * 8 if info.filename == "costs.npy" else b""
                zout.writestr(info.filename, zin.read(info.filename) + extra)
        return out.getvalue()
    if how == "reordered-header":
        fixed = dict(fields)
        raw = io.BytesIO()
        np.save(raw, fixed["costs"])
        raw = raw.getvalue().replace(b"{'descr': '<f8', 'fortran_order': False, 'shape'",
                                     b"{'fortran_order': False, 'descr': '<f8', 'shape'")
        with zipfile.ZipFile(io.BytesIO(good)) as zin, zipfile.ZipFile(out, "w") as zout:
            for info in zin.infolist():
                data = raw if info.filename == "costs.npy" else zin.read(info.filename)
                zout.writestr(info.filename, data)
        return out.getvalue()
    raise ValueError(how)

hows = ["compressed", "comment", "prefixed", "appended", "reordered", "duplicate",
        "trailing", "reordered-header"]
report = {"good": both(good), "direct reads the good file": files._read_plain(io.BytesIO(good)) is not None}
for how in hows:
    report[how] = both(archive(how))
rng = random.Random(3)
damaged = []
for i in range(300):
    raw = bytearray(good)
    if i % 3 == 0:
        raw = raw[: rng.randrange(len(raw))]
    else:
        for _ in range(1 + i % 4):
            raw[rng.randrange(len(raw))] = rng.randrange(256)
    damaged.append(both(bytes(raw)))
report["damaged"] = damaged
print(json.dumps(report))
"""


def test_damaged_and_crafted_archives_load_as_the_general_reader_loads_them():
    report = run_isolated(_BOTH_READERS, 300).json()
    assert report.pop("direct reads the good file")
    damaged = report.pop("damaged")
    assert report["good"][0].startswith("ok ")
    for how, (fast, slow) in report.items():
        assert fast == slow, how
    assert all(fast == slow for fast, slow in damaged)
    assert sum(fast.startswith("ok ") for fast, _ in damaged) < len(damaged) // 2


# Records that reach each check of the one-pass restore, given to it in a child
# interpreter: each must be refused with the record's error, nothing else.
_CRAFTED = """
import json
import numpy as np
import brimquell as bq
from brimquell.roadmap import files

base = files._record(bq.build_roadmap(bq.random_world(5, 1.5, seed=1), 30, k=4, seed=2))
base = {k: np.array(v, copy=True) for k, v in base.items()}
n = len(base["neighbor_cols"])
off = base["neighbor_offsets"]
ids = base["neighbor_ids"]
last = int(off[n])  # one past the last row

def with_(**changes):
    rec = {k: np.array(v, copy=True) for k, v in base.items()}
    for key, change in changes.items():
        change(rec[key])
    return rec

def first_reverse(v):  # the position of v's first reverse row
    return next(i for i in range(off[v], off[v + 1]) if ids[i] > v)

def set_at(i, value):
    def change(a):
        a[i] = value
    return change

v0 = first_reverse(0)
cases = {
    "reverse row names itself": with_(neighbor_ids=set_at(v0, 0)),
    "reverse row names no vertex": with_(neighbor_ids=set_at(v0, n)),
    "reverse row far out of range": with_(neighbor_ids=set_at(v0, 2**31 - 1)),
    "negative id": with_(neighbor_ids=set_at(v0, -5)),
    "own row names a later vertex": with_(neighbor_ids=set_at(int(off[5]), 20)),
    "reverse coordinates": with_(neighbor_coords=set_at(v0, [9.0, 9.0])),
    "reverse cost": with_(costs=set_at(int(base["cost_offsets"][0]), 1e9)),
    "a state twice": with_(states=set_at(7, base["states"][3])),
    "NaN state": with_(states=set_at(7, [np.nan, 0.0])),
    "NaN row": with_(neighbor_coords=set_at(int(off[9]), [np.nan, 0.0])),
    "columns": with_(neighbor_cols=set_at(4, 3)),
    "offsets past the end": with_(neighbor_offsets=set_at(n, last + 1)),
    "offsets falling": with_(neighbor_offsets=set_at(3, int(off[5]))),
    "huge offset": with_(neighbor_offsets=set_at(2, 2**62)),
    "negative offset": with_(cost_offsets=set_at(1, -1)),
    "state size": dict(base, dim=3),
}
out = {}
for name, rec in cases.items():
    try:
        files._from_record(rec)
        out[name] = "restored"
    except ValueError as e:
        out[name] = "refused: " + str(e)
print(json.dumps(out))
"""


def test_crafted_records_are_refused_by_the_one_pass_restore():
    for name, outcome in run_isolated(_CRAFTED, 120).json().items():
        assert outcome.startswith("refused: roadmap record: "), (name, outcome)


@pytest.mark.parametrize("size", [0, 1, 15, 63, 64, 65, 127, 128, 1000, 100_003])
def test_crc32_is_zlibs(size):
    data = np.random.default_rng(size).integers(0, 256, size + 5, dtype=np.uint8).tobytes()
    for start, value in ((0, 0), (3, 0xDEADBEEF), (5, 0xFFFFFFFF)):
        part = data[start : start + size]
        assert bq._native.crc32(part, value) == zlib.crc32(part, value)
        assert bq._native.crc32(memoryview(data)[start : start + size], value) == zlib.crc32(
            part, value
        )


def test_a_large_archive_checks_every_members_checksum():
    # A large archive, whose coordinates and costs the direct reader leaves in place: a
    # bit flipped in any member's array (the largest, a middling one, the smallest)
    # leaves it to the general reader, which refuses the file.
    roadmap = bq.build_roadmap(bq.random_world(5, 1.5, seed=1), 12000, k=10, seed=2)
    buf = io.BytesIO()
    bq.save(roadmap, buf)
    good = buf.getvalue()
    members = {m[0]: m for m in _native.plain_npz_members(good)}
    assert sum(m[5] for m in members.values()) > 4 << 20
    assert files._read_plain(io.BytesIO(good)) is not None
    for name in ("neighbor_coords.npy", "neighbor_ids.npy", "dim.npy"):
        offset, size = members[name][4], members[name][5]
        bad = bytearray(good)
        bad[offset + size - 1] ^= 0x10
        assert files._read_plain(io.BytesIO(bytes(bad))) is None, name
        with pytest.raises(ValueError, match="corrupt or truncated"):
            bq.load(io.BytesIO(bytes(bad)))
