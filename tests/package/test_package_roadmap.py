"""brimquell roadmaps: reproducible builds, exact save/load and pickling, edge export."""

import hashlib
import io
import pickle
import threading

import numpy as np
import pytest
from common import WALL, assert_same_answers, record_bytes, run_isolated, wall_world

import _brimquell
import brimquell as bq


@pytest.fixture(scope="module")
def world():
    return wall_world()


@pytest.fixture(scope="module")
def roadmap(world):
    return bq.build_roadmap(world, 400, k=8, seed=7)


# --- reproducible builds ------------------------------------------------------------


def test_same_seed_same_roadmap_bit_for_bit_different_seed_differs(world):
    a = record_bytes(bq.build_roadmap(world, 300, k=6, seed=3))
    assert a == record_bytes(bq.build_roadmap(world, 300, k=6, seed=3))
    assert a == record_bytes(bq.build_roadmap(world, 300, k=6, seed=np.random.SeedSequence(3)))
    # batch_size only sets how often the build looks up; it never changes the result
    assert a == record_bytes(bq.build_roadmap(world, 300, k=6, seed=3, batch_size=7))
    assert a != record_bytes(bq.build_roadmap(world, 300, k=6, seed=4))
    assert record_bytes(bq.build_roadmap(world, 50, seed=None)) != record_bytes(
        bq.build_roadmap(world, 50, seed=None)
    )


def test_known_roadmap_for_a_fixed_seed():
    # The generator, its seeding and the double conversion are fixed by definition:
    # this digest must come out the same on every machine and every run.
    r = bq.build_roadmap(bq.World.example(), 500, 8, seed=12345)
    h = hashlib.sha256()
    rec = bq._native.export_roadmap(r)
    for key in sorted(k for k in rec if k not in ("dim", "state_size")):
        h.update(key.encode())
        h.update(np.ascontiguousarray(rec[key]).tobytes())
    assert rec["states"][0].tolist() == [3.085521748026434, 8.603013923749714]
    assert h.hexdigest()[:16] == "ad841aeacf34482b"


def test_roadmap_structure(world, roadmap):
    states = bq.vertex_states(roadmap)
    assert roadmap.n_states == len(states) == 400 and roadmap.state_size == 2
    assert world.is_free(states).all()
    assert len(np.unique(states, axis=0)) == 400
    e = bq.edges(roadmap, unique=False)
    a, b = states[e.index[:, 0]], states[e.index[:, 1]]
    assert world.segments_free(a, b).all()
    np.testing.assert_array_equal(e.costs, np.sum((a - b) ** 2, axis=1))
    # every edge stored at both ends with the same cost
    fwd = {(i, j): c for (i, j), c in zip(e.index.tolist(), e.costs.tolist())}
    assert all(fwd[(j, i)] == c for (i, j), c in fwd.items())
    # each state joined exactly to the free ones among its k nearest earlier states
    for v in (1, 5, 123, 399):
        earlier = _brimquell.KD_Tree(states[:v])
        near = earlier.k_nearest_neighbors(states[v], 8)
        free = near[world.segments_free(states[v], near)]
        own = roadmap.node_at(states[v]).neighbors[: len(free)]
        np.testing.assert_array_equal(own, free)


def test_edges_match_nodes(roadmap):
    e = bq.edges(roadmap)
    rows = sum(len(n.costs) for n in roadmap.nodes)
    assert len(bq.edges(roadmap, unique=False).costs) == rows == 2 * len(e.costs)
    assert (e.index[:, 0] < e.index[:, 1]).all()


def test_networkx_and_scipy_exports_agree(roadmap):
    import networkx as nx
    from scipy.sparse.csgraph import dijkstra as sp_dijkstra

    g = bq.to_networkx(roadmap)
    m, states = bq.to_scipy(roadmap)
    assert g.number_of_nodes() == len(states) == m.shape[0]
    assert g.number_of_edges() * 2 == m.nnz
    dist = sp_dijkstra(m, indices=0)
    nx_dist = nx.single_source_dijkstra_path_length(g, 0, weight="cost")
    for v, d in nx_dist.items():
        assert dist[v] == pytest.approx(d)
    i, j = next(iter(g.edges))
    assert g.edges[i, j]["length"] == pytest.approx(np.linalg.norm(states[i] - states[j]))


