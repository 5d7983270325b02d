"""Shared pieces of the brimquell package tests: small worlds and a full comparison
of two roadmaps by every query."""
import numpy as np

import _brimquell

import brimquell as bq

WALL = [(4.0, 0.0), (6.0, 0.0), (6.0, 8.0), (4.0, 8.0)]
BOX10 = (0.0, 0.0, 10.0, 10.0)


def wall_world():
    """[0, 10]^2 with a wall from the bottom edge up to y = 8."""
    return bq.World([WALL], BOX10)


def record_bytes(roadmap):
    """Every array of the roadmap's exact record, as bytes (platform-independent)."""
    rec = bq._native.export_roadmap(roadmap)
    out = [np.int64(rec["state_size"]).tobytes()]
    for key in ("states", "neighbor_offsets", "neighbor_ids", "neighbor_coords",
                "neighbor_cols", "cost_offsets", "costs"):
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
        assert _brimquell.dijkstra(a, s, g).tobytes() == _brimquell.dijkstra(b, s, g).tobytes()