def test_threads_build_concurrently_and_reproducibly(world):
    results = {}

    def build(seed):
        results[seed] = record_bytes(bq.build_roadmap(world, 300, seed=seed))

    threads = [threading.Thread(target=build, args=(s,)) for s in (1, 2, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[1] == record_bytes(bq.build_roadmap(world, 300, seed=1))
    assert results[2] != results[1]


def test_progress_bar_counts_every_state(world, monkeypatch):
    import tqdm.auto

    seen = []

    class Recorder:
        def __init__(self, total, **kwargs):
            self.total, self.n = total, 0
            seen.append(self)

        def update(self, n):
            self.n += n

        def close(self):
            self.closed = True

    monkeypatch.setattr(tqdm.auto, "tqdm", Recorder)
    r = bq.build_roadmap(world, 300, seed=1, batch_size=64, progress=True)
    assert r.n_states == 300
    assert [(b.total, b.n, b.closed) for b in seen] == [(300, 300, True)]


@pytest.mark.parametrize(
    "kwargs, exc, word",
    [
        (dict(n_states=-1), ValueError, "n_states"),
        (dict(n_states=2.5), TypeError, "n_states"),
        (dict(n_states=10, k=0), ValueError, "k"),
        (dict(n_states=10, seed=1.5), TypeError, "seed"),
        (dict(n_states=10, seed="1"), TypeError, "seed"),
        (dict(n_states=10, seed=True), TypeError, "seed"),
        (dict(n_states=10, seed=-1), ValueError, "seed"),
        (dict(n_states=10, batch_size=0), ValueError, "batch_size"),
        (dict(n_states=2**31), ValueError, "n_states"),
    ],
)
def test_bad_build_arguments_are_refused(world, kwargs, exc, word):
    with pytest.raises(exc, match=word):
        bq.build_roadmap(world, **kwargs)


def test_world_without_free_space_is_reported():
    full = bq.World([[(-1, -1), (2, -1), (2, 2), (-1, 2)]], (0, 0, 1, 1))
    with pytest.raises(RuntimeError, match="free space"):
        bq.build_roadmap(full, 5, seed=0)


def test_ctrl_c_stops_a_build():
    code = """
import signal, threading, time, sys
import brimquell as bq
w = bq.World([], (0, 0, 1, 1))
threading.Timer(0.5, lambda: signal.raise_signal(signal.SIGINT)).start()
t = time.time()
try:
    bq.build_roadmap(w, 50_000_000, k=10, seed=1, batch_size=64)
except KeyboardInterrupt:
    print("interrupted after %.1f s" % (time.time() - t))
"""
    out = run_isolated(code, 120)
    assert out.returncode == 0, out.stderr
    assert "interrupted" in out.stdout


# --- exact copies: save/load and pickle ----------------------------------------------


def hand_made_roadmap():
    """A roadmap grown by hand with the oddities add_node allows: a cost list longer
    than its rows, a zero-row neighbour matrix of another width, repeated neighbour
    rows, and a neighbour given as -0.0 where 0.0 is stored."""
    r = _brimquell.Roadmap(-1)
    r.add_node([0.0, 1.0], np.zeros((0, 5)), [9.0, 8.0])
    r.add_node([2.0, 2.0], np.zeros((0, 2)), [])
    r.add_node([1.0, 0.0], [[-0.0, 1.0], [2.0, 2.0], [2.0, 2.0]], [1.5, 2.5, 3.5, 4.5])
    r.add_node([3.0, 1.0], [[1.0, 0.0]], [0.25])
    r.add_node([5.0, 5.0], np.zeros((0, 0)), [7.0])
    return r


ROADMAPS = pytest.mark.parametrize(
    "make",
    [
        lambda w: bq.build_roadmap(w, 400, k=8, seed=7),
        lambda w: _brimquell.build_prm(
            300,
            50,
            6,
            _brimquell.PolygonSpace([_brimquell.Polygon(np.array(WALL))], (0.0, 10.0), (0.0, 10.0)),
        ),
        lambda w: hand_made_roadmap(),
        lambda w: _brimquell.Roadmap(3),
        lambda w: _brimquell.Roadmap(-1),
    ],
    ids=["built", "build_prm", "hand-made", "empty-sized", "empty"],
)


@ROADMAPS
def test_edge_count_is_the_number_of_edges_listed(world, make, tmp_path):
    from brimquell import _native

    bq.save(make(world), tmp_path / "roadmap.npz")
    roadmap = bq.load(tmp_path / "roadmap.npz")
    for unique in (True, False):
        listed = len(_native.roadmap_edges(roadmap, unique)[0])
        assert _native.roadmap_edge_count(roadmap, unique) == listed


@ROADMAPS
def test_save_load_and_pickle_answer_every_query_identically(world, make, tmp_path):
    original = make(world)
    rng = np.random.default_rng(0)
    path = tmp_path / "roadmap.npz"
    bq.save(original, path)
    assert_same_answers(original, bq.load(path), rng)
    buf = io.BytesIO()
    bq.save(original, buf)
    buf.seek(0)
    assert_same_answers(original, bq.load(buf), rng)
    assert_same_answers(original, pickle.loads(pickle.dumps(original)), rng)
    import copy

    assert_same_answers(original, copy.deepcopy(original), rng)


def misaligned(a, shift):
    """A read-only copy of ``a`` whose data lies ``shift`` bytes past an aligned address,
    as an array of a file's bytes may."""
    raw = np.zeros(a.nbytes + 16, dtype=np.uint8)
    start = (-raw.ctypes.data) % 16 + shift
    raw[start : start + a.nbytes] = np.frombuffer(np.ascontiguousarray(a).tobytes(), np.uint8)
    out = raw[start : start + a.nbytes].view(a.dtype).reshape(a.shape)
    out.setflags(write=False)
    return out


@pytest.mark.parametrize("shift", [1, 4, 7])
@pytest.mark.parametrize("make", [lambda: bq.build_roadmap(wall_world(), 300, k=8, seed=7),
                                  hand_made_roadmap], ids=["built", "hand-made"])  # fmt: skip
def test_coordinates_and_costs_restore_from_any_address(make, shift, tmp_path):
    # The restore reads a record's coordinates and costs where a file holds them,
    # aligned or not; the roadmap comes out the same, and so does a refused record.
    from brimquell.roadmap import files

    original = make()
    rec = bq._native.export_roadmap(original)
    moved = dict(rec)
    for name in ("neighbor_coords", "costs"):
        moved[name] = misaligned(np.asarray(rec[name]), shift)
        assert not moved[name].flags.aligned or moved[name].size == 0
    assert record_bytes(files._from_record(moved)) == record_bytes(original)
    # The cost of the first row naming an earlier vertex, off by a bit: the reverse row
    # it makes no longer matches the record's.
    ids, offsets = rec["neighbor_ids"], rec["neighbor_offsets"]
    v = next(
        v for v in range(len(offsets) - 1) if offsets[v] < offsets[v + 1] and ids[offsets[v]] < v
    )
    costs = np.array(rec["costs"])
    costs[rec["cost_offsets"][v]] = np.nextafter(costs[rec["cost_offsets"][v]], np.inf)
    bad = dict(moved, costs=misaligned(costs, shift))
    with pytest.raises(ValueError, match="neighbour lists"):
        files._from_record(bad)
    # A file's arrays of coordinates and costs are read in place, wherever they lie.
    buf = io.BytesIO()
    bq.save(original, buf)
    data = files._read_plain(io.BytesIO(buf.getvalue()))
    for name in ("neighbor_coords", "costs"):
        assert data[name].base is not None and not data[name].flags.owndata
    assert record_bytes(files._from_data("file", data)) == record_bytes(original)


def test_saving_a_roadmap_with_a_re_added_state_is_refused(tmp_path):
    r = _brimquell.Roadmap(2)
    r.add_node([0.0, 0.0], np.zeros((0, 2)), [])
    r.add_node([0.0, 0.0], np.zeros((0, 2)), [])
    with pytest.raises(ValueError, match="added more than once"):
        bq.save(r, tmp_path / "r.npz")


def test_loaded_roadmap_is_independent(roadmap, tmp_path):
    bq.save(roadmap, tmp_path / "r.npz")
    loaded = bq.load(tmp_path / "r.npz")
    loaded.add_node([0.5, 0.5], np.zeros((0, 2)), [])
    assert loaded.n_states == roadmap.n_states + 1


def _rewrite(src, dst, **changes):
    with np.load(src) as npz:
        data = {k: npz[k] for k in npz.files}
    data.update(changes)
    for k in [k for k, v in changes.items() if v is None]:
        del data[k]
    np.savez(dst, **data)


@pytest.mark.parametrize(
    "damage, message",
    [
        (
            lambda p, q: q.write_bytes(p.read_bytes()[: len(p.read_bytes()) // 2]),
            "corrupt or truncated",
        ),
        (lambda p, q: q.write_bytes(b"not a zip file at all"), "corrupt or truncated"),
        (lambda p, q: _rewrite(p, q, format_version=np.array(99)), "newer"),
        (lambda p, q: _rewrite(p, q, format=np.array("something-else")), "not a brimquell roadmap"),
        (lambda p, q: _rewrite(p, q, costs=None), "corrupt"),
        (lambda p, q: _rewrite(p, q, neighbor_ids=np.zeros(1, np.int32)), "corrupt"),
        (lambda p, q: _rewrite(p, q, costs=np.ones(1)), "corrupt"),
        (
            lambda p, q: _rewrite(
                p, q, neighbor_offsets=np.arange(401, dtype=np.int64)[::-1].copy()
            ),
            "corrupt",
        ),
    ],
    ids=["truncated", "garbage", "newer", "foreign", "missing", "ids", "costs", "offsets"],
)
def test_bad_roadmap_files_are_refused(roadmap, tmp_path, damage, message):
    good = tmp_path / "good.npz"
    bad = tmp_path / "bad.npz"
    bq.save(roadmap, good)
    damage(good, bad)
    with pytest.raises(ValueError, match=message):
        bq.load(bad)


@pytest.mark.parametrize(
    "robot", [None, bq.Footprint.rectangle(0.125, 0.09)], ids=["point", "footprint"]
)
def test_roadmaps_on_a_real_map_load_exactly(robot, tmp_path):
    from pathlib import Path

    world = bq.World.from_map(Path(__file__).resolve().parents[1] / "data" / "maps" / "depot.yaml")
    roadmap = bq.build_roadmap(world, 400, k=10, seed=5, robot=robot)
    bq.save(roadmap, tmp_path / "r.npz")
    assert_same_answers(roadmap, bq.load(tmp_path / "r.npz"), np.random.default_rng(1))


def _npy_header(text, version=(1, 0)):
    """A .npy header (after the magic and version) holding ``text``."""
    raw = text.encode("latin1")
    size = len(raw).to_bytes(2 if version == (1, 0) else 4, "little")
    return size + raw


@pytest.mark.parametrize(
    "header, version",
    [
        ("{'descr': '<f8', 'fortran_order': False, 'shape': (2000, 2), }          \n", (1, 0)),
        ("{'descr': '<i4', 'fortran_order': False, 'shape': (7,), }\n", (1, 0)),
        ("{'descr': '<U17', 'fortran_order': False, 'shape': (), }\n", (1, 0)),
        ("{'descr': '<f8', 'fortran_order': True, 'shape': (3, 4, 5), }\n", (2, 0)),
        ("{'descr': '|u1', 'fortran_order': False, 'shape': (0, 3), }\n", (1, 0)),
        # not as np.save writes them: numpy's reader decides
        ("{'shape': (4,), 'descr': '<f8', 'fortran_order': False}\n", (1, 0)),
        ("{'descr': '<f8', 'fortran_order': False, 'shape': (-1,), }\n", (1, 0)),
        ("{'descr': '<f8', 'fortran_order': 0, 'shape': (4,), }\n", (1, 0)),
        ("{'descr': '<f8', 'fortran_order': False, 'shape': (4,), }" + " " * 10000 + "\n", (1, 0)),
        ("{'descr': '<q9', 'fortran_order': False, 'shape': (4,), }\n", (1, 0)),
        ("{'descr': '|O', 'fortran_order': False, 'shape': (4,), }\n", (1, 0)),
        ("{'descr': '<f8', 'fortran_order': False, 'shape': (4,)", (1, 0)),
    ],
)
def test_npy_headers_read_as_numpy_reads_them(header, version):
    from brimquell.roadmap import files

    def numpy_reads(stream):
        read = np.lib.format.read_array_header_1_0
        if version == (2, 0):
            read = np.lib.format.read_array_header_2_0
        try:
            return read(stream)
        except Exception as e:  # noqa: BLE001 - the error's type is what must agree
            return type(e)

    def ours(stream):
        try:
            return files._array_header(stream, version)
        except Exception as e:  # noqa: BLE001
            return type(e)

    raw = _npy_header(header, version)
    assert ours(io.BytesIO(raw)) == numpy_reads(io.BytesIO(raw))
    for cut in (1, len(raw) // 2, len(raw) - 1):  # truncated headers
        assert ours(io.BytesIO(raw[:cut])) == numpy_reads(io.BytesIO(raw[:cut]))


@pytest.mark.parametrize("state", [(np.inf, 1.0), (2.0, -np.inf)])
def test_files_with_non_finite_states_are_refused(tmp_path, state):
    r = _brimquell.Roadmap(2)
    r.add_node(list(state), np.zeros((0, 2)), [])  # only NaN is refused here
    # save refuses to write what load would refuse, and writes nothing.
    with pytest.raises(ValueError, match="not finite"):
        bq.save(r, tmp_path / "inf.npz")
    assert not (tmp_path / "inf.npz").exists()
    # A file made some other way is refused by load.
    good = _brimquell.Roadmap(2)
    good.add_node([0.0, 0.0], np.zeros((0, 2)), [])
    bq.save(good, tmp_path / "good.npz")
    with np.load(tmp_path / "good.npz") as f:
        fields = dict(f)
    fields["states"] = np.array([state], dtype=np.float64)
    np.savez(tmp_path / "inf.npz", **fields)
    with pytest.raises(ValueError, match="inf.npz.*states must be finite"):
        bq.load(tmp_path / "inf.npz")


def test_costs_of_an_edge_disagreeing_between_its_ends_are_refused(roadmap, tmp_path):
    bq.save(roadmap, tmp_path / "r.npz")
    with np.load(tmp_path / "r.npz") as npz:
        costs = npz["costs"].copy()
    costs[0] += 1.0  # vertex 0 holds only reverse entries: its source row now disagrees
    _rewrite(tmp_path / "r.npz", tmp_path / "bad.npz", costs=costs)
    with pytest.raises(ValueError, match="corrupt"):
        bq.load(tmp_path / "bad.npz")


@pytest.mark.parametrize(
    "rows",
    [
        np.array([[2, 3], [5, 4], [9, 6], [4, 7], [8, 1], [7, 2]], float),
        np.array([[1, 1], [1, 2], [1, 0], [1, 1], [0, 1], [2, 1], [1, 1]], float),  # ties
        np.random.default_rng(1).random((300, 3)),
        np.zeros((0, 3)),
    ],
    ids=["example", "ties", "random3d", "empty"],
)
def test_kd_tree_pickle_restores_the_exact_tree(rows):
    tree = _brimquell.KD_Tree(rows)
    for s in np.random.default_rng(2).integers(0, 3, size=(20, rows.shape[1] or 3)).astype(float):
        tree.append_state(s)  # unbalanced growth with many ties
    copy = pickle.loads(pickle.dumps(tree))
    assert copy.count_states() == tree.count_states()
    depth = 0
    while tree.at_depth(depth).shape[0]:
        np.testing.assert_array_equal(copy.at_depth(depth), tree.at_depth(depth))
        depth += 1
    for q in np.random.default_rng(3).integers(0, 4, size=(40, tree.at_depth(0).shape[1])):
        q = q.astype(float)
        assert copy.k_nearest_neighbors(q, 5).tobytes() == tree.k_nearest_neighbors(q, 5).tobytes()
        assert copy.nearest_neighbor(q).tobytes() == tree.nearest_neighbor(q).tobytes()
    # the copy is independent
    copy.append_state(np.ones(tree.at_depth(0).shape[1]))
    assert copy.count_states() == tree.count_states() + 1


def test_empty_kd_tree_round_trip():
    tree = _brimquell.KD_Tree(np.zeros((0, 3)))
    copy = pickle.loads(pickle.dumps(tree))
    assert copy.count_states() == 0
    copy.append_state([1.0, 2.0])  # the first state still fixes the dimension
    assert copy.at_depth(0).shape == (1, 2)


@pytest.mark.parametrize(
    "links, message",
    [
        (
            (2, np.zeros((2, 2)), np.array([1, -1], np.int32), np.array([-1, 0], np.int32), 0),
            "twice",
        ),
        (
            (2, np.zeros((2, 2)), np.array([-1, -1], np.int32), np.array([-1, -1], np.int32), 0),
            "unreachable",
        ),
        (
            (2, np.zeros((2, 2)), np.array([5, -1], np.int32), np.array([-1, -1], np.int32), 0),
            "range",
        ),
        (
            (2, np.zeros((2, 2)), np.array([1, -1], np.int32), np.array([-1, -1], np.int32), 2),
            "root",
        ),
    ],
)
def test_corrupt_kd_tree_records_are_refused(links, message):
    with pytest.raises(ValueError, match=message):
        bq.roadmap.files._unpickle_kdtree(1, *links)


def test_polygon_pickle():
    p = _brimquell.Polygon(np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 1.0], [1.0, 0.0]]))
    q = pickle.loads(pickle.dumps(p))
    assert q.is_hollow and q.points.tobytes() == p.points.tobytes()


# --- crafted files and pickles ---------------------------------------------------------


def _npy_bytes(shape, payload=b""):
    header = "{'descr': '<f8', 'fortran_order': False, 'shape': %r, }" % (shape,)
    header += " " * (63 - (10 + len(header)) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() + payload


def _with_member(src, dst, name, data):
    import zipfile

    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            if item.filename != name:
                zout.writestr(item.filename, zin.read(item.filename))
        zout.writestr(name, data)


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda p, q: q.write_bytes(_npy_bytes((4, 2), bytes(64))), "single .npy array"),
        (
            lambda p, q: _with_member(p, q, "states.npy", _npy_bytes((2**40, 2), bytes(65536))),
            "claims shape",
        ),
        (
            lambda p, q: _with_member(p, q, "costs.npy", _npy_bytes((2**61,), bytes(64))),
            "claims shape",
        ),
        (
            lambda p, q: _with_member(p, q, "costs.npy", _npy_bytes((10**30, 10**30), b"")),
            "claims shape",
        ),
    ],
    ids=["npy", "huge-rows", "huge-costs", "huge-product"],
)
def test_files_that_are_no_roadmap_or_claim_too_much_are_refused(
    roadmap, tmp_path, damage, message
):
    good = tmp_path / "good.npz"
    bad = tmp_path / "bad.npz"
    bq.save(roadmap, good)
    damage(good, bad)
    with pytest.raises(ValueError, match=message) as info:
        bq.load(bad)
    assert str(info.value).startswith(str(bad))


@pytest.mark.parametrize("offset", [2**32, -(2**32), 2**31, 2**63 - 2**31])
def test_neighbour_ids_outside_the_int32_range_are_refused(roadmap, tmp_path, offset):
    good, bad = tmp_path / "good.npz", tmp_path / "bad.npz"
    bq.save(roadmap, good)
    with np.load(good) as npz:
        ids = npz["neighbor_ids"].astype(np.int64)
    ids[len(ids) // 2] += offset
    _rewrite(good, bad, neighbor_ids=ids)
    with pytest.raises(ValueError, match="bad.npz: .*neighbor_ids .*int32 range"):
        bq.load(bad)
    # the same ids in range load as before, whatever integer type holds them
    _rewrite(
        good, bad, neighbor_ids=ids - np.where(np.arange(len(ids)) == len(ids) // 2, offset, 0)
    )
    assert_same_answers(roadmap, bq.load(bad), np.random.default_rng(0))


def _crafted_tree(dim, coords, left, right, root=0):
    return pickle.dumps(
        _Crafted(
            (
                1,
                dim,
                np.array(coords, float),
                np.array(left, np.int32),
                np.array(right, np.int32),
                root,
            )
        )
    )


class _Crafted:
    def __init__(self, args):
        self.args = args

    def __reduce__(self):
        return bq.roadmap.files._unpickle_kdtree, self.args


@pytest.mark.parametrize(
    "dim, coords, left, right",
    [
        (1, [[5], [9]], [1, -1], [-1, -1]),  # 9 left of 5
        (1, [[5], [1]], [-1, -1], [1, -1]),  # 1 right of 5
        (2, [[5, 5], [7, 1], [4, 0]], [-1, 2, -1], [1, -1, -1]),  # below the root's right
        (2, [[5, 5], [3, 1], [6, 2], [4, 0]], [1, -1, -1, -1], [-1, 2, 3, -1]),
        (1, [[np.nan], [3]], [1, -1], [-1, -1]),  # queries never search left of NaN
        (2, [[np.nan, 0], [1, 1], [np.nan, 2]], [1, -1, -1], [-1, 2, -1]),
        (1, [[5], [np.inf]], [1, -1], [-1, -1]),
    ],
)
def test_kd_tree_pickles_that_break_the_split_order_are_refused(dim, coords, left, right):
    with pytest.raises(ValueError, match="wrong side of an ancestor's split"):
        pickle.loads(_crafted_tree(dim, coords, left, right))


def test_kd_tree_pickles_with_ties_nan_and_infinities_still_restore():
    rng = np.random.default_rng(4)
    rows = rng.integers(0, 3, size=(60, 2)).astype(float)
    rows[::7, 0] = np.nan
    rows[::5, 1] = np.inf
    rows[::6, 1] = -np.inf
    for tree in (_brimquell.KD_Tree(rows), _brimquell.KD_Tree(np.zeros((0, 2)))):
        for s in rows[::-1]:
            tree.append_state(s)
        copy = pickle.loads(pickle.dumps(tree))
        for q in rng.integers(0, 3, size=(20, 2)).astype(float):
            assert (
                copy.k_nearest_neighbors(q, 7).tobytes() == tree.k_nearest_neighbors(q, 7).tobytes()
            )
    # the crafted tree that used to answer 5 for 9 is refused; its valid form answers 9
    good = pickle.loads(_crafted_tree(1, [[5], [9]], [-1, -1], [1, -1]))
    assert good.nearest_neighbor(np.array([9.0])).tolist() == [9.0]
